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
  // The stored F scale and denominator df of term k.
  auto stored = [&](long long at) {
    const long long i = opt.kenadd - 1LL + at;
    return i >= 0 && i < static_cast<long long>(fixed.rstore.size()) ? fixed.rstore[static_cast<size_t>(i)] : 0.0;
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

    double ddf = NA_REAL, scale = 1.0;
    long long tdf = 0;
    if (denDF > 0) {
      const double D = stored(2LL * k + 1);
      const double m = std::min(static_cast<double>(nedf), D);
      if (m > 0) {
        ddf = m;
        scale = stored(2LL * k);
        tdf = std::min(static_cast<long long>(std::floor(D + 0.5)), static_cast<long long>(nedf));
      }
    }
    const double Finc = waldF(model.nfactd + k) * scale;
    double Fcon = 0.0, M = 0.0, w = 0.0;
    if (opt.ssType > 0) {
      Fcon = NA_REAL;
      if (opt.ssType < model.nfactp) {
        rwarning(fmt("TYPEIII %d < NFACTP %d\n", opt.ssType, model.nfactp));
      } else {
        w = waldF(k);
        if (w > 0) {
          Fcon = w * scale * sigma2 / s0;
          const int f = model.neword[t];
          const int code = f >= 1 && f <= model.nfact ? model.inter_of(f, 1) : 0;
          M = code == -8 || t >= work.marginCode.size() ? 0.0 : work.marginCode[t];
        }
      }
    }
    // The probability of the row's own test: NA when the test has no
    // denominator df or a statistic that is not positive, or when the
    // probability cannot be computed; 0 when the table has no df at all.
    double Fprob = denDF > 0 ? NA_REAL : 0.0;
    if (tdf > 0) {
      const double F = opt.ssType > 0 ? (w <= 0 ? w : Fcon) : Finc;
      double lower = 0.0, upper = NA_REAL;
      int ierr = 0;
      if (F > 0) {
        fprob(static_cast<double>(fit.noeff[k]), ddf, F, lower, upper, ierr);
        if (ierr != 0) failed = true;
      }
      Fprob = F > 0 && ierr == 0 ? upper : NA_REAL;
    }
    const double values[7] = {static_cast<double>(model.neword[t]), static_cast<double>(fit.noeff[k]), ddf, Finc,
                              Fcon, M, Fprob};
    std::copy(values, values + 7, fit.aov + 7 * row);
    ++row;
  }
  if (failed) rwarning("One or more F probabilities could not be computed.\n");
}

}  // namespace velmor
