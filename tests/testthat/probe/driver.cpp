// Test-only build of the fit driver against a scripted core. It is compiled
// with all package sources except the binding of the driver to the real
// core, which this file provides instead: the design step, the spline
// routine, the prediction design, the GLM step and the iteration routine
// follow a script set from R, and the driver's layout and history are kept
// for the tests to read.
#include <R_ext/Rdynload.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "front/AIwork.h"
#include "front/entries.h"
#include "front/members.h"

using namespace velmor;

namespace {

// One pass of the scripted iteration routine: name -> values.
using Pass = std::map<std::string, std::vector<double>>;
std::vector<Pass> passes;
Pass design_script;  // fault, entries (per row), message; real
Pass spline_script;  // ncz, npoints
Pass glm_script;     // nmsg
std::string design_message;

int npass = 0;
int nglm = 0;
// Per pass: iter, step size in, slot 3, slot 52, slot 5, gammas in.
std::vector<std::vector<double>> seen;
std::vector<double> layout;
std::vector<std::vector<double>> history;
std::vector<std::vector<double>> triplets;
std::vector<int> moved;
std::vector<std::vector<double>> blocks;

Pass read_pass(SEXP x) {
  Pass p;
  SEXP names = Rf_getAttrib(x, R_NamesSymbol);
  for (R_xlen_t i = 0; i < XLENGTH(x); ++i) {
    SEXP v = VECTOR_ELT(x, i);
    if (TYPEOF(v) == STRSXP) {
      design_message = R_CHAR(STRING_ELT(v, 0));
      continue;
    }
    SEXP r = PROTECT(Rf_coerceVector(v, REALSXP));
    p[R_CHAR(STRING_ELT(names, i))] = std::vector<double>(REAL(r), REAL(r) + XLENGTH(r));
    UNPROTECT(1);
  }
  return p;
}

double get(const Pass& p, const char* key, double dflt) {
  auto it = p.find(key);
  return it == p.end() || it->second.empty() ? dflt : it->second[0];
}

// The design step: rows of `entries` entries each (columns 1, 2, ...; value
// 10 x row + column), or a fault with a message.
void scripted_aidsgn(Int32Slots iw, Int32Slots kw, int& nrow, int&, int&, int*, int*, int*, int&, int&, int&, int& key,
                     int*, int& nrows, int& lyxz, int& kyxz, int&, int&, int&, int&, int&, int&, int*,
                     std::int64_t& kdbase, int&, int*, int&, int*, int& ifault, std::int64_t&, double*, double* w,
                     double&, double*, int&, int*, int& ntrt, int*, int*, int*, double*, const char*, char* message,
                     int&, int&, Slots<float>, int, int message_len) {
  const int fault = static_cast<int>(get(design_script, "fault", 0));
  const int entries = static_cast<int>(get(design_script, "entries", 1));
  const std::int64_t rows = std::int64_t(nrow) * ntrt;
  for (std::int64_t r = 1; r <= rows; ++r) {
    kw.set(key + r - 1, lyxz - kyxz);
    for (int j = 1; j <= entries; ++j) {
      if (lyxz + 1 > kdbase) {
        ifault = static_cast<int>(r);
        return;
      }
      ++lyxz;
      iw.set(lyxz - 1, j);
      w[lyxz - 1] = 10.0 * r + j;
    }
    ++nrows;
  }
  if (fault != 0) {
    ifault = fault;
    const size_t n = std::min<size_t>(design_message.size(), static_cast<size_t>(message_len - 1));
    std::memcpy(message, design_message.data(), n);
  }
}

// The spline routine: ncz columns at npoints points; every record on point 1.
void scripted_spline(double*, int&, int&, int&, Int32Slots map, Int32Slots, double*, int& n, double*, int&, int& ncz,
                     int& npoints, int* descriptor, int*, int*, double*, double&, int&, int&, double&, int&, int&,
                     const double*, const char*, int&, double*, int&, int) {
  ncz = static_cast<int>(get(spline_script, "ncz", 0));
  npoints = static_cast<int>(get(spline_script, "npoints", 0));
  descriptor[3] = npoints;
  for (int i = 0; i < n; ++i) map.set(i, i % 2 == 0 ? 1 : 2);
}

// The prediction design: what the script asks (npv, lenvar, lenhead,
// message codes, a fault, table statuses, taking the pool's last node) and
// a record of what it was handed: lenpc, mxlenpd, lpreswk, neq, the value
// word of the pool's last node, npred, and the request arrays it received.
Pass prd_script;
std::vector<double> prd_seen;
std::vector<double> prd_left;
void scripted_prdw(Int32Slots, double*, Int32Slots, int*, double* pool, double*, int& lenpc, double*, int*, int*,
                   double*, int*, double*, double*, int*, double*, int& lpreswk, int&, double*, Int32Slots, int*,
                   int&, double&, int&, int&, int&, int* request, int&, int& lenhead, double*, int*, int&, int&,
                   int&, int& neq, int& prdcount, int& mxlenpd, int&, int&, int*, int*, int*, int*, int*, int*,
                   double*, int&, double*, double*, int&, int& npv, int* npfact, int* nptabl, int&, const int*,
                   double* pvals, int&, int&, int& lenvar, const char*, int& nmsg, int* msgcodes, int& ifault,
                   int) {
  prd_seen = {double(lenpc), double(mxlenpd), double(lpreswk), double(neq),
              mxlenpd > 0 ? pool[2 * mxlenpd - 1] : 0.0, double(request[0]), double(nptabl[11])};
  npv = static_cast<int>(get(prd_script, "npv", 0));
  lenvar = static_cast<int>(get(prd_script, "lenvar", 0));
  lenhead = static_cast<int>(get(prd_script, "lenhead", 1));
  prdcount = neq;
  ifault = static_cast<int>(get(prd_script, "ifault", 0));
  auto it = prd_script.find("codes");
  nmsg = static_cast<int>(get(prd_script, "nmsg", it == prd_script.end() ? 0 : double(it->second.size())));
  if (it != prd_script.end())
    for (size_t i = 0; i < it->second.size() && i < 100; ++i) msgcodes[i] = static_cast<int>(it->second[i]);
  it = prd_script.find("status");
  if (it != prd_script.end())
    for (size_t t = 0; t < it->second.size(); ++t) nptabl[16 * t + 15] = static_cast<int>(it->second[t]);
  if (get(prd_script, "lastnode", 0) != 0 && mxlenpd > 0) pool[2 * mxlenpd - 1] = 2.5;
  // The design writes its results into the request arrays.
  nptabl[14] = npv;
  npfact[0] = -7;
  pvals[0] = -7.5;
}

void scripted_aiglmm(double*, Int32Slots, double*, int&, int&, int&, int&, const int*, int&, int&, int&, int&, int&,
                     double*, Int32Slots, Int32Slots, Int32Slots, double*, int&, int&, double*, int&, const double*,
                     int&, int&, int&, int&, int&, double&, double&, double&, int&, double&, int&, const double*,
                     const int*, const int*, int&, int&, int& nmsg) {
  ++nglm;
  nmsg = static_cast<int>(get(glm_script, "nmsg", 0));
}

// The iteration routine: pass k of the script (the last one repeats) sets
// the results; the evaluated parameters are the ones it was given, the
// updated ones those of "gamma" when the pass has them.
void scripted_q7vitr(int&, int&, int&, double*, Int32Slots, Int32Slots, int*, int&, int&, int&, int&, int&, int*,
                     int&, double&, int&, int&, int*, double*, int*, int&, int*, int*, int&, int*, int&, long long*,
                     long long*, int& ngamma, double* gamma, double* pgamma, int*, int*, double& stepsz,
                     double& loglik, double*, double*, double*, double& sigma2, int& nedf, double*, int& nwv, int*,
                     int& nsing, double*, int*, double*, int&, int&, std::int64_t&, double*, Int32Slots, double*,
                     double*, double*, int& iter, int* aiopt, double*, int&, int&, int& ifault, double&) {
  std::vector<double> row = {double(iter), stepsz, double(aiopt[2]), double(aiopt[51]), double(aiopt[4])};
  for (int g = 0; g < ngamma; ++g) row.push_back(gamma[g]);
  seen.push_back(row);
  if (passes.empty()) return;
  const Pass& p = passes[std::min<size_t>(npass, passes.size() - 1)];
  ++npass;
  for (int g = 0; g < ngamma; ++g) pgamma[g] = gamma[g];
  ifault = static_cast<int>(get(p, "ifault", 0));
  loglik = get(p, "loglik", loglik);
  sigma2 = get(p, "sigma2", sigma2);
  nedf = static_cast<int>(get(p, "nedf", nedf));
  nwv = static_cast<int>(get(p, "nwv", 2));
  nsing = static_cast<int>(get(p, "nsing", nsing));
  for (int s : {3, 5, 10, 23, 25, 36, 37, 49}) {
    const std::string k = "s" + std::to_string(s);
    const double dflt = s == 5 ? aiopt[4] : s == 37 ? 1000 : 0;
    aiopt[s - 1] = static_cast<int>(get(p, k.c_str(), dflt));
  }
  auto it = p.find("gamma");
  if (it != p.end())
    for (int g = 0; g < ngamma && g < static_cast<int>(it->second.size()); ++g) gamma[g] = it->second[g];
}

SEXP reals(const std::vector<double>& v) {
  SEXP out = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(v.size())));
  std::copy(v.begin(), v.end(), REAL(out));
  UNPROTECT(1);
  return out;
}
SEXP rows(const std::vector<std::vector<double>>& m) {
  SEXP out = PROTECT(Rf_allocVector(VECSXP, static_cast<R_xlen_t>(m.size())));
  for (size_t i = 0; i < m.size(); ++i) SET_VECTOR_ELT(out, static_cast<R_xlen_t>(i), reals(m[i]));
  UNPROTECT(1);
  return out;
}

}  // namespace

