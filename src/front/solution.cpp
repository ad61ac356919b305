// Result assembly after the iterations: the linear predictors, the
// per-record elements spread over the full data, the codes and names of the
// variance parameters; the marker effects.
// Routines: solution, meff.
#include "front/solution.h"

#include "front/sexpfit_map.h"

namespace velmor {

namespace {
// Names the parameter vectors of the result: type and constraint codes of
// each parameter, and the parameter names on "gammas", "gammas.type",
// "gammas.con" and "gammas.pc".
void name_parameters(FIT& fit, const VSTRUCT& vs, SEXP result) {
  const auto map = sexpfit_map();
  const int G = vs.ngamma;
  for (int k = 0; k < G; ++k) {
    fit.gammas_type[k] = vs.tgamma[static_cast<size_t>(k)];
    fit.gammas_con[k] = vs.rgmstr[static_cast<size_t>(k)];
  }
  SEXP names = alloc_vector(STRSXP, G);
  PROTECT(names);
  for (int k = 0; k < G; ++k) {
    const char* s = vs.vparameters[static_cast<size_t>(k)].c_str();
    rcall([&] { SET_STRING_ELT(names, k, Rf_mkChar(s)); });
  }
  for (const char* el : {"gammas", "gammas.type", "gammas.con", "gammas.pc"}) {
    SEXP v = VECTOR_ELT(result, map.at(el));
    rcall([&] { Rf_setAttrib(v, R_NamesSymbol, names); });
  }
  UNPROTECT(1);
}

// The linear predictor of every record, its response less its residual (the
// missing code where the residual is the missing code); then the per-record
// elements spread over the records of the full data. A record whose
// response is missing has neither residual nor linear predictor: the missing
// code becomes R's NA.
void per_record_elements(FIT& fit, DATA& data, const MODEL& model, const OPTIONS& opt, const WORK& work) {
  const long long nout = model.thrlevels > 0 ? model.thrlevels : model.ntrt;
  const long long N = nout * data.lenKeep();
  const double dpmv = work.dpmv;
  const Int32Slots rowstart = work.iview + work.key;
  const long long words = static_cast<long long>(work.block.size());
  for (long long i = 0; i < N; ++i) {
    const double e = fit.residuals[i];
    double lp = dpmv;
    if (e != dpmv && i < work.nrows) {
      const long long at = work.kyxz + static_cast<long long>(rowstart.get(i));
      if (at >= 0 && at < words) lp = work.block[static_cast<size_t>(at)] - e;
    }
    fit.linear_predictors[i] = lp;
  }
  const int rcols = 3 * opt.aom + 1;
  restoreMV(data, fit.linear_predictors, 1);
  restoreMV(data, fit.hat, 1);
  restoreMV(data, fit.residuals, rcols);
  for (long long i = 0; i < N; ++i)
    if (fit.linear_predictors[i] == dpmv) fit.linear_predictors[i] = NA_REAL;
  for (long long i = 0; i < N * rcols; ++i)
    if (fit.residuals[i] == dpmv) fit.residuals[i] = NA_REAL;
}
}  // namespace

// Until the rest of the result assembly is built, the other elements keep
// what the result list was allocated with or the fit left in them.
void solution(FIT& fit, PREDICT&, DATA& data, MODEL& model, VSTRUCT& vs, OPTIONS& opt, WORK& work, FIXED&,
              SEXP result) {
  name_parameters(fit, vs, result);
  per_record_elements(fit, data, model, opt, work);
}
void meff(FIXED&, VSTRUCT&, MODEL&, OPTIONS&, FIT&, WORK&, SEXP) {}

}  // namespace velmor
