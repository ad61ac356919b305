// The fit driver bound to the library's core routines.
#include "front/AIwork.h"

#include <Rembedded.h>

namespace velmor {

void AIwork(FIT& fit, DATA& data, MODEL& model, FIXED& fixed, VSTRUCT& vs, OPTIONS& opt, PREDICT& pred,
            WORK& work) {
  // The iteration starts every fit afresh and keeps its scratch files in
  // the session's temporary directory.
  q7vitr_reset();
  q7vitr_set_tempdir(R_TempDir);
  CoreRoutines core;
  core.aidsgn = &::aidsgn;
  core.spline = &::spline;
  core.q7vprdw = &::q7vprdw;
  core.aiglmm = &::aiglmm;
  core.q7vitr = &::q7vitr;
  fitDriver(fit, data, model, fixed, vs, opt, pred, work, core);
}

}  // namespace velmor
