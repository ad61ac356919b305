// Factor-analytic structures (model codes 10 and 13).
// Routines: q7vvfa.
#include "core/varstruct/factor_analytic.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/base/messages.h"
#include "core/linalg/dense_kernels.h"
#include "core/linalg/packed.h"
#include "core/varstruct/factor_codes.h"
#include "core/varstruct/family_record.h"

namespace {

using i64 = std::int64_t;

constexpr int kCorrelationForm = 10;
constexpr int kCovarianceForm = 13;
using namespace factor_codes;

constexpr int kAtBound = 7;           // constraint code of a loading held at its bound
constexpr int kTypeGivenLoading = 2;  // type code of a loading as R may give it

constexpr double kAddedLoading = double(0.01f);  // loadings of factors a padded start lacks
constexpr double kLoadingCap = double(0.99f);    // estimated loadings on the correlation scale
constexpr double kSmallCorrelation = 0.001;      // floor of |r| in the estimation
constexpr double kRowBound = double(0.999f);     // code 10: bound of a row's squared loadings
constexpr double kLargeRowSum = 99.0;            // code 10: later loadings of such a row are 0
constexpr double kSmallVariance = 1e-8;          // code 10: variances below it cannot be formed

// Largest loading position whose request code stays in its range.
constexpr i64 kMaxLoadings10 = 3000;
constexpr i64 kMaxLoadings13 = 2000;
// Code 13: the specific variance of trait i names element (i, i) of the
// element forms 1001-5000.
constexpr i64 kMaxElements13 = 4000;

int cannot_form(int& ifault) {
  if (ifault == 0) ifault = kFaultFactorAnalytic;
  return 1;
}

// Parameter q of the record (from one) and its codes.
struct Params {
  double* par;
  int* tgamma;
  int* rgmstr;
  double& v(i64 q) const { return par[q - 1]; }
  int& type(i64 q) const { return tgamma[q - 1]; }
  int& con(i64 q) const { return rgmstr[q - 1]; }
  // A value to be held at zero becomes a fixed zero.
  void settle_hold(i64 q) const {
    if (con(q) == kHoldAtZero) {
      v(q) = 0.0;
      con(q) = kFixed;
    }
  }
};

// Block b (from one) of n parameters holds a nonzero value.
bool block_nonzero(const Params& P, i64 b, i64 n) {
  for (i64 i = 1; i <= n; ++i)
    if (P.v((b - 1) * n + i) != 0.0) return true;
  return false;
}

// Estimates k factors and the specific parameters from the unstructured
// matrix U held packed in the parameters, with scratch s, L, l (n words
// each) and the packed correlation matrix R from word 1 of W.
int estimate_from_us(const Params& P, i64 n, i64 k, int model, double* W, i64 room, int& ifault) {
  const i64 nn = packed::size(n);
  if (3 * n + nn > room) return q7vflt(ifault, kFaultNoStackRoom);
  double* s = W;
  double* L = W + n;
  double* l = W + 2 * n;
  const packed::Packed R(W + 3 * n);
  for (i64 i = 1; i <= n; ++i) {
    const double u = P.v(packed::pos(i, i) + 1);
    if (!(u > 0.0)) return cannot_form(ifault);
    s[i - 1] = std::sqrt(u);
  }
  for (i64 i = 1; i <= n; ++i)
    for (i64 j = 1; j <= i; ++j) R.at(i, j) = (P.v(packed::pos(i, j) + 1) / s[i - 1]) / s[j - 1];
  auto r = [&](i64 i, i64 j) { return i >= j ? R.at(i, j) : R.at(j, i); };
  for (i64 m = 1; m <= k; ++m) {
    double total = 0.0;
    for (i64 i = 1; i <= n; ++i) {
      double sum = 0.0;
      for (i64 j = 1; j <= n; ++j)
        if (j != i) sum += std::log(std::max(std::fabs(r(i, j)), kSmallCorrelation));
      L[i - 1] = sum;
      total += sum;
    }
    const double a = total * 0.5 / double(n - 1);
    i64 best = 1;
    for (i64 i = 1; i <= n; ++i) {
      double li = std::exp((L[i - 1] - a) / double(n - 2));
      const double rii = R.at(i, i);
      if (li * li > rii) li = std::sqrt(std::max(rii, 0.0)) * kLoadingCap;
      l[i - 1] = li;
      if (li > l[best - 1]) best = i;
    }
    for (i64 i = 1; i <= n; ++i) {
      const i64 q = (m - 1) * n + i;
      double lam = std::min(l[i - 1], kLoadingCap);
      if (r(i, best) < 0.0) lam = -lam;
      P.v(q) = lam;
      if (P.type(q) == kTypeGivenLoading) P.type(q) = kTypeLoading;
      P.settle_hold(q);
    }
    for (i64 i = 1; i <= n; ++i)
      for (i64 j = 1; j <= i; ++j) R.at(i, j) -= P.v((m - 1) * n + i) * P.v((m - 1) * n + j);
    if (model == kCovarianceForm)
      for (i64 i = 1; i <= n; ++i) P.v((m - 1) * n + i) *= s[i - 1];
  }
  for (i64 i = 1; i <= n; ++i) {
    const i64 q = n * k + i;
    const double s2 = s[i - 1] * s[i - 1];
    P.v(q) = model == kCovarianceForm ? s2 * R.at(i, i) : s2;
    P.type(q) = kTypeVariance;
    P.settle_hold(q);
  }
  return 0;
}

// First-iteration set-up: the number of factors and the starting values in
// FA layout. Returns 1 after a fault.
int set_up(const Params& P, int* rec, i64 n, int model, double* W, i64 room, int& ifault) {
  const i64 nn = packed::size(n);
  if (n < 2) return cannot_form(ifault);
  i64 k = std::max(rec[5], 1);
  if (rec[7] == 0 && k > (n - 1) / 2) k = (n - 1) / 2;
  if (rec[7] != 0 && k >= n) k = n - 1;
  rec[5] = static_cast<int>(k);
  const i64 count = rec[1];
  const bool padded = count == nn && P.v(nn) == 0.0;
  if (padded) {
    if (rec[7] == 0) rec[1] = static_cast<int>(n * (k + 1));
    rec[7] = 1;
  }
  if (padded && n * (k + 1) <= count) {
    // The psi values of a start with fewer factors move to the psi block;
    // the factors they lack start at 0.01.
    if (!block_nonzero(P, k + 1, n)) {
      for (i64 pass = 2; pass <= k; ++pass) {
        const i64 b = k + 2 - pass;
        const bool stop = block_nonzero(P, b, n);
        for (i64 i = 1; i <= n; ++i) {
          P.v(k * n + i) = P.v((b - 1) * n + i);
          P.v((b - 1) * n + i) = kAddedLoading;
        }
        if (stop) break;
      }
    }
  } else if (!padded && rec[7] == 0) {
    if (count != nn) return cannot_form(ifault);
    if (estimate_from_us(P, n, k, model, W, room, ifault) != 0) return 1;
    if (n * (k + 1) != count) {
      rec[1] = static_cast<int>(n * (k + 1));
      for (i64 q = n * (k + 1) + 1; q <= nn; ++q) {
        P.v(q) = 0.0;
        P.con(q) = kFixed;
        P.type(q) = kTypeLoading;
      }
    }
    return 0;
  }
  // The layout is given: it must hold the loadings and the psi values.
  if (n * (k + 1) > count) return cannot_form(ifault);
  if (n * (k + 1) != count && n * (k + 1) < nn)
    for (i64 q = n * (k + 1) + 1; q <= std::min(nn, count); ++q) {
      P.v(q) = 0.0;
      P.con(q) = kFixed;
    }
  for (i64 q = 1; q <= n * k; ++q) {
    if (P.type(q) == kTypeGivenLoading) P.type(q) = kTypeLoading;
    P.settle_hold(q);
  }
  for (i64 i = 1; i <= n; ++i) {
    P.type(n * k + i) = kTypeVariance;
    P.settle_hold(n * k + i);
  }
  return 0;
}

void trace_packed(const char* label, const double* x, i64 nn, int chan) {
  const int count = static_cast<int>(std::min<i64>(nn, 0x7fffffff));
  q7vplt(label, x, count, chan, static_cast<int>(std::strlen(label)));
}

}  // namespace

