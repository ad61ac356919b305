// Access to R objects: list elements by name or position, classes and
// matrix forms, and checked readers of scalars and vectors that turn a wrong
// argument into an error in the system's words.
// Routines: elem, ielem, getRclass, is_df, is_triplet, is_dense, is_vector, is_ginv, attr,
// real_to_int, in_range, product_within, plausible_bytes, fits_memory, as_int, as_real, as_text,
// as_ints, as_reals, as_texts, as_list.
#include "front/members.h"

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <cmath>
#include <cstring>
#include <limits>

namespace velmor {

// Turns what R passes in into C++ values, or into an Error that carries the caller's wording for
// the object. The lookups answer a miss with R_NilValue, so their result can go straight into a
// reader, which decides what absence means: the scalar readers and as_list throw on it, while the
// vector readers give an empty vector. Every real that becomes an int passes through real_to_int,
// so range and NA are handled alike for scalars and vectors. The functions keep no state between
// calls, and elem, ielem and as_list hand back objects that their argument already holds.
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

// An explicit class attribute wins over the shape, and the shape over the storage type. Types not
// listed, integer vectors among them, come out as "unknown".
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
// A data frame has form 0 as well unless its class also names "matrix", hence the separate test. A
// matrix with fewer than three columns counts as a vector here.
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

int real_to_int(double v, const std::string& what) {
  if (std::isnan(v)) return NA_INTEGER;
  // The lower bound keeps out -2147483648, the bit pattern of NA_INTEGER, so no number turns into
  // NA. Infinities fail the test too. What passes is cut toward zero: 2.9 gives 2 and -2.9 gives
  // -2.
  if (!(v > -2147483647.5 && v < 2147483647.5))
    throw Error(fmt("%s is out of the integer range", what.c_str()));
  return static_cast<int>(v);
}

long long in_range(long long v, long long lo, long long hi, const std::string& what) {
  // Tested before the range, because NA_INTEGER is an ordinary very low number to the comparisons
  // below.
  if (v == NA_INTEGER) throw Error(fmt("%s is NA.", what.c_str()));
  if (v >= lo && v <= hi) return v;
  // An end at the int limit is left out of the message: 0 against [1, 2147483647] reads "must be
  // at least 1".
  if (lo <= -2147483647LL) throw Error(fmt("%s is %lld; it must be at most %lld.", what.c_str(), v, hi));
  if (hi >= 2147483647LL) throw Error(fmt("%s is %lld; it must be at least %lld.", what.c_str(), v, lo));
  throw Error(fmt("%s is %lld; it must be between %lld and %lld.", what.c_str(), v, lo, hi));
}

long long product_within(long long a, long long b, long long limit) {
  if (a < 0 || b < 0) return -1;
  // Settles zero before the division below, which needs b above zero.
  if (a == 0 || b == 0) return 0;
  // Dividing first avoids overflow in the product. With limit 10 and b = 3 the quotient is 3, so a
  // = 3 passes with 9 and a = 4 is refused.
  if (a > limit / b) return -1;
  return a * b;
}

double plausible_bytes() {
  // One block of a fit beside R, its data and the fit's other blocks: at
  // most half the machine's memory. A larger request could only page, or end
  // the process when the system runs out.
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGE_SIZE)
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGE_SIZE);
  // Converted to double before multiplying, so the byte count cannot overflow a long. A failed
  // sysconf returns -1 and falls through to the fixed figure.
  if (pages > 0 && page > 0) return 0.5 * static_cast<double>(pages) * static_cast<double>(page);
#endif
  return 32e9;
}

std::size_t fits_memory(double count, double item_bytes, const std::string& what) {
  const double bytes = count * item_bytes;
  // Written as negated comparisons so that a NaN count or size is refused as well. With a 32e9
  // limit, 5e9 items of 8 bytes make 4e10 bytes and are reported as 40000Mb.
  if (!(count >= 0.0) || !(bytes <= plausible_bytes()))
    throw Error(fmt("Insufficient memory; %s asks for approx %gMb.", what.c_str(), bytes / 1e6));
  return static_cast<std::size_t>(count);
}

// Checks type and length only; an NA value passes and is left to the caller.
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
  // Only the first element is read and later ones are ignored. A logical NA has the same int value
  // as NA_INTEGER, so it needs no conversion.
  return TYPEOF(x) == INTSXP ? INTEGER(x)[0] : LOGICAL(x)[0];
}

double as_real(SEXP x, const std::string& what) {
  need_values(x, what);
  if (TYPEOF(x) == REALSXP) return REAL(x)[0];
  const int v = TYPEOF(x) == INTSXP ? INTEGER(x)[0] : LOGICAL(x)[0];
  // Without this mapping an integer NA would become the real number -2147483648.
  return v == NA_INTEGER ? NA_REAL : static_cast<double>(v);
}

std::string as_text(SEXP x, const std::string& what) {
  if (Rf_isNull(x)) throw Error(fmt("%s is missing", what.c_str()));
  if (TYPEOF(x) != STRSXP || XLENGTH(x) < 1)
    throw Error(fmt("%s must be a character string", what.c_str()));
  SEXP s = STRING_ELT(x, 0);
  // NA becomes the text "NA", which callers cannot tell from a string spelled that way.
  return s == NA_STRING ? std::string("NA") : std::string(R_CHAR(s));
}

std::vector<int> as_ints(SEXP x, const std::string& what) {
  std::vector<int> out;
  // Unlike as_int, NULL is no error here; a caller that needs the values must check for absence or
  // length itself.
  if (Rf_isNull(x)) return out;
  const R_xlen_t n = XLENGTH(x);
  out.reserve(static_cast<size_t>(n));
  switch (TYPEOF(x)) {
    case INTSXP: out.assign(INTEGER(x), INTEGER(x) + n); break;
    case LGLSXP: out.assign(LOGICAL(x), LOGICAL(x) + n); break;
    case REALSXP:
      // A single element outside the int range fails the whole vector, while NA and NaN elements
      // become NA_INTEGER.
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
      // Integer and logical NA share one int value, so one test serves both types.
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
  // NULL is not a VECSXP, so an absent list is refused here, whereas a data frame passes because
  // it is stored as one.
  if (TYPEOF(x) != VECSXP) throw Error(fmt("%s must be a list", what.c_str()));
  return x;
}

}  // namespace velmor
