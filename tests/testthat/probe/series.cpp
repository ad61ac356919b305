// Test-only view of the formation step for one structure record: runs the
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
// gamma); gamma, rgmstr: the parameters and their constraint codes; bound:
// the AR(1) bound; words: the size of the workspace. Returns the fault, the
// record, gamma, rgmstr and tgamma after the call, log|G|, the traces, the
// request codes (matrix and inverse of the structure, then of each
// parameter), and the served matrices: V, Vi, and per parameter dV and the
// sandwich Vi dV Vi. The matrices are left out after a fault.
SEXP probe_series(SEXP rec_, SEXP gamma_, SEXP rgmstr_, SEXP bound_, SEXP words_) {
  return guard([&]() -> SEXP {
    std::vector<int> rec(INTEGER(rec_), INTEGER(rec_) + 16);
    std::vector<double> gamma(REAL(gamma_), REAL(gamma_) + XLENGTH(gamma_));
    std::vector<int> rgmstr(INTEGER(rgmstr_), INTEGER(rgmstr_) + XLENGTH(rgmstr_));
    const int ng = static_cast<int>(gamma.size());
    if (ng < 1 || static_cast<int>(rgmstr.size()) != ng) throw Error("gamma and rgmstr must have one value each");
    rec[3] = 1;
    std::vector<int> tgamma(static_cast<size_t>(ng), 0), gequal(static_cast<size_t>(ng), 0);
    std::vector<double> work(static_cast<size_t>(Rf_asReal(words_)), -555.0);
    std::vector<std::int64_t> parmap(6 * static_cast<size_t>(ng), 0), strucmap(6, 0);
    std::vector<double> strucld(1, 0.0), trace(static_cast<size_t>(ng), 0.0), knownld(1, 0.0), ainv(1, 0.0);
    std::vector<int> lcainv(5, 0), llainv(2, 0), iwslice(4, 0);
    std::vector<double> rslice(4, 0.0);
    const std::vector<double> pgamma = gamma;
    std::int64_t top = static_cast<std::int64_t>(work.size());
    int aiopt38 = 0, aiopt55 = 0, nrotcon = 0, changed = 0, uscount = 0, ifault = 0;
    const int nstruc = 1, lstruc = 16, nainv = 0, necode = 0, ctl = 0, ntrt = 1, nresid = 1, nsect = 1,
              iter = 1, trsw = 0, trchan = 19;
    const double ctlr = 0.0, bound = Rf_asReal(bound_), dloglik = 0.0, dpmv = -1e-37, usvalue = 0.0;
    q7vvsf(nstruc, rec.data(), lstruc, gamma.data(), pgamma.data(), ng, work.data(), Int64Slots(work.data()), top,
           parmap.data(), strucmap.data(), nainv, lcainv.data(), knownld.data(), ainv.data(), llainv.data(),
           rgmstr.data(), tgamma.data(), gequal.data(), strucld.data(), trace.data(), Int32Slots(iwslice.data()),
           necode, ctl, ctlr, ctl, ctlr, ntrt, rslice.data(), rslice.data(), nresid, nsect, aiopt38, aiopt55, bound,
           dloglik, nrotcon, changed, iter, dpmv, trsw, usvalue, uscount, ifault, trchan);

    const int n = rec[14] == 2 ? rec[0] / 2 : rec[0];
    const probe::RecordForms forms = probe::serve_record(strucmap.data(), parmap.data(), ng, n, rec.data(),
                                                         work.data(), lcainv.data(), ainv.data(), llainv.data(),
                                                         ifault);
    Out o;
    std::vector<std::pair<std::string, SEXP>> items = {{"ifault", o.ints({ifault})},
                                                       {"rec", o.ints(rec)},
                                                       {"gamma", o.reals(gamma)},
                                                       {"rgmstr", o.ints(rgmstr)},
                                                       {"tgamma", o.ints(tgamma)},
                                                       {"logdet", o.reals(strucld)},
                                                       {"trace", o.reals(trace)}};
    probe::add_forms(o, forms, ng, n, ifault, items);
    return o.list(items);
  });
}

}  // extern "C"
