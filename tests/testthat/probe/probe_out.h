// R objects the probes return: Out keeps what it makes protected until it
// is destroyed. Included by the probes after the R boundary (front/rguard.h).
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/base/words.h"
#include "core/varstruct/formation.h"
#include "core/varstruct/row_server.h"

namespace probe {

// The destructor pops n entries off R's protection stack, which is last in, first out, so anything
// protected elsewhere while an Out lives must be released before it ends. Pass it by reference: a
// copy would pop the same entries again. A returned result loses its protection with the Out.
struct Out {
  int n = 0;
  ~Out() { UNPROTECT(n); }
  SEXP keep(SEXP x) {
    PROTECT(x);
    ++n;
    return x;
  }
  // The allocation is the step that can raise an R error, so it runs under rcall; the copy that
  // follows allocates nothing.
  SEXP ints(const std::vector<int>& v) {
    SEXP out = keep(velmor::rcall([&] { return Rf_allocVector(INTSXP, static_cast<R_xlen_t>(v.size())); }));
    for (size_t i = 0; i < v.size(); ++i) INTEGER(out)[i] = v[i];
    return out;
  }
  SEXP reals(const std::vector<double>& v) {
    SEXP out = keep(velmor::rcall([&] { return Rf_allocVector(REALSXP, static_cast<R_xlen_t>(v.size())); }));
    for (size_t i = 0; i < v.size(); ++i) REAL(out)[i] = v[i];
    return out;
  }
  SEXP texts(const std::vector<std::string>& v) {
    SEXP out = keep(velmor::rcall([&] { return Rf_allocVector(STRSXP, static_cast<R_xlen_t>(v.size())); }));
    for (size_t k = 0; k < v.size(); ++k) {
      const char* c = v[k].c_str();
      // Rf_mkChar allocates for each string, so each one is made under rcall and stored at once in
      // out, which is already protected.
      velmor::rcall([&] { SET_STRING_ELT(out, static_cast<R_xlen_t>(k), Rf_mkChar(c)); });
    }
    return out;
  }
  // A square matrix of order n from its values by columns.
  SEXP matrix(const std::vector<double>& v, int n) {
    // Here n is the order and hides the member n; reals still counts its protection through keep.
    // v needs n * n values, or R refuses the dimension. With n = 2, the values 1, 2, 3, 4 give the
    // first row 1, 3.
    SEXP out = reals(v);
    velmor::rcall([&] {
      // Protected and released within the lambda, so it does not enter the count that the
      // destructor pops.
      SEXP dim = PROTECT(Rf_allocVector(INTSXP, 2));
      INTEGER(dim)[0] = INTEGER(dim)[1] = n;
      Rf_setAttrib(out, R_DimSymbol, dim);
      UNPROTECT(1);
    });
    return out;
  }
  // The values must already be protected, usually by this same Out, because the allocations here
  // can trigger a collection. Names and values keep the order of items.
  SEXP list(const std::vector<std::pair<std::string, SEXP>>& items) {
    std::vector<std::string> names;
    for (const auto& it : items) names.push_back(it.first);
    SEXP out = keep(velmor::rcall([&] { return Rf_allocVector(VECSXP, static_cast<R_xlen_t>(items.size())); }));
    for (size_t k = 0; k < items.size(); ++k) SET_VECTOR_ELT(out, static_cast<R_xlen_t>(k), items[k].second);
    SEXP nm = texts(names);
    velmor::rcall([&] { Rf_setAttrib(out, R_NamesSymbol, nm); });
    return out;
  }
};

// The matrix a triple names, of order n, by columns, served row by row; false
// on a fault.
inline bool serve(const std::int64_t* triple, int n, const int* rec, const double* work, int model,
                  const int* lcainv, const double* ainv, const int* llainv, std::vector<double>& m, int& ifault) {
  // Starts at zero because the server reports only the columns it has values for; the others stay
  // 0.
  m.assign(static_cast<size_t>(n) * n, 0.0);
  std::vector<double> values(static_cast<size_t>(n));
  std::vector<int> columns(static_cast<size_t>(n) + 1), cursor(static_cast<size_t>(n));
  for (int r = 1; r <= n; ++r) {
    // The server is given the number of the row before the one wanted: row = 0 yields row 1. It is
    // set afresh for each r, whatever the call leaves in it.
    int count = 0, row = r - 1;
    const int deriv = 0;
    if (q7vvrw(values.data(), columns.data(), count, row, n, triple, rec, work, deriv, model, lcainv, ainv,
               llainv, cursor.data(), ifault) != 0)
      return false;
    for (int q = 0; q < count; ++q) {
      const int c = columns[static_cast<size_t>(q)];
      // Values are found by column number, not by position q. For n = 3, r = 2 and c = 3,
      // values[2] goes to m[7], which is row 2 of column 3.
      m[static_cast<size_t>(c - 1) * n + (r - 1)] = values[static_cast<size_t>(c) - 1];
    }
  }
  return true;
}

// The request codes and served matrices of one formed record: the structure
// map's matrix and inverse, then each parameter's derivative and sandwich.
struct RecordForms {
  // codes gets 2 + 2 * ng entries whatever happens, while mats lacks the matrices that were not
  // served, so unequal sizes reveal a failure.
  std::vector<int> codes;
  std::vector<std::vector<double>> mats;
};

inline RecordForms serve_record(const std::int64_t* strucmap, const std::int64_t* parmap, int ng, int n,
                                const int* rec, const double* work, const int* lcainv, const double* ainv,
                                const int* llainv, int& ifault) {
  RecordForms out;
  // The code is recorded before the fault check, so codes stays complete. Once ifault is set, no
  // further matrix is requested.
  auto add = [&](const std::int64_t* t) {
    out.codes.push_back(static_cast<int>(t[0]));
    std::vector<double> m;
    if (ifault == 0 && serve(t, n, rec, work, rec[2], lcainv, ainv, llainv, m, ifault)) out.mats.push_back(m);
  };
  add(strucmap);
  add(strucmap + 3);
  // Each parameter owns six words of parmap: the derivative's triple, then the sandwich's. For k =
  // 1 these start at words 6 and 9, and their matrices land at positions 4 and 5 of mats, after V
  // and Vi.
  for (int k = 0; k < ng; ++k) {
    add(parmap + 6 * k);
    add(parmap + 6 * k + 3);
  }
  return out;
}

// Appends "codes", "V", "Vi", "dV" and "sand" (lists by parameter) to items;
// the matrices are NULL after a fault.
inline void add_forms(Out& o, const RecordForms& f, int ng, int n, int ifault,
                      std::vector<std::pair<std::string, SEXP>>& items) {
  // A new R list holds NULL in each place, so after a fault dV and sand keep length ng with NULL
  // elements.
  SEXP dV = o.keep(velmor::rcall([&] { return Rf_allocVector(VECSXP, ng); }));
  SEXP sand = o.keep(velmor::rcall([&] { return Rf_allocVector(VECSXP, ng); }));
  // The size test also catches a row the server refused without setting ifault, and it must hold
  // before mats is indexed.
  const bool served = ifault == 0 && f.mats.size() == f.codes.size();
  for (int k = 0; k < ng && served; ++k) {
    SET_VECTOR_ELT(dV, k, o.matrix(f.mats[static_cast<size_t>(2 + 2 * k)], n));
    SET_VECTOR_ELT(sand, k, o.matrix(f.mats[static_cast<size_t>(3 + 2 * k)], n));
  }
  items.push_back({"codes", o.ints(f.codes)});
  items.push_back({"V", served ? o.matrix(f.mats[0], n) : R_NilValue});
  items.push_back({"Vi", served ? o.matrix(f.mats[1], n) : R_NilValue});
  items.push_back({"dV", dV});
  items.push_back({"sand", sand});
}

// One structure record formed alone by q7vvsf, its parameters gamma from
// position 1, with the known stores given; lower is the lower-bound vector
// of the coordinate forms.
struct OneRecord {
  // Call run before result: run has q7vvsf fill work and the two maps, and result serves the
  // matrices from them. The same known stores must go to both calls.
  std::vector<int> rec;
  std::vector<double> gamma;
  std::vector<int> rgmstr, tgamma;
  std::vector<double> work, lower;
  std::vector<std::int64_t> parmap, strucmap;
  std::vector<double> strucld = std::vector<double>(1, 0.0), trace;
  int ifault = 0;