namespace velmor {
void AIwork(FIT& fit, DATA& data, MODEL& model, FIXED& fixed, VSTRUCT& vs, OPTIONS& opt, PREDICT& pred,
            WORK& work) {
  CoreRoutines core;
  // design = list(real = 1) runs the library's own design step.
  core.aidsgn = get(design_script, "real", 0) != 0 ? &::aidsgn : &scripted_aidsgn;
  core.spline = &scripted_spline;
  core.q7vprdw = &scripted_prdw;
  core.aiglmm = &scripted_aiglmm;
  core.q7vitr = &scripted_q7vitr;
  layout.clear();
  history.clear();
  fitDriver(fit, data, model, fixed, vs, opt, pred, work, core);
  layout = {double(work.lenx), double(work.kdbase), double(work.kfbase), double(work.free_length),
            double(work.lxbase), double(work.dense_size), double(work.lyxz), double(work.kyxz),
            double(work.key), double(work.key_end), double(work.nrows), double(work.block_count),
            double(opt.maxit), opt.step_size};
  history = work.history;
  triplets = work.design;
  // The moved equation numbers and the record ranks.
  moved.clear();
  for (int k = 0; k <= work.lyxz; ++k) moved.push_back(work.iview.get(work.kfbase + k));
  for (int k = 0; k < 2 * work.nrows; ++k) moved.push_back(work.iview.get(work.key + k));
  // Each spline or basis-function block: its three integers, the factor
  // sizes and the table rows of the records.
  blocks.clear();
  for (int b = 0; b < work.block_count; ++b) {
    std::vector<double> v(work.kzbkey.begin() + 3 * b, work.kzbkey.begin() + 3 * b + 3);
    for (int r = 0; r < model.nrow; ++r) v.push_back(work.iview.get(work.kzbkey[3 * b + 2] + r));
    blocks.push_back(v);
  }
  blocks.push_back(std::vector<double>(model.flev.begin(), model.flev.end()));
  blocks.push_back(std::vector<double>(model.inter.begin(), model.inter.end()));
  // The prediction workspace after the hand-over: region positions and the
  // words of the two sentinels.
  prd_left.clear();
  if (pred.npred > 0) {
    auto word = [&](std::int64_t w) { return w >= 0 && w < std::int64_t(pred.work.size()) ? pred.work[w] : 0.0; };
    prd_left = {double(pred.pworkspace), double(pred.mxlenpd), double(pred.lennode), double(pred.offcell),
                double(pred.lenpc), double(pred.offwork), double(pred.lpreswk), double(pred.offvalue),
                double(pred.headvalue), word(pred.offcell - 2), word(pred.headvalue - 1),
                double(opt.slot(ctl::pred_size1)), double(opt.slot(ctl::pred_size2)),
                double(opt.slot(ctl::npred_scaled)), double(pred.npv)};
  }
}
}  // namespace velmor

