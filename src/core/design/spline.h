// Smoothing-spline and polynomial bases of one covariate term: the distinct
// points, the map of every record to its point, and the design values at the
// points. Arrays are passed by their first element.
#pragma once

#include "core/base/words.h"

void spline(double* record, int& nvals, int& column, int& ncols, velmor::Int32Slots map,
            velmor::Int32Slots datapoints, double* rowwork, int& n, double* points, int& room, int& ncz,
            int& npoints, int* descriptor, int* ibv, int* jbv, double* splstp, double& dpmv, int& knots,
            int& nsppoints, double& scale, int& keepknots, int& gridmode, const double* userpoints,
            const char* name, int& channel, double* knotout, int& silent, int name_len);
