// The Wald table driver after the fit: the guards of the denominator-df
// computation, the incremental F values, the conditional tests and the
// numerical re-runs of the iteration.
// Routines: q7vaovcalc.
#include "core/wald/aov_driver.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <vector>

#include "core/base/bridge.h"
#include "core/base/control_slots.h"
#include "core/base/messages.h"
#include "core/base/packed_index.h"
#include "core/wald/conditional_tests.h"

namespace velmor {

namespace {

// A guard that drops part of the table prints its line and stores it as a
// warning, so that the user sees it in R and not only in the trace.
void warn_table(const char* text) {
  vprt_("Warning: %s\n", text);
  q7verror(text, 2);
}

using i64 = std::int64_t;

constexpr int kUnfilled = -113;  // marker of a term rank table not yet filled

// The relative step of the perturbed parameters: 1.0001 - 1 as a double.
const double kRelStep = 1.0001 - 1.0;

int& slot(AovArgs& a, int s) { return a.aiopt[s - 1]; }

// The term rank table at slot 45 and its order, when it lies in the store
// and was filled by the absorption; nullptr otherwise.
int* rank_table(AovArgs& a, int& m) {
  m = 0;
  const i64 p = slot(a, ctl::amap_pos);
  if (a.istore == nullptr || p < 1 || p + 1 > a.nistore) return nullptr;
  int* table = a.istore + p - 1;
  if (table[0] == kUnfilled) return nullptr;
  m = table[1];
  if (m < 1 || p - 1 + i64(m) * m > a.nistore) return nullptr;
  return table;
}

// Step 8: the conditional tests on a copy of the Wald matrix. False when
// they could not run (no inverse, no filled rank table).
bool conditional_tests(AovArgs& a, const std::vector<double>& wald) {
  int m = 0;
  int* table = rank_table(a, m);
  if (table == nullptr || wald.empty()) return false;
  FconArgs f;
  f.df = a.df;
  f.neqdf = a.neqdf;
  f.neqd = a.neqd;
  f.nfact = a.nfact;
  f.neword = a.neword;
  f.nlfact = a.nlfact;
  f.inter = a.inter;
  f.flev = a.flev;
  f.names = a.names;
  f.nlev = a.nlev;
  f.nobj = a.nobj;
  f.worklen = *a.ssType;
  f.marginCode = a.marginCode;
  f.table = table;
  f.m = m;
  f.L = a.L;
  f.dpmv = a.dpmv;
  f.waldF = a.waldF;
  f.nwald = a.nfactd;
  f.nfown = a.nfown;
  f.Ftest = a.Ftest;
  f.nFtest = a.nFtest;
  f.wald = wald.data();
  f.report = a.report;
  f.unit = a.unit;
  f.denDF = *a.denDF;
  q7vfcon(f);
  return true;
}

// Step 12: one run per free variance parameter, each storing its
// coefficient matrix at slot 15, then the pass at the fitted values that
// restores the fit's solutions.
void numerical_runs(AovArgs& a, int scale_flag, AovResult& res) {
  slot(a, ctl::debug_level) = 0;
  slot(a, ctl::npred_values) = 0;
  slot(a, ctl::run_mode) = 1;
  slot(a, ctl::extended_out) = -std::abs(slot(a, ctl::extended_out));
  vprt_("Calculating denominator DF\n");
  std::vector<double> fitted(a.gamma, a.gamma + a.ngamma);
  i64 p = a.kenadd;
  for (int k = a.nfactd + 1; k <= a.ngamma + 1; ++k, p += a.L) {
    if (k <= a.ngamma) {
      const double g = a.gamma[k - 1];
      if (k <= a.nfact && (g == 0.0 || g == a.dpmv)) continue;
      if (a.rgmstr[k - 1] >= 4) {
        a.rstore[p - 1] = a.dpmv;
        continue;
      }
      if (k != scale_flag) a.gamma[k - 1] = g * 1.0001;
      slot(a, ctl::dense_copy_pos) = int(p);
      a.rerun();
      a.gamma[k - 1] = g;
      *a.ifault = 0;  // a perturbed run's fault only leaves its block unused
    } else {
      slot(a, ctl::run_mode) = 0;
      slot(a, ctl::dense_copy_pos) = int(p);
      a.rerun();
      // The pass runs at the fitted values; its update is not taken.
      std::copy(fitted.begin(), fitted.end(), a.gamma);
      res.restore_fault = *a.ifault;
    }
  }
  slot(a, ctl::dense_copy_pos) = 0;
  res.reruns = true;
}

}  // namespace

AovResult q7vaovcalc(AovArgs& a) {
  AovResult res;
  const int nfactd = a.nfactd;
  int& denDF = *a.denDF;
  int& ssType = *a.ssType;

  // Step 1: nothing to test, or the term rank table never filled.
  if (slot(a, ctl::amap_pos) > 1) {
    bool any = false;
    for (int k = 0; k < nfactd && !any; ++k) any = a.df[k] != 0;
    const i64 p = slot(a, ctl::amap_pos);
    const bool unfilled = a.istore != nullptr && p <= a.nistore && a.istore[p - 1] == kUnfilled;
    if (!any || unfilled) return res;
  }

  // Step 2: the workspace that the df computation needs.
  const i64 q0 = std::min<i64>(a.nai, i64(a.ngamma) - nfactd + 1);
  if (a.free_words < (q0 + 2) * a.L) {
    denDF = 0;
    warn_table("Increase workspace to calculate denominator dedgrees of freedom.");
    const float reserved = float(a.free_words) * 8.0f / 1e6f;
    const float required = float((i64(a.ngamma) - nfactd + 3) * a.L) * 8.0f / 1e6f;
    vprt_("Reserved %gMb, approximately %gMb required.\n", double(reserved), double(required));
  }

  // Step 3: the DDF area for the algebraic method.
  if (denDF == 6 && a.ddf.prepare) a.ddf.prepare();

  // Step 4: the Wald matrix, a copy with its first column of scale and
  // estimates and room for the sweeps' pivot row.
  std::vector<double> wald;
  if (a.cinv != nullptr && a.neqd >= 1 && a.L == packed::size(a.neqd)) {
    try {
      wald.assign(a.cinv, a.cinv + a.L);
    } catch (const std::bad_alloc&) {
      wald.clear();
    }
    if (!wald.empty()) {
      wald[0] = a.sigma2;
      for (i64 i = 2; i <= a.neqd; ++i) wald[std::size_t(packed::pos(i, 1))] = a.estimates[i - 2];
    }
  }

  // Step 6: the incremental F values.
  const bool fixed_scale = a.LOCS2 >= 1 && a.LOCS2 <= a.ngamma && a.rgmstr[a.LOCS2 - 1] == 4;
  const double scale = a.nsect + a.ntrt > 2 || fixed_scale ? 1.0 : a.sigma2;
  for (int k = 0; k < nfactd; ++k)
    a.waldF[nfactd + k] = a.df[k] > 0 ? a.ss[k] / a.df[k] / scale : 0.0;

  // Step 7: the order of the term rank table, read before the conditional
  // tests write their marginality pattern over the table and its order
  // word with it.
  int ldpat = 0;
  rank_table(a, ldpat);

  // Step 8: the conditional tests.
  if (ssType > 0) {
    ssType = int(std::min<i64>(4 * (i64(a.nfact) + a.L + 1) + 12, 2000000000));
    if (!conditional_tests(a, wald)) ssType = 0;
    if (ssType == 0) warn_table("Adj-F values calculation aborted.");
  }

  // Step 9: the scale parameter that the numerical runs leave unperturbed.
  const int scale_flag = a.ntrt <= 1 && a.nsect <= 1 && a.LOCS2 >= 1 && a.LOCS2 <= a.ngamma &&
                                 a.gamma[a.LOCS2 - 1] == 1.0
                             ? a.LOCS2
                             : 0;

  // Step 10: the guards.
  if (denDF == 6 && slot(a, ctl::ddf_flag) < 0) {
    denDF = 0;
    warn_table("Insufficient workspace to calculate denominator df.");
    return res;
  }
  if (a.nai > 100) {
    denDF = 0;
    warn_table("Too many components to calculate denominator df.");
    return res;
  }

  // A single variance parameter: the residual df of every tested term (the
  // terms whose equations end before the last dense row).
  if ((denDF == 1 || denDF == 6) && a.nai <= 1) {
    if (a.kenadd < 1 || a.kenadd - 1 + 2 * i64(nfactd) > a.nrstore) {
      denDF = 0;
      return res;
    }
    i64 rows = 0;
    for (int t = 1; t <= nfactd; ++t) {
      rows += a.nlfact[t - 1];
      if (rows >= a.neqd) break;
      for (double* pairs : {a.rstore + (a.kenadd - 1), ssType > 0 ? a.ddfcon : nullptr}) {
        if (pairs == nullptr) continue;
        pairs[2 * (t - 1)] = 1.0;
        pairs[2 * (t - 1) + 1] = a.nedf;
      }
    }
    return res;
  }

  // Step 11: the algebraic method.
  if (denDF == 6) {
    if (!a.ddf) {
      denDF = 0;
      return res;
    }
    const double* w = wald.empty() ? nullptr : wald.data();
    a.ddf.run(2, false, kRelStep, w, scale_flag, ldpat);
    if (denDF != 0 && ssType > 0) a.ddf.run(1, false, kRelStep, w, scale_flag, ldpat);
    return res;
  }

  // Step 12: the numerical method.
  if (denDF == 1 && a.rerun) {
    // One block per candidate parameter and one for the fitted values.
    const i64 blocks = i64(a.ngamma) - nfactd + 1;
    if (a.kenadd < 1 || blocks < 1 || a.kenadd - 1 + blocks * a.L > a.nrstore) {
      denDF = 0;
      return res;
    }
    numerical_runs(a, scale_flag, res);
    if (res.restore_fault != 0 || !a.ddf) {
      denDF = 0;
      return res;
    }
    // The conditional tests first: ddfTable, which receives the pairs of
    // the incremental ones, shares its words with the first stored block.
    const double* w = wald.empty() ? nullptr : wald.data();
    if (ssType > 0) a.ddf.run(1, true, kRelStep, w, scale_flag, ldpat);
    if (denDF != 0) a.ddf.run(2, true, kRelStep, w, scale_flag, ldpat);
  }
  return res;
}

}  // namespace velmor
