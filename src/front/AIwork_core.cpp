// The fit driver bound to the library's core routines.
// Routines: AIwork.
#include "front/AIwork.h"

namespace velmor {

namespace {
// Predictions are not evaluated in this version: their elements stay unset
// (NA), with a warning.
void refuse_unavailable(const DATA&, const MODEL&, const PREDICT& pred) {
  if (pred.npred > 0) rwarning("Predictions are not available yet in this version of velmor; 'prdvals' holds NA.");
}
}  // namespace

void AIwork(FIT& fit, DATA& data, MODEL& model, FIXED& fixed, VSTRUCT& vs, OPTIONS& opt, PREDICT& pred,
            WORK& work) {
  refuse_unavailable(data, model, pred);
  start_core(fixed);
  fitDriver(fit, data, model, fixed, vs, opt, pred, work, library_core());
}

}  // namespace velmor
