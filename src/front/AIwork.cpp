// The fit driver: lays out the main workspace, forms the design once, sets up
// the prediction design and runs the iteration loop around the core with its
// fault checks, retries with reduced updates, convergence tests and
// iteration log.
#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <string>

#include "core/base/argument_dump.h"
#include "core/base/key_ranks.h"
#include "front/AIwork.h"
#include "front/errwarn.h"
#include "front/printing.h"
#include "predict/prdSpace.h"

namespace velmor {

void initUnused(QUADRATURE& quad, IMPUTATION& imp) {
  quad = QUADRATURE();
  imp.setting = 0;
}

namespace {

const char* kNoSpace = "Not enough space: set workspace option\n";

// A workspace position that must fit the core's 32-bit positions.
int pos32(std::int64_t v) {
  if (v < 0 || v > INT_MAX) throw Error(kNoSpace);
  return static_cast<int>(v);
}

// Ends the fit: an R error when fail is 2 ("hard"), else a warning after
// which the driver returns.
void stop_fit(const OPTIONS& opt, const std::string& text) {
  if (opt.fail == 2) throw Error(text);
  rwarning(text);
}

// The prediction workspace from word w, or nullptr when it has no such word.
double* pwork(PREDICT& pred, long long w) {
  if (w < 0 || w >= static_cast<long long>(pred.work.size())) return nullptr;
  return pred.work.data() + w;
}

// Set-up step 19: the prediction design and the prediction workspace.
void prediction_design(PREDICT& pred, MODEL& model, VSTRUCT& vs, OPTIONS& opt, WORK& work, FIT& fit,
                       const CoreRoutines& core) {
  prdSpace(pred, model, opt);
  *fit.ifault = 0;
  if (opt.debug != 0) Rprintf("PREDICT DESIGN\n");
  std::array<int, 9> request = {pred.npred, pred.nfinmd, pred.lnpvec, pred.lpwts, pred.lenPrdvals,
                                pred.pvcol, pred.lenVpvals, pred.npv, pred.lenvar};
  std::vector<int> nptabl(pred.nptabl, pred.nptabl + pred.n_nptabl);
  int marker = 0, iter0 = 0, zero = 0, c20 = 0, nmsg = 0, npv = 0;
  std::vector<int> codes(100, 0);
  core.q7vprdw(work.iview + work.key, work.block.data() + work.kyxz, work.iview + work.kfbase, vs.tyfact.data(),
               pwork(pred, pred.offnode), pwork(pred, pred.offcell), pred.lenpc, pred.eqsum.data(),
               pred.eqcount.data(), pred.rowcols.data(), pred.rowvals.data(), pred.colfactor.data(),
               pred.sumrow.data(), pred.basisbuf.data(), pred.lastnode.data(), pwork(pred, pred.offwork),
               pred.lpreswk, pred.pspace, work.block.data(), work.iview, model.submds.data(), model.submod,
               work.dpmv, marker, iter0, model.ntrt, request.data(), pred.nclist, pred.lenhead,
               pwork(pred, pred.offwork + 1LL), work.kzbkey.data(), model.nrow, work.lyxz, model.nfact,
               model.neq, pred.prdcount, pred.mxlenpd, zero, work.dvmdlu, model.neword.data(),
               model.inter.data(), model.inter.data(), model.flev.data(), model.nlev.data(), fit.noeff,
               work.record.data(), model.lbin, model.summary.data(), model.faconst.data(), model.nfactp, npv,
               pred.npfact, nptabl.data(), pred.nfinmd, pred.ivals, pred.pvals, pred.lnpvec, pred.lpwts, c20,
               work.facnam.c_str(), nmsg, codes.data(), *fit.ifault, 48);
  pred.npred = request[0];
  pred.npv = npv;
  if (*fit.ifault != 0 || nmsg > 0) {
    if (nmsg > 0) prdMsg(std::min(nmsg, static_cast<int>(codes.size())), codes.data());
    throw Error("Error forming prediction design.\n");
  }
  if (nptabl.size() >= 16 && nptabl[15] == -5) throw Error(fmt("lenpc (%d) is too small in q7vprd\n", pred.lenpc));

  // Guards and region starts behind the predicted values.
  const long long n = npv, h = pred.lenhead / 2, o3 = pred.lennode;
  double* guard1 = pwork(pred, pred.offcell - 2LL);
  double* guard2 = pwork(pred, o3 + n + h);
  if (guard1 == nullptr || guard2 == nullptr) throw Error("Insufficient space for prediction; increase pworkspace\n");
  *guard1 = -123.987;
  *guard2 = -1.23e23;
  pred.headvalue = pos32(o3 + n + h + 1);
  pred.offvalue = pos32(o3 + n);
  pred.lennode = pos32(c20 + 2 * n + o3 + h + 1);
  opt.slot(ctl::pred_size1) = pred.prdcount;
  opt.slot(ctl::pred_size2) = pred.mxlenpd;
  opt.slot(ctl::npred_scaled) = c20;
  if (pred.lenhead >= 2) {
    const long long m = (pred.lenhead + 1LL) / 2;
    if (pwork(pred, pred.offwork + m - 1) == nullptr || pwork(pred, pred.offvalue + m - 1) == nullptr)
      throw Error("Insufficient space for prediction; increase pworkspace\n");
    std::copy_n(pred.work.begin() + pred.offwork, m, pred.work.begin() + pred.offvalue);
  }
}

}  // namespace

void fitDriver(FIT& fit, DATA& data, MODEL& model, FIXED& fixed, VSTRUCT& vs, OPTIONS& opt, PREDICT& pred,
               WORK& work, const CoreRoutines& core) {
  // What the driver keeps between fits starts afresh.
  keepGammas_reset();
  etime(1);
  work.dpmv = data.mv_ind();

  // Set-up 1 to 4.
  if (opt.trace != 0) Rprintf("Velmor 4.1.0 %s", stime().c_str());
  wrkSpace(work, model, vs, opt, data);
  if (opt.debug == 1) {
    opt.slot(ctl::debug_level) = 1;
    opt.slot(ctl::diagnostics) = opt.debug;
    opt.slot(ctl::trace_channel) = work.dvmdlu;
  }
  if (opt.debug != 0) {
    print_work(work);
    chkNeq(model, vs);
  }
  QUADRATURE quad;
  IMPUTATION imp;
  initUnused(quad, imp);
  etime(1);

  const std::int64_t lenx = static_cast<std::int64_t>(work.lenx);
  auto need_words = [&](std::int64_t words) {
    if (words > lenx) throw Error(kNoSpace);
  };

  // 5. Tables of design-row starts and record ranks.
  const std::int64_t nr = std::int64_t(model.ntrt) * model.nrow;
  work.key = pos32(2 * (std::int64_t(work.kyxz) + nr));
  work.key_end = pos32(work.key + nr);
  work.kyxz = pos32((work.key + 2 * nr) / 2 + 1);
  need_words(work.kyxz);

  // 6. Spline and basis-function tables.
  if (opt.debug != 0) Rprintf("Calling k4sum\n");
  k4dsum(fixed, data, model, opt, work, core.spline);
  if (opt.debug == 2) {
    print_model(model);
    Rprintf("Done k4sum\n");
  }

  // 7, 8. The design store.
  work.lyxz = work.kyxz;
  work.nrows = 0;
  work.kdbase = lenx - 1;
  if (opt.debug == 1) {
    print_k4dsgn(work, model, opt, fixed, quad);
    Rprintf(">>>>Calling k4dsgn %s\n", stime().c_str());
  }
  need_words(work.kyxz + 1);
  *fit.ifault = 0;
  {
    std::vector<int> scratch(5000, 0);
    char message[61];
    std::fill(message, message + 60, ' ');
    message[60] = '\0';
    std::int64_t lenx64 = lenx;
    int nfactp = model.nfactp;
    double* weights = fixed.rstore.empty() ? nullptr : fixed.rstore.data();
    core.aidsgn(work.isection, work.iview, model.nrow, model.lbin, nfactp, work.kplusf.data(), work.kplusn.data(),
                work.kuni.data(), model.mvmeth, model.mvinclude, model.nycol, work.key, scratch.data(), work.nrows,
                work.lyxz, work.kyxz, work.kwt, work.kwtcol, work.ncol, work.ncol2, quad.actrow, work.mkr,
                model.neword.data(), work.kdbase, fixed.nan, model.submds.data(), model.submod,
                work.kzbkey.data(), *fit.ifault, lenx64, work.record.data(), work.block.data(), work.dpmv, weights,
                model.nfact, model.plusnn.data(), model.ntrt, model.nlev.data(), model.flev.data(),
                model.inter.data(), model.faconst.data(), work.facnam.c_str(), message, opt.debug, work.dvmdlu,
                Slots<float>(model.inter.data()), 48, 61);
    // A failed design stops the fit with the design step's message.
    if (*fit.ifault != 0) {
      message[60] = '\0';
      std::string text(message);
      text.erase(text.find_last_not_of(' ') + 1);
      if (text.empty()) text = fmt("Failed to form the design matrix; ifault: %d", *fit.ifault);
      throw Error(text + "\n");
    }
  }
  if (work.nrows < 0 || work.nrows > nr || work.lyxz < work.kyxz || std::int64_t(work.lyxz) >= lenx)
    throw Error("Internal error: the design store is out of its bounds\n");

  // 9. Design triplets.
  if (opt.design != 0) work.design = save_yxz(work, model);
  if (opt.debug == 1) Rprintf(">>>>Design matrix formed %s\n", stime().c_str());
  if (opt.debug == 2) {
    Rprintf("Done k4dsgn\n");
    print_yxz(work, model);
  }

  // 10. Move the equation numbers behind the values.
  work.isection.set(work.lyxz, 0);
  work.kfbase = 2 * std::int64_t(work.lyxz);
  if (3 * std::int64_t(work.lyxz) > lenx)
    throw Error(fmt("Insufficient memory; workspace is approx %gMb, suggest %gMb\n", lenx * 8 / 1e6,
                    3 * double(work.lyxz) * 16 / 1e6));
  for (std::int64_t k = 0; k <= std::int64_t(work.lyxz) - work.kyxz; ++k)
    work.iview.set(work.kfbase + k, work.isection.get(work.kyxz + k));
  work.lyxz -= work.kyxz;
  work.lxbase = pos32(static_cast<std::int64_t>(work.kyxz + 1.5 * work.lyxz + 2));
  if (opt.debug != 0)
    Rprintf("kyxz %d lyxz %d kfbase %lld kdbase %lld lxbase %d\n", work.kyxz, work.lyxz,
            static_cast<long long>(work.kfbase), static_cast<long long>(work.kdbase), work.lxbase);

  // 11. Room for the equations.
  const std::int64_t neqd = model.neqd;
  work.dense_size = pos32(neqd * (neqd + 1) / 2);
  if (work.lxbase + neqd * (neqd + 1) + std::int64_t(model.lbin) * model.neq > work.kdbase) throw Error(kNoSpace);

  // 12, 13.
  if (model.distbn <= 1) *fit.deviance = 0.0;
  *fit.ifault = 1;
  int ntr = model.keep > 1 ? model.ntrt : 1;
  const int mrw = model.keep >= 2 ? work.nrows / ntr : model.nrow;
  if (opt.debug != 0)
    Rprintf("mrw %d ntr %d keep %d ntrt %d yxz %d\n", mrw, ntr, model.keep, model.ntrt, work.nrows);
  if (std::int64_t(model.ntrt) * mrw != work.nrows)
    throw Error(fmt("Internal error: Trait/record count mismatch %d %d\n", model.ntrt * mrw, work.nrows));

  // 14. Equations of the terms outside the sub-model.
  int sing0 = 0;
  for (int t = 0; t < model.nfactp && t < static_cast<int>(model.term_sizes.size()); ++t)
    if (model.submds[static_cast<size_t>(t)] > model.submod) sing0 += model.term_sizes[static_cast<size_t>(t)];

  // 15. Ranks of the record keys.
  {
    const int n = static_cast<int>(nr);
    keynkey(work.iview + work.key, work.iview + (work.key + nr), n);
  }

  // 16, 17. The dense terms.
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

  // 18.
  work.termflags.assign(static_cast<size_t>(k), 0);
  work.marginCode.assign(static_cast<size_t>(k), 0);
  work.waldF.assign(4 * static_cast<size_t>(k), 0.0);
  const bool aodev_asked = opt.aodev != 0;
  if (aodev_asked) opt.aodev = k;

  // 19. Prediction design.
  if (pred.npred > 0) prediction_design(pred, model, vs, opt, work, fit, core);

  // 20 to 22.
  if (opt.slot(ctl::ai_loadings) >= opt.maxit) opt.slot(ctl::ai_loadings) = static_cast<int>(0.75 * opt.maxit);
  opt.slot(ctl::ai_penalty) = opt.ai_penalty != 0 ? opt.ai_penalty : 1;
  opt.kenadj = 0;
  opt.slot(ctl::extended_out) = 0;
  if (lenx - work.lxbase < model.neq / 2) throw Error("Insufficient memory - use options()$workspace\n");
  if (opt.glmminloop < 1) opt.glmminloop = 1;
  work.glm_countdown = 2 * opt.glmminloop + 2;
  *fit.loglik = -1e62;
  opt.slot(ctl::struct_flag) = 0;

  // The iteration loop.
  const bool glm = model.distbn * model.link >= 2;
  const bool normal = model.distbn * model.link == 1;
  const size_t hist_width = static_cast<size_t>(std::max(4, vs.ngamma - vs.nfrstg + 5));
  auto history_row = [&](int row, const double* gam) {
    if (work.history.size() < static_cast<size_t>(row)) work.history.resize(row, std::vector<double>(hist_width, -1e-37));
    std::vector<double>& h = work.history[static_cast<size_t>(row - 1)];
    h.assign(hist_width, -1e-37);
    h[0] = *fit.loglik;
    h[1] = *fit.sigma2;
    h[2] = *fit.nedf;
    h[3] = opt.step_size;
    for (int g = vs.nfrstg; g <= vs.ngamma; ++g)
      if (g >= 1) h[static_cast<size_t>(4 + g - vs.nfrstg)] = gam[g - 1];
  };

  int iter = 0;
  double prevLL = -1e62;
  double LLR = 1e-22;
  bool lastPass = false;
  int exceptions = 0;
  int nidr = 2;
  int prev_nedf = 0;
  std::string line;
  const std::int64_t nrank = nr;

  bool run = opt.maxit > 0;
  while (run) {
    // Iteration start.
    ++iter;
    if (opt.aodev != 0) lastPass = false;
    if (iter >= opt.maxit) lastPass = true;
    opt.slot(ctl::neg_pivots) = 0;
    if (lastPass) {
      if (iter > 1 && opt.denDF == 6) {
        opt.slot(ctl::ddf_flag) = opt.kenadd;
        opt.slot(ctl::ddf_adjust) = opt.kenadj;
      }
      opt.slot(ctl::outliers_on) = 1;
    }

    bool retry = false;
    for (;;) {
      // A pass: the GLM step, the OWN structures, the core iteration.
      if (glm) {
        model.glm_counter = 0;
        int nrow = model.nrow, ntrt2 = model.ntrt, nmsg = 0;
        int phase = opt.slot(ctl::run_mode) + iter;
        double one = 1.0;
        double* weights = nullptr;
        const long long w0 = opt.slot(ctl::weights_pos) - 1LL;
        if (w0 >= 0 && w0 < static_cast<long long>(fixed.rstore.size())) weights = fixed.rstore.data() + w0;
        core.aiglmm(work.block.data(), work.isection, work.record.data(), model.lbin, nrow, model.nycol,
                    model.nyfac, model.plusnn.data(), model.thrlevels, work.nrows, model.ntrt, ntrt2,
                    model.weights_col, work.block.data() + work.kyxz, work.iview + work.kfbase,
                    work.iview + work.key, work.iview + (work.key + nrank), weights, work.yvals.data(),
                    model.glm_counter, fit.coefficients, model.neqd, model.neq_glm, phase, model.distbn,
                    model.link, opt.aiopt.data(), model.dispersion_used, one, opt.optvec.data() + (ctl::shrink_count - 1), model.phi,
                    model.glm_work, model.summary.data(), model.inter.data(), model.nlev.data(), opt.debug,
                    work.dvmdlu, nmsg);
        if (nmsg > 0) throw Error("Errors in GLM.\n");
        --work.glm_countdown;
        opt.slot(ctl::run_mode) = work.glm_countdown / opt.glmminloop;
      }
      aidown(fixed, vs);
      if (lastPass) {
        if (pred.npred > 0 && pred.npv > 0) opt.slot(ctl::npred_values) = pred.npv;
        opt.slot(ctl::extended_out) = std::abs(opt.slot(ctl::extended_out));
      }
      work.free_length = lenx - work.lxbase - 1;

      double* w = work.block.data() + work.lxbase;
      Int32Slots iw = work.iview + 2 * std::int64_t(work.lxbase);
      double* p1 = pwork(pred, pred.offcell);
      double* p2 = pwork(pred, pred.headvalue - 1LL);
      double* p3 = pwork(pred, pred.offnode);
      if (opt.debug == 1 && iter == 1)
        printargs(model.neq, work.nrows, work.lyxz, work.block.data() + work.kyxz, work.iview + work.kfbase,
                  work.iview + work.key, model.submds.data(), model.submod, vs.Nspat, model.neqd, model.neqd,
                  vs.Nsect, vs.Nrsect.data(), ntr, work.dpmv, work.work_int, fixed.Nainv, fixed.Locainv.data(),
                  fixed.rstore.data(), fixed.istore.data(), model.nfactp, model.term_sizes.data(),
                  vs.tyfact.data(), vs.nstruc, vs.struc.data(), vs.lstruc, vs.strucMap.data(), work.parmap.data(),
                  vs.ngamma, vs.gammas.data(), fit.gammas, vs.tgamma.data(), vs.rgmstr.data(), opt.step_size,
                  *fit.loglik, fit.coefficients, fit.vcoeff, fit.residuals, fit.sigma2, fit.nedf, fit.ai,
                  fit.nwv, fit.noeff, fit.nsing, fit.yssqu, vs.gequal.data(), vs.Gmcon.data(), vs.ngamma,
                  vs.Ngmcon, &work.free_length, w, iw.data(), p1, p2, p3, &iter, opt.aiopt.data(),
                  opt.optvec.data(), opt.naiopt, nidr, fit.ifault, fit.det);
      if (opt.debug != 0) Rprintf(">>>>Calling q7vitr %s", stime().c_str());

      core.q7vitr(model.neq, work.nrows, work.lyxz, work.block.data() + work.kyxz, work.iview + work.kfbase,
                  work.iview + work.key, model.submds.data(), model.submod, vs.Nspat, model.neqd, model.neqd,
                  vs.Nsect, vs.Nrsect.data(), ntr, work.dpmv, work.work_int, fixed.Nainv, fixed.Locainv.data(),
                  fixed.rstore.data(), fixed.istore.data(), model.nfactp, model.term_sizes.data(), vs.tyfact.data(),
                  vs.nstruc, vs.struc.data(), vs.lstruc, vs.strucMap.data(), work.parmap.data(), vs.ngamma,
                  vs.gammas.data(), fit.gammas, vs.tgamma.data(), vs.rgmstr.data(), opt.step_size, *fit.loglik,
                  fit.coefficients, fit.vcoeff, fit.residuals, *fit.sigma2, *fit.nedf, fit.ai, *fit.nwv, fit.noeff,
                  *fit.nsing, fit.yssqu, vs.gequal.data(), vs.Gmcon.data(), vs.ngamma, vs.Ngmcon,
                  work.free_length, w, iw, p1, p2, p3, iter, opt.aiopt.data(), opt.optvec.data(), opt.naiopt,
                  nidr, *fit.ifault, *fit.det);

      // Notes after the call.
      const int ifault = *fit.ifault;
      if (ifault == 6) throw Error(fmt("Insufficient memory; current workspace is approx %gMb.\n", lenx * 8 / 1e6));
      if (opt.slot(ctl::neg_pivots) > 0) rwarning(fmt("%d negative pivots treated as singularities.\n", opt.slot(ctl::neg_pivots)));
      if (ifault == 2130) rwarning(fmt("Residual SS is %g\n", *w));
      if (ifault == 1006) rwarning("Velmor failed to invert a spatially indexed corelation structure\n");
      if (opt.slot(ctl::us_modified) > 0) {
        work.modifications += opt.slot(ctl::us_modified);
        if (work.modifications <= 9)
          rwarning(fmt("%s %d %s %d %s\n", "US updates modified", opt.slot(ctl::us_modified), "times in iteration", iter,
                       "to remain positive definite."));
      }

      // Fault check.
      if (!(lastPass && opt.slot(ctl::run_mode) == 0)) {
        opt.slot(ctl::struct_flag) = 0;
        if (ifault > 0) retry = true;
        if (opt.slot(ctl::us_modified) == 0 && normal && *fit.loglik < prevLL - 10 - 0.2 * *fit.nwv) retry = true;
        if (retry) break;
      }

      // A GLM iteration repeats its pass while the core asks for it.
      if (glm) {
        if (opt.slot(ctl::run_mode) != 0) continue;
        work.glm_countdown = 2 * opt.glmminloop;
      }
      break;
    }

    if (retry) {
      // Retry with reduced updates.
      const int ifault = *fit.ifault;
      if (opt.slot(ctl::ai_singular) > 0) {
        Rprintf("%d singularities in the Average Information matrix.\n", opt.slot(ctl::ai_singular));
        if (opt.ai_sing == 0) throw Error("Singularity in the Average Information matrix.\n");
        rwarning("Singularity in the Average Information matrix.\n");
        opt.slot(ctl::ai_singular) = 0;
      }
      if (ifault >= 2001) {
        stop_fit(opt, fmt("Iteration failed; ifault: %d\n", ifault));
        return;
      }
      const int before = exceptions++;
      if (opt.slot(ctl::us_modified) > 4 || ifault == 3) {
        stop_fit(opt, fmt("Convergence failed: terminating with nfault %d\n", exceptions));
        return;
      }
      if (before == 3) {
        stop_fit(opt, "The estimation was aborted; too many exceptions.\n");
        return;
      }
      if (ifault < 0) {
        if (opt.ai_sing == 0) throw Error("Singularity in the AI matrix.\n");
        rwarning("Singularity in the AI matrix.\n");
      } else if (ifault >= 1 && ifault <= 9) {
        Rprintf("The estimation was aborted; 0 < ifault <= 9 (%d)\n", ifault);
        errwarnmsg(opt.fail, ifault);
        return;
      }
      double r = 0.0;
      keepGammas(fit.gammas, vs.gammas, vs.tgamma, iter, *fit.loglik, opt.step_size, opt.oscillate, vs.rgmstr, -1,
                 r);
      if (opt.step_size < 1) r /= opt.step_size;
      opt.step_size = 0.1;
      if (ifault > 0) {
        Rprintf("%s %d %s\n", "Likelihood evaluation failed with fault", ifault, "; trying with reduced updates");
        errwarnmsg(opt.fail, ifault);
      } else {
        Rprintf("%s %g %s (%g)\n", "Log-likelihood decreased to ", *fit.loglik, "; trying with reduced updates", r);
      }
      if (r >= 1e-5) {
        if (iter - 1 >= opt.maxit) break;
        --iter;
      } else {
        opt.maxit = iter + 1;
      }
      continue;
    }

    // Design singularities.
    const int d = *fit.nsing - sing0;
    if (d > 0) {
      if (iter == 1) {
        if (opt.slot(ctl::tol_first) != 0)
          Rprintf("%d singularities detected; tolerance %g %g\n", d, double(opt.slot(ctl::tol_first)), double(opt.slot(ctl::tol_second)));
        else if (opt.debug != 0)
          Rprintf("%d singularities detected in the design matrix\n", d);
      } else if (*fit.nedf != prev_nedf) {
        rwarning(fmt("%d %s %s\n", d, " more singularities detected in the design.",
                     " Reset tol if the new df are correct."));
      }
      sing0 = *fit.nsing;
    }
    prev_nedf = *fit.nedf;

    // History and the iteration line.
    history_row(iter, fit.gammas);
    if (opt.trace != 0) {
      if (line.empty()) {
        Rprintf("          LogLik        Sigma2     DF     wall    cpu\n");
        line = format(*fit.loglik, *fit.sigma2);
      }
      Rprintf(line.c_str(), iter, *fit.loglik, *fit.sigma2, *fit.nedf, xtime().c_str(), etime(0));
      if (opt.slot(ctl::restrained) > 0)
        Rprintf(" (%d restrained)\n", opt.slot(ctl::restrained));
      else
        Rprintf("\n");
    }

    // AI singularities.
    if (opt.slot(ctl::ai_singular) > 0) {
      if (opt.slot(ctl::ai_singular) != opt.ai_sing)
        Rprintf("%d singularities in the Average Information matrix.\n", opt.slot(ctl::ai_singular));
      if (opt.ai_sing == 0) throw Error("Singularities in the average information matrix.\n");
      rwarning("Singularities in the average information matrix.\n");
      opt.ai_sing = opt.slot(ctl::ai_singular);
    }

    double unused = 0.0;
    keepGammas(fit.gammas, vs.gammas, vs.tgamma, iter, *fit.loglik, opt.step_size, opt.oscillate, vs.rgmstr, 0,
               unused);

    bool closing = lastPass || iter >= opt.maxit;
    if (!closing) {
      // Convergence test.
      const double loglik = *fit.loglik;
      const int s23 = opt.slot(ctl::update_status), s25 = opt.slot(ctl::restrained), s37 = opt.slot(ctl::step_thousandths);
      if (s23 / 10 + s25 <= 1) opt.step_size = 1.0;
      bool converged = false;
      if (*fit.nwv == 1 && model.distbn == 1 && model.link == 1) {
        converged = true;
      } else if (std::fabs(prevLL - loglik) < 0.002 * iter && s25 == 0 && s23 <= 1 &&
                 (s37 - 1000.0) * (s37 - 1000.0) < 0.001) {
        converged = true;
      } else {
        const double x = s25 + loglik;
        const double dx = x - LLR;
        LLR = x;
        converged = s23 <= 1 && std::fabs(dx) < 0.001 && std::fabs(s37 - 1000.0) < 0.01;
      }
      if (converged) {
        *fit.converge = 1;
        if (opt.extra > 0) {
          opt.extra = (opt.extra - 1) % opt.maxit;
          lastPass = opt.extra == 0;
        } else if (pred.npred > 0 || opt.denDF == 6 || opt.slot(ctl::extended_out) < 0 || opt.slot(ctl::outlier_select) >= 2) {
          opt.maxit = iter + 1;
          lastPass = false;
        } else {
          closing = true;
        }
      } else {
        lastPass = false;
      }
    }

    if (closing) {
      // Closing steps after the last pass.
      history_row(iter + 1, vs.gammas.data());
      if (*fit.deviance == 0.0) break;
      if (opt.aodev > 0) {
        const int t = opt.aodev;
        if (t <= static_cast<int>(model.submds.size())) model.submds[static_cast<size_t>(t - 1)] = 0;
        const long long at = t + 7LL;
        if (aodev_asked && at < 4LL * model.nfactdsub) fit.aodev[at] = *fit.deviance;
        opt.aodev = t - 1;
        iter = 1;
        continue;
      }
      Rprintf("Deviance from GLM fit:%9.2f\n", -*fit.deviance);
      Rprintf("Variance heterogenity factor (Deviance/df):%8.2f\n", -*fit.deviance / *fit.nedf);
      Rprintf("(assuming %d degrees of freedom)\n", *fit.nedf);
      break;
    }

    prevLL = *fit.loglik;
    if (iter >= opt.maxit) break;
  }

  if (*fit.ifault > 0) {
    stop_fit(opt, fmt("Estimation aborted (%d)\n", *fit.ifault));
    return;
  }

  // Closing warnings of the fit.
  if (exceptions >= 3) rwarning("Iteration terminated; convergence failed\n");
  if (work.modifications > 0)
    rwarning(fmt("%s %d %s\n", "US variance structures were modified in", work.modifications,
                 "instances to make them positive definite"));
  if (opt.slot(ctl::nonpos_weights) > 0) rwarning(fmt("%d negative weights may have been treated as zero\n", opt.slot(ctl::nonpos_weights)));
}

}  // namespace velmor
