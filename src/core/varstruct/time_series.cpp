// Time-series correlation models.
// Routines: form_time_series, series_least_dimension, series_subsections.
#include "core/varstruct/time_series.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>

#include "core/base/messages.h"
#include "core/linalg/packed.h"
#include "core/varstruct/family_record.h"

namespace {

using i64 = std::int64_t;
using packed::pos;
using packed::sym_pos;

// Bounds and steps of the parameter repairs, single-precision values.
const double kSum099 = double(0.99f);
const double kStep001 = double(0.01f);
const double kSar0995 = double(0.995f);
const double kShrink09 = double(0.9f);
const double kShrink098 = double(0.98f);
const double kScale101 = double(1.01f);
// First-row entries of AR(1) at or below this magnitude are stored as 0.
constexpr double kTinyEntry = 1e-20;

constexpr int kCodeRow = 2;
constexpr int kCodePacked = 9;

// Correlation parameters of each model.
int count_of(SeriesModel m) {
  switch (m) {
    case SeriesModel::kAr1:
    case SeriesModel::kSar:
    case SeriesModel::kMa1:
      return 1;
    case SeriesModel::kAr3:
      return 3;
    default:
      return 2;
  }
}

// Words of a band of order n with b off-diagonals, and the zero-based offset
// of Dk(i) in it (D0 of n words first, then D1 of n-1, ...).
i64 band_words(i64 n, int b) { return (b + 1) * n - i64(b) * (b + 1) / 2; }
i64 band_at(i64 n, int k, i64 i) { return k * n - i64(k) * (k - 1) / 2 + i - 1; }

// The forms of one record on the structure stack.
struct Stack {
  double* work;
  i64& top;
  double* at(i64 a) const { return work + a - 1; }
  // Address of a push of m words at the top.
  i64 push(i64 m) {
    const i64 a = top - m + 1;
    top -= m;
    return a;
  }
};

// True when the stack can take `words` and, below them, `scratch` words from
// word 1; sets fault 6 otherwise.
bool room(const Stack& st, i64 words, i64 scratch, int& ifault) {
  if (st.top - words < 1 || scratch > st.top - words) {
    q7vflt(ifault, kFaultNoStackRoom);
    return false;
  }
  return true;
}

// Writes the structure-map record and the parameter-map records: matrix
// forms (code 2) at rowR and rowD[a], inverse forms (code inv) at invR and
// sand[a].
void write_maps(const SeriesRecord& rec, int inv, i64 rowR, i64 invR, const i64* rowD, const i64* sand,
                std::int64_t* smap, std::int64_t* parmap) {
  smap[0] = kCodeRow;
  smap[1] = rec.aux1;
  smap[2] = rowR;
  smap[3] = inv;
  smap[4] = rec.aux2;
  smap[5] = invR;
  for (int a = 0; a < count_of(rec.model); ++a)
    stlbri(rec.k + a, kCodeRow, rec.aux1, rowD[a], inv, rec.aux2, sand[a], parmap);
}

// ---------------------------------------------------------------------------
// Parameter repairs
// ---------------------------------------------------------------------------

// Both divided by |x + y| (or |y - x|) + 0.01 when that exceeds 0.99.
void ar2_repair(double& x, double& y) {
  double s = std::fabs(x + y);
  if (s > kSum099) {
    x /= s + kStep001;
    y /= s + kStep001;
  }
  s = std::fabs(y - x);
  if (s > kSum099) {
    x /= s + kStep001;
    y /= s + kStep001;
  }
}

void repair(const SeriesRecord& rec, double* th, int* rgmstr, double bound) {
  switch (rec.model) {
    case SeriesModel::kAr1:
      // Moved to the bound but left free: a fixed correlation would stay
      // where a repeated pass or the next update takes it, away from the
      // optimum.
      if (bound <= std::fabs(th[0])) th[0] = std::copysign(std::fabs(bound), th[0]);
      if (rec.nparam == 2 && rgmstr[rec.k] == 7) rgmstr[rec.k - 1] = 4;
      break;
    case SeriesModel::kAr2:
      ar2_repair(th[0], th[1]);
      break;
    case SeriesModel::kAr3:
      break;
    case SeriesModel::kSar:
      if (std::fabs(th[0]) > kSar0995) th[0] /= std::fabs(th[0]) + kStep001;
      break;
    case SeriesModel::kSar2:
      if (th[0] == th[1]) th[1] *= kShrink098;
      break;
    case SeriesModel::kMa1:
      if (std::fabs(th[0]) > kSum099) th[0] = std::copysign(0.995, th[0]);
      break;
    case SeriesModel::kMa2:
    case SeriesModel::kArma11:
      if (th[0] == 0.0) th[0] = kStep001;
      if (th[1] == th[0]) th[1] = kShrink09 * th[0];
      if (rec.model == SeriesModel::kMa2) {
        ar2_repair(th[0], th[1]);
      } else {
        double& phi = th[0];
        double& psi = th[1];
        if (std::fabs(phi) > 0.999) phi = std::copysign(0.999, phi);
        if (std::fabs(psi) > 0.995) psi = std::copysign(0.995, psi);
        // Lag-1 autocovariance above the variance.
        const double div = std::fabs(kScale101 * phi * psi);
        if (1.0 - (2.0 * phi - psi) * psi < std::fabs((1.0 - phi * psi) * (phi - psi)) && div > 0.0) {
          phi /= div;
          psi /= div;
        }
      }
      break;
  }
}

// ---------------------------------------------------------------------------
// AR(1)
// ---------------------------------------------------------------------------

int ar1_forms(const SeriesRecord& rec, double rho, Stack& st, std::int64_t* smap, std::int64_t* parmap,
              double& logdet, double* trace, int& ifault) {
  const i64 w = rec.w;
  const int fault = 1000 + rec.code;
  if (!(std::fabs(rho) < 1.0)) return q7vflt(ifault, fault);
  const int* sub = rec.subsections;
  if (sub != nullptr && rec.subsection_rows < w) return q7vflt(ifault, fault);
  // Row r starts a block when its subsection code differs from row r-1's;
  // every row's block must start where the row's pair says.
  auto starts = [&](i64 r) { return r == 1 || (sub != nullptr && sub[2 * (r - 1)] != sub[2 * (r - 2)]); };
  i64 blocks = 0;
  for (i64 r = 1, first = 1; r <= w; ++r) {
    if (starts(r)) {
      first = r;
      ++blocks;
    }
    if (sub != nullptr && sub[2 * (r - 1) + 1] != first) return q7vflt(ifault, fault);
  }
  if (blocks > w / 2) q7verror("Possible !SUBSECTION error: Check order of data", 2);

  const i64 bw = band_words(w, 1);
  if (!room(st, 2 * w + 2 * bw, 0, ifault)) return 1;
  const i64 aR = st.push(w), aD = st.push(w), aI = st.push(bw), aS = st.push(bw);
  double* R = st.at(aR);
  double* D = st.at(aD);
  double* I = st.at(aI);
  double* S = st.at(aS);

  const bool corr = rec.form == 1;
  const double c = 1.0 - rho * rho;
  // Lag 0 of a block and its derivative.
  const double r0 = corr ? 1.0 : 1.0 / c;
  const double d0 = corr ? 0.0 : 2.0 * rho / (c * c);
  for (i64 r = 1; r <= w; ++r) {
    double x = r0, dx = d0;
    if (!starts(r)) {
      x = rho * R[r - 2];
      dx = R[r - 2] + rho * D[r - 2];
    }
    R[r - 1] = std::fabs(x) <= kTinyEntry ? 0.0 : x;
    D[r - 1] = std::fabs(dx) <= kTinyEntry ? 0.0 : dx;
  }

  // The inverse band of each block: corner, middle and off-diagonal values,
  // 1/r0 for a block of one row; the sandwich is minus their derivatives.
  const double corner = corr ? 1.0 / c : 1.0;
  const double middle = corr ? (1.0 + rho * rho) / c : 1.0 + rho * rho;
  const double off = corr ? -rho / c : -rho;
  const double single = corr ? 1.0 : c;
  const double s_corner = corr ? -2.0 * rho / (c * c) : 0.0;
  const double s_middle = corr ? -4.0 * rho / (c * c) : -2.0 * rho;
  const double s_off = corr ? (1.0 + rho * rho) / (c * c) : 1.0;
  const double s_single = corr ? 0.0 : 2.0 * rho;
  for (i64 i = 1; i <= w; ++i) {
    const bool first = starts(i), last = i == w || starts(i + 1);
    I[i - 1] = first && last ? single : (first || last ? corner : middle);
    S[i - 1] = first && last ? s_single : (first || last ? s_corner : s_middle);
    if (i < w) {
      I[band_at(w, 1, i)] = last ? 0.0 : off;
      S[band_at(w, 1, i)] = last ? 0.0 : s_off;
    }
  }

  const double B = double(blocks);
  const double lc = std::log(c);
  logdet += corr ? (double(w) - B) * lc : -B * lc;
  trace[rec.k - 1] = corr ? -(double(w) - B) * 2.0 * rho / c : B * 2.0 * rho / c;
  write_maps(rec, 3, aR, aI, &aD, &aS, smap, parmap);
  return 0;
}

// ---------------------------------------------------------------------------
// AR(2), AR(3), SAR, SAR2: the autoregressive polynomial
// ---------------------------------------------------------------------------

// phi(theta) of order p with its Jacobian J[j][a] = d phi_(j+1)/d theta_(a+1).
struct ArPoly {
  int p = 0, q = 0;
  double phi[3] = {0.0, 0.0, 0.0};
  double J[3][3] = {};
};

ArPoly ar_poly(SeriesModel m, const double* th) {
  ArPoly ap;
  switch (m) {
    case SeriesModel::kSar:
      // Double root rho/2.
      ap.p = 2;
      ap.q = 1;
      ap.phi[0] = th[0];
      ap.phi[1] = -th[0] * th[0] / 4.0;
      ap.J[0][0] = 1.0;
      ap.J[1][0] = -th[0] / 2.0;
      break;
    case SeriesModel::kSar2: {
      // Root a and double root b.
      const double a = th[0], b = th[1];
      ap.p = 3;
      ap.q = 2;
      ap.phi[0] = a + 2.0 * b;
      ap.phi[1] = -(2.0 * a + b) * b;
      ap.phi[2] = a * b * b;
      ap.J[0][0] = 1.0;
      ap.J[0][1] = 2.0;
      ap.J[1][0] = -2.0 * b;
      ap.J[1][1] = -2.0 * a - 2.0 * b;
      ap.J[2][0] = b * b;
      ap.J[2][1] = 2.0 * a * b;
      break;
    }
    default:
      ap.p = ap.q = m == SeriesModel::kAr3 ? 3 : 2;
      for (int j = 0; j < ap.p; ++j) {
        ap.phi[j] = th[j];
        ap.J[j][j] = 1.0;
      }
  }
  return ap;
}

// Stationary when every partial autocorrelation of the step-down recursion
// lies strictly inside (-1, 1).
bool stationary(const ArPoly& ap) {
  double a[4] = {0.0, ap.phi[0], ap.phi[1], ap.phi[2]};
  for (int m = ap.p; m >= 1; --m) {
    const double kappa = a[m];
    if (!(std::fabs(kappa) < 1.0)) return false;
    const double den = 1.0 - kappa * kappa;
    double b[4] = {0.0, 0.0, 0.0, 0.0};
    for (int j = 1; j < m; ++j) b[j] = (a[j] + kappa * a[m - j]) / den;
    for (int j = 1; j < m; ++j) a[j] = b[j];
  }
  return true;
}

// Gaussian elimination with partial pivoting of a system of order at most 4.
struct SmallLu {
  int n;
  double a[4][4];
  int piv[4];
  bool factor() {
    for (int k = 0; k < n; ++k) {
      int p = k;
      for (int i = k + 1; i < n; ++i)
        if (std::fabs(a[i][k]) > std::fabs(a[p][k])) p = i;
      piv[k] = p;
      if (!(std::fabs(a[p][k]) > 0.0)) return false;
      for (int j = 0; j < n; ++j) std::swap(a[k][j], a[p][j]);
      for (int i = k + 1; i < n; ++i) {
        a[i][k] /= a[k][k];
        for (int j = k + 1; j < n; ++j) a[i][j] -= a[i][k] * a[k][j];
      }
    }
    return true;
  }
  // The rows were exchanged whole, multipliers included: all exchanges
  // first, then the two triangular solves.
  void solve(double* b) const {
    for (int k = 0; k < n; ++k) std::swap(b[k], b[piv[k]]);
    for (int k = 0; k < n; ++k)
      for (int i = k + 1; i < n; ++i) b[i] -= a[i][k] * b[k];
    for (int k = n - 1; k >= 0; --k) {
      for (int j = k + 1; j < n; ++j) b[k] -= a[k][j] * b[j];
      b[k] /= a[k][k];
    }
  }
};

// Autocovariances g[0..p] of the process with unit innovation variance from
// the Yule-Walker equations g_k - sum_j phi_j g_|k-j| = [k = 0], and their
// derivatives dg[j][k] with respect to phi_(j+1).
bool yule_walker(const ArPoly& ap, double g[4], double dg[3][4]) {
  const int p = ap.p;
  SmallLu lu{p + 1, {}, {}};
  for (int k = 0; k <= p; ++k) {
    lu.a[k][k] += 1.0;
    for (int j = 1; j <= p; ++j) lu.a[k][std::abs(k - j)] -= ap.phi[j - 1];
  }
  if (!lu.factor()) return false;
  for (int k = 0; k <= p; ++k) g[k] = k == 0 ? 1.0 : 0.0;
  lu.solve(g);
  for (int j = 1; j <= p; ++j) {
    for (int k = 0; k <= p; ++k) dg[j - 1][k] = g[std::abs(k - j)];
    lu.solve(dg[j - 1]);
  }
  return true;
}

// log det of the Toeplitz matrix of g[0..p-1] by Cholesky; false when it is
// not positive definite.
bool toeplitz_logdet(const double* g, int p, double& ld) {
  double l[3][3] = {};
  ld = 0.0;
  for (int j = 0; j < p; ++j) {
    double d = g[0];
    for (int k = 0; k < j; ++k) d -= l[j][k] * l[j][k];
    if (!(d > 0.0) || !std::isfinite(d)) return false;
    l[j][j] = std::sqrt(d);
    ld += std::log(d);
    for (int i = j + 1; i < p; ++i) {
      double s = g[i - j];
      for (int k = 0; k < j; ++k) s -= l[i][k] * l[j][k];
      l[i][j] = s / l[j][j];
    }
  }
  return true;
}

int ar_forms(const SeriesRecord& rec, const double* th, Stack& st, std::int64_t* smap, std::int64_t* parmap,
             double& logdet, double* trace, bool tracing, int trchan, int& ifault) {
  const i64 w = rec.w;
  const int fault = 1000 + rec.code;
  const ArPoly ap = ar_poly(rec.model, th);
  const int p = ap.p, q = ap.q;
  double g[4] = {}, dgp[3][4] = {};
  if (!stationary(ap) || !yule_walker(ap, g, dgp)) return q7vflt(ifault, fault);
  double gld = 0.0;
  if (!toeplitz_logdet(g, p, gld)) return q7vflt(ifault, fault);
  const bool corr = rec.form == 1 || rec.model == SeriesModel::kAr3 || rec.model == SeriesModel::kSar2;

  const i64 bw = band_words(w, p);
  if (!room(st, (1 + q) * (w + bw), 0, ifault)) return 1;
  i64 aD[3] = {0, 0, 0}, aS[3] = {0, 0, 0};
  const i64 aR = st.push(w);
  for (int a = 0; a < q; ++a) aD[a] = st.push(w);
  const i64 aI = st.push(bw);
  for (int a = 0; a < q; ++a) aS[a] = st.push(bw);
  double* R = st.at(aR);
  double* D[3] = {st.at(aD[0]), q > 1 ? st.at(aD[1]) : nullptr, q > 2 ? st.at(aD[2]) : nullptr};

  // Autocovariances and their derivatives in the parameters, by the
  // recurrence g_k = sum_j phi_j g_(k-j) beyond lag p.
  for (i64 k = 0; k < w; ++k) {
    for (int a = 0; a < q; ++a) {
      double d = 0.0;
      if (k <= p) {
        for (int j = 0; j < p; ++j) d += ap.J[j][a] * dgp[j][k];
      } else {
        for (int j = 0; j < p; ++j) d += ap.J[j][a] * R[k - j - 1] + ap.phi[j] * D[a][k - j - 1];
      }
      D[a][k] = d;
    }
    if (k <= p) {
      R[k] = g[k];
    } else {
      double x = 0.0;
      for (int j = 0; j < p; ++j) x += ap.phi[j] * R[k - j - 1];
      R[k] = x;
    }
  }
  const double g0 = R[0];
  double dg0[3] = {};
  for (int a = 0; a < q; ++a) dg0[a] = D[a][0];
  if (corr) {
    for (i64 k = 0; k < w; ++k) {
      const double rk = R[k] / g0;
      for (int a = 0; a < q; ++a) D[a][k] = (D[a][k] - rk * dg0[a]) / g0;
      R[k] = rk;
    }
  }

  // The band of the inverse autocovariance: for i <= j = i + d,
  //   sum_(m=0)^(i-1) c_m c_(m+d) - sum_(m=w+1-j)^(w-d) c_m c_(m+d),
  // with c_0 = 1, c_m = -phi_m (0 beyond p); the correlation form is g0 times
  // it. Its derivatives follow term by term.
  auto coef = [&](int m) { return m == 0 ? 1.0 : -ap.phi[m - 1]; };
  double* I = st.at(aI);
  for (int d = 0; d <= p; ++d) {
    for (i64 i = 1; i + d <= w; ++i) {
      const i64 j = i + d;
      double s = 0.0, ds[3] = {0.0, 0.0, 0.0};
      auto term = [&](int m, double sign) {
        s += sign * coef(m) * coef(m + d);
        // d(c_m c_(m+d))/d phi_l = -[m = l] c_(m+d) - c_m [m + d = l].
        if (m >= 1) ds[m - 1] -= sign * coef(m + d);
        if (m + d >= 1) ds[m + d - 1] -= sign * coef(m);
      };
      const i64 top1 = std::min<i64>(i - 1, p - d);
      for (i64 m = 0; m <= top1; ++m) term(static_cast<int>(m), 1.0);
      const i64 lo2 = w + 1 - j, hi2 = std::min<i64>(w - d, p - d);
      for (i64 m = lo2; m <= hi2; ++m) term(static_cast<int>(m), -1.0);
      const i64 at = band_at(w, d, i);
      I[at] = corr ? g0 * s : s;
      for (int a = 0; a < q; ++a) {
        double dsa = 0.0;
        for (int l = 0; l < p; ++l) dsa += ap.J[l][a] * ds[l];
        st.at(aS[a])[at] = corr ? -(dg0[a] * s + g0 * dsa) : -dsa;
      }
    }
  }

  // log|R|: the process's first p values carry its whole determinant.
  logdet += corr ? gld - double(w) * std::log(g0) : gld;
  // tr(R^-1 dR) over the band of R^-1.
  for (int a = 0; a < q; ++a) {
    double t = 0.0;
    for (int d = 0; d <= p; ++d) {
      double s = 0.0;
      for (i64 i = 1; i + d <= w; ++i) s += I[band_at(w, d, i)];
      t += (d == 0 ? 1.0 : 2.0) * s * D[a][d];
    }
    trace[rec.k - 1 + a] = t;
  }
  write_maps(rec, 2 + p, aR, aI, aD, aS, smap, parmap);

  if (tracing && w < 16) {
    static const char* const heads[] = {"AR2 tr1 tr2 logdet", "AR3 tr1 tr2 logdet", "SAR tr1 logdet",
                                        "SAR2 tr1 tr2 logdet"};
    const int h = rec.model == SeriesModel::kAr2 ? 0 : rec.model == SeriesModel::kAr3 ? 1
                  : rec.model == SeriesModel::kSar ? 2 : 3;
    double vals[7];
    int nv = 0;
    for (int a = 0; a < q; ++a) vals[nv++] = th[a];
    for (int a = 0; a < q; ++a) vals[nv++] = trace[rec.k - 1 + a];
    vals[nv++] = logdet;
    q7vchan_line(trchan, heads[h]);
    q7vpdpv("", vals, nv, trchan, nv, 0);
    if (h == 1) q7vchan_line(trchan, " AR3!");
    if (h == 3) q7vchan_line(trchan, " SAR2");
    static const char* const labels[] = {"R", "dR1", "dR2", "dR3", "Ri", "dRi1", "dRi2", "dRi3"};
    const int n = static_cast<int>(w);
    for (int a = 0; a <= q; ++a) {
      const std::string l1 = labels[a], l2 = labels[4 + a];
      q7vpdpv(l1.c_str(), st.at(a == 0 ? aR : aD[a - 1]), n, trchan, n, static_cast<int>(l1.size()));
      q7vpdpv(l2.c_str(), st.at(a == 0 ? aI : aS[a - 1]), n, trchan, n, static_cast<int>(l2.size()));
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// MA(1), MA(2), ARMA(1,1): band LDL' inverses
// ---------------------------------------------------------------------------

// A symmetric band matrix with b off-diagonals (1 or 2) that is Toeplitz but
// for element (1, 1): B(i, i+d) = t[d], B(1, 1) = t11; with the derivatives
// of both in q parameters.
struct BandToeplitz {
  int b = 1, q = 1;
  double t[3] = {}, t11 = 0.0;
  double dt[2][3] = {}, dt11[2] = {};
  double at(i64 i, i64 j) const { return i == 1 && j == 1 ? t11 : t[j > i ? j - i : i - j]; }
  double dat(int a, i64 i, i64 j) const { return i == 1 && j == 1 ? dt11[a] : dt[a][j > i ? j - i : i - j]; }
};

// Scratch words of band_inverse.
i64 band_inverse_scratch(i64 n, int b, int q) { return i64(1 + b) * (1 + q) * n; }

// Z = B^-1 and dZ[a] = dB^-1/d theta_a as packed triangles of order n, from
// the factorization B = L D L' (L unit lower with b subdiagonals) and the
// recurrence L'Z = D^-1 L^-1 taken from the last row up:
//   Z(i, j) = [i = j]/d_i - sum_(m=1..b) L(i+m, i) Z(i+m, j),  i <= j,
// both differentiated term by term. ld = log|B| and dld[a] its derivatives.
// False when a pivot is not positive (B is not positive definite).
bool band_inverse(const BandToeplitz& B, i64 n, double* Z, double* const* dZ, double& ld, double* dld,
                  double* scratch) {
  const int b = B.b, q = B.q;
  // Blocks of (1 + b) n words: d(i) at [i - 1] and L(i, i - m) at
  // [m n + i - 1], m = 1..b; then one such block of derivatives per parameter.
  auto Lw = [&](double* base, i64 i, i64 c) -> double& { return base[n * (i - c) + i - 1]; };
  double* d = scratch;
  double* L = scratch;
  double* dd[2] = {scratch + (1 + b) * n, q > 1 ? scratch + 2 * (1 + b) * n : nullptr};
  for (i64 q0 = 0; q0 < band_inverse_scratch(n, b, q); ++q0) scratch[q0] = 0.0;
  ld = 0.0;
  for (int a = 0; a < q; ++a) dld[a] = 0.0;
  for (i64 j = 1; j <= n; ++j) {
    const i64 lo = j - b < 1 ? 1 : j - b;
    for (i64 c = lo; c < j; ++c) {
      double v = B.at(c, j);
      for (i64 k = lo; k < c; ++k) v -= Lw(L, j, k) * Lw(L, c, k) * d[k - 1];
      Lw(L, j, c) = v / d[c - 1];
      for (int a = 0; a < q; ++a) {
        double* E = dd[a];
        double dv = B.dat(a, c, j);
        for (i64 k = lo; k < c; ++k)
          dv -= (Lw(E, j, k) * Lw(L, c, k) + Lw(L, j, k) * Lw(E, c, k)) * d[k - 1] +
                Lw(L, j, k) * Lw(L, c, k) * E[k - 1];
        Lw(E, j, c) = (dv - Lw(L, j, c) * E[c - 1]) / d[c - 1];
      }
    }
    double v = B.at(j, j);
    for (i64 k = lo; k < j; ++k) v -= Lw(L, j, k) * Lw(L, j, k) * d[k - 1];
    if (!(v > 0.0) || !std::isfinite(v)) return false;
    d[j - 1] = v;
    ld += std::log(v);
    for (int a = 0; a < q; ++a) {
      double* E = dd[a];
      double dv = B.dat(a, j, j);
      for (i64 k = lo; k < j; ++k)
        dv -= 2.0 * Lw(L, j, k) * Lw(E, j, k) * d[k - 1] + Lw(L, j, k) * Lw(L, j, k) * E[k - 1];
      E[j - 1] = dv;
      dld[a] += dv / v;
    }
  }
  for (i64 i = n; i >= 1; --i) {
    const i64 mb = i + b > n ? n - i : b;
    for (i64 j = n; j >= i; --j) {
      double v = i == j ? 1.0 / d[i - 1] : 0.0;
      double dv[2] = {0.0, 0.0};
      for (int a = 0; a < q; ++a) dv[a] = i == j ? -dd[a][i - 1] / (d[i - 1] * d[i - 1]) : 0.0;
      for (i64 m = 1; m <= mb; ++m) {
        const double l = Lw(L, i + m, i);
        const i64 zp = sym_pos(i + m, j);
        v -= l * Z[zp];
        for (int a = 0; a < q; ++a) dv[a] -= Lw(dd[a], i + m, i) * Z[zp] + l * dZ[a][zp];
      }
      Z[pos(j, i)] = v;
      for (int a = 0; a < q; ++a) dZ[a][pos(j, i)] = dv[a];
    }
  }
  return true;
}

// X := D'XD in place for the unit lower bidiagonal D with -phi below the
// diagonal, X packed of order n:
//   X(i, j) - phi (X(i+1, j) + X(i, j+1)) + phi^2 X(i+1, j+1),
// entries beyond n being 0. Rows and columns ascending read only entries not
// yet rewritten. With dz, X := -(D'XD + its derivative in phi at fixed Z),
// the sandwich of phi of an ARMA(1,1) inverse; Z is read, not rewritten.
void difference_transform(double* X, i64 n, double phi, const double* dz) {
  auto x = [&](const double* M, i64 i, i64 j) { return i > n || j > n ? 0.0 : M[sym_pos(i, j)]; };
  for (i64 i = 1; i <= n; ++i) {
    for (i64 j = 1; j <= i; ++j) {
      double v = x(X, i, j) - phi * (x(X, i + 1, j) + x(X, i, j + 1)) + phi * phi * x(X, i + 1, j + 1);
      if (dz != nullptr) v = -(v - x(dz, i + 1, j) - x(dz, i, j + 1) + 2.0 * phi * x(dz, i + 1, j + 1));
      X[pos(i, j)] = v;
    }
  }
}

int ma_forms(const SeriesRecord& rec, const double* th, Stack& st, std::int64_t* smap, std::int64_t* parmap,
             double& logdet, double* trace, bool tracing, int trchan, int& ifault) {
  const i64 w = rec.w;
  const int fault = 1000 + rec.code;
  const bool corr = rec.form == 1;
  const int q = count_of(rec.model);
  // First rows of R and dR (stationary form: the unit-innovation
  // autocovariance), and the band matrix that is factored.
  BandToeplitz B;
  B.q = q;
  double r[3] = {}, dr[2][3] = {};
  const bool arma = rec.model == SeriesModel::kArma11;
  double phi = 0.0;
  if (rec.model == SeriesModel::kMa1) {
    const double t = th[0];
    r[0] = 1.0 + t * t;
    r[1] = -t;
    dr[0][0] = 2.0 * t;
    dr[0][1] = -1.0;
  } else if (rec.model == SeriesModel::kMa2) {
    const double t1 = th[0], t2 = th[1];
    r[0] = 1.0 + t1 * t1 + t2 * t2;
    r[1] = -t1 * (1.0 - t2);
    r[2] = -t2;
    dr[0][0] = 2.0 * t1;
    dr[0][1] = -(1.0 - t2);
    dr[1][0] = 2.0 * t2;
    dr[1][1] = t1;
    dr[1][2] = -1.0;
  } else {
    phi = th[0];
    const double psi = th[1];
    if (!(std::fabs(phi) < 1.0)) return q7vflt(ifault, fault);
    const double c = 1.0 - phi * phi;
    const double a0 = 1.0 - 2.0 * phi * psi + psi * psi;
    const double n1 = (1.0 - phi * psi) * (phi - psi);
    r[0] = a0 / c;
    r[1] = n1 / c;
    dr[0][0] = (-2.0 * psi * c + 2.0 * phi * a0) / (c * c);
    dr[1][0] = (2.0 * psi - 2.0 * phi) / c;
    dr[0][1] = (a0 * c + 2.0 * phi * n1) / (c * c);
    dr[1][1] = (-1.0 - phi * phi + 2.0 * phi * psi) / c;
    // The differenced series z_1 = y_1, z_t = y_t - phi y_(t-1) has the
    // tridiagonal covariance T: T(1, 1) = r0, T(t, t) = 1 + psi^2,
    // T(t, t+1) = -psi; R^-1 = D' T^-1 D with D the differencing.
    B.t11 = r[0];
    B.t[0] = 1.0 + psi * psi;
    B.t[1] = -psi;
    B.dt11[0] = dr[0][0];
    B.dt11[1] = dr[1][0];
    B.dt[1][0] = 2.0 * psi;
    B.dt[1][1] = -1.0;
  }
  const double v0 = r[0];
  const double dv0[2] = {dr[0][0], dr[1][0]};
  if (!(v0 > 0.0) || !std::isfinite(v0)) return q7vflt(ifault, fault);
  auto scaled = [&](double x, double dx, int a) { return (dx - x / v0 * dv0[a]) / v0; };
  if (arma) {
    if (corr) {
      // T / r0.
      for (int a = 0; a < q; ++a) {
        B.dt11[a] = 0.0;
        for (int d = 0; d <= 1; ++d) B.dt[a][d] = scaled(B.t[d], B.dt[a][d], a);
      }
      B.t11 = 1.0;
      for (int d = 0; d <= 1; ++d) B.t[d] /= v0;
    }
  } else {
    B.b = rec.model == SeriesModel::kMa1 ? 1 : 2;
    for (int d = 0; d <= B.b; ++d) {
      B.t[d] = corr ? r[d] / v0 : r[d];
      for (int a = 0; a < q; ++a) B.dt[a][d] = corr ? scaled(r[d], dr[a][d], a) : dr[a][d];
    }
    B.t11 = B.t[0];
    for (int a = 0; a < q; ++a) B.dt11[a] = B.dt[a][0];
  }

  const i64 pw = packed::size(w);
  const i64 scratch = band_inverse_scratch(w, B.b, q);
  if (!room(st, (1 + q) * (w + pw), scratch, ifault)) return 1;
  i64 aD[2] = {0, 0}, aS[2] = {0, 0};
  const i64 aR = st.push(w);
  for (int a = 0; a < q; ++a) aD[a] = st.push(w);
  const i64 aI = st.push(pw);
  for (int a = 0; a < q; ++a) aS[a] = st.push(pw);

  double* R = st.at(aR);
  double* D[2] = {st.at(aD[0]), q > 1 ? st.at(aD[1]) : nullptr};
  for (i64 k = 0; k < w; ++k) {
    double x = 0.0, dx[2] = {0.0, 0.0};
    if (k <= 2 && (k <= 1 || !arma)) {
      x = r[k];
      for (int a = 0; a < q; ++a) dx[a] = dr[a][k];
    } else if (arma) {
      x = phi * R[k - 1];
      dx[0] = R[k - 1] + phi * D[0][k - 1];
      dx[1] = phi * D[1][k - 1];
    }
    R[k] = x;
    for (int a = 0; a < q; ++a) D[a][k] = dx[a];
  }
  if (corr) {
    for (i64 k = 0; k < w; ++k) {
      for (int a = 0; a < q; ++a) D[a][k] = scaled(R[k], D[a][k], a);
      R[k] /= v0;
    }
  }

  double* Z = st.at(aI);
  double* dZ[2] = {st.at(aS[0]), q > 1 ? st.at(aS[1]) : nullptr};
  double ld = 0.0, dld[2] = {0.0, 0.0};
  if (!band_inverse(B, w, Z, dZ, ld, dld, st.work)) return q7vflt(ifault, fault);
  if (arma) {
    difference_transform(dZ[0], w, phi, Z);
    difference_transform(dZ[1], w, phi, nullptr);
    for (i64 t = 0; t < pw; ++t) dZ[1][t] = -dZ[1][t];
    difference_transform(Z, w, phi, nullptr);
  } else {
    for (int a = 0; a < q; ++a)
      for (i64 t = 0; t < pw; ++t) dZ[a][t] = -dZ[a][t];
  }
  logdet += ld;
  for (int a = 0; a < q; ++a) trace[rec.k - 1 + a] = dld[a];
  write_maps(rec, kCodePacked, aR, aI, aD, aS, smap, parmap);

  if (tracing && arma) {
    const int n = static_cast<int>(w), np = static_cast<int>(pw < 91 ? pw : 91);
    q7vpdpv(" ARMA", R, n, trchan, n, 5);
    q7vplt(" ARMAinv", Z, np, trchan, 8);
    q7vpdpv("DERIV1", D[0], n, trchan, n, 6);
    q7vpdpv("DERIV2", D[1], n, trchan, n, 6);
  }
  return 0;
}

}  // namespace

int series_least_dimension(SeriesModel model) {
  switch (model) {
    case SeriesModel::kAr1:
    case SeriesModel::kMa1:
      return 2;
    case SeriesModel::kAr3:
    case SeriesModel::kSar2:
      return 4;
    default:
      return 3;
  }
}

const int* series_subsections(int field9, int nainv, const int* lcainv, const int* llainv, int& rows) {
  rows = 0;
  if (field9 >= 0 || -i64(field9) > nainv) return nullptr;
  const int* ent = lcainv + 5 * (-i64(field9) - 1);
  if (ent[1] != 10 || ent[3] < 1) return nullptr;
  rows = ent[0];
  return llainv + ent[3] - 1;
}

int form_time_series(const SeriesRecord& rec, double* gamma, int* rgmstr, int* tgamma,
                     const double& ar1bound, double* work, std::int64_t& top, std::int64_t* smap,
                     std::int64_t* parmap, double& logdet, double* trace, bool tracing, int trchan,
                     int& ifault) {
  const int q = count_of(rec.model);
  const int fault = 1000 + rec.code;
  if (rec.k < 1 || rec.w < series_least_dimension(rec.model)) return q7vflt(ifault, fault);
  double* th = gamma + rec.k - 1;
  for (int a = 0; a < q; ++a)
    if (!std::isfinite(th[a])) return q7vflt(ifault, fault);
  if (rec.subsections != nullptr && rec.model != SeriesModel::kAr1) {
    q7verror("Subsections are available for AR(1) structures only", 3);
    return q7vflt(ifault, fault);
  }
  repair(rec, th, rgmstr, ar1bound);
  for (int a = 0; a < q; ++a) tgamma[rec.k - 1 + a] = 3;
  Stack st{work, top};
  switch (rec.model) {
    case SeriesModel::kAr1:
      return ar1_forms(rec, th[0], st, smap, parmap, logdet, trace, ifault);
    case SeriesModel::kAr2:
    case SeriesModel::kAr3:
    case SeriesModel::kSar:
    case SeriesModel::kSar2:
      return ar_forms(rec, th, st, smap, parmap, logdet, trace, tracing, trchan, ifault);
    default:
      return ma_forms(rec, th, st, smap, parmap, logdet, trace, tracing, trchan, ifault);
  }
}
