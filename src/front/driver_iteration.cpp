// The iterations of the fit driver: each runs the GLM step, the user-defined
// structures and the core iteration until a pass is accepted, retries a
// failed pass with reduced updates, records the accepted pass in the history
// and the iteration line, and tests for convergence; the closing steps end
// the loop and the closing checks warn about what the fit met on its way.
// Routines: iteration, closing_checks, wald_table, stop_if_interrupted.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/base/argument_dump.h"
#include "core/base/packed_index.h"
#include "core/base/struc_records.h"
#include "core/base/fault_codes.h"
#include "core/update/restraints.h"
#include "core/update/step_control.h"
#include "core/update/update.h"
#include "core/update/us_definiteness.h"
#include "core/base/interrupt.h"
#include "core/linalg/small_cholesky.h"
#include "core/wald/aov_driver.h"
#include "core/wald/ddf_support.h"
#include "core/wald/kenward_roger.h"
#include "front/Cxx.h"
#include "front/aovtbl.h"
#include "front/centring.h"
#include "front/driver_state.h"
#include "front/errwarn.h"
#include "front/fit_messages.h"
#include "front/printing.h"
#include "front/shortage.h"
#include "glmm/aiglmm.h"
#include "glmm/airhat.h"
#include "predict/evaluation.h"
#include "predict/prdSpace.h"
#include "predict/prediction_tables.h"

