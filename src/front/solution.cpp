// Result assembly after the iterations: the elements that exist only after
// the fit (design, trace, score, Csparse, appstvar), the final variance
// parameters with their change on the last iteration, the linear predictors,
// the per-record elements spread over the full data and the names, dims and
// dimnames of the elements.
// Routines: solution, matlab, set_names.
#include "front/solution.h"

#include <cmath>
#include <cstdio>

#include "core/base/control_slots.h"
#include "core/base/transpose.h"
#include "front/labSoln.h"
#include "front/sexpfit_map.h"

namespace velmor {

namespace {

// A character vector of the texts, protected once; the caller unprotects.
SEXP texts_vector(const std::vector<std::string>& texts) {
  SEXP v = alloc_vector(STRSXP, static_cast<long long>(texts.size()));
  PROTECT(v);
  const std::string* t = texts.data();
  const R_xlen_t n = static_cast<R_xlen_t>(texts.size());
  rcall([&] {
    for (R_xlen_t i = 0; i < n; ++i) SET_STRING_ELT(v, i, Rf_mkCharLen(t[i].data(), static_cast<int>(t[i].size())));
  });
  return v;
}

// "1", "2", ... n as R's as.character(seq_len(n)), protected once; the
// caller unprotects. R converts the sequence only as its texts are read.
SEXP counters(long long n) {
  SEXP v = rcall([&] {
    SEXP seq = PROTECT(Rf_lang2(Rf_install("seq_len"), Rf_ScalarReal(static_cast<double>(n))));
    SEXP call = PROTECT(Rf_lang2(Rf_install("as.character"), seq));
    SEXP out = Rf_eval(call, R_BaseEnv);
    UNPROTECT(2);
    return out;
  });
  PROTECT(v);
  return v;
}

// The first n names of a table.
std::vector<std::string> first_names(std::initializer_list<const char*> table, size_t n) {
  std::vector<std::string> out;
  for (const char* s : table) {
    if (out.size() == n) break;
    out.emplace_back(s);
  }
  return out;
}

// A real vector of n values placed in the list at name.
double* place_reals(SEXP result, const std::map<std::string, int>& map, const char* name, long long n) {
  SEXP v = alloc_vector(REALSXP, n);
  SET_VECTOR_ELT(result, map.at(name), v);
  return REAL(v);
}

// The design triplets as an S x 3 matrix (all rows, then all columns, then
// all values); NULL without triplets.
void design_element(const WORK& work, SEXP result, const std::map<std::string, int>& map) {
  const long long S = static_cast<long long>(work.design.size());
  if (S == 0) return;
  double* d = place_reals(result, map, "design", 3 * S);
  for (long long i = 0; i < S; ++i) {
    const std::vector<double>& t = work.design[static_cast<size_t>(i)];
    for (long long c = 0; c < 3; ++c) d[c * S + i] = c < static_cast<long long>(t.size()) ? t[static_cast<size_t>(c)] : NA_REAL;
  }
  matlab(VECTOR_ELT(result, map.at("design")), S, 3, counters(S), {"row", "column", "value"});
  UNPROTECT(1);
}

// The iteration history, one column per history row up to the first row
// that no iteration filled; NULL without any row.
void trace_element(const WORK& work, const VSTRUCT& vs, SEXP result, const std::map<std::string, int>& map) {
  const auto& h = work.history;
  size_t K = 0;
  while (K < h.size() && !h[K].empty() && h[K][0] != -1e-37) ++K;
  if (K == 0) return;
  const size_t r = h[0].size();
  double* t = place_reals(result, map, "trace", static_cast<long long>(r * K));
  for (size_t j = 0; j < K; ++j)
    for (size_t i = 0; i < r; ++i) t[j * r + i] = i < h[j].size() ? h[j][i] : NA_REAL;
  std::vector<std::string> rows = {"LogLik", "Sigma2", "DF", "stepsz"};
  for (int g = vs.nfrstg; g <= vs.ngamma && rows.size() < r; ++g)
    rows.push_back(g >= 1 ? vs.vparameters[static_cast<size_t>(g - 1)] : std::string());
  while (rows.size() < r) rows.emplace_back();
  rows.resize(r);
  std::vector<std::string> cols;
  for (size_t j = 1; j <= K; ++j) cols.push_back(std::to_string(j));
  matlab(VECTOR_ELT(result, map.at("trace")), static_cast<long long>(r), static_cast<long long>(K), rows, cols);
}

// The percentage change of each parameter on the last iteration, then the
// final values into "gammas"; a change above 1% warns.
// A fit that returns the point its last pass evaluated gives the change its
// last update made in work.last_change.
void parameter_change(FIT& fit, const VSTRUCT& vs, const WORK& work) {
  double largest = -1e37;
  for (int k = vs.nfrstg < 1 ? 1 : vs.nfrstg; k <= vs.ngamma; ++k) {
    const double before = fit.gammas[k - 1], now = vs.gammas[static_cast<size_t>(k - 1)];
    if (static_cast<size_t>(k) <= work.last_change.size()) {
      const double pc = work.last_change[static_cast<size_t>(k - 1)];
      fit.gammas_pc[k - 1] = std::isnan(pc) ? NA_REAL : pc;
      if (!std::isnan(pc) && pc > largest) largest = pc;
    } else if (std::fabs(before) > 1e-7) {
      const double pc = std::fabs((now - before) / before) * 100.0;
      fit.gammas_pc[k - 1] = pc;
      if (pc > largest) largest = pc;
    } else {
      fit.gammas_pc[k - 1] = NA_REAL;
    }
    fit.gammas[k - 1] = now;
  }
  if (largest > 1.0) rwarning("Some components changed by more than 1% on the last iteration.");
}

// Type and constraint codes of each parameter, and the parameter names on
// "gammas", "gammas.type", "gammas.con" and "gammas.pc".
void name_parameters(FIT& fit, const VSTRUCT& vs, SEXP result, const std::map<std::string, int>& map) {
  const int G = vs.ngamma;
  for (int k = 0; k < G; ++k) {
    fit.gammas_type[k] = vs.tgamma[static_cast<size_t>(k)];
    fit.gammas_con[k] = vs.rgmstr[static_cast<size_t>(k)];
  }
  std::vector<std::string> names(vs.vparameters.begin(), vs.vparameters.begin() + G);
  SEXP n = texts_vector(names);
  for (const char* el : {"gammas", "gammas.type", "gammas.con", "gammas.pc"}) {
    SEXP v = VECTOR_ELT(result, map.at(el));
    rcall([&] { Rf_setAttrib(v, R_NamesSymbol, n); });
  }
  UNPROTECT(1);
}

// The scores the last update started from, when the score room was asked
// for; the positions of "ai" beyond the matrix of the scored parameters
// become NA.
void score_element(FIT& fit, const VSTRUCT& vs, const OPTIONS& opt, const FIXED& fixed, const WORK& work,
                   SEXP result, const std::map<std::string, int>& map) {
  long long order = *fit.nwv;
  if (opt.score_asked) {
    const long long s = opt.slot(ctl::score_area), d = opt.slot(ctl::ai_removed);
    const long long size = static_cast<long long>(fixed.rstore.size());
    auto value = [&](long long p) { return p >= 0 && p < size ? fixed.rstore[static_cast<size_t>(p)] : work.dpmv; };
    long long n = 0;
    for (long long p = s; p < s + vs.ngamma; ++p)
      if (p != s + d - 1 && value(p) != work.dpmv) ++n;
    fit.score = place_reals(result, map, "score", n);
    std::vector<std::string> names;
    for (long long j = 0; j < n; ++j) {
      fit.score[j] = value(s + d + j);
      const long long g = vs.nfrstg + j;
      names.push_back(g >= 1 && g <= vs.ngamma ? vs.vparameters[static_cast<size_t>(g - 1)] : std::string());
    }
    set_names(VECTOR_ELT(result, map.at("score")), names);
    order = n;
  }
  const long long len = static_cast<long long>(vs.ngamma) * (vs.ngamma + 3) / 2;
  for (long long i = order * (order + 1) / 2; i < len; ++i) fit.ai[i] = NA_REAL;
}

// The linear predictor of every record, its response less its residual plus
// its offset (the missing code where the residual is the missing code); then the per-record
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
      // A GLM's working variate leaves its offset out; the linear
      // predictor holds it, as glm()'s does.
      if (lp != dpmv && model.offset_col > 0 && i < static_cast<long long>(work.yvals.size()))
        lp += work.yvals[static_cast<size_t>(i)];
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
  for (long long i = 0; i < N; ++i)
    if (fit.hat[i] == dpmv) fit.hat[i] = NA_REAL;
}

// A binomial fit of one trait whose linear predictors passed the bounds at
// which the working-variable step holds the mean (beyond 10 for the logit,
// beyond 5 for the probit, below -10 or above 2.3 for the complementary
// log-log): those fitted probabilities are numerically 0 or 1. That is what
// a term that separates the data gives; its estimate then grows with the
// passes instead of converging, which the convergence test does not see.
void separation_warning(const FIT& fit, const MODEL& model, long long N) {
  if (model.distbn != 2 || model.link == 1 || model.ntrt != 1 || model.thrlevels > 1) return;
  long long n = 0;
  for (long long i = 0; i < N; ++i) {
    const double e = fit.linear_predictors[i];
    if (std::isnan(e)) continue;
    if (model.link == 3)
      n += std::fabs(e) > 5;
    else if (model.link == 4)
      n += e < -10 || e > 2.3;
    else
      n += std::fabs(e) > 10;
  }
  if (n > 0)
    rwarning(fmt("%lld fitted probabilities are numerically 0 or 1: a term may separate the data, and its "
                 "estimate is then not finite.\n",
                 n));
}

// NA for the terms that the Wald table leaves out, and the term names on
// "yssqu" and "noeff".
void term_vectors(FIT& fit, const MODEL& model, SEXP result, const std::map<std::string, int>& map) {
  std::vector<std::string> names;
  for (int m = 0; m < model.nfactp; ++m) {
    const size_t t = static_cast<size_t>(m);
    if (t < model.whichTrm.size() && model.whichTrm[t] == 0) {
      fit.yssqu[m] = NA_REAL;
      fit.noeff[m] = NA_INTEGER;
    }
    const int f = t < model.neword.size() ? model.neword[t] : 0;
    names.push_back(f >= 1 && f <= static_cast<int>(model.facnam.size()) ? model.facnam[static_cast<size_t>(f - 1)]
                                                                          : std::string());
  }
  set_names(VECTOR_ELT(result, map.at("yssqu")), names);
  set_names(VECTOR_ELT(result, map.at("noeff")), names);
}

// The Wald table as a matrix of one row per term.
void wald_matrix(FIT& fit, const MODEL& model, SEXP result, const std::map<std::string, int>& map) {
  const int n = model.nfactdsub;
  int fault = 0;
  trans(fit.aov, 7, n, 7 * n, fault);
  if (fault != 0) throw Error(fmt("Error in trans: %d\n", fault));
  std::vector<std::string> rows;
  for (int m = 0; m < n; ++m) {
    const double v = fit.aov[m];
    const long long id = std::isfinite(v) ? static_cast<long long>(v) : 0;
    rows.push_back(id < 1 || id > static_cast<long long>(model.facnam.size()) ? std::string("<NA>")
                                                                              : model.facnam[static_cast<size_t>(id - 1)]);
  }
  matlab(VECTOR_ELT(result, map.at("aov")), n, 7, rows, {"id", "df", "denDF", "Finc", "Fcon", "M", "Fprob"});
}

// The stored inverse elements of the factors of CfacNum as an M x 3 matrix
// named by factor; a single NA when the inverse was not available.
void sparse_inverse(FIT& fit, const MODEL& model, WORK& work, SEXP result, const std::map<std::string, int>& map) {
  if (model.CfacNum.empty() || model.CfacNum[0] <= 0) return;
  if (work.Csparse_missing) {
    fit.Csparse = place_reals(result, map, "Csparse", 1);
    fit.Csparse[0] = NA_REAL;
    return;
  }
  const long long M = static_cast<long long>(work.Csparse.size() / 4);
  fit.Csparse = place_reals(result, map, "Csparse", 3 * M);
  std::vector<std::string> rows;
  for (long long i = 0; i < M; ++i) {
    const double* q = work.Csparse.data() + 4 * i;
    for (long long c = 0; c < 3; ++c) fit.Csparse[c * M + i] = q[c + 1];
    const long long f = static_cast<long long>(q[0]);
    rows.push_back(f >= 1 && f <= static_cast<long long>(model.facnam.size()) ? model.facnam[static_cast<size_t>(f - 1)]
                                                                              : std::string());
  }
  matlab(VECTOR_ELT(result, map.at("Csparse")), M, 3, rows, {"row", "column", "Cij"});
  std::vector<double>().swap(work.Csparse);
}

// The stratum variances of the test step; a single NA without them.
void stratum_variances(FIT& fit, const VSTRUCT& vs, WORK& work, SEXP result, const std::map<std::string, int>& map) {
  const long long c = static_cast<long long>(work.strata.size());
  const long long nwv = *fit.nwv;
  double sum = 0.0;
  for (double v : work.strata) sum += v;
  if (c == 0 || static_cast<long long>(sum) <= 0 || c != nwv * (nwv + 3)) {
    fit.appstvar = place_reals(result, map, "appstvar", 1);
    fit.appstvar[0] = NA_REAL;
    return;
  }
  fit.appstvar = place_reals(result, map, "appstvar", c);
  std::copy(work.strata.begin(), work.strata.end(), fit.appstvar);
  std::vector<std::string> rows(static_cast<size_t>(nwv)), cols = {"Term", "df", "Variance"};
  cols.resize(static_cast<size_t>(nwv + 3));
  for (long long m = 0; m < nwv; ++m) {
    const long long g = static_cast<long long>(work.strata[static_cast<size_t>(m)]);
    if (g >= 1 && g <= vs.ngamma) rows[static_cast<size_t>(m)] = cols[static_cast<size_t>(m + 3)] = vs.vparameters[static_cast<size_t>(g - 1)];
  }
  matlab(VECTOR_ELT(result, map.at("appstvar")), nwv, nwv + 3, rows, cols);
  std::vector<double>().swap(work.strata);
}

}  // namespace

