// .Call entry ainverse: the inverse relationship matrix of an ordered
// pedigree as (row, column, value) triplets of its lower triangle, with the
// inbreeding coefficients and the log-determinant of the relationship matrix
// as attributes.
// Routines: ainverse.
#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/base/scratch_budget.h"
#include "front/entries.h"
#include "front/members.h"
#include "tools/pedigree_inverse.h"

namespace {

using velmor::Error;
using velmor::fmt;

int intParameter(SEXP list, const char* name) {
  SEXP x = velmor::elem(list, name);
  const int t = TYPEOF(x);
  if (Rf_isNull(x) || (t != INTSXP && t != LGLSXP && t != REALSXP) || XLENGTH(x) < 1)
    throw Error(fmt("Parameter (%s) missing", name));
  if (t == REALSXP) {
    const double v = REAL(x)[0];
    if (std::isnan(v) || !(v > INT_MIN - 1.0 && v < INT_MAX + 1.0)) throw Error(fmt("Parameter (%s) missing", name));
    return static_cast<int>(v);
  }
  const int v = t == INTSXP ? INTEGER(x)[0] : LOGICAL(x)[0];
  if (v == NA_INTEGER) throw Error(fmt("Parameter (%s) missing", name));
  return v;
}

double realParameter(SEXP list, const char* name) {
  SEXP x = velmor::elem(list, name);
  if (Rf_isNull(x)) throw Error(fmt("Parameter (%s) missing\n", name));
  const int t = TYPEOF(x);
  if ((t != INTSXP && t != LGLSXP && t != REALSXP) || XLENGTH(x) < 1)
    throw Error(fmt("The type of parameter (%s) is incorrect\n", name));
  if (t == REALSXP) return REAL(x)[0];
  const int v = t == INTSXP ? INTEGER(x)[0] : LOGICAL(x)[0];
  return v == NA_INTEGER ? NA_REAL : static_cast<double>(v);
}

SEXP ainverse_body(SEXP args) {
  velmor::as_list(args, "The argument of ainverse");
  const int n = intParameter(args, "nan");
  int groups = intParameter(args, "groups");
  const double groupOffset = realParameter(args, "groupOffset");
  const int fmode = intParameter(args, "fmode");
  const int xlink = intParameter(args, "xlink");
  const int method = intParameter(args, "method");
  const double selfing = realParameter(args, "selfing");
  const int ibl = intParameter(args, "ibl");
  const double inBreed = realParameter(args, "inBreed");
  const int mgs = intParameter(args, "mgs");
  const int debug = intParameter(args, "debug");

  if (n < 0) throw Error(fmt("ainverse: the number of identities (%d) is negative", n));
  // The core receives 2 - method.
  if (method < 2 - INT_MAX) throw Error(fmt("ainverse: method (%d) is out of range", method));
  if (!(selfing >= 0.0 && selfing <= 1.0))
    throw Error("ainverse: selfing is a selfing rate and must lie between 0 and 1");
  if (!(inBreed >= 0.0 && inBreed <= 1.0))
    throw Error("ainverse: inBreed is an inbreeding coefficient and must lie between 0 and 1");
  // Node numbers are 32-bit: the store of 5n nodes must stay addressable.
  if (static_cast<std::int64_t>(n) * 5 > INT_MAX)
    throw Error(fmt("ainverse: a pedigree of %d identities is too large", n));
  if (groups < 0 || groups > n) throw Error(fmt("ainverse: the number of groups (%d) is not within 0..%d", groups, n));
  if (std::isnan(groupOffset)) throw Error("ainverse: groupOffset is missing");
  if (!std::isfinite(groupOffset)) throw Error("ainverse: groupOffset must be finite");

  const std::int64_t n64 = n;
  const std::vector<int> pmat = velmor::as_ints(velmor::elem(args, "pmat"), "ainverse: pmat");
  if (static_cast<std::int64_t>(pmat.size()) < 2 * n64)
    throw Error(fmt("ainverse: pmat holds %lld codes, %lld are needed (two per identity)",
                    static_cast<long long>(pmat.size()), static_cast<long long>(2 * n64)));
  for (std::int64_t i = 1; i <= n64; ++i) {
    for (int k = 0; k < 2; ++k) {
      const int p = pmat[static_cast<size_t>(2 * (i - 1) + k)];
      if (p == NA_INTEGER || p < 0 || p > n)
        throw Error(fmt("ainverse: parent code %s of identity %lld is out of range 0..%d",
                        p == NA_INTEGER ? "NA" : fmt("%d", p).c_str(), static_cast<long long>(i), n));
      if (p >= i)
        throw Error(fmt("ainverse: identity %lld has parent %d, which is not listed before it; "
                        "the pedigree must be sorted so that parents precede their offspring",
                        static_cast<long long>(i), p));
    }
  }

  std::vector<double> fg = velmor::as_reals(velmor::elem(args, "fgsx"), "ainverse: fgsx");
  if ((xlink == 1 || fmode > 0) && static_cast<std::int64_t>(fg.size()) < n64)
    throw Error(fmt("ainverse: fgsx holds %lld values, one per identity (%d) is needed",
                    static_cast<long long>(fg.size()), n));
  std::vector<int> sex(static_cast<size_t>(n), 0);
  if (xlink == 1) {
    for (std::int64_t i = 0; i < n64; ++i) {
      const double v = fg[static_cast<size_t>(i)];
      sex[static_cast<size_t>(i)] = (v > -3.0 && v < 3.0) ? static_cast<int>(v) : 0;
    }
  }
  // The inbred-line mode uses fgsx as its weight stack.
  if (ibl == 1) fg.resize(static_cast<size_t>(2 * n64 + 2), 0.0);
  if (static_cast<std::int64_t>(fg.size()) < n64) fg.resize(static_cast<size_t>(n64), 0.0);

  // Node pairs and values of 5n nodes, the n-vectors and the stacks. The core
  // sets what it reads, so the buffers stay uninitialised and the pages
  // nobody touches (the spare nodes, the stacks outside the inbred-line
  // mode) cost nothing.
  // The inbreeding may come from a table of the live identities' relationships
  // (up to 4096 of them, 128 MB), which q7vaig takes only when it fits beside
  // these buffers (their pages are not written yet, so the system does not
  // count them); else the ancestor walk gives the inbreeding.
  const double buffer_bytes = 5.0 * 16 + 6 * 8 + 5 * 4;
  velmor::fits_memory(static_cast<double>(n), buffer_bytes, "ainverse: a pedigree of this size");
  const velmor::ScratchReserve buffers(static_cast<double>(n) * buffer_bytes);
  const std::int64_t capacity = 5 * n64;
  const size_t n1 = static_cast<size_t>(n) + 1, n2 = static_cast<size_t>(2 * n64 + 2);
  std::unique_ptr<int[]> pairs(new int[2 * static_cast<size_t>(capacity) + 2]);
  std::unique_ptr<double[]> values(new double[static_cast<size_t>(capacity) + 1]);
  std::unique_ptr<double[]> onepf(new double[n1]), F(new double[n1]), L(new double[n1]), D(new double[n1]);
  std::unique_ptr<int[]> link(new int[n1]), stack1(new int[n2]), stack2(new int[n2]);
  std::int64_t nused = 0;
  double logdet = 0.0;
  int ifault = 0;
  const int method2 = 2 - method;
  q7vaig(pairs.get(), values.get(), capacity, n, nused, logdet, selfing, mgs, ibl, inBreed, xlink, fmode, method2,
         pmat.data(), groups, groupOffset, fg.data(), onepf.get(), F.get(), L.get(), D.get(), link.get(), stack1.get(),
         stack2.get(), sex.data(), debug, ifault);
  if (ifault != 0) throw Error(fmt("Error forming A-inverse; code = %d\n", ifault));

  const R_xlen_t m = static_cast<R_xlen_t>(nused);
  SEXP out = velmor::rcall([&] { return Rf_allocMatrix(REALSXP, static_cast<int>(m), 3); });
  PROTECT(out);
  double* o = REAL(out);
  R_xlen_t k = 0;
  for (std::int64_t r = 1; r <= n64; ++r) {
    for (std::int64_t node = r; node != 0; node = pairs[static_cast<size_t>(2 * (node - 1) + 1)]) {
      if (k >= m) break;
      o[k] = static_cast<double>(r);
      o[m + k] = pairs[static_cast<size_t>(2 * (node - 1))];
      o[2 * m + k] = values[static_cast<size_t>(node - 1)];
      ++k;
    }
  }
  if (k != m) {
    UNPROTECT(1);
    throw Error("Error forming A-inverse; the row lists do not match the node count");
  }
  SEXP inb = velmor::rcall([&] { return Rf_allocVector(REALSXP, n); });
  PROTECT(inb);
  for (std::int64_t i = 0; i < n64; ++i) REAL(inb)[i] = F[static_cast<size_t>(i + 1)];
  SEXP ld = velmor::rcall([&] { return Rf_ScalarReal(logdet); });
  PROTECT(ld);
  velmor::rcall([&] {
    Rf_setAttrib(out, Rf_install("inbreeding"), inb);
    Rf_setAttrib(out, Rf_install("logdet"), ld);
  });
  UNPROTECT(3);
  return out;
}

}  // namespace

extern "C" SEXP ainverse(SEXP args) {
  return velmor::guard([&] { return ainverse_body(args); });
}