  // Members are initialised in the order they are declared, so gamma must stay above the vectors
  // sized from it; g has been moved from by then. Words of work that the call leaves alone keep
  // the fill value -555.
  OneRecord(std::vector<int> r, std::vector<double> g, std::vector<int> con, double words)
      : rec(std::move(r)), gamma(std::move(g)), rgmstr(std::move(con)), tgamma(gamma.size(), 0),
        work(static_cast<size_t>(words), -555.0), lower(gamma.size(), -1.0), parmap(6 * gamma.size(), 0),
        strucmap(6, 0), trace(gamma.size(), 0.0) {
    // Positions count from 1, so this points the record at the first element of gamma.
    rec[3] = 1;
  }

  void run(const std::vector<int>& lcainv, std::vector<double>& ainv, const std::vector<int>& llainv, double bound) {
    const int ng = static_cast<int>(gamma.size());
    // lcainv holds five integers per known structure and needs at least one element, as its first
    // is read below. A leading 0 means there are none; otherwise five integers give nainv = 1. The
    // extra element of knownld keeps it from being empty.
    std::vector<int> gequal(gamma.size(), 0), iwslice(4, 0);
    std::vector<double> knownld(lcainv.size() / 5 + 1, 0.0), rslice(4, 0.0);
    // A copy, because gamma itself is passed as writable and may differ after the call.
    const std::vector<double> pgamma = gamma;
    std::int64_t top = static_cast<std::int64_t>(work.size());
    int aiopt38 = 0, aiopt55 = 0, nrotcon = 0, changed = 0, uscount = 0;
    const int nstruc = 1, lstruc = 16, nainv = lcainv[0] == 0 ? 0 : static_cast<int>(lcainv.size() / 5), necode = 0,
              ctl = 0, ntrt = 1, nresid = 1, nsect = 1, iter = 1, trsw = 0, trchan = 19;
    const double ctlr = 0.0, dloglik = 0.0, dpmv = -1e-37, usvalue = 0.0;
    // The workspace is passed twice, as doubles and as 64-bit integer slots over the same storage,
    // with top starting at its full size.
    q7vvsf(nstruc, rec.data(), lstruc, gamma.data(), pgamma.data(), ng, work.data(), velmor::Int64Slots(work.data()),
           top, parmap.data(), strucmap.data(), nainv, lcainv.data(), knownld.data(), ainv.data(), llainv.data(),
           rgmstr.data(), tgamma.data(), gequal.data(), strucld.data(), trace.data(),
           velmor::Int32Slots(iwslice.data()), necode, ctl, ctlr, ctl, ctlr, ntrt, rslice.data(), lower.data(), nresid,
           nsect, aiopt38, aiopt55, bound, dloglik, nrotcon, changed, iter, dpmv, trsw, usvalue, uscount, ifault,
           trchan);
  }

