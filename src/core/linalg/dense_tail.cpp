// Blocked packed updates of the dense tails.
// Routines: eliminate_rows, subtract_combinations.
#include "core/linalg/dense_tail.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#include <dlfcn.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "core/base/packed_index.h"
#include "core/linalg/blas.h"

using packed::row_start;

namespace dense_tail {

namespace {

using i64 = std::int64_t;

constexpr i64 kChunk = 256;  // columns of a pass, and rows of x per pass of subtract_combinations

// Two or four doubles as one value (a register of the vector unit); the
// operations work elementwise in IEEE double, as the scalar ones do (a
// product, then a difference), so the width changes no result.
typedef double v2 __attribute__((vector_size(16)));
typedef double v4 __attribute__((vector_size(32)));

template <class V>
__attribute__((always_inline)) inline void load(V& v, const double* p) {
  std::memcpy(&v, p, sizeof v);
}
template <class V>
__attribute__((always_inline)) inline void store(double* p, const V& v) {
  std::memcpy(p, &v, sizeof v);
}
template <class V>
__attribute__((always_inline)) inline void splat(V& v, double x) {
  for (std::size_t u = 0; u < sizeof v / sizeof x; ++u) v[u] = x;
}

// Four rows r[0..3] over columns [c0, c1): r_u[j] -= m[t][u] * p_t[j] for
// the listed pivot rows p_t, t = 0 .. n-1 in turn. The columns are taken
// two registers at a time with the partial results of the four rows held
// in registers, so every element still receives its terms one at a time in
// list order. Returns the first column not done.
template <class V>
__attribute__((always_inline)) inline i64 four_rows_block(double* const r[4], const double* const* p,
                                                          const double (*m)[4], i64 n, i64 c0, i64 c1) {
  constexpr i64 L = i64(sizeof(V) / sizeof(double));
  i64 j = c0;
  for (; j + 2 * L <= c1; j += 2 * L) {
    V a0, a1, b0, b1, e0, e1, d0, d1, x0, x1;
    load(a0, r[0] + j);
    load(a1, r[0] + j + L);
    load(b0, r[1] + j);
    load(b1, r[1] + j + L);
    load(e0, r[2] + j);
    load(e1, r[2] + j + L);
    load(d0, r[3] + j);
    load(d1, r[3] + j + L);
    for (i64 t = 0; t < n; ++t) {
      load(x0, p[t] + j);
      load(x1, p[t] + j + L);
      const double* mt = m[t];
      V ma, mb, me, md;
      splat(ma, mt[0]);
      splat(mb, mt[1]);
      splat(me, mt[2]);
      splat(md, mt[3]);
      a0 -= ma * x0;
      a1 -= ma * x1;
      b0 -= mb * x0;
      b1 -= mb * x1;
      e0 -= me * x0;
      e1 -= me * x1;
      d0 -= md * x0;
      d1 -= md * x1;
    }
    store(r[0] + j, a0);
    store(r[0] + j + L, a1);
    store(r[1] + j, b0);
    store(r[1] + j + L, b1);
    store(r[2] + j, e0);
    store(r[2] + j + L, e1);
    store(r[3] + j, d0);
    store(r[3] + j + L, d1);
  }
  return j;
}

// One row over columns [c0, c1): r[j] -= m[t] * p_t[j], t in turn, four
// registers of columns at a time. Returns the first column not done.
template <class V>
__attribute__((always_inline)) inline i64 one_row_block(double* r, const double* const* p, const double* m,
                                                        i64 n, i64 c0, i64 c1) {
  constexpr i64 L = i64(sizeof(V) / sizeof(double));
  i64 j = c0;
  for (; j + 4 * L <= c1; j += 4 * L) {
    V a0, a1, a2, a3, x0, x1, x2, x3;
    load(a0, r + j);
    load(a1, r + j + L);
    load(a2, r + j + 2 * L);
    load(a3, r + j + 3 * L);
    for (i64 t = 0; t < n; ++t) {
      V mt;
      splat(mt, m[t]);
      load(x0, p[t] + j);
      load(x1, p[t] + j + L);
      load(x2, p[t] + j + 2 * L);
      load(x3, p[t] + j + 3 * L);
      a0 -= mt * x0;
      a1 -= mt * x1;
      a2 -= mt * x2;
      a3 -= mt * x3;
    }
    store(r + j, a0);
    store(r + j + L, a1);
    store(r + j + 2 * L, a2);
    store(r + j + 3 * L, a3);
  }
  return j;
}

// The four-wide blocks where the processor has them (the same operations
// on wider registers), chosen once at run time.
#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) i64 four_rows_wide(double* const r[4], const double* const* p,
                                                   const double (*m)[4], i64 n, i64 c0, i64 c1) {
  return four_rows_block<v4>(r, p, m, n, c0, c1);
}
__attribute__((target("avx2"))) i64 one_row_wide(double* r, const double* const* p, const double* m, i64 n,
                                                 i64 c0, i64 c1) {
  return one_row_block<v4>(r, p, m, n, c0, c1);
}
bool g_wide = true;
bool wide_registers() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has && g_wide;
}
#else
i64 four_rows_wide(double* const*, const double* const*, const double (*)[4], i64, i64 c0, i64) { return c0; }
i64 one_row_wide(double*, const double* const*, const double*, i64, i64 c0, i64) { return c0; }
bool g_wide = true;
bool wide_registers() { return false; }
#endif

