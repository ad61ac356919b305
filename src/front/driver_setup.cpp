// Set-up of the fit driver before the first iteration: lays out the main
// workspace, forms the design once and moves its equation numbers behind its
// values, checks the room for the equations, counts the dense terms, forms
// the prediction design and sets the control slots the iterations start from.
// Routines: set_up.
#include <algorithm>
#include <array>
#include <climits>
#include <string>
#include <vector>

#include "core/base/key_ranks.h"
#include "core/base/messages.h"
#include "front/centring.h"
#include "front/driver_state.h"
#include "front/printing.h"
#include "front/shortage.h"
#include "predict/prdSpace.h"

namespace velmor {

namespace {

const char* kNoSpace = "Not enough space: set workspace option\n";
// Room for the prediction design's message codes; later ones are counted.
constexpr int kPrdCodes = 100;
// Status of a prediction table abandoned because its rows outgrew the node
// pool.
constexpr int kNodePoolShort = -3;

// A workspace position that must fit the core's 32-bit positions.
int pos32(std::int64_t v) {
  if (v < 0 || v > INT_MAX) throw Error(kNoSpace);
  return static_cast<int>(v);
}

void need_words(const DriverState& d, std::int64_t words) {
  if (words > d.lenx) throw Error(kNoSpace + workspace_words("the design", double(words)));
}

// The main workspace, with the slots and dumps a debug run asks for. What the
// driver keeps between fits starts afresh.
void set_up_workspace(DriverState& d) {
  WORK& work = d.work;
  OPTIONS& opt = d.opt;
  keepGammas_reset();
  etime(1);
  work.dpmv = d.data.mv_ind();

  if (opt.trace != 0) Rprintf("Velmor 4.1.0 %s", stime().c_str());
  wrkSpace(work, d.model, d.vs, opt, d.data);
  if (opt.debug == 1) {
    opt.slot(ctl::debug_level) = 1;
    opt.slot(ctl::diagnostics) = opt.debug;
    opt.slot(ctl::trace_channel) = work.dvmdlu;
  }
  if (opt.debug != 0) {
    print_work(work);
    chkNeq(d.model, d.vs);
  }
  initUnused(d.quad, d.imp);
  etime(1);
  d.lenx = static_cast<std::int64_t>(work.lenx);
}

// Tables of design-row starts and record ranks, ahead of the design store.
void record_tables(DriverState& d) {
  WORK& work = d.work;
  d.nr = std::int64_t(d.model.ntrt) * d.model.nrow;
  const std::int64_t nr = d.nr;
  work.key = pos32(2 * (std::int64_t(work.kyxz) + nr));
  work.key_end = pos32(work.key + nr);
  work.kyxz = pos32((work.key + 2 * nr) / 2 + 1);
  need_words(d, work.kyxz);
}

// Spline and basis-function tables.
void basis_tables(DriverState& d) {
  if (d.opt.debug != 0) Rprintf("Calling k4sum\n");
  k4dsum(d.fixed, d.data, d.model, d.opt, d.work, d.core.spline);
  if (d.opt.debug == 2) {
    print_model(d.model);
    Rprintf("Done k4sum\n");
  }
}

// The design store, formed once by the design step. A failed design stops
// the fit with the design step's message.
void form_design(DriverState& d) {
  FIT& fit = d.fit;
  MODEL& model = d.model;
  FIXED& fixed = d.fixed;
  OPTIONS& opt = d.opt;
  WORK& work = d.work;
  const std::int64_t lenx = d.lenx;
  work.lyxz = work.kyxz;
  work.nrows = 0;
  work.kdbase = lenx - 1;
  if (opt.debug == 1) {
    print_k4dsgn(work, model, opt, fixed, d.quad);
    Rprintf(">>>>Calling k4dsgn %s\n", stime().c_str());
  }
  need_words(d, work.kyxz + 1);
  *fit.ifault = 0;
  workspace_short_clear();
  {
    std::vector<int> scratch(5000, 0);
    char message[61];
    std::fill(message, message + 60, ' ');
    message[60] = '\0';
    std::int64_t lenx64 = lenx;
    int nfactp = model.nfactp;
    double* weights = fixed.rstore.empty() ? nullptr : fixed.rstore.data();
    d.core.aidsgn(work.isection, work.iview, model.nrow, model.lbin, nfactp, work.kplusf.data(),
                  work.kplusn.data(), work.kuni.data(), model.mvmeth, model.mvinclude, model.nycol, work.key,
                  scratch.data(), work.nrows, work.lyxz, work.kyxz, work.kwt, work.kwtcol, work.ncol, work.ncol2,
                  d.quad.actrow, work.mkr, model.neword.data(), work.kdbase, fixed.nan, model.submds.data(),
                  model.submod, work.kzbkey.data(), *fit.ifault, lenx64, work.record.data(), work.block.data(),
                  work.dpmv, weights, model.nfact, model.plusnn.data(), model.ntrt, model.nlev.data(),
                  model.flev.data(), model.inter.data(), model.faconst.data(), work.facnam.c_str(), message,
                  opt.debug, work.dvmdlu, Slots<float>(model.inter.data()), 48, 61);
    if (*fit.ifault != 0) {
      message[60] = '\0';
      std::string text(message);
      text.erase(text.find_last_not_of(' ') + 1);
      if (text.empty()) text = fmt("Failed to form the design matrix; ifault: %d", *fit.ifault);
      throw Error(text + "\n" + workspace_need(static_cast<double>(lenx)));
    }
  }
  if (work.nrows < 0 || work.nrows > d.nr || work.lyxz < work.kyxz || std::int64_t(work.lyxz) >= lenx)
    throw Error("Internal error: the design store is out of its bounds\n");
}

// The design as triplets when asked for, and its dumps.
void keep_design(DriverState& d) {
  const OPTIONS& opt = d.opt;
  if (opt.design != 0) d.work.design = save_yxz(d.work, d.model);
  if (opt.debug == 1) Rprintf(">>>>Design matrix formed %s\n", stime().c_str());
  if (opt.debug == 2) {
    Rprintf("Done k4dsgn\n");
    print_yxz(d.work, d.model);
  }
}

// Moves the equation numbers of the design behind its values and places the
// iteration's work area behind them.
void move_equation_numbers(DriverState& d) {
  WORK& work = d.work;
  const std::int64_t lenx = d.lenx;
  work.isection.set(work.lyxz, 0);
  work.kfbase = 2 * std::int64_t(work.lyxz);
  if (3 * std::int64_t(work.lyxz) > lenx)
    throw Error(fmt("Insufficient memory; workspace is approx %gMb, suggest %gMb\n", lenx * 8 / 1e6,
                    3 * double(work.lyxz) * 16 / 1e6) +
                workspace_words("the design", 3 * double(work.lyxz)));
  for (std::int64_t k = 0; k <= std::int64_t(work.lyxz) - work.kyxz; ++k)
    work.iview.set(work.kfbase + k, work.isection.get(work.kyxz + k));
  work.lyxz -= work.kyxz;
  work.lxbase = pos32(static_cast<std::int64_t>(work.kyxz + 1.5 * work.lyxz + 2));
  if (d.opt.debug != 0)
    Rprintf("kyxz %d lyxz %d kfbase %lld kdbase %lld lxbase %d\n", work.kyxz, work.lyxz,
            static_cast<long long>(work.kfbase), static_cast<long long>(work.kdbase), work.lxbase);
}

// Room for the dense block and the equations in front of the design.
void equation_room(DriverState& d) {
  WORK& work = d.work;
  const MODEL& model = d.model;
  const std::int64_t neqd = model.neqd;
  work.dense_size = pos32(neqd * (neqd + 1) / 2);
  const std::int64_t end = work.lxbase + neqd * (neqd + 1) + std::int64_t(model.lbin) * model.neq;
  if (end > work.kdbase) throw Error(kNoSpace + workspace_words("the dense block", double(end + 1)));
}

// The traits per record the iteration takes, checked against the design rows.
void traits_and_records(DriverState& d) {
  FIT& fit = d.fit;
  const MODEL& model = d.model;
  const WORK& work = d.work;
  if (model.distbn <= 1) *fit.deviance = 0.0;
  *fit.ifault = 1;
  d.ntr = model.keep > 1 ? model.ntrt : 1;
  const int ntr = d.ntr;
  const int mrw = model.keep >= 2 ? work.nrows / ntr : model.nrow;
  if (d.opt.debug != 0)
    Rprintf("mrw %d ntr %d keep %d ntrt %d yxz %d\n", mrw, ntr, model.keep, model.ntrt, work.nrows);
  if (std::int64_t(model.ntrt) * mrw != work.nrows)
    throw Error(fmt("Internal error: Trait/record count mismatch %d %d\n", model.ntrt * mrw, work.nrows));
}

// Equations of the terms outside the sub-model: the singularities the
// iterations do not report.
void outside_terms(DriverState& d) {
  const MODEL& model = d.model;
  d.sing0 = 0;
  for (int t = 0; t < model.nfactp && t < static_cast<int>(model.term_sizes.size()); ++t)
    if (model.submds[static_cast<size_t>(t)] > model.submod) d.sing0 += model.term_sizes[static_cast<size_t>(t)];
}

// Ranks of the record keys.
void record_ranks(DriverState& d) {
  WORK& work = d.work;
  const std::int64_t nr = d.nr;
  const int n = static_cast<int>(nr);
  keynkey(work.iview + work.key, work.iview + (work.key + nr), n);
}

// The terms of the dense block, checked against the model's count, and the
// per-term tables of the Wald statistics and the deviance table.
void dense_terms(DriverState& d) {
  FIT& fit = d.fit;
  const MODEL& model = d.model;
  OPTIONS& opt = d.opt;
  WORK& work = d.work;
  const std::int64_t neqd = model.neqd;
  *fit.converge = 0;
  opt.slot(ctl::outliers_on) = 0;
  int k = 0;
  if (model.nfactp > 0 && !model.term_sizes.empty()) {
    std::int64_t s = model.term_sizes[0];
    k = 1;
    while (s < neqd - 1) {
      const int j = k + 1;
      if (j >= model.nfactp) {
        k = j;
        break;
      }
      s += model.term_sizes[static_cast<size_t>(j - 1)];
      k = j;
    }
  }
  if (k != model.nfactd + model.dense_summary[0])
    throw Error(fmt("Internal error: nfactd = %d != inter.nfactd = %d\n", k, model.nfactd));

  work.termflags.assign(static_cast<size_t>(k), 0);
  work.marginCode.assign(static_cast<size_t>(k), 0);
  work.waldF.assign(4 * static_cast<size_t>(k), 0.0);
  if (opt.aodev != 0) opt.aodev = k;
}

// The prediction design and the prediction workspace. The sentinel in the
// value word of the pool's last node is planted before the design runs, so
// a design or evaluation that takes that node shows in it and no
// coefficient is ever replaced by it.
void prediction_design(DriverState& d) {
  FIT& fit = d.fit;
  MODEL& model = d.model;
  OPTIONS& opt = d.opt;
  PREDICT& pred = d.pred;
  WORK& work = d.work;
  prdSpace(pred, model, opt);
  if (double* last = pwork(pred, pred.offcell - 2)) *last = kPoolSentinel;
  *fit.ifault = 0;
  if (opt.debug != 0) Rprintf("PREDICT DESIGN\n");
  // The request's counts, the length of ivals, and the extents of the
  // tabulated term data the design reads.
  const std::int64_t store = std::min<std::int64_t>({d.lenx, static_cast<std::int64_t>(work.block.size()), INT_MAX});
  std::array<int, 12> request = {pred.npred, pred.nfinmd, pred.lnpvec, pred.lpwts, pred.lenPrdvals,
                                 pred.pvcol, pred.lenVpvals, pred.npv, pred.lenvar,
                                 static_cast<int>(pred.ivals.size()), static_cast<int>(store),
                                 static_cast<int>(work.kzbkey.size() / 3)};
  int marker = work.mkr, iter0 = 0, debug = opt.debug, nmsg = 0;
  std::vector<int> codes(kPrdCodes, 0);
  d.core.q7vprdw(work.iview + work.key, work.block.data() + work.kyxz, work.iview + work.kfbase,
                 d.vs.tyfact.data(), pwork(pred, pred.offnode), pwork(pred, pred.offcell), pred.lenpc,
                 pred.eqsum.data(), pred.eqcount.data(), pred.rowcols.data(), pred.rowvals.data(),
                 pred.colfactor.data(), pred.sumrow.data(), pred.basisbuf.data(), pred.lastnode.data(),
                 pwork(pred, pred.offwork), pred.lpreswk, pred.pspace, work.block.data(), work.iview,
                 model.submds.data(), model.submod, work.dpmv, marker, iter0, model.ntrt, request.data(),
                 pred.nclist, pred.lenhead, pwork(pred, pred.offwork + 1), work.kzbkey.data(), work.nrows,
                 work.lyxz, model.nfact, model.neq, pred.prdcount, pred.mxlenpd, debug, work.dvmdlu,
                 model.neword.data(), model.inter.data(), model.inter.data(), model.flev.data(), model.nlev.data(),
                 fit.noeff, work.record.data(), model.lbin, model.summary.data(), model.faconst.data(),
                 model.nfactp, pred.npv, pred.npfact.data(), pred.nptabl.data(), pred.nfinmd, pred.ivals.data(),
                 pred.pvals.data(), pred.lnpvec, pred.lpwts, pred.lenvar, work.facnam.c_str(), nmsg, codes.data(),
                 *fit.ifault, 48);
  pred.npred = std::min(request[0], pred.npred);
  if (*fit.ifault != 0 || nmsg > 0) {
    if (nmsg > 0) prdMsg(nmsg, codes.data(), kPrdCodes);
    // The design's reason, in the model's names, follows the message.
    const std::string& reason = q7vprd_reason();
    throw Error("Error forming prediction design.\n" + (reason.empty() ? std::string() : reason + "\n"));
  }
  if (pred.nptabl[15] == -5) throw Error(fmt("lenpc (%d) is too small in q7vprd\n", pred.lenpc));
  // A table the design could not build ends the fit now, not after it; one
  // whose rows outgrew the node pool says which option gives it room.
  for (int t = 0; t < pred.npred; ++t) {
    const int status = pred.nptabl[16 * static_cast<size_t>(t) + 15];
    if (status == kNodePoolShort) throw Error("Insufficient space for prediction; increase pworkspace\n");
    if (status < 0) throw Error("Prediction aborted\n");
  }

  // The value region and the variance store follow the cells' words and
  // must end within the workspace.
  const std::int64_t npv = pred.npv, lenvar = pred.lenvar, h = pred.lenhead / 2;
  if (npv < 0 || lenvar < 0 || h < 0) throw Error("Error forming prediction design.\n");
  pred.offvalue = npv + pred.lennode;
  pred.headvalue = pred.offvalue + h + 1;
  const std::int64_t end = pred.lennode + h + lenvar + 2 * npv + 1;
  if (end > static_cast<std::int64_t>(pred.pworkspace) + 1 || pwork(pred, pred.headvalue - 1) == nullptr)
    throw Error("Insufficient space for prediction; increase pworkspace\n");
  *pwork(pred, pred.headvalue - 1) = kValueSentinel;
  pred.lennode = end;
  opt.slot(ctl::pred_size1) = pred.prdcount;
  opt.slot(ctl::pred_size2) = pred.mxlenpd;
  opt.slot(ctl::npred_scaled) = pred.lenvar;
}

// True when the records whose response is missing are imputed: the model
// fits the missing-response factor as a fixed term, whose levels then carry
// those records. Otherwise such records take no part in the fit.
bool missing_imputed(const MODEL& model, const VSTRUCT& vs) {
  if (model.mvmeth < 1) return false;
  for (size_t t = 0; t < model.neword.size() && t < vs.tyfact.size(); ++t)
    if (model.neword[t] == model.mvmeth && vs.tyfact[t] == 0) return true;
  return false;
}

// The control slots and counters the iterations start from.
void loop_slots(DriverState& d) {
  FIT& fit = d.fit;
  OPTIONS& opt = d.opt;
  WORK& work = d.work;
  if (opt.slot(ctl::ai_loadings) >= opt.maxit) opt.slot(ctl::ai_loadings) = static_cast<int>(0.75 * opt.maxit);
  opt.slot(ctl::ai_penalty) = opt.ai_penalty != 0 ? opt.ai_penalty : 1;
  opt.kenadj = 0;
  opt.slot(ctl::extended_out) = 0;
  if (d.lenx - work.lxbase < d.model.neq / 2)
    throw Error("Insufficient memory - use options()$workspace\n" +
                workspace_words("the equations", double(work.lxbase) + d.model.neq / 2));
  if (opt.glmminloop < 1) opt.glmminloop = 1;
  work.glm_countdown = 2 * opt.glmminloop + 2;
  *fit.loglik = -1e62;
  opt.slot(ctl::struct_flag) = 0;
  opt.slot(ctl::missing_imputed) = missing_imputed(d.model, d.vs) ? 1 : 0;
}

// The starting values of parameters joined by equality and scale
// constraints: each member of a group starts at its scale times the
// group's first parameter, the relation the update keeps, so that the first
// iteration's likelihood is one of the constrained model (starting values
// given without regard to the scales would otherwise be taken as they are,
// and the first update's jump onto the constraint can leave the likelihood
// far below, or a correlation outside its range).
void joined_starts(VSTRUCT& vs) {
  const size_t G =
      std::min({static_cast<size_t>(std::max(vs.ngamma, 0)), vs.gequal.size(), vs.gammas.size(), vs.Gmcon.size()});
  for (size_t i = 0; i < G; ++i) {
    const int q = vs.gequal[i];
    if (q > 0 && static_cast<size_t>(q) <= G && static_cast<size_t>(q) != i + 1)
      vs.gammas[i] = vs.gammas[static_cast<size_t>(q) - 1] * vs.Gmcon[i];
  }
}

// What the iterations take as fixed: the kind of fit and the history width.
void loop_constants(DriverState& d) {
  const MODEL& model = d.model;
  d.glm = model.distbn * model.link >= 2;
  d.normal = model.distbn * model.link == 1;
  d.hist_width = static_cast<size_t>(std::max(4, d.vs.ngamma - d.vs.nfrstg + 5));
}

}  // namespace

void set_up(DriverState& d) {
  set_up_workspace(d);
  record_tables(d);
  basis_tables(d);
  form_design(d);
  keep_design(d);
  centre_response(d);
  move_equation_numbers(d);
  equation_room(d);
  traits_and_records(d);
  outside_terms(d);
  record_ranks(d);
  dense_terms(d);
  if (d.pred.npred > 0) prediction_design(d);
  loop_slots(d);
  loop_constants(d);
  joined_starts(d.vs);
}

}  // namespace velmor
