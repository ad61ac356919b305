// The prediction design's entry and driver: checks the work area, empties
// the equations' lists and maps the data columns to the factor records that
// give their values at a prediction point. The data scan and the tables'
// cell walk are not in this version: no table is built and no predicted
// value is formed (npv stays 0), so a fit with a request runs as without
// one.
// Routines: q7vprdw, q7vprd.
#include <algorithm>
#include <cstdint>

#include "core/base/bridge.h"
#include "predict/design_rows.h"
#include "predict/q7vprdw.h"

namespace {

// Marks every table of the request failed with code.
void fail_all(int* nptabl, int npred, int code) {
  for (int t = 0; t < npred; ++t) nptabl[16 * t + 15] = code;
}

int q7vprd(double* pool, int* lastnode, double* eqsum, int* eqcount, int* colfactor, int& lpreswk, int& pspace,
           int* request, int& neq, int& prdcount, int& mxlenpd, int& lbin, int& npv, int* npfact, int* nptabl,
           int& nfinmd, int& lenvar, int& nmsg) {
  if (lpreswk < 1000) {
    vprt_("****Insufficient space for setting up predict table\n");
    return 0;
  }
  npv = 0;
  nmsg = 0;
  lenvar = 0;
  const int npred = request[0];
  // The list heads must lie in the pool.
  if (neq < 0 || neq > mxlenpd) {
    fail_all(nptabl, npred, -3);
    return 0;
  }
  velmor::NodePool nodes(pool, mxlenpd);
  for (int e = 1; e <= neq; ++e) {
    nodes.set(e, 0, 0, 0.0);
    lastnode[2 * (e - 1)] = e;
  }
  if (pspace == 0) pspace = std::min(2000, lpreswk / 4);
  prdcount = neq;
  std::fill(eqsum, eqsum + neq, 0.0);
  std::fill(eqcount, eqcount + 4 * static_cast<std::int64_t>(neq), 0);

  std::fill(colfactor, colfactor + lbin + 1, 0);
  for (int k = 1; k <= nfinmd; ++k) {
    const int c = npfact[8 * (k - 1) + 1];
    if (c >= 0 && c <= lbin) colfactor[c] = k;
  }
  return 0;
}

}  // namespace

void q7vprdw(velmor::Int32Slots, double*, velmor::Int32Slots, int*, double* pool, double*, int&, double* eqsum,
             int* eqcount, int*, double*, int* colfactor, double*, double*, int* lastnode, double*, int& lpreswk,
             int& pspace, double*, velmor::Int32Slots, int*, int&, double&, int&, int&, int&, int* request, int&,
             int&, double*, int*, int&, int&, int&, int& neq, int& prdcount, int& mxlenpd, int&, int&, int*, int*,
             int*, int*, int*, int*, double*, int& lbin, double*, double*, int&, int& npv, int* npfact,
             int* nptabl, int& nfinmd, const int*, double*, int&, int&, int& lenvar, const char*, int& nmsg, int*,
             int& ifault, int) {
  const int rc = q7vprd(pool, lastnode, eqsum, eqcount, colfactor, lpreswk, pspace, request, neq, prdcount, mxlenpd,
                        lbin, npv, npfact, nptabl, nfinmd, lenvar, nmsg);
  ifault = rc == 1 ? 1 : 0;
}