void four_rows_listed(double* const r[4], const double* const* p, const double (*m)[4], i64 n, i64 c0,
                      i64 c1) {
  if (n == 0) return;
  i64 j = wide_registers() ? four_rows_wide(r, p, m, n, c0, c1) : c0;
  j = four_rows_block<v2>(r, p, m, n, j, c1);
  for (; j < c1; ++j) {
    double a = r[0][j], b = r[1][j], c = r[2][j], d = r[3][j];
    for (i64 t = 0; t < n; ++t) {
      const double v = p[t][j];
      a -= m[t][0] * v;
      b -= m[t][1] * v;
      c -= m[t][2] * v;
      d -= m[t][3] * v;
    }
    r[0][j] = a;
    r[1][j] = b;
    r[2][j] = c;
    r[3][j] = d;
  }
}

void one_row_listed(double* r, const double* const* p, const double* m, i64 n, i64 c0, i64 c1) {
  if (n == 0) return;
  i64 j = wide_registers() ? one_row_wide(r, p, m, n, c0, c1) : c0;
  j = one_row_block<v2>(r, p, m, n, j, c1);
  for (; j < c1; ++j) {
    double a = r[j];
    for (i64 t = 0; t < n; ++t) a -= m[t] * p[t][j];
    r[j] = a;
  }
}

// Four rows at once over columns [c0, c1) (zero-based), pivots in turn; a
// pivot whose four multipliers are all zero is passed over.
void four_rows(double* r0, double* r1, double* r2, double* r3, const double* const* prow,
               const double* f0, const double* f1, const double* f2, const double* f3, i64 np,
               i64 c0, i64 c1) {
  const double* p[64];
  double m[64][4];
  i64 n = 0;
  for (i64 k = 0; k < np; ++k) {
    const double a = f0[k], b = f1[k], c = f2[k], d = f3[k];
    if (a == 0.0 && b == 0.0 && c == 0.0 && d == 0.0) continue;
    p[n] = prow[k];
    m[n][0] = a;
    m[n][1] = b;
    m[n][2] = c;
    m[n][3] = d;
    ++n;
  }
  double* const r[4] = {r0, r1, r2, r3};
  four_rows_listed(r, p, m, n, c0, c1);
}

// One row, pivots in turn; a zero multiplier is passed over.
void one_row(double* r, const double* const* prow, const double* f, i64 np, i64 c0, i64 c1) {
  const double* p[64];
  double m[64];
  i64 n = 0;
  for (i64 k = 0; k < np; ++k) {
    if (f[k] == 0.0) continue;
    p[n] = prow[k];
    m[n] = f[k];
    ++n;
  }
  one_row_listed(r, p, m, n, c0, c1);
}

// Updates by many pivots in strips of 16 columns, where the processor has
// registers of eight doubles. The pivots' columns of a strip are copied side
// by side (16 doubles a pivot), so that the rows of a group (up to eight) take
// every pivot of the strip from the first-level cache, and each element of
// the group's rows, held in registers, still receives its terms one at a
// time in the order of the pivots: the same results as the other kernels.
constexpr i64 kStrip = 16;       // columns of a strip
constexpr i64 kStripRows = 8;    // rows of a group
constexpr i64 kStripBatch = 64;  // pivots (rows of x) of one pass
constexpr i64 kStripFrom = 8;    // pivots from which the strips pay

#if defined(__x86_64__) && defined(__GNUC__)
bool strip_registers() {
  static const bool has = __builtin_cpu_supports("avx512f");
  return has && g_wide;
}

