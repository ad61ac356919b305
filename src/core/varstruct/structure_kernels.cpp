// Packed-matrix kernels of the variance-structure forms.
// Routines: q7vva0, q7vvtr, q7vvab, q7vvaa, q7vvas, q7vvast, q7vldl, q7vldi, q7vudu, q7vvma.
#include "core/varstruct/structure_kernels.h"

#include <cmath>
#include <vector>

#include "core/linalg/packed.h"

namespace {

using i64 = std::int64_t;
using packed::pos;
using packed::sym_pos;

// Zero-based position of element (r, c) of a square array of order n.
inline i64 sq(i64 r, i64 c, i64 n) { return (c - 1) * n + r - 1; }

// C = A B into the square array C, skipping elements of A below thr: each
// element sums A(r, k) B(k, c) over k ascending, column by column over a
// full copy of A in which the skipped elements are 0.
void packed_product(double* C, const double* A, const double* B, i64 n, double thr) {
  std::vector<double> full(static_cast<std::size_t>(n * n));
  for (i64 k = 1; k <= n; ++k)
    for (i64 r = 1; r <= n; ++r) {
      const double a = A[sym_pos(r, k)];
      full[static_cast<std::size_t>(sq(r, k, n))] = std::fabs(a) < thr ? 0.0 : a;
    }
  for (i64 c = 1; c <= n; ++c) {
    double* acc = C + sq(1, c, n);
    for (i64 r = 0; r < n; ++r) acc[r] = 0.0;
    for (i64 k = 1; k <= n; ++k) {
      const double b = B[sym_pos(k, c)];
      if (b == 0.0) continue;
      const double* col = full.data() + sq(1, k, n);
      for (i64 r = 0; r < n; ++r) acc[r] += col[r] * b;
    }
  }
}

}  // namespace

void q7vva0(std::int64_t* record, double* W, std::int64_t& T, const double& sigma,
            const double& rho) {
  W[T - 1] = sigma;
  W[T - 2] = rho;
  record[0] = 0;
  record[1] = 0;
  record[2] = T;
  record[3] = 0;
  record[4] = 0;
  record[5] = T - 1;
  T -= 2;
}

double q7vvtr(const double* A, const double* B, const int& n) {
  if (n < 1) return 0.0;
  double total = 0.0;
  for (i64 i = 1; i <= n; ++i) {
    const i64 s = packed::row_start(i);
    double row = 0.0;
    for (i64 j = 0; j < i; ++j) row += A[s + j] * B[s + j];
    row -= 0.5 * A[s + i - 1] * B[s + i - 1];
    total += row;
  }
  return 2.0 * total;
}

void q7vvab(double* C, const double* A, const double* B, const int& n) {
  if (n < 1) return;
  packed_product(C, A, B, n, kSkipSingle);
}

void q7vvaa(double* C, const double* A, const double* B, double* S, const int& n) {
  if (n < 1) return;
  const i64 m = n;
  packed_product(S, A, B, m, kSkipSingle);
  // The lower triangle of (S A)(r, c): S(r, k) A(k, c) over k ascending, a
  // diagonal A(c, c) entering as two halves, column by column.
  std::vector<double> acc(static_cast<std::size_t>(m));
  for (i64 c = 1; c <= m; ++c) {
    for (i64 r = c; r <= m; ++r) acc[static_cast<std::size_t>(r - 1)] = 0.0;
    for (i64 k = 1; k <= m; ++k) {
      const double a = A[sym_pos(k, c)];
      if (std::fabs(a) < kSkipDouble) continue;
      const double* col = S + sq(1, k, m);
      if (k == c) {
        const double h = 0.5 * a;
        for (i64 r = c; r <= m; ++r) {
          acc[static_cast<std::size_t>(r - 1)] += col[r - 1] * h;
          acc[static_cast<std::size_t>(r - 1)] += col[r - 1] * h;
        }
      } else {
        for (i64 r = c; r <= m; ++r) acc[static_cast<std::size_t>(r - 1)] += col[r - 1] * a;
      }
    }
    for (i64 r = c; r <= m; ++r) C[pos(r, c)] = acc[static_cast<std::size_t>(r - 1)];
  }
}

void q7vvas(double* P, const double& a, const double* A, const double* R, const int& n) {
  const i64 m = n;
  for (i64 r = 1; r <= m; ++r) {
    for (i64 c = 1; c <= r; ++c) {
      // (A R')(r, c) = (R A)(c, r).
      double s = 0.0;
      for (i64 k = 1; k <= m; ++k) s += R[sq(r, k, m)] * A[sym_pos(k, c)] + R[sq(c, k, m)] * A[sym_pos(k, r)];
      P[pos(r, c)] += a * s;
    }
  }
}

void q7vvast(double* P, const double& a, const double* A, const double* R, const int& n) {
  const i64 m = n;
  for (i64 i = 1; i <= m; ++i) {
    for (i64 j = 1; j <= i; ++j) {
      double v = A[pos(i, j)];
      if (std::fabs(v) < kSkipDouble) continue;
      if (j == i) v *= 0.5;
      v *= a;
      for (i64 r = j; r <= m; ++r) P[pos(r, j)] += R[sq(r, i, m)] * v;
      for (i64 r = i; r <= m; ++r) P[pos(r, i)] += R[sq(r, j, m)] * v;
    }
  }
}