namespace velmor {

namespace {

// Ends the fit: an R error when fail is 2 ("hard"), else a warning after
// which the driver returns.
void stop_fit(const OPTIONS& opt, const std::string& text) {
  if (opt.fail == 2) throw Error(text);
  rwarning(text);
}

// The last-pass flag of the iteration and the slots set for it.
void start_iteration(DriverState& d) {
  OPTIONS& opt = d.opt;
  ++d.iter;
  if (opt.aodev != 0) d.lastPass = false;
  if (d.iter >= opt.maxit) d.lastPass = true;
  opt.slot(ctl::neg_pivots) = 0;
  if (d.lastPass) {
    if (d.iter > 1 && opt.denDF == 6) {
      opt.slot(ctl::ddf_flag) = opt.kenadd;
      opt.slot(ctl::ddf_adjust) = opt.kenadj;
    }
    opt.slot(ctl::outliers_on) = 1;
  }
}

// The GLM step: working variates and weights of the design rows from the
// current linear predictors; counts down the passes of the GLM phase.
void glm_step(DriverState& d) {
  FIT& fit = d.fit;
  MODEL& model = d.model;
  FIXED& fixed = d.fixed;
  OPTIONS& opt = d.opt;
  WORK& work = d.work;
  model.glm_counter = 0;
  int nrow = model.nrow, ntrt2 = model.ntrt, nmsg = 0, censor = 0, unused = 0;
  int phase = opt.slot(ctl::run_mode) + d.iter;
  double one = 1.0;
  // The GLM weight store and the offsets cover every design row.
  const long long w0 = opt.slot(ctl::weights_pos) - 1LL;
  const long long need = static_cast<long long>(model.threshold_flag) * work.nrows;
  if (w0 < 0 || w0 + need > static_cast<long long>(fixed.rstore.size()) ||
      static_cast<long long>(work.yvals.size()) < work.nrows || model.plusnn.size() < 2)
    throw Error("Internal error: the GLM weight store does not cover the design rows\n");
  d.core.aiglmm(work.block.data(), work.isection, work.record.data(), model.lbin, nrow, model.nycol, model.nyfac,
                model.plusnn.data(), model.thrlevels, work.nrows, model.ntrt, ntrt2, model.weights_col,
                work.block.data() + work.kyxz, work.iview + work.kfbase, work.iview + work.key,
                work.iview + (work.key + d.nr), fixed.rstore.data() + w0, model.threshold_flag, model.offset_col,
                work.yvals.data(), censor, fit.coefficients, unused, model.neq_glm, phase, model.distbn, model.link,
                *fit.deviance, model.dispersion_used, one, unused, model.phi, model.glm_work, model.summary.data(),
                model.inter.data(), model.nlev.data(), opt.debug, work.dvmdlu, nmsg);
  if (nmsg > 0) throw Error("Errors in GLM.\n");
  // The next pass fits a new working variate: the log-likelihood of the
  // pass before belongs to another variate, so it is no reference for the
  // core's guard or its step control.
  opt.optvec[ctl::last_loglik - 1] = std::numeric_limits<double>::quiet_NaN();
  --work.glm_countdown;
  opt.slot(ctl::run_mode) = work.glm_countdown / opt.glmminloop;
}

// The user-defined structures at the current parameters, the slots of the
// last pass and the free length of the iteration's work area.
void user_structures(DriverState& d) {
  OPTIONS& opt = d.opt;
  aidown(d.fixed, d.vs);
  if (d.lastPass) {
    if (d.pred.npred > 0 && d.pred.npv > 0) opt.slot(ctl::npred_values) = d.pred.npv;
    opt.slot(ctl::extended_out) = std::abs(opt.slot(ctl::extended_out));
  }
  d.work.free_length = d.lenx - d.work.lxbase - 1;
}

// The core iteration, after the dump of its arguments on the first
// iteration of a debug run; iter is the iteration number it is given.
void call_iteration(DriverState& d, int& iter) {
  FIT& fit = d.fit;
  MODEL& model = d.model;
  FIXED& fixed = d.fixed;
  VSTRUCT& vs = d.vs;
  OPTIONS& opt = d.opt;
  PREDICT& pred = d.pred;
  WORK& work = d.work;
  double* w = work.block.data() + work.lxbase;
  Int32Slots iw = work.iview + 2 * std::int64_t(work.lxbase);
  double* p1 = pwork(pred, pred.offcell);
  double* p2 = pwork(pred, pred.headvalue - 1LL);
  double* p3 = pwork(pred, pred.offnode);
  if (opt.debug == 1 && iter == 1)
    printargs(model.neq, work.nrows, work.lyxz, work.block.data() + work.kyxz, work.iview + work.kfbase,
              work.iview + work.key, model.submds.data(), model.submod, vs.Nspat, model.neqd, model.neqd, vs.Nsect,
              vs.Nrsect.data(), d.ntr, work.dpmv, work.work_int, fixed.Nainv, fixed.Locainv.data(),
              fixed.rstore.data(), fixed.istore.data(), model.nfactp, model.term_sizes.data(), vs.tyfact.data(),
              vs.nstruc, vs.struc.data(), vs.lstruc, vs.strucMap.data(), work.parmap.data(), vs.ngamma,
              vs.gammas.data(), fit.gammas, vs.tgamma.data(), vs.rgmstr.data(), opt.step_size, *fit.loglik,
              fit.coefficients, fit.vcoeff, fit.residuals, fit.sigma2, fit.nedf, fit.ai, fit.nwv, fit.noeff,
              fit.nsing, fit.yssqu, vs.gequal.data(), vs.Gmcon.data(), vs.ngamma, vs.Ngmcon, &work.free_length, w,
              iw.data(), p1, p2, p3, &iter, opt.aiopt.data(), opt.optvec.data(), opt.naiopt, d.nidr, fit.ifault,
              fit.det);
  if (opt.debug != 0) Rprintf(">>>>Calling q7vitr %s", stime().c_str());

  d.core.q7vitr(model.neq, work.nrows, work.lyxz, work.block.data() + work.kyxz, work.iview + work.kfbase,
                work.iview + work.key, model.submds.data(), model.submod, vs.Nspat, model.neqd, model.neqd, vs.Nsect,
                vs.Nrsect.data(), d.ntr, work.dpmv, work.work_int, fixed.Nainv, fixed.Locainv.data(),
                fixed.rstore.data(), fixed.istore.data(), model.nfactp, model.term_sizes.data(), vs.tyfact.data(),
                vs.nstruc, vs.struc.data(), vs.lstruc, vs.strucMap.data(), work.parmap.data(), vs.ngamma,
                vs.gammas.data(), fit.gammas, vs.tgamma.data(), vs.rgmstr.data(), opt.step_size, *fit.loglik,
                fit.coefficients, fit.vcoeff, fit.residuals, *fit.sigma2, *fit.nedf, fit.ai, *fit.nwv, fit.noeff,
                *fit.nsing, fit.yssqu, vs.gequal.data(), vs.Gmcon.data(), vs.ngamma, vs.Ngmcon, work.free_length, w,
                iw, p1, p2, p3, iter, opt.aiopt.data(), opt.optvec.data(), opt.naiopt, d.nidr, *fit.ifault,
                *fit.det);
}

// Warnings on what the core reports after the call; an interrupt inside the
// core or a workspace fault stops the fit.
void notes_after_call(DriverState& d) {
  OPTIONS& opt = d.opt;
  WORK& work = d.work;
  stop_if_interrupted();
  const int ifault = *d.fit.ifault;
  if (ifault == fault::kShortOfSpace) {
    // The prediction evaluation marks the cell table when its node pool,
    // sized by "pworkspace", is what ran short.
    const double* cells = d.pred.npv > 0 ? pwork(d.pred, d.pred.offcell) : nullptr;
    if (cells != nullptr && word_i32(cells, 0, 0) == kEvaluationFailed)
      throw Error("Insufficient space for prediction; increase pworkspace\n");
    throw Error(fmt("Insufficient memory; current workspace is approx %gMb.\n", d.lenx * 8 / 1e6) +
                workspace_need(d.lenx));
  }
  if (opt.slot(ctl::neg_pivots) > 0)
    rwarning(fmt("%d negative pivots treated as singularities.\n", opt.slot(ctl::neg_pivots)));
  if (ifault == fault::kNoResidualVariation) {
    // Without residual variation there is no residual scale and no
    // log-likelihood to report.
    *d.fit.loglik = NA_REAL;
    *d.fit.sigma2 = NA_REAL;
    rwarning(fmt("Residual SS is %g\n", *(work.block.data() + work.lxbase)));
  }
  if (ifault == fault::kSpatialInverse) rwarning("Velmor failed to invert a spatially indexed corelation structure\n");
  if (opt.slot(ctl::us_modified) > 0) {
    work.modifications += opt.slot(ctl::us_modified);
    if (work.modifications <= 9)
      rwarning(fmt("%s %d %s %d %s\n", "US updates modified", opt.slot(ctl::us_modified), "times in iteration",
                   d.iter, "to remain positive definite."));
  }
}

// True when the pass failed, by a fault or by a drop of the log-likelihood,
// and is to be retried with reduced updates. The last pass of a fit whose
// GLM phase is over is never retried.
bool pass_failed(DriverState& d) {
  OPTIONS& opt = d.opt;
  const FIT& fit = d.fit;
  if (d.lastPass && opt.slot(ctl::run_mode) == 0) return false;
  opt.slot(ctl::struct_flag) = 0;
  const int ifault = *fit.ifault;
  const bool dropped = opt.slot(ctl::us_modified) == 0 && d.normal && *fit.loglik < d.prevLL - 10 - 0.2 * *fit.nwv;
  return ifault > 0 || dropped;
}

// True when a GLM iteration repeats its pass: the core asks for it while the
// GLM phase runs. At the end of the phase the countdown starts again.
bool repeat_glm_pass(DriverState& d) {
  if (d.opt.slot(ctl::run_mode) != 0) return true;
  d.work.glm_countdown = 2 * d.opt.glmminloop;
  return false;
}

// The passes of one iteration until one is accepted; true when one failed.
bool run_passes(DriverState& d) {
  for (;;) {
    if (d.glm) glm_step(d);
    user_structures(d);
    call_iteration(d, d.iter);
    notes_after_call(d);
    if (pass_failed(d)) return true;
    if (d.glm && repeat_glm_pass(d)) continue;
    return false;
  }
}

// A failed pass: stops the fit on faults it cannot recover from or after too
// many exceptions; otherwise pulls the parameters back and repeats the
// iteration with reduced updates, or makes the next iteration the last when
// the parameters hardly moved.
Next after_failed_pass(DriverState& d) {
  FIT& fit = d.fit;
  VSTRUCT& vs = d.vs;
  OPTIONS& opt = d.opt;
  const int ifault = *fit.ifault;
  if (opt.slot(ctl::ai_singular) > 0) {
    Rprintf("%d singularities in the Average Information matrix.\n", opt.slot(ctl::ai_singular));
    if (opt.ai_sing == 0) throw Error("Singularity in the Average Information matrix.\n");
    rwarning("Singularity in the Average Information matrix.\n");
    opt.slot(ctl::ai_singular) = 0;
  }
  if (ifault >= fault::kFirstStopping) {
    // The reasons the core stored for the fault follow its number.
    stop_fit(opt, fmt("Iteration failed; ifault: %d\n", ifault) + stored_errors());
    return Next::end_fit;
  }
  const int before = d.exceptions++;
  if (opt.slot(ctl::us_modified) > 4 || ifault == fault::kNegativeSumOfSquares) {
    stop_fit(opt, fmt("Convergence failed: terminating with nfault %d\n", d.exceptions));
    return Next::end_fit;
  }
  if (before == 3) {
    stop_fit(opt, "The estimation was aborted; too many exceptions.\n");
    return Next::end_fit;
  }
  if (ifault < 0) {
    if (opt.ai_sing == 0) throw Error("Singularity in the AI matrix.\n");
    rwarning("Singularity in the AI matrix.\n");
  } else if (ifault >= 1 && ifault <= 9) {
    Rprintf("The estimation was aborted; 0 < ifault <= 9 (%d)\n", ifault);
    errwarnmsg(opt.fail, ifault);
    return Next::end_fit;
  }
  double r = 0.0;
  keepGammas(fit.gammas, vs.gammas, vs.tgamma, d.iter, *fit.loglik, opt.step_size, opt.oscillate, vs.rgmstr, -1, r);
  if (opt.step_size < 1) r /= opt.step_size;
  opt.step_size = 0.1;
  if (ifault > 0) {
    Rprintf("%s %d %s\n", "Likelihood evaluation failed with fault", ifault, "; trying with reduced updates");
    errwarnmsg(opt.fail, ifault);
  } else {
    Rprintf("%s %g %s (%g)\n", "Log-likelihood decreased to ", *fit.loglik, "; trying with reduced updates", r);
  }
  if (r >= 1e-5) {
    if (d.iter - 1 >= opt.maxit) return Next::end_loop;
    --d.iter;
  } else {
    opt.maxit = d.iter + 1;
  }
  return Next::next_iteration;
}

// Singularities of the design that the accepted pass found beyond those
// already reported.
void design_singularities(DriverState& d) {
  const FIT& fit = d.fit;
  const OPTIONS& opt = d.opt;
  const int n = *fit.nsing - d.sing0;
  if (n > 0) {
    if (d.iter == 1) {
      if (opt.slot(ctl::tol_first) != 0)
        Rprintf("%d singularities detected; tolerance %g %g\n", n, double(opt.slot(ctl::tol_first)),
                double(opt.slot(ctl::tol_second)));
      else if (opt.debug != 0)
        Rprintf("%d singularities detected in the design matrix\n", n);
    } else if (*fit.nedf != d.prev_nedf) {
      rwarning(fmt("%d %s %s\n", n, " more singularities detected in the design.",
                   " Reset tol if the new df are correct."));
    }
    d.sing0 = *fit.nsing;
  }
  d.prev_nedf = *fit.nedf;
}

// Row `row` (counted from 1) of the iteration history: loglik, sigma2, df,
// step size and the parameters gam.
void history_row(DriverState& d, int row, const double* gam) {
  const FIT& fit = d.fit;
  const VSTRUCT& vs = d.vs;
  std::vector<std::vector<double>>& history = d.work.history;
  const size_t width = d.hist_width;
  if (history.size() < static_cast<size_t>(row)) history.resize(row, std::vector<double>(width, -1e-37));
  std::vector<double>& h = history[static_cast<size_t>(row - 1)];
  h.assign(width, -1e-37);
  h[0] = *fit.loglik;
  h[1] = *fit.sigma2;
  h[2] = *fit.nedf;
  h[3] = d.opt.step_size;
  for (int g = vs.nfrstg; g <= vs.ngamma; ++g)
    if (g >= 1) h[static_cast<size_t>(4 + g - vs.nfrstg)] = gam[g - 1];
}

// The history row of the accepted pass and, when tracing, its line.
void record_iteration(DriverState& d) {
  const FIT& fit = d.fit;
  const OPTIONS& opt = d.opt;
  history_row(d, d.iter, fit.gammas);
  if (opt.trace != 0) {
    if (d.line.empty()) {
      Rprintf("          LogLik        Sigma2     DF     wall    cpu\n");
      d.line = format(*fit.loglik, *fit.sigma2);
    }
    Rprintf(d.line.c_str(), d.iter, *fit.loglik, *fit.sigma2, *fit.nedf, xtime().c_str(), etime(0));
    if (opt.slot(ctl::restrained) > 0)
      Rprintf(" (%d restrained)\n", opt.slot(ctl::restrained));
    else
      Rprintf("\n");
  }
}

// Singularities of the AI matrix in the accepted pass: an error unless the
// options allow them.
void ai_singularities(DriverState& d) {
  OPTIONS& opt = d.opt;
  if (opt.slot(ctl::ai_singular) > 0) {
    if (opt.slot(ctl::ai_singular) != opt.ai_sing)
      Rprintf("%d singularities in the Average Information matrix.\n", opt.slot(ctl::ai_singular));
    if (opt.ai_sing == 0) throw Error("Singularities in the average information matrix.\n");
    rwarning("Singularities in the average information matrix.\n");
    opt.ai_sing = opt.slot(ctl::ai_singular);
  }
}

// The accepted parameters into the short history of the parameters.
void keep_parameters(DriverState& d) {
  FIT& fit = d.fit;
  VSTRUCT& vs = d.vs;
  OPTIONS& opt = d.opt;
  double unused = 0.0;
  keepGammas(fit.gammas, vs.gammas, vs.tgamma, d.iter, *fit.loglik, opt.step_size, opt.oscillate, vs.rgmstr, 0,
             unused);
}

// The PQL fixed point: the largest relative change of a variance parameter
// in the last update, and of a linear predictor (relative to 1 + its size)
// between the last two working variates, at which a GLM fit has converged.
constexpr double kGlmFixedPoint = 1e-6;

// Whether a GLM iteration has reached the fixed point of its working
// variate: a full update that moved no variance parameter by more than
// kGlmFixedPoint of its size, after a working variate whose linear
// predictors moved as little. The log-likelihoods of two working variates
// are not comparable, so they do not enter.
bool meets_glm_rule(const DriverState& d) {
  const OPTIONS& opt = d.opt;
  const int status = opt.slot(ctl::update_status), step = opt.slot(ctl::step_thousandths);
  if (status > 1 || step != 1000) return false;
  if (!(glm::glmmcm().eta_change <= kGlmFixedPoint)) return false;
  for (int g = 0; g < d.vs.ngamma; ++g) {
    const double before = d.fit.gammas[g], after = d.vs.gammas[static_cast<size_t>(g)];
    const double size = std::max(std::fabs(before), std::fabs(after));
    if (std::fabs(after - before) > kGlmFixedPoint * size) return false;
  }
  return true;
}

// What the held parameters leave of the climb at the point the last pass
// evaluated, on the AI model m(x) = s'x - x'Ax/2 of the log-likelihood
// (s the scores, A the AI matrix, both folded as the update takes them, in
// the score room). A parameter the fit held at a bound (status 7) may move
// back into its space freely, and out of it only as far as its bound: 0
// for a variance, +-1 for a correlation, 0 or 1 for a parameter in [0, 1).
// gain is the model's maximum under those limits with the free parameters
// solved too, free_gain the same with the held ones kept where they are
// (the Newton decrement of the free parameters). Where the difference is
// above the decrement tolerance the point is no maximum: `release` lists
// the held parameters whose step points back in, `blocked` those whose
// step points out towards a bound they have not reached (a correlation
// held at 0.995 while the maximum lies nearer 1), which the restraints
// hold again whenever they are let go.
struct HeldCheck {
  bool held = false;  // some parameter is held where the fit may release it
  double gain = 0.0;
  double free_gain = 0.0;
  std::vector<int> release;
  std::vector<int> blocked;
};

// A held parameter's direction out of its space (+1 or -1) and its distance
// to the bound that way. A parameter bounded at 0 is held there only when
// its value is negligible against its standard error (or below the
// update's floor): it is at its bound. A correlation's space ends where
// the structures hold it (`bound`, the structure step's limit of 0.999):
// one held there is at its bound, one the restraint holds at 0.995 is not.
std::pair<double, double> outward(int type, double v, double bound) {
  if (type == upd::kCorrelationType) return {v < 0.0 ? -1.0 : 1.0, std::max(0.0, bound - std::fabs(v))};
  if (type == upd::kUnitIntervalType && v >= 0.5) return {1.0, std::max(0.0, bound - v)};
  return {-1.0, 0.0};
}

// How far the diagonal element of parameter p may fall, the rest of its
// unstructured matrix as it is, before the matrix leaves the
// positive-semidefinite cone: that element's Schur complement, G_ii -
// g_i' G_-i^-1 g_i (0 where the rest is not positive definite). Negative
// when p is not the diagonal element of a US matrix: its bound is 0.
double us_diagonal_room(const VSTRUCT& vs, const double* gam, int p) {
  for (int s = 1; s <= vs.nstruc; ++s) {
    const int* st = vs.struc.data();
    if (field(st, vs.lstruc, s, 3) != kUnstructuredCode) continue;
    const int d = field(st, vs.lstruc, s, 1), f = field(st, vs.lstruc, s, 4);
    if (d < 1 || field(st, vs.lstruc, s, 2) != packed::size(d) || p < f || p >= f + packed::size(d)) continue;
    int i = 0;
    while (i < d && f + packed::pos(i + 1, i + 1) != p) ++i;
    if (i == d) return -1.0;
    // G with row i moved last: its last pivot squared is the complement.
    const size_t D = size_t(d);
    std::vector<int> order;
    for (int r = 0; r < d; ++r)
      if (r != i) order.push_back(r);
    order.push_back(i);
    std::vector<double> L(D * D, 0.0);
    for (size_t a = 0; a < D; ++a)
      for (size_t b = 0; b <= a; ++b) {
        const int r = std::max(order[a], order[b]), c = std::min(order[a], order[b]);
        L[a * D + b] = gam[f - 1 + packed::pos(r + 1, c + 1)];
      }
    if (linalg::cholesky_factor(L.data(), D, 0.0) >= 0) return 0.0;
    return L[D * D - 1] * L[D * D - 1];
  }
  return -1.0;
}

// Solves the block U of the symmetric matrix A (n x n, by columns) against
// the right-hand side r, in place. Returns -1, or the position in U of the
// first row whose pivot is not above the update's singularity share
// (upd::kSingularPivot of its diagonal) and 0: the block is not positive
// definite there.
int solve_block(const std::vector<double>& A, int n, const std::vector<int>& U, std::vector<double>& r) {
  const size_t u = U.size();
  std::vector<double> L(u * u, 0.0);
  for (size_t i = 0; i < u; ++i)
    for (size_t j = 0; j <= i; ++j) L[i * u + j] = A[size_t(U[i]) * size_t(n) + size_t(U[j])];
  const long bad = linalg::cholesky_factor(L.data(), u, upd::kSingularPivot);
  if (bad >= 0) return static_cast<int>(bad);
  linalg::cholesky_solve(L.data(), u, r.data());
  return -1;
}

HeldCheck held_check(const DriverState& d) {
  HeldCheck out;
  const VSTRUCT& vs = d.vs;
  const OPTIONS& opt = d.opt;
  const int ngamma = vs.ngamma;
  if (d.start_status.size() != size_t(ngamma) || ngamma < 1) return out;
  // The held parameters the fit may release; most fits have none.
  bool any = false;
  for (int p = 1; p <= ngamma; ++p)
    if (vs.rgmstr[size_t(p - 1)] == upd::kHeldStatus && d.start_status[size_t(p - 1)] <= 3 &&
        vs.gequal[size_t(p - 1)] >= 0)
      any = true;
  if (!any) return out;
  // The room of the pass: n scores, then the ngamma parameters it
  // evaluated; the packed AI matrix of the n rows. A scale row the update
  // took out afterwards is still in it.
  const int n = *d.fit.nwv + (opt.slot(ctl::ai_removed) > 0 ? 1 : 0);
  const std::vector<double>& store = d.fixed.rstore;
  const long long s0 = opt.slot(ctl::score_area), a0 = opt.slot(ctl::score_area2);
  const long long m = static_cast<long long>(n) * (n + 1) / 2;
  if (n < 1 || s0 < 0 || a0 < 0 || s0 + 2LL * ngamma > static_cast<long long>(store.size()) ||
      a0 + m > static_cast<long long>(store.size()))
    return out;
  const double* score = store.data() + s0;
  const double* gam = score + ngamma;
  const double* ai = store.data() + a0;
  // The room holds this pass's point, or the core did not reach the update.
  for (int p = 0; p < ngamma; ++p)
    if (gam[p] != d.fit.gammas[p]) return out;
  // AI row k's parameter, as the working variates are numbered: every
  // parameter but the missing ones and the zero variances of model terms.
  std::vector<int> param;
  for (int p = 1; p <= ngamma; ++p) {
    const double g = gam[p - 1];
    if (g == d.work.dpmv || (g == 0.0 && p <= d.model.nfactp)) continue;
    param.push_back(p);
  }
  if (static_cast<int>(param.size()) != n) return out;
  std::vector<double> A(size_t(n) * size_t(n));
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= i; ++j)
      A[size_t(i - 1) * size_t(n) + size_t(j - 1)] = A[size_t(j - 1) * size_t(n) + size_t(i - 1)] =
          ai[packed::pos(i, j)];
  const double sb = opt.optvec[ctl::struct_bound - 1];
  const double bound = sb > 0.0 && sb < 1.0 ? sb : 1.0;
  // Rows: free, held (with their direction out and distance to the bound),
  // or neither (fixed, constrained, singular).
  std::vector<int> rows, held;
  std::vector<double> dir(size_t(n), 0.0), dist(size_t(n), 0.0);
  for (int k = 0; k < n; ++k) {
    const int p = param[size_t(k)];
    int st = vs.rgmstr[size_t(p - 1)];
    if (st >= 51 && st <= 59) st %= 10;
    const bool free = st <= 3 || st == upd::kBoundaryCandidate;
    const bool releasable = st == upd::kHeldStatus && d.start_status[size_t(p - 1)] <= 3 && vs.gequal[size_t(p - 1)] >= 0;
    if (!free && !releasable) continue;
    rows.push_back(k);
    if (releasable) {
      held.push_back(k);
      const auto o = outward(vs.tgamma[size_t(p - 1)], gam[p - 1], bound);
      dir[size_t(k)] = o.first;
      dist[size_t(k)] = o.second;
      // A US variance's bound is the cone's face, not 0: it may fall by
      // its Schur complement.
      const double room = o.first < 0.0 ? us_diagonal_room(vs, gam, p) : -1.0;
      if (room > 0.0) dist[size_t(k)] = room;
    }
  }
  if (held.empty()) return out;
  out.held = true;
  // The model's maximum with the rows of `fixed` at x (the held ones at 0 or
  // at their bound) and the rest solved; false where the block is not
  // positive definite.
  std::vector<double> x(size_t(n), 0.0);
  // A held row along which the AI model has no curvature of its own (its
  // pivot singular, as the update would find it) tells nothing: it stays
  // held, out of the problem.
  std::vector<char> singular(size_t(n), 0);
  auto solve_rest = [&](const std::vector<char>& fixed, std::vector<double>& y) {
    for (;;) {
      // Free rows first: only a held row can then be found singular.
      std::vector<int> U;
      for (int k : rows)
        if (dir[size_t(k)] == 0.0 && !fixed[size_t(k)]) U.push_back(k);
      for (int k : rows)
        if (dir[size_t(k)] != 0.0 && !fixed[size_t(k)] && !singular[size_t(k)]) U.push_back(k);
      std::vector<double> r(U.size());
      for (size_t i = 0; i < U.size(); ++i) {
        double v = score[U[i]];
        for (int k : rows)
          if (fixed[size_t(k)]) v -= A[size_t(U[i]) * size_t(n) + size_t(k)] * y[size_t(k)];
        r[i] = v;
      }
      const int bad = solve_block(A, n, U, r);
      if (bad < 0) {
        for (size_t i = 0; i < U.size(); ++i) y[size_t(U[i])] = r[i];
        return true;
      }
      if (dir[size_t(U[size_t(bad)])] == 0.0) return false;
      singular[size_t(U[size_t(bad)])] = 1;
      y[size_t(U[size_t(bad)])] = 0.0;
    }
  };
  auto model_gain = [&](const std::vector<double>& y) {
    double g = 0.0;
    for (int i : rows) {
      double Ay = 0.0;
      for (int j : rows) Ay += A[size_t(i) * size_t(n) + size_t(j)] * y[size_t(j)];
      g += score[i] * y[size_t(i)] - 0.5 * y[size_t(i)] * Ay;
    }
    return g;
  };
  std::vector<char> at_zero(size_t(n), 0);
  for (int k : held) at_zero[size_t(k)] = 1;
  std::vector<double> y0(size_t(n), 0.0);
  if (!solve_rest(at_zero, y0)) {
    out.gain = out.free_gain = std::numeric_limits<double>::infinity();
    return out;
  }
  out.free_gain = model_gain(y0);
  // Active-set iterations of the bounded problem from the point itself
  // (x = 0, feasible): solve with the bounds of W active, step to it or to
  // the first bound it crosses, and free a bound whose multiplier points
  // back in.
  std::vector<char> W(size_t(n), 0);
  bool solved = false;
  for (int round = 0; round < 4 * static_cast<int>(held.size()) + 4; ++round) {
    std::vector<double> y(size_t(n), 0.0);
    for (int k : held)
      if (W[size_t(k)]) y[size_t(k)] = dir[size_t(k)] * dist[size_t(k)];
    if (!solve_rest(W, y)) {
      out.gain = std::numeric_limits<double>::infinity();
      return out;
    }
    double t = 1.0;
    int blocking = -1;
    for (int k : held) {
      if (W[size_t(k)]) continue;
      const double to = dir[size_t(k)] * y[size_t(k)], from = dir[size_t(k)] * x[size_t(k)];
      if (to > dist[size_t(k)] && to > from) {
        const double f = (dist[size_t(k)] - from) / (to - from);
        if (f < t) t = f, blocking = k;
      }
    }
    for (int k : rows) x[size_t(k)] += t * (y[size_t(k)] - x[size_t(k)]);
    if (blocking >= 0) {
      W[size_t(blocking)] = 1;
      x[size_t(blocking)] = dir[size_t(blocking)] * dist[size_t(blocking)];
      continue;
    }
    // At the bounded problem's solution for W: a bound whose multiplier
    // (the model's slope there) points back in is let go.
    int freed = -1;
    double most = 0.0;
    for (int k : held) {
      if (!W[size_t(k)]) continue;
      double slope = score[k];
      for (int j : rows) slope -= A[size_t(k) * size_t(n) + size_t(j)] * x[size_t(j)];
      if (dir[size_t(k)] * slope < most) most = dir[size_t(k)] * slope, freed = k;
    }
    if (freed < 0) {
      solved = true;
      break;
    }
    W[size_t(freed)] = 0;
  }
  out.gain = solved ? model_gain(x) : std::numeric_limits<double>::infinity();
  if (!(out.gain - out.free_gain > upd::kDecrementTolerance)) return out;
  for (int k : held) {
    const int p = param[size_t(k)];
    const double move = dir[size_t(k)] * x[size_t(k)];
    if (move < 0.0)
      out.release.push_back(p);
    else if (move > 0.0)
      out.blocked.push_back(p);
  }
  return out;
}

// Whether the iteration meets the convergence rule: a small change of the
// log-likelihood with a full, unrestrained step; a normal fit also needs the
// point its last pass evaluated to be a maximum on the AI model: the Newton
// decrement there over the free parameters (the core's optvec slot) at most
// upd::kDecrementTolerance. Along a ridge between variance parameters,
// damped steps that zig-zag change the log-likelihood little far from the
// maximum.
bool meets_rule(DriverState& d) {
  if (d.glm) return meets_glm_rule(d);
  const FIT& fit = d.fit;
  const MODEL& model = d.model;
  const OPTIONS& opt = d.opt;
  if (*fit.nwv == 1 && model.distbn == 1 && model.link == 1) return true;
  const double loglik = *fit.loglik;
  const int status = opt.slot(ctl::update_status), restrained = opt.slot(ctl::restrained);
  const int step = opt.slot(ctl::step_thousandths);
  bool converged = false;
  if (std::fabs(d.prevLL - loglik) < 0.002 * d.iter && restrained == 0 && status <= 1 &&
      (step - 1000.0) * (step - 1000.0) < 0.001) {
    converged = true;
  } else {
    const double x = restrained + loglik;
    const double dx = x - d.LLR;
    d.LLR = x;
    converged = status <= 1 && std::fabs(dx) < 0.001 && std::fabs(step - 1000.0) < 0.01;
  }
  if (converged && d.normal) converged = opt.optvec[ctl::predicted_gain - 1] <= upd::kDecrementTolerance;
  return converged;
}

// Whether the held parameters leave no climb beyond the tolerance.
bool held_at_maximum(const HeldCheck& h) { return !h.held || !(h.gain - h.free_gain > upd::kDecrementTolerance); }

// The name of parameter p (counted from 1).
std::string parameter_name(const VSTRUCT& vs, int p) {
  return p >= 1 && p <= static_cast<int>(vs.vparameters.size()) ? vs.vparameters[size_t(p - 1)] : std::to_string(p);
}

// Where the fit stopped and why: each held parameter that blocks the climb.
void warn_blocked(const DriverState& d, const HeldCheck& h) {
  for (int p : h.blocked)
    rwarning(fmt("%s is held at %g by its restraint while the log-likelihood still rises towards its bound (by %g "
                 "on the AI model): the fit stopped short of the maximum.\n",
                 parameter_name(d.vs, p).c_str(), d.fit.gammas[p - 1], h.gain - h.free_gain));
}

// Held parameters whose step points back into their space take their free
// status again, for the next update to move them. A variance below the
// update's own hold (1e-9) would be held again at once: it stays.
void release_held(DriverState& d, const HeldCheck& h) {
  for (int p : h.release) {
    const int start = d.start_status[size_t(p - 1)];
    const int free = start == upd::kWasCandidate ? 1 : start;
    if (free == 1 && std::fabs(d.vs.gammas[size_t(p - 1)]) < 1e-9) continue;
    d.vs.rgmstr[size_t(p - 1)] = free;
  }
}

// The convergence tests of an iteration that is not the last. On
// convergence the fit makes extra passes when asked, a last pass when the
// results need one, or closes now (true).
bool convergence_test(DriverState& d, const HeldCheck& held) {
  OPTIONS& opt = d.opt;
  if (opt.slot(ctl::update_status) / 10 + opt.slot(ctl::restrained) <= 1) opt.step_size = 1.0;
  const bool met = meets_rule(d);
  const bool converged = met && held_at_maximum(held);
  // "converge" tells whether the last iterations met the rule, not whether
  // an earlier one did.
  if (!converged) {
    *d.fit.converge = 0;
    d.lastPass = false;
    // The free parameters are at their maximum, but a held one blocks the
    // climb and nothing is released: the iterations cannot go on.
    if (met && held.release.empty() && !held.blocked.empty()) {
      d.stopped_held = true;
      warn_blocked(d, held);
      return true;
    }
    return false;
  }
  *d.fit.converge = 1;
  if (opt.extra > 0) {
    opt.extra = (opt.extra - 1) % opt.maxit;
    d.lastPass = opt.extra == 0;
  } else if (d.pred.npred > 0 || opt.denDF == 6 || opt.slot(ctl::extended_out) < 0 ||
             opt.slot(ctl::outlier_select) >= 2) {
    opt.maxit = d.iter + 1;
    d.lastPass = false;
  } else {
    return true;
  }
  return false;
}

// One step of the analysis of deviance, after the fit of terms 1..t (t the
// counter opt.aodev). Row t of the table (nfactdsub rows; columns Df,
// Deviance, Resid. Df, Resid. Dev, as anova() of a glm gives them) takes
// the fit's residual df and deviance. Then term t is left out of the next
// fit (a submodel number other than the fit's), so that the fits run from
// the full model down to the intercept; after that one the terms return
// and the full model is fitted once more, which the result describes. The
// Df and Deviance of row t are the differences from row t - 1; row 1, the
// intercept alone, has none (NA).
void deviance_table_step(DriverState& d) {
  FIT& fit = d.fit;
  MODEL& model = d.model;
  OPTIONS& opt = d.opt;
  const int t = opt.aodev;
  const long long rows = model.nfactdsub;
  if (d.aodev_submds.empty()) d.aodev_submds = model.submds;
  if (t <= rows) {
    fit.aodev[2 * rows + t - 1] = *fit.nedf;
    fit.aodev[3 * rows + t - 1] = -*fit.deviance;
  }
  if (t > 1) {
    if (t <= static_cast<int>(model.submds.size()))
      model.submds[static_cast<size_t>(t - 1)] = std::max(1, model.submod + 1);
    opt.aodev = t - 1;
    return;
  }
  model.submds = d.aodev_submds;
  opt.aodev = 0;
  if (rows < 1) return;
  fit.aodev[0] = fit.aodev[rows] = NA_REAL;
  for (long long r = 1; r < rows; ++r) {
    fit.aodev[r] = fit.aodev[2 * rows + r - 1] - fit.aodev[2 * rows + r];
    fit.aodev[rows + r] = fit.aodev[3 * rows + r - 1] - fit.aodev[3 * rows + r];
  }
}

// The closing steps after the last pass: the history row of the final
// parameters, then either the next model of the deviance table or the end
// of the loop (with the deviance of a GLM fit).
Next closing_steps(DriverState& d) {
  FIT& fit = d.fit;
  OPTIONS& opt = d.opt;
  history_row(d, d.iter + 1, d.vs.gammas.data());
  if (*fit.deviance == 0.0) return Next::end_loop;
  if (opt.aodev > 0) {
    deviance_table_step(d);
    // The next model starts afresh from the core's first iteration, which
    // sets up the equation order and its aliasing anew.
    d.iter = 0;
    return Next::next_iteration;
  }
  Rprintf("Deviance from GLM fit:%9.2f\n", -*fit.deviance);
  Rprintf("Variance heterogenity factor (Deviance/df):%8.2f\n", -*fit.deviance / *fit.nedf);
  Rprintf("(assuming %d degrees of freedom)\n", *fit.nedf);
  return Next::end_loop;
}

// The denominator-df step of the Wald table: the DDF area in the
// known-structure real store from kenadd (ddfTable, then one block of L
// words per variance parameter, then the (scale, df) pairs), the Wald
// matrix, the inverse AI matrix of the last pass and work areas of their
// own. The conditional tests' pairs go to their own table (a.ddfcon), the
// incremental ones to ddfTable. Every region is checked against the store
// before the call; one that does not fit skips the df with a warning.
DdfStep kenward_roger_step(DriverState& d, const AovArgs& a, std::vector<double>& strat) {
  DdfStep step;
  const std::int64_t L = a.L, nfactd = a.nfactd;
  const std::int64_t q = std::int64_t(a.ngamma) - nfactd + 1;
  // Words from kenadd that a method needs: ddfTable and the blocks, then
  // the pairs after them.
  auto fits = [&a, q](std::int64_t words) {
    return a.kenadd >= 1 && q >= 1 && a.kenadd - 1 + words <= a.nrstore;
  };
  auto skip = [&a](const char* why) {
    *a.denDF = 0;
    rwarning(fmt("The denominator df were not calculated: %s.", why));
  };
  step.prepare = [&d, &a, L, q, nfactd, fits, skip]() {
    const std::int64_t q0 = std::min<std::int64_t>(a.nai, q);
    if (d.fit.vcoeff == nullptr || q0 < 0 || !fits((q0 + 1) * L) || !fits(L + 2 * nfactd)) {
      skip("the DDF area does not fit the store");
      return;
    }
    const int l = int(L), nq = int(q0), c = a.neqd;
    q7vkzr(d.fit.vcoeff, a.rstore + (a.kenadd - 1), l, nq, c);
  };
  step.run = [&d, &a, &strat, L, q, nfactd, fits, skip](int mode, bool numerical, double relstep,
                                                        const double* wald, int scale, int ldpat) {
    FIT& fit = d.fit;
    MODEL& model = d.model;
    const int r = a.nai, c = a.neqd;
    const std::int64_t pairs_at = numerical ? q * L : (q + 1) * L;
    if (wald == nullptr || fit.ai == nullptr || r < 0) {
      skip("the Wald matrix or the AI matrix is not available");
      return;
    }
    if (!fits(pairs_at + 2 * nfactd) || !fits(2 * nfactd)) {
      skip("the DDF area does not fit the store");
      return;
    }
    // The term rank table, or the marginality pattern written over it, of
    // the order that the absorption gave it.
    const int m = ldpat;
    const std::int64_t p45 = a.aiopt[ctl::amap_pos - 1];
    const int* pattern = nullptr;
    if (p45 >= 1 && m >= nfactd && p45 - 1 + std::int64_t(m) * m <= a.nistore) pattern = a.istore + (p45 - 1);
    if (pattern == nullptr) {
      skip("the term rank table is not available");
      return;
    }
    if (mode == 1 && a.ddfcon == nullptr) {
      skip("the table of the conditional tests is not available");
      return;
    }
    int largest = 0;
    for (int t = 0; t < nfactd; ++t) largest = std::max(largest, a.nlfact[t]);
    // Work areas: the Wald copy with a pivot row, q blocks, the real work
    // of the products and term blocks, the integer work.
    const std::int64_t tri = std::int64_t(largest) * (largest + 1) / 2;
    const std::int64_t N = L + 2 * std::int64_t(r) + std::int64_t(r) * (r + 1) / 2 +
                           std::max<std::int64_t>(std::int64_t(c) * c,
                                                  2 * tri + std::int64_t(largest) * (largest + 1) * (r + 1)) +
                           std::int64_t(r) * (r + 1) / 2 + 4 * std::int64_t(r) + 2;
    std::vector<double> work(std::size_t(L + c), 0.0), P(std::size_t(q * L), 0.0), rwork(std::size_t(N), 0.0);
    std::vector<int> iwork(std::size_t(2 * std::max(r, largest) + 2), 0);
    strat.assign(std::size_t(std::max(r, 0)) * std::size_t(std::max(r, 0) + 3), 0.0);
    double* table = a.rstore + (a.kenadd - 1);
    const double* D = numerical ? table : table + L;
    double* pairs_out = mode == 1 ? a.ddfcon : table;
    const int Li = int(L), qi = int(q), s = scale > 0 ? scale - int(nfactd) : 0;
    const int debug = d.opt.debug, unit = 0, report = 0, modelint = 0, kenadj = numerical ? 1 : 0;
    q7vkwd(table, D, Li, qi, a.gamma + nfactd, a.waldF, mode, table + pairs_at, wald, work.data(), P.data(),
           rwork.data(), N, a.ss, a.df, a.nedf, a.nfact, a.nfactd, model.submds.data(), model.submod,
           a.neword, a.nlfact, a.neqdf, c, fit.ai, r, a.sigma2, a.names, iwork.data(), debug, unit, report,
           nullptr, *a.denDF, &kenadj, modelint, wald, pairs_out, a.dpmv, s, pattern, &p45, m, relstep,
           strat.data(), 48);
  };
  return step;
}

// The Wald table of the fixed terms. With denDF or ssType positive the test
// step completes the F values, the conditional tests and the denominator df
// (numerical re-runs of the iteration through call_iteration); otherwise
// every term gets its incremental F, yssqu / noeff / sigma2.
void wald_table(DriverState& d) {
  FIT& fit = d.fit;
  MODEL& model = d.model;
  VSTRUCT& vs = d.vs;
  OPTIONS& opt = d.opt;
  WORK& work = d.work;
  if (opt.debug != 0)
    Rprintf("KENWARD: kenwrd %d typeiii %d kenadd %d\n", opt.denDF, opt.ssType, opt.kenadd);
  const int k = static_cast<int>(work.waldF.size() / 4);
  if (opt.denDF > 0 || opt.ssType > 0) {
    const int LOCS2 = d.ntr == 1 && vs.Nsect == 1 && vs.Nrsect.size() > 1 ? vs.Nrsect[1] : vs.nfrstg;
    if (opt.debug != 0) Rprintf("LOCS2 %d NWV %d nfactp %d nfactd %d\n", LOCS2, *fit.nwv, model.nfactp, model.nfactd);
    const InverseView C(work, model, opt, fit);
    const std::string names = pack_facnam(model.facnam, 48, -1);
    AovArgs a;
    a.neqdf = a.neqd = model.neqd;
    a.nsect = vs.Nsect;
    a.ntrt = d.ntr;
    a.dpmv = work.dpmv;
    a.rstore = d.fixed.rstore.data();
    a.nrstore = static_cast<std::int64_t>(d.fixed.rstore.size());
    a.istore = d.fixed.istore.data();
    a.nistore = static_cast<std::int64_t>(d.fixed.istore.size());
    a.nfact = model.nfactp;
    a.nlfact = model.term_sizes.data();
    a.ngamma = vs.ngamma;
    a.gamma = vs.gammas.data();
    a.rgmstr = vs.rgmstr.data();
    a.estimates = fit.coefficients + 1;  // equation 2 onward
    a.sigma2 = *fit.sigma2;
    a.LOCS2 = LOCS2;
    a.nedf = *fit.nedf;
    a.nai = *fit.nwv;
    a.df = fit.noeff;
    a.ss = fit.yssqu;
    a.cinv = C.dense_ok() ? work.block.data() + work.lxbase : nullptr;
    a.free_words = work.free_length;
    a.aiopt = opt.aiopt.data();
    a.ifault = fit.ifault;
    a.nobj = std::min<int>(model.nfact, static_cast<int>(names.size() / 48));
    a.inter = model.inter.data();
    a.flev = model.flev.data();
    a.names = names.data();
    a.nlev = model.nlev.data();
    a.neword = model.neword.data();
    a.L = static_cast<std::int64_t>(model.neqd) * (model.neqd + 1) / 2;
    a.marginCode = work.marginCode.data();
    a.waldF = work.waldF.data();
    a.denDF = &opt.denDF;
    a.kenadd = opt.kenadd;
    work.ddfcon.assign(2 * static_cast<size_t>(std::max(k, 0)), 0.0);
    a.ddfcon = work.ddfcon.data();
    a.ssType = &opt.ssType;
    a.nfactd = std::min(model.nfactd, k);
    a.nfown = opt.Ftest1;
    a.Ftest = opt.Ftest;
    a.nFtest = opt.nFtest;
    // The re-runs of the numerical df leave the reported parameters as
    // they were.
    const std::vector<double> reported(fit.gammas, fit.gammas + std::max(vs.ngamma, 0));
    a.rerun = [&d]() {
      int iter = 2000;
      call_iteration(d, iter);
      stop_if_interrupted();  // an interrupt during the re-runs ends the fit
    };
    std::vector<double> strat;
    a.ddf = kenward_roger_step(d, a, strat);

    const AovResult res = q7vaovcalc(a);
    // The stratum table of the df step becomes "appstvar".
    if (!strat.empty()) work.strata = std::move(strat);
    if (res.reruns) {
      std::copy(reported.begin(), reported.end(), fit.gammas);
      if (res.restore_fault != 0)
        rwarning(fmt("The pass at the fitted parameters after the numerical denominator df failed (fault %d); "
                     "the solutions may not be those of the fit.",
                     res.restore_fault));
    }
  } else {
    if (opt.debug != 0) Rprintf("NFACTD %d %d\n", k, static_cast<int>(work.waldF.size()));
    for (int t = 0; t < k && t < model.nfactp; ++t) {
      const size_t at = static_cast<size_t>(model.nfactd + t);
      if (at < work.waldF.size())
        work.waldF[at] = fit.noeff[t] > 0 ? fit.yssqu[t] / fit.noeff[t] / *fit.sigma2 : 0.0;
    }
  }
  if (opt.debug != 0) Rprintf("AOVTBL\n");
  aovtbl(d.vs, d.fixed, model, opt, work, fit, opt.denDF > 0);
}

// A pass at the parameters in vs.gammas that is no iteration: it forms the
// log-likelihood, the solutions and the last pass's outputs there, and its
// update is not kept. Returns false when it failed (a fault).
bool final_pass(DriverState& d) {
  OPTIONS& opt = d.opt;
  opt.slot(ctl::neg_pivots) = 0;
  if (opt.denDF == 6) {
    opt.slot(ctl::ddf_flag) = opt.kenadd;
    opt.slot(ctl::ddf_adjust) = opt.kenadj;
  }
  opt.slot(ctl::outliers_on) = 1;
  d.lastPass = true;
  user_structures(d);
  int iter = d.iter + 1;
  call_iteration(d, iter);
  // The US matrices its update modified are not the fit's.
  opt.slot(ctl::us_modified) = 0;
  notes_after_call(d);
  return *d.fit.ifault <= 0;
}

// The point a fit returns: one point, whose parameters, log-likelihood
// and solutions (and linear predictors) belong together. A fit that
// converged at this iteration returns its update, evaluated by a final
// pass (kept where it does not fall below this point by more than the
// tolerance); one that converged before (its last pass evaluated the
// update) or stopped without converging returns what its last pass
// evaluated, or, for a normal fit, the best accepted pass's point,
// evaluated again, when that was higher. A GLM fit's final pass evaluates
// the update on the working variate of its last pass, so that its log-
// likelihood is comparable with that pass's: the update is the PQL fixed
// point's better estimate (about ten times nearer it in the variance
// parameters than the point the last pass evaluated). Log-likelihoods of
// different working variates are not comparable: a GLM fit has no best
// pass. The change the last update made is kept for "gammas.pc".
void settle_point(DriverState& d, bool converged_before, bool last_failed) {
  FIT& fit = d.fit;
  VSTRUCT& vs = d.vs;
  const int ng = vs.ngamma;
  if (ng < 1) return;
  const std::vector<double> evaluated(fit.gammas, fit.gammas + ng);
  const std::vector<double> updated = vs.gammas;
  std::vector<double>& change = d.work.last_change;
  change.assign(size_t(ng), std::numeric_limits<double>::quiet_NaN());
  for (int k = 0; k < ng; ++k)
    if (std::fabs(evaluated[size_t(k)]) > 1e-7)
      change[size_t(k)] = std::fabs((updated[size_t(k)] - evaluated[size_t(k)]) / evaluated[size_t(k)]) * 100.0;
  const double reached = *fit.loglik;
  const bool converged = *fit.converge == 1 && !last_failed;
  bool again_at_evaluated = false;
  if (converged && !converged_before && updated != evaluated) {
    if (!final_pass(d) || *fit.loglik < reached - upd::kDecrementTolerance) again_at_evaluated = true;
  } else if (!converged && !d.best_gammas.empty() &&
             (last_failed || d.best_loglik > reached + upd::kDecrementTolerance)) {
    vs.gammas = d.best_gammas;
    if (!final_pass(d)) again_at_evaluated = !last_failed;
  } else if (last_failed) {
    return;
  }
  if (again_at_evaluated) {
    vs.gammas = evaluated;
    final_pass(d);
  }
  std::copy(fit.gammas, fit.gammas + ng, vs.gammas.begin());
}

// The best accepted pass of a normal fit so far.
void keep_best(DriverState& d) {
  if (!d.normal || !(*d.fit.loglik > d.best_loglik)) return;
  d.best_loglik = *d.fit.loglik;
  d.best_gammas.assign(d.fit.gammas, d.fit.gammas + std::max(d.vs.ngamma, 0));
}

}  // namespace