// Rows r[0..R-1] over columns [c0, c0 + nc) of a strip, nc <= 16:
// r_u[c0 + j] -= F[k * ldf + u] * X[k * ldx + j] for k = idx[0 .. n-1] in
// turn. Full: nc is 16 (no masks).
template <int R, bool Full>
__attribute__((target("avx512f"))) void strip_rows(double* const* r, i64 c0, int nc, const double* X, i64 ldx,
                                                   const std::int32_t* idx, i64 n, const double* F, i64 ldf,
                                                   i64 ahead) {
  const __mmask8 m0 = Full || nc >= 8 ? __mmask8(0xFF) : __mmask8((1u << nc) - 1u);
  const __mmask8 m1 = Full ? __mmask8(0xFF) : nc <= 8 ? __mmask8(0) : __mmask8((1u << (nc - 8)) - 1u);
  __m512d a[R][2];
#pragma GCC unroll 8
  for (int u = 0; u < R; ++u) {
    a[u][0] = _mm512_maskz_loadu_pd(m0, r[u] + c0);
    a[u][1] = _mm512_maskz_loadu_pd(m1, r[u] + c0 + 8);
  }
  for (i64 q = 0; q < n; ++q) {
    const i64 k = idx[q];
    const double* xk = X + k * ldx;
    if (ahead != 0) {
      _mm_prefetch(reinterpret_cast<const char*>(xk + ahead), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(xk + ahead + 8), _MM_HINT_T0);
    }
    const __m512d x0 = Full ? _mm512_loadu_pd(xk) : _mm512_maskz_loadu_pd(m0, xk);
    const __m512d x1 = Full ? _mm512_loadu_pd(xk + 8) : _mm512_maskz_loadu_pd(m1, xk + 8);
    const double* f = F + k * ldf;
#pragma GCC unroll 8
    for (int u = 0; u < R; ++u) {
      const __m512d b = _mm512_set1_pd(f[u]);
      a[u][0] = _mm512_sub_pd(a[u][0], _mm512_mul_pd(b, x0));
      a[u][1] = _mm512_sub_pd(a[u][1], _mm512_mul_pd(b, x1));
    }
  }
#pragma GCC unroll 8
  for (int u = 0; u < R; ++u) {
    _mm512_mask_storeu_pd(r[u] + c0, m0, a[u][0]);
    _mm512_mask_storeu_pd(r[u] + c0 + 8, m1, a[u][1]);
  }
}

template <int R>
void strip_rows_of(double* const* r, i64 c0, int nc, const double* X, i64 ldx, const std::int32_t* idx, i64 n,
                   const double* F, i64 ldf, i64 ahead) {
  if (nc == int(kStrip))
    strip_rows<R, true>(r, c0, nc, X, ldx, idx, n, F, ldf, ahead);
  else
    strip_rows<R, false>(r, c0, nc, X, ldx, idx, n, F, ldf, ahead);
}

// ahead: where, from a row of X, the kernel asks the cache for the data it
// will read next (the row's next strip when X is read in place), 0 for
// nowhere; the hint changes no result.
void strip_group(int R, double* const* r, i64 c0, int nc, const double* X, i64 ldx, const std::int32_t* idx,
                 i64 n, const double* F, i64 ldf, i64 ahead = 0) {
  if (n == 0) return;
  switch (R) {
    case 8: strip_rows_of<8>(r, c0, nc, X, ldx, idx, n, F, ldf, ahead); break;
    case 7: strip_rows_of<7>(r, c0, nc, X, ldx, idx, n, F, ldf, ahead); break;
    case 6: strip_rows_of<6>(r, c0, nc, X, ldx, idx, n, F, ldf, ahead); break;
    case 5: strip_rows_of<5>(r, c0, nc, X, ldx, idx, n, F, ldf, ahead); break;
    case 4: strip_rows_of<4>(r, c0, nc, X, ldx, idx, n, F, ldf, ahead); break;
    case 3: strip_rows_of<3>(r, c0, nc, X, ldx, idx, n, F, ldf, ahead); break;
    case 2: strip_rows_of<2>(r, c0, nc, X, ldx, idx, n, F, ldf, ahead); break;
    default: strip_rows_of<1>(r, c0, nc, X, ldx, idx, n, F, ldf, ahead); break;
  }
}
#else
bool strip_registers() { return false; }
void strip_group(int, double* const*, i64, int, const double*, i64, const std::int32_t*, i64, const double*, i64,
                 i64 = 0) {}
