// The fit entry: reads the seven arguments into the front objects, reserves
// the areas the core expects at the end of the known-structure stores, runs
// the fit driver and returns the named result list; what the core stored in
// its message store reaches the user after every fit, failed ones too.
// Routines: aidata.
#include <climits>
#include <new>

#include "core/base/interrupt.h"
#include "core/base/messages.h"
#include "core/base/random_streams.h"
#include "core/order/eliminated_last.h"
#include "core/order/minimum_degree.h"
#include "front/AIwork.h"
#include "front/aovtbl.h"
#include "front/entries.h"
#include "front/fit_messages.h"
#include "front/knownStruc.h"
#include "front/printing.h"
#include "front/sexpfit_map.h"
#include "front/solution.h"
#include "predict/prediction_tables.h"

namespace velmor {

namespace {

void progress(const OPTIONS& opt, const char* what) {
  if (opt.debug == 1) Rprintf(">>>>%s %s", what, stime().c_str());
}

// The core's file channels (its trace and notices) are open for the length
// of a fit when the option debug asks for them, in the working directory.
struct Channels {
  explicit Channels(int debug) {
    if (debug != 0) q7vchan_open(".");
  }
  ~Channels() { q7vchan_close(); }
  Channels(const Channels&) = delete;
  Channels& operator=(const Channels&) = delete;
};

// Positions in the stores are 32-bit integers counted from 1.
size_t store_length(long long n, const char* store) {
  if (n < 0 || n >= INT_MAX) throw Error(fmt("The %s store of the known structures is too large.", store));
  return static_cast<size_t>(n);
}

// notices: set once the options are read when they ask for the core's
// notices after the fit.
SEXP fit(SEXP data, SEXP model_arg, SEXP known, SEXP rstruc, SEXP gstruc, SEXP options, SEXP predict,
         bool& notices) {
  const auto name_map = sexpfit_map();
  OPTIONS opt;
  MODEL model;
  FIXED fixed;
  VSTRUCT vs;
  WORK work;
  PREDICT pred;
  FIT fitp;

  // Messages, random streams and an interrupt of an earlier fit never reach
  // this one.
  q7vxer_reset();
  q7kcrn_reset();
  interrupt_reset();
  qelOptions(opt, options);
  notices = opt.trace != 0 || opt.debug != 0;
  const Channels channels(opt.debug);

  rdata.init(data);
  progress(opt, "Data initialised");
  if (opt.debug >= 3) rdata.dump();
  const double dpmv = rdata.mv_ind();

  modelTerms(model, model_arg, rstruc, rdata);
  glmStruc(model, rdata);
  if (opt.debug != 0) print_model(model);
  progress(opt, "Model terms and glm structures");

  try {
    knownStruc(fixed, model, rdata, data, known, rstruc);
  } catch (const std::bad_alloc&) {
    throw Error("Workspace allocation failed for known structures!");
  }
  progress(opt, "Known structures formed");
  opt.slot(ctl::weights_pos) = fixed.weights_base + 1;

  try {
    vcmStruc(vs, data);
    varStruc(vs, fixed, model, opt, rstruc, gstruc);
    vccConstr(vs);
    vcmConstr(vs);
  } catch (const std::bad_alloc&) {
    throw Error("Workspace allocation failed for variance structures!");
  }
  progress(opt, "Variance structures formed");
  if (opt.debug != 0) {
    print_ainv(fixed);
    print_struc(vs);
    print_vcm(vs);
  }

  if (opt.fixgammas != 0) {
    for (auto& c : vs.gcon) c = 4;
    for (size_t i = 0; i < vs.gcon.size() && i < vs.rgmstr.size(); ++i) vs.rgmstr[i] = 4;
  }

  SEXP result = fitStruc(fitp, model, vs, opt, rdata);  // protected by fitStruc
  prdStruc(pred, fitp, predict, result);

  // Amap area, the term rank table of the u terms of the Wald table (the
  // dense fixed and random terms): -113, u, then u^2 entries of -9. The
  // absorption refuses a table of more than u terms.
  const long long nfactd = model.nfactd;
  {
    const long long u = nfactd + model.dense_summary[0];
    const size_t n = fixed.istore.size();
    fixed.istore.resize(store_length(static_cast<long long>(n) + u * u + 2, "integer"), -9);
    fixed.istore[n] = -113;
    fixed.istore[n + 1] = static_cast<int>(u);
    opt.slot(ctl::amap_pos) = static_cast<int>(n) + 1;
  }

  dfltKenwrd(model, vs, work, opt, rdata);

  const long long ngamma = vs.ngamma;
  const long long neqd = model.neqd;
  if (opt.denDF > 0) {
    const long long m = static_cast<long long>(fixed.rstore.size());
    opt.kenadd = static_cast<int>(store_length(m + 1, "real"));
    opt.slot(ctl::ddf_flag) = 0;
    const long long add = 2 * nfactd + (ngamma - nfactd + 3) * (neqd * (neqd + 1) / 2);
    fixed.rstore.resize(store_length(m + (add > 0 ? add : 0), "real"), 0.0);
  }

  opt.score_asked = opt.slot(ctl::score_request) > 0;
  if (!opt.score_asked) opt.slot(ctl::score_request) = 1;
  {
    const long long m = static_cast<long long>(fixed.rstore.size());
    const size_t len = store_length(m + 2 * ngamma + ngamma * (ngamma + 3) / 2, "real");
    opt.slot(ctl::score_area) = static_cast<int>(m);
    opt.slot(ctl::score_area2) = static_cast<int>(m + 2 * ngamma);
    fixed.rstore.resize(len, dpmv);
  }

  // The list of equations eliminated last.
  {
    int count = 0;
    const int nfactp = model.nfactp;
    counthigh(&count, model.neword.data(), model.inter.data(), &nfactp, model.flev.data(), model.nlev.data(),
              model.last.data());
    const size_t m = fixed.istore.size();
    opt.slot(ctl::eqhigh_start) = static_cast<int>(store_length(static_cast<long long>(m) + 1, "integer"));
    if (count > 0) {
      fixed.istore.resize(store_length(static_cast<long long>(m) + count, "integer"), 0);
      int recount = 0;
      sethigh(&recount, fixed.istore.data() + m, model.neword.data(), model.inter.data(), &nfactp,
              model.flev.data(), model.nlev.data(), model.last.data());
      opt.slot(ctl::eqhigh_count) = recount;
    } else {
      fixed.istore.push_back(0);
      opt.slot(ctl::eqhigh_count) = 0;
    }
  }

  if (opt.debug != 0) print_llainv(fixed, opt);
  mbfStruc(work, model, data);
  AIwork(fitp, rdata, model, fixed, vs, opt, pred, work);

  if (*fitp.converge == 0) rwarning("Log-likelihood not converged");
  progress(opt, "Q7VITR finidhed");

  solution(fitp, pred, rdata, model, vs, opt, work, fixed, result);
  prdHeading(pred, result);
  progress(opt, "Solution vectors formed");
  if (!fixed.markers.empty()) meff(fixed, vs, model, opt, fitp, work, result);

  SEXP names = alloc_vector(STRSXP, XLENGTH(result));
  PROTECT(names);
  for (R_xlen_t i = 0; i < XLENGTH(result); ++i) {
    const std::string n = fit_name(name_map, static_cast<int>(i));
    const char* s = n.c_str();
    rcall([&] { SET_STRING_ELT(names, i, Rf_mkChar(s)); });
  }
  rcall([&] { Rf_setAttrib(result, R_NamesSymbol, names); });
  UNPROTECT(1);

  rdata.clear();
  UNPROTECT(1);  // the result list
  progress(opt, "AIdata exit");
  return result;
}

}  // namespace
}  // namespace velmor

extern "C" SEXP aidata(SEXP data, SEXP model, SEXP known, SEXP rstruc, SEXP gstruc, SEXP options,
                       SEXP predict) {
  bool notices = false;
  return velmor::guard([&] { return velmor::fit(data, model, known, rstruc, gstruc, options, predict, notices); },
                       [&](bool failed) {
                         eqorder::forget_minimum_degree();
                         velmor::report_fit_messages(notices, failed);
                       });
}
