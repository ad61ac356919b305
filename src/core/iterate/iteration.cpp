// One average-information iteration of the core as a sequence of steps over
// the state of one pass: the layout of the work array, the records'
// patterns and weights, the variance structures, the equations (data part
// and random terms), their order and absorption, the log-likelihood and its
// guard (which may repeat the pass), the record pass, and the AI matrix,
// scores and update; every return copies the control copy back.
// Routines: q7vitr, q7vitr_reset, q7vitr_set_store_lengths, abreak.
#include "core/iterate/iteration.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <new>
#include <vector>

#include "core/ai/ai_matrix.h"
#include "core/ai/crossproduct_store.h"
#include "core/ai/design_crossproducts.h"
#include "core/ai/g_scores.h"
#include "core/ai/r_scores.h"
#include "core/ai/spill_file.h"
#include "core/ai/wv_lists.h"
#include "core/ai/wv_random_terms.h"
#include "core/ai/xfa_solutions.h"
#include "core/base/bridge.h"
#include "core/base/control_slots.h"
#include "core/base/fault_codes.h"
#include "core/base/messages.h"
#include "core/base/scratch_budget.h"
#include "core/base/struc_records.h"
#include "core/base/zeroed_array.h"
#include "core/iterate/log_likelihood.h"
#include "core/iterate/pass_state.h"
#include "core/iterate/pass_steps.h"
#include "core/iterate/record_pass.h"
#include "core/iterate/saved_order.h"
#include "core/iterate/scratch_file.h"
#include "core/iterate/work_layout.h"
#include "core/linalg/sparse_store.h"
#include "core/linalg/symbolic_count.h"
#include "core/varstruct/formation.h"
#include "core/wald/ddf_support.h"

#include "core/mme/absorb.h"
#include "core/update/step_control.h"
#include "core/update/update.h"
#include "core/mme/data_part.h"
#include "core/mme/pattern_sums.h"
#include "core/mme/random_terms.h"
#include "core/order/order.h"

using velmor::Int32Slots;
using velmor::Int64Slots;
using velmor::ZeroedArray;
using i64 = std::int64_t;

namespace {

// Kept between calls (q7vitr_reset clears them at the start of a fit).
constexpr int kSlots = 70;
int AIOPT[kSlots];  // the control copy of aiopt
int IMPUTE[2];      // sampling range of the absorption (slots 13 and 35)
i64 LLP[12];        // starts of the ordering work areas
int comcount[5];    // counters of the record pass and the AI matrix
i64 AINVLEN = 0;    // length of ainv, which control-slot positions address
i64 LLAINVLEN = 0;  // length of llainv
i64 ORDERLX = 0;    // nodes of the built store that the equation order was made for
// The order area holds the order made on a pass of the first iteration, and
// no later iteration has run since: further passes of that iteration (a
// GLM's working-variate passes, a pass the guard repeats) keep it.
bool FIRST_ORDER_KEPT = false;

void clear_comcount() { std::fill(comcount, comcount + 5, 0); }

// A control vector shorter than these carries no prediction sizes (slots 20
// to 22) or no update flag (slot 26).
constexpr int kLengthWithPredictionSizes = 24;
constexpr int kLengthWithUpdateFlag = 30;

}  // namespace

void q7vitr_reset() {
  workspace_short_clear();
  std::fill(AIOPT, AIOPT + kSlots, 0);
  IMPUTE[0] = IMPUTE[1] = 0;
  std::fill(LLP, LLP + 12, i64(0));
  clear_comcount();
  AINVLEN = LLAINVLEN = 0;
  ORDERLX = 0;
  FIRST_ORDER_KEPT = false;
  q7vupd_reset();
  q7vscr_reset();
  q7vxxs_reset();
  itr::record_pass_reset();
}

void q7vitr_set_store_lengths(std::int64_t nreal, std::int64_t nint) {
  AINVLEN = std::max<i64>(0, nreal);
  LLAINVLEN = std::max<i64>(0, nint);
}

