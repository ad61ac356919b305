// .Call entry us2fa: factor-analytic starting values (specific variances and
// loadings) from an unstructured matrix.
// Routines: us2fa.
#include <cmath>
#include <vector>

#include "front/entries.h"
#include "front/members.h"
#include "tools/fa_start.h"

namespace {

using velmor::Error;
using velmor::fmt;

SEXP us2fa_body(SEXP us, SEXP kx, SEXP rx) {
  SEXP dim = Rf_getAttrib(us, R_DimSymbol);
  if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2) throw Error("us2fa: the US matrix must have two dimensions");
  const int n = INTEGER(dim)[0];
  if (INTEGER(dim)[1] != n)
    throw Error(fmt("us2fa: the US matrix must be square (it has %d rows and %d columns)", n, INTEGER(dim)[1]));
  if (n < 1) throw Error("us2fa: the US matrix has no rows");
  const int k = velmor::as_int(kx, "us2fa: the number of factors");
  if (k == NA_INTEGER || k < 0) throw Error("us2fa: the number of factors must be 0 or more");
  const int r = velmor::as_int(rx, "us2fa: the form of the result");
  if (r == NA_INTEGER) throw Error("us2fa: the form of the result is NA");
  const std::vector<double> full = velmor::as_reals(us, "us2fa: the US matrix");
  const R_xlen_t nn = n;
  std::vector<double> V(static_cast<size_t>(nn * (nn + 1) / 2));
  for (R_xlen_t j = 0; j < nn; ++j)
    for (R_xlen_t i = 0; i <= j; ++i) V[static_cast<size_t>(j * (j + 1) / 2 + i)] = full[static_cast<size_t>(i * nn + j)];
  // An infinite variance or a missing or infinite covariance would come back
  // as NaN loadings; such a matrix is refused where factors are fitted (a
  // diagonal that is not positive keeps its own message).
  bool positive = true, finite = true;
  for (R_xlen_t j = 0; j < nn; ++j) positive = positive && V[static_cast<size_t>(j * (j + 1) / 2 + j)] > 0;
  for (const double v : V) finite = finite && std::isfinite(v);
  if (k > 0 && nn * (nn + 1) / 2 >= nn + nn * k && positive && !finite)
    throw Error("us2fa: the US matrix holds a missing or infinite value.");
  std::vector<double> out;
  if (!us2fa_core(n, V, k, r, out)) throw Error("Diagonal elements must be positive.");
  if (out.empty()) return R_NilValue;
  SEXP res = velmor::rcall([&] { return Rf_allocVector(REALSXP, static_cast<R_xlen_t>(out.size())); });
  for (size_t i = 0; i < out.size(); ++i) REAL(res)[i] = out[i];
  return res;
}

}  // namespace

extern "C" SEXP us2fa(SEXP us, SEXP k, SEXP r) {
  return velmor::guard([&] { return us2fa_body(us, k, r); });
}
