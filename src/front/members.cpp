// Access to R objects: list elements by name or position, classes and
// matrix forms, and checked readers of scalars and vectors that turn a wrong
// argument into an error in the system's words.
// Routines: elem, ielem, getRclass, is_df, is_triplet, is_dense, is_vector, is_ginv, attr,
// check_memory, real_to_int, as_int, as_real, as_text, as_ints, as_reals, as_texts, as_list.
#include "front/members.h"

#include <cmath>
#include <cstring>
#include <limits>

#include <unistd.h>

namespace velmor {

SEXP elem(SEXP list, const char* name) {
  if (TYPEOF(list) != VECSXP) return R_NilValue;
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  if (TYPEOF(names) != STRSXP) return R_NilValue;
  const R_xlen_t n = std::min(XLENGTH(list), XLENGTH(names));
  for (R_xlen_t i = 0; i < n; ++i) {
    SEXP s = STRING_ELT(names, i);
    if (s != NA_STRING && std::strcmp(R_CHAR(s), name) == 0) return VECTOR_ELT(list, i);
  }
  return R_NilValue;
}

SEXP ielem(SEXP list, int pos) {
  if (TYPEOF(list) != VECSXP || pos < 0 || pos >= XLENGTH(list)) return R_NilValue;
  return VECTOR_ELT(list, pos);
}

std::vector<std::string> getRclass(SEXP x) {
  std::vector<std::string> out;
  SEXP cls = Rf_getAttrib(x, R_ClassSymbol);
  if (TYPEOF(cls) == STRSXP && XLENGTH(cls) > 0) {
    for (R_xlen_t i = 0; i < XLENGTH(cls); ++i) {
      SEXP s = STRING_ELT(cls, i);
      out.emplace_back(s == NA_STRING ? "NA" : R_CHAR(s));
    }
    return out;
  }
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  const R_xlen_t nd = Rf_isNull(dim) ? 0 : XLENGTH(dim);
  if (nd == 2) {
    out.emplace_back("matrix");
  } else if (nd > 0) {
    out.emplace_back("array");
  } else {
    switch (TYPEOF(x)) {
      case SYMSXP: out.emplace_back("name"); break;
      case CLOSXP:
      case SPECIALSXP:
      case BUILTINSXP: out.emplace_back("function"); break;
      case LANGSXP: out.emplace_back("lang"); break;
      case REALSXP: out.emplace_back("numeric"); break;
      default: out.emplace_back("unknown"); break;
    }
  }
  return out;
}

bool is_df(SEXP x) {
  for (const auto& c : getRclass(x))
    if (c == "data.frame") return true;
  return false;
}

// Column count of a matrix, -1 when x has no two-dimensional dim.
static long matrix_cols(SEXP x) {
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2) return -1;
  return INTEGER(dim)[1];
}

// Decides at the first class text "matrix": +1 triplet, +2 dense, 0 neither.
static int matrix_form(SEXP x) {
  for (const auto& c : getRclass(x)) {
    if (c == "matrix") {
      const long nc = matrix_cols(x);
      if (nc == 3) return 1;
      if (nc > 3) return 2;
      return 0;
    }
  }
  return 0;
}

bool is_triplet(SEXP x) { return matrix_form(x) == 1; }
bool is_dense(SEXP x) { return matrix_form(x) == 2; }
bool is_vector(SEXP x) { return !is_df(x) && matrix_form(x) == 0; }

bool is_ginv(SEXP x) {
  SEXP cls = Rf_getAttrib(x, R_ClassSymbol);
  if (TYPEOF(cls) != STRSXP) return false;
  for (R_xlen_t i = 0; i < XLENGTH(cls); ++i)
    if (STRING_ELT(cls, i) != NA_STRING && std::strcmp(R_CHAR(STRING_ELT(cls, i)), "ginv") == 0) return true;
  return false;
}

SEXP attr(SEXP x, const char* name) {
  return rcall([&] { return Rf_getAttrib(x, Rf_install(name)); });
}

// Physical memory in bytes; 64 Gb when the system does not tell.
static double physical_memory() {
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
  const long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGESIZE);
  if (pages > 0 && size > 0) return static_cast<double>(pages) * static_cast<double>(size);
#endif
  return 64e9;
}