int q7vvfa(double* par, const int& n, double* W, velmor::Int32Slots iw, std::int64_t& a1,
           std::int64_t& a2, std::int64_t& top, int* rec, const void* /*unused*/, std::int64_t* smap,
           int* tgamma, int* rgmstr, double& logdet, double* trace, std::int64_t* parmap,
           const int& iter, int& nrotcon, const int& trsw, int& ifault, const int& trchan) {
  const Params P{par, tgamma, rgmstr};
  const int model = rec[2];
  const i64 w = n;
  const i64 nn = packed::size(w);
  const bool tracing = (trsw & 1) != 0;
  auto Wd = [&](i64 a) -> double& { return W[a - 1]; };

  if (iter < 2 && set_up(P, rec, w, model, W, top, ifault) != 0) return 1;
  const i64 k = rec[5];
  // The parameters must cover the loadings and the psi values, and every
  // loading needs a request code of its own range.
  if (w < 2 || k < 0 || w * (k + 1) > rec[1] ||
      w * k > (model == kCorrelationForm ? kMaxLoadings10 : kMaxLoadings13) ||
      (model == kCovarianceForm && nn > kMaxElements13))
    return cannot_form(ifault);
  nrotcon += static_cast<int>(k * (k - 1) / 2);

  // Block A holds the matrix and the parameter copy behind it.
  const i64 block = std::max(2 * nn, nn + w * (k + 1));
  const i64 T = top;
  i64 A = 0;
  if (model == kCovarianceForm) {
    a1 = 0;
    a2 = 0;
    A = T - block;
  } else {
    a1 = T - w + 1;
    a2 = T - 2 * w + 1;
    A = a2 - block;
  }
  const i64 inv = A - nn;
  // Below the inverse, the products of the inverse and the loading vectors
  // (vector m at inv - m w), which the inverse loading forms read for every
  // row they serve.
  const i64 products = inv - w * k;
  // Scratch of the inversion at the bottom: the matrix, the real work (its
  // dependency coefficients included) and the pivot order and row list.
  const i64 scratch = nn + 2 * w + w * w + w;
  if (products - 1 < 1 || scratch > products - 1) return q7vflt(ifault, kFaultNoStackRoom);
  top = products - 1;

  const packed::Packed M(&Wd(A));
  for (i64 q = 0; q < nn; ++q) Wd(A + q) = 0.0;
  if (model == kCovarianceForm) {
    for (i64 i = 1; i <= w; ++i) M.at(i, i) = P.v(w * k + i);
    for (i64 m = 1; m <= k; ++m)
      for (i64 i = 1; i <= w; ++i) {
        const double li = P.v((m - 1) * w + i);
        for (i64 j = 1; j <= i; ++j) M.at(i, j) += P.v((m - 1) * w + j) * li;
      }
  } else {
    for (i64 i = 1; i <= w; ++i) {
      const double psi = P.v(w * k + i);
      if (!(psi >= kSmallVariance)) return cannot_form(ifault);
      Wd(a1 + i - 1) = std::sqrt(psi);
      Wd(a2 + i - 1) = 1.0 / std::sqrt(psi);
    }
    // Running sums of squared loadings per row, in the inverse block.
    double* c = &Wd(inv);
    for (i64 i = 0; i < w; ++i) c[i] = 0.0;
    for (i64 m = 1; m <= k; ++m)
      for (i64 i = 1; i <= w; ++i) {
        const i64 q = (m - 1) * w + i;
        double l = P.v(q);
        const double ci = c[i - 1];
        if (l * l + ci > kRowBound && P.con(q) == kFree) {
          l = std::copysign(std::sqrt(std::fabs(kRowBound - ci)), l);
          P.v(q) = l;
          P.con(q) = kAtBound;
        }
        if (ci > kLargeRowSum) {
          P.con(q) = kAtBound;
          P.v(q) = 0.0;
          l = 0.0;
        }
        c[i - 1] = ci + l * l;
        for (i64 j = 1; j < i; ++j) M.at(i, j) += P.v((m - 1) * w + j) * l;
      }
    // The unit diagonal, also without factors (C = I, V = diag(psi)).
    for (i64 i = 1; i <= w; ++i) M.at(i, i) = 1.0;
  }

  // Inversion in scratch at word 1, then into the inverse block.
  if (tracing) trace_packed(" FACTOR", &Wd(A), nn, trchan);
  std::memcpy(W, &Wd(A), static_cast<std::size_t>(nn) * sizeof(double));
  const velmor::Int32Slots pivot = iw + 2 * (nn + 2 * w + w * w);
  int mode = kSmiGeneralized, order = n, negpiv = 0;
  double ld = 0.0;
  q7vsmi(W, 0, nn, ld, pivot, pivot + n, mode, order, negpiv);
  logdet = ld;
  std::memcpy(&Wd(inv), W, static_cast<std::size_t>(nn) * sizeof(double));
  if (tracing) trace_packed(" FACTORinv", &Wd(inv), nn, trchan);
  stlbri(1, kPackedForm, a1, A, kPackedForm, a2, inv, smap);
  if (mode > 0) {
    if (trchan == 19) {
      TraceLine line;
      line.text(" FCTA Sing");
      for (int q = 0; q < mode; ++q) {
        if (q > 0 && q % 12 == 0) {
          line.put(trchan);
          line.text(" FCTA Sing");
        }
        line.I(4, pivot[n + q]);
      }
      line.put(trchan);
    }
    return q7vflt(ifault, kFaultFactorSingular + mode);
  }
  const int g = negpiv >= 0 ? negpiv : -negpiv - 1;
  if (g > 0 && trchan == 19) TraceLine().text(" FCTA ").I(6, g).text(" neg pivots").put(trchan);

  // Derivative forms and traces.
  const packed::Packed Vi(&Wd(inv));
  auto vi = [&](i64 i, i64 j) { return i >= j ? Vi.at(i, j) : Vi.at(j, i); };
  const i64 lo = 1000 * i64(model);
  for (i64 i = 1; i <= w; ++i) {
    for (i64 m = 1; m <= k; ++m) {
      const i64 p = (m - 1) * w + i;
      stlbri(static_cast<int>(p), static_cast<int>(lo + p), a1, A, static_cast<int>(lo + p), a2, -inv, parmap);
      double t = 0.0;
      for (i64 j = 1; j <= w; ++j)
        if (j != i) t += P.v((m - 1) * w + j) * vi(i, j);
      t *= 2.0;
      if (model == kCovarianceForm) t += 2.0 * P.v(p) * vi(i, i);
      trace[p - 1] = t;
    }
    const i64 q = w * k + i;
    if (model == kCovarianceForm) {
      stlbri(static_cast<int>(q), static_cast<int>(100 + i), 0, 0, static_cast<int>(1000 + packed::size(i)), 0,
             -inv, parmap);
      trace[q - 1] = vi(i, i);
    } else {
      // The variances: per-level variances of the scale vectors.
      for (int t = 0; t < 6; ++t) parmap[6 * (q - 1) + t] = smap[t];
      trace[q - 1] = 1.0 / P.v(q);
      logdet += std::log(P.v(q));
    }
  }
  for (i64 q = 1; q <= w * (k + 1); ++q) Wd(A + nn + q - 1) = P.v(q);
  for (i64 m = 1; m <= k; ++m) {
    const i64 x = A + nn + (m - 1) * w, sx = inv - m * w;
    for (i64 c = 1; c <= w; ++c) {
      double t = 0.0;
      for (i64 l = 1; l <= w; ++l) t += vi(c, l) * Wd(x + l - 1);
      Wd(sx + c - 1) = t;
    }
  }
  if (model == kCorrelationForm) rec[4] = static_cast<int>(w * k);
  if (tracing) {
    const int len = static_cast<int>(w * (k + 1));
    q7vpdpv(" FA TRDRRI", trace, len, trchan, len, 10);
  }
  return 0;
}