Next iteration(DriverState& d) {
  if (d.start_status.empty()) d.start_status = d.vs.rgmstr;
  const bool converged_before = *d.fit.converge == 1;
  start_iteration(d);
  if (run_passes(d)) {
    const Next next = after_failed_pass(d);
    if (next == Next::end_loop) {
      *d.fit.converge = 0;
      settle_point(d, converged_before, true);
    }
    return next;
  }
  design_singularities(d);
  record_iteration(d);
  ai_singularities(d);
  keep_parameters(d);
  keep_best(d);
  HeldCheck held;
  if (d.normal) {
    held = held_check(d);
    release_held(d, held);
  }
  bool closing = d.lastPass || d.iter >= d.opt.maxit;
  if (!closing) {
    closing = convergence_test(d, held);
  } else if (*d.fit.converge == 0 && d.iter >= d.opt.maxit) {
    // The last iteration the limit allows is tested too: a fit that meets
    // the rule there has converged.
    if (meets_rule(d) && held_at_maximum(held)) *d.fit.converge = 1;
  }
  if (closing) {
    settle_point(d, converged_before, false);
    return closing_steps(d);
  }
  d.prevLL = *d.fit.loglik;
  return d.iter >= d.opt.maxit ? Next::end_loop : Next::next_iteration;
}

