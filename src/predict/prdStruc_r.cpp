// The prediction request of a fit: reads and checks its counts and arrays
// and, when tables are asked for, allocates their result elements.
// Routines: prdStruc.
#include "predict/prdStruc.h"

#include <type_traits>

#include "front/members.h"
#include "front/sexpfit_map.h"

namespace velmor {

namespace {
// NA_INTEGER is the most negative int, so it is refused here by name before it could pass for a
// count.
int count_of(SEXP request, const char* name) {
  const int v = as_int(elem(request, name), fmt("element '%s' of the prediction request", name));
  if (v == NA_INTEGER) throw Error(fmt("element '%s' of the prediction request is NA.", name));
  return v;
}

// A copy of a request array, which the fit may write.
template <class T>
std::vector<T> array_of(SEXP request, const char* name, SEXPTYPE type) {
  // The type must match exactly because INTEGER and REAL read the storage directly; a real vector
  // given for an integer element is refused, not converted.
  SEXP x = elem(request, name);
  if (TYPEOF(x) != static_cast<int>(type))
    throw Error(fmt("element '%s' of the prediction request must be %s vector.", name,
                    type == INTSXP ? "an integer" : "a real"));
  if constexpr (std::is_same_v<T, int>)
    return std::vector<int>(INTEGER(x), INTEGER(x) + XLENGTH(x));
  else
    return std::vector<double>(REAL(x), REAL(x) + XLENGTH(x));
}
}  // namespace

// With npred below 1 it returns before reading the other elements and allocates nothing in result.
void prdStruc(PREDICT& pred, FIT& fit, SEXP request, SEXP result) {
  pred.npv = 0;
  if (TYPEOF(request) != VECSXP) throw Error("The prediction request must be a named list.");
  pred.npred = count_of(request, "npred");
  if (pred.npred < 1) return;

  pred.nfinmd = count_of(request, "nfinmd");
  pred.lnpvec = count_of(request, "lnpvec");
  pred.lpwts = count_of(request, "lpwts");
  pred.lenPrdvals = count_of(request, "lenPrdvals");
  pred.pvcol = count_of(request, "pvcol");
  pred.lenVpvals = count_of(request, "lenVpvals");
  pred.nptabl = array_of<int>(request, "nptabl", INTSXP);
  pred.npfact = array_of<int>(request, "npfact", INTSXP);
  pred.ivals = array_of<int>(request, "ivals", INTSXP);
  pred.pvals = array_of<double>(request, "pvals", REALSXP);
  // The 16LL widens the product, so a large npred cannot overflow int and slip through.
  if (static_cast<long long>(pred.nptabl.size()) < 16LL * pred.npred)
    throw Error("element 'nptabl' of the prediction request must hold 16 integers per table.");
  if (pred.lenPrdvals < 0 || pred.pvcol < 0 || pred.lenVpvals < 0 || pred.nfinmd < 0)
    throw Error("The prediction request has a negative size.");
  // Block 0 holds the descriptors and each table adds a block, hence npred + 1. With nfinmd 3 and
  // npred 2 that is 9 records or 72 integers, and factor 1 of table 2 is record 3 * 2 + 1 = 7.
  if (static_cast<long long>(pred.npfact.size()) < 8LL * pred.nfinmd * (pred.npred + 1LL))
    throw Error("element 'npfact' of the prediction request must hold 8 integers per record of each table block.");
  if (pred.lnpvec < 0 || pred.lnpvec > static_cast<long long>(pred.pvals.size()) || pred.lpwts < 0 ||
      pred.lpwts > pred.lnpvec)
    throw Error("elements 'lnpvec' and 'lpwts' of the prediction request do not fit 'pvals'.");

  const auto map = sexpfit_map();
  // The vector is attached to result at once, so the collector can reach it through result and the
  // raw pointer kept in fit stays valid.
  auto place = [&](const char* name, long long n) {
    SEXP v = alloc_vector(REALSXP, n);
    SET_VECTOR_ELT(result, map.at(name), v);
    return REAL(v);
  };
  const long long nvals = static_cast<long long>(pred.lenPrdvals) * pred.pvcol;
  fit.prdvals = place("prdvals", nvals);
  // Rows that aipvals does not write, or all of them when it returns early, show up in R as NA.
  for (long long i = 0; i < nvals; ++i) fit.prdvals[i] = NA_REAL;
  // At least one element is allocated, so vpvmat has storage even when no triangle is asked for.
  const long long nvp = pred.lenVpvals > 1 ? pred.lenVpvals : 1;
  fit.vpvmat = place("vpvmat", nvp);
  for (long long i = 0; i < nvp; ++i) fit.vpvmat[i] = NA_REAL;
  // Ten summaries per table.
  const long long nav = 10LL * pred.npred;
  fit.avsed = place("avsed", nav);
  for (long long i = 0; i < nav; ++i) fit.avsed[i] = 1e37;
}

}  // namespace velmor
