// R objects the probes return: Out keeps what it makes protected until it
// is destroyed. Included by the probes after the R boundary (front/rguard.h).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace probe {

struct Out {
  int n = 0;
  ~Out() { UNPROTECT(n); }
  SEXP keep(SEXP x) {
    PROTECT(x);
    ++n;
    return x;
  }
  SEXP ints(const std::vector<int>& v) {
    SEXP out = keep(velmor::rcall([&] { return Rf_allocVector(INTSXP, static_cast<R_xlen_t>(v.size())); }));
    for (size_t i = 0; i < v.size(); ++i) INTEGER(out)[i] = v[i];
    return out;
  }
  SEXP reals(const std::vector<double>& v) {
    SEXP out = keep(velmor::rcall([&] { return Rf_allocVector(REALSXP, static_cast<R_xlen_t>(v.size())); }));
    for (size_t i = 0; i < v.size(); ++i) REAL(out)[i] = v[i];
    return out;
  }
  SEXP texts(const std::vector<std::string>& v) {
    SEXP out = keep(velmor::rcall([&] { return Rf_allocVector(STRSXP, static_cast<R_xlen_t>(v.size())); }));
    for (size_t k = 0; k < v.size(); ++k) {
      const char* c = v[k].c_str();
      velmor::rcall([&] { SET_STRING_ELT(out, static_cast<R_xlen_t>(k), Rf_mkChar(c)); });
    }
    return out;
  }
  // A square matrix of order n from its values by columns.
  SEXP matrix(const std::vector<double>& v, int n) {
    SEXP out = reals(v);
    velmor::rcall([&] {
      SEXP dim = PROTECT(Rf_allocVector(INTSXP, 2));
      INTEGER(dim)[0] = INTEGER(dim)[1] = n;
      Rf_setAttrib(out, R_DimSymbol, dim);
      UNPROTECT(1);
    });
    return out;
  }
  SEXP list(const std::vector<std::pair<std::string, SEXP>>& items) {
    std::vector<std::string> names;
    for (const auto& it : items) names.push_back(it.first);
    SEXP out = keep(velmor::rcall([&] { return Rf_allocVector(VECSXP, static_cast<R_xlen_t>(items.size())); }));
    for (size_t k = 0; k < items.size(); ++k) SET_VECTOR_ELT(out, static_cast<R_xlen_t>(k), items[k].second);
    SEXP nm = texts(names);
    velmor::rcall([&] { Rf_setAttrib(out, R_NamesSymbol, nm); });
    return out;
  }
};

}  // namespace probe
