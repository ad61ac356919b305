// The result list of a fit: allocates its elements under the R boundary's
// protection and points FIT at them, so that the core and the front write
// the results in place.
// Routines: alloc_vector, fitStruc.
#include "front/fitStruc.h"

#include "front/members.h"
#include "front/sexpfit_map.h"

namespace velmor {

namespace {
long long checked_size(long long n, const char* what) {
  if (n < 0) throw Error(fmt("The size of the result element '%s' is negative.", what));
  fits_memory(static_cast<double>(n), 8, fmt("the result element '%s'", what));
  return n;
}
}  // namespace

SEXP alloc_vector(SEXPTYPE type, long long length) {
  if (length < 0) throw Error("Negative length of a result vector.");
  const R_xlen_t n = static_cast<R_xlen_t>(length);
  return rcall([&] { return Rf_allocVector(type, n); });
}

SEXP fitStruc(FIT& fit, const MODEL& model, const VSTRUCT& vs, const OPTIONS& opt, const DATA& data) {
  const auto map = sexpfit_map();
  SEXP list = alloc_vector(VECSXP, static_cast<long long>(map.size()));
  PROTECT(list);

  // Allocates an element, places it in the list and returns it.
  auto place = [&](const char* name, SEXPTYPE type, long long n) {
    SEXP v = alloc_vector(type, checked_size(n, name));
    SET_VECTOR_ELT(list, map.at(name), v);
    return v;
  };
  auto int_scalar = [&](const char* name, int value) {
    int* p = INTEGER(place(name, INTSXP, 1));
    *p = value;
    return p;
  };
  auto real_scalar = [&](const char* name, double value) {
    double* p = REAL(place(name, REALSXP, 1));
    *p = value;
    return p;
  };
  auto reals = [&](const char* name, long long n, bool zero) {
    double* p = REAL(place(name, REALSXP, n));
    if (zero)
      for (long long i = 0; i < n; ++i) p[i] = 0.0;
    return p;
  };

  const long long lenKeep = data.lenKeep();
  const long long nout = model.thrlevels > 0 ? model.thrlevels : model.ntrt;
  const long long N = nout * lenKeep;
  const long long ngamma = vs.ngamma;

  fit.nedf = int_scalar("nedf", 0);
  fit.nwv = int_scalar("nwv", 0);
  fit.nsing = int_scalar("nsing", 0);
  fit.ifault = int_scalar("ifault", 0);
  fit.converge = int_scalar("converge", 0);

  fit.loglik = real_scalar("loglik", -1e37);
  fit.sigma2 = real_scalar("sigma2", 0.0);
  fit.deviance = real_scalar("deviance", 0.0);
  fit.det = real_scalar("det", 0.0);

  // Integer vectors that the core fills; NA until then.
  auto ints = [&](const char* name, long long n) {
    int* p = INTEGER(place(name, INTSXP, n));
    for (long long i = 0; i < n; ++i) p[i] = NA_INTEGER;
    return p;
  };
  fit.noeff = ints("noeff", model.nfactp);
  fit.gammas_type = ints("gammas.type", ngamma);
  fit.gammas_con = ints("gammas.con", ngamma);

  const long long nres = N * (3LL * opt.aom + 1);
  fit.residuals = reals("residuals", nres, false);
  for (long long i = 0; i < nres; ++i) fit.residuals[i] = i < N ? data.mv_ind() : NA_REAL;

  fit.gammas = reals("gammas", ngamma, false);
  for (long long i = 0; i < ngamma; ++i) fit.gammas[i] = vs.gammas.at(static_cast<size_t>(i));
  fit.gammas_pc = reals("gammas.pc", ngamma, true);

  // The outlier columns stay NA unless the outlier statistics fill them.
  const long long ncoef = static_cast<long long>(model.neq) * (2LL * opt.aom + 1);
  fit.coefficients = reals("coefficients", ncoef, true);
  for (long long i = model.neq; i < ncoef; ++i) fit.coefficients[i] = NA_REAL;
  fit.vcoeff = reals("vcoeff", model.neq, true);

  // Not computed until the fit writes them: NA.
  auto na_reals = [&](const char* name, long long n) {
    double* p = reals(name, n, false);
    for (long long i = 0; i < n; ++i) p[i] = NA_REAL;
    return p;
  };
  fit.linear_predictors = na_reals("linear.predictors", N);
  fit.hat = na_reals("hat", N);
  fit.ai = na_reals("ai", ngamma * (ngamma + 3) / 2);
  fit.yssqu = na_reals("yssqu", model.nfactp);

  const long long neqd = model.neqd;
  fit.Cfixed = reals("Cfixed", opt.Cfixed != 0 ? neqd * (neqd - 1) / 2 : 1, true);
  fit.aov = reals("aov", 7LL * model.nfactdsub, true);
  fit.aodev = reals("aodev", opt.aodev != 0 ? 4LL * model.nfactdsub : 1, true);
  return list;
}

}  // namespace velmor
