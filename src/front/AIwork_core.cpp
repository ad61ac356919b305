// The fit driver bound to the library's core routines.
// Routines: AIwork.
#include "front/AIwork.h"

namespace velmor {

void AIwork(FIT& fit, DATA& data, MODEL& model, FIXED& fixed, VSTRUCT& vs, OPTIONS& opt, PREDICT& pred,
            WORK& work) {
  start_core(fixed);
  fitDriver(fit, data, model, fixed, vs, opt, pred, work, library_core());
}

}  // namespace velmor
