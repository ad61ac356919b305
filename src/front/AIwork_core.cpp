// The fit driver bound to the library's core routines.
// Routines: AIwork.
#include "front/AIwork.h"

namespace velmor {

namespace {
// Parts of a fit whose core routines are not in this version yet: a fit that
// needs them is refused instead of being fitted without them; predictions
// only leave their elements unset (NA), with a warning.
void refuse_unavailable(const DATA& data, const MODEL&, const PREDICT& pred) {
  if (data.is_glm())
    throw Error("Families other than the normal are not available yet in this version of velmor.");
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
