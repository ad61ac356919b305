// The Wald table of the fixed terms from the F statistics of the fit.
// Routines: aovtbl.
#include <algorithm>
#include <cmath>

#include "core/wald/wald_statistic.h"
#include "front/aovtbl.h"

namespace velmor {

void aovtbl(VSTRUCT& vs, FIXED& fixed, MODEL& model, OPTIONS& opt, WORK& work, FIT& fit, bool ddf_stored) {
  const double sigma2 = *fit.sigma2;
  const double s0 = model.ntrt + vs.Nsect == 0 ? 1.0 : sigma2;
  const int nedf = *fit.nedf;
  const int denDF = ddf_stored ? opt.denDF : 0;
  long long neqsum = model.neq;
  long long row = 0;
  bool failed = false;
  // The stored F scale and denominator df of term k: of its incremental
  // test at kenadd, of its conditional test in their own table.
  auto stored = [&](long long at) {
    const long long i = opt.kenadd - 1LL + at;
    return i >= 0 && i < static_cast<long long>(fixed.rstore.size()) ? fixed.rstore[static_cast<size_t>(i)] : 0.0;
  };
  auto stored_con = [&](long long at) {
    return at >= 0 && at < static_cast<long long>(work.ddfcon.size()) ? work.ddfcon[static_cast<size_t>(at)] : 0.0;
  };
  // A test's denominator df (NA without one), its F scale and the df that
  // its probability takes.
  struct Ddf {
    double ddf = NA_REAL, scale = 1.0;
    long long t = 0;
  };
  auto ddf_of = [&](double D, double scale) {
    Ddf r;
    const double m = std::min(static_cast<double>(nedf), D);
    if (denDF > 0 && m > 0) {
      r.ddf = m;
      r.scale = scale;
      r.t = std::min(static_cast<long long>(std::floor(D + 0.5)), static_cast<long long>(nedf));
    }
    return r;
  };
  auto waldF = [&](long long i) {
    return i >= 0 && i < static_cast<long long>(work.waldF.size()) ? work.waldF[static_cast<size_t>(i)] : 0.0;
  };
  for (int k = model.nfactp - 1; k >= 0; --k) {
    const size_t t = static_cast<size_t>(k);
    const int size = t < model.term_sizes.size() ? model.term_sizes[t] : 0;
    if (size == 0) continue;
    const int sub = t < model.submds.size() ? model.submds[t] : 0;
    const bool tested = t < vs.tyfact.size() && vs.tyfact[t] == 0 && (sub <= 0 || sub == model.submod) &&
                        fit.noeff[k] > 0 && neqsum <= model.neqd;
    neqsum -= size;
    if (!tested || row >= model.nfactdsub) continue;

    const Ddf inc = ddf_of(stored(2LL * k + 1), stored(2LL * k));
    const Ddf con = opt.ssType > 0 ? ddf_of(stored_con(2LL * k + 1), stored_con(2LL * k)) : Ddf();
    const double Finc = waldF(model.nfactd + k) * inc.scale;
    double Fcon = 0.0, M = 0.0, w = 0.0;
    if (opt.ssType > 0) {
      Fcon = NA_REAL;
      if (opt.ssType < model.nfactp) {
        rwarning(fmt("TYPEIII %d < NFACTP %d\n", opt.ssType, model.nfactp));
      } else {
        w = waldF(k);
        if (w > 0) {
          Fcon = w * con.scale * sigma2 / s0;
          const int f = model.neword[t];
          const int code = f >= 1 && f <= model.nfact ? model.inter_of(f, 1) : 0;
          M = code == -8 || t >= work.marginCode.size() ? 0.0 : work.marginCode[t];
        }
      }
    }
    // The row reports the test of its probability: the conditional one
    // when conditional tests were asked for, else the incremental one. The
    // probability is NA when that test has no denominator df or a
    // statistic that is not positive, or when it cannot be computed.
    const Ddf& own = opt.ssType > 0 ? con : inc;
    double Fprob = NA_REAL;
    if (own.t > 0) {
      const double F = opt.ssType > 0 ? (w <= 0 ? w : Fcon) : Finc;
      double lower = 0.0, upper = NA_REAL;
      int ierr = 0;
      if (F > 0) {
        fprob(static_cast<double>(fit.noeff[k]), own.ddf, F, lower, upper, ierr);
        if (ierr != 0) failed = true;
      }
      Fprob = F > 0 && ierr == 0 ? upper : NA_REAL;
    }
    const double values[7] = {static_cast<double>(model.neword[t]), static_cast<double>(fit.noeff[k]), own.ddf, Finc,
                              Fcon, M, Fprob};
    std::copy(values, values + 7, fit.aov + 7 * row);
    ++row;
  }
  // The rows that no tested term fills have no probability either.
  for (; row < model.nfactdsub; ++row) fit.aov[7 * row + 6] = NA_REAL;
  if (failed) rwarning("One or more F probabilities could not be computed.\n");
}

}  // namespace velmor