#endif

// The panel of a pass: columns [c0, c0 + nc) of the rows row(0 .. nk-1),
// strip after strip, each strip the rows' 16 columns side by side (zeros
// after the last column). The rows are read in turn from their start, as
// they lie in memory.
std::vector<double>& panel_scratch() {
  thread_local std::vector<double> panel;
  return panel;
}
template <class Row>
double* pack_panel(i64 nk, i64 c0, i64 nc, Row&& row) {
  const i64 nstrips = (nc + kStrip - 1) / kStrip;
  std::vector<double>& panel = panel_scratch();
  const std::size_t need = std::size_t(nstrips * nk * kStrip);
  if (panel.size() < need) panel.resize(need);
  double* P = panel.data();
  for (i64 k = 0; k < nk; ++k) {
    const double* src = row(k) + c0;
    for (i64 q = 0; q < nstrips; ++q) {
      double* dst = P + (q * nk + k) * kStrip;
      const i64 m = std::min(kStrip, nc - q * kStrip);
      std::memcpy(dst, src + q * kStrip, std::size_t(m) * sizeof(double));
      for (i64 j = m; j < kStrip; ++j) dst[j] = 0.0;
    }
  }
  return P;
}

constexpr i64 kPanelCols = 1024;  // columns of a panel (its strips stay in the second-level cache)

// eliminate_rows by strips (see eliminate_rows for the arguments): the
// pivots in passes of kStripBatch and the columns in panels of kPanelCols;
// the rows in groups of eight from rlo, each group taking the panel's strips
// of the columns its rows share (1..i for the rows i..i+7) in turn, its
// multipliers staying in the cache. The columns i+1..i+u of row i+u go by
// the plain loop.
void eliminate_rows_strips(double* a, i64 rlo, i64 rhi, i64 plo, i64 phi, const double* f, i64 ldf) {
  const i64 np = phi - plo + 1;
  std::int32_t list[kStripBatch];
  for (i64 base = 0; base < np; base += kStripBatch) {
    const i64 nk = std::min(kStripBatch, np - base);
    const double* fb = f + base * ldf;
    auto pivot = [&](i64 k) { return a + row_start(phi - base - k); };
    // Every pivot row holds the columns 1..rhi.
    for (i64 c0 = 0; c0 < rhi; c0 += kPanelCols) {
      const i64 nc = std::min(kPanelCols, rhi - c0);
      const double* P = nullptr;
      for (i64 i = rlo; i <= rhi; i += kStripRows) {
        if (i <= c0) continue;
        const i64 R = std::min(kStripRows, rhi - i + 1);
        // The pivots with a multiplier other than zero on the group.
        i64 n = 0;
        for (i64 k = 0; k < nk; ++k) {
          const double* fk = fb + k * ldf + i - 1;
          bool any = false;
          for (i64 u = 0; u < R; ++u) any = any || fk[u] != 0.0;
          if (any) list[n++] = std::int32_t(k);
        }
        if (n == 0) continue;
        if (P == nullptr) P = pack_panel(nk, c0, nc, pivot);
        double* r[kStripRows];
        for (i64 u = 0; u < R; ++u) r[u] = a + row_start(i + u) + c0;
        const i64 common = std::min(nc, i - c0);
        for (i64 q = 0; q * kStrip < common; ++q)
          strip_group(int(R), r, q * kStrip, int(std::min(kStrip, common - q * kStrip)), P + q * nk * kStrip,
                      kStrip, list, n, fb + i - 1, ldf);
      }
    }
    for (i64 i = rlo; i <= rhi; i += kStripRows) {
      const i64 R = std::min(kStripRows, rhi - i + 1);
      for (i64 u = 1; u < R; ++u) {
        double* row = a + row_start(i + u);
        for (i64 j = i; j < i + u; ++j) {
          double x = row[j];
          for (i64 k = 0; k < nk; ++k) {
            const double m = fb[k * ldf + i + u - 1];
            if (m != 0.0) x -= m * pivot(k)[j];
          }
          row[j] = x;
        }
      }
    }
  }
}

