// Test-only view of the formation step for one structure record on
// coordinates: lays the points out as the front's coordinate list, runs the
// installed package's q7vvsf on the record and serves every form it made
// through the row server q7vvrw, row by row, as dense matrices, so that the
// tests can check them against R's own algebra. Linked against the package's
// shared object.
#include <R_ext/Rdynload.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/varstruct/formation.h"
#include "core/varstruct/row_server.h"
#include "front/rguard.h"
#include "probe_out.h"

using namespace velmor;
using probe::Out;

extern "C" {

// rec: the 16 fields of the record (field 4 is set to 1: its parameters are
// gamma; with several blocks field 9 is set to name the list); gamma,
// rgmstr: the parameters and their constraint codes; xy: the points, a
// matrix with a row per point; code: the sub-code; first: the first point of
// each point's block (empty: one block); words: the size of the workspace.
// Returns the fault, the record, gamma, rgmstr, tgamma and the lower bounds
// after the call, log|G|, the traces, the request codes, the list's
// coordinates after the call, and the served V, Vi, dV and the sandwiches.
SEXP probe_spatial(SEXP rec_, SEXP gamma_, SEXP rgmstr_, SEXP xy_, SEXP code_, SEXP first_, SEXP words_) {
  return guard([&]() -> SEXP {
    std::vector<int> rec(INTEGER(rec_), INTEGER(rec_) + 16);
    std::vector<double> gamma(REAL(gamma_), REAL(gamma_) + XLENGTH(gamma_));
    std::vector<int> rgmstr(INTEGER(rgmstr_), INTEGER(rgmstr_) + XLENGTH(rgmstr_));
    const int ng = static_cast<int>(gamma.size());
    if (ng < 1 || static_cast<int>(rgmstr.size()) != ng) throw Error("gamma and rgmstr must have one value each");
    SEXP dim = Rf_getAttrib(xy_, R_DimSymbol);
    const int np = INTEGER(dim)[0], d = INTEGER(dim)[1];
    std::vector<int> first(INTEGER(first_), INTEGER(first_) + XLENGTH(first_));
    if (first.empty()) first.assign(static_cast<size_t>(np), 1);
    rec[3] = 1;

    // The coordinate list, as the front lays it out.
    std::vector<double> ainv(1 + static_cast<size_t>(np) * d, 0.0);
    for (int p = 0; p < np; ++p)
      for (int c = 0; c < d; ++c) ainv[1 + static_cast<size_t>(p) * d + c] = REAL(xy_)[p + static_cast<size_t>(c) * np];
    std::vector<int> sizes, block(static_cast<size_t>(np));
    for (int p = 0; p < np; ++p) {
      if (first[static_cast<size_t>(p)] == p + 1) sizes.push_back(0);
      ++sizes.back();
      block[static_cast<size_t>(p)] = static_cast<int>(sizes.size());
    }
    const int nb = static_cast<int>(sizes.size());
    std::vector<int> llainv(4 + 2 * static_cast<size_t>(np) + 2 * nb, 0);
    int total = 0;
    for (int s : sizes) total += s * (s + 1) / 2;
    llainv[0] = Rf_asInteger(code_);
    llainv[1] = d;
    llainv[2] = total;
    llainv[3] = nb;
    for (int p = 0; p < np; ++p) {
      llainv[4 + 2 * static_cast<size_t>(p)] = block[static_cast<size_t>(p)];
      llainv[5 + 2 * static_cast<size_t>(p)] = first[static_cast<size_t>(p)];
    }
    const int bt = 4 + 2 * np;
    for (int k = 0, off = 0; k < nb; ++k) {
      llainv[static_cast<size_t>(bt + 2 * k)] = sizes[static_cast<size_t>(k)];
      llainv[static_cast<size_t>(bt + 2 * k + 1)] = off;
      off += sizes[static_cast<size_t>(k)] * (sizes[static_cast<size_t>(k)] + 1) / 2;
    }
    std::vector<int> lcainv = {np, 6001, 2, 1, bt + 1};
    if (nb > 1) rec[8] = -1;

    std::vector<int> tgamma(static_cast<size_t>(ng), 0), gequal(static_cast<size_t>(ng), 0);
    std::vector<double> work(static_cast<size_t>(Rf_asReal(words_)), -555.0);
    std::vector<std::int64_t> parmap(6 * static_cast<size_t>(ng), 0), strucmap(6, 0);
    std::vector<double> strucld(1, 0.0), trace(static_cast<size_t>(ng), 0.0), knownld(1, 0.0);
    std::vector<int> iwslice(4, 0);
    std::vector<double> rslice(4, 0.0), lower(static_cast<size_t>(ng), -1.0);
    const std::vector<double> pgamma = gamma;
    std::int64_t top = static_cast<std::int64_t>(work.size());
    int aiopt38 = 0, aiopt55 = 0, nrotcon = 0, changed = 0, uscount = 0, ifault = 0;
    const int nstruc = 1, lstruc = 16, nainv = 1, necode = 0, ctl = 0, ntrt = 1, nresid = 1, nsect = 1,
              iter = 1, trsw = 0, trchan = 19;
    const double ctlr = 0.0, dloglik = 0.0, dpmv = -1e-37, usvalue = 0.0, bound = 0.98;
    q7vvsf(nstruc, rec.data(), lstruc, gamma.data(), pgamma.data(), ng, work.data(), Int64Slots(work.data()), top,
           parmap.data(), strucmap.data(), nainv, lcainv.data(), knownld.data(), ainv.data(), llainv.data(),
           rgmstr.data(), tgamma.data(), gequal.data(), strucld.data(), trace.data(), Int32Slots(iwslice.data()),
           necode, ctl, ctlr, ctl, ctlr, ntrt, rslice.data(), lower.data(), nresid, nsect, aiopt38, aiopt55, bound,
           dloglik, nrotcon, changed, iter, dpmv, trsw, usvalue, uscount, ifault, trchan);

    const int n = np;
    const probe::RecordForms forms = probe::serve_record(strucmap.data(), parmap.data(), ng, n, rec.data(),
                                                         work.data(), lcainv.data(), ainv.data(), llainv.data(),
                                                         ifault);
    Out o;
    std::vector<double> coords(ainv.begin() + 1, ainv.end());
    std::vector<std::pair<std::string, SEXP>> items = {{"ifault", o.ints({ifault})},
                                                       {"rec", o.ints(rec)},
                                                       {"gamma", o.reals(gamma)},
                                                       {"rgmstr", o.ints(rgmstr)},
                                                       {"tgamma", o.ints(tgamma)},
                                                       {"lower", o.reals(lower)},
                                                       {"logdet", o.reals(strucld)},
                                                       {"trace", o.reals(trace)},
                                                       {"coords", o.reals(coords)}};
    probe::add_forms(o, forms, ng, n, ifault, items);
    return o.list(items);
  });
}

}  // extern "C"
