// The linear model of the variance parameters: least-squares operator and
// projection of the starting values.
// Routines: xxxxe.
#include "core/mme/constraints.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/linalg/dense_kernels.h"
#include "core/linalg/packed.h"

namespace velmor {

void xxxxe(const double* A, double* W, const int& n, const int& m, double* R, double* gamma, const int* pos,
           int& fault) {
  fault = 0;
  if (n < 1 || m < 1) return;
  if (n > m) {
    // M'M has rank m at most; its places in R would not even hold M' Kappa.
    fault = n - m;
    return;
  }
  const std::int64_t N = n, M = m;
  const std::int64_t d = packed::size(N);
  // One-based views: a(j, k) = M(k, j); the packed (j, i) of R at
  // packed::sym_pos(j, i).
  auto a = [&](std::int64_t j, std::int64_t k) { return A[(k - 1) * N + (j - 1)]; };
  auto g = [&](std::int64_t k) -> double& { return gamma[pos[k - 1] - 1]; };

  // Step 1: M'M packed and M' Kappa.
  for (std::int64_t j = 1; j <= N; ++j) {
    for (std::int64_t i = 1; i <= j; ++i) {
      double s = 0.0;
      for (std::int64_t k = 1; k <= M; ++k) s += a(j, k) * a(i, k);
      R[packed::sym_pos(j, i)] = s;
    }
    double s = 0.0;
    for (std::int64_t k = 1; k <= M; ++k) s += a(j, k) * g(k);
    R[d + j - 1] = s;
  }

  // Step 2: invert in place. The kernel's pivot lists and work area live in
  // scratch of their own: the places of R cannot hold its work area for
  // every singular case.
  std::vector<double> buf(static_cast<size_t>(d + 2 * N + N * N), 0.0);
  for (std::int64_t i = 0; i < d; ++i) buf[static_cast<size_t>(i)] = R[i];
  std::vector<int> pivot(static_cast<size_t>(N)), rowlist(static_cast<size_t>(N));
  double logdet = 0.0;
  int mode = 0, order = n, negpiv = 0;
  q7vsmi(buf.data(), 0, d, logdet, Int32Slots(pivot.data()), Int32Slots(rowlist.data()), mode, order,
         negpiv);
  for (std::int64_t i = 0; i < d; ++i) R[i] = buf[static_cast<size_t>(i)];
  fault = mode + std::abs(negpiv);
  const std::int64_t r = order;  // accepted rows

  // Step 3: W = S^-1 A over the accepted rows; rows beyond them are zero.
  for (std::int64_t k = 1; k <= M; ++k)
    for (std::int64_t j = 1; j <= N; ++j) {
      double s = 0.0;
      if (j <= r)
        for (std::int64_t l = 1; l <= r; ++l) s += R[packed::sym_pos(j, l)] * a(l, k);
      W[(k - 1) * N + (j - 1)] = s;
    }

  // Step 4: Theta = S^-1 M' Kappa.
  double* theta = R + d + M;
  for (std::int64_t j = 1; j <= N; ++j) {
    double s = 0.0;
    if (j <= r)
      for (std::int64_t l = 1; l <= r; ++l) s += R[packed::sym_pos(j, l)] * R[d + l - 1];
    theta[j - 1] = s;
  }

  // Step 5: the projection M Theta.
  for (std::int64_t k = 1; k <= M; ++k) {
    double s = 0.0;
    for (std::int64_t j = 1; j <= N; ++j) s += a(j, k) * theta[j - 1];
    g(k) = s;
  }
}

}  // namespace velmor
