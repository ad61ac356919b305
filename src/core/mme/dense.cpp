// Dense packed symmetric kernels: q7vsmi, q7vsmige, q7vsmp.
#include "core/mme/dense.h"

#include <cmath>
#include <cstdint>
#include <utility>

#include "core/mme/packed.h"

namespace {
using packed::i64;
using packed::OneBased;
using packed::Packed;
using packed::Row;
using packed::swap_rows;
using Work = OneBased<double>;
}  // namespace

void q7vsmp(double* array, std::int64_t matoff, int i, int j, int n) {
  if (i == j || i < 1 || j < 1 || i > n || j > n) return;
  swap_rows(Packed(array + matoff), i, j, n);
}

void q7vsmi(double* array, std::int64_t matoff, std::int64_t workoff, double& logdet,
            int* pivot, int* rowlist, int& mode, int& order, int& negpiv) {
  const i64 n = order;
  const int inmode = mode;
  logdet = 0.0;
  mode = 0;
  negpiv = 0;
  if (n < 1) return;

  const Packed a(array + matoff);
  const Work w(array + workoff);
  const OneBased<int> piv(pivot);
  const OneBased<int> rlist(rowlist);

  // Tolerance relative to the smallest diagonal magnitude above 1e-7 (at most 1).
  double dmin = 1.0;
  for (i64 i = 1; i <= n; ++i) {
    piv[i] = static_cast<int>(i);
    const double v = std::fabs(a.at(i, i));
    if (v > 1e-7 && v < dmin) dmin = v;
  }
  const double tol = 1e-7 * dmin;

  // Row-wise LDL' factorization. Row k is reduced in the work area: the
  // multipliers l_kj at 1..k-1, the diagonal at k, the reduced elements t_j at
  // k+1..2k-1; an accepted row is copied back over row k of the matrix.
  int nneg = 0;
  bool exchanged = false;
  i64 r = n;
  for (i64 k = 1; k <= n; ++k) {
    i64 last_candidate = k;
    bool accepted = false;
    for (;;) {
      const Row rowk = a.row(k);
      w[k] = rowk[k];
      for (i64 j = 1; j < k; ++j) w[k + j] = rowk[j];
      for (i64 j = 1; j < k; ++j) {
        const Row rowj = a.row(j);
        double t = w[k + j];
        for (i64 m = 1; m < j; ++m) t -= rowj[m] * w[k + m];
        w[k + j] = t;
        const double l = t / rowj[j];
        w[j] = l;
        w[k] -= l * t;
      }
      const double d = w[k];
      if (std::fabs(d) > tol) {  // fails for NaN: such a row is deferred
        logdet += std::log(std::fabs(d));
        if (d < 0.0) ++nneg;
        const Row out = a.row(k);
        for (i64 j = 1; j <= k; ++j) out[j] = w[j];
        accepted = true;
        break;
      }
      // Defer row k: bring in the next later row whose diagonal on entry is
      // above the tolerance (rows not yet factored still hold their input).
      i64 p = last_candidate + 1;
      while (p <= n && !(std::fabs(a.at(p, p)) > tol)) ++p;
      if (p > n) break;
      swap_rows(a, k, p, n);
      std::swap(piv[k], piv[p]);
      exchanged = true;
      last_candidate = p;
    }
    if (!accepted) {
      r = k - 1;
      mode = static_cast<int>(n - r);
      order = static_cast<int>(r);
      break;
    }
  }
  const i64 s = n - r;
  negpiv = exchanged ? -(nneg + 1) : nneg;
  if (inmode == kSmiFactorOnly) return;

  // Invert the factor over the accepted rows: the diagonal becomes 1/d and the
  // strictly lower part the inverse X of the unit lower factor L,
  //   X(j,i) = -(L(j,i) + sum_{i<m<j} L(j,m) X(m,i)),
  // formed row by row; within row j the L(j,m) are still unchanged when read.
  for (i64 i = 1; i <= r; ++i) a.at(i, i) = 1.0 / a.at(i, i);
  for (i64 j = 2; j <= r; ++j) {
    const Row rowj = a.row(j);
    for (i64 m = 2; m < j; ++m) {
      const double l = rowj[m];
      if (l == 0.0) continue;
      const Row rowm = a.row(m);
      for (i64 i = 1; i < m; ++i) rowj[i] += l * rowm[i];
    }
    for (i64 i = 1; i < j; ++i) rowj[i] = -rowj[i];
  }
  for (i64 p = 1; p <= r; ++p) rlist[s + p] = piv[p];
  if (inmode == kSmiInverseFactor) return;

  // Inverse of the accepted block, B = X' D^-1 X, column by column in place.
  // For column i: u_j = X(j,i)/d_j (j > i) goes to work positions 1..r-i,
  // B(m,i) = u_m + sum_{j>m} X(j,m) u_j is accumulated at r-i+1..2(r-i).
  for (i64 i = 1; i < r; ++i) {
    const i64 len = r - i;
    double diag = a.at(i, i);
    for (i64 j = i + 1; j <= r; ++j) {
      const double x = a.at(j, i);
      const double u = x * a.at(j, j);
      w[j - i] = u;
      w[len + j - i] = u;
      diag += x * u;
    }
    a.at(i, i) = diag;
    for (i64 j = i + 2; j <= r; ++j) {
      const double u = w[j - i];
      if (u == 0.0) continue;
      const Row rowj = a.row(j);
      for (i64 m = i + 1; m < j; ++m) w[len + m - i] += rowj[m] * u;
    }
    for (i64 m = i + 1; m <= r; ++m) a.at(m, i) = w[len + m - i];
  }

  // Singular rows: record them, keep their dependency coefficients B a (a the
  // row's elements in the accepted columns) and zero the row.
  for (i64 u = 1; u <= s; ++u) {
    const i64 row = r + u;
    rlist[u] = piv[row];
    const i64 base = (u - 1) * r;
    const Row rowv = a.row(row);
    for (i64 q = 1; q <= r; ++q) w[base + q] = 0.0;
    for (i64 q = 1; q <= r; ++q) {
      const Row bq = a.row(q);
      double sum = 0.0;
      for (i64 l = 1; l < q; ++l) {
        sum += bq[l] * rowv[l];
        w[base + l] += bq[l] * rowv[q];
      }
      w[base + q] += sum + bq[q] * rowv[q];
    }
    for (i64 q = 1; q <= row; ++q) rowv[q] = 0.0;
  }

  i64 nsort = r;
  if (inmode == kSmiGeneralized) {
    order = static_cast<int>(n);
    nsort = n;
  }
  // Restore the input order by an insertion sort of the pivot order; every
  // exchange of neighbours exchanges the matching rows and columns.
  for (i64 p = 2; p <= nsort; ++p) {
    for (i64 q = p; q > 1 && piv[q - 1] > piv[q]; --q) {
      std::swap(piv[q - 1], piv[q]);
      swap_rows(a, q - 1, q, nsort);
    }
  }
}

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
  // and pivot; the rows above it are reduced by it.
  int nlist = 0;
  for (i64 k = n; k >= 1; --k) {
    const Row rowk = a.row(k);
    const double d = rowk[k];
    const double tolk = w[k];
    if (std::fabs(d) >= tolk) {
      if (d < tolk) {
        ++nneg;
        special[nlist++] = static_cast<int>(-k);
      }
      logdet += std::log(std::fabs(d));
      for (i64 j = 1; j < k; ++j) w[n + j] = rowk[j] / d;
      for (i64 i = 1; i < k; ++i) {
        const double aki = rowk[i];
        if (aki == 0.0) continue;
        const Row rowi = a.row(i);
        for (i64 j = 1; j <= i; ++j) rowi[j] -= w[n + j] * aki;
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
  // the memory access sequential.
  for (i64 k = 1; k <= n; ++k) {
    const Row rowk = a.row(k);
    const double d = rowk[k];
    if (d == 0.0) continue;  // singular pivot: row and column stay zero
    const double dinv = 1.0 / d;
    i64 nonzero = 0;
    for (i64 j = 1; j < k; ++j) {
      const double wj = -rowk[j] / d;
      w[n + j] = wj;
      if (wj != 0.0) ++nonzero;
      rowk[j] = 0.0;
    }
    if (4 * nonzero < k - 1) {
      for (i64 i = 1; i < k; ++i) {
        const double wi = w[n + i];
        if (wi == 0.0) continue;
        const Row rowi = a.row(i);
        for (i64 j = 1; j <= i; ++j) rowk[j] += rowi[j] * wi;
        for (i64 j = i + 1; j < k; ++j) rowk[j] += a.at(j, i) * wi;
      }
    } else {
      for (i64 i = 1; i < k; ++i) {
        const Row rowi = a.row(i);
        const double wi = w[n + i];
        double dot = 0.0;
        for (i64 j = 1; j < i; ++j) dot += rowi[j] * w[n + j];
        if (wi != 0.0)
          for (i64 j = 1; j <= i; ++j) rowk[j] += rowi[j] * wi;
        rowk[i] += dot;
      }
    }
    double diag = dinv;
    for (i64 j = 1; j < k; ++j) diag += w[n + j] * rowk[j];
    rowk[k] = diag;
  }
}
