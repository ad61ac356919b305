// Rotation of extended factor-analytic loadings.
// Routines: q7vvxfar.
#include "core/varstruct/xfa_rotation.h"

#include <cmath>
#include <utility>

#include "core/base/messages.h"
#include "core/varstruct/eigen.h"

namespace {

using i64 = std::int64_t;

constexpr double kSmallPsi = 1e-5;
constexpr double kFreshShare = double(0.66f);

// The eigenvector matrix on the trace channel, by columns.
void trace_vectors(const double* V, i64 k) {
  const i64 per = k == 3 ? 3 : 4;
  TraceLine line;
  line.text("XFArot");
  for (i64 q = 0; q < k * k; ++q) {
    if (q > 0 && q % per == 0) {
      line.put(19);
      line.text("XFArot");
    }
    line.F(10, 5, V[q]);
  }
  line.put(19);
}

}  // namespace

void q7vvxfar(double* psi, double* lambda, const int& p, const int& k, double* work, const int& mode) {
  const i64 P = p, K = k;
  if (K < 1 || P < 1) return;
  auto lam = [&](i64 i, i64 v) -> double& { return lambda[(v - 1) * P + i - 1]; };

  if (mode == 2 && K >= 2) {
    // The last factor afresh: a share of each specific variance.
    i64 best = 0;
    double rbest = 0.0;
    for (i64 i = 1; i <= P; ++i) {
      double wi = psi[i - 1];
      for (i64 v = 1; v < K; ++v) wi += lam(i, v) * lam(i, v);
      if (psi[i - 1] > kSmallPsi) {
        const double r = psi[i - 1] / wi;
        psi[i - 1] *= 0.75;
        lam(i, K) = std::sqrt(kFreshShare * psi[i - 1]);
        if (best == 0 || r > rbest) {
          best = i;
          rbest = r;
        }
      }
    }
    if (best > 0) lam(best, K) = -lam(best, K);
    for (i64 v = 1; v < K; ++v) {
      double vv = 0.0, vk = 0.0;
      for (i64 i = 1; i <= P; ++i) {
        vv += lam(i, v) * lam(i, v);
        vk += lam(i, v) * lam(i, K);
      }
      if (vv == 0.0) continue;
      const double f = vk / vv;
      for (i64 i = 1; i <= P; ++i) lam(i, K) -= f * lam(i, v);
    }
  }

  // M = L'L, full k x k by columns; its unit eigenvectors replace it.
  double* V = work;
  double* values = work + K * K;
  double* scaled = values + K;
  double* d = work + 2 * K * K + K;
  double* w1 = work + 2 * K * K + 2 * K;
  double* w2 = work + 2 * K * K + 3 * K;
  double* e = work + 2 * K * K + 4 * K;  // k + 1 words
  for (i64 a = 1; a <= K; ++a)
    for (i64 b = 1; b <= K; ++b) {
      double s = 0.0;
      for (i64 i = 1; i <= P; ++i) s += lam(i, a) * lam(i, b);
      V[(b - 1) * K + a - 1] = s;
    }
  int status = 0;
  q7vvev(k, k, k, V, values, scaled, d, e, w1, w2, status);
  if (status != 0) return;
  auto v = [&](i64 r, i64 c) -> double& { return V[(c - 1) * K + r - 1]; };

  // Order and signs: each column's diagonal entry dominates the rest of it.
  for (i64 c = 1; c <= K; ++c) {
    for (;;) {
      bool dominant = true;
      for (i64 j = c; j <= K; ++j)
        if (std::fabs(v(j, c)) > std::fabs(v(c, c))) dominant = false;
      if (dominant) {
        if (v(c, c) < 0.0)
          for (i64 j = 1; j <= K; ++j) v(j, c) = -v(j, c);
        break;
      }
      i64 other = 0;
      for (i64 c2 = c + 1; c2 <= K && other == 0; ++c2)
        if (std::fabs(v(c, c2)) > std::fabs(v(c, c))) other = c2;
      if (other == 0) {
        if (K >= 2 && K <= 4) trace_vectors(V, K);
        q7verror("Failed to rotate XFA loadings", 3);
        break;
      }
      for (i64 j = 1; j <= K; ++j) std::swap(v(j, c), v(j, other));
    }
  }

  // L := L V, one row at a time through the work words after V.
  double* row = values;
  for (i64 i = 1; i <= P; ++i) {
    for (i64 a = 1; a <= K; ++a) row[a - 1] = lam(i, a);
    for (i64 c = 1; c <= K; ++c) {
      double s = 0.0;
      for (i64 a = 1; a <= K; ++a) s += row[a - 1] * v(a, c);
      lam(i, c) = s;
    }
  }
}
