// STAND-INS until the iterative solver, the prediction and outlier
// routines are built: each does nothing. step_q7vgiud runs the outlier
// statistics of random terms without structure records.
// Routines: pending_q7vslv, pending_q7vpra, pending_q7vrie, pending_q7vgiua, step_q7vgiud.
#include "core/iterate/pending_steps.h"

#include "core/iterate/pass_state.h"
#include "glmm/outliers.h"

namespace itr {

int pending_q7vslv(PassState&) { return 0; }
int pending_q7vpra(PassState&) { return 0; }
int pending_q7vrie(PassState&) { return 0; }
int pending_q7vgiua(PassState&, double) { return 0; }
int step_q7vgiud(PassState& ps, double scale) {
  q7vgiud(ps.nfact, ps.nlfact, ps.submds, ps.submod, ps.tyfact, ps.gamma, ps.ngamma, ps.neq, ps.coefficients,
          ps.vcoeff, scale, ps.S(ctl::outlier_select));
  return 0;
}

}  // namespace itr