extern "C" {

// Sets the script: a list of passes, and the design, spline and GLM
// behaviours (each a named list).
SEXP probe_script(SEXP pass_list, SEXP design, SEXP spline_s, SEXP glm) {
  passes.clear();
  for (R_xlen_t i = 0; i < XLENGTH(pass_list); ++i) passes.push_back(read_pass(VECTOR_ELT(pass_list, i)));
  design_message.clear();
  design_script = read_pass(design);
  spline_script = read_pass(spline_s);
  glm_script = read_pass(glm);
  prd_script.clear();
  npass = 0;
  nglm = 0;
  seen.clear();
  layout.clear();
  history.clear();
  triplets.clear();
  moved.clear();
  blocks.clear();
  return R_NilValue;
}

// Sets the prediction design's script.
SEXP probe_prd_script(SEXP script) {
  prd_script = read_pass(script);
  prd_seen.clear();
  prd_left.clear();
  return R_NilValue;
}

// What the scripted prediction design was handed, and the prediction
// workspace the hand-over left.
SEXP probe_prd_log() {
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(out, 0, reals(prd_seen));
  SET_VECTOR_ELT(out, 1, reals(prd_left));
  SEXP nm = PROTECT(Rf_allocVector(STRSXP, 2));
  SET_STRING_ELT(nm, 0, Rf_mkChar("seen"));
  SET_STRING_ELT(nm, 1, Rf_mkChar("left"));
  Rf_setAttrib(out, R_NamesSymbol, nm);
  UNPROTECT(2);
  return out;
}

// What the scripted core saw and what the driver left.
SEXP probe_log() {
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 7));
  SET_VECTOR_ELT(out, 6, rows(blocks));
  SET_VECTOR_ELT(out, 0, rows(seen));
  SET_VECTOR_ELT(out, 1, reals(layout));
  SET_VECTOR_ELT(out, 2, rows(history));
  SET_VECTOR_ELT(out, 3, rows(triplets));
  SET_VECTOR_ELT(out, 4, reals(std::vector<double>(moved.begin(), moved.end())));
  SET_VECTOR_ELT(out, 5, Rf_ScalarInteger(nglm));
  SEXP nm = PROTECT(Rf_allocVector(STRSXP, 7));
  const char* names[] = {"seen", "layout", "history", "design", "moved", "glm", "blocks"};
  for (int i = 0; i < 7; ++i) SET_STRING_ELT(nm, i, Rf_mkChar(names[i]));
  Rf_setAttrib(out, R_NamesSymbol, nm);
  UNPROTECT(2);
  return out;
}

