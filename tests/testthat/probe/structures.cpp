// Test-only build of the model description, variance-structure and
// constraint readers: compiled by the R tests into a separate shared object,
// so that the objects they fill can be checked from R without any entry
// point of the package exposing them.
#include "core/linalg/dense_kernels.cpp"
#include "core/mme/constraints.cpp"
#include "front/aovtbl.cpp"
#include "front/data.cpp"
#include "front/members.cpp"
#include "front/modelTerms.cpp"
#include "front/options.cpp"
#include "front/printing.cpp"
#include "front/rguard.cpp"
#include "front/varStruc.cpp"
#include "probe_out.h"

using namespace velmor;

using probe::Out;

extern "C" {

// The model description and the variance structures with their constraints
// and the denominator-df default, read as the fit entry reads them. known:
// NULL, or a list of the known structures' "sources", "terms", "Locainv"
// (five integers per entry) and "weights" (the weights base).
SEXP probe_structures(SEXP df, SEXP model_arg, SEXP rstruc, SEXP gstruc, SEXP options, SEXP known) {
  return guard([&]() -> SEXP {
    OPTIONS opt;
    qelOptions(opt, options);
    rdata.init(df);
    MODEL model;
    modelTerms(model, model_arg, rstruc, rdata);
    glmStruc(model, rdata);
    FIXED fixed;
    if (!Rf_isNull(known)) {
      fixed.sources = as_texts(elem(known, "sources"), "sources");
      fixed.terms = as_texts(elem(known, "terms"), "terms");
      fixed.Locainv = as_ints(elem(known, "Locainv"), "Locainv");
      fixed.weights_base = as_int(elem(known, "weights"), "weights");
      fixed.Nainv = static_cast<int>(fixed.sources.size());
    }
    VSTRUCT vs;
    vcmStruc(vs, df);
    varStruc(vs, fixed, model, opt, rstruc, gstruc);
    vccConstr(vs);
    vcmConstr(vs);
    WORK work;
    dfltKenwrd(model, vs, work, opt, rdata);
    std::vector<int> eq_first, eq_count;
    std::vector<std::string> eq_names;
    for (const auto& [name, a] : model.equations) {
      eq_names.push_back(name);
      eq_first.push_back(a.first);
      eq_count.push_back(a.count);
    }
    Out o;
    SEXP res = o.list({
        {"counts", o.ints({model.nfact, model.nfactp, model.neq, model.neqd, model.N_yxz, model.mvmeth,
                           model.nycol, vs.nstruc, vs.ngamma, vs.nfrstg, vs.Nspat, vs.Nsect, vs.Ngmcon})},
        {"tyfact", o.ints(vs.tyfact)},
        {"Nrsect", o.ints(vs.Nrsect)},
        {"struc", o.ints(vs.struc)},
        {"strucNames", o.texts(vs.strucNames)},
        {"gammas", o.reals(vs.gammas)},
        {"vparameters", o.texts(vs.vparameters)},
        {"gcon", o.ints(vs.gcon)},
        {"tgamma", o.ints(vs.tgamma)},
        {"gequal", o.ints(vs.gequal)},
        {"Gmcon", o.reals(vs.Gmcon)},
        {"vcm", o.reals(vs.vcmData)},
        {"vcmRows", o.texts(vs.conRowNames[1])},
        {"inter", o.ints(model.inter)},
        {"Locainv", o.ints(fixed.Locainv)},
        {"last", o.ints(model.last)},
        {"summary", o.reals(model.summary)},
        {"sizes", o.ints(model.term_sizes)},
        {"dense", o.ints({model.dense_summary[0], model.dense_summary[1]})},
        {"eq_names", o.texts(eq_names)},
        {"eq_first", o.ints(eq_first)},
        {"eq_count", o.ints(eq_count)},
        {"denDF", o.ints({opt.denDF, opt.kenadj})}});
    return res;
  });
}

// The denominator-df default for given counts. settings: denDF, maxit,
// kenadj, neq, neqd, ntrt, nfrstg; struc: the structure records, 16
// integers each.
SEXP probe_kenwrd(SEXP df, SEXP settings, SEXP gammas, SEXP struc) {
  return guard([&]() -> SEXP {
    rdata.init(df);
    const std::vector<int> s = as_ints(settings, "settings");
    OPTIONS opt;
    opt.denDF = s.at(0);
    opt.maxit = s.at(1);
    opt.kenadj = s.at(2);
    MODEL model;
    model.neq = s.at(3);
    model.neqd = s.at(4);
    model.ntrt = s.at(5);
    VSTRUCT vs;
    vs.nfrstg = s.at(6);
    vs.gammas = as_reals(gammas, "gammas");
    vs.ngamma = static_cast<int>(vs.gammas.size());
    vs.struc = as_ints(struc, "struc");
    vs.nstruc = static_cast<int>(vs.struc.size() / 16);
    WORK work;
    dfltKenwrd(model, vs, work, opt, rdata);
    Out o;
    return o.ints({opt.denDF, opt.kenadj});
  });
}

// The equation-count line of the model description.
SEXP probe_chkneq(SEXP df, SEXP model_arg, SEXP rstruc) {
  return guard([&]() -> SEXP {
    rdata.init(df);
    MODEL model;
    modelTerms(model, model_arg, rstruc, rdata);
    VSTRUCT vs;
    chkNeq(model, vs);
    return R_NilValue;
  });
}

SEXP probe_pack_facnam(SEXP names, SEXP width, SEXP index) {
  return guard([&]() -> SEXP {
    const std::string out = pack_facnam(as_texts(names, "names"), Rf_asInteger(width), Rf_asInteger(index));
    return rcall([&] { return Rf_mkString(out.c_str()); });
  });
}

}  // extern "C"
