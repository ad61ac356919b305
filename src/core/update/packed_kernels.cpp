// The packed kernels of the update: q7vems, q7vemp, q7vsct, q7vemm, q7vemb.
#include "core/update/packed_kernels.h"

#include <cstdint>

#include "core/base/packed_index.h"

namespace {

using i64 = std::int64_t;
using packed::pos;
using packed::row_start;
using packed::sym_pos;

// y = A v in one sweep of the packed rows of A, v(j) read through get(j)
// (j counted from one): row i first adds its column-i terms a(i, j) v(i) to
// y(j), j <= i, then its inner product to y(i); the later rows add their
// column-i terms to y(i).
template <class Get>
void symmetric_sweep(const double* A, Get get, double* y, i64 n) {
  for (i64 i = 1; i <= n; ++i) {
    const double* row = A + row_start(i);
    const double vi = get(i);
    double inner = 0.0;
    y[i - 1] = -row[i - 1] * vi;
    for (i64 j = 1; j <= i; ++j) {
      y[j - 1] += row[j - 1] * vi;
      inner += row[j - 1] * get(j);
    }
    y[i - 1] += inner;
  }
}

}  // namespace

void q7vems(const double* A, const double* x, double* y, const int& n) {
  if (n < 1) return;
  symmetric_sweep(A, [x](i64 j) { return x[j - 1]; }, y, n);
}

void q7vemp(double* P, const double* G, const double* S, double* w, const int& n) {
  if (n < 1) return;
  for (i64 a = 1; a <= n; ++a) {
    symmetric_sweep(S, [G, a](i64 b) { return G[sym_pos(a, b)]; }, w, n);
    for (i64 c = 1; c <= a; ++c) {
      double sum = 0.0;
      for (i64 b = 1; b <= n; ++b) sum += G[sym_pos(c, b)] * w[b - 1];
      P[pos(a, c)] = sum;
    }
  }
}

void q7vsct(double& q, const double* x, const double* A, const int& k1, const int& k2) {
  q = 0.0;
  for (i64 r = k1; r <= k2; ++r) {
    const double* row = A + row_start(r);
    double inner = 0.5 * row[r - 1] * x[r - 1];
    for (i64 j = k1; j < r; ++j) inner += row[j - 1] * x[j - 1];
    q += x[r - 1] * inner;
  }
}

void q7vemm(const double* L, double* S, double* w, double* T, const int& n) {
  if (n < 1) return;
  const i64 N = n;
  const i64 m = packed::size(N);
  for (i64 t = 0; t < m; ++t) T[t] = 0.0;
  for (i64 i = 1; i <= N; ++i) {
    // w = L s_i, s_i column i of S.
    for (i64 r = 1; r <= N; ++r) {
      double sum = 0.0;
      for (i64 j = 1; j <= N; ++j) sum += L[(j - 1) * N + (r - 1)] * S[sym_pos(j, i)];
      w[r - 1] = sum;
    }
    for (i64 k = 1; k <= N; ++k) {
      const double lki = L[(i - 1) * N + (k - 1)];
      double* row = T + row_start(k);
      for (i64 c = 1; c <= k; ++c) row[c - 1] += lki * w[c - 1];
    }
  }
  for (i64 t = 0; t < m; ++t) S[t] = T[t];
}

void q7vemb(double* b, double* A, const int& n) {
  if (n < 1) return;
  for (i64 k = n; k >= 2; --k) {
    const double* rowk = A + row_start(k);
    const double pivot = rowk[k - 1];
    if (!(pivot > 1e-8)) continue;
    for (i64 j = 1; j < k; ++j) {
      const double f = rowk[j - 1] / pivot;
      double* rowj = A + row_start(j);
      for (i64 i = 1; i <= j; ++i) rowj[i - 1] -= rowk[i - 1] * f;
      b[j - 1] -= f * b[k - 1];
    }
  }
  for (i64 r = 1; r <= n; ++r) {
    const double* row = A + row_start(r);
    double v = b[r - 1];
    for (i64 i = 1; i < r; ++i) v -= row[i - 1] * b[i - 1];
    b[r - 1] = row[r - 1] == 0.0 ? 0.0 : v / row[r - 1];
  }
}