// A sequence of keepGammas calls: per call a row of (iter, mode, loglik)
// and the evaluated and updated values; returns, per call, the updated
// values after it, the step size and the change.
SEXP probe_keepGammas(SEXP calls, SEXP evaluated, SEXP updated, SEXP tgamma, SEXP rgmstr, SEXP oscillate,
                      SEXP step) {
  return guard([&]() -> SEXP {
    const int n = Rf_length(tgamma);
    const int m = Rf_nrows(calls);
    std::vector<int> tg(INTEGER(tgamma), INTEGER(tgamma) + n), rg(INTEGER(rgmstr), INTEGER(rgmstr) + n);
    double stepsz = Rf_asReal(step);
    std::vector<std::vector<double>> out;
    keepGammas_reset();
    for (int c = 0; c < m; ++c) {
      std::vector<double> e(n), g(n);
      for (int j = 0; j < n; ++j) {
        e[j] = REAL(evaluated)[c + j * m];
        g[j] = REAL(updated)[c + j * m];
      }
      double change = -1;
      keepGammas(e.data(), g, tg, static_cast<int>(REAL(calls)[c]), REAL(calls)[c + 2 * m], stepsz,
                 Rf_asInteger(oscillate), rg, static_cast<int>(REAL(calls)[c + m]), change);
      g.push_back(stepsz);
      g.push_back(change);
      out.push_back(g);
    }
    return rows(out);
  });
}

// aidown on one OWN structure of order G with p parameters gammas, whose
// function is fname; the real store has room entries before the block.
SEXP probe_aidown(SEXP G, SEXP gammas, SEXP fname, SEXP room) {
  return guard([&]() -> SEXP {
    FIXED fixed;
    VSTRUCT vs;
    const int g = Rf_asInteger(G), p = Rf_length(gammas);
    vs.gammas.assign(REAL(gammas), REAL(gammas) + p);
    vs.gammas.insert(vs.gammas.begin(), 0.5);  // the structure's parameters start at position 2
    vs.nstruc = 2;
    vs.struc.assign(32, 0);
    vs.struc[0] = 3;  // a structure of another model first
    vs.struc[16] = g;
    vs.struc[17] = p;
    vs.struc[18] = 7;
    vs.struc[19] = 2;
    const int r = Rf_asInteger(room);
    fixed.Locainv = {g, 7002, 3, 2, 0};
    fixed.sources = {R_CHAR(STRING_ELT(fname, 0))};
    fixed.rstore.assign(static_cast<size_t>(2 + r), -7.0);
    fixed.istore.assign(4, -7);
    aidown(fixed, vs);
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(out, 0, reals(fixed.rstore));
    SET_VECTOR_ELT(out, 1, reals(std::vector<double>(fixed.istore.begin(), fixed.istore.end())));
    UNPROTECT(1);
    return out;
  });
}

}  // extern "C"

