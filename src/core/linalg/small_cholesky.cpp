// The Cholesky factor of a small dense symmetric matrix and its solves.
#include "core/linalg/small_cholesky.h"

#include <cmath>

namespace linalg {

long cholesky_factor(double* a, std::size_t k, double tol) {
  for (std::size_t j = 0; j < k; ++j) {
    double* rowj = a + j * k;
    double v = rowj[j];
    for (std::size_t t = 0; t < j; ++t) v -= rowj[t] * rowj[t];
    // rowj[j] still holds A's diagonal here, since the root is stored only after the test; the
    // negated form makes a NaN pivot fail too.
    if (!(v > tol * std::fabs(rowj[j]) && v > 0.0)) return static_cast<long>(j);
    rowj[j] = std::sqrt(v);
    for (std::size_t i = j + 1; i < k; ++i) {
      double* rowi = a + i * k;
      double x = rowi[j];
      for (std::size_t t = 0; t < j; ++t) x -= rowi[t] * rowj[t];
      rowi[j] = x / rowj[j];
    }
  }
  return -1;
}

void forward_solve(const double* L, std::size_t k, double* b) {
  for (std::size_t i = 0; i < k; ++i) {
    const double* rowi = L + i * k;
    // b[0..i-1] already hold y, so ascending order lets the solve run in place.
    for (std::size_t t = 0; t < i; ++t) b[i] -= rowi[t] * b[t];
    b[i] /= rowi[i];
  }
}

void cholesky_solve(const double* L, std::size_t k, double* b) {
  forward_solve(L, k, b);
  for (std::size_t i = k; i-- > 0;) {
    // Row i of L' is read down column i of L, because the upper triangle was never filled with L'.
    for (std::size_t t = i + 1; t < k; ++t) b[i] -= L[t * k + i] * b[t];
    b[i] /= L[i * k + i];
  }
}

}  // namespace linalg
