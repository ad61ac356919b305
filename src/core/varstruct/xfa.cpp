// Extended factor-analytic structures (model code 15).
// Routines: q7vvxf, pcafix.
#include "core/varstruct/xfa.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/base/messages.h"
#include "core/linalg/packed.h"
#include "core/varstruct/factor_codes.h"
#include "core/varstruct/family_record.h"
#include "core/varstruct/xfa_rotation.h"

namespace {

using i64 = std::int64_t;

constexpr int kZeroRow = -1;
constexpr i64 kXfaCodes = 15000;
constexpr i64 kMaxXfaPosition = 2500;  // request codes 15001-17500
constexpr i64 kMaxDiagonalElement = 900;  // request codes 101-1000

using namespace factor_codes;

// Constraint codes of specific variances set to zero.
constexpr int kZeroedPsi = 7;
// Codes 7 and 8 both exceed 6, the bound by which vanishing_psi picks out zeros it may reset when
// aiopt55 is 2 or more. A zero variance that set_up fixed with code 4 stays zero under that rule.
constexpr int kVanishedPsi = 8;

// At or below this size a variance gets no trace entry and two zero rows in the parameter map, but
// the inverse and log-determinant leave out only an exact 0.
constexpr double kZeroPsi = 1e-12;
constexpr double kSmallStartPsi = 1e-6;
constexpr double kSmallLoading = 1e-6;
constexpr double kDriftTolerance = double(0.01f);
constexpr double kReleaseDrift = double(0.001f);
constexpr double kAverageLl = double(0.001f);
constexpr double kAverageDrift = double(0.01f);
constexpr double kGroupVanish = 1e-4;
constexpr double kVanish = 1e-5;
constexpr double kResetPsi = double(2e-5f);
constexpr int kNoRotation = 2000;

const char* const kRotationNote = "XFA model fitted with rotation.";

// Keeps a fault that is already set and returns 1, so callers can return its result directly.
int cannot_form(int& ifault) {
  if (ifault == 0) ifault = kFaultXfaStructure;
  return 1;
}

// The record's parameters and codes by structure position (from one).
struct Xfa {
  double* g;
  const double* pg;
  int* tg;
  int* con;
  i64 p, k;
  int& A38;
  int& A39;
  double& v(i64 q) const { return g[q - 1]; }
  int& c(i64 q) const { return con[q - 1]; }
  // Vector f starts right after the variances and f - 1 earlier vectors: with p = 3, lam(2, 1) is
  // g[4], position 5.
  double& lam(i64 i, i64 f) const { return g[f * p + i - 1]; }
  // Raises the inflation percentage while it is in use.
  void raise(int d) const {
    if (A39 > 0) A39 += d;
  }
};

// First-iteration set-up; returns whether rotation is possible, or -1
// after a fault.
int set_up(const Xfa& X, int* rec, i64 w, int& ifault) {
  const i64 p = X.p, k = X.k;
  // The record length must match exactly here; q7vvxf itself asks only for at least that many
  // parameters.
  if (w < 2 || rec[1] != (k + 1) * p) {
    cannot_form(ifault);
    return -1;
  }
  // The scale is at least 1, so the start threshold never drops below 1e-6; a largest variance of
  // 50 raises it to 5e-5.
  double M = 1.0;
  for (i64 i = 1; i <= p; ++i) M = std::max(M, std::fabs(X.v(i)));
  for (i64 i = 1; i <= p; ++i) {
    if (X.c(i) == kHoldAtZero) X.v(i) = 0.0;
    else if (std::fabs(X.v(i)) < kSmallStartPsi * M && X.c(i) < kFixed) X.v(i) = 0.0;
    if (X.v(i) == 0.0) X.c(i) = kFixed;
  }
  int largest = 0;
  bool held_at_zero = false;
  for (i64 q = p + 1; q <= (k + 1) * p; ++q) {
    largest = std::max(largest, X.c(q));
    held_at_zero = held_at_zero || X.c(q) == kHoldAtZero;
  }
  // One factor has nothing to rotate, and a largest loading code of 4 or a loading held at zero
  // marks a pattern that rotation would destroy.
  const bool rotate = k >= 2 && largest != kFixed && !held_at_zero;
  bool held = false;
  if (!rotate) {
    for (i64 q = p + 1; q <= (k + 1) * p; ++q) {
      if (X.c(q) == kHoldAtZero) X.v(q) = 0.0;
      if (X.v(q) == 0.0) X.c(q) = kFixed;
    }
  } else if (X.A38 > 2 * k + 5) {
    // Held mode starts without pcafix: vectors 1 to k-1 get the held code below while vector k
    // keeps its own codes. With k = 2 it needs A38 of at least 10.
    held = true;
    X.raise(5);
    q7vcormsg(" XFA model: lower loadings initially held fixed.", 1);
    rec[11] = 1;
  } else {
    rec[11] = 1;
    pcafix(X.con, static_cast<int>(p), static_cast<int>(k));
    X.raise(5);
    q7vcormsg(kRotationNote, 1);
  }
  for (i64 v = 0; v <= k; ++v)
    for (i64 i = 1; i <= p; ++i) {
      const i64 q = v * p + i;
      X.tg[q - 1] = v == 0 ? kTypeVariance : kTypeLoading;
      if (held && v >= 1 && v <= k - 1) X.c(q) = kHeldLoading;
      if (!rotate && X.v(q) == 0.0) X.c(q) = kFixed;
    }
  return rotate ? 1 : 0;
}

// Sets the entries of loading vector v whose code is not 4 to code.
void mark_vector(const Xfa& X, i64 v, int code) {
  for (i64 i = 1; i <= X.p; ++i)
    if (X.c(v * X.p + i) != kFixed) X.c(v * X.p + i) = code;
}

// The staged control of a held or rotated structure, before the formation.
void staged_control(const Xfa& X, i64 it, double dll) {
  // L is the iteration at which held vectors join the fit, from 5 up to cap. With p = 60, k = 2
  // and A38 = 12, cap is 10 and L is 8. While the likelihood still rises by more than 1 at
  // iteration 8, A38 grows to 13, L becomes 9 and the pass ends as before; at iteration 10 the cap
  // forces the switch.
  const i64 p = X.p, k = X.k;
  const i64 cap = p / 30 + 2 * k + 4;
  const int P = static_cast<int>(p), K = static_cast<int>(k);
  auto as_before = [&]() {
    if (X.c(2 * p) != kHeldLoading) pcafix(X.con, P, K);
  };
  for (;;) {
    const i64 L = std::min(std::max<i64>(5, i64(X.A38) - 2 * k), cap);
    // A settled likelihood releases the held vectors early. A38 = 0 also stops this branch from
    // running again, since it needs A38 above 5. Freeing vectors 1 to k-1 wipes their fixed codes,
    // so pcafix must follow.
    if (std::fabs(dll) < 1.0 && X.A38 > 5 && k > 1) {
      X.A38 = 0;
      X.raise(10);
      q7vcormsg(kRotationNote, 1);
      for (i64 q = p + 1; q <= k * p; ++q) X.c(q) = kFree;
      pcafix(X.con, P, K);
      return;
    }
    if (it < L || (it == L && X.A38 <= 5)) {
      as_before();
      return;
    }
    if (it > L) {
      if (k > 2 && (X.c(2 * p) == kHeldLoading || X.c(3 * p) == kHeldLoading)) {
        // One of vectors 1 to k-1 is free at a time, next to vector k. With k = 4, iteration 9
        // holds vector 1 and frees 2, iteration 10 holds 2 and frees 3, and iteration 11 holds 3
        // and frees 1.
        const i64 r = it % (k - 1);
        mark_vector(X, r + 1, kHeldLoading);
        mark_vector(X, r + 2 >= k ? 1 : r + 2, kFree);
      }
      return;
    }
    if (dll <= 1.0 || L == cap) break;
    // Several increments may be needed before L moves, because L stays at 5 until A38 exceeds 2k +
    // 5; the loop ends once L passes the iteration or reaches cap.
    X.A38 += 1;
  }
  // The switch: the held vectors take part in the rotation.
  X.raise(10);
  if (k > 1) q7vcormsg(kRotationNote, 1);
  if (k > 2) {
    q7vcormsg("XFA model: updating 2 loading vectors each iteration.", 1);
    pcafix(X.con, P, K);
  } else if (k == 2) {
    X.c(p + 1) = kFixed;
    for (i64 q = p + 2; q <= 2 * p; ++q) X.c(q) = kFree;
  }
}

// Drift control: releases held loadings once the others have settled, or
// averages the parameters with the previous iteration's against drift.
void drift_control(const Xfa& X, i64 it, double dll, int* rgmstr_all, const int* tgamma_all, i64 count,
                   int& changed, int trchan) {
  const i64 p = X.p, k = X.k;
  // Moving A38 along with the iteration keeps the next test open for another pass while the
  // likelihood is still climbing.
  if (X.A38 == it && X.A38 > 5 && dll > 1.0) X.A38 += 1;
  if (!(it <= X.A38 || dll < kDriftTolerance)) return;
  for (i64 i = 1; i <= p; ++i)
    if (X.c(i) == kHoldAtZero) {
      X.c(i) = kZeroedPsi;
      X.v(i) = 0.0;
      changed = -1;
    }
  i64 H = 0, m = 0;
  double D = 0.0;
  for (i64 q = p + 1; q <= (k + 1) * p; ++q) {
    if (X.c(q) == kHeldLoading) {
      ++H;
      continue;
    }
    const double l = X.v(q), lp = X.pg[q - 1];
    // Tiny loadings are left out, which also keeps the divisor above zero. A loading going from
    // 0.9 to 1.0 adds 0.01 / 1.81, about 0.0055.
    if (l * l > kSmallLoading) {
      ++m;
      D += (l - lp) * (l - lp) / (l * l + lp * lp);
    }
  }
  if (m == 0) return;
  const double drift = D / double(m);
  // The division is on integers: A38 = 20 allows a release from iteration 7 on.
  if (H > 0 && drift < kReleaseDrift && it > X.A38 / 3) {
    // Held loadings of this and every later structure are released.
    for (i64 q = 0; q < count; ++q)
      if (rgmstr_all[q] == kHeldLoading && tgamma_all[q] == kTypeLoading) rgmstr_all[q] = kFree;
    q7vcormsg(kRotationNote, 1);
    X.A38 = 1;
    X.raise(5);
  } else if (it >= 3 && H == 0 && dll < kAverageLl && drift < kAverageDrift) {
    // Variances and loadings are averaged together, and before G is formed, so the matrix, its
    // inverse and the maps all see the averaged values.
    for (i64 q = 1; q <= (k + 1) * p; ++q) X.v(q) = (X.v(q) + X.pg[q - 1]) / 2.0;
    if (trchan == 19)
      TraceLine().text(" Average XFA parameters to reduce drift: DeltaLL,AVE").F(10, 5, dll).F(10, 5, drift).put(19);
  }
}

// Specific variances that vanish are set to 0; or, by the other rule,
// zeros are reset.
void vanishing_psi(const Xfa& X, int* gequal, int aiopt55, int& changed, int trchan) {
  const i64 p = X.p, k = X.k;
  for (i64 i = 1; i <= p; ++i) {
    double& psi = X.v(i);
    int& con = X.c(i);
    if (aiopt55 >= 2) {
      if (psi == 0.0 && con > 6) {
        if (trchan == 19) TraceLine().text("Check PSI").I(8, i).I(8, con).put(19);
        con = kFree;
        psi = kResetPsi;
        changed = -1;
      }
      continue;
    }
    // The yardstick is the variance plus the squares of the first two loadings at most. With
    // loadings 0.5 and 0.3 it is about 0.34, so the 1e-5 rule zeroes a variance of 1e-6 but keeps
    // one of 5e-6.
    double v = psi;
    if (k >= 1) v += X.lam(i, 1) * X.lam(i, 1);
    if (k > 1) v += X.lam(i, 2) * X.lam(i, 2);
    int& eq = gequal[i - 1];
    // A variance in an equality group has the looser limit of 1e-4, and clearing its equality code
    // takes it out of the group once it is zero.
    if (eq > 0 && X.tg[i - 1] == kTypeVariance) {
      if (std::fabs(psi) < kGroupVanish * v) {
        psi = 0.0;
        con = kZeroedPsi;
        eq = 0;
        changed = -1;
      }
    } else if (con == kZeroedPsi) {
      // Code 7 is kept, so a variance that an update moved slightly off zero is put back at each
      // formation.
      if (psi != 0.0 && std::fabs(psi) < kVanish * v) {
        psi = 0.0;
        changed = -1;
      }
    } else if (con < kFixed) {
      if (std::fabs(psi) < kVanish * v) {
        psi = 0.0;
        con = kVanishedPsi;
        changed = -1;
      }
    }
  }
}

}  // namespace