void set_names(SEXP x, const std::vector<std::string>& names) {
  SEXP n = texts_vector(names);
  rcall([&] { Rf_setAttrib(x, R_NamesSymbol, n); });
  UNPROTECT(1);
}

void matlab(SEXP x, long long r, long long c, const std::vector<std::string>& rownames,
            const std::vector<std::string>& colnames) {
  matlab(x, r, c, texts_vector(rownames), colnames);
  UNPROTECT(1);
}

void matlab(SEXP x, long long r, long long c, SEXP rownames, const std::vector<std::string>& colnames) {
  SEXP dim = alloc_vector(INTSXP, 2);
  PROTECT(dim);
  INTEGER(dim)[0] = static_cast<int>(r);
  INTEGER(dim)[1] = static_cast<int>(c);
  rcall([&] { Rf_setAttrib(x, R_DimSymbol, dim); });
  UNPROTECT(1);
  SEXP dn = alloc_vector(VECSXP, 2);
  PROTECT(dn);
  SET_VECTOR_ELT(dn, 0, rownames);
  SET_VECTOR_ELT(dn, 1, texts_vector(colnames));
  UNPROTECT(1);
  rcall([&] { Rf_setAttrib(x, R_DimNamesSymbol, dn); });
  UNPROTECT(1);
}