extern "C" {

// mbfzed (nearest 0) or sbfzed (nearest 1) on the records of df: the rows
// as they come back (records from the last to the first), then the misses.
SEXP probe_zed(SEXP df, SEXP column, SEXP values, SEXP nearest) {
  return guard([&]() -> SEXP {
    rdata.init(df);
    int n = rdata.nrow(), col = Rf_asInteger(column), nux = Rf_length(values), unused = 0, misses = 0;
    double dpmv = rdata.mv_ind();
    std::vector<double> record(static_cast<size_t>(rdata.ncol()) + 1);
    std::vector<std::int32_t> rows(static_cast<size_t>(n), -9);
    (Rf_asInteger(nearest) ? sbfzed : mbfzed)(record.data(), unused, col, unused, Int32Slots(rows.data()), &unused,
                                              nullptr, n, REAL(values), unused, unused, nux, unused, unused, dpmv,
                                              nullptr, "", unused, misses);
    std::vector<double> out(rows.begin(), rows.end());
    out.push_back(misses);
    return reals(out);
  });
}

// wrkSpace on a model of the given tables; kyxz0 is what the basis-function
// registration left.
SEXP probe_wrkspace(SEXP df, SEXP tables, SEXP options, SEXP kyxz0) {
  return guard([&]() -> SEXP {
    rdata.init(df);
    MODEL model;
    auto ints = [&](const char* k) { return as_ints(elem(tables, k), k); };
    model.inter = ints("inter");
    model.flev = ints("flev");
    model.nlev = ints("nlev");
    model.plusnn = ints("plusnn");
    model.CfacNum = ints("CfacNum");
    model.nfact = static_cast<int>(model.flev.size());
    model.ntrt = Rf_asInteger(elem(tables, "ntrt"));
    model.lbin = rdata.ncol();
    model.N_yxz = 3;
    for (int f = 0; f < model.nfact; ++f) model.facnam.push_back("f" + std::to_string(f + 1));
    VSTRUCT vs;
    vs.ngamma = Rf_asInteger(elem(tables, "ngamma"));
    vs.nfrstg = Rf_asInteger(elem(tables, "nfrstg"));
    OPTIONS opt;
    qelOptions(opt, options);
    WORK work;
    work.kyxz = Rf_asInteger(kyxz0);
    wrkSpace(work, model, vs, opt, rdata);
    std::vector<double> head(work.block.begin(), work.block.begin() + std::min<size_t>(work.block.size(), work.kyxz + 2));
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 9));
    SET_VECTOR_ELT(out, 0, reals({double(work.lenx), double(work.kyxz), double(work.dvmdlu), double(work.dvmdlu_copy)}));
    SET_VECTOR_ELT(out, 1, reals(std::vector<double>(model.inter.begin(), model.inter.end())));
    SET_VECTOR_ELT(out, 2, reals(head));
    SET_VECTOR_ELT(out, 3, reals(std::vector<double>(work.kplusn.begin(), work.kplusn.end())));
    SET_VECTOR_ELT(out, 4, reals(std::vector<double>(work.kplusf.begin(), work.kplusf.end())));
    SET_VECTOR_ELT(out, 5, rows(work.history));
    SET_VECTOR_ELT(out, 6, reals({double(work.record.size()), double(work.Csparse.size()), double(work.parmap.size()),
                                  double(work.kuni.size()), double(work.yvals.size())}));
    SET_VECTOR_ELT(out, 7, Rf_ScalarInteger(work.isection.get(0) == 0 && work.isection.data() ==
                                                    static_cast<void*>(work.block.data() + work.lenx / 2)));
    SET_VECTOR_ELT(out, 8, Rf_mkString(work.facnam.c_str()));
    UNPROTECT(1);
    return out;
  });
}

}  // extern "C"