// subtract_combinations by strips (see subtract_combinations): the rows of
// x in passes of kStripBatch, the vectors in blocks of up to kStripBlocks
// groups of eight, each group's multipliers side by side (eight a row of x)
// and its list of the rows of x it takes. Every strip of 16 columns of the
// pass is read from x in place and taken by all the groups of the block in
// turn while it is in the first-level cache, so x is read once per block
// and not copied.
constexpr i64 kStripBlocks = 8;
void subtract_combinations_strips(double* y, i64 ldy, i64 nr, const double* w, i64 ldw, const double* x,
                                  i64 ldx, i64 ns, i64 len) {
  std::int32_t list[kStripBlocks][kStripBatch];
  i64 count[kStripBlocks];
  alignas(64) double mult[kStripBlocks][kStripBatch * kStripRows];
  for (i64 b0 = 0; b0 < nr; b0 += kStripBlocks * kStripRows) {
    const i64 ng = (std::min(nr - b0, kStripBlocks * kStripRows) + kStripRows - 1) / kStripRows;
    for (i64 s0 = 0; s0 < ns; s0 += kStripBatch) {
      const i64 nk = std::min(kStripBatch, ns - s0);
      bool any_group = false;
      for (i64 g = 0; g < ng; ++g) {
        const i64 g0 = b0 + g * kStripRows;
        const i64 R = std::min(kStripRows, nr - g0);
        i64 n = 0;
        for (i64 k = 0; k < nk; ++k) {
          bool any = false;
          for (i64 u = 0; u < R; ++u) {
            const double v = w[(g0 + u) * ldw + s0 + k];
            mult[g][k * kStripRows + u] = v;
            any = any || v != 0.0;
          }
          if (any) list[g][n++] = std::int32_t(k);
        }
        count[g] = n;
        any_group = any_group || n > 0;
      }
      if (!any_group) continue;
      const double* X = x + s0 * ldx;
      for (i64 c0 = 0; c0 < len; c0 += kStrip) {
        const int nc = int(std::min(kStrip, len - c0));
        // The first group to read the strip asks for the next one, which the
        // processor cannot foresee (a short run in each of many rows).
        i64 ahead = c0 + kStrip < len ? kStrip : 0;
        for (i64 g = 0; g < ng; ++g) {
          if (count[g] == 0) continue;
          const i64 g0 = b0 + g * kStripRows;
          const i64 R = std::min(kStripRows, nr - g0);
          double* r[kStripRows];
          for (i64 u = 0; u < R; ++u) r[u] = y + (g0 + u) * ldy;
          strip_group(int(R), r, c0, nc, X + c0, ldx, list[g], count[g], mult[g], kStripRows, ahead);
          ahead = 0;
        }
      }
    }
  }
}

}  // namespace

bool wide_kernels(bool on) {
  const bool before = g_wide;
  g_wide = on;
  return before;
}

bool blas_optimized() {
  static const bool optimized = [] {
#if defined(__unix__) || defined(__APPLE__)
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&dgemm_), &info) == 0 || info.dli_fname == nullptr) return false;
    std::string path = info.dli_fname;
    if (char* real = realpath(info.dli_fname, nullptr)) {
      path = real;
      std::free(real);
    }
    for (char& ch : path) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    for (const char* name : {"openblas", "mkl", "blis", "atlas", "flexiblas", "accelerate", "veclib", "armpl", "aocl"})
      if (path.find(name) != std::string::npos) return true;
    const std::size_t slash = path.find_last_of('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    return base.rfind("librblas", 0) != 0 && base.rfind("libblas", 0) != 0;
#else
    return false;
#endif
  }();
  return optimized;
}

namespace {
int g_blas = -1;  // -1: not chosen yet (blas_optimized decides)
}  // namespace

bool blas_kernels() {
  if (g_blas < 0) g_blas = blas_optimized() ? 1 : 0;
  return g_blas == 1;
}

bool blas_kernels(bool on) {
  const bool before = blas_kernels();
  g_blas = on ? 1 : 0;
  return before;
}

