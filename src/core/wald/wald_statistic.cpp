// Wald statistic of a single fixed term and the F probability.
// Routines: aotss, fprob.
#include "core/wald/wald_statistic.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/base/packed_index.h"
#include "core/linalg/dense_kernels.h"
#include "core/special/special.h"

namespace velmor {

namespace {

// Element (i, j) of a packed symmetric matrix, one-based, either order.
inline double packed(const double* a, std::int64_t i, std::int64_t j) {
  return a[packed::sym_pos(i, j)];
}

}  // namespace

double aotss(const double* a, int first, int count, int df, double* work, int* index) {
  const double s = a[0];
  if (!(s > 0.0)) return 0.0;
  if (df < 1) return 0.0;

  // Collect the non-zero estimates and the packed block of C over their rows.
  // A term with more non-zero estimates than df has no statistic; stopping at
  // the (df+1)-th keeps the writes within the caller's scratch.
  double* b = work;
  double* block = work + df;
  int j = 0;
  std::int64_t pos = 0;
  const std::int64_t last = static_cast<std::int64_t>(first) + count - 1;
  for (std::int64_t r = first; r <= last; ++r) {
    const double br = packed(a, r, 1);
    if (br == 0.0) continue;  // aliased equation
    if (j == df) return 0.0;
    b[j] = br;
    index[j] = static_cast<int>(r);
    ++j;
    for (int q = 1; q <= j; ++q) block[pos++] = packed(a, r, index[q - 1]);
  }
  if (j == 0 || j != df) return 0.0;

  double quad;
  if (j == 1) {
    quad = b[0] * b[0] / block[0];
  } else if (j == 2) {
    const double c11 = block[0], c21 = block[1], c22 = block[2];
    quad = ((b[0] * c22 - 2.0 * c21 * b[1]) * b[0] + b[1] * b[1] * c11) / (c11 * c22 - c21 * c21);
  } else {
    // Invert the block in place; the kernel needs a work area behind the
    // matrix of 2j reals plus s*r <= j*j/4 for the dependency coefficients of
    // s singular rows on r accepted ones, and two integer vectors of j.
    const std::int64_t tri = static_cast<std::int64_t>(j) * (j + 1) / 2;
    const std::int64_t workspace = 2 * static_cast<std::int64_t>(j) + static_cast<std::int64_t>(j) * j / 4;
    std::vector<double> m(static_cast<std::size_t>(tri + workspace));
    for (std::int64_t k = 0; k < tri; ++k) m[static_cast<std::size_t>(k)] = block[k];
    std::vector<int> pivot(static_cast<std::size_t>(j)), rowlist(static_cast<std::size_t>(j));
    double logdet = 0.0;
    int mode = 0, order = j, negpiv = 0;
    q7vsmi(m.data(), 0, tri, logdet, velmor::Int32Slots(pivot.data()),
           velmor::Int32Slots(rowlist.data()), mode, order, negpiv);
    if (mode > 0) return 0.0;
    quad = 0.0;
    std::int64_t p = 0;
    for (int r = 0; r < j; ++r) {
      for (int q = 0; q < r; ++q) quad += 2.0 * b[r] * m[static_cast<std::size_t>(p++)] * b[q];
      quad += b[r] * m[static_cast<std::size_t>(p++)] * b[r];
    }
  }
  return quad / s / j;
}

void fprob(double df1, double df2, double f, double& lower, double& upper, int& ierr) {
  if (!(df1 > 0.0) || !(df2 > 0.0)) {
    ierr = 1;
    return;
  }
  if (f < 0.0) {
    ierr = 2;
    return;
  }
  ierr = 0;
  // Both arguments of the ratio are formed directly: 1 - x by subtraction
  // would lose the digits of df1 f when it is small against df2, and with
  // them the upper tail.
  const double t = df1 * f;
  const double x = df2 / (t + df2);
  const double y = std::isinf(t) ? 1.0 : t / (t + df2);
  bratio(df2 / 2.0, df1 / 2.0, x, y, upper, lower, ierr);
}

}  // namespace velmor
