// Test and repair of unstructured covariance matrices that are not positive
// definite.
// Routines: q7vvus, q7vvpd.
#include "core/varstruct/us_repair.h"

#include <algorithm>
#include <cmath>

#include "core/base/packed_index.h"
#include "core/varstruct/eigen.h"

namespace {

using i64 = std::int64_t;
using packed::pos;
using packed::sym_pos;

constexpr double kMinVariance = 1e-8;
constexpr double kPassRatio = double(1e-5f);
constexpr double kMaxFactor = 0.999;
constexpr double kShrink = double(0.99f);
constexpr double kShrinkLow = 0.05;
constexpr double kShrinkHigh = 0.95;
constexpr double kMaxCorrelation = double(0.999f);

enum class Test { kNotPossible, kPassed, kFailed };

// Steps shared by both repairs: the correlation matrix of V, its eigen
// decomposition in W and the test of the smallest eigenvalue.
Test decompose(const double* V, double* W, i64 n) {
  if (n < 1) return Test::kNotPossible;
  double* R = W;
  double* lambda = W + n * n;
  double* s = W + 2 * n * n + 5 * n + 2;
  for (i64 i = 1; i <= n; ++i) {
    const double v = V[pos(i, i)];
    if (!(v >= kMinVariance)) return Test::kNotPossible;
    s[i - 1] = std::sqrt(v);
  }
  for (i64 i = 1; i <= n; ++i) {
    R[(i - 1) * n + (i - 1)] = 1.0;
    for (i64 j = 1; j < i; ++j) {
      const double r = V[pos(i, j)] / s[i - 1] / s[j - 1];
      R[(j - 1) * n + (i - 1)] = r;
      R[(i - 1) * n + (j - 1)] = r;
    }
  }
  const int order = static_cast<int>(n);
  int fault = 0;
  q7vvev(order, order, order, R, lambda, W + n * n + n, W + 2 * n * n + n, W + 2 * n * n + 2 * n,
         W + 2 * n * n + 3 * n + 1, W + 2 * n * n + 4 * n + 1, fault);
  if (fault != 0) return Test::kNotPossible;
  return lambda[n - 1] > lambda[0] * kPassRatio / double(n) ? Test::kPassed : Test::kFailed;
}

// Draws the eigenvalues left by decompose towards their mean and rebuilds V
// with its variances; false (V unchanged) when the factor is not a number.
bool rebuild(double* V, double* W, i64 n, double factor) {
  if (std::isnan(factor)) return false;
  const double* v = W;
  const double* lambda = W + n * n;
  double* lv = W + n * n + n;  // lambda'(k) v_k, column k
  const double* s = W + 2 * n * n + 5 * n + 2;
  double tbar = 0.0;
  for (i64 k = 0; k < n; ++k) tbar += lambda[k];
  tbar /= double(n);
  const double gap = tbar - lambda[n - 1];
  if (!(gap > 0.0)) return false;
  const double f = std::min(std::fabs(factor), kMaxFactor);
  const double pull = f * tbar / gap;
  for (i64 k = 0; k < n; ++k) {
    const double lk = tbar + (lambda[k] - tbar) * pull;
    for (i64 i = 0; i < n; ++i) lv[k * n + i] = lk * v[k * n + i];
  }
  for (i64 i = 1; i <= n; ++i)
    for (i64 j = 1; j <= i; ++j) {
      double sum = 0.0;
      for (i64 k = 0; k < n; ++k) sum += v[k * n + (i - 1)] * lv[k * n + (j - 1)];
      V[pos(i, j)] = s[i - 1] * s[j - 1] * sum;
    }
  return true;
}

// Multiplies the off-diagonal elements of row and column r of V by f.
void scale_row(double* V, i64 n, i64 r, double f) {
  for (i64 j = 1; j <= n; ++j)
    if (j != r) V[sym_pos(r, j)] *= f;
}

// The row shrink. With second = 0, W holds the packed matrix P; ratio(i)
// overwrites word i once P(i,i), at word i(i+1)/2 >= i, has been read.
void row_shrink(double* V, double* W, i64 n, i64 first, i64 second) {
  if (second == 0) {
    for (i64 i = 1; i <= n; ++i) {
      const double pv = W[pos(i, i)] * V[pos(i, i)];
      W[i - 1] = pv != 0.0 ? 1.0 / pv : HUGE_VAL;
    }
    i64 r = 0;
    for (i64 i = 1; i <= n; ++i)
      if (W[i - 1] < 0 && (r == 0 || W[i - 1] < W[r - 1])) r = i;
    if (r == 0)
      for (i64 i = 1; i <= n; ++i)
        if (r == 0 || W[i - 1] < W[r - 1]) r = i;
    if (r == 0) return;
    double f = kShrink / (1.0 + std::fabs(W[r - 1]));
    if (!(f >= kShrinkLow)) f = kShrinkLow;
    if (f > kShrinkHigh) f = kShrinkHigh;
    scale_row(V, n, r, f);
    return;
  }
  const i64 r = std::max(first, second), c = std::min(first, second);
  if (c < 1 || r > n || r == c) return;
  const double vrr = V[pos(r, r)], vcc = V[pos(c, c)], vrc = V[pos(r, c)];
  if (!(vrr > 0 && vcc > 0)) return;
  const double limit = kMaxCorrelation * std::sqrt(vcc) * std::sqrt(vrr);
  if (!(std::fabs(vrc) > limit)) return;
  const double f = std::sqrt(limit / std::fabs(vrc));
  scale_row(V, n, r, f);
  scale_row(V, n, c, f);
}

// The eigen repair: -1 no test possible, 0 passed, 1 repaired; a matrix that
// fails the test is left unchanged with the status hold when hold > 1.
int eigen_repair(double* V, double* W, i64 n, double factor, int hold) {
  switch (decompose(V, W, n)) {
    case Test::kNotPossible:
      return -1;
    case Test::kPassed:
      return 0;
    case Test::kFailed:
      break;
  }
  if (hold > 1) return hold;
  return rebuild(V, W, n, factor) ? 1 : -1;
}

}  // namespace

void q7vvus(double* V, double* W, const int& n, int& status, const int& second,
            const double& factor, int& count) {
  const i64 nn = n;
  if (status > 0) {
    ++count;
    if (nn >= 1) row_shrink(V, W, nn, status, second);
    return;
  }
  status = eigen_repair(V, W, nn, factor, 0);
  if (status == 1) ++count;
}

void q7vvpd(double* V, double* W, const int& n, int& status, const int& mode,
            const double& factor) {
  status = eigen_repair(V, W, n, factor, mode);
}