namespace {

constexpr i64 kBlasRows = 128;  // rows of a triangle updated by one product
constexpr i64 kBlasCols = 512;  // columns of one product

// eliminate_rows through the BLAS: the pivot rows' columns 1..rhi copied into
// a column-major panel, then for each band of kBlasRows rows and kBlasCols
// columns one product of the panel and the band's multipliers, subtracted
// from the band's rows. Returns false (nothing done) when the sizes exceed
// the BLAS's integers or the memory is refused.
bool eliminate_rows_blas(double* a, i64 rlo, i64 rhi, i64 plo, i64 phi, const double* f, i64 ldf) {
  const i64 np = phi - plo + 1;
  if (rhi > INT_MAX / 2 || np > INT_MAX / 2 || ldf > INT_MAX) return false;
  std::vector<double> panel, prod;
  try {
    panel.resize(std::size_t(rhi * np));
    prod.resize(std::size_t(kBlasCols * kBlasRows));
  } catch (...) {
    return false;
  }
  for (i64 k = 0; k < np; ++k) {
    const double* row = a + row_start(phi - k);
    std::copy(row, row + rhi, panel.data() + k * rhi);
  }
  for (i64 i0 = rlo; i0 <= rhi; i0 += kBlasRows) {
    const i64 i1 = std::min(rhi, i0 + kBlasRows - 1);
    for (i64 j0 = 0; j0 < i1; j0 += kBlasCols) {
      const i64 nj = std::min(kBlasCols, i1 - j0);
      // prod(j, i - i0) = sum over k of panel(j0 + j, k) f(k, i): columns
      // j0 + 1 .. j0 + nj of the rows i0 .. i1.
      blas::gemm('N', 'T', int(nj), int(i1 - i0 + 1), int(np), 1.0, panel.data() + j0, int(rhi), f + (i0 - 1),
                 int(ldf), 0.0, prod.data(), int(kBlasCols));
      for (i64 i = std::max(i0, j0 + 1); i <= i1; ++i) {
        double* row = a + row_start(i) + j0;
        const double* p = prod.data() + (i - i0) * kBlasCols;
        const i64 len = std::min(nj, i - j0);  // columns up to the diagonal
        for (i64 j = 0; j < len; ++j) row[j] -= p[j];
      }
    }
  }
  return true;
}

}  // namespace

void eliminate_rows(double* a, i64 rlo, i64 rhi, i64 plo, i64 phi, const double* f, i64 ldf) {
  const i64 np = phi - plo + 1;
  if (np <= 0 || rhi < rlo) return;
  if (np > 1 && blas_kernels() && eliminate_rows_blas(a, rlo, rhi, plo, phi, f, ldf)) return;
  if (np >= kStripFrom && strip_registers()) {
    eliminate_rows_strips(a, rlo, rhi, plo, phi, f, ldf);
    return;
  }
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
  if (nr <= 0 || ns <= 0 || len <= 0) return;
  if (ns >= kStripFrom && strip_registers()) {
    subtract_combinations_strips(y, ldy, nr, w, ldw, x, ldx, ns, len);
    return;
  }
  // Rows in fours (a row s of x passed over when the four multipliers are
  // zero), the last nr % 4 rows one by one (passed over when the multiplier
  // is zero). The rows of x go in passes of kChunk, in order, so each
  // element receives its terms in the order of s; a pass of x is reused by
  // every row of y while it is in the cache.
  const i64 n4 = nr / 4;
  const double* p[kChunk];
  double m4[kChunk][4];
  double m1[kChunk];
  for (i64 c0 = 0; c0 < len; c0 += kChunk) {
    const i64 c1 = std::min(len, c0 + kChunk);
    for (i64 s0 = 0; s0 < ns; s0 += kChunk) {
      const i64 s1 = std::min(ns, s0 + kChunk);
      for (i64 g = 0; g < n4; ++g) {
        const double* w0 = w + 4 * g * ldw;
        i64 n = 0;
        for (i64 s = s0; s < s1; ++s) {
          const double a = w0[s], b = w0[ldw + s], c = w0[2 * ldw + s], d = w0[3 * ldw + s];
          if (a == 0.0 && b == 0.0 && c == 0.0 && d == 0.0) continue;
          p[n] = x + s * ldx;
          m4[n][0] = a;
          m4[n][1] = b;
          m4[n][2] = c;
          m4[n][3] = d;
          ++n;
        }
        double* y0 = y + 4 * g * ldy;
        double* const r[4] = {y0, y0 + ldy, y0 + 2 * ldy, y0 + 3 * ldy};
        four_rows_listed(r, p, m4, n, c0, c1);
      }
      for (i64 q = 4 * n4; q < nr; ++q) {
        const double* w0 = w + q * ldw;
        i64 n = 0;
        for (i64 s = s0; s < s1; ++s) {
          if (w0[s] == 0.0) continue;
          p[n] = x + s * ldx;
          m1[n] = w0[s];
          ++n;
        }
        one_row_listed(y + q * ldy, p, m1, n, c0, c1);
      }
    }
  }
}

}  // namespace dense_tail
