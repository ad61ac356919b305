// Dense packed symmetric kernels: inverse, generalized inverse, exchange.
// Routines: q7vsmi, q7vsmige, q7vsmp.
#include "core/linalg/dense_kernels.h"

#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>
#include <algorithm>

#include "core/linalg/packed.h"

namespace {
using packed::i64;
using packed::OneBased;
using packed::Packed;
using packed::Row;
using packed::swap_rows;
using velmor::Int32Slots;
using Work = OneBased<double>;
}  // namespace

void q7vsmp(double* array, std::int64_t matoff, int i, int j, int n) {
  if (i == j || i < 1 || j < 1 || i > n || j > n) return;
  swap_rows(Packed(array + matoff), i, j, n);
}

namespace {

// Rows factored together in q7vsmi and columns of the inverse formed
// together: each pass over the factor serves that many rows or columns.
constexpr i64 kRowBlock = 8;
constexpr i64 kColBlock = 16;

// Reduces the work rows z[0..nz-1] of rows k[0..nz-1] by factor row j: with
// x = z + k (x[m] the reduced element of column m),
//   t = x[j] - sum_{m<j} L(j,m) x[m],  x[j] = t,  l = t/d_j,  z[j] = l,
//   z[k] -= l t.
// The sums of several rows are formed side by side, each in ascending m.
void reduce_by_row(const Row& rowj, i64 j, double* const* z, const i64* k, i64 nz) {
  const double dj = rowj[j];
  i64 q = 0;
  for (; q + 4 <= nz; q += 4) {
    double* x0 = z[q] + k[q];
    double* x1 = z[q + 1] + k[q + 1];
    double* x2 = z[q + 2] + k[q + 2];
    double* x3 = z[q + 3] + k[q + 3];
    double t0 = x0[j], t1 = x1[j], t2 = x2[j], t3 = x3[j];
    for (i64 m = 1; m < j; ++m) {
      const double lm = rowj[m];
      t0 -= lm * x0[m];
      t1 -= lm * x1[m];
      t2 -= lm * x2[m];
      t3 -= lm * x3[m];
    }
    double* xs[4] = {x0, x1, x2, x3};
    const double ts[4] = {t0, t1, t2, t3};
    for (int u = 0; u < 4; ++u) {
      xs[u][j] = ts[u];
      const double l = ts[u] / dj;
      z[q + u][j] = l;
      z[q + u][k[q + u]] -= l * ts[u];
    }
  }
  for (; q < nz; ++q) {
    double* x = z[q] + k[q];
    double t = x[j];
    for (i64 m = 1; m < j; ++m) t -= rowj[m] * x[m];
    x[j] = t;
    const double l = t / dj;
    z[q][j] = l;
    z[q][k[q]] -= l * t;
  }
}

}  // namespace

