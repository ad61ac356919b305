// Symmetric eigen-decomposition: Householder tridiagonalisation, bisection and
// inverse iteration.
// Routines: q7vvev.
#include "core/varstruct/eigen.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace {

using i64 = std::int64_t;

constexpr double kEps = DBL_EPSILON;
// Bisection ends once a bracket is this narrow, relative to its ends or, on
// the scaled matrix whose norm is 1, absolutely.
constexpr double kBracketRel = 4 * kEps;
constexpr double kBracketAbs = 2 * kEps;
constexpr int kMaxBisections = 200;
// Pivots of T - lambda I smaller than this (scaled matrix) are replaced by
// +-kPivotFloor, so the elimination never divides by zero.
constexpr double kPivotFloor = kEps;
// Components that grow beyond this during a back-substitution make the whole
// system be rescaled, so nothing overflows.
constexpr double kGrowthLimit = 1e140;
// Inverse iteration: solves per eigenvector, and the growth of a unit right
// hand side that marks a converged vector (residual below 1000 eps |T|).
constexpr int kMaxSolves = 6;
constexpr double kConverged = 1e-3 / kEps;

// Element (i, j), one-based, of a square array by columns.
struct Square {
  double* p;
  i64 ld;
  double& operator()(i64 i, i64 j) const { return p[(j - 1) * ld + (i - 1)]; }
};

// Number of eigenvalues of the tridiagonal (d, e) below x, from the signs of
// the pivots of T - x I; tiny pivots are pushed to -pivmin.
i64 count_below(i64 n, const double* d, const double* e, double x, double pivmin) {
  i64 neg = 0;
  double q = d[0] - x;
  if (std::fabs(q) < pivmin) q = -pivmin;
  if (q < 0) ++neg;
  for (i64 k = 2; k <= n; ++k) {
    q = (d[k - 1] - x) - e[k - 1] * e[k - 1] / q;
    if (std::fabs(q) < pivmin) q = -pivmin;
    if (q < 0) ++neg;
  }
  return neg;
}

double floored(double v) {
  if (std::fabs(v) >= kPivotFloor) return v;
  return v < 0 ? -kPivotFloor : kPivotFloor;
}

// A deterministic start vector for eigenvector j, attempt a: components in
// (-1, 1) from a 64-bit mixing of (j, a, i).
void start_vector(double* y, i64 n, i64 j, int a) {
  std::uint64_t s = 0x9e3779b97f4a7c15ULL * std::uint64_t(j) + 0xbf58476d1ce4e5b9ULL * std::uint64_t(a + 1);
  for (i64 i = 0; i < n; ++i) {
    s += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = s;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    y[i] = double(z >> 11) * (2.0 / 9007199254740992.0) - 1.0;
  }
}

// y := (T - lambda I)^-1 (sc y) by elimination with row interchanges, in place;
// returns sc (1, or smaller when the solution had to be rescaled). The
// pivots go to piv, the first super-diagonal of the eliminated system to
// sup1 and the second to sup2 (stride sstride).
double solve_shifted(i64 n, const double* d, const double* e, double lambda, double* y, double* piv,
                     double* sup1, double* sup2, i64 sstride) {
  double u = floored(d[0] - lambda);
  double v = n >= 2 ? e[1] : 0.0;
  for (i64 i = 1; i <= n - 1; ++i) {
    const double eps_i = e[i];  // couples rows i and i + 1
    const double dd = d[i] - lambda;
    const double e2 = i + 1 <= n - 1 ? e[i + 1] : 0.0;
    double& r0 = y[i - 1];
    double& r1 = y[i];
    if (std::fabs(u) < std::fabs(eps_i)) {
      // Row i + 1 becomes the pivot row.
      piv[i - 1] = eps_i;
      sup1[i - 1] = dd;
      sup2[(i - 1) * sstride] = e2;
      const double mu = u / eps_i;
      const double t = r0;
      r0 = r1;
      r1 = t - mu * r1;
      u = v - mu * dd;
      v = -mu * e2;
    } else {
      piv[i - 1] = u;
      sup1[i - 1] = v;
      sup2[(i - 1) * sstride] = 0.0;
      const double mu = eps_i / u;
      r1 -= mu * r0;
      u = dd - mu * v;
      v = e2;
    }
    u = floored(u);
  }
  piv[n - 1] = u;
  double sc = 1.0;
  for (i64 i = n; i >= 1; --i) {
    double t = y[i - 1];
    if (i <= n - 1) t -= sup1[i - 1] * y[i];
    if (i <= n - 2) t -= sup2[(i - 1) * sstride] * y[i + 1];
    y[i - 1] = t / piv[i - 1];
    const double a = std::fabs(y[i - 1]);
    if (a > kGrowthLimit) {
      const double f = 1.0 / a;
      for (i64 k = 0; k < n; ++k) y[k] *= f;
      sc *= f;
    }
  }
  return sc;
}

