// Blocked packed updates of the dense tails.
// Routines: eliminate_rows, subtract_combinations.
#include "core/linalg/dense_tail.h"

#include <algorithm>

#include "core/base/packed_index.h"

using packed::row_start;

namespace dense_tail {

namespace {

using i64 = std::int64_t;

constexpr i64 kChunk = 256;  // columns kept in the first-level cache per pass

// r_u[j] -= m_u * p[j] for the four rows u and the columns [c0, c1).
inline void four_axpy(double* __restrict r0, double* __restrict r1, double* __restrict r2,
                      double* __restrict r3, double a, double b, double c, double d,
                      const double* __restrict p, i64 c0, i64 c1) {
  for (i64 j = c0; j < c1; ++j) {
    const double v = p[j];
    r0[j] -= a * v;
    r1[j] -= b * v;
    r2[j] -= c * v;
    r3[j] -= d * v;
  }
}

// Four rows at once over columns [c0, c1) (zero-based), pivots in turn.
void four_rows(double* r0, double* r1, double* r2, double* r3, const double* const* prow,
               const double* f0, const double* f1, const double* f2, const double* f3, i64 np,
               i64 c0, i64 c1) {
  for (i64 k = 0; k < np; ++k) {
    const double a = f0[k], b = f1[k], c = f2[k], d = f3[k];
    if (a == 0.0 && b == 0.0 && c == 0.0 && d == 0.0) continue;
    four_axpy(r0, r1, r2, r3, a, b, c, d, prow[k], c0, c1);
  }
}

void one_row(double* __restrict r, const double* const* prow, const double* f, i64 np, i64 c0,
             i64 c1) {
  for (i64 k = 0; k < np; ++k) {
    const double a = f[k];
    if (a == 0.0) continue;
    const double* __restrict p = prow[k];
    for (i64 j = c0; j < c1; ++j) r[j] -= a * p[j];
  }
}

}  // namespace

void eliminate_rows(double* a, i64 rlo, i64 rhi, i64 plo, i64 phi, const double* f, i64 ldf) {
  const i64 np = phi - plo + 1;
  if (np <= 0 || rhi < rlo) return;
  // Pivot rows in the order applied, and the multipliers of each row by pivot.
  const double* prow[64];
  double fm[4][64];
  for (i64 base = 0; base < np; base += 64) {
    const i64 nk = std::min<i64>(64, np - base);
    for (i64 k = 0; k < nk; ++k) prow[k] = a + row_start(phi - base - k);
    i64 i = rlo;
    for (; i + 3 <= rhi; i += 4) {
      for (int u = 0; u < 4; ++u)
        for (i64 k = 0; k < nk; ++k) fm[u][k] = f[(base + k) * ldf + i + u - 1];
      double* r[4];
      for (int u = 0; u < 4; ++u) r[u] = a + row_start(i + u);
      // Columns 1..i are common to the four rows.
      for (i64 c0 = 0; c0 < i; c0 += kChunk)
        four_rows(r[0], r[1], r[2], r[3], prow, fm[0], fm[1], fm[2], fm[3], nk, c0,
                  std::min(i, c0 + kChunk));
      for (int u = 1; u < 4; ++u) one_row(r[u], prow, fm[u], nk, i, i + u);
    }
    for (; i <= rhi; ++i) {
      for (i64 k = 0; k < nk; ++k) fm[0][k] = f[(base + k) * ldf + i - 1];
      one_row(a + row_start(i), prow, fm[0], nk, 0, i);
    }
  }
}

void subtract_combinations(double* y, i64 ldy, i64 nr, const double* w, i64 ldw, const double* x,
                           i64 ldx, i64 ns, i64 len) {
  for (i64 c0 = 0; c0 < len; c0 += kChunk) {
    const i64 c1 = std::min(len, c0 + kChunk);
    i64 r = 0;
    for (; r + 4 <= nr; r += 4) {
      double* y0 = y + r * ldy;
      const double* w0 = w + r * ldw;
      for (i64 s = 0; s < ns; ++s) {
        const double a = w0[s], b = w0[ldw + s], c = w0[2 * ldw + s], d = w0[3 * ldw + s];
        if (a == 0.0 && b == 0.0 && c == 0.0 && d == 0.0) continue;
        four_axpy(y0, y0 + ldy, y0 + 2 * ldy, y0 + 3 * ldy, a, b, c, d, x + s * ldx, c0, c1);
      }
    }
    for (; r < nr; ++r) {
      double* __restrict y0 = y + r * ldy;
      const double* w0 = w + r * ldw;
      for (i64 s = 0; s < ns; ++s) {
        const double a = w0[s];
        if (a == 0.0) continue;
        const double* __restrict p = x + s * ldx;
        for (i64 j = c0; j < c1; ++j) y0[j] -= a * p[j];
      }
    }
  }
}

}  // namespace dense_tail