namespace itr {
namespace {

// A position in a control slot or an argument table that lies outside the
// array it addresses.
constexpr int kBadPosition = fault::kBadPosition;
// A structure larger than the records and the equations together.
constexpr int kStructureTooLarge = fault::kStructureMismatch;
// The largest magnitude of an autoregressive correlation that the structure
// step forms.
constexpr double kAr1Bound = 0.999;

// True when count words from the one-based position pos lie in a store of
// len words (nothing to read is always inside).
bool inside(i64 pos, i64 count, i64 len) { return count <= 0 || (pos >= 1 && pos - 1 + count <= len); }

// The argument tables that the pass indexes without further checks: the
// parameter of every term and of every residual section lies in gamma, the
// structures of every term and section among the structure records, and
// the sections' records among the records.
bool tables_in_range(PassState& ps) {
  if (ps.nfact < 0 || ps.nfact > ps.ngamma || ps.nsect < 0 || ps.nspat < 0 ||
      (ps.nstruc > 0 && ps.lstruc < 16))
    return set_fault(ps, kBadPosition);
  for (int t = 0; t < ps.nfact; ++t) {
    const int ty = ps.tyfact[t];
    if (ty <= 0) continue;
    if (ty <= 10000) {
      if (ty > ps.ngamma) return set_fault(ps, kBadPosition);
    } else if (ty % 10000 < 1 || i64(ty % 10000) + ty / 10000 - 1 > ps.nstruc) {
      return set_fault(ps, kBadPosition);
    }
  }
  // A structure serves a residual section (its dimension divides the
  // section's records) or a term (at most its equations): a larger one
  // does not match the data, and would size the builders' scratch.
  for (int k = 1; k <= ps.nstruc; ++k)
    if (field(ps.struc, ps.lstruc, k, 1) > std::max(ps.neq, ps.nrow)) return set_fault(ps, kStructureTooLarge);
  i64 records = 0;
  for (int s = 0; s < ps.nsect; ++s) {
    const int n = ps.nrsect[3 * s], gpos = ps.nrsect[3 * s + 1], first = ps.nrsect[3 * s + 2];
    if (gpos > ps.ngamma) return set_fault(ps, kBadPosition);
    if (n <= 0) continue;
    records += n;
    if (records > ps.nrow || first < 1 || i64(first) + std::max(ps.nspat, 1) - 1 > ps.nstruc)
      return set_fault(ps, kBadPosition);
  }
  return true;
}

// Start of a pass: loglik and det cleared, AIOPT reloaded from aiopt, the
// slots that the pass keeps, the trace channel.
void start_pass(PassState& ps) {
  workspace_short_clear();
  ps.loglik = 0.0;
  ps.det = 0.0;
  std::fill(AIOPT, AIOPT + kSlots, 0);
  std::copy(ps.aiopt, ps.aiopt + ps.call.nopt, AIOPT);
  ps.M = ps.S(ctl::order_method);
  ps.SLOW = ps.S(ctl::slow);
  IMPUTE[0] = ps.S(ctl::impute_first);
  IMPUTE[1] = ps.S(ctl::impute_second);
  ps.diagnostics = ps.S(ctl::diagnostics) == 1;
  ps.weights_at = ps.S(ctl::weights_pos);
  ps.unit = ps.naiopt >= ctl::trace_channel ? ps.S(ctl::trace_channel) : kTraceChannel;
  if (ps.progress) {
    TraceLine t;
    t.text(" AIOPT");
    for (int k = 1; k <= kSlots; ++k) t.I(6, AIOPT[k - 1]);
    t.put(ps.unit);
  }
  if (ps.naiopt < kLengthWithPredictionSizes)
    ps.S(ctl::npred_values) = ps.S(ctl::pred_size1) = ps.S(ctl::pred_size2) = 0;
  if (ps.naiopt < kLengthWithUpdateFlag) ps.S(ctl::update_flag) = 1;
  ps.prevbase = ps.wklen - ps.S(ctl::order_offset);
  ps.ainv_length = AINVLEN;
  ps.ifault = 0;
  if (ps.neqd < 1) ps.neqd = 1;
}

// After a step that ended the pass: fault 6 that the step left unnamed is
// the named step's (at least one word short). Returns false.
bool named_short(PassState& ps, const char* step) {
  if (ps.ifault == kShortOfSpace && workspace_short().step == nullptr) short_of_words(ps, step, 1);
  return false;
}

// The regions of the work array, the scale parameter, the working-variate
// map and nwv, and the space checks; the score area cleared and the bound of
// the structure step kept at most 0.999.
bool lay_out_work(PassState& ps) {
  Layout& lay = ps.lay;
  top_regions(lay, ps.wklen, ps.nainv, ps.nstruc, ps.ngamma, ps.neq);
  if (lay.b10 < 1) return short_of_words(ps, "the layout of the work array", 1 - lay.b10);
  if (lay.b10 - 1 + ps.ngamma > lay.L) return set_fault(ps, kShortOfSpace);
  ps.K = scale_parameter(ps.nsect, ps.nrsect, ps.nfact, ps.tgamma, ps.gamma, ps.rgmstr);
  ps.wvmap = ps.iwork + 2 * (lay.b10 - 1);
  ps.nwv = wv_map(ps.ngamma, ps.gamma, ps.dpmv, ps.nfact, ps.K, ps.wvmap);
  const int P = ps.S(ctl::npred_values);
  const bool room = lower_regions(lay, ps.nrow, ps.nwv, ps.neq, ps.nstruc, ps.struc, ps.lstruc, P, ps.ntrt,
                                  ps.nainv, ps.lcainv);
  if (ps.progress) {
    TraceLine t;
    t.text("LenWK set to").I(12, lay.lenwk).I(8, ps.nwv).I(8, ps.ngamma).I(10, ps.neq);
    t.put(ps.unit);
  }
  if (!room) return short_of_words(ps, "the layout of the work array", 5 * i64(ps.neq) + 1 - lay.top);
  std::fill(&ps.W(lay.b4), &ps.W(lay.b4) + ps.nstruc + 2 * i64(ps.ngamma), 0.0);
  double& bound = ps.OV(ctl::struct_bound);
  // An autoregressive correlation of 0.98 to 0.999 is an estimate like any
  // other (growth curves reach it); the update's own restraint keeps a
  // correlation below 1.
  if (bound <= 0.0 || bound > kAr1Bound) bound = kAr1Bound;
  ps.TOP = lay.top;
  ps.order = ps.iwork + 2 * (lay.b8 - 1);
  return true;
}

// A group of records whose weight is not positive (a missing weight comes
// as the missing-value code) is treated as weight zero: it takes no part,
// so it leaves its trait pattern (index 0, the pattern's count one less) and
// its pattern's log-determinant and traces no longer count it. Record
// weights of a plain diagonal only, read as q7vemc reads them (the first
// row of each group); the pattern table lies at words T - 5P + 1 .. T.
bool drop_unweighted_groups(PassState& ps, i64 T) {
  if (ps.weights_at <= 0 || ps.nainv < 1 || ps.lcainv[1] != 8 || ps.lcainv[4] >= 2 || ps.necode < 1) return true;
  const int groups = ps.nrow / ps.ntrt;
  if (groups < 1) return true;
  if (!inside(ps.weights_at, (i64(groups) - 1) * ps.ntrt + 1, AINVLEN)) return set_fault(ps, kBadPosition);
  const Int32Slots patidx(ps.iwork + 2 * (ps.X - 1));
  const Int64Slots area(ps.work);
  const i64 P = ps.necode;
  for (int g = 1; g <= groups; ++g) {
    const double w = ps.ainv[ps.weights_at - 1 + i64(g - 1) * ps.ntrt];
    const int pat = patidx.get(g - 1);
    if (w > 0.0 || pat < 1 || pat > P) continue;
    const i64 countword = T - 5 * P + 5 * i64(pat) - 4 + 1;  // word 2 of the entry
    area.set(countword - 1, area.get(countword - 1) - 1);
    patidx.set(g - 1, 0);
  }
  return true;
}

// Iteration 1: the term chains of the order area and, for multivariate
// data, the trait patterns. The pattern codes of the groups (one 32-bit
// integer per group of ntrt records) take the words X .. TOP and the pattern
// table lies below X, with the per-pattern weights below it; without
// patterns one word below TOP holds the weight sum.
bool lay_out_patterns(PassState& ps) {
  if (ps.iter > 1) FIRST_ORDER_KEPT = false;
  if (ps.iter == 1) {
    if (ps.progress) q7vtme(0, " Getting Started");
    // The term chains of a pass that keeps the order made earlier in this
    // iteration would overwrite that order with the order of the terms: the
    // passes after it would eliminate the last-listed term first, whatever
    // its fill.
    const bool kept = FIRST_ORDER_KEPT && ps.M >= 0 && ps.prevbase == ps.lay.b8 && ps.reorder == 0;
    if (!kept) q7vmor(ps.nfact, ps.nlfact, ps.order, nullptr, ps.tyfact);
    ps.necode = 0;
  }
  ps.X = ps.ntrt < 2 ? ps.TOP + 1 : ps.TOP - (i64(ps.nrow) / ps.ntrt) / 2;
  const char* const patterns = "the table of trait patterns";
  if (ps.X < 1) return short_of_words(ps, patterns, 1 - ps.X);
  if (ps.iter == 1 && ps.ntrt > 1) {
    const i64 T = ps.X - 1;
    if (q7vemv(ps.yxz, ps.keyd, nullptr, ps.ntrt, Int64Slots(ps.work), T, ps.necode, ps.iwork + 2 * (ps.X - 1),
               ps.dpmv, ps.nsect, ps.nrsect) != 0) {
      // Short of room once the table reaches the area (at least one entry
      // more than it holds).
      if (ps.ntrt <= 62 && 5 * (i64(ps.necode) + 1) > T) return short_of_words(ps, patterns, 5 * (i64(ps.necode) + 1) - T);
      return set_fault(ps, kShortOfSpace);
    }
    if (!drop_unweighted_groups(ps, T)) return false;
  }
  ps.patbase = ps.X;  // pattern table (5 words per pattern) from here
  ps.wsumword = 0;
  if (ps.necode >= 1) {
    ps.patbase = ps.X - 5 * i64(ps.necode);
    const i64 reals = ps.patbase - ps.necode;
    ps.TOP = reals - 1;
    if (ps.TOP < 1) return short_of_words(ps, patterns, 1 - ps.TOP);
    if (ps.weights_at > 0) {
      const int groups = ps.nrow / ps.ntrt;
      if (groups > 0 && !inside(ps.weights_at, (i64(groups) - 1) * ps.ntrt + 1, AINVLEN))
        return set_fault(ps, kBadPosition);
      q7vemc(ps.iwork + 2 * (ps.X - 1), groups, ps.ainv + ps.weights_at - 1,
             ps.ntrt, &ps.W(reals), ps.necode);
    }
  } else {
    ps.wsumword = ps.TOP;
    ps.W(ps.TOP) = 0.0;
    ps.TOP -= 1;
  }
  return true;
}

// Whether section s forms its inverse residual row by row (q7vxxs's
// general rows): several structures, or one that is neither the identity
// nor a known diagonal.
bool general_rows(const PassState& ps, int s) {
  if (ps.nspat > 1) return true;
  const int sres = ps.nrsect[3 * (s - 1) + 2];
  if (sres < 1 || sres > ps.nstruc) return false;
  const int model = field(ps.struc, ps.lstruc, sres, 3);
  if (model == 0) return false;
  return !(model < 0 && -model <= ps.nainv && ps.lcainv[5 * i64(-model - 1) + 1] == 8);
}

// Per-record weights from ainv at slot 8: their square roots below TOP
// (from word O + 1), their sum and the log sum of the roots of the rows
// that take part; in the packed form only their sum. Counts the
// non-positive ones into slot 18.
bool store_record_weights(PassState& ps) {
  double wsum = 0.0, logsum = 0.0;
  int nonpos = 0;
  i64 O = 0;
  const int wslot = ps.weights_at;
  if (wslot > 0 && ps.nainv >= 1) {
    const int n = ps.lcainv[0];
    if (ps.lcainv[4] < 2) {
      const i64 len = i64(ps.nrow) * ps.ntrt;
      ps.TOP -= len;
      if (ps.TOP <= 0) return short_of_words(ps, "the record weights", 1 - ps.TOP);
      const i64 TOP = ps.TOP;
      const int m = int(std::min<i64>(n, len));
      // The log sum counts the rows that enter the residual's
      // log-determinant: a missing response's row only when the
      // missing-response factor keeps it.
      // Only the sections whose inverse residual is formed row by row
      // (general rows) take the weights through their roots; the others hold
      // them in a known diagonal, whose log-determinant counts them.
      // A multi-trait section takes each record's present traits (its
      // trait pattern): a missing response is outside it, imputed or not.
      const bool imputed = ps.S(ctl::missing_imputed) > 0 && ps.necode < 1;
      if (!inside(wslot, m, AINVLEN)) return set_fault(ps, kBadPosition);
      int sect = 0;
      i64 sect_end = 0;
      bool general = false;
      for (int j = 1; j <= m; ++j) {
        while (j > sect_end && sect < ps.nsect) {
          ++sect;
          sect_end += std::max(0, ps.nrsect[3 * (sect - 1)]);
          general = general_rows(ps, sect);
        }
        const double given = ps.ainv[wslot + j - 2];
        double w = given;
        const bool general_row = general && j <= ps.nrow && j <= sect_end;
        const bool missing = general_row && ps.yxz[ps.keyd.get(j - 1)] == ps.dpmv;
        // A missing response of a correlated residual is taken by its
        // equation of the missing-response factor, whatever its weight; a
        // weight that is not positive would empty that equation, so the
        // record keeps weight 1.
        if (!(w > 0) && imputed && missing) w = 1.0;
        if (w > 0) {
          ps.W(TOP + j) = std::sqrt(w);
          if (general_row && (imputed || !missing)) logsum += std::log(std::sqrt(w));
        } else {
          ps.W(TOP + j) = 0.0;
          ++nonpos;
        }
        wsum += given;
      }
      for (i64 j = m + 1; j <= len; ++j) ps.W(TOP + j) = 0.0;
      O = TOP;
    } else {
      if (!inside(wslot, std::max(1, 2 * n - 1), AINVLEN)) return set_fault(ps, kBadPosition);
      wsum = ps.ainv[wslot - 1];
      for (int k = 0; k <= n - 2; ++k) {
        const double a = ps.ainv[wslot + 2 * k], b = ps.ainv[wslot + 2 * k + 1];
        wsum += b - a * a;
      }
      const int* struc = ps.struc;
      const int lstruc = ps.lstruc;
      const int s = ps.nsect >= 1 ? ps.nrsect[2] : 0;
      if (s >= 1 && ps.lcainv[4] == field(struc, lstruc, s, 1) && field(struc, lstruc, s, 3) == 9) {
        const int first = field(struc, lstruc, s, 4);
        for (int q = 0; q < field(struc, lstruc, s, 2) && first >= 1; ++q) ps.rgmstr[first - 1 + q] = 4;
      }
    }
  }
  if (ps.wsumword > 0) ps.W(ps.wsumword) = wsum;
  ps.wsum = wsum;
  ps.logsum = logsum;
  ps.nonpos = nonpos;
  ps.O = O;
  ps.S(ctl::nonpos_weights) = nonpos;
  return true;
}

// The denominator-df work array of slot 42, of order neq (plus nrow with
// spatial or several residual sections, plus nrow again when the first
// section's structure has parameters); below order 10000 only. When it
// cannot be had, slot 42 is cleared and the fit goes on without it.
i64 ddf_order(const PassState& ps) {
  i64 m = (ps.nspat > 1 || ps.nsect > 1) ? i64(ps.neq) + ps.nrow : ps.neq;
  const int s = ps.nsect >= 1 ? ps.nrsect[2] : 0;
  if (s >= 1 && field(ps.struc, ps.lstruc, s, 2) > 0) m += ps.nrow;
  return m;
}

void allocate_ddf(PassState& ps) {
  if (ps.S(ctl::ddf_flag) <= 0) return;
  const i64 m = ddf_order(ps);
  bool ok = m < 10000;
  if (ok) {
    try {
      ps.call.ddf.assign(std::size_t(m * (m + 1) / 2), 0.0);
    } catch (const std::bad_alloc&) {
      ok = false;
      if (ps.diagnostics) TraceLine().text(" Error: out of memory forming DDF").I(12, m).put(ps.unit);
    }
  }
  if (!ok) {
    ps.S(ctl::ddf_flag) = 0;
    if (ps.naiopt >= ctl::ddf_flag) ps.aiopt[ctl::ddf_flag - 1] = 0;
    q7verror("Failed to allocated Space for DDF calcs", 2);
  }
}

// The variance structures for the current parameters (q7vvsf); slot 10
// takes its count of modified unstructured matrices.
bool form_structures(PassState& ps) {
  ps.S(ctl::us_modified) = 0;
  const Layout& lay = ps.lay;
  int uscount = 0;
  int& nrotcon = ps.nrotcon;
  nrotcon = 0;
  const int nresid = ps.nsect * ps.nspat;
  const double weightword = ps.wsumword > 0 ? ps.W(ps.wsumword) : 0.0;
  const double slot4v = ps.diagnostics ? 1.0 : 0.0;
  q7vvsf(ps.nstruc, ps.struc, ps.lstruc, ps.gamma, ps.pgamma, ps.ngamma, ps.work, Int64Slots(ps.work), ps.TOP,
         ps.parmap, ps.strucmap, ps.nainv, ps.lcainv, &ps.W(lay.b1), ps.ainv, ps.llainv, ps.rgmstr, ps.tgamma,
         ps.gequal, &ps.W(lay.b2), &ps.W(lay.b3), ps.iwork + 2 * (ps.patbase - 1),
         ps.necode, ps.S(ctl::df_adjust), ps.OV(ctl::df_weight), ps.weights_at, weightword, ps.ntrt,
         &ps.W(lay.c1), &ps.W(lay.b7), nresid, ps.nsect, ps.S(ctl::ai_loadings), ps.S(ctl::struct_flag),
         ps.OV(ctl::struct_bound), ps.OV(ctl::loglik_change), nrotcon, ps.reorder, ps.iter, ps.dpmv,
         ps.progress ? 1 : 0, slot4v, uscount, ps.ifault, ps.unit);
  if (ps.ifault != 0) return named_short(ps, "the variance structures");
  ps.S(ctl::us_modified) = uscount;
  return true;
}

// The equation store in its start state in words 1 .. TOP, the quadratic
// block of slot 11 copied into the dense block, optvec slot 8 added to y'y,
// and the weights' log sum of the sections of general rows taken from loglik.
bool set_up_store(PassState& ps) {
  Store& st = ps.st;
  if (!setup_store(st, ps.work, ps.iwork, ps.TOP, ps.neqd, ps.neq, ps.nfact, ps.nlfact, ps.submds, ps.submod)) {
    // Room for the dense block and the nodes of the empty rows with their
    // per-equation places (work_layout.cpp).
    const i64 ndense = i64(ps.neqd) * (ps.neqd + 1) / 2;
    const i64 need = std::max(5 * ndense + ps.neq + 1, ndense + 1 + 2 * (2 * i64(ps.neq) - ps.neqd + 1));
    return short_of_words(ps, "the equation store", need - ps.TOP);
  }
  if (st.maxlx >= i64(INT_MAX)) return set_fault(ps, kShortOfSpace);
  ps.pairs = node_pairs(ps.iwork, st);
  const int quad = ps.S(ctl::quad_block_pos);
  if (quad > 0) {
    const int levels = ps.nlfact[0];
    const i64 Q = i64(levels + 1) * (levels + 2) / 2;
    if (levels > 6 || Q > st.ndense) return set_fault(ps, kQuadBlockTooLarge);
    if (!inside(quad, Q, AINVLEN)) return set_fault(ps, kBadPosition);
    std::copy(ps.ainv + quad - 1, ps.ainv + quad - 1 + Q, ps.work);
  }
  ps.W(1) += ps.OV(ctl::ypy_add);
  // The weights of the sections of general rows (store_record_weights).
  ps.loglik -= 2.0 * ps.logsum;
  return true;
}

// The largest structure dimension (at least 1) and the sum of the
// dimensions: the sizes of the builders' scratch.
struct StructureSizes {
  int maxdim = 1;
  i64 dimsum = 0;
};
StructureSizes structure_sizes(const PassState& ps) {
  StructureSizes z;
  for (int k = 0; k < ps.nstruc; ++k) {
    z.maxdim = std::max(z.maxdim, field(ps.struc, ps.lstruc, k + 1, 1));
    z.dimsum += std::max(0, field(ps.struc, ps.lstruc, k + 1, 1));
  }
  return z;
}

// The largest block that the random-term steps handle at once: a term's
// equations, or the product of the dimensions of its structures (a
// structure shared by grouped terms covers all of their levels), at most
// the equations.
i64 largest_term_block(const PassState& ps) {
  i64 m = 1;
  for (int t = 0; t < ps.nfact; ++t) {
    m = std::max<i64>(m, ps.nlfact[t]);
    const int ty = ps.tyfact[t];
    if (ty <= 10000) continue;
    // No block is larger than the equations (a product that is does not
    // fit its terms, which the steps report).
    i64 n = 1;
    for (int j = 0; j < ty / 10000 && n <= ps.neq; ++j)
      n *= std::max(1, field(ps.struc, ps.lstruc, ty % 10000 + j, 1));
    m = std::max(m, std::min<i64>(n, ps.neq));
  }
  return m;
}

// The sums of the fit's trait patterns when this pass's data part may come
// from them instead of the records: one multivariate section of whole
// units, its residual an identity over the units (model code 0) times the
// trait matrix, no record weights (every GLM or GLMM pass has them), no
// imputed responses, no denominator-df area (whose outlier rows need the
// records), and the records not forced (VELMOR_RECORD_PATH). Null: the
// records.
const psums::PatternSums* grouped_sums(const PassState& ps) {
  if (psums::record_path_forced() || ps.ntrt < 2 || ps.necode < 1 || ps.nsect != 1 || ps.nspat > 2) return nullptr;
  if (ps.weights_at > 0 || ps.O != 0 || ps.S(ctl::missing_imputed) > 0 || !ps.call.ddf.empty() ||
      ps.S(ctl::ddf_flag) > 0)
    return nullptr;
  const int n = ps.nrsect[0], s1 = ps.nrsect[2];
  if (n <= 0 || n % ps.ntrt != 0 || s1 < 1 || s1 + 1 > ps.nstruc) return nullptr;
  if (field(ps.struc, ps.lstruc, s1, 3) != 0) return nullptr;
  const psums::SumsRequest rq{ps.yxz, ps.kyxz, ps.keyd, ps.nsect, ps.nrsect, ps.neq, ps.ntrt, ps.necode,
                              ps.iwork + 2 * (ps.X - 1), ps.dpmv};
  return psums::pattern_sums_for(rq, psums::Limit::kAny);
}

bool finish_data_part(PassState& ps);

// The data sums of every residual section in turn (q7vxxs), each weighted
// by its inverse residual structure; dnodf counts the records that add no
// degree of freedom. A multivariate section of the class of grouped_sums
// takes its sums from the fit's pattern sums (q7vxxs_sums).
bool add_data_part(PassState& ps) {
  Store& st = ps.st;
  const StructureSizes z = structure_sizes(ps);
  const std::vector<double>& ddf = ps.call.ddf;
  const bool keep_missing = ps.S(ctl::missing_imputed) > 0;
  const psums::PatternSums* sums = grouped_sums(ps);
  const psums::LowerPlan* plan = sums != nullptr ? psums::lower_plan() : nullptr;
  // A univariate fit whose records' sums serve: every section at once.
  if (const psums::PatternSums* rs = ps.ntrt == 1 ? univariate_sums(ps) : nullptr) {
    const psums::LowerPlan* rplan = psums::record_lower_plan();
    int nleft = 0;
    if (rplan != nullptr &&
        q7vxxs_record_sums(*rs, *rplan, ps.work, ps.pairs, st.maxlx, st.lx, ps.neqd, int(st.ndense),
                           ps.pairs + 2 * st.noff, ps.neq, ps.nsect, ps.nrsect, ps.struc, ps.lstruc, ps.gamma,
                           ps.ngamma, ps.loglik, &ps.W(ps.lay.b2), nleft, ps.ifault)) {
      if (ps.ifault != 0) return named_short(ps, "the data part of the equations");
      ps.dnodf += nleft;
      if (ps.progress) {
        TraceLine().text(" Data part from record sums").I(12, i64(rs->m.size())).put(ps.unit);
        TraceLine t;
        t.text("SSP IS NR LX MX %").I(6, ps.nsect).I(10, ps.nrow).I(12, st.lx).I(12, st.maxlx);
        t.F(8, 2, st.maxlx > 0 ? 100.0 * double(st.lx) / double(st.maxlx) : 0.0);
        t.put(ps.unit);
      }
      return finish_data_part(ps);
    }
  }
  int rows_before = 0;
  for (int s = 1; s <= ps.nsect; ++s) {
    const int n = ps.nrsect[3 * (s - 1)];
    if (n <= 0) continue;
    int nleft = 0;
    const int s1 = ps.nrsect[3 * (s - 1) + 2];
    const int gpos = ps.nrsect[3 * (s - 1) + 1];
    const double scale = gpos >= 1 ? ps.gamma[gpos - 1] : 1.0;
    // Scratch sized for the largest case (rows of the residual structure),
    // which a section with one scale per record leaves untouched.
    ZeroedArray<double> zval(std::size_t(ps.neq) + 1);
    ZeroedArray<double> rscr(std::size_t(std::max(n, z.maxdim)) + 2 * std::size_t(z.maxdim) + 2);
    ZeroedArray<std::int32_t> zcols(std::size_t(ps.neq) + 2), zlink(2 * (std::size_t(ps.neq) + 2));
    ZeroedArray<int> wints(std::size_t(z.dimsum) + std::size_t(z.maxdim) + 2);
    const bool outl = !ddf.empty() && (ps.nspat > 1 || ps.nsect > 1);
    const bool from_sums =
        plan != nullptr && q7vxxs_sums(*sums, *plan, ps.work, ps.pairs, st.maxlx, st.lx, ps.neqd, int(st.ndense),
                                       ps.pairs + 2 * st.noff, s1, ps.neq, ps.struc, ps.lstruc, ps.gamma, ps.loglik,
                                       &ps.W(ps.lay.b2), scale, ps.ntrt, Int64Slots(&ps.W(ps.patbase)), nleft,
                                       ps.lcainv, ps.ainv, ps.llainv, wints.data(), ps.ifault);
    if (!from_sums) {
      q7vxxs(ps.yxz, ps.kyxz, nullptr, ps.work, ps.pairs, ps.pairs, st.maxlx, st.lx, ps.neqd, int(st.ndense),
             ps.keyd + rows_before, ps.pairs + 2 * st.noff, n, s1, ps.neq, ps.nspat, ps.struc, ps.strucmap,
             ps.lstruc, ps.nstruc, ps.gamma, ps.dpmv, zval.data(), rscr.data(), Int32Slots(zcols.data()),
             Int32Slots(zlink.data()), ps.loglik, &ps.W(ps.lay.b2), scale, ps.ntrt, ps.necode,
             Int64Slots(&ps.W(ps.patbase)), ps.iwork + 2 * (ps.X - 1), ps.O, nleft, &keep_missing, ps.lcainv, ps.ainv,
             ps.llainv, wints.data(), nullptr, nullptr, outl, ddf.empty() ? nullptr : ps.call.ddf.data(), nullptr,
             rows_before, ps.progress ? 1 : 0, ps.ifault, ps.unit);
    }
    if (ps.ifault != 0) return named_short(ps, "the data part of the equations");
    ps.dnodf += nleft;
    if (from_sums && ps.progress)
      TraceLine().text(" Data part from pattern sums").I(12, i64(sums->m.size())).put(ps.unit);
    if (ps.progress) {
      TraceLine t;
      t.text("SSP IS NR LX MX %").I(6, s).I(10, rows_before + n).I(12, st.lx).I(12, st.maxlx);
      t.F(8, 2, st.maxlx > 0 ? 100.0 * double(st.lx) / double(st.maxlx) : 0.0);
      t.put(ps.unit);
    }
    rows_before += n;
  }
  return finish_data_part(ps);
}

// The close of the data part: the store's room for the ordering, the
// response's sum of squares.
bool finish_data_part(PassState& ps) {
  Store& st = ps.st;
  // Rows that the ordering has no room for: three times them.
  if (st.lx > st.maxlx / 3)
    return short_of_words(ps, "the data part of the equations",
                          st.ndense + 1 + kWordsPerNode * 3 * st.lx - ps.TOP);
  if (ps.progress) q7vtme(0, " SSP formed");
  ps.yy = ps.W(1);
  if (ps.W(1) < 1e-10) q7vcormsg("There is no Variance: Job may fail.", 1);
  return true;
}

// The scale parameter becomes its working-variate number; the df set-up;
// the rows of the random terms' inverse variance matrices (q7vxxg), which
// also tells whether extended factor-analytic factor equations exist.
bool add_random_terms(PassState& ps) {
  Store& st = ps.st;
  if (ps.K >= 1 && ps.K <= ps.ngamma) ps.K = store::Pairs(ps.wvmap).first(ps.K);
  if (ps.S(ctl::ddf_flag) > 0)
    q7vkac(ps.work, ps.pairs, ps.call.ddf.data(), ps.neqd, ps.neq, int(ddf_order(ps)), ps.unit);
  const StructureSizes z = structure_sizes(ps);
  const i64 maxterm = largest_term_block(ps);
  ZeroedArray<int> wints(std::size_t(z.dimsum) + 2);
  ZeroedArray<double> scr26(2 * std::size_t(z.maxdim) + 2), scr27(std::size_t(maxterm) + 2);
  if (q7vxxg(ps.work, ps.pairs, ps.pairs, st.maxlx, st.lx, ps.neqd, int(st.ndense), ps.neq, ps.nfact, ps.nlfact,
             ps.submds, ps.submod, ps.gamma, ps.ngamma, ps.tyfact, ps.struc, ps.lstruc, ps.nstruc, ps.nainv,
             ps.lcainv, ps.ainv, ps.llainv, wints.data(), ps.parmap, ps.strucmap, scr26.data(), scr27.data(),
             ps.xfaflag, ps.progress ? 1 : 0, ps.ifault, ps.unit) != 0 ||
      ps.ifault != 0)
    return named_short(ps, "the equations of the random terms");
  if (ps.progress) q7vtme(0, " Q7VXXG formed");
  return true;
}

// Run mode 4 and above on iteration 1: the equations solved iteratively in
// place of the absorption, the residuals of the records; the call ends.
void solve_iteratively(PassState& ps) {
  ps.nedf = ps.nrow;
  itr::step_q7vslv(ps);
  std::fill(ps.ai, ps.ai + i64(ps.nwv) * (ps.nwv + 1) / 2, 0.0);
  residuals_of_records(ps);
  std::copy(ps.gamma, ps.gamma + ps.ngamma, ps.pgamma);
  std::fill(ps.vcoeff, ps.vcoeff + ps.neq, 0.0);
}

// Ordering options of a nested block (slots 28 to 30): for a term of two
// structures its two dimensions, else the block's columns from its rows.
void set_nested_block(PassState& ps) {
  if (ps.S(ctl::nest_first) <= 0 || ps.S(ctl::nest_cols) < 1 || ps.S(ctl::nest_cols) > ps.nfact) return;
  const int t = ps.S(ctl::nest_cols), c = ps.tyfact[t - 1];
  if (c / 10000 == 2) {
    const int s = c % 10000;
    if (s >= 1 && s + 1 <= ps.nstruc) {
      ps.S(ctl::nest_rows) = field(ps.struc, ps.lstruc, s, 1);
      ps.S(ctl::nest_cols) = field(ps.struc, ps.lstruc, s + 1, 1);
    }
  } else if (ps.S(ctl::nest_rows) != 0) {
    ps.S(ctl::nest_cols) = ps.nlfact[t - 1] / ps.S(ctl::nest_rows);
  }
}

// The first word of the store's node pairs when the free bottom area ends
// at word top (setup_store).
i64 store_issp(const PassState& ps, i64 top) { return ps.st.ndense + 1 + (top - ps.st.ndense - 1) / 2; }

// The words the ordering may use above the nodes in use (Sroom), and
// whether the workspace has its room: enough of those words, and two work
// areas of neq words in the value half above the nodes. With top: for a free
// bottom area ending there, and room for an ordering that takes `nodes`
// words of Sroom.
i64 order_room(const PassState& ps, i64 top) { return (top - ps.st.lx) - (store_issp(ps, top) + ps.neq); }
i64 order_room(const PassState& ps) { return order_room(ps, ps.TOP); }
bool order_fits(const PassState& ps, i64 top, i64 nodes) {
  const Store& st = ps.st;
  const i64 Sroom = order_room(ps, top), issp = store_issp(ps, top);
  const bool areas = issp - 1 - (st.ndense + st.lx) >= 2 * i64(ps.neq) && issp >= st.ndense + st.lx + nodes;
  return Sroom >= std::max({2 * st.lx, 3 * ps.lay.lenwk, nodes}) && Sroom < i64(INT_MAX) && areas;
}
bool order_fits(const PassState& ps) { return order_fits(ps, ps.TOP, 0); }

// Fault 6 for the ordering: the work array that gives it its room, for an
// ordering that takes `nodes` words.
bool order_short(PassState& ps, i64 nodes) {
  i64 lo = ps.TOP, hi = ps.TOP + 16;
  while (!order_fits(ps, hi, nodes)) {
    if (order_room(ps, hi) >= i64(INT_MAX)) return set_fault(ps, kShortOfSpace);
    lo = hi;
    hi = ps.TOP + 2 * (hi - ps.TOP);
  }
  while (hi - lo > 1) {
    const i64 mid = lo + (hi - lo) / 2;
    if (order_fits(ps, mid, nodes)) hi = mid; else lo = mid;
  }
  return short_of_words(ps, "the equation order", hi - ps.TOP);
}

// The words of room an ordering of the store needs when the one made in the
// workspace failed: the ordering again in areas of its own, with room
// growing by half from the room it had until it succeeds (as long as the
// memory is granted), then bisected to within a fortieth; the room it takes
// depends on the room it has, so what it used is no measure. 0 when it
// fails with sixteen times the room too (a fault of another kind), or the
// memory is refused.
i64 order_need(const PassState& ps, int code, const int* eqhigh, int nhigh) {
  const Store& st = ps.st;
  const i64 neq = ps.neq;
  ZeroedArray<double> area;
  auto fits = [&](i64 sc) {
    const i64 words = sc + 4 * (neq + 1) + 1;
    if (sc >= i64(INT_MAX) || !velmor::scratch_fits(8.0 * double(words)) || !area.allocate(std::size_t(words)))
      return -1;
    const Int32Slots lnode(area.data()), iw = lnode + 2 * (sc + 1), isz = iw + 2 * (neq + 1),
        eqpos = isz + 2 * (neq + 1), mark = eqpos + 2 * (neq + 1);
    int lxc = int(st.lx), ifault = 0;
    const int cap = int(sc);
    order_equations(ps.work + st.ndense, ps.pairs, lnode, lxc, cap, iw, isz, eqpos, mark, ps.neqd, ps.neq,
                    ps.nlfact, ps.nfact, ps.tyfact, ps.struc, ps.lstruc, ps.nstruc, nhigh, eqhigh, code,
                    &ps.S(ctl::nest_first), false, ps.unit, ifault);
    return ifault == 0 && lxc <= cap ? 1 : 0;
  };
  const i64 room = std::max({order_room(ps), 2 * st.lx, 3 * ps.lay.lenwk});
  i64 lo = order_room(ps), hi = room;
  for (;;) {
    const int ok = fits(hi);
    if (ok < 0) return 0;
    if (ok > 0) break;
    lo = hi;
    hi += hi / 2 + 1;
    if (hi > 16 * room) return 0;
  }
  while (hi - lo > std::max<i64>(16, hi / 40)) {
    const i64 mid = lo + (hi - lo) / 2;
    const int ok = fits(mid);
    if (ok < 0) break;
    if (ok > 0) hi = mid; else lo = mid;
  }
  return hi;
}

// Makes the equation order into the order area (or reads it from the saved
// order file when filecase), after checking the room the ordering needs.
bool make_order(PassState& ps, bool filecase) {
  Store& st = ps.st;
  const Layout& lay = ps.lay;
  const i64 Sroom = order_room(ps);
  if (ps.progress) {
    TraceLine t;
    t.text("LSSP LX MAXLX % NWV LENWK LBEQ LBEQAD ").I(12, st.ndense).I(12, st.lx).I(12, Sroom);
    t.F(8, 2, Sroom > 0 ? 100.0 * double(st.lx) / double(Sroom) : 0.0).I(6, ps.nwv).I(10, lay.lenwk);
    t.I(12, lay.b8).I(12, ps.wklen - ps.S(ctl::order_offset)).text(" % space");
    t.put(ps.unit);
  }
  const int code = ps.M < 0 ? -ps.M : ps.M;
  const int nhigh = ps.S(ctl::eqhigh_count);
  const int hstart = std::max(ps.S(ctl::eqhigh_start), 1);
  if (nhigh > 0 && !inside(hstart, nhigh, LLAINVLEN)) return set_fault(ps, kBadPosition);
  const int* eqhigh = ps.llainv && LLAINVLEN >= hstart ? ps.llainv + hstart - 1 : nullptr;
  if (!order_fits(ps)) {
    q7verror("MME too large for workspace allocated", 3);
    // The room of the check, and of the ordering itself.
    set_nested_block(ps);
    return order_short(ps, order_need(ps, code, eqhigh, nhigh));
  }
  std::fill(LLP, LLP + 12, i64(ps.neq) + st.issp + 1 + st.lx);
  set_nested_block(ps);
  EqnordHeader hdr;
  hdr.neqd = ps.neqd;
  hdr.neq = ps.neq;
  hdr.nfact = ps.nfact;
  hdr.issp = st.issp;
  hdr.top = ps.TOP;
  if (filecase && eqnord_read(eqnord_name(), hdr, ps.order, ps.unit)) return true;
  if (ps.progress) q7vtme(0, " Before Order ");
  int lxc = int(st.lx);
  const int sc = int(Sroom);
  const Int32Slots iwork = ps.iwork;
  order_equations(ps.work + st.ndense, ps.pairs, ps.pairs + 2 * (st.lx + ps.neq), lxc, sc,
                  iwork + 2 * (st.ndense + st.lx), iwork + 2 * (st.ndense + st.lx + ps.neq),
                  iwork + 2 * (lay.c1 - 1), iwork + 2 * (lay.c2 - 1), ps.neqd, ps.neq, ps.nlfact, ps.nfact,
                  ps.tyfact, ps.struc, ps.lstruc, ps.nstruc, nhigh, eqhigh, code, &ps.S(ctl::nest_first),
                  ps.trace || ps.progress, ps.unit, ps.ifault);
  if (ps.ifault != 0) {
    // Short of room when an ordering with more room of its own succeeds.
    const i64 nodes = order_need(ps, code, eqhigh, nhigh);
    if (nodes == 0) return false;
    ps.ifault = 0;
    return order_short(ps, nodes);
  }
  if (ps.progress) {
    TraceLine().text("Exit EQOR ISORT").I(6, ps.M).put(ps.unit);
    q7vtme(0, " Order found");
    TraceLine t;
    t.text("mneqor").I(6, ps.M).I(12, st.lx).I(12, lxc).I(12, sc).I(12, st.issp).I(12, ps.TOP);
    t.put(ps.unit);
  }
  if (lxc > sc || st.issp < st.ndense + st.lx + lxc) return order_short(ps, lxc);
  const store::Pairs found(iwork), order(ps.order);
  for (i64 p = 1; p <= ps.neq; ++p) order.set_second(p, found.second(lay.c1 + p - 1));
  if (filecase) eqnord_write(eqnord_name(), hdr, ps.order, ps.unit);
  return true;
}

// Makes the order when it is due: after the structure step asks for it, on
// the first pass in a new layout or with XFA factor equations, when the
// store has more nodes than the order was made for, or, for a negative
// method code (keep an earlier order), from the saved file in a new layout.
// Slot 27 records where the order area lies.
bool equation_order(PassState& ps) {
  const bool filecase =
      ps.diagnostics && ps.progress && ps.xfaflag == 0 && ps.neq > 5000 && ps.S(ctl::file_channel) > 7;
  const bool first = ps.iter <= 1 && ps.neq > ps.neqd + 2;
  const bool fresh = first && ps.prevbase != ps.lay.b8;
  const bool make = ps.reorder != 0 || (first && ((ps.M >= 0 && ps.prevbase != ps.lay.b8) || ps.xfaflag != 0)) ||
                    (ps.M < 0 && fresh && filecase);
  // The store leaves out entries whose values are exactly zero, such as
  // the cross-trait ones of unstructured matrices that start diagonal. When
  // a later pass stores more nodes than the order was made for, the order
  // knows nothing of the new entries and may fill far more than a new one:
  // it is made again, for this pattern (not read from the saved file),
  // when the workspace has the room; else the old order stays.
  const bool grown = !make && ps.M >= 0 && ORDERLX > 0 && ps.st.lx > ORDERLX && order_fits(ps);
  if ((make || grown) && !make_order(ps, filecase && !grown)) return false;
  if (make || grown) ORDERLX = ps.st.lx;
  if (make && first) FIRST_ORDER_KEPT = ps.M >= 0;
  ps.S(ctl::order_offset) = int(std::min<i64>(ps.wklen - ps.lay.b8, INT_MAX));
  if (ps.naiopt >= ctl::order_offset) ps.aiopt[ctl::order_offset - 1] = ps.S(ctl::order_offset);
  return true;
}

// sigma2 before the absorption: the fixed residual parameter of a single
// section, 1 with several sections or traits.
void preset_sigma2(PassState& ps) {
  ps.g1 = ps.nsect >= 1 ? ps.nrsect[1] : 0;
  ps.fixed_scale = ps.g1 >= 1 && ps.rgmstr[ps.g1 - 1] == 4;
  if (ps.nsect + ps.ntrt < 3) {
    if (ps.fixed_scale) ps.sigma2 = ps.gamma[ps.g1 - 1];
  } else {
    ps.sigma2 = 1.0;
  }
}

// The term rank table of slot 45 for the absorption: none when llainv has
// no word there; a table that the absorption is to fill must fit llainv and
// the order reserved for it in its second word.
bool rank_table(PassState& ps, int*& table) {
  table = nullptr;
  const int amap = ps.S(ctl::amap_pos);
  const int p = std::max(amap, 1);
  if (!ps.llainv || (amap <= 1 && LLAINVLEN < 1)) return true;
  if (!inside(p, 1, LLAINVLEN)) return set_fault(ps, kBadPosition);
  if (ps.llainv[p - 1] == -113) {
    i64 checkpoint = 0;
    const int t = rank_table_terms(ps.neq, ps.neqd, ps.nfact, ps.nlfact, checkpoint);
    if (t >= 1 && !inside(p, std::max<i64>(i64(t) * t, 2), LLAINVLEN)) return set_fault(ps, kBadPosition);
    if (t >= 1 && t > ps.llainv[p]) return set_fault(ps, kBadPosition);
  }
  table = ps.llainv + p - 1;
  return true;
}

// The nodes that the absorption and the steps after it that the factor
// decides need, for the store as it stands before the absorption: the
// absorption itself the heads of the sparse rows, the factor block of every
// sparse position (its column-1 entry, its columns below it by the fill of
// the elimination in the order of the order area, its diagonal), a second
// copy of the largest block while it is gathered and the slack of a
// compaction; below the blocks, the working variates a space of three
// working lengths, and the inverse elements the heads and a node for every
// element off the diagonal, rebuilt by equation. Throws std::bad_alloc.
struct AbsorptionNeed {
  i64 absorption = 0, working_variates = 0, inverse = 0;
  i64 factor = 0;  // entries of the sparse positions' factor blocks
};
AbsorptionNeed absorption_nodes(const PassState& ps) {
  const i64 neq = ps.neq, neqd = ps.neqd;
  if (neq <= neqd) return {};
  const store::Pairs order(ps.order);
  std::vector<std::int32_t> pos(std::size_t(neq) + 1, 0);
  for (i64 p = 1; p <= neq; ++p) {
    const int e = order.second(p);
    if (e >= 1 && e <= neq) pos[std::size_t(e)] = std::int32_t(p);
  }
  // Positions 2..neq are the vertices 0..neq-2; each sparse row lists its
  // columns 2..e-1.
  const store::Nodes nodes(node_values(ps.work, ps.st), ps.pairs);
  symbolic::Pattern pat;
  pat.n = neq - 1;
  pat.start.assign(std::size_t(neq), 0);
  std::vector<char> stored(std::size_t(neq) + 1, 0);
  auto walk = [&](i64 e, auto&& f) {
    i64 k = e - neqd;
    if (nodes.next(k) == -1) return;
    stored[std::size_t(e)] = 1;
    for (i64 steps = 0; k > 0 && steps <= ps.st.lx; ++steps) {
      const i64 c = nodes.key(k);
      if (c >= e) break;
      if (c >= 2 && pos[std::size_t(c)] >= 2) f(c);
      k = nodes.next(k);
    }
  };
  for (i64 e = neqd + 1; e <= neq; ++e)
    if (pos[std::size_t(e)] >= 2) walk(e, [&](i64) { ++pat.start[std::size_t(pos[std::size_t(e)] - 1)]; });
  for (i64 v = 1; v < neq; ++v) pat.start[std::size_t(v)] += pat.start[std::size_t(v - 1)];
  pat.adj.resize(std::size_t(pat.start[std::size_t(neq - 1)]));
  {
    std::vector<i64> at(pat.start.begin(), pat.start.end() - 1);
    for (i64 e = neqd + 1; e <= neq; ++e) {
      const i64 v = pos[std::size_t(e)] - 2;
      if (v >= 0) walk(e, [&](i64 c) { pat.adj[std::size_t(at[std::size_t(v)]++)] = pos[std::size_t(c)] - 2; });
    }
  }
  // The sparse positions from the last, then the dense ones.
  std::vector<std::int32_t> elim;
  elim.reserve(std::size_t(neq) - 1);
  for (i64 p = neq; p >= 2; --p) elim.push_back(std::int32_t(p - 2));
  const std::vector<std::int64_t> counts = symbolic::column_counts(pat, elim);
  i64 blocks = 0, largest = 0, rows = 0;
  for (i64 p = neqd + 1; p <= neq; ++p) {
    const int e = order.second(p);
    const i64 c = counts[std::size_t(p - 2)];
    if (c == 0 && !(e >= 1 && e <= neq && stored[std::size_t(e)])) continue;
    blocks += c + 2;
    largest = std::max(largest, c + 2);
    ++rows;
  }
  const i64 heads = neq - neqd, wv = 2 * (3 * ps.lay.lenwk + std::max<i64>(10200, ps.lay.lenwk)) + 2;
  AbsorptionNeed need;
  need.absorption = heads + blocks + largest + 101;
  need.working_variates = blocks + wv;
  need.inverse = blocks + heads + (blocks - rows) + 1;
  need.factor = blocks;
  return need;
}

// A short absorption: the store built again (the absorption consumed it,
// the structures above TOP are as they were) and the nodes it needs counted.
bool absorption_short(PassState& ps) {
  ps.ifault = 0;
  const int K = ps.K;
  const bool built = set_up_store(ps) && add_data_part(ps) && add_random_terms(ps);
  ps.K = K;
  if (!built) return false;
  AbsorptionNeed need;
  try {
    need = absorption_nodes(ps);
  } catch (const std::bad_alloc&) {
  }
  // Named by what needs most; the absorption at least one node more than it
  // had.
  const char* step = "the absorption";
  i64 nodes = std::max(need.absorption, ps.st.maxlx + 1);
  if (need.working_variates > nodes) {
    step = "the absorption and the working variates after it";
    nodes = need.working_variates;
  }
  if (need.inverse > nodes) {
    step = "the absorption and the inverse elements after it";
    nodes = need.inverse;
  }
  const i64 need_top = ps.st.ndense + 1 + kWordsPerNode * nodes;
  return short_of_words(ps, step, need_top - ps.TOP);
}

// The faults of an absorption short of nodes: no room for the fill, no room
// to gather a row even after compaction, a store too full to start.
bool absorption_room_fault(int f) {
  return f == kAbsorbNoFillRoom || f == kAbsorbGatherOffset + 667 || f > kAbsorbStoreFull;
}

// Absorbs the equations in the order of the order area (q7vxxa).
bool absorb(PassState& ps) {
  Store& st = ps.st;
  const int bso = int(st.noff);
  int* ddfarea = nullptr;
  if (!rank_table(ps, ddfarea)) return false;
  const int nthreads = std::max(1, ps.S(ctl::threads));
  if (ps.trace && q7vchan_on(ps.unit)) {
    // The fill of the order this pass eliminates in, so that a trace shows
    // which order each pass used.
    try {
      TraceLine().text(" Factor entries").I(14, absorption_nodes(ps).factor).put(ps.unit);
    } catch (const std::bad_alloc&) {
    }
  }
  q7vxxa(ps.work, ps.pairs, st.maxlx, st.lx, ps.neqd, int(st.ndense), ps.neq, ps.nfact, ps.nlfact, ps.order, bso,
         ps.det, ps.yssqu, ps.noeff, ps.nsing, ps.coefficients, &ps.W(ps.lay.c1), ps.vcoeff, ps.sigma2, IMPUTE,
         ddfarea, ps.iter, &ps.S(ctl::tol_first), nthreads, ps.nswap, ps.reorder, ps.ifault,
         ps.progress ? 1 : 0, ps.unit);
  if (ps.trace) TraceLine().text("Ex XXA IFLT LX").I(8, ps.ifault).I(12, st.lx).put(ps.unit);
  if (ps.progress) q7vtme(0, " SSP absorbed");
  if (absorption_room_fault(ps.ifault)) return absorption_short(ps);
  if (ps.ifault != 0) return false;
  if (ps.W(1) < 1e-10) q7vcormsg("There is no Residual variance: Job may fail.", 1);
  return true;
}

// The denominator-df derivatives (slot 42 negated when they fail), which
// frees the df work array; the absorbed dense block copied to ainv at slot
// 15, which must lie in ainv.
bool ddf_and_dense_copy(PassState& ps) {
  if (ps.S(ctl::ddf_flag) > 0) {
    std::vector<double>& ddf = ps.call.ddf;
    int failed = 0;
    // The lists take the free nodes below the factored rows, as the
    // working-variate lists do later.
    const i64 F = store::Pairs(ps.pairs).second(ps.st.noff + ps.neqd);
    const i64 room = wv::capped(F / 2 - std::max<i64>(10200, ps.lay.lenwk));
    if (room < 1) {
      failed = -1;
    } else {
      q7vkad(ddf.data(), wv::Nodes(&ps.W(ps.st.issp)), room, ps.work, ps.pairs, ps.st.noff, ps.S(ctl::ddf_flag),
             int(ddf_order(ps)), ps.neq, ps.neqd, ps.nfact, ps.nlfact, ps.order, ps.submds, ps.submod, ps.tyfact,
             ps.ngamma, ps.gamma, ps.nrsect, ps.nsect, ps.struc, ps.lstruc, ps.wvmap, ps.K, ps.ainv, AINVLEN,
             failed, ps.unit, ps.progress ? 1 : 0,
             DdfForms{ps.work, ps.parmap, ps.strucmap, ps.rgmstr, ps.nspat, ps.nstruc, ps.lcainv, ps.llainv});
    }
    ddf.clear();
    ddf.shrink_to_fit();
    if (failed != 0) {
      ps.S(ctl::ddf_flag) = -ps.S(ctl::ddf_flag);
      if (q7vchan_on(kTraceChannel)) TraceLine().text("  Error: out of memory forming DDF").put(kTraceChannel);
    }
  }
  const int pos = ps.S(ctl::dense_copy_pos);
  if (pos > 0) {
    if (!inside(pos, ps.st.ndense, AINVLEN)) return set_fault(ps, kBadPosition);
    std::copy(ps.work, ps.work + ps.st.ndense, ps.ainv + pos - 1);
  }
  return true;
}

// Residual degrees of freedom: the weighted df of multivariate weights, or
// the records less those without a df, plus slot 9; less the fixed
// equations, and adjusted for the groups of known structures.
void residual_df(PassState& ps) {
  if (ps.ntrt > 1 && ps.S(ctl::df_adjust) < 0 && ps.weights_at > 0) {
    const double v = ps.ntrt * ps.OV(ctl::df_weight) + ps.wsum;
    ps.nedf = std::isfinite(v) ? int(std::clamp(std::round(v), double(INT_MIN), double(INT_MAX))) : 0;
  } else {
    ps.nedf = ps.nrow - ps.dnodf + ps.S(ctl::df_adjust);
  }
  const int nfact = ps.nfact;
  const int* tyfact = ps.tyfact;
  const int* noeff = ps.noeff;
  const int* nlfact = ps.nlfact;
  const int* lcainv = ps.lcainv;
  for (int t = 1; t <= nfact; ++t) {
    const int ty = tyfact[t - 1];
    if (ty == 0) {
      ps.nedf -= noeff[t - 1];
    } else if (ty > 10000) {
      const int s = ty % 10000 + (ty >= 20000 ? 1 : 0);
      if (s < 1 || s > ps.nstruc) continue;
      const int mc = field(ps.struc, ps.lstruc, s, 3);
      if (mc >= 0 || -mc > ps.nainv) continue;
      const int k = -mc;
      const int c = lcainv[5 * (k - 1) + 4];
      if (c <= 0) continue;
      i64 E = noeff[t - 1], V = nlfact[t - 1];
      for (int u = t + 1; u <= nfact && tyfact[u - 1] < 0; ++u) {
        E += noeff[u - 1];
        V += nlfact[u - 1];
      }
      const i64 d = std::max(1, lcainv[5 * (k - 1)]);
      ps.nedf = int(ps.nedf - c * (V / d) + (V - E));
      if (ps.progress && V != E)
        TraceLine().text("  ADJUST ERROR DF FOR GROUPS ").I(10, E).I(10, V).I(6, c).I(10, d).put(ps.unit);
    }
  }
}

// The working-variate space WVS above the factor rows, which must hold
// three working lengths; then det joins loglik (optvec slots 13 and 14).
bool working_variate_space(PassState& ps) {
  const Layout& lay = ps.lay;
  const i64 F = store::Pairs(ps.pairs).second(ps.st.noff + ps.neqd);
  ps.WVS = F / 2 - std::max<i64>(10200, lay.lenwk);
  if (ps.progress) {
    TraceLine t;
    t.text(" Space for WV").I(12, ps.WVS).I(8, lay.lenwk > 0 ? ps.WVS / lay.lenwk : 0).I(12, ps.st.issp);
    t.I(12, F);
    t.put(ps.unit);
  }
  if (ps.WVS < 3 * lay.lenwk) {
    // The factor rows stay where they are below the end of the store, so
    // F grows with the store's nodes.
    const i64 need_F = 2 * (3 * lay.lenwk + std::max<i64>(10200, lay.lenwk));
    const i64 need_top = ps.st.ndense + 1 + kWordsPerNode * (ps.st.maxlx + need_F - F);
    return short_of_words(ps, "the working variates", need_top - ps.TOP);
  }
  const double Lbefore = ps.loglik;
  ps.loglik += ps.det;
  ps.OV(ctl::loglik_det) = ps.det;
  ps.OV(ctl::loglik_data) = Lbefore;
  return true;
}

// The XFA back-substitution, then the G working variates with the heads of
// the equation lists cleared; optvec slot 15 takes what they add to loglik.
bool g_working_variates(PassState& ps) {
  if (ps.xfaflag != 0) {
    // The zero-specific-variance variables' equations take their
    // right-hand side less their fitted part, the variables' own effects
    // rebuilt from the factors.
    std::vector<double> folded(std::size_t(ps.neq));
    xfa_folded_solutions(ps.coefficients, folded.data(), ps.neq, ps.nfact, ps.nlfact, ps.submds, ps.submod,
                         ps.tyfact, ps.struc, ps.lstruc, ps.nstruc, ps.gamma);
    if (q7vwve(ps.coefficients, ps.work, ps.pairs, ps.st.ndense, ps.neqd, ps.neq, ps.st.noff, ps.order,
               folded.data()) != 0)
      return set_fault(ps, kXfaBackSubstitution);
  }
  std::fill(&ps.W(ps.st.issp), &ps.W(ps.st.issp) + 2 * i64(ps.neq), 0.0);
  // Scratch of the structure products: a row of the largest structure, and
  // two blocks of the largest term.
  const StructureSizes z = structure_sizes(ps);
  const i64 maxterm = largest_term_block(ps);
  const i64 row_room = i64(z.maxdim) + 2, block_room = maxterm;
  ZeroedArray<double> row{std::size_t(row_room)}, block{std::size_t(block_room)}, region{std::size_t(block_room)};
  ZeroedArray<int> cols{std::size_t(row_room)}, slice{std::size_t(z.dimsum + row_room)};
  i64 last = 0;
  const i64 maxnode = wv::capped(ps.WVS);
  if (q7vwvg(wv::Nodes(&ps.W(ps.st.issp)), last, maxnode, ps.wvmap, ps.nfact, ps.nlfact, ps.submds, ps.submod,
             ps.gamma, ps.tyfact, ps.coefficients, i64(ps.neq), ps.struc, ps.lstruc, ps.nstruc, ps.work, ps.loglik,
             ps.noeff, &ps.W(ps.lay.b2), row.data(), block.data(), region.data(), cols.data(), row_room,
             block_room, ps.parmap, ps.strucmap, ps.lcainv, ps.ainv, ps.llainv, slice.data(), ps.xfaflag,
             ps.ifault) != 0)
    return named_short(ps, "the working variates of the random terms");
  ps.NWVG = last;
  ps.OV(ctl::loglik_gterms) = ps.loglik - ps.OV(ctl::loglik_det) - ps.OV(ctl::loglik_data);
  return true;
}

enum class Guard { accepted, repeat, fault };

// The log-likelihood (and sigma2 when estimated) and the guard against a
// fall: a pass that fails it shrinks the changed parameters towards their
// previous values and is repeated.
Guard log_likelihood(PassState& ps) {
  LoglikIn in;
  in.L = ps.loglik;
  in.ypy = ps.W(1);
  in.yy = ps.yy;
  in.nedf = ps.nedf;
  in.nsect = ps.nsect;
  in.ntrt = ps.ntrt;
  in.fixed_scale = ps.fixed_scale;
  if (in.ypy < 1e-10) q7vcormsg("There is no Residual variance: Job may fail.", 1);
  const Loglik formed = assemble_loglik(in, ps.loglik, ps.sigma2);
  if (formed != Loglik::formed) {
    q7verror(formed == Loglik::no_df ? "No residual degrees of freedom: the residual variance cannot be estimated"
                                     : "No or Negative residual variation",
             3);
    set_fault(ps, fault::kNoResidualVariation);
    return Guard::fault;
  }
  ps.OV(ctl::ypy) = in.ypy;
  if (ps.progress && ps.nsect + ps.ntrt >= 3) {
    TraceLine t;
    t.text(" Sigma2").I(6, ps.iter).I(10, ps.nedf).G(14, 6, in.L).G(14, 6, in.ypy);
    t.put(ps.unit);
  }
  const double Pll = ps.OV(ctl::last_loglik), Nll = ps.loglik;
  if (!guard_accepts(ps.iter, ps.SLOW, ps.nwv, Pll, Nll, ps.OV(ctl::shrink_at_entry), ps.OV(ctl::shrink_count),
                     ps.stepsz)) {
    if (ps.diagnostics && ps.unit == kTraceChannel) {
      TraceLine().text("LL OOPS").I(6, ps.iter).G(16, 8, Pll).G(16, 8, Nll).put(ps.unit);
    }
    shrink(ps.ngamma, ps.gamma, ps.pgamma);
    upd::kept_steps().fall = std::max(upd::kept_steps().fall, Pll - Nll);
    ps.OV(ctl::loglik_repeat) = Pll;
    ps.OV(ctl::shrink_count) += 1.0;
    return Guard::repeat;
  }
  ps.OV(ctl::loglik_change) = Nll - Pll;
  ps.OV(ctl::last_loglik) = Nll;
  return Guard::accepted;
}

// The predictions, when slot 20 asks for predicted values.
bool predictions(PassState& ps) {
  if (ps.S(ctl::npred_values) <= 0) return true;
  clear_comcount();
  if (ps.progress) {
    TraceLine()
        .text("Calling Q7VPRA")
        .I(10, ps.S(ctl::npred_values))
        .I(10, ps.S(ctl::pred_size1))
        .F(8, 1, ps.S(ctl::pred_size2) > 0 ? 100.0 * ps.S(ctl::pred_size1) / ps.S(ctl::pred_size2) : 0.0)
        .put(ps.unit);
  }
  itr::step_q7vpra(ps);
  if (ps.ifault != 0) return false;
  if (ps.progress) q7vtme(0, " Q7VPRA done");
  return true;
}

// Cross-products of compound terms, then the outlier statistics when slot
// 52 asks for them.
bool compound_terms_and_outliers(PassState& ps) {
  {
    CallState& call = ps.call;
    std::vector<double> v(std::size_t(std::max(ps.nwv, 1)), 0.0);
    if (q7vwvc(&ps.W(ps.st.issp), ps.xnodes, ps.xLX, ps.xIFREE, ps.xNFREE, ps.xMAXLX, ps.order, ps.channel,
               ps.records, call.spill_values.data(), call.spill_indices.data(), call.read_values.data(),
               call.read_indices.data(), Int32Slots(call.inverse_order.data()), wv::kSpillRecordEntries, ps.nwv,
               ps.nfact, ps.nlfact, ps.submds, ps.submod, ps.tyfact, ps.neq, ps.struc, ps.lstruc, v.data(),
               ps.neqd, ps.progress ? 1 : 0, ps.unit, ps.ifault) != 0)
      return named_short(ps, "the cross-product store");
  }
  ps.oscale = ps.fixed_scale ? 1.0 : ps.sigma2;
  if (ps.S(ctl::outliers_on) > 0) {
    if (ps.S(ctl::resid_columns) > 1 && ps.iter < 2000 && ps.ntrt == 1) itr::step_q7vrie(ps);
    if (ps.S(ctl::outlier_select) > 1 && ps.nstruc > 0) itr::step_q7vgiua(ps, ps.oscale);
  }
  return true;
}

// The AI matrix, then the inverse elements of the absorbed equations (vcoeff
// becomes the diagonal of the inverse by equation); the scratch file goes,
// the record lists must have stayed inside the working-variate space, and
// the AI matrix is scaled.
bool ai_matrix(PassState& ps) {
  clear_comcount();
  CallState& call = ps.call;
  std::vector<double> dense(std::size_t(std::max<i64>(i64(ps.nwv) + ps.neqd, ps.neq)) + 1, 0.0);
  std::vector<int> posflags(std::size_t(ps.neq) + 1, 0);
  const int nden = int(ps.st.ndense), noff = int(ps.st.noff), dflag = ps.progress ? 1 : 0;
  // The dense-block output must lie inside ainv.
  const int out_at = ps.S(ctl::extended_out);
  if (out_at > 0 && i64(out_at) - 1 + nden > ps.ainv_length) return set_fault(ps, kBadPosition);
  q7vwva(ps.ainv, ps.S(ctl::extended_out), ps.work, ps.pairs, ps.xnodes, ps.xLX, ps.xIFREE, ps.xNFREE, ps.xMAXLX,
         ps.nwv, ps.ai, &ps.W(ps.lay.c3), nullptr, ps.st.lx, ps.neqd, nden, ps.neq, ps.order, noff, dense.data(),
         posflags.data(), ps.vcoeff, ps.nfact, ps.nlfact, nullptr, ps.struc, ps.lstruc, ps.tyfact, ps.gamma,
         ps.channel, ps.records, call.spill_values.data(), call.spill_indices.data(), call.read_values.data(),
         call.read_indices.data(), Int32Slots(call.inverse_order.data()), wv::kSpillRecordEntries, ps.nswap,
         dflag, ps.ifault, ps.unit);
  if (ps.ifault != 0) return named_short(ps, "the AI matrix");
  if (ps.channel > 0) wv::tempwv().close_and_remove();
  if (ps.counter >= ps.WVS) return short_of_wv_nodes(ps, "the record lists", ps.counter + 1, ps.WVS);
  scale_ai(ps.ai, ps.nwv, ps.fixed_scale, ps.sigma2);
  return true;
}

// The scores of the G and the residual parameters into the cleared score
// area.
bool scores(PassState& ps) {
  double* score = &ps.W(ps.lay.b4);
  std::fill(score, score + ps.nwv, 0.0);
  // Both use the node values below the inverse rows as scratch.
  const Store& st = ps.st;
  const i64 room = ps.neq > ps.neqd ? i64(store::Pairs(ps.pairs).second(st.noff + ps.neqd)) : st.maxlx;
  const int progress = ps.progress ? 1 : 0;
  if (q7vscg(ps.work + st.ndense, ps.wvmap, score, ps.nfact, ps.nlfact, ps.submds, ps.submod, ps.gamma,
             ps.tyfact, ps.vcoeff, ps.neq, ps.parmap, ps.strucmap, ps.struc, ps.lstruc, ps.nstruc, ps.order,
             ps.work, ps.neqd, st.ndense, st.issp, st.noff, ps.pairs, &ps.W(ps.lay.b3), &ps.W(ps.lay.c3), nullptr,
             ps.lay.lenwk, nullptr, room, ps.nainv, ps.lcainv, ps.ainv, ps.llainv, nullptr, nullptr, progress,
             ps.ifault, ps.unit) != 0 ||
      ps.ifault != 0)
    return named_short(ps, "the scores");
  // Records that a univariate fit imputes take part: no response is taken
  // as missing then. A multi-trait section leaves them out, imputed or not.
  const double missing = ps.necode < 1 && ps.S(ctl::missing_imputed) > 0 ? std::nan("") : ps.dpmv;
  const int none = 0;
  const double zero = 0.0;
  if (q7vscr(ps.yxz, ps.kyxz, nullptr, ps.work, ps.work + st.ndense, ps.pairs, room, ps.neqd, st.ndense, ps.keyd,
             ps.nsect, ps.nrsect, ps.wvmap, ps.parmap, ps.strucmap, ps.order, st.noff, ps.neq, ps.nspat, ps.struc,
             ps.lstruc, ps.nstruc, missing, &ps.W(ps.lay.c1), nullptr, ps.lay.lenwk, nullptr, nullptr,
             &ps.W(ps.lay.b3), score, ps.gamma, ps.rgmstr, ps.ntrt, ps.necode, Int64Slots(&ps.W(ps.patbase)),
             ps.iwork + 2 * (ps.X - 1), ps.O, zero, ps.nainv, ps.lcainv, ps.ainv, ps.llainv, nullptr, none, zero,
             progress, ps.ifault, ps.unit) != 0 ||
      ps.ifault != 0)
    return named_short(ps, "the scores");
  if (ps.progress) q7vtme(0, " Score formed");
  return true;
}

// The AI row and column of slot 58 scaled by optvec slot 19, the
// prediction variances put on the variance scale, and the scale
// parameter's row folded into the scores. Returns the scale parameter's
// gamma position (0 for none).
int scale_and_fold(PassState& ps) {
  double* score = &ps.W(ps.lay.b4);
  const int k = ps.S(ctl::ai_scale_param);
  if (k >= 1 && ps.nwv >= k && ps.OV(ctl::ai_scale) > 0) {
    itr::scale_ai_row(ps.ai, ps.nwv, k, ps.OV(ctl::ai_scale));
    if (ps.progress) TraceLine().text("Scale working variable $").I(6, k).G(14, 6, ps.OV(ctl::ai_scale)).put(ps.unit);
  }
  const int npred = ps.S(ctl::npred_values);
  if (npred > 0 && !ps.fixed_scale && ps.S(ctl::npred_scaled) > 0 && ps.pwork2) {
    for (int j = npred + 1; j <= npred + ps.S(ctl::npred_scaled); ++j) ps.pwork2[j - 1] *= ps.sigma2;
  }
  const int K = ps.K;
  if (K >= 1) itr::fold_scale_row(ps.ai, score, ps.nwv, K, ps.sigma2);
  const int Kpos = K >= 1 && K <= ps.nwv ? store::Pairs(ps.wvmap).second(K) : 0;
  if (ps.nsect + ps.ntrt > 2 && Kpos >= 1 && Kpos <= ps.ngamma) ps.rgmstr[Kpos - 1] = 4;
  return Kpos;
}

// The update of the parameters; a scale parameter that belongs to a model
// term then leaves the AI matrix (slot 48 names its row).
bool update_parameters(PassState& ps, int Kpos) {
  const int K = ps.K;
  const int skip = (ps.nsect == 1 && ps.g1 >= 1 && ps.rgmstr[ps.g1 - 1] < 4) ? Kpos : 0;
  int restrained = K, change = 0;
  // Scratch of the update: the AI copies and the update vector in the
  // scratch regions (each holds nwv(nwv+3)/2 words), the entry and start
  // values and the tolerances of its own. The score and AI rooms in ainv
  // are used only when slot 62 asks for them and they lie in ainv.
  const i64 m = i64(ps.nwv) * (ps.nwv + 1) / 2;
  std::vector<double> entry(std::size_t(ps.ngamma) + 1), start(std::size_t(ps.ngamma) + 1),
      tolerance(3 * std::size_t(std::max(ps.nwv, 1)));
  const int request = ps.S(ctl::score_request);
  double* ai_room = nullptr;
  double* score_room = nullptr;
  if (request >= 1) {
    const int a = ps.S(ctl::score_area2), b = ps.S(ctl::score_area);
    if (!inside(i64(a) + 1, m, AINVLEN) || !inside(i64(b) + 1, 2 * i64(ps.ngamma), AINVLEN))
      return set_fault(ps, kBadPosition);
    ai_room = ps.ainv + a;
    score_room = ps.ainv + b;
  }
  const int none = 0, em_trace = 0, trace = ps.trace ? 1 : 0;
  const int code = q7vupd(
      ps.gamma, ps.ngamma, ps.wvmap, ps.nwv, ps.ai, &ps.W(ps.lay.c2), ai_room, &ps.W(ps.lay.b5), &ps.W(ps.lay.c1),
      &ps.W(ps.lay.c1 + m), &ps.W(ps.lay.b4), score_room, ps.nstruc, ps.struc, ps.lstruc, none,
      ps.S(ctl::us_modified), ps.S(ctl::pxem), &ps.S(ctl::ai_singular), ps.OV(ctl::loglik_change),
      &ps.W(ps.lay.b6), ps.nsect, ps.nrsect, ps.nspat, em_trace, ps.coefficients, ps.work + ps.st.ndense, nullptr,
      ps.pairs, ps.neqd, int(ps.st.noff), ps.nlfact, ps.nfact, ps.tyfact, ps.OV(ctl::estimated_count),
      ps.nrotcon, entry.data(), start.data(), tolerance.data(), ps.sigma2, ps.pgamma, ps.tgamma, ps.rgmstr,
      ps.gequal, ps.gmcon, ps.lgmcon, ps.ngmcon, &ps.W(ps.lay.b7), ps.SLOW, ps.stepsz, request, none, change,
      skip, restrained, ps.iter, ps.ifault, trace, ps.unit);
  if (code != 0) return set_fault(ps, code);
  ps.OV(ctl::predicted_gain) = upd::kept_steps().predicted_gain;
  ps.S(ctl::restrained) = restrained;
  ps.S(ctl::update_status) = change;
  ps.S(ctl::ai_removed) = 0;
  if (Kpos >= 1 && Kpos <= ps.nfact && Kpos <= ps.ngamma) {
    ps.S(ctl::ai_removed) = K;
    ps.gamma[Kpos - 1] = 0.0;
    itr::remove_row(ps.ai, ps.nwv, K);
  }
  return true;
}

// Where the store lies, for the front; the outlier statistics without
// structures.
void close_pass(PassState& ps) {
  ps.S(ctl::spare_nodes) = int(ps.st.noff);
  ps.S(ctl::node_start) = int(ps.st.issp);
  if (ps.S(ctl::outliers_on) > 0 && ps.S(ctl::outlier_select) > 1 && ps.nstruc == 0)
    itr::step_q7vgiud(ps, ps.oscale);
}

enum class PassEnd { done, repeat };

// Run modes 1 and 2 end the call with vcoeff cleared.
PassEnd stop_with_vcoeff_cleared(PassState& ps) {
  std::fill(ps.vcoeff, ps.vcoeff + ps.neq, 0.0);
  return PassEnd::done;
}

// One pass, its steps in order. A step that returns false has ended the
// call (a fault, or a run mode that stops there).
PassEnd run_pass(PassState& ps) {
  start_pass(ps);
  if (!tables_in_range(ps) || !lay_out_work(ps) || !lay_out_patterns(ps) || !store_record_weights(ps))
    return PassEnd::done;
  allocate_ddf(ps);
  if (!form_structures(ps) || !set_up_store(ps)) return PassEnd::done;
  if (!add_data_part(ps) || !add_random_terms(ps)) return PassEnd::done;
  if (ps.S(ctl::run_mode) >= 4 && ps.iter == 1) {
    solve_iteratively(ps);
    return PassEnd::done;
  }
  if (!equation_order(ps)) return PassEnd::done;
  preset_sigma2(ps);
  if (!absorb(ps)) return PassEnd::done;
  if (!ddf_and_dense_copy(ps)) return PassEnd::done;
  if (ps.xfaflag == 0 && ps.S(ctl::run_mode) == 1) return stop_with_vcoeff_cleared(ps);

  residual_df(ps);
  if (!working_variate_space(ps) || !g_working_variates(ps)) return PassEnd::done;
  if (ps.S(ctl::run_mode) == 1) return stop_with_vcoeff_cleared(ps);
  switch (log_likelihood(ps)) {
    case Guard::fault: return PassEnd::done;
    case Guard::repeat: return PassEnd::repeat;
    case Guard::accepted: break;
  }

  if (!predictions(ps)) return PassEnd::done;
  clear_comcount();
  if (!record_pass(ps)) {
    named_short(ps, "the record pass");
    return PassEnd::done;
  }
  if (ps.S(ctl::run_mode) == 2) return stop_with_vcoeff_cleared(ps);
  if (!compound_terms_and_outliers(ps) || !ai_matrix(ps)) return PassEnd::done;
  if (ps.S(ctl::run_mode) == 3) return PassEnd::done;
  if (!scores(ps)) return PassEnd::done;
  if (!update_parameters(ps, scale_and_fold(ps))) return PassEnd::done;
  close_pass(ps);
  return PassEnd::done;
}

}  // namespace
}  // namespace itr

