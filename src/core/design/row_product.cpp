// Product of one stored design row with a vector.
// Routines: q7vybr.
#include "core/design/row_product.h"

#include <cstdint>

double q7vybr(const double* coef, velmor::Int32Slots e, const double* v, const int& nmax, const int& s) {
  double sum = 0.0;
  for (std::int64_t i = std::int64_t(s) + 1;; ++i) {
    const int eq = e.get(i - 1);
    if (eq < 2 || eq > nmax) break;
    sum += coef[i - 1] * v[eq - 1];
  }
  return sum;
}
