// The fit driver: the set-up, the iterations around the core and the
// closing checks, as steps over one driver state (front/driver_state.h). A
// user interrupt between iterations ends the fit.
// Routines: fitDriver, initUnused.
#include "front/AIwork.h"

#include "front/driver_state.h"

namespace velmor {

void initUnused(QUADRATURE& quad, IMPUTATION& imp) {
  quad = QUADRATURE();
  imp.setting = 0;
}

void fitDriver(FIT& fit, DATA& data, MODEL& model, FIXED& fixed, VSTRUCT& vs, OPTIONS& opt, PREDICT& pred,
               WORK& work, const CoreRoutines& core) {
  DriverState d(fit, data, model, fixed, vs, opt, pred, work, core);
  set_up(d);
  if (opt.maxit > 0) {
    for (;;) {
      stop_if_interrupted();
      const Next next = iteration(d);
      if (next == Next::end_fit) return;
      if (next == Next::end_loop) break;
    }
  }
  closing_checks(d);
}

}  // namespace velmor
