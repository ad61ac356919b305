// .Call entry sortped: orders a pedigree so that parents precede their
// offspring, inserting rows for parents without one.
// Routines: sortped.
#include <string>
#include <vector>

#include "front/entries.h"
#include "front/members.h"
#include "tools/pedigree_order.h"

namespace {

using velmor::Error;
using velmor::fmt;

// Validates the pedigree codes against the levels, lets sortped_core do the ordering on plain C++
// vectors, and turns its fault code into an R error or its output into a list.
SEXP sortped_body(SEXP args, SEXP pedigree) {
  velmor::as_list(args, "sortped: the argument list");
  const std::vector<std::string> names = velmor::as_texts(velmor::elem(args, "levels"), "sortped: levels");
  if (Rf_isNull(velmor::elem(args, "levels"))) throw Error("sortped: the element \"levels\" is missing");
  const int m = static_cast<int>(names.size());

  SEXP dim = Rf_getAttrib(pedigree, R_DimSymbol);
  // Columns after the third are accepted and not used.
  if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2 || INTEGER(dim)[1] < 3)
    throw Error("sortped: the pedigree must be a matrix of three columns");
  const int n = INTEGER(dim)[0];
  const std::vector<int> all = velmor::as_ints(pedigree, "sortped: the pedigree");
  // The wider type keeps 3 * nn and the column offsets from overflowing int when there are very
  // many rows.
  const R_xlen_t nn = n;
  std::vector<int> ped(static_cast<size_t>(3 * nn));
  for (int c = 0; c < 3; ++c)
    for (R_xlen_t r = 0; r < nn; ++r) {
      const int v = all[static_cast<size_t>(c * nn + r)];
      // An identity must be a real code from 1, whereas a parent may be 0 for unknown.
      const int lo = c == 0 ? 1 : 0;
      // sortped_core relies on these ranges without testing them. NA is singled out so that the
      // message shows "NA" and not its integer code.
      if (v == NA_INTEGER || v < lo || v > m)
        throw Error(fmt("sortped: %s code %s in pedigree row %lld is out of range %d..%d",
                        c == 0 ? "identity" : (c == 1 ? "first parent" : "second parent"),
                        v == NA_INTEGER ? "NA" : fmt("%d", v).c_str(), static_cast<long long>(r + 1), lo, m));
      ped[static_cast<size_t>(c * nn + r)] = v;
    }

  SEXP c4 = velmor::elem(args, "col4");
  std::vector<double> col4 = velmor::as_reals(c4, "sortped: col4");
  bool use4 = false;
  // The first value alone decides whether the column is used: NA or anything above -1 switches it
  // on, so 0 does and -1 does not. A plain NaN leaves it off, since R_IsNA accepts only NA.
  if (!col4.empty()) use4 = R_IsNA(col4[0]) || col4[0] > -1;
  // The length matters only when the column is in use, because the core then reads one value per
  // row.
  if (use4 && static_cast<R_xlen_t>(col4.size()) < nn)
    throw Error(fmt("sortped: col4 holds %lld values, one per pedigree row (%d) is needed",
                    static_cast<long long>(col4.size()), n));
  SEXP fgx = velmor::elem(args, "fg");
  // Without fg, inserted rows carry NA in the fourth column.
  const double fg = Rf_isNull(fgx) ? NA_REAL : velmor::as_real(fgx, "sortped: fg");

  std::vector<int> out;
  std::vector<double> out4;
  int culprit = -1, passes = 0;
  const SortpedFault f = sortped_core(n, names, ped.data(), use4, col4.data(), fg, out, out4, culprit, passes);
  // The pointer refers into names, so it is valid only while that vector lives. A culprit of -1
  // gives an empty text.
  const char* who = culprit >= 0 && culprit < m ? names[static_cast<size_t>(culprit)].c_str() : "";
  // Each fault throws, so only the case none reaches the code below the switch.
  switch (f) {
    case SortpedFault::none: break;
    case SortpedFault::count: throw Error("Error: nrow(pedigree)+insertions != number of individuals\n");
    case SortpedFault::duplicate:
      throw Error(fmt("Error: individual \"%s\" has more than one pedigree record\n", who));
    case SortpedFault::cycle:
      throw Error(fmt("Error: individual \"%s\" is among its own ancestors in the pedigree\n", who));
    case SortpedFault::unsettled:
      throw Error(fmt("Error: the pedigree order did not settle after %d passes\n", passes));
  }

  // A new R list is filled with NULL, so the second element stays NULL when the fourth column is
  // not used.
  SEXP res = velmor::rcall([&] { return Rf_allocVector(VECSXP, 2); });
  PROTECT(res);
  // The pedigree goes back as a flat vector, column after column, with no dim attribute set here.
  SEXP ids = velmor::rcall([&] { return Rf_allocVector(INTSXP, static_cast<R_xlen_t>(out.size())); });
  SET_VECTOR_ELT(res, 0, ids);
  for (size_t k = 0; k < out.size(); ++k) INTEGER(ids)[k] = out[k];
  if (use4) {
    SEXP v = velmor::rcall([&] { return Rf_allocVector(REALSXP, static_cast<R_xlen_t>(out4.size())); });
    SET_VECTOR_ELT(res, 1, v);
    for (size_t k = 0; k < out4.size(); ++k) REAL(v)[k] = out4[k];
  }
  UNPROTECT(1);
  return res;
}

}  // namespace

// The guard keeps exceptions of the body from unwinding through R's C frames.
extern "C" SEXP sortped(SEXP args, SEXP pedigree) {
  return velmor::guard([&] { return sortped_body(args, pedigree); });
}
