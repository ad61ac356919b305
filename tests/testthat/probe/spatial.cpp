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
    probe::OneRecord one = probe::record_from_r(rec_, gamma_, rgmstr_, words_);
    SEXP dim = Rf_getAttrib(xy_, R_DimSymbol);
    const int np = INTEGER(dim)[0], d = INTEGER(dim)[1];
    std::vector<int> first(INTEGER(first_), INTEGER(first_) + XLENGTH(first_));
    if (first.empty()) first.assign(static_cast<size_t>(np), 1);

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
    if (nb > 1) one.rec[8] = -1;

    one.run(lcainv, ainv, llainv, 0.98);
    Out o;
    const std::vector<double> coords(ainv.begin() + 1, ainv.end());
    return one.result(o, np, lcainv, ainv, llainv, {{"lower", o.reals(one.lower)}, {"coords", o.reals(coords)}});
  });
}

}  // extern "C"
