// Test-only build of the fit driver with the library's own core, whose
// prediction design is followed by a read-out: after the design has run,
// the per-equation node lists are read back as (cell, equation, value)
// triplets, with the request arrays and counts as the design left them.
#include <R_ext/Rdynload.h>

#include <vector>

#include "front/AIwork.h"
#include "front/entries.h"
#include "predict/design_rows.h"

using namespace velmor;

namespace {

// These vectors outlive the fit call: design_then_read fills them, AIwork empties them, and
// probe_design_log copies them out afterwards.
std::vector<double> triplets;  // cell, equation, value
std::vector<int> tabl, fact;
std::vector<double> vals;
std::vector<double> counts;  // npv, lenvar, prdcount, ifault, nmsg, lenhead

// Its address is stored in the q7vprdw entry of the core table, so the order and types of the
// parameters must stay those of that routine. All arguments are forwarded unchanged, and the
// read-out starts once the call has returned.
void design_then_read(Int32Slots keyd, double* yxz, Int32Slots kyz, int* tyfact, double* pool, double* cells,
                      int& lenpc, double* eqsum, int* eqcount, int* rowcols, double* rowvals, int* colfactor,
                      double* sumrow, double* basisbuf, int* lastnode, double* workarea, int& lpreswk, int& pspace,
                      double* rstore, Int32Slots istore, int* submds, int& submod, double& dpmv, int& marker,
                      int& unused25, int& ntrt, int* request, int& nclist, int& lenhead, double* assoc,
                      int* kzbkey, int& nrow, int& unused33, int& nfact, int& neq, int& prdcount, int& mxlenpd,
                      int& debug, int& dvmdlu, int* neword, int* inter, int* inter_real, int* flev, int* nlev,
                      int* noeff, double* pointvals, int& lbin, double* summry, double* faconst, int& nfactp,
                      int& npv, int* npfact, int* nptabl, int& nfinmd, const int* ivals, double* pvals,
                      int& lnpvec, int& lpwts, int& lenvar, const char* facnam, int& nmsg, int* msgcodes,
                      int& ifault, int facnam_len) {
  // Taken before the call, so the copies below are sized by the request count on entry even if the
  // routine changes request[0].
  const int npred = request[0];
  ::q7vprdw(keyd, yxz, kyz, tyfact, pool, cells, lenpc, eqsum, eqcount, rowcols, rowvals, colfactor, sumrow,
            basisbuf, lastnode, workarea, lpreswk, pspace, rstore, istore, submds, submod, dpmv, marker, unused25,
            ntrt, request, nclist, lenhead, assoc, kzbkey, nrow, unused33, nfact, neq, prdcount, mxlenpd, debug,
            dvmdlu, neword, inter, inter_real, flev, nlev, noeff, pointvals, lbin, summry, faconst, nfactp, npv,
            npfact, nptabl, nfinmd, ivals, pvals, lnpvec, lpwts, lenvar, facnam, nmsg, msgcodes, ifault,
            facnam_len);
  triplets.clear();
  NodePool nodes(pool, mxlenpd);
  // Node e of the pool is the head of equation e's list, and a key of 0 there means the equation
  // has no entries. With key(3) = 7, link(3) = 12, key(12) = 9 and link(12) = 0, equation 3 gives
  // (7, 3, value(3)) and (9, 3, value(12)).
  for (int e = 1; e <= neq && e <= mxlenpd; ++e) {
    if (nodes.key(e) == 0) continue;
    int guard = 0;
    // A link outside 1..mxlenpd ends the list. The guard stops the walk after mxlenpd + 1 nodes,
    // so a list that loops back on itself still ends.
    for (int k = e; k >= 1 && k <= mxlenpd && guard <= mxlenpd; k = nodes.link(k), ++guard)
      triplets.insert(triplets.end(), {double(nodes.key(k)), double(e), nodes.value(k)});
  }
  tabl.assign(nptabl, nptabl + 16 * std::max(npred, 0));
  // Eight integers per final-model term slot, for npred + 1 groups: npred = 2 and nfinmd = 3 copy
  // 72 integers. The clamps to 0 keep the end pointer from falling before the start when a count
  // is negative.
  fact.assign(npfact, npfact + 8 * std::max(nfinmd, 0) * (std::max(npred, 0) + 1));
  vals.assign(pvals, pvals + std::max(lnpvec, 0));
  counts = {double(npv), double(lenvar), double(prdcount), double(ifault), double(nmsg), double(lenhead)};
}

// The result is unprotected on return, so the caller has to store it in a protected object before
// the next allocation.
SEXP reals(const std::vector<double>& v) {
  SEXP out = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(v.size())));
  for (size_t i = 0; i < v.size(); ++i) REAL(out)[i] = v[i];
  UNPROTECT(1);
  return out;
}

}  // namespace

namespace velmor {
void AIwork(FIT& fit, DATA& data, MODEL& model, FIXED& fixed, VSTRUCT& vs, OPTIONS& opt, PREDICT& pred,
            WORK& work) {
  // Emptied first, so a fit that never reaches the prediction design leaves empty vectors and not
  // those of an earlier fit.
  triplets.clear();
  counts.clear();
  tabl.clear();
  fact.clear();
  vals.clear();
  start_core(fixed);
  CoreRoutines core = library_core();
  // Only this entry of the local table is replaced; the driver gets the library's routines for the
  // rest.
  core.q7vprdw = &design_then_read;
  fitDriver(fit, data, model, fixed, vs, opt, pred, work, core);
}
}  // namespace velmor

extern "C" {

// What the last design left: triplets, nptabl, npfact, pvals and counts.
SEXP probe_design_log() {
  // The element order here must match the names in nm. Integer arrays are widened to double so
  // that reals serves all five.
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 5));
  SET_VECTOR_ELT(out, 0, reals(triplets));
  SET_VECTOR_ELT(out, 1, reals(std::vector<double>(tabl.begin(), tabl.end())));
  SET_VECTOR_ELT(out, 2, reals(std::vector<double>(fact.begin(), fact.end())));
  SET_VECTOR_ELT(out, 3, reals(vals));
  SET_VECTOR_ELT(out, 4, reals(counts));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 5));
  const char* nm[] = {"triplets", "nptabl", "npfact", "pvals", "counts"};
  for (int i = 0; i < 5; ++i) SET_STRING_ELT(names, i, Rf_mkChar(nm[i]));
  Rf_setAttrib(out, R_NamesSymbol, names);
  UNPROTECT(2);
  return out;
}

}  // extern "C"
