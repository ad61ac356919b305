// Factor-analytic starting values from an unstructured covariance matrix.
// Routines: us2fa_core.
#include "tools/fa_start.h"

#include <algorithm>
#include <cmath>

namespace {
// |a| with the sign of b; b negative or not a number gives -|a|.
double sign(double a, double b) { return (b >= 0) ? std::fabs(a) : -std::fabs(a); }
}  // namespace

// Works on the correlation scale: takes out one factor at a time in closed form, subtracts its
// products from R and fits the next factor to what remains.
bool us2fa_core(int n, const std::vector<double>& V, int k, int r, std::vector<double>& out) {
  out.clear();
  const std::int64_t nn = n, kk = k;
  if (nn < 1) return true;
  // With k at least 1 this also turns away n = 2 (3 < 4), so the divisors n - 1 and n - 2 below
  // are never zero.
  if (nn * (nn + 1) / 2 < nn + nn * kk) return true;
  out.assign(static_cast<size_t>(nn + nn * kk), 0.0);
  if (k == 0) return true;
  auto at = [](std::int64_t j, std::int64_t i) {  // packed (j, i), i <= j
    return static_cast<size_t>(j * (j + 1) / 2 + i);
  };
  std::vector<double> sd(static_cast<size_t>(n)), R(V.size()), S(static_cast<size_t>(n)), l(static_cast<size_t>(n));
  for (std::int64_t i = 0; i < nn; ++i) {
    const double v = V[at(i, i)];
    // Written as a negation so that NaN is refused too.
    if (!(v > 0)) return false;
    sd[static_cast<size_t>(i)] = std::sqrt(v);
  }
  for (std::int64_t i = 0; i < nn; ++i)
    for (std::int64_t j = 0; j <= i; ++j)
      R[at(i, j)] = V[at(i, j)] / sd[static_cast<size_t>(i)] / sd[static_cast<size_t>(j)];
  for (std::int64_t m = 0; m < kk; ++m) {
    double total = 0;
    for (std::int64_t i = 0; i < nn; ++i) {
      double s = 0;
      for (std::int64_t j = 0; j < nn; ++j) {
        if (j == i) continue;
        s += std::log(std::max(0.001, std::fabs(R[at(std::max(i, j), std::min(i, j))])));
      }
      S[static_cast<size_t>(i)] = s;
      total += s;
    }
    // If R(i, j) = l(i) l(j), S(i) is (n - 2) log l(i) + C, with C the sum of all log loadings.
    // Loadings 0.8, 0.5, 0.5 give S(0) = log 0.16 and C = log 0.2, hence 0.8 again.
    const double C = total / (2.0 * (n - 1));
    std::int64_t E = 0;
    for (std::int64_t i = 0; i < nn; ++i) {
      double li = std::exp((S[static_cast<size_t>(i)] - C) / (n - 2));
      const double rii = R[at(i, i)];
      // Keeps the squared loading below the remaining diagonal, which would otherwise turn
      // negative.
      if (li * li > rii) li = 0.99 * std::sqrt(rii);
      l[static_cast<size_t>(i)] = li;
      if (li > l[static_cast<size_t>(E)]) E = i;
    }
    double* lam = &out[static_cast<size_t>(nn + m * nn)];
    // Signs follow the correlations with variable E, the one with the largest loading.
    for (std::int64_t i = 0; i < nn; ++i)
      lam[i] = sign(std::min(0.99, l[static_cast<size_t>(i)]), R[at(std::max(E, i), std::min(E, i))]);
    // Must precede the scaling by sd, since R holds correlations.
    for (std::int64_t i = 0; i < nn; ++i)
      for (std::int64_t j = 0; j <= i; ++j) R[at(i, j)] -= lam[i] * lam[j];
    if (r != 0)
      for (std::int64_t i = 0; i < nn; ++i) lam[i] *= sd[static_cast<size_t>(i)];
  }
  for (std::int64_t i = 0; i < nn; ++i) {
    const double v = sd[static_cast<size_t>(i)] * sd[static_cast<size_t>(i)];
    out[static_cast<size_t>(i)] = r != 0 ? v * R[at(i, i)] : v;
  }
  return true;
}
