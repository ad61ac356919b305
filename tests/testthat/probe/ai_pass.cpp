// Test-only build of the package whose fit driver calls the real iteration
// in a run mode that the tests choose: 3 (the default) stops every pass once
// the AI matrix is formed and scaled, before the scores, the scale
// parameter's fold and the update; 0 runs the whole pass. The AI matrix,
// nwv, loglik and sigma2 of the first call are kept for the tests, and the
// scores that the update starts from when the fit asks for the score room.
// Compiled with all package sources except the driver's binding to the core,
// which this file provides instead.
#include <R_ext/Rdynload.h>

#include <algorithm>
#include <vector>

#include "core/base/control_slots.h"
#include "front/AIwork.h"

using namespace velmor;

namespace {

int run_mode = 3;
std::vector<double> first_ai, first_score, first_update_ai;
int first_nwv = -1, first_ifault = 0;
double first_loglik = 0, first_sigma2 = 0;
bool seen = false;

void q7vitr_mode3(int& neq, int& nrow, int& lyxz, double* yxz, Int32Slots kyxz, Int32Slots keyd, int* submds,
                  int& submod, int& nspat, int& neqdf, int& neqd, int& nsect, int* nrsect, int& ntrt, double& dpmv,
                  int& necode, int& nainv, int* lcainv, double* ainv, int* llainv, int& nfact, int* nlfact,
                  int* tyfact, int& nstruc, int* struc, int& lstruc, long long* strucmap, long long* parmap,
                  int& ngamma, double* gamma, double* pgamma, int* tgamma, int* rgmstr, double& stepsz,
                  double& loglik, double* coefficients, double* vcoeff, double* residuals, double& sigma2,
                  int& nedf, double* ai, int& nwv, int* noeff, int& nsing, double* yssqu, int* gequal,
                  double* gmcon, int& lgmcon, int& ngmcon, std::int64_t& wklen, double* work, Int32Slots iwork,
                  double* pwork1, double* pwork2, double* pwork3, int& iter, int* aiopt, double* optvec,
                  int& naiopt, int& nidr, int& ifault, double& det) {
  const int saved = aiopt[ctl::run_mode - 1];
  aiopt[ctl::run_mode - 1] = run_mode;
  ::q7vitr(neq, nrow, lyxz, yxz, kyxz, keyd, submds, submod, nspat, neqdf, neqd, nsect, nrsect, ntrt, dpmv, necode,
           nainv, lcainv, ainv, llainv, nfact, nlfact, tyfact, nstruc, struc, lstruc, strucmap, parmap, ngamma,
           gamma, pgamma, tgamma, rgmstr, stepsz, loglik, coefficients, vcoeff, residuals, sigma2, nedf, ai, nwv,
           noeff, nsing, yssqu, gequal, gmcon, lgmcon, ngmcon, wklen, work, iwork, pwork1, pwork2, pwork3, iter,
           aiopt, optvec, naiopt, nidr, ifault, det);
  aiopt[ctl::run_mode - 1] = saved;
  if (!seen) {
    seen = true;
    first_nwv = nwv;
    first_ifault = ifault;
    first_loglik = loglik;
    first_sigma2 = sigma2;
    first_ai.assign(ai, ai + (nwv > 0 ? std::int64_t(nwv) * (nwv + 1) / 2 : 0));
    // With the score room asked for (slot 62), the update leaves there the
    // scores it started from, one per working variate of the pass.
    // The AI matrix the update started from goes to the AI room beside it.
    first_score.clear();
    first_update_ai.clear();
    if (aiopt[ctl::score_request - 1] >= 1 && ifault == 0) {
      const double* room = ainv + aiopt[ctl::score_area - 1];
      first_score.assign(room, room + ngamma);
      const double* air = ainv + aiopt[ctl::score_area2 - 1];
      first_update_ai.assign(air, air + (nwv > 0 ? std::int64_t(nwv) * (nwv + 1) / 2 : 0));
    }
  }
}

}  // namespace

namespace velmor {

void AIwork(FIT& fit, DATA& data, MODEL& model, FIXED& fixed, VSTRUCT& vs, OPTIONS& opt, PREDICT& pred,
            WORK& work) {
  seen = false;
  start_core(fixed);
  CoreRoutines core = library_core();
  core.q7vitr = &q7vitr_mode3;
  fitDriver(fit, data, model, fixed, vs, opt, pred, work, core);
}

}  // namespace velmor

// The run mode of the following fits.
extern "C" SEXP probe_ai_mode(SEXP mode) {
  run_mode = Rf_asInteger(mode);
  return R_NilValue;
}

// The first call's AI matrix (packed), nwv, ifault, loglik, sigma2, score
// vector and the AI matrix the update started from (packed, with the score
// room asked for).
extern "C" SEXP probe_ai_first() {
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 7));
  SEXP a = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(first_ai.size()));
  SET_VECTOR_ELT(out, 0, a);
  std::copy(first_ai.begin(), first_ai.end(), REAL(a));
  SET_VECTOR_ELT(out, 1, Rf_ScalarInteger(first_nwv));
  SET_VECTOR_ELT(out, 2, Rf_ScalarInteger(first_ifault));
  SET_VECTOR_ELT(out, 3, Rf_ScalarReal(first_loglik));
  SET_VECTOR_ELT(out, 4, Rf_ScalarReal(first_sigma2));
  SEXP sc = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(first_score.size()));
  SET_VECTOR_ELT(out, 5, sc);
  std::copy(first_score.begin(), first_score.end(), REAL(sc));
  SEXP ua = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(first_update_ai.size()));
  SET_VECTOR_ELT(out, 6, ua);
  std::copy(first_update_ai.begin(), first_update_ai.end(), REAL(ua));
  SEXP nm = PROTECT(Rf_allocVector(STRSXP, 7));
  const char* names[] = {"ai", "nwv", "ifault", "loglik", "sigma2", "score", "update_ai"};
  for (int i = 0; i < 7; ++i) SET_STRING_ELT(nm, i, Rf_mkChar(names[i]));
  Rf_setAttrib(out, R_NamesSymbol, nm);
  UNPROTECT(2);
  return out;
}