// y minus its projections on the first count columns of Z (twice, so the
// result is orthogonal to them to rounding).
void orthogonalise(double* y, i64 n, const double* Z, i64 ld, i64 count) {
  for (int pass = 0; pass < 2; ++pass)
    for (i64 c = 0; c < count; ++c) {
      const double* z = Z + c * ld;
      double dot = 0.0;
      for (i64 i = 0; i < n; ++i) dot += z[i] * y[i];
      for (i64 i = 0; i < n; ++i) y[i] -= dot * z[i];
    }
}

// Divides y by its largest magnitude and then by its length; returns the
// original length (0 when y is zero or not finite).
double normalise(double* y, i64 n) {
  double big = 0.0;
  for (i64 i = 0; i < n; ++i) big = std::max(big, std::fabs(y[i]));
  if (!(big > 0.0) || !std::isfinite(big)) return 0.0;
  double ss = 0.0;
  for (i64 i = 0; i < n; ++i) {
    y[i] /= big;
    ss += y[i] * y[i];
  }
  const double len = std::sqrt(ss);
  for (i64 i = 0; i < n; ++i) y[i] /= len;
  return big * len;
}

// Householder reduction of the lower triangle of A (order n >= 3) to
// tridiagonal form; the reflection vector u of column c (|u|^2 = 2, or 0 when
// the column is already reduced) is left in A(c+1 .. n, c), the off-diagonal
// elements in e(2 .. n - 1). u and p are scratch vectors of n reals.
void reduce(const Square& A, i64 n, double* e, double* u, double* p) {
  for (i64 c = 1; c <= n - 2; ++c) {
    double scale = 0.0;
    for (i64 r = c + 1; r <= n; ++r) scale = std::max(scale, std::fabs(A(r, c)));
    if (scale == 0.0) {
      e[c] = 0.0;  // nothing to annihilate: the reflection is the identity
      continue;
    }
    double ss = 0.0;
    for (i64 r = c + 1; r <= n; ++r) {
      const double t = A(r, c) / scale;
      ss += t * t;
    }
    const double sigma = scale * std::sqrt(ss);
    const double x = A(c + 1, c);
    e[c] = x >= 0 ? -sigma : sigma;
    const double t = std::sqrt(1.0 + std::fabs(x) / sigma);
    u[c] = t;
    for (i64 r = c + 2; r <= n; ++r) {
      const double g = (A(r, c) / sigma) / t;
      u[r - 1] = x < 0 ? -g : g;
    }
    for (i64 r = c + 1; r <= n; ++r) A(r, c) = u[r - 1];
    // p = B u, B the trailing block read from its lower triangle.
    for (i64 r = c + 1; r <= n; ++r) p[r - 1] = 0.0;
    for (i64 k = c + 1; k <= n; ++k) {
      const double uk = u[k - 1];
      double acc = A(k, k) * uk;
      for (i64 i = k + 1; i <= n; ++i) {
        const double a = A(i, k);
        p[i - 1] += a * uk;
        acc += a * u[i - 1];
      }
      p[k - 1] += acc;
    }
    double up = 0.0;
    for (i64 r = c + 1; r <= n; ++r) up += u[r - 1] * p[r - 1];
    const double K = up / 2;
    for (i64 r = c + 1; r <= n; ++r) p[r - 1] = K * u[r - 1] - p[r - 1];  // q
    for (i64 j = c + 1; j <= n; ++j)
      for (i64 i = j; i <= n; ++i) A(i, j) += u[i - 1] * p[j - 1] + p[i - 1] * u[j - 1];
  }
}

}  // namespace