void q7vitr(int& neq, int& nrow, int& lyxz, double* yxz, Int32Slots kyxz, Int32Slots keyd, int* submds,
            int& submod, int& nspat, int& neqdf, int& neqd, int& nsect, int* nrsect, int& ntrt, double& dpmv,
            int& necode, int& nainv, int* lcainv, double* ainv, int* llainv, int& nfact, int* nlfact,
            int* tyfact, int& nstruc, int* struc, int& lstruc, long long* strucmap_ll, long long* parmap_ll,
            int& ngamma, double* gamma, double* pgamma, int* tgamma, int* rgmstr, double& stepsz,
            double& loglik, double* coefficients, double* vcoeff, double* residuals, double& sigma2, int& nedf,
            double* ai, int& nwv, int* noeff, int& nsing, double* yssqu, int* gequal, double* gmcon,
            int& lgmcon, int& ngmcon, std::int64_t& wklen, double* work, Int32Slots iwork, double* pwork1,
            double* pwork2, double* pwork3, int& iter, int* aiopt, double* optvec, int& naiopt, int& nidr,
            int& ifault, double& det) {
  (void)lyxz;
  (void)neqdf;
  (void)nidr;
  auto* strucmap = reinterpret_cast<std::int64_t*>(strucmap_ll);
  auto* parmap = reinterpret_cast<std::int64_t*>(parmap_ll);
  const itr::IterationArgs args{neq, nrow, yxz, kyxz, keyd, submds, submod, nspat, neqd, nsect, nrsect, ntrt, dpmv,
                                necode, nainv, lcainv, ainv, llainv, nfact, nlfact, tyfact, nstruc, struc, lstruc,
                                strucmap, parmap, ngamma, gamma, pgamma, tgamma, rgmstr, stepsz, loglik,
                                coefficients, vcoeff, residuals, sigma2, nedf, ai, nwv, noeff, nsing, yssqu, gequal,
                                gmcon, lgmcon, ngmcon, wklen, work, iwork, pwork1, pwork2, pwork3, iter, aiopt,
                                optvec, naiopt, ifault, det};

  // Flags of the call and the shrink counts of optvec.
  itr::CallState call;
  call.control = AIOPT;
  call.nopt = std::clamp(naiopt, 0, kSlots);
  const int dbg = aiopt[ctl::debug_level - 1];
  call.progress = dbg == 1 || (dbg != 0 && iter == 1);
  call.trace = dbg != 0;
  if (call.progress) q7vtme(0, " Started q7vitr");
  if (iter == 1) optvec[ctl::shrink_count - 1] = 0.0;
  optvec[ctl::shrink_at_entry - 1] = optvec[ctl::shrink_count - 1];

  // Passes until one is not repeated by the guard; every return of a pass
  // comes back here, so aiopt always receives the control copy, and the
  // spill file of the call is removed on every exit (none survives from an
  // earlier call either).
  struct SpillFileRemoved {
    SpillFileRemoved() { wv::tempwv().close_and_remove(); }
    ~SpillFileRemoved() { wv::tempwv().close_and_remove(); }
  } spill_file_removed;
  for (;;) {
    itr::PassState ps(args, call);
    if (itr::run_pass(ps) == itr::PassEnd::done) break;
  }
  // A step below the iteration counts its shortage in nodes; the front reads words.
  workspace_short_in_words(itr::kWordsPerNode, itr::kWordsPerWvNode);
  std::copy(AIOPT, AIOPT + call.nopt, aiopt);
}

void abreak(const int& i, const int& j) {
  if (i == j) vprt_("Abreak %d\n", i);
}