void q7vsmi(double* array, std::int64_t matoff, std::int64_t workoff, double& logdet,
            Int32Slots pivot, Int32Slots rowlist, int& mode, int& order, int& negpiv) {
  const i64 n = order;
  const int inmode = mode;
  logdet = 0.0;
  mode = 0;
  negpiv = 0;
  if (n < 1) return;

  const Packed a(array + matoff);
  const Work w(array + workoff);
  // Pivot order and row list counted from one: entry p at p - 1.
  auto piv = [pivot](i64 p) -> int { return pivot.get(p - 1); };
  auto set_piv = [pivot](i64 p, i64 v) { pivot.set(p - 1, std::int32_t(v)); };
  auto swap_piv = [&](i64 p, i64 q) {
    const int t = piv(p);
    set_piv(p, piv(q));
    set_piv(q, t);
  };
  auto set_rlist = [rowlist](i64 p, int v) { rowlist.set(p - 1, v); };

  // Tolerance relative to the smallest diagonal magnitude above 1e-7 (at most 1).
  double dmin = 1.0;
  for (i64 i = 1; i <= n; ++i) {
    set_piv(i, i);
    const double v = std::fabs(a.at(i, i));
    if (v > 1e-7 && v < dmin) dmin = v;
  }
  const double tol = 1e-7 * dmin;

  // Row-wise LDL' factorization. Row k is reduced in a work row laid out as
  // the work area: the multipliers l_kj at 1..k-1, the diagonal at k, the
  // reduced elements t_j at k+1..2k-1; an accepted row is copied back over
  // row k of the matrix. Up to kRowBlock rows are reduced together by the rows
  // factored before them, each in its own work row; a deferred row discards
  // the rows after it and is tried again alone. The work area ends as the last
  // row tried left it.
  const i64 nblock = std::min(kRowBlock, n);
  std::vector<double> zstore(static_cast<std::size_t>(nblock * (2 * n) + 1));
  double* zrow[kRowBlock];
  i64 krow[kRowBlock];
  for (i64 q = 0; q < nblock; ++q) zrow[q] = zstore.data() + q * 2 * n;  // one-based

  int nneg = 0;
  bool exchanged = false;
  i64 r = n;
  i64 k = 1;
  i64 last_candidate = 1;
  bool retry = false;
  while (k <= n) {
    const i64 b = retry ? 1 : std::min(nblock, n - k + 1);
    for (i64 q = 0; q < b; ++q) {
      const i64 kq = k + q;
      krow[q] = kq;
      double* z = zrow[q];
      const Row rowk = a.row(kq);
      z[kq] = rowk[kq];
      for (i64 j = 1; j < kq; ++j) z[kq + j] = rowk[j];
    }
    for (i64 j = 1; j < k; ++j) reduce_by_row(a.row(j), j, zrow, krow, b);
    bool deferred = false;
    for (i64 q = 0; q < b; ++q) {
      const i64 kq = k + q;
      double* z = zrow[q];
      for (i64 j = k; j < kq; ++j) reduce_by_row(a.row(j), j, &zrow[q], &krow[q], 1);
      const double d = z[kq];
      if (std::fabs(d) > tol) {  // fails for NaN: such a row is deferred
        logdet += std::log(std::fabs(d));
        if (d < 0.0) ++nneg;
        const Row out = a.row(kq);
        for (i64 j = 1; j <= kq; ++j) out[j] = z[j];
        if (kq == n) std::copy(z + 1, z + 2 * kq, &w[1]);
        continue;
      }
      std::copy(z + 1, z + 2 * kq, &w[1]);
      if (q > 0) last_candidate = kq;
      // Defer row kq: bring in the next later row whose diagonal on entry is
      // above the tolerance (rows not yet factored still hold their input).
      i64 p = last_candidate + 1;
      while (p <= n && !(std::fabs(a.at(p, p)) > tol)) ++p;
      if (p > n) {
        r = kq - 1;
        mode = static_cast<int>(n - r);
        order = static_cast<int>(r);
      } else {
        swap_rows(a, kq, p, n);
        swap_piv(kq, p);
        exchanged = true;
        last_candidate = p;
      }
      k = kq;
      deferred = true;
      break;
    }
    if (!deferred) {
      k += b;
      last_candidate = k;
      retry = false;
    } else {
      if (r < n) break;
      retry = true;
    }
  }
  const i64 s = n - r;
  negpiv = exchanged ? -(nneg + 1) : nneg;
  if (inmode == kSmiFactorOnly) return;

  // Invert the factor over the accepted rows: the diagonal becomes 1/d and the
  // strictly lower part the inverse X of the unit lower factor L,
  //   X(j,i) = -(L(j,i) + sum_{i<m<j} L(j,m) X(m,i)),
  // formed row by row; within row j the L(j,m) are still unchanged when read.
  // Rows are formed kRowBlock at a time, each finished row m serving them all.
  for (i64 i = 1; i <= r; ++i) a.at(i, i) = 1.0 / a.at(i, i);
  for (i64 j0 = 2; j0 <= r; j0 += kRowBlock) {
    const i64 j1 = std::min(r, j0 + kRowBlock - 1);
    for (i64 m = 2; m < j0; ++m) {
      const Row rowm = a.row(m);
      for (i64 j = j0; j <= j1; ++j) {
        const Row rowj = a.row(j);
        const double l = rowj[m];
        if (l != 0.0) packed::add_scaled(&rowj[1], &rowm[1], l, m - 1);
      }
    }
    for (i64 j = j0; j <= j1; ++j) {
      const Row rowj = a.row(j);
      for (i64 m = std::max<i64>(j0, 2); m < j; ++m) {
        const double l = rowj[m];
        if (l == 0.0) continue;
        packed::add_scaled(&rowj[1], &a.row(m)[1], l, m - 1);
      }
      for (i64 i = 1; i < j; ++i) rowj[i] = -rowj[i];
    }
  }
  for (i64 p = 1; p <= r; ++p) set_rlist(s + p, piv(p));
  if (inmode == kSmiInverseFactor) return;

  // Inverse of the accepted block, B = X' D^-1 X, column by column in place.
  // For column i: u_j = X(j,i)/d_j (j > i), and
  // B(m,i) = u_m + sum_{j>m} X(j,m) u_j, the sum in ascending j. A column
  // reads only the columns to its right and the diagonal below it, so
  // kColBlock columns are formed together in scratch, from one pass over the
  // rows, and written back after. The work area ends as column by column
  // forming in it (u at 1..r-i, B(.,i) at r-i+1..2(r-i)) would leave it.
  if (r >= 2) {
    const i64 cb = std::min(kColBlock, r - 1);
    std::vector<double> ustore(static_cast<std::size_t>(cb * r + 1)), bstore(static_cast<std::size_t>(cb * r + 1));
    const double last_u = a.at(r, r - 1) * a.at(r, r);
    double diag[kColBlock];
    for (i64 i0 = 1; i0 < r; i0 += kColBlock) {
      const i64 i1 = std::min(r - 1, i0 + kColBlock - 1);
      const i64 nc = i1 - i0 + 1;
      // u[c][j], acc[c][m] for column i0 + c, indexed by row.
      double* u[kColBlock];
      double* acc[kColBlock];
      for (i64 c = 0; c < nc; ++c) {
        u[c] = ustore.data() + c * r;  // one-based
        acc[c] = bstore.data() + c * r;
        diag[c] = a.at(i0 + c, i0 + c);
      }
      for (i64 j = i0 + 1; j <= r; ++j) {
        const Row rowj = a.row(j);
        const double dj = rowj[j];
        const i64 cend = std::min(nc, j - i0);  // columns i < j
        for (i64 c = 0; c < cend; ++c) {
          const double x = rowj[i0 + c];
          const double uj = x * dj;
          u[c][j] = uj;
          acc[c][j] = uj;
          diag[c] += x * uj;
        }
      }
      for (i64 j = i0 + 2; j <= r; ++j) {
        const Row rowj = a.row(j);
        const i64 cend = std::min(nc, j - i0 - 1);  // columns i < j - 1
        for (i64 c = 0; c < cend; ++c) {
          const double uj = u[c][j];
          if (uj == 0.0) continue;
          const i64 i = i0 + c;
          packed::add_scaled(&acc[c][i + 1], &rowj[i + 1], uj, j - i - 1);
        }
      }
      for (i64 c = 0; c < nc; ++c) {
        const i64 i = i0 + c;
        a.at(i, i) = diag[c];
        for (i64 m = i + 1; m <= r; ++m) a.at(m, i) = acc[c][m];
      }
    }
    w[1] = last_u;
    w[2] = a.at(r, r - 1);
    for (i64 len = 2; len < r; ++len) {
      w[2 * len - 1] = a.at(r - 1, r - len);
      w[2 * len] = a.at(r, r - len);
    }
  }

  // Singular rows: record them, keep their dependency coefficients B a (a the
  // row's elements in the accepted columns) and zero the row. Four rows are
  // formed side by side, each row of B serving them all.
  for (i64 u0 = 1; u0 <= s; u0 += 4) {
    const i64 nu = std::min<i64>(4, s - u0 + 1);
    double* c[4];
    const double* v[4];
    for (i64 t = 0; t < nu; ++t) {
      const i64 u = u0 + t;
      set_rlist(u, piv(r + u));
      c[t] = &w[(u - 1) * r + 1];  // c[t][q-1] is work position (u-1)r + q
      v[t] = &a.row(r + u)[1];     // v[t][l-1] is element (r+u, l)
      for (i64 q = 1; q <= r; ++q) c[t][q - 1] = 0.0;
    }
    for (i64 q = 1; q <= r; ++q) {
      const Row bq = a.row(q);
      if (nu == 4) {
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        const double vq0 = v[0][q - 1], vq1 = v[1][q - 1], vq2 = v[2][q - 1], vq3 = v[3][q - 1];
        for (i64 l = 1; l < q; ++l) {
          const double bl = bq[l];
          s0 += bl * v[0][l - 1];
          c[0][l - 1] += bl * vq0;
          s1 += bl * v[1][l - 1];
          c[1][l - 1] += bl * vq1;
          s2 += bl * v[2][l - 1];
          c[2][l - 1] += bl * vq2;
          s3 += bl * v[3][l - 1];
          c[3][l - 1] += bl * vq3;
        }
        c[0][q - 1] += s0 + bq[q] * vq0;
        c[1][q - 1] += s1 + bq[q] * vq1;
        c[2][q - 1] += s2 + bq[q] * vq2;
        c[3][q - 1] += s3 + bq[q] * vq3;
      } else {
        for (i64 t = 0; t < nu; ++t) {
          double sum = 0.0;
          for (i64 l = 1; l < q; ++l) {
            sum += bq[l] * v[t][l - 1];
            c[t][l - 1] += bq[l] * v[t][q - 1];
          }
          c[t][q - 1] += sum + bq[q] * v[t][q - 1];
        }
      }
    }
    for (i64 t = 0; t < nu; ++t) {
      const Row rowv = a.row(r + u0 + t);
      for (i64 q = 1; q <= r + u0 + t; ++q) rowv[q] = 0.0;
    }
  }

  i64 nsort = r;
  if (inmode == kSmiGeneralized) {
    order = static_cast<int>(n);
    nsort = n;
  }
  // Restore the input order: sort the pivot order ascending, exchanging the
  // matching rows and columns. Each position receives its row by one
  // exchange, so at most nsort - 1 exchanges are made (an exchange of
  // neighbours per inversion would take of the order of n^3 moves).
  std::vector<i64> where(static_cast<std::size_t>(n) + 1, 0);  // position of each input row
  for (i64 p = 1; p <= nsort; ++p) where[static_cast<std::size_t>(piv(p))] = p;
  i64 p = 1;
  for (i64 v = 1; v <= n; ++v) {
    const i64 q = where[static_cast<std::size_t>(v)];
    if (q == 0) continue;  // input row not among the sorted ones
    if (q != p) {
      swap_rows(a, p, q, nsort);
      const int u = piv(p);
      swap_piv(p, q);
      where[static_cast<std::size_t>(u)] = q;
    }
    where[static_cast<std::size_t>(v)] = p;
    ++p;
  }
}

