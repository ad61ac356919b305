// Approximate stratum variance decomposition.
// Routines: stratumv.
#include "core/wald/stratum_variance.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/base/messages.h"
#include "core/base/packed_index.h"
#include "core/linalg/dense_kernels.h"

using packed::i64;
using packed::pos;

// Turns the inverse AI matrix into one row of strat per stratum. M in rwork holds in turn the
// covariance of the components, its scaled form and the factor of its inverse. v stays in list
// order and is reached through the pivots in iwork, which must therefore survive until the last
// row is labelled.
void stratumv(const double* W, const int& r, const int* list, const double* gamma, const int& ncand, const double& sigma2,
              const int& nfactd, const int& nfact, const int* submds, const int& submod, double* strat,
              double* rwork, int* iwork, const int& /*unit*/, const int& report) {
  if (r < 1) return;
  const i64 n = r, tri = packed::size(n);
  double* M = rwork;
  double* v = rwork + tri;
  std::copy(W, W + tri, M);
  for (i64 i = 1; i <= n; ++i) v[i - 1] = M[pos(i, i)] == 0.0 ? 0.0 : sigma2 * gamma[list[i - 1] - 1];
  v[n - 1] = M[pos(n, n)] == 0.0 ? 0.0 : sigma2;

  // Covariance of the components v_i = sigma2 gamma_i and v_r = sigma2; row
  // r keeps its untransformed values until the other rows are done.
  if (sigma2 != 1.0) {
    const double s2 = sigma2, s4 = sigma2 * sigma2, wrr = M[pos(n, n)];
    // Dividing v_i v_j by s4 gives back gamma_i gamma_j, the factor on the variance of sigma2.
    for (i64 i = 1; i < n; ++i)
      for (i64 j = 1; j <= i; ++j)
        M[pos(i, j)] = s4 * M[pos(i, j)] + wrr * v[i - 1] * v[j - 1] / s4 + v[i - 1] * M[pos(n, j)] +
                       v[j - 1] * M[pos(n, i)];
    for (i64 j = 1; j < n; ++j) M[pos(n, j)] = s2 * M[pos(n, j)] + wrr * v[j - 1] / s2;
  }
  double x = 1.0;
  for (i64 i = 1; i <= n; ++i) x = std::max(x, M[pos(i, i)]);
  // Dividing the covariance by x multiplies its inverse, and so D, by x but leaves L alone: the
  // variances need no correction, only the df do.
  const bool scaled = x > 1000.0;
  if (scaled)
    for (i64 q = 0; q < tri; ++q) M[q] /= x;

  // Information matrix of the components, then its L D L' factor.
  std::vector<double> work(std::size_t(2 * tri + 4 * n + 2), 0.0);
  std::copy(M, M + tri, work.begin());
  std::vector<int> rowlist(std::size_t(n) + 1);
  double ld = 0.0;
  int mode = kSmiGeneralized, order = r, negpiv = 0;
  q7vsmi(work.data(), 0, tri, ld, velmor::Int32Slots(iwork), velmor::Int32Slots(rowlist.data()), mode, order,
         negpiv);
  // Both go in by reference and can come back changed, so they are set again before the second
  // call; the rank is read from order after it.
  mode = kSmiFactorOnly;
  order = r;
  q7vsmi(work.data(), 0, tri, ld, velmor::Int32Slots(iwork), velmor::Int32Slots(rowlist.data()), mode, order,
         negpiv);
  const i64 k = order;
  const velmor::Int32Slots piv(iwork);
  std::copy(work.begin(), work.begin() + tri, M);

  std::vector<double> t(std::size_t(k) + 1, 0.0), V(std::size_t(k) + 1, 0.0);
  for (i64 i = 1; i <= k; ++i) {
    const double d = M[pos(i, i)];
    // A 0 here marks a zero pivot; its stratum gets no coefficients, variance 0 and df 0.
    t[std::size_t(i)] = d != 0.0 ? 1.0 / std::sqrt(std::fabs(d)) : 0.0;
  }
  for (i64 j = 1; j <= k; ++j) {
    const bool zero = t[std::size_t(j)] == 0.0;
    for (i64 i = j + 1; i <= k; ++i)
      if (zero) M[pos(i, j)] = 0.0;
  }
  for (i64 i = 1; i <= k; ++i) {
    const double y = v[piv.get(i - 1) - 1];
    for (i64 j = 1; j <= i; ++j) {
      // The diagonal of M holds D, so the unit diagonal of L is supplied here. With v_p = (3, 2)
      // and L(2, 1) = 4, V_1 = 3 + 4 * 2 = 11; D_1 = 0.5 then gives df 2 * 121 * 0.5 = 121.
      const double lij = i == j ? (t[std::size_t(j)] == 0.0 ? 0.0 : 1.0) : M[pos(i, j)];
      V[std::size_t(j)] += lij * y;
    }
  }
  if (report & 1) {
    if (q7vchan_on(7)) {
      TraceLine().put(7);
      TraceLine().X(10).text("Approximate stratum variance decomposition").put(7);
      TraceLine().text(" Stratum     Degrees-Freedom   Variance      Component Coefficients").put(7);
    }
  }
  for (i64 s = 1; s <= k; ++s) {
    const double ts = t[std::size_t(s)], Vs = V[std::size_t(s)];
    double df = ts > 0.0 ? 2.0 * (Vs / ts) * (Vs / ts) : 0.0;
    if (scaled) df /= x;
    i64 a = list[piv.get(s - 1) - 1] + i64(nfactd);
    // Moves up to the first nonzero gamma whose submds entry matches, a null submds matching all;
    // without a match the label ends past the searched range.
    while (a <= nfact && a - nfactd <= ncand) {
      if (gamma[a - nfactd - 1] != 0.0 && (!submds || submds[a - 1] == submod)) break;
      ++a;
    }
    strat[(s - 1)] = double(a);
    strat[n + (s - 1)] = df;
    strat[2 * n + (s - 1)] = Vs;
    // Coefficients start in the fourth column, with stride r even when the rank k is smaller.
    for (i64 j = 1; j <= k; ++j) {
      const double lj = j < s ? 0.0 : (j == s ? (ts == 0.0 ? 0.0 : 1.0) : M[pos(j, s)]);
      strat[(2 + j) * n + (s - 1)] = lj;
    }
  }
}