void pcafix(int* rgmstr, int p, int k) {
  // With k = 3 this fixes entry 1 of vector 1 and entries 1 and 2 of vector 2; k below 2 fixes
  // nothing. It needs p of at least k - 1 for the entries to stay inside their vector.
  for (i64 v = 1; v <= i64(k) - 1; ++v)
    for (i64 i = 1; i <= v; ++i) rgmstr[v * p + i - 1] = kFixed;
}

// The order matters: stage control, drift control and vanishing variances settle values and codes
// first, then the loadings are rotated, and only then are G, its inverse and the maps built from
// the result.
int q7vvxf(const double* pgamma, double* gamma, const int& w, double* W, const void* /*iwork*/,
           std::int64_t& a1, std::int64_t& a2, std::int64_t& top, int* rec, const void* /*unused*/,
           std::int64_t* smap, int* tgamma, int* rgmstr, int* gequal, const int& first0,
           double& logdet, double* trace, std::int64_t* parmap, int* aiopt, const int& aiopt55,
           const double& dll, int& nrotcon, int& changed, const int& ngamma, const int& iter,
           const int& trsw, int& ifault, const int& trchan) {
  const i64 k = rec[5];
  const i64 p = i64(w) - k;
  const i64 it = iter;
  const bool tracing = (trsw & 1) != 0;
  if (k < 0 || p < 1) return cannot_form(ifault);
  // Raised ahead of the later checks, so a call that faults further down has already added its
  // share.
  nrotcon += static_cast<int>(k * (k - 1) / 2);
  if (rec[4] == 1) return cannot_form(ifault);
  if (trchan == 19) {
    TraceLine line;
    line.text("XFA flags").I(8, it).I(8, aiopt[0]).I(8, aiopt[1]).I(8, rec[11]).I(8, rec[13]).I(8, rec[15]);
    line.put(19);
  }
  // With p = 5 and k = 2, w is 7, npar is 15 and each packed matrix takes 28 words.
  const i64 npar = (k + 1) * p;
  // Every position needs a request code of its own range, and the
  // parameters must lie in the parameter vector.
  if (npar > kMaxXfaPosition || rec[1] < npar || first0 + npar > ngamma) return cannot_form(ifault);
  const Xfa X{gamma, pgamma, tgamma, rgmstr, p, k, aiopt[0], aiopt[1]};

  bool rotate = false;
  if (it <= 1) {
    const int r = set_up(X, rec, w, ifault);
    if (r < 0) return 1;
    rotate = r == 1;
  } else {
    // Field 12, set in the first iteration, carries the choice of rotation into later ones.
    rotate = rec[11] > 0;
    if (rec[11] > 0) staged_control(X, it, dll);
  }
  if (it > 2)
    drift_control(X, it, dll, rgmstr, tgamma, i64(ngamma) - first0, changed, trchan);
  if (trchan == -19) {
    TraceLine().text(" XFA loadings").I(8, aiopt[0]).I(8, aiopt[1]).put(trchan);
    for (i64 v = 1; v <= k; ++v) {
      TraceLine line;
      line.I(6, it).I(4, v);
      for (i64 i = 1; i <= p; ++i) line.G(12, 4, X.lam(i, v));
      line.put(trchan);
    }
  }

  // Reservation: G at the top (B1), its inverse below (B2), and the
  // rotation's scratch below the inverse block's start.
  a1 = 0;
  a2 = 0;
  const i64 nn = packed::size(w);
  const i64 T = top;
  // With top = 1000 and nn = 28, G starts at 973, the inverse at 945 and the new top is 944. The
  // rotation's scratch ends just below B1 and so overlaps the inverse block, which is why rotation
  // must finish before that block is cleared and filled. For many factors and few traits the
  // scratch reaches below B2, hence its own room check.
  const i64 B1 = T - nn + 1, B2 = T - 2 * nn + 1;
  const bool rotating = rotate && it != kNoRotation && k >= 2 && X.c(p + 1) != kHeldLoading;
  const i64 scratch = rotating ? xfa_rotation_room(k) : 0;
  if (T - 2 * nn < 1 || B1 - scratch < 1) return q7vflt(ifault, kFaultNoStackRoom);
  top = T - 2 * nn;
  auto Wd = [&](i64 a) -> double& { return W[a - 1]; };
  for (i64 q = 0; q < nn; ++q) Wd(B1 + q) = 0.0;

  if (aiopt[0] == 0 && (X.c(p + 1) == kHeldLoading || X.c(k * p) == kHeldLoading))
    for (i64 q = p + 1; q <= npar; ++q)
      if (X.c(q) == kHeldLoading) X.c(q) = kFree;
  vanishing_psi(X, gequal + first0, aiopt55, changed, trchan);
  if (rotating) {
    const int P = static_cast<int>(p), K = static_cast<int>(k), mode = 1;
    // Mode 1 leaves the variances alone and L L' unchanged, so only the trait-by-factor block of G
    // differs.
    q7vvxfar(gamma, gamma + p, P, K, &Wd(B1 - scratch), mode);
  }

  // G in B1.
  const packed::Packed G(&Wd(B1));
  for (i64 i = 1; i <= p; ++i) {
    for (i64 j = 1; j <= i; ++j) {
      double s = 0.0;
      for (i64 v = 1; v <= k; ++v) s += X.lam(i, v) * X.lam(j, v);
      G.at(i, j) = s;
    }
    G.at(i, i) += X.v(i);
  }
  for (i64 v = 1; v <= k; ++v) {
    for (i64 j = 1; j <= p; ++j) G.at(p + v, j) = X.lam(j, v);
    G.at(p + v, p + v) = 1.0;
  }

  // The inverse in closed form, the log-determinant and the traces.
  for (i64 q = 0; q < npar; ++q) trace[q] = 0.0;
  // Clearing removes the scratch left by the rotation and leaves zeros in the rows of traits whose
  // variance is 0.
  for (i64 q = 0; q < nn; ++q) Wd(B2 + q) = 0.0;
  const packed::Packed Gi(&Wd(B2));
  for (i64 i = 1; i <= p; ++i) {
    const double psi = X.v(i);
    if (psi == 0.0) continue;
    Gi.at(i, i) = 1.0 / psi;
    // Loading entries of the trace stay 0, because the log-determinant log|Psi| does not depend on
    // L.
    if (std::fabs(psi) > kZeroPsi) trace[i - 1] = 1.0 / psi;
    logdet += std::log(std::fabs(psi));
  }
  // For one trait and one factor with variance 0.5 and loading 1, G is [1.5 1; 1 1] and these
  // steps give the inverse [2 -2; -2 3].
  for (i64 v = 1; v <= k; ++v) {
    for (i64 j = 1; j <= p; ++j)
      if (X.v(j) != 0.0) Gi.at(p + v, j) = -X.lam(j, v) / X.v(j);
    for (i64 u = 1; u <= v; ++u) {
      double s = 0.0;
      for (i64 j = 1; j <= p; ++j)
        if (X.v(j) != 0.0) s += X.lam(j, v) * X.lam(j, u) / X.v(j);
      Gi.at(p + v, p + u) = s + (u == v ? 1.0 : 0.0);
    }
  }
  if (tracing) q7vplt(" XFA inv", &Wd(B2), static_cast<int>(std::min<i64>(nn, 0x7fffffff)), trchan, 8);

  stlbri(1, kPackedForm, 0, B1, kPackedForm, 0, B2, smap);
  int zeros = 0;
  for (i64 i = 1; i <= p; ++i) {
    if (std::fabs(X.v(i)) <= kZeroPsi) {
      ++zeros;
      stlbri(static_cast<int>(i), kZeroRow, 0, 0, kZeroRow, 0, 0, parmap);
    } else {
      // The unit diagonal pattern; beyond the single-element codes the XFA
      // matrix form of the same element.
      const int code = static_cast<int>(kXfaCodes + i);
      // Trait 900 still uses code 1000; trait 901 takes 15901 for both forms.
      if (i <= kMaxDiagonalElement)
        stlbri(static_cast<int>(i), static_cast<int>(100 + i), 0, 0, code, p, -B2, parmap);
      else
        stlbri(static_cast<int>(i), code, p, B1, code, p, -B2, parmap);
    }
  }
  for (i64 j = p + 1; j <= npar; ++j) {
    if (X.c(j) == kFixed) {
      stlbri(static_cast<int>(j), kZeroRow, 0, 0, kZeroRow, 0, 0, parmap);
      continue;
    }
    // The remainder recovers the trait from the position: with p = 5, j = 12 is trait 2 of the
    // second loading vector.
    const i64 a = X.v((j - 1) % p + 1) == 0.0 ? -p : p;
    const int code = static_cast<int>(kXfaCodes + j);
    stlbri(static_cast<int>(j), code, a, B1, code, a, -B2, parmap);
  }
  rec[6] = zeros;
  if (tracing) {
    const int n = static_cast<int>(npar);
    q7vpdpv(" XFA TRDRRI", trace, n, trchan, n, 11);
  }
  return 0;
}
