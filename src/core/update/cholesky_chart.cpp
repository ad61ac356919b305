// The Cholesky chart of US matrices: the factor, its product, the Jacobian
// of G in L, the score's second-order term of the curvature in L, and the
// floor of a mapped-back matrix that the formation of its inverse accepts.
#include "core/update/cholesky_chart.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/base/packed_index.h"
#include "core/linalg/small_cholesky.h"
#include "core/update/em_update.h"
#include "core/update/us_definiteness.h"
#include "core/varstruct/unstructured.h"

namespace upd {

namespace {

using packed::sym_pos;

// The largest floor tried: a matrix that needs more is not singular to the
// precision of the fit, and something else is wrong with it.
constexpr double kChartFloorLimit = 1e-3;

// The formation of G's inverse takes it: the definiteness test (pivots
// above 1e-10 of their diagonal, and 1e-12) and the formation's inverse.
bool formation_accepts(const double* g, int d) {
  return definiteness(g, d).positive_definite() && us_inverse_accepts(g, d);
}

// G with every eigenvalue of its correlation form below f raised to f
// (w, V its eigen-decomposition, sd the variances' square roots).
void raised(const std::vector<double>& w, const std::vector<double>& V, const std::vector<double>& sd, int d,
            double f, double* out) {
  // V holds one eigenvector per row, so entry i of vector t is V[t * D + i - 1]. The rebuilt
  // correlation form can have a diagonal above 1, so the variances grow too: for a correlation of
  // 1 (eigenvalues 0 and 2) and f = 0.001, the diagonal becomes 1.0005 and the off-diagonal 0.9995
  // before sd scales them back.
  const std::size_t D = std::size_t(d);
  for (int i = 1; i <= d; ++i)
    for (int j = 1; j <= i; ++j) {
      double v = 0.0;
      for (std::size_t t = 0; t < D; ++t)
        v += V[t * D + std::size_t(i - 1)] * std::max(w[t], f) * V[t * D + std::size_t(j - 1)];
      out[sym_pos(i, j)] = v * sd[std::size_t(i - 1)] * sd[std::size_t(j - 1)];
    }
}

}  // namespace

// Works on a dense row-major copy of the lower triangle, because the packed g is not the layout
// the factorization takes. L is written only after the factor has succeeded and proved finite, so
// on false it keeps its old contents.
bool chart_factor(const double* g, int d, double* L) {
  const std::size_t D = std::size_t(d);
  std::vector<double> a(D * D, 0.0);
  for (int i = 1; i <= d; ++i)
    for (int j = 1; j <= i; ++j) a[std::size_t(i - 1) * D + std::size_t(j - 1)] = g[sym_pos(i, j)];
  // A negative result means success; zero or more means the factorization stopped. The tolerance
  // is 0.0 here, against 1e-12 in chart_model.
  if (linalg::cholesky_factor(a.data(), D, 0.0) >= 0) return false;
  for (int i = 1; i <= d; ++i)
    for (int j = 1; j <= i; ++j)
      if (!std::isfinite(a[std::size_t(i - 1) * D + std::size_t(j - 1)])) return false;
  for (int i = 1; i <= d; ++i)
    for (int j = 1; j <= i; ++j) L[sym_pos(i, j)] = a[std::size_t(i - 1) * D + std::size_t(j - 1)];
  return true;
}

// The sum ends at k = j because L_jk is zero beyond the diagonal. g must not share storage with L:
// g_11 would overwrite L_11 while g_21 still needs it. With L_11 = 2, L_21 = 1, L_22 = 3 the
// product is g_11 = 4, g_21 = 2, g_22 = 10.
void chart_product(const double* L, int d, double* g) {
  for (int i = 1; i <= d; ++i)
    for (int j = 1; j <= i; ++j) {
      double v = 0.0;
      for (int k = 1; k <= j; ++k) v += L[sym_pos(i, k)] * L[sym_pos(j, k)];
      g[sym_pos(i, j)] = v;
    }
}

// Rows of J follow the packed positions of G and columns those of L, so a change dL maps to J dL
// to first order.
void chart_jacobian(const double* L, int d, double* J) {
  const std::size_t np = std::size_t(packed::size(d));
  std::fill(J, J + np * np, 0.0);
  for (int i = 1; i <= d; ++i)
    for (int j = 1; j <= i; ++j) {
      const std::size_t r = std::size_t(sym_pos(i, j));
      // g_ij = sum over k <= j of L_ik L_jk.
      for (int k = 1; k <= j; ++k) {
        // Both lines must add, not assign: for i = j they hit the same cell and together give 2
        // L_ik. With L_21 = 1 and L_22 = 3, the row of g_22 holds 2 and 6.
        J[r * np + std::size_t(sym_pos(i, k))] += L[sym_pos(j, k)];
        J[r * np + std::size_t(sym_pos(j, k))] += L[sym_pos(i, k)];
      }
    }
}

// Each g_ij is bilinear within single columns of L, so only entries of the same column k interact
// and the rest of C stays zero. The second derivative of g_aa in L_ak is 2, that of g_ac in L_ak
// and L_ck is 1; both are weighted by the score and negated. For s_11 = 1, s_21 = 2, s_22 = 3,
// column 1 gets -2 and -6 on its diagonal and -2 beside it, and column 2 gets -6.
void chart_curvature(const double* s, int d, double* C) {
  const std::size_t np = std::size_t(packed::size(d));
  std::fill(C, C + np * np, 0.0);
  for (int k = 1; k <= d; ++k)
    for (int a = k; a <= d; ++a)
      for (int c = k; c <= d; ++c) {
        const double v = a == c ? -2.0 * s[sym_pos(a, a)] : -s[sym_pos(a, c)];
        C[std::size_t(sym_pos(a, k)) * np + std::size_t(sym_pos(c, k))] = v;
      }
}

// Replaces negative eigenvalues by zero, one column block at a time, which relies on
// chart_curvature leaving columns uncoupled. Column k has d - k + 1 entries, from row k down.
// Results gather in a copy, so C is unchanged when a decomposition fails.
bool chart_convex_part(int d, double* C) {
  const std::size_t np = std::size_t(packed::size(d));
  std::vector<double> out(C, C + np * np);
  for (int k = 1; k <= d; ++k) {
    const int b = d - k + 1;
    std::vector<double> block(std::size_t(packed::size(b))), w, V;
    for (int a = 1; a <= b; ++a)
      for (int c = 1; c <= a; ++c)
        block[std::size_t(sym_pos(a, c))] =
            C[std::size_t(sym_pos(a + k - 1, k)) * np + std::size_t(sym_pos(c + k - 1, k))];
    if (!packed_eigen(block.data(), b, w, V)) return false;
    const std::size_t B = std::size_t(b);
    for (int a = 1; a <= b; ++a)
      for (int c = 1; c <= b; ++c) {
        double v = 0.0;
        for (std::size_t t = 0; t < B; ++t)
          v += V[t * B + std::size_t(a - 1)] * std::max(w[t], 0.0) * V[t * B + std::size_t(c - 1)];
        out[std::size_t(sym_pos(a + k - 1, k)) * np + std::size_t(sym_pos(c + k - 1, k))] = v;
      }
  }
  std::copy(out.begin(), out.end(), C);
  return true;
}

// Gauss-Jordan elimination with row pivoting, applied to a copy of A and to an identity that turns
// into the inverse. On false, Ainv is left partly reduced and must not be used.
bool dense_inverse(const double* A, int k, double* Ainv) {
  const std::size_t K = std::size_t(k);
  std::vector<double> a(A, A + K * K);
  std::fill(Ainv, Ainv + K * K, 0.0);
  for (std::size_t i = 0; i < K; ++i) Ainv[i * K + i] = 1.0;
  for (std::size_t c = 0; c < K; ++c) {
    std::size_t p = c;
    for (std::size_t r = c + 1; r < K; ++r)
      if (std::fabs(a[r * K + c]) > std::fabs(a[p * K + c])) p = r;
    // Written as a negated comparison so that a NaN pivot is refused along with a zero one.
    if (!(std::fabs(a[p * K + c]) > 0.0)) return false;
    if (p != c)
      for (std::size_t t = 0; t < K; ++t) {
        std::swap(a[p * K + t], a[c * K + t]);
        std::swap(Ainv[p * K + t], Ainv[c * K + t]);
      }
    const double piv = a[c * K + c];
    for (std::size_t t = 0; t < K; ++t) {
      a[c * K + t] /= piv;
      Ainv[c * K + t] /= piv;
    }
    // Rows above the pivot are cleared as well as those below, so no back substitution follows.
    for (std::size_t r = 0; r < K; ++r) {
      if (r == c || a[r * K + c] == 0.0) continue;
      const double f = a[r * K + c];
      for (std::size_t t = 0; t < K; ++t) {
        a[r * K + t] -= f * a[c * K + t];
        Ainv[r * K + t] -= f * Ainv[c * K + t];
      }
    }
  }
  return true;
}

double correlation_least(const double* g, int d) {
  std::vector<double> r, sd, w, V;
  if (!correlation_form(g, d, r, sd) || !packed_eigen(r.data(), d, w, V)) return std::nan("");
  return w[0];
}

// Returns 0 when g is accepted as it stands, the floor used when g was overwritten by its raised
// form, and -1 when no floor up to the limit works, with g untouched.
double chart_floor(double* g, int d) {
  std::vector<double> r, sd, w, V;
  if (!correlation_form(g, d, r, sd) || !packed_eigen(r.data(), d, w, V)) return -1.0;
  std::vector<double> h(std::size_t(packed::size(d)));
  for (double f = kChartFloorStart; f <= kChartFloorLimit; f *= 2.0) {
    // No eigenvalue lies below this floor, so raising would change nothing and g itself is tested;
    // if refused, only a larger floor can help.
    if (w[0] >= f) {
      if (formation_accepts(g, d)) return 0.0;
      continue;
    }
    // Every trial starts from the original eigenvalues, so successive floors do not accumulate.
    raised(w, V, sd, d, f, h.data());
    if (!formation_accepts(h.data(), d)) continue;
    std::copy(h.begin(), h.end(), g);
    return f;
  }
  return -1.0;
}

// Carries the quadratic model with curvature A and score s into the chart, solves for the step x
// there, and maps the inverse back. For one block with d = 1, L = 3, A = 1, s = 2: T = 6, the
// curvature is 36 - 4 = 32, the score 12, x = 0.375, the decrement 2.25 and the inverse 36 / 32 =
// 1.125. out is filled only on success.
bool chart_model(int R, const double* A, const double* s, const std::vector<ChartBlock>& blocks, ChartModel& out) {
  const std::size_t N = std::size_t(R);
  std::vector<double> T(N * N, 0.0);
  for (std::size_t i = 0; i < N; ++i) T[i * N + i] = 1.0;
  std::vector<std::vector<double>> curv(blocks.size());
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    const ChartBlock& c = blocks[b];
    const std::size_t np = std::size_t(packed::size(c.d)), r0 = std::size_t(c.row);
    if (r0 + np > N || c.L.size() != np) return false;
    std::vector<double> J(np * np);
    chart_jacobian(c.L.data(), c.d, J.data());
    // Parameters outside the blocks keep their identity rows, so they pass through the chart
    // unchanged.
    for (std::size_t i = 0; i < np; ++i)
      for (std::size_t j = 0; j < np; ++j) T[(r0 + i) * N + r0 + j] = J[i * np + j];
    curv[b].assign(np * np, 0.0);
    chart_curvature(s + r0, c.d, curv[b].data());
  }
  // T'AT and T's.
  std::vector<double> AT(N * N, 0.0), base(N * N, 0.0), sc(N, 0.0);
  for (std::size_t i = 0; i < N; ++i)
    for (std::size_t k = 0; k < N; ++k) {
      const double a = A[i * N + k];
      if (a == 0.0) continue;
      for (std::size_t j = 0; j < N; ++j) AT[i * N + j] += a * T[k * N + j];
    }
  for (std::size_t k = 0; k < N; ++k)
    for (std::size_t i = 0; i < N; ++i) {
      const double t = T[k * N + i];
      if (t == 0.0) continue;
      sc[i] += t * s[k];
      for (std::size_t j = 0; j < N; ++j) base[i * N + j] += t * AT[k * N + j];
    }
  // The first pass uses the full second-order term; the second, reached only if that matrix fails
  // to factor, uses its convex part. With L = 3, A = 1 and s = 20, the first gives 36 - 40 = -4
  // and fails, the second 36 + 0.
  for (int pass = 0; pass < 2; ++pass) {
    // Starts again from base so that nothing of the first pass's curvature remains.
    std::vector<double> M(base);
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      const ChartBlock& c = blocks[b];
      const std::size_t np = std::size_t(packed::size(c.d)), r0 = std::size_t(c.row);
      if (pass == 1 && !chart_convex_part(c.d, curv[b].data())) return false;
      for (std::size_t i = 0; i < np; ++i)
        for (std::size_t j = 0; j < np; ++j) M[(r0 + i) * N + r0 + j] += curv[b][i * np + j];
    }
    std::vector<double> F(M);
    if (linalg::cholesky_factor(F.data(), N, 1e-12) >= 0) continue;
    std::vector<double> x(sc), inv(N * N, 0.0), e(N);
    linalg::cholesky_solve(F.data(), N, x.data());
    for (std::size_t j = 0; j < N; ++j) {
      std::fill(e.begin(), e.end(), 0.0);
      e[j] = 1.0;
      linalg::cholesky_solve(F.data(), N, e.data());
      for (std::size_t i = 0; i < N; ++i) inv[i * N + j] = e[i];
    }
    // T A_chart^-1 T'.
    std::vector<double> TI(N * N, 0.0), out_inv(N * N, 0.0);
    for (std::size_t i = 0; i < N; ++i)
      for (std::size_t k = 0; k < N; ++k) {
        const double t = T[i * N + k];
        if (t == 0.0) continue;
        for (std::size_t j = 0; j < N; ++j) TI[i * N + j] += t * inv[k * N + j];
      }
    for (std::size_t i = 0; i < N; ++i)
      for (std::size_t j = 0; j < N; ++j) {
        double v = 0.0;
        for (std::size_t k = 0; k < N; ++k) v += TI[i * N + k] * T[j * N + k];
        out_inv[i * N + j] = v;
      }
    // Since M x = sc, the model's gain sc'x - x'Mx / 2 reduces to half of sc'x.
    double dec = 0.0;
    for (std::size_t i = 0; i < N; ++i) dec += sc[i] * x[i];
    out.T = std::move(T);
    out.A = std::move(M);
    out.s = std::move(sc);
    out.x = std::move(x);
    out.inverse = std::move(out_inv);
    out.decrement = 0.5 * dec;
    out.convex = pass == 1;
    return true;
  }
  return false;
}

// Finds the largest factor t, at most 1, for which no column of t dL is longer than
// kChartColumnShare times the same column of L. A step column twice its limit gives t = 0.5; a
// zero column of L with a nonzero step gives 0.
double chart_column_share(const double* L, const double* dL, int d) {
  double t = 1.0;
  for (int k = 1; k <= d; ++k) {
    double ll = 0.0, dd = 0.0;
    for (int i = k; i <= d; ++i) {
      ll += L[sym_pos(i, k)] * L[sym_pos(i, k)];
      dd += dL[sym_pos(i, k)] * dL[sym_pos(i, k)];
    }
    const double limit = kChartColumnShare * std::sqrt(ll);
    if (std::sqrt(dd) > limit) t = std::min(t, limit / std::sqrt(dd));
  }
  return t;
}

}  // namespace upd
