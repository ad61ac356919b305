// User-defined (OWN) variance structures: before every pass their R
// functions are evaluated at the current parameters and the matrices they
// return are stored as known structures for the core.
// Routines: aidown, foo.
#include <cmath>
#include <string>

#include "core/base/packed_index.h"
#include "front/AIwork.h"
#include "front/entries.h"
#include "front/members.h"

namespace velmor {

namespace {

// Evaluates fun(order = order, kappa = kappa) in R's global environment.
// The value is not protected: the caller protects it at once.
SEXP foo_eval(SEXP fun, SEXP order, SEXP kappa) {
  // The call stays protected while the two symbols are installed, as that can allocate. The tags
  // make R match both arguments by name, whatever order the function declares them in.
  SEXP call = PROTECT(rcall([&] { return Rf_lang3(fun, order, kappa); }));
  SEXP order_sym = rcall([&] { return Rf_install("order"); });
  SEXP kappa_sym = rcall([&] { return Rf_install("kappa"); });
  SET_TAG(CDR(call), order_sym);
  SET_TAG(CDDR(call), kappa_sym);
  SEXP res = rcall([&] { return Rf_eval(call, R_GlobalEnv); });
  UNPROTECT(1);
  return res;
}

// "Function name", with the structure's term when it has one.
std::string who(const std::string& name, const std::string& term) {
  return term.empty() ? fmt("Function %s", name.c_str())
                      : fmt("Function %s of the structure %s", name.c_str(), term.c_str());
}

// The condition caught by call_handler.
SEXP caught_condition = R_NilValue;

SEXP call_body(void* data) {
  // data is the address of the call variable in own_eval, which stays in scope and protected until
  // R_tryCatchError returns.
  SEXP* call = static_cast<SEXP*>(data);
  return Rf_eval(*call, R_GlobalEnv);
}

// Keeps the condition from the collector until own_eval has read it.
SEXP call_handler(SEXP cond, void*) {
  R_PreserveObject(cond);
  caught_condition = cond;
  // This NULL becomes the result of R_tryCatchError. A function may return NULL itself, so
  // own_eval detects a failure by caught_condition and not by the result.
  return R_NilValue;
}

// fun(order = order, kappa = kappa) as foo_eval, with an error of the
// function turned into the library's own error naming the structure. The
// value is not protected.
SEXP own_eval(SEXP fun, SEXP order, SEXP kappa, const std::string& name, const std::string& term) {
  SEXP call = PROTECT(rcall([&] { return Rf_lang3(fun, order, kappa); }));
  SEXP order_sym = rcall([&] { return Rf_install("order"); });
  SEXP kappa_sym = rcall([&] { return Rf_install("kappa"); });
  SET_TAG(CDR(call), order_sym);
  SET_TAG(CDDR(call), kappa_sym);
  // Cleared before each evaluation, so that a condition from an earlier call is not taken for a
  // failure of this one.
  caught_condition = R_NilValue;
  SEXP res = rcall([&] { return R_tryCatchError(call_body, &call, call_handler, nullptr); });
  if (caught_condition != R_NilValue) {
    // The condition is protected before its preservation is released, so the collector cannot take
    // it in between.
    SEXP cond = PROTECT(caught_condition);
    caught_condition = R_NilValue;
    R_ReleaseObject(cond);
    SEXP text = PROTECT(rcall([&] {
      SEXP cm = PROTECT(Rf_lang2(Rf_install("conditionMessage"), cond));
      SEXP v = Rf_eval(cm, R_BaseEnv);
      UNPROTECT(1);
      return v;
    }));
    // The text is copied into a C++ string before the UNPROTECT, after which R may free it. A
    // result that is not a character vector gives an empty message.
    std::string msg = TYPEOF(text) == STRSXP && XLENGTH(text) > 0 ? R_CHAR(STRING_ELT(text, 0)) : "";
    UNPROTECT(3);
    throw Error(fmt("%s failed: %s\n", who(name, term).c_str(), msg.c_str()));
  }
  UNPROTECT(1);
  return res;
}

// The function of that name seen from the global environment, or nullptr.
SEXP find_function(const char* name) {
  SEXP sym = rcall([&] { return Rf_install(name); });
  // Follows the enclosures from the global environment to the empty one, so attached packages and
  // base are searched too. A binding that is not a function is passed over, as R does when it
  // looks up a call.
  for (SEXP env = R_GlobalEnv; env != R_EmptyEnv; env = ENCLOS(env)) {
    SEXP v = rcall([&] { return Rf_findVarInFrame(env, sym); });
    if (v == R_UnboundValue) continue;
    // A lazily loaded function is bound as a promise, which must be forced before its type can be
    // tested.
    if (TYPEOF(v) == PROMSXP) {
      PROTECT(v);
      v = rcall([&] { return Rf_eval(v, env); });
      UNPROTECT(1);
    }
    if (Rf_isFunction(v)) return v;
  }
  return nullptr;
}

// Integer of a triplet's row or column, 0 when it is not one of 1..G.
int triplet_index(double x, int G) {
  // The range test is negated so that NaN fails it too, and it comes before the cast, which
  // therefore cannot overflow. With G = 3, 2.0 gives 2, while 2.5 and 4.0 give 0.
  if (!(x >= 1.0 && x <= static_cast<double>(G)) || x != std::floor(x)) return 0;
  return static_cast<int>(x);
}

}  // namespace

void aidown(FIXED& fixed, VSTRUCT& vs) {
  const int ls = vs.lstruc;
  const size_t nentry = fixed.Locainv.size() / 5;
  for (int i = 1; i <= vs.nstruc; ++i) {
    const int* rec = &vs.struc[static_cast<size_t>(i - 1) * ls];
    if (rec[2] != 7) continue;
    const int G = rec[0];
    const int p = rec[1];
    const int first = rec[3];
    for (size_t k = 0; k < nentry; ++k) {
      const int* loc = &fixed.Locainv[5 * k];
      // An entry belongs to structure i when its second integer is 7000 + i, so structure 3
      // matches 7003. The scan goes on after a match, and each matching entry is filled.
      if (loc[1] != 7000 + i) continue;
      const std::string name = k < fixed.sources.size() ? fixed.sources[k] : std::string();
      const std::string term = k < fixed.terms.size() ? fixed.terms[k] : std::string();
      // first counts from 1: with first = 4 and p = 2, gammas[3] and gammas[4] are read, so at
      // least 5 values are needed. With p = 0, first is not looked at.
      if (G < 1 || p < 0 || (p > 0 && (first < 1 || static_cast<size_t>(first - 1 + p) > vs.gammas.size())))
        throw Error(fmt("Internal error: structure %d of function %s has no parameters in place.", i, name.c_str()));

      // Room that the known structures reserved: the matrix and p
      // derivatives of G(G + 1)/2 reals each, and two integers.
      const std::int64_t tri = std::int64_t(G) * (G + 1) / 2;
      // For G = 3 and p = 2, tri is 6 and room is 18 reals.
      const std::int64_t room = tri * (p + 1);
      const std::int64_t rstart = std::int64_t(loc[2]) - 1, istart = std::int64_t(loc[3]) - 1;
      if (rstart < 0 || istart < 0 || rstart + room > static_cast<std::int64_t>(fixed.rstore.size()) ||
          istart + 2 > static_cast<std::int64_t>(fixed.istore.size()))
        throw Error(fmt("Internal error: no room stored for the structure of function %s.", name.c_str()));

      SEXP kappa = PROTECT(rcall([&] { return Rf_allocVector(REALSXP, p); }));
      for (int j = 0; j < p; ++j) REAL(kappa)[j] = vs.gammas[static_cast<size_t>(first - 1 + j)];
      SEXP order = PROTECT(rcall([&] { return Rf_ScalarInteger(G); }));

      SEXP fun = find_function(name.c_str());
      if (fun == nullptr) throw Error(fmt("No definition for function %s.\n", name.c_str()));
      PROTECT(fun);
      SEXP res = PROTECT(own_eval(fun, order, kappa, name, term));
      if (TYPEOF(res) != VECSXP || XLENGTH(res) != p + 1)
        throw Error(fmt("Function %s must return a list of length %d.\n", name.c_str(), p + 1));

      SEXP inv = rcall([&] { return Rf_getAttrib(res, Rf_install("INVERSE")); });
      // Without an INVERSE attribute, or with 0 or NA, s stays 1. Otherwise it is the negated
      // value, so TRUE gives -1.
      int s = 1;
      if (inv != R_NilValue) {
        const int J = rcall([&] { return Rf_asInteger(inv); });
        if (J != 0 && J != NA_INTEGER) s = -J;
      }

      double* out = fixed.rstore.data() + rstart;
      std::int64_t used = 0;
      int form = 9, flag = 0;
      for (int b = 0; b <= p; ++b) {
        SEXP el = VECTOR_ELT(res, b);
        // A negative s flips the sign of the derivatives but not of the matrix, since b = 0 makes
        // the product 0.
        const double h = std::int64_t(b) * s < 0 ? -1.0 : 1.0;
        const bool dense = is_dense(el), triplet = !dense && is_triplet(el);
        const bool vector = !dense && !triplet && is_vector(el) &&
                            (TYPEOF(el) == REALSXP || TYPEOF(el) == INTSXP || TYPEOF(el) == LGLSXP);
        if (!dense && !triplet && !vector) throw Error(fmt("Invalid object returned by %s.\n", name.c_str()));
        if (TYPEOF(el) != REALSXP && TYPEOF(el) != INTSXP && TYPEOF(el) != LGLSXP)
          throw Error(fmt("%s returned an element that is not numeric.\n", who(name, term).c_str()));
        const std::int64_t len = vector ? XLENGTH(el) : tri;
        // Tested before the block is written, so an oversized result cannot run into the values of
        // the next structure.
        if (used + len > room)
          throw Error(fmt("Function %s returned more values than the %lld its structure has room for.\n",
                          name.c_str(), static_cast<long long>(room)));
        if (vector && len != G && len != tri)
          throw Error(fmt("%s returned %lld values where its order %d needs %d or %lld.\n", who(name, term).c_str(),
                          static_cast<long long>(len), G, G, static_cast<long long>(tri)));
        SEXP x = PROTECT(rcall([&] { return Rf_coerceVector(el, REALSXP); }));
        const double* v = REAL(x);
        double* blk = out + used;
        if (dense) {
          SEXP dim = Rf_getAttrib(el, R_DimSymbol);
          const int d0 = INTEGER(dim)[0], d1 = INTEGER(dim)[1];
          if (d0 != G) throw Error(fmt("Structure mismatch: %d %d\n", d0, G));
          if (d1 != G) throw Error(fmt("Structure mismatch: %d %d\n", d1, G));
          form = 9;
          flag = s < 0 ? -1 : 0;
          std::int64_t q = 0;
          // R stores matrices by columns, so this index reads element (c, r) of the upper
          // triangle: for G = 3, r = 2, c = 1 it is 3, row 1 of column 2. For a symmetric matrix
          // that equals the lower element being packed.
          for (std::int64_t r = 1; r <= G; ++r)
            for (std::int64_t c = 1; c <= r; ++c) blk[q++] = h * v[(r - 1) * G + (c - 1)];
        } else if (triplet) {
          const std::int64_t t = Rf_nrows(el);
          form = 9;
          flag = s;
          // Triplets may leave elements out, and the store still holds the values of the previous
          // pass, so the block is zeroed first.
          for (std::int64_t q = 0; q < tri; ++q) blk[q] = 0.0;
          for (std::int64_t q = 0; q < t; ++q) {
            // The triplets are a matrix of t rows stored by columns: rows at q, columns at t + q,
            // values at 2t + q. Of repeated positions the last one stands.
            const int r = triplet_index(v[q], G), c = triplet_index(v[t + q], G);
            if (r == 0 || c == 0 || c > r)
              throw Error(fmt("Triplet %lld returned by %s is not in the lower triangle of order %d.\n",
                              static_cast<long long>(q + 1), name.c_str(), G));
            blk[packed::pos(r, c)] = h * v[2 * t + q];
          }
        } else {
          // With G = 3, three values give form 8 and flag 2 (-2 when s is -1), six give form 9 and
          // flag 0 (-1 when s is negative). For G = 1 both lengths are 1 and the first case
          // applies.
          form = len == G ? 8 : 9;
          flag = len == G ? 2 * s : (s < 0 ? -1 : 0);
          for (std::int64_t q = 0; q < len; ++q) blk[q] = h * v[q];
        }
        // Integer and logical NA have become real NA in the coercion, so this test catches them as
        // well.
        for (std::int64_t q = 0; q < len; ++q)
          if (!std::isfinite(blk[q]))
            throw Error(fmt("%s returned a missing or infinite value.\n", who(name, term).c_str()));
        UNPROTECT(1);
        // Blocks lie back to back at their actual length: with G = 3 and p = 2, vectors of three
        // values start at 0, 3 and 6 and fill 9 of the 18 reals.
        used += len;
      }
      fixed.istore[static_cast<size_t>(istart)] = form;
      fixed.istore[static_cast<size_t>(istart + 1)] = flag;
      // Balances kappa, order, fun and res; the coerced copy of each element was released inside
      // the loop.
      UNPROTECT(4);
    }
  }
}

}  // namespace velmor

extern "C" SEXP foo(SEXP fun, SEXP order, SEXP kappa) {
  // Run through guard because a C++ exception must not pass into R's C code. Unlike own_eval, this
  // path does not add the structure's name to an error of the function.
  return velmor::guard([&] { return velmor::foo_eval(fun, order, kappa); });
}
