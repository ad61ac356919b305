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
    probe::OneRecord one = probe::record_from_r(rec_, gamma_, rgmstr_, words_);
    std::vector<double> ainv(1, 0.0);
    const std::vector<int> lcainv(5, 0), llainv(2, 0);
    one.run(lcainv, ainv, llainv, Rf_asReal(bound_));
    const int n = one.rec[14] == 2 ? one.rec[0] / 2 : one.rec[0];
    Out o;
    return one.result(o, n, lcainv, ainv, llainv, {});
  });
}

}  // extern "C"