void q7vldl(double* P, const int& n) {
  const i64 m = n;
  if (m < 2) return;
  // Rows from the bottom, columns from the diagonal leftwards: every element
  // still needed is read before it is overwritten.
  for (i64 i = m; i >= 1; --i) {
    for (i64 j = i; j >= 1; --j) {
      double s = (j == i) ? P[pos(i, i)] : P[pos(i, j)] * P[pos(j, j)];
      for (i64 k = 1; k < j; ++k) s += P[pos(i, k)] * P[pos(k, k)] * P[pos(j, k)];
      P[pos(i, j)] = s;
    }
  }
}

void q7vldi(double* P, double& logdet, const int& n) {
  logdet = 0.0;
  const i64 m = n;
  if (m < 1) return;
  for (i64 i = 1; i <= m; ++i) {
    double& d = P[pos(i, i)];
    if (std::fabs(d) > 1e-20) {
      logdet += std::log(std::fabs(d));
      d = 1.0 / d;
    }
  }
  // X = L^-1 from X L = I: X(i, j) = -L(i, j) - sum_{j<k<i} X(i, k) L(k, j),
  // columns from the right, rows from the bottom.
  for (i64 j = m - 1; j >= 1; --j) {
    for (i64 i = m; i > j; --i) {
      double s = P[pos(i, j)];
      for (i64 k = j + 1; k < i; ++k) s += P[pos(i, k)] * P[pos(k, j)];
      P[pos(i, j)] = -s;
    }
  }
}

void q7vudu(double* P, const int& n) {
  const i64 m = n;
  if (m < 2) return;
  // (U' E U)(i, j) = sum_{k >= i} U(k, i) E(k) U(k, j) for j <= i; rows from
  // the top, the diagonal of each row last.
  for (i64 i = 1; i <= m; ++i) {
    for (i64 j = 1; j <= i; ++j) {
      const double uij = (j == i) ? 1.0 : P[pos(i, j)];
      double s = P[pos(i, i)] * uij;
      for (i64 k = i + 1; k <= m; ++k) {
        const double uki = P[pos(k, i)];
        const double ukj = P[pos(k, j)];
        s += uki * P[pos(k, k)] * ukj;
      }
      P[pos(i, j)] = s;
    }
  }
}

void q7vvma(const double& a, const double& b, double* P, const int& n) {
  const i64 m = n;
  if (m < 1) return;
  if (m == 1) {
    P[0] = 1.0 / a;
    return;
  }
  if (m == 2) {
    const double delta = (a + b) * (a - b);
    P[0] = a / delta;
    P[1] = -b / delta;
    P[2] = a / delta;
    return;
  }
  if (b == 0.0) {
    for (i64 q = 0; q < packed::size(m); ++q) P[q] = 0.0;
    for (i64 i = 1; i <= m; ++i) P[pos(i, i)] = 1.0 / a;
    return;
  }
  // Element (i, j), j <= i, of the inverse is s t(n+1-i) t(j), with
  // t(1) = 1, t(2) = -x, t(k) = -(x t(k-1) + t(k-2)), x = a/b and
  // s = 1/(a t(n) + b t(n-1)).
  const double x = a / b;
  std::vector<double> t(static_cast<std::size_t>(m) + 1, 0.0);
  t[1] = 1.0;
  t[2] = -x;
  bool finite = true;
  for (i64 k = 3; k <= m; ++k) {
    t[k] = -(x * t[k - 1] + t[k - 2]);
    if (!(std::fabs(t[k]) < 1e150)) finite = false;
  }
  if (finite) {
    const double s = 1.0 / (a * t[m] + b * t[m - 1]);
    for (i64 i = 1; i <= m; ++i) {
      const double ti = s * t[m + 1 - i];
      for (i64 j = 1; j <= i; ++j) P[pos(i, j)] = ti * t[j];
    }
    return;
  }
  // Long matrices with |x| >= 2: t grows geometrically and never vanishes, so
  // carry log|t(k)| and its sign through the ratios t(k)/t(k-1).
  std::vector<double> lt(static_cast<std::size_t>(m) + 1, 0.0), sg(static_cast<std::size_t>(m) + 1, 1.0);
  double q = -x;
  lt[2] = std::log(std::fabs(q));
  sg[2] = q < 0 ? -1.0 : 1.0;
  for (i64 k = 3; k <= m; ++k) {
    q = -(x + 1.0 / q);
    lt[k] = lt[k - 1] + std::log(std::fabs(q));
    sg[k] = sg[k - 1] * (q < 0 ? -1.0 : 1.0);
  }
  // s = 1/(t(n) (a + b/q(n))).
  const double den = a + b / q;
  for (i64 i = 1; i <= m; ++i) {
    for (i64 j = 1; j <= i; ++j) {
      const double mag = std::exp(lt[m + 1 - i] + lt[j] - lt[m]);
      P[pos(i, j)] = sg[m + 1 - i] * sg[j] * sg[m] * mag / den;
    }
  }
}
