// Test-only view of the known-structure reader: runs the installed package's
// data object, model description and knownStruc on fit_args-style arguments
// and returns what they put into FIXED, so that the tests can check the
// stores from R. Linked against the package's shared object.
#include <R_ext/Rdynload.h>

#include "front/data.h"
#include "front/knownStruc.h"
#include "front/modelTerms.h"

using namespace velmor;

namespace {

// Builds an R vector of the given type and lets set store each element, so the wrappers below
// differ only in type code and setter. The result comes back unprotected: a caller must PROTECT it
// before the next R allocation.
template <class T, class F>
SEXP to_r(int type, const std::vector<T>& v, F set) {
  const R_xlen_t n = static_cast<R_xlen_t>(v.size());
  SEXP out = PROTECT(rcall([&] { return Rf_allocVector(type, n); }));
  for (R_xlen_t i = 0; i < n; ++i) set(out, i, v[static_cast<size_t>(i)]);
  UNPROTECT(1);
  return out;
}
SEXP ints(const std::vector<int>& v) {
  return to_r(INTSXP, v, [](SEXP o, R_xlen_t i, int x) { INTEGER(o)[i] = x; });
}
SEXP reals(const std::vector<double>& v) {
  return to_r(REALSXP, v, [](SEXP o, R_xlen_t i, double x) { REAL(o)[i] = x; });
}
SEXP texts(const std::vector<std::string>& v) {
  return to_r(STRSXP, v, [](SEXP o, R_xlen_t i, const std::string& x) {
    const char* s = x.c_str();
    // Rf_mkChar allocates, but its result goes straight into o, which to_r keeps protected.
    rcall([&] { SET_STRING_ELT(o, i, Rf_mkChar(s)); });
  });
}

// A named list of protected elements; unprotects them.
SEXP named(const std::vector<std::pair<std::string, SEXP>>& items) {
  const R_xlen_t n = static_cast<R_xlen_t>(items.size());
  SEXP out = PROTECT(rcall([&] { return Rf_allocVector(VECSXP, n); }));
  std::vector<std::string> nm;
  for (R_xlen_t i = 0; i < n; ++i) {
    SET_VECTOR_ELT(out, i, items[static_cast<size_t>(i)].second);
    nm.push_back(items[static_cast<size_t>(i)].first);
  }
  SEXP names = PROTECT(texts(nm));
  rcall([&] { Rf_setAttrib(out, R_NamesSymbol, names); });
  // Pops out, names and the caller's n items, so those items must be the newest n entries on the
  // protect stack. With the eight items of probe_known's final list it pops ten.
  UNPROTECT(2 + static_cast<int>(n));
  return out;
}

}  // namespace

extern "C" {

SEXP probe_known(SEXP df, SEXP model_arg, SEXP known, SEXP rstruc) {
  return guard([&]() -> SEXP {
    MODEL model;
    FIXED fx;
    // rdata has to be loaded first, since the three calls after it all take it; glmStruc and
    // knownStruc then work on the model that modelTerms filled.
    rdata.init(df);
    modelTerms(model, model_arg, rstruc, rdata);
    glmStruc(model, rdata);
    knownStruc(fx, model, rdata, df, known, rstruc);

    std::vector<std::pair<std::string, SEXP>> mk;
    for (const auto& [name, m] : fx.markers) {
      std::vector<std::string> cn;
      for (const char* c : m.colnames) cn.emplace_back(c);
      SEXP dims = PROTECT(ints({m.dims[0], m.dims[1]}));
      SEXP first = PROTECT(reals({m.values[0]}));
      SEXP cols = PROTECT(texts(cn));
      // A null scale is protected too, which keeps the count at the four that named pops.
      SEXP scale = PROTECT(m.scale == nullptr ? R_NilValue : reals({m.scale[0]}));
      // The vector mk is invisible to R's collector, so each marker's list stays protected until
      // named(mk) releases them together.
      mk.emplace_back(name, PROTECT(named({{"dims", dims}, {"first", first}, {"colnames", cols}, {"scale", scale}})));
    }
    SEXP markers = PROTECT(named(mk));
    // Seven PROTECTs here plus markers match the eight items. llainv and ainv return istore and
    // rstore whole.
    return named({{"Locainv", PROTECT(ints(fx.Locainv))},
                  {"sources", PROTECT(texts(fx.sources))},
                  {"terms", PROTECT(texts(fx.terms))},
                  {"llainv", PROTECT(ints(fx.istore))},
                  {"ainv", PROTECT(reals(fx.rstore))},
                  {"counts", PROTECT(ints({fx.Nainv, fx.nan, fx.weights_base, fx.se}))},
                  {"mef_names", PROTECT(texts(fx.mef_names))},
                  {"markers", markers}});
  });
}

}  // extern "C"
