// The fit driver: the set-up, the iterations around the core and the
// closing checks, as steps over one driver state (front/driver_state.h). A
// user interrupt between iterations ends the fit.
// Routines: fitDriver, initUnused, library_core, start_core.
#include "front/AIwork.h"

#include "core/ai/inverse_elements.h"
#include "core/ai/r_scores.h"
#include "core/iterate/iteration.h"
#include "core/mme/absorb.h"
#include "core/varstruct/row_server.h"
#include "front/centring.h"
#include "front/driver_state.h"
#include "front/rguard.h"

namespace velmor {

void initUnused(QUADRATURE& quad, IMPUTATION& imp) {
  quad = QUADRATURE();
  imp.setting = 0;
}

CoreRoutines library_core() {
  CoreRoutines core;
  core.aidsgn = &::aidsgn;
  core.spline = &::spline;
  core.q7vprdw = &::q7vprdw;
  core.aiglmm = &::aiglmm;
  core.q7vitr = &::q7vitr;
  return core;
}

void start_core(const FIXED& fixed) {
  q7vitr_reset();
  // The session's temporary directory, as R's tempdir() gives it.
  SEXP dir = PROTECT(rcall([] {
    SEXP call = PROTECT(Rf_lang1(Rf_install("tempdir")));
    SEXP value = Rf_eval(call, R_BaseEnv);
    UNPROTECT(1);
    return value;
  }));
  const bool usable = TYPEOF(dir) == STRSXP && XLENGTH(dir) == 1 && STRING_ELT(dir, 0) != NA_STRING;
  q7vitr_set_tempdir(usable ? CHAR(STRING_ELT(dir, 0)) : "");
  UNPROTECT(1);
  q7vitr_set_store_lengths(static_cast<std::int64_t>(fixed.rstore.size()),
                           static_cast<std::int64_t>(fixed.istore.size()));
}

void fitDriver(FIT& fit, DATA& data, MODEL& model, FIXED& fixed, VSTRUCT& vs, OPTIONS& opt, PREDICT& pred,
               WORK& work, const CoreRoutines& core) {
  // The iterations reuse the scratch of the absorption's and the inverse
  // step's dense tails, the row server's column lists of known matrices and
  // the residual scores' trait-pattern sums; released however the fit ends.
  struct KeepScratch {
    KeepScratch() {
      absorb_keep_scratch(true);
      inverse_keep_scratch(true);
    }
    ~KeepScratch() {
      absorb_keep_scratch(false);
      inverse_keep_scratch(false);
      q7vvar_release();
      q7vscr_release();
    }
  } keep;
  DriverState d(fit, data, model, fixed, vs, opt, pred, work, core);
  set_up(d);
  // The residuals of the records as the last pass leaves them: formed now
  // when that pass left them pending; before the closing steps, which read
  // them, and after them, whose passes at the fitted parameters (numerical
  // denominator df) leave the solutions of the last.
  auto residuals = [&] {
    if (!q7vitr_residuals_pending()) return;
    q7vitr_form_residuals(work.nrows, work.block.data() + work.kyxz, work.iview + work.kfbase,
                          work.iview + work.key, model.neq, fit.coefficients, work.dpmv, fit.residuals);
  };
  if (opt.maxit > 0) {
    for (;;) {
      stop_if_interrupted();
      const Next next = iteration(d);
      if (next == Next::end_fit) {
        residuals();
        uncentre_solutions(d);
        return;
      }
      if (next == Next::end_loop) break;
    }
  }
  residuals();
  closing_checks(d);
  residuals();
  // Last: the residuals are formed from the centred response and solutions.
  uncentre_solutions(d);
}

}  // namespace velmor
