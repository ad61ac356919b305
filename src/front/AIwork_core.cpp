// The fit driver bound to the library's core routines.
// Routines: AIwork.
#include "front/AIwork.h"

#include <Rembedded.h>

namespace velmor {

namespace {
// Parts of a fit whose core routines are not in this version yet: a fit that
// needs them is refused instead of being fitted without them; predictions
// only leave their elements unset (NA), with a warning.
void refuse_unavailable(const DATA& data, const MODEL& model, const PREDICT& pred) {
  if (data.is_glm())
    throw Error("Families other than the normal are not available yet in this version of velmor.");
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
  // The iteration starts every fit afresh, keeps its scratch files in the
  // session's temporary directory and checks the positions it reads in the
  // known-structure stores against their lengths.
  refuse_unavailable(data, model, pred);
  q7vitr_reset();
  q7vitr_set_tempdir(R_TempDir);
  q7vitr_set_store_lengths(static_cast<std::int64_t>(fixed.rstore.size()),
                           static_cast<std::int64_t>(fixed.istore.size()));
  CoreRoutines core;
  core.aidsgn = &::aidsgn;
  core.spline = &::spline;
  core.q7vprdw = &::q7vprdw;
  core.aiglmm = &::aiglmm;
  core.q7vitr = &::q7vitr;
  fitDriver(fit, data, model, fixed, vs, opt, pred, work, core);
}

}  // namespace velmor
