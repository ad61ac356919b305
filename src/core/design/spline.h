// Smoothing-spline and polynomial bases of one covariate term: the distinct
// points, the map of every record to its point, and the design values at the
// points. Arrays are passed by their first element. A knot output whose first
// element is above 0 on entry gives the number of reals it can take.
#pragma once

#include "core/base/words.h"

void spline(double* record, int& nvals, int& column, int& ncols, velmor::Int32Slots map,
            velmor::Int32Slots datapoints, double* rowwork, int& n, double* points, int& room, int& ncz,
            int& npoints, int* descriptor, int* ibv, int* jbv, double* splstp, double& dpmv, int& knots,
            int& nsppoints, double& scale, int& keepknots, int& gridmode, const double* userpoints,
            const char* name, int& channel, double* knotout, int& silent, int name_len);

// Number of calls of spline since the library was loaded that found too
// little room for their points or design values; a caller compares two
// readings to learn whether its own call ran out of room.
int spline_room_failures();