  // The fields every probe returns, then the served forms of order n.
  SEXP result(Out& o, int n, const std::vector<int>& lcainv, const std::vector<double>& ainv,
              const std::vector<int>& llainv, std::vector<std::pair<std::string, SEXP>> extra) {
    const int ng = static_cast<int>(gamma.size());
    // Served before the items are built, because serving can set ifault and the list has to report
    // the final value.
    const RecordForms forms = serve_record(strucmap.data(), parmap.data(), ng, n, rec.data(), work.data(),
                                           lcainv.data(), ainv.data(), llainv.data(), ifault);
    std::vector<std::pair<std::string, SEXP>> items = {{"ifault", o.ints({ifault})},
                                                       {"rec", o.ints(rec)},
                                                       {"gamma", o.reals(gamma)},
                                                       {"rgmstr", o.ints(rgmstr)},
                                                       {"tgamma", o.ints(tgamma)},
                                                       {"logdet", o.reals(strucld)},
                                                       {"trace", o.reals(trace)}};
    items.insert(items.end(), extra.begin(), extra.end());
    add_forms(o, forms, ng, n, ifault, items);
    return o.list(items);
  }
};

// The record, its parameters and their constraint codes as R passes them,
// one code per parameter; words: the size of the workspace.
inline OneRecord record_from_r(SEXP rec, SEXP gamma, SEXP rgmstr, SEXP words) {
  // Copies R's vectors, so the call changes only the copies. rec must hold at least 16 integers.
  OneRecord one(std::vector<int>(INTEGER(rec), INTEGER(rec) + 16),
                std::vector<double>(REAL(gamma), REAL(gamma) + XLENGTH(gamma)),
                std::vector<int>(INTEGER(rgmstr), INTEGER(rgmstr) + XLENGTH(rgmstr)), Rf_asReal(words));
  // Throws a C++ exception, so call this inside guard, as the probes do.
  if (one.gamma.empty() || one.rgmstr.size() != one.gamma.size())
    throw velmor::Error("gamma and rgmstr must have one value each");
  return one;
}

}  // namespace probe
