// Product of one stored design row with a vector.
#pragma once

#include "core/base/words.h"

// Sum of coef(i) v(e(i)) over the entries i = s+1, s+2, ... of a design row,
// stopping before the first entry whose equation number e(i) is below 2 or
// above nmax (equation numbers ascend within a row). Arrays are counted
// from one: coef(i) is coef[i-1], e(i) is e.get(i-1), v(j) is v[j-1].
double q7vybr(const double* coef, velmor::Int32Slots e, const double* v, const int& nmax, const int& s);