void stop_if_interrupted() {
  if (interrupt_seen() || rinterrupt_() != 0) throw Error("interrupted");
}

namespace {
// After the loop: predictions are tabled only while the node pool never
// reached its last node.
void prediction_tables(DriverState& d) {
  PREDICT& pred = d.pred;
  if (pred.npred < 1) return;
  if (d.opt.debug != 0) Rprintf("PREDICT %d\n", pred.npv);
  if (pred.npv <= 0) return;
  const double* last = pwork(pred, pred.offcell - 2);
  if (last == nullptr || *last != kPoolSentinel) {
    rwarning("Insufficient space for prediction; increase pworkspace\n");
    return;
  }
  aipvals(pred, d.model, d.vs, d.fit);
}
}  // namespace

namespace {
// "hat": the leverage of every design row from the inverse the last pass
// left. That inverse is in units of the residual scale when the scale is
// estimated, and in the units of a single residual section's variance when
// that is fixed; the leverage is free of both, so the fixed variance is
// divided out. A GLM row's leverage carries its iterative weight. Without
// the inverse "hat" stays NA.
void leverage(DriverState& d) {
  FIT& fit = d.fit;
  const MODEL& model = d.model;
  const OPTIONS& opt = d.opt;
  const VSTRUCT& vs = d.vs;
  WORK& work = d.work;
  const InverseView C(work, model, opt, fit);
  if (!C.dense_ok() || (model.neq > model.neqd && !C.sparse_ok()) || fit.hat == nullptr) return;
  double scale = 1.0;
  const int g1 = vs.Nsect == 1 && vs.Nrsect.size() >= 2 ? vs.Nrsect[1] : 0;
  if (model.ntrt == 1 && g1 >= 1 && g1 <= static_cast<int>(vs.rgmstr.size()) && vs.rgmstr[g1 - 1] == 4 &&
      fit.gammas[g1 - 1] > 0)
    scale = 1.0 / fit.gammas[g1 - 1];
  const double* rowweights = nullptr;
  const long long w0 = opt.slot(ctl::weights_pos) - 1LL;
  if (d.glm && model.threshold_flag == 1 && w0 >= 0 &&
      w0 + work.nrows <= static_cast<long long>(d.fixed.rstore.size()))
    rowweights = d.fixed.rstore.data() + w0;
  const std::int64_t issp = opt.slot(ctl::node_start), noff = opt.slot(ctl::spare_nodes);
  int unused = 0;
  airhat(nullptr, work.nrows, unused, work.block.data() + work.kyxz, work.iview + work.kfbase, work.iview + work.key,
         unused, model.neqd, model.ntrt, fit.vcoeff, fit.residuals, fit.hat, scale, work.dpmv, unused,
         work.block.data() + work.lxbase, work.iview + 2 * (work.lxbase + issp - 1), noff, *fit.ifault, rowweights);
}
}  // namespace