void check_memory(double bytes, const std::string& what) {
  const double have = physical_memory();
  if (!(bytes <= have))
    throw Error(fmt("Insufficient memory: %s needs %.3g Gb, more than the %.3g Gb of this machine.", what.c_str(),
                    std::isfinite(bytes) ? bytes / 1e9 : HUGE_VAL, have / 1e9));
}

int real_to_int(double v, const std::string& what) {
  if (std::isnan(v)) return NA_INTEGER;
  if (!(v > -2147483647.5 && v < 2147483647.5))
    throw Error(fmt("%s is out of the integer range", what.c_str()));
  return static_cast<int>(v);
}

static void need_values(SEXP x, const std::string& what) {
  if (Rf_isNull(x)) throw Error(fmt("%s is missing", what.c_str()));
  const int t = TYPEOF(x);
  if (t != INTSXP && t != LGLSXP && t != REALSXP)
    throw Error(fmt("%s must be numeric", what.c_str()));
  if (XLENGTH(x) < 1) throw Error(fmt("%s is empty", what.c_str()));
}

int as_int(SEXP x, const std::string& what) {
  need_values(x, what);
  if (TYPEOF(x) == REALSXP) return real_to_int(REAL(x)[0], what);
  return TYPEOF(x) == INTSXP ? INTEGER(x)[0] : LOGICAL(x)[0];
}

double as_real(SEXP x, const std::string& what) {
  need_values(x, what);
  if (TYPEOF(x) == REALSXP) return REAL(x)[0];
  const int v = TYPEOF(x) == INTSXP ? INTEGER(x)[0] : LOGICAL(x)[0];
  return v == NA_INTEGER ? NA_REAL : static_cast<double>(v);
}

std::string as_text(SEXP x, const std::string& what) {
  if (Rf_isNull(x)) throw Error(fmt("%s is missing", what.c_str()));
  if (TYPEOF(x) != STRSXP || XLENGTH(x) < 1)
    throw Error(fmt("%s must be a character string", what.c_str()));
  SEXP s = STRING_ELT(x, 0);
  return s == NA_STRING ? std::string("NA") : std::string(R_CHAR(s));
}

std::vector<int> as_ints(SEXP x, const std::string& what) {
  std::vector<int> out;
  if (Rf_isNull(x)) return out;
  const R_xlen_t n = XLENGTH(x);
  out.reserve(static_cast<size_t>(n));
  switch (TYPEOF(x)) {
    case INTSXP: out.assign(INTEGER(x), INTEGER(x) + n); break;
    case LGLSXP: out.assign(LOGICAL(x), LOGICAL(x) + n); break;
    case REALSXP:
      for (R_xlen_t i = 0; i < n; ++i) out.push_back(real_to_int(REAL(x)[i], what));
      break;
    default: throw Error(fmt("%s must be numeric", what.c_str()));
  }
  return out;
}

std::vector<double> as_reals(SEXP x, const std::string& what) {
  std::vector<double> out;
  if (Rf_isNull(x)) return out;
  const R_xlen_t n = XLENGTH(x);
  out.reserve(static_cast<size_t>(n));
  switch (TYPEOF(x)) {
    case REALSXP: out.assign(REAL(x), REAL(x) + n); break;
    case INTSXP:
    case LGLSXP: {
      const int* p = TYPEOF(x) == INTSXP ? INTEGER(x) : LOGICAL(x);
      for (R_xlen_t i = 0; i < n; ++i) out.push_back(p[i] == NA_INTEGER ? NA_REAL : p[i]);
      break;
    }
    default: throw Error(fmt("%s must be numeric", what.c_str()));
  }
  return out;
}

std::vector<std::string> as_texts(SEXP x, const std::string& what) {
  std::vector<std::string> out;
  if (Rf_isNull(x)) return out;
  if (TYPEOF(x) != STRSXP) throw Error(fmt("%s must be character", what.c_str()));
  for (R_xlen_t i = 0; i < XLENGTH(x); ++i) {
    SEXP s = STRING_ELT(x, i);
    out.emplace_back(s == NA_STRING ? "NA" : R_CHAR(s));
  }
  return out;
}

SEXP as_list(SEXP x, const std::string& what) {
  if (TYPEOF(x) != VECSXP) throw Error(fmt("%s must be a list", what.c_str()));
  return x;
}

}  // namespace velmor
