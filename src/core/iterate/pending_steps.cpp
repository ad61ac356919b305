// STAND-INS until the XFA back-substitution, the iterative solver, the
// denominator-df, prediction and outlier routines are built: each does
// nothing; and the outlier statistics of random terms without structure
// records.
// Routines: pending_q7vwve, pending_q7vslv, pending_q7vkac,
// pending_q7vkad, pending_q7vpra, pending_q7vrie, pending_q7vgiua, step_q7vgiud.
#include "core/iterate/pending_steps.h"

#include "core/iterate/pass_state.h"
#include "glmm/outliers.h"

namespace itr {

int pending_q7vwve(PassState&) { return 0; }
int pending_q7vslv(PassState&) { return 0; }
int pending_q7vkac(PassState&, double*) { return 0; }
int pending_q7vkad(PassState&, double*, int& failed) {
  failed = 0;
  return 0;
}
int pending_q7vpra(PassState&) { return 0; }
int pending_q7vrie(PassState&) { return 0; }
int pending_q7vgiua(PassState&, double) { return 0; }
int step_q7vgiud(PassState& ps, double scale) {
  q7vgiud(ps.nfact, ps.nlfact, ps.submds, ps.submod, ps.tyfact, ps.gamma, ps.ngamma, ps.neq, ps.coefficients,
          ps.vcoeff, scale, ps.S(ctl::outlier_select));
  return 0;
}

}  // namespace itr
