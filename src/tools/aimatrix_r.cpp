// .Call entry aimatrix: the average-information matrix of a fit moved from
// the ratio scale to the variance scale.
// Routines: aimatrix.
#include <cmath>
#include <vector>

#include "front/entries.h"
#include "front/members.h"
#include "tools/ai_rescale.h"

namespace {

using velmor::Error;
using velmor::fmt;

// Converts and checks every input before calling aimatrix_core, which indexes s, g and type by n
// without bounds checks of its own. Failures are thrown as Error.
SEXP aimatrix_body(SEXP fit, SEXP ai, SEXP nx) {
  velmor::as_list(fit, "aimatrix: the fit object");
  SEXP gp = velmor::elem(fit, "vparameters");
  if (Rf_isNull(gp)) throw Error("aimatrix: the fit object has no element \"vparameters\"");
  const std::vector<double> g = velmor::as_reals(gp, "aimatrix: vparameters");
  SEXP tp = velmor::elem(fit, "vparameters.type");
  if (Rf_isNull(tp)) throw Error("aimatrix: the fit object has no element \"vparameters.type\"");
  const std::vector<int> type = velmor::as_ints(tp, "aimatrix: vparameters.type");
  const double a = velmor::as_real(velmor::elem(fit, "sigma2"), "aimatrix: sigma2");
  const int n = velmor::as_int(nx, "aimatrix: the order of the AI matrix");
  if (n == NA_INTEGER || n < 1) throw Error("aimatrix: the order of the AI matrix must be 1 or more");
  const std::vector<double> s = velmor::as_reals(ai, "aimatrix: the AI matrix");
  // Computed in double because n * (n + 1) can overflow an int; order 3 needs 6 values.
  const double need = static_cast<double>(n) * (static_cast<double>(n) + 1) / 2;
  if (static_cast<double>(s.size()) != need)
    throw Error(fmt("aimatrix: the AI vector holds %lld values; a packed matrix of order %d holds %.0f",
                    static_cast<long long>(s.size()), n, need));
  if (g.size() != static_cast<size_t>(n))
    throw Error(fmt("aimatrix: the fit has %lld variance parameters but the AI matrix has order %d",
                    static_cast<long long>(g.size()), n));
  // A longer type vector is accepted; the core reads just its first n codes.
  if (type.size() < g.size()) throw Error("aimatrix: vparameters.type is shorter than vparameters");
  // NA_INTEGER is an even number, so the core's parity test would take a missing code for a
  // ratio-scale parameter.
  for (int t : type)
    if (t == NA_INTEGER) throw Error("aimatrix: vparameters.type holds NA");
  const std::vector<double> out = aimatrix_core(n, s, g, type, a);
  // An R allocation can fail by a long jump, which would skip the destructors of the vectors
  // above, hence the call through rcall.
  SEXP res = velmor::rcall([&] { return Rf_allocVector(REALSXP, static_cast<R_xlen_t>(out.size())); });
  for (size_t i = 0; i < out.size(); ++i) REAL(res)[i] = out[i];
  // The result goes without PROTECT because nothing allocates R memory between its creation and
  // this return.
  return res;
}

}  // namespace

extern "C" SEXP aimatrix(SEXP fit, SEXP ai, SEXP n) {
  return velmor::guard([&] { return aimatrix_body(fit, ai, n); });
}
