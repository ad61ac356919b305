// .Call entry qelvgram: the empirical semivariogram of a variable, by
// distance and direction for scattered points or by displacement on a
// lattice.
// Routines: qelvgram.
#include <cmath>
#include <string>
#include <vector>

#include "front/entries.h"
#include "front/members.h"
#include "tools/variogram.h"

namespace {

using velmor::Error;
using velmor::fmt;

// A NULL lookup becomes an R error that names the element, so the converters below start from a
// value that is present.
SEXP need(SEXP args, const char* name) {
  SEXP x = velmor::elem(args, name);
  if (Rf_isNull(x)) throw Error(fmt("qelvgram: the element \"%s\" is missing", name));
  return x;
}

// Only a lower bound is put on the length; surplus values are accepted and kept.
std::vector<double> reals(SEXP args, const char* name, R_xlen_t atleast) {
  std::vector<double> v = velmor::as_reals(need(args, name), fmt("qelvgram: %s", name));
  if (static_cast<R_xlen_t>(v.size()) < atleast)
    throw Error(fmt("qelvgram: \"%s\" holds %lld values, %lld are needed", name, static_cast<long long>(v.size()),
                    static_cast<long long>(atleast)));
  return v;
}

// NA_INTEGER is the smallest int, so it would otherwise enter the arithmetic as a huge negative
// count.
int integer(SEXP args, const char* name) {
  const int v = velmor::as_int(need(args, name), fmt("qelvgram: %s", name));
  if (v == NA_INTEGER) throw Error(fmt("qelvgram: \"%s\" is NA", name));
  return v;
}

// The vector comes back unprotected: the caller must attach it to a protected object before the
// next R allocation.
SEXP vector_of(const std::vector<double>& v) {
  SEXP r = velmor::rcall([&] { return Rf_allocVector(REALSXP, static_cast<R_xlen_t>(v.size())); });
  for (size_t i = 0; i < v.size(); ++i) REAL(r)[i] = v[i];
  return r;
}

// Copies the R arguments into C++ vectors, lends their storage to a VgramInput, runs qelvgram_core
// and packs the four result vectors into a named list.
SEXP qelvgram_body(SEXP args) {
  velmor::as_list(args, "qelvgram: the argument list");
  VgramInput in;
  in.n = integer(args, "n");
  if (in.n < 0) throw Error("qelvgram: the number of points is negative");
  in.type = integer(args, "type");
  // Widened from int so that n * (n + 1) / 2 below does not overflow: 70000 points already need
  // 2450035000 distances.
  const R_xlen_t n = in.n;
  const std::vector<double> x = reals(args, "x", n), y = reals(args, "y", n), z = reals(args, "z", n);
  // The input struct borrows these pointers, so the vectors must live until qelvgram_core has
  // returned.
  in.x = x.data();
  in.y = y.data();
  in.z = z.data();
  // Declared outside the branch because the pointers taken inside it are used after it ends.
  std::vector<double> angle, tol, u;
  SEXP ang = velmor::elem(args, "angle");
  // Angles are required for type 0; for the other types they may be absent, which leaves na at 0.
  if (in.type == 0 || !Rf_isNull(ang)) angle = reals(args, "angle", 0);
  in.na = static_cast<int>(angle.size());
  in.angle = angle.data();
  if (in.type == 0) {
    tol = reals(args, "angle.tol", in.na);
    in.angle_tol = tol.data();
    // The distances form a packed triangle with its diagonal: 3 points need 6 values.
    u = reals(args, "u", n * (n + 1) / 2);
    in.u = u.data();
    in.xlag = velmor::as_real(need(args, "xlag"), "qelvgram: xlag");
    // Written as a negated comparison so that NaN is refused too; the distances are later divided
    // by this width.
    if (!(in.xlag > 0) || !std::isfinite(in.xlag))
      throw Error("qelvgram: the width of a distance class (xlag) must be positive");
    in.nlag = integer(args, "nlag");
    in.lag_tol = velmor::as_real(need(args, "lag.tol"), "qelvgram: lag.tol");
  } else {
    // Here nlag only helps to size the result, so NULL and NA both count as 0 instead of failing.
    SEXP nl = velmor::elem(args, "nlag");
    in.nlag = Rf_isNull(nl) ? 0 : velmor::as_int(nl, "qelvgram: nlag");
    if (in.nlag == NA_INTEGER) in.nlag = 0;
  }
  // The result vectors and their copies in R: 2 x (three reals and an
  // integer) per entry, and the class sums of the lattice.
  if (in.type != 0)
    velmor::fits_memory(static_cast<double>(vgram_length(in)), 64,
                         fmt("qelvgram: a variogram of %lld entries (n %d, nlag %d, angles %d)",
                             static_cast<long long>(vgram_length(in)), in.n, in.nlag, in.na));
  VgramResult out;
  // For type 0 the vectors grow by one entry for each class that holds pairs, so their length is
  // known only after this call.
  qelvgram_core(in, out);

  const bool angle_mode = in.type == 0;
  SEXP res = velmor::rcall([&] { return Rf_allocVector(VECSXP, 4); });
  PROTECT(res);
  // Each new vector is stored in the protected list at once, which keeps it alive through the
  // allocations that follow.
  SET_VECTOR_ELT(res, 0, vector_of(out.first));
  SET_VECTOR_ELT(res, 1, vector_of(out.second));
  SET_VECTOR_ELT(res, 2, vector_of(out.gamma));
  SEXP np = velmor::rcall([&] { return Rf_allocVector(INTSXP, static_cast<R_xlen_t>(out.np.size())); });
  SET_VECTOR_ELT(res, 3, np);
  for (size_t i = 0; i < out.np.size(); ++i) INTEGER(np)[i] = out.np[i];
  SEXP names = velmor::rcall([&] { return Rf_allocVector(STRSXP, 4); });
  PROTECT(names);
  // The first two columns change meaning with the type: angle and mean distance for type 0, the
  // two displacements otherwise.
  const char* labels[4] = {angle_mode ? "angle" : "x", angle_mode ? "distance" : "y", "gamma", "np"};
  for (int i = 0; i < 4; ++i) {
    const char* l = labels[i];
    SEXP s = velmor::rcall([&] { return Rf_mkChar(l); });
    SET_STRING_ELT(names, i, s);
  }
  velmor::rcall([&] { Rf_setAttrib(res, R_NamesSymbol, names); });
  UNPROTECT(2);
  return res;
}

}  // namespace

// The body reports failures by throwing, and no C++ exception may cross into R's C code, hence the
// guard around it.
extern "C" SEXP qelvgram(SEXP args) {
  return velmor::guard([&] { return qelvgram_body(args); });
}