// A US matrix that the fit leaves singular (its maximum on the boundary of
// the positive-definite cone) is named by its parameters' prefix.
void singular_us_warnings(const VSTRUCT& vs) {
  for (const int s : upd::singular_us_structures(vs.gammas.data(), vs.ngamma, vs.nstruc, vs.struc.data(), vs.lstruc)) {
    const int f = vs.struc[std::size_t(s - 1) * std::size_t(vs.lstruc) + 3];
    std::string name = f >= 1 && f <= static_cast<int>(vs.vparameters.size()) ? vs.vparameters[std::size_t(f - 1)] : "";
    const std::size_t cut = name.rfind("!us(");
    if (cut != std::string::npos) name.resize(cut);
    rwarning(fmt("US matrix %s is singular at the estimate: its maximum lies on the boundary of the parameter space.\n",
                 name.c_str()));
  }
}

void closing_checks(DriverState& d) {
  FIT& fit = d.fit;
  OPTIONS& opt = d.opt;
  WORK& work = d.work;
  if (*fit.ifault > 0) {
    stop_fit(opt, fmt("Estimation aborted (%d)\n", *fit.ifault));
    return;
  }
  if (d.exceptions >= 3) rwarning("Iteration terminated; convergence failed\n");
  if (work.modifications > 0)
    rwarning(fmt("%s %d %s\n", "US variance structures were modified in", work.modifications,
                 "instances to make them positive definite"));
  singular_us_warnings(d.vs);
  if (opt.slot(ctl::nonpos_weights) > 0)
    rwarning(fmt("%d negative weights may have been treated as zero\n", opt.slot(ctl::nonpos_weights)));
  leverage(d);
  Cxx(fit, opt, d.model, work);
  centred_sums_of_squares(d);
  wald_table(d);
  prediction_tables(d);
}

}  // namespace velmor
