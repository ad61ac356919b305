// Result assembly after the iterations: the codes and names of the variance
// parameters; the marker effects.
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
}  // namespace

// Stand-in until the result assembly is built: the elements keep what the
// result list was allocated with, and the parameters get their codes and
// names.
void solution(FIT& fit, PREDICT&, DATA&, MODEL&, VSTRUCT& vs, OPTIONS&, WORK&, FIXED&, SEXP result) {
  name_parameters(fit, vs, result);
}
void meff(FIXED&, VSTRUCT&, MODEL&, OPTIONS&, FIT&, WORK&, SEXP) {}

}  // namespace velmor
