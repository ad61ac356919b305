// Test-only build of front-end internals: compiled by the R tests into a
// separate shared object, so that option reading, fault texts, number
// formats and the data object can be checked from R through the real R API
// without any entry point of the package exposing them.
#include "front/data.cpp"
#include "front/errwarn.cpp"
#include "front/members.cpp"
#include "front/options.cpp"
#include "front/printing.cpp"
#include "front/rguard.cpp"

#include <R_ext/Rdynload.h>

using namespace velmor;

namespace {
// R vectors from C++ vectors; allocation runs under rcall.
SEXP ints_to_r(const std::vector<int>& v) {
  const R_xlen_t n = static_cast<R_xlen_t>(v.size());
  SEXP out = rcall([&] { return Rf_allocVector(INTSXP, n); });
  for (size_t i = 0; i < v.size(); ++i) INTEGER(out)[i] = v[i];
  return out;
}
SEXP reals_to_r(const std::vector<double>& v) {
  const R_xlen_t n = static_cast<R_xlen_t>(v.size());
  SEXP out = rcall([&] { return Rf_allocVector(REALSXP, n); });
  for (size_t i = 0; i < v.size(); ++i) REAL(out)[i] = v[i];
  return out;
}
// A list of the given elements, named.
SEXP named_list(std::initializer_list<std::pair<const char*, SEXP>> items) {
  const R_xlen_t n = static_cast<R_xlen_t>(items.size());
  SEXP out = PROTECT(rcall([&] { return Rf_allocVector(VECSXP, n); }));
  SEXP nm = PROTECT(rcall([&] { return Rf_allocVector(STRSXP, n); }));
  R_xlen_t i = 0;
  for (const auto& [name, value] : items) {
    SET_VECTOR_ELT(out, i, value);
    const char* s = name;
    rcall([&] { SET_STRING_ELT(nm, i, Rf_mkChar(s)); });
    ++i;
  }
  rcall([&] { Rf_setAttrib(out, R_NamesSymbol, nm); });
  UNPROTECT(2);
  return out;
}
}  // namespace

extern "C" {

// The options object as qelOptions fills it.
SEXP probe_options(SEXP options) {
  return guard([&]() -> SEXP {
    OPTIONS opt;
    qelOptions(opt, options);
    SEXP a = PROTECT(ints_to_r(opt.aiopt));
    SEXP b = PROTECT(reals_to_r(opt.optvec));
    SEXP c = PROTECT(reals_to_r({opt.step_size, opt.splstp[2], opt.splstp[4], opt.splstp[6]}));
    SEXP d = PROTECT(ints_to_r({opt.ai_penalty, opt.fail, opt.Ftest1, opt.aom}));
    SEXP out = named_list({{"aiopt", a}, {"optvec", b}, {"reals", c}, {"ints", d}});
    UNPROTECT(4);
    return out;
  });
}

SEXP probe_gcncode(SEXP letter) {
  auto map = gcncode_map();
  return Rf_ScalarInteger(map[R_CHAR(STRING_ELT(letter, 0))]);
}

SEXP probe_errwarn(SEXP severity, SEXP code) {
  return guard([&]() -> SEXP {
    errwarnmsg(Rf_asInteger(severity), Rf_asInteger(code));
    return R_NilValue;
  });
}

SEXP probe_xfmt(SEXP x) { return Rf_mkString(xfmt(REAL(x)[0]).c_str()); }
SEXP probe_format(SEXP a, SEXP b) { return Rf_mkString(format(REAL(a)[0], REAL(b)[0]).c_str()); }
SEXP probe_xtime() { return Rf_mkString(xtime().c_str()); }
SEXP probe_etime(SEXP reset) { return Rf_ScalarReal(etime(Rf_asInteger(reset))); }

// The data object's records, and restoreMV on a copy of values.
SEXP probe_data(SEXP df, SEXP values, SEXP ncol) {
  return guard([&]() -> SEXP {
    rdata.init(df);
    std::vector<double> recs;
    for (int i = 0; i < rdata.nrow(); ++i) {
      auto r = rdata.record(i);
      recs.insert(recs.end(), r.begin(), r.end());
    }
    // rstore_ with a negated record number gives the same record.
    std::vector<double> a(rdata.ncol()), b(rdata.ncol());
    int k = rdata.nrow(), mk = -rdata.nrow();
    rstore_(nullptr, nullptr, a.data(), &k);
    rstore_(nullptr, nullptr, b.data(), &mk);
    std::vector<int> facts = {rdata.nrow(), rdata.ncol(), rdata.ntrt(), rdata.y_keep(), a == b ? 1 : 0};
    std::vector<double> restored(REAL(values), REAL(values) + XLENGTH(values));
    restoreMV(rdata, restored.data(), Rf_asInteger(ncol));
    SEXP x = PROTECT(reals_to_r(recs));
    SEXP y = PROTECT(reals_to_r(restored));
    SEXP z = PROTECT(ints_to_r(facts));
    SEXP out = named_list({{"records", x}, {"restored", y}, {"facts", z}});
    UNPROTECT(3);
    return out;
  });
}

SEXP probe_classes(SEXP x) {
  SEXP out = PROTECT(Rf_allocVector(LGLSXP, 4));
  LOGICAL(out)[0] = is_df(x);
  LOGICAL(out)[1] = is_triplet(x);
  LOGICAL(out)[2] = is_dense(x);
  LOGICAL(out)[3] = is_vector(x);
  UNPROTECT(1);
  return out;
}

SEXP probe_rclass(SEXP x) {
  auto cls = getRclass(x);
  SEXP out = PROTECT(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(cls.size())));
  for (size_t i = 0; i < cls.size(); ++i) SET_STRING_ELT(out, i, Rf_mkChar(cls[i].c_str()));
  UNPROTECT(1);
  return out;
}

SEXP probe_elem(SEXP list, SEXP name) { return elem(list, R_CHAR(STRING_ELT(name, 0))); }

}  // extern "C"
