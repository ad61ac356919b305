// The fit driver bound to the library's core routines.
// Routines: AIwork.
#include "front/AIwork.h"

namespace velmor {

namespace {
// Parts of a fit whose core routines are not in this version yet: a fit that
// needs them is refused instead of being fitted without them; predictions
// only leave their elements unset (NA), with a warning.
void refuse_unavailable(const DATA&, const MODEL& model, const PREDICT& pred) {
  if (pred.npred > 0) rwarning("Predictions are not available yet in this version of velmor; 'prdvals' holds NA.");
  for (int f = 0; f < model.nfact && 4 * static_cast<size_t>(f) < model.inter.size(); ++f) {
    const int code = model.inter[4 * static_cast<size_t>(f)];
    if (code == -3 || code == -5 || code == -7 || code == -13)
      throw Error(fmt("Spline term %s: smoothing splines are not available yet in this version of velmor.",
                      model.facnam.at(static_cast<size_t>(f)).c_str()));
  }
}
}  // namespace

void AIwork(FIT& fit, DATA& data, MODEL& model, FIXED& fixed, VSTRUCT& vs, OPTIONS& opt, PREDICT& pred,
            WORK& work) {
  refuse_unavailable(data, model, pred);
  start_core(fixed);
  fitDriver(fit, data, model, fixed, vs, opt, pred, work, library_core());
}

}  // namespace velmor