namespace {

// Pivots of q7vsmige whose updates are held back at once, and rows of its
// inverse formed together.
constexpr i64 kHeldPivots = 16;
constexpr i64 kBorderBlock = 8;

// dot[q] = sum_{j<i} x[j] v[q][j] (one-based, ascending j) for q < nv; the
// sums of several vectors are formed side by side.
void dots(const Row& x, i64 i, double* const* v, i64 nv, double* dot) {
  i64 q = 0;
  for (; q + 4 <= nv; q += 4) {
    const double *v0 = v[q], *v1 = v[q + 1], *v2 = v[q + 2], *v3 = v[q + 3];
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    for (i64 j = 1; j < i; ++j) {
      const double xj = x[j];
      s0 += xj * v0[j];
      s1 += xj * v1[j];
      s2 += xj * v2[j];
      s3 += xj * v3[j];
    }
    dot[q] = s0, dot[q + 1] = s1, dot[q + 2] = s2, dot[q + 3] = s3;
  }
  for (; q < nv; ++q) {
    const double* vq = v[q];
    double s0 = 0.0;
    for (i64 j = 1; j < i; ++j) s0 += x[j] * vq[j];
    dot[q] = s0;
  }
}

}  // namespace

void q7vsmige(double* array, std::int64_t matoff, std::int64_t workoff, double& logdet,
              int* special, int& nsing, int order, int& nneg) {
  logdet = 0.0;
  nsing = 0;
  nneg = 0;
  const i64 n = order;
  if (n < 1) return;

  const Packed a(array + matoff);
  const Work w(array + workoff);
  // Row tolerances at work positions 1..n; the scaled row at n+1..2n-1.
  for (i64 k = 1; k <= n; ++k) {
    const double t = 1e-10 * std::fabs(a.at(k, k));
    w[k] = t > 1e-12 ? t : 1e-12;  // a NaN diagonal gets the floor
  }

  // Elimination from the last row upwards. An accepted row keeps its elements
  // and pivot; the rows above it are reduced by it. The reductions of up to
  // kHeldPivots accepted pivots are held back (each with its scaled row) and
  // applied to each row in one pass, pivot after pivot; the next pivot row is
  // brought up to date alone before it is tested, so every element receives
  // the same operations in the same order as under immediate reduction.
  const i64 nheldmax = std::min(kHeldPivots, n);
  std::vector<double> scaled(static_cast<std::size_t>(nheldmax * n + 1));
  i64 held_row[kHeldPivots];
  double* held_scaled[kHeldPivots];
  for (i64 h = 0; h < nheldmax; ++h) held_scaled[h] = scaled.data() + h * n;  // one-based
  i64 nheld = 0;
  // Reduces row i by held pivot h: a_ij -= (a_kj/d) a_ki, j <= i.
  auto reduce = [&](i64 h, i64 i) {
    const double aki = a.at(held_row[h], i);
    if (aki == 0.0) return;
    packed::sub_scaled(&a.row(i)[1], held_scaled[h] + 1, aki, i);
  };
  int nlist = 0;
  for (i64 k = n; k >= 1; --k) {
    for (i64 h = 0; h < nheld; ++h) reduce(h, k);
    const Row rowk = a.row(k);
    const double d = rowk[k];
    const double tolk = w[k];
    if (std::fabs(d) >= tolk) {
      if (d < tolk) {
        ++nneg;
        special[nlist++] = static_cast<int>(-k);
      }
      logdet += std::log(std::fabs(d));
      double* sc = held_scaled[nheld];
      for (i64 j = 1; j < k; ++j) sc[j] = w[n + j] = rowk[j] / d;
      held_row[nheld++] = k;
      if (nheld == nheldmax) {
        for (i64 i = 1; i < k; ++i)
          for (i64 h = 0; h < nheld; ++h) reduce(h, i);
        nheld = 0;
      }
    } else {
      ++nsing;
      special[nlist++] = static_cast<int>(k);
      for (i64 j = 1; j <= k; ++j) rowk[j] = 0.0;
      for (i64 i = k + 1; i <= n; ++i) a.at(i, k) = 0.0;
    }
  }

  // Inverse by bordering: with B the inverse formed in rows 1..k-1 and
  // w = -a_k/d, row k becomes B w and its diagonal 1/d + w'B w. Rows of B
  // whose weight is zero are skipped; when most weights are non-zero, the
  // product runs over whole rows of the packed triangle instead, which keeps
  // the memory access sequential. Up to kBorderBlock rows of the latter kind
  // are formed together: each row of B formed before the block serves them
  // all in one pass, then the rows of the block follow one by one. The
  // weights of the last row formed are left at work positions n+1...
  std::vector<double> wstore(static_cast<std::size_t>(kBorderBlock * n + 1));
  double* wv[kBorderBlock];
  for (i64 q = 0; q < kBorderBlock; ++q) wv[q] = wstore.data() + q * n;  // one-based
  double* wlast = nullptr;
  i64 klast = 0;
  for (i64 k0 = 1; k0 <= n; k0 += kBorderBlock) {
    const i64 k1 = std::min(n, k0 + kBorderBlock - 1);
    // Set up the rows of the block: their weights, and whether each is formed
    // over whole rows (dense) or over its non-zero weights (sparse).
    i64 rows[kBorderBlock];
    bool dense[kBorderBlock];
    i64 nrows = 0;
    for (i64 k = k0; k <= k1; ++k) {
      const Row rowk = a.row(k);
      const double d = rowk[k];
      if (d == 0.0) continue;  // singular pivot: row and column stay zero
      double* wk = wv[nrows];
      i64 nonzero = 0;
      for (i64 j = 1; j < k; ++j) {
        const double wj = -rowk[j] / d;
        wk[j] = wj;
        if (wj != 0.0) ++nonzero;
        rowk[j] = 0.0;
      }
      dense[nrows] = !(4 * nonzero < k - 1);
      rows[nrows++] = k;
    }
    if (nrows == 0) continue;
    // Rows of B before the block, for the dense rows of the block.
    double* dv[kBorderBlock];
    i64 dk[kBorderBlock];
    i64 ndense = 0;
    for (i64 q = 0; q < nrows; ++q)
      if (dense[q]) {
        dv[ndense] = wv[q];
        dk[ndense++] = rows[q];
      }
    double dot[kBorderBlock];
    if (ndense > 0) {
      for (i64 i = 1; i < k0; ++i) {
        const Row rowi = a.row(i);
        dots(rowi, i, dv, ndense, dot);
        for (i64 q = 0; q < ndense; ++q) {
          const Row rowk = a.row(dk[q]);
          const double wi = dv[q][i];
          if (wi != 0.0) packed::add_scaled(&rowk[1], &rowi[1], wi, i);
          rowk[i] += dot[q];
        }
      }
    }
    // The rows of the block in order.
    for (i64 q = 0; q < nrows; ++q) {
      const i64 k = rows[q];
      const Row rowk = a.row(k);
      const double* wk = wv[q];
      const double dinv = 1.0 / rowk[k];
      if (!dense[q]) {
        for (i64 i = 1; i < k; ++i) {
          const double wi = wk[i];
          if (wi == 0.0) continue;
          const Row rowi = a.row(i);
          for (i64 j = 1; j <= i; ++j) rowk[j] += rowi[j] * wi;
          for (i64 j = i + 1; j < k; ++j) rowk[j] += a.at(j, i) * wi;
        }
      } else {
        for (i64 i = k0; i < k; ++i) {
          const Row rowi = a.row(i);
          const double wi = wk[i];
          double dt = 0.0;
          for (i64 j = 1; j < i; ++j) dt += rowi[j] * wk[j];
          if (wi != 0.0) packed::add_scaled(&rowk[1], &rowi[1], wi, i);
          rowk[i] += dt;
        }
      }
      double diag = dinv;
      for (i64 j = 1; j < k; ++j) diag += wk[j] * rowk[j];
      rowk[k] = diag;
      wlast = wv[q];
      klast = k;
    }
    if (wlast != nullptr) {
      for (i64 j = 1; j < klast; ++j) w[n + j] = wlast[j];
      wlast = nullptr;
    }
  }
}