void q7vvev(const int& n, const int& ld, const int& m, double* A, double* w, double* Z, double* d,
            double* e, double* work1, double* work2, int& ifault) {
  ifault = 0;
  const i64 nn = n;
  if (nn < 1) return;
  const i64 mm = std::llabs(static_cast<long long>(m));
  if (ld < n || mm > nn) {
    ifault = 1;
    return;
  }
  const Square a{A, ld};
  for (i64 j = 1; j <= nn; ++j)
    for (i64 i = j; i <= nn; ++i)
      if (!std::isfinite(a(i, j))) {
        ifault = 1;
        return;
      }
  if (nn == 1) {
    w[0] = a(1, 1);
    if (mm >= 1) Z[0] = std::sqrt(std::fabs(a(1, 1)));
    a(1, 1) = 1.0;
    return;
  }

  // Tridiagonal T = Q' A Q.
  if (nn >= 3) reduce(a, nn, e, work1, work2);
  for (i64 i = 1; i <= nn; ++i) d[i - 1] = a(i, i);
  e[0] = 0.0;
  e[nn - 1] = a(nn, nn - 1);
  e[nn] = 0.0;

  // Scale T by a bound on its spectral radius (the largest Gershgorin row
  // sum), so that the eigenvalues lie in [-1, 1].
  double c = 0.0;
  for (i64 i = 1; i <= nn; ++i) {
    const double row = std::fabs(d[i - 1]) + std::fabs(e[i - 1]) + std::fabs(e[i]);
    if (!std::isfinite(row)) {
      ifault = 1;  // the reduction overflowed
      return;
    }
    c = std::max(c, row);
  }
  const bool zero = c == 0.0;  // every eigenvalue is exactly 0
  if (zero) c = 1.0;
  for (i64 i = 0; i < nn; ++i) {
    d[i] /= c;
    e[i] /= c;
  }
  const double pivmin = DBL_MIN;

  // Bisection for the eigenvalues in ascending order: eigenvalue i lies in
  // [lo(i), up(i)] (work1, work2); every count also narrows the brackets of
  // the other eigenvalues it separates.
  double* lo = work1;
  double* up = work2;
  const double bound = 1.0 + 1e-10;
  for (i64 i = 0; i < nn; ++i) {
    lo[i] = -bound;
    up[i] = bound;
  }
  for (i64 i = 1; i <= nn; ++i) {
    for (int step = 0; step < kMaxBisections && !zero; ++step) {
      const double l = lo[i - 1], h = up[i - 1];
      if (h - l <= std::max(kBracketRel * std::max(std::fabs(l), std::fabs(h)), kBracketAbs)) break;
      const double x = 0.5 * (l + h);
      if (!(x > l && x < h)) break;
      const i64 below = count_below(nn, d, e, x, pivmin);
      for (i64 j = i; j <= below; ++j) up[j - 1] = std::min(up[j - 1], x);
      for (i64 j = std::max(i, below + 1); j <= nn; ++j) lo[j - 1] = std::max(lo[j - 1], x);
    }
    w[i - 1] = zero ? 0.0 : 0.5 * (lo[i - 1] + up[i - 1]);
  }
  std::sort(w, w + nn);
  if (m >= 0) std::reverse(w, w + nn);

  // Eigenvectors of T by inverse iteration, each orthogonalised against the
  // ones before it; the pivots and super-diagonals of the elimination live in
  // work1, work2 and the diagonal of A.
  for (i64 j = 1; j <= mm; ++j) {
    double* y = Z + (j - 1) * ld;
    int attempt = 0;
    bool fresh = true;  // y holds a start vector, not yet solved
    for (int solve = 0; solve < kMaxSolves; ++solve) {
      if (fresh) {
        start_vector(y, nn, j, attempt++);
        normalise(y, nn);
      }
      const double sc = solve_shifted(nn, d, e, w[j - 1], y, work1, work2, A, ld + 1);
      orthogonalise(y, nn, Z, ld, j - 1);
      const double len = normalise(y, nn);
      if (len == 0.0) {
        fresh = true;  // the solve left nothing new: start again elsewhere
        continue;
      }
      fresh = false;
      const bool grown = sc < DBL_MIN || len >= kConverged * sc;
      if (solve >= 1 && grown) break;
    }
    if (fresh) {
      ifault = 1;
      return;
    }
  }
  for (i64 i = 0; i < nn; ++i) {
    d[i] *= c;
    e[i] *= c;
  }
  for (i64 i = 0; i < nn; ++i) w[i] *= c;

  // Back to the basis of A through the reflections (last first), sign rule,
  // then the unit vectors to A and the scaled ones to Z.
  for (i64 j = 1; j <= mm; ++j) {
    double* y = Z + (j - 1) * ld;
    for (i64 col = nn - 2; col >= 1; --col) {
      double s = 0.0;
      for (i64 r = col + 1; r <= nn; ++r) s += a(r, col) * y[r - 1];
      if (s != 0.0)
        for (i64 r = col + 1; r <= nn; ++r) y[r - 1] -= a(r, col) * s;
    }
    i64 nonneg = 0;
    for (i64 i = 0; i < nn; ++i)
      if (y[i] >= 0) ++nonneg;
    if (nonneg <= nn / 2)
      for (i64 i = 0; i < nn; ++i) y[i] = -y[i];
  }
  for (i64 j = 1; j <= mm; ++j) {
    double* y = Z + (j - 1) * ld;
    const double root = std::sqrt(std::fabs(w[j - 1]));
    for (i64 i = 1; i <= nn; ++i) {
      a(i, j) = y[i - 1];
      y[i - 1] *= root;
    }
  }
}
