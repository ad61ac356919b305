// Leverage values of the design rows after the last iteration.
#pragma once

#include <cstdint>

#include "core/base/words.h"

// hat(r) := scale w_r x_r' C x_r for every design row r of the design store
// (yxz values, cols equation numbers, key row starts; row r's response at
// yxz[key(r)], its entries after it up to an equation number below 2), with
// C the inverse of the absorbed coefficient matrix: its first nd equations
// a packed lower triangle at the start of cinv, beyond them one run of
// nodes per equation (equation e owns nodes slot(e-1)+1 .. slot(e), slot(e)
// the second integer of pair noff + e of pairs; node m's column is the first
// integer of pair m and its value cinv[nd(nd+1)/2 + m - 1]). An entry whose
// coefficient variance vcoeff is exactly 0 adds nothing as the outer entry.
// w_r is the row's iterative weight when rowweights is given (a GLM), else
// 1. Rows whose response is the missing code get it in hat and residuals.
void airhat(double* unused1, const int& nrows, int& unused3, const double* yxz, velmor::Int32Slots cols,
            velmor::Int32Slots key, int& unused7, const int& nd, const int& unused9, const double* vcoeff,
            double* residuals, double* hat, const double& scale, const double& missing, int& unused15,
            const double* cinv, velmor::Int32Slots pairs, const std::int64_t& noff, int& ifault,
            const double* rowweights);