void solution(FIT& fit, PREDICT&, DATA& data, MODEL& model, VSTRUCT& vs, OPTIONS& opt, WORK& work, FIXED& fixed,
              SEXP result) {
  const auto map = sexpfit_map();
  design_element(work, result, map);
  trace_element(work, vs, result, map);
  parameter_change(fit, vs, work);
  name_parameters(fit, vs, result, map);
  score_element(fit, vs, opt, fixed, work, result, map);
  per_record_elements(fit, data, model, opt, work);
  separation_warning(fit, model, static_cast<long long>(model.thrlevels > 0 ? model.thrlevels : model.ntrt) *
                                     data.lenKeep());
  term_vectors(fit, model, result, map);
  wald_matrix(fit, model, result, map);

  const long long nout = model.thrlevels > 0 ? model.thrlevels : model.ntrt;
  const long long N = nout * data.lenKeep();
  const size_t rcols = static_cast<size_t>(3 * opt.aom + 1);
  matlab(VECTOR_ELT(result, map.at("residuals")), N, static_cast<long long>(rcols), counters(N),
         first_names({"e", "rinvE", "stdCondRes", "?"}, rcols));
  UNPROTECT(1);

  sparse_inverse(fit, model, work, result, map);

  const size_t ccols = static_cast<size_t>(2 * opt.aom + 1);
  matlab(VECTOR_ELT(result, map.at("coefficients")), model.neq, static_cast<long long>(ccols), labSoln(model),
         first_names({"bu", "ginvU", "stdCondBlup"}, ccols));

  stratum_variances(fit, vs, work, result, map);
}

}  // namespace velmor
