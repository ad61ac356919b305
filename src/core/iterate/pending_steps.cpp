// STAND-INS until the iterative solver, the prediction and outlier
// routines are built: each does nothing.
// Routines: pending_q7vslv, pending_q7vpra, pending_q7vrie, pending_q7vgiua, pending_q7vgiud.
#include "core/iterate/pending_steps.h"

#include "core/iterate/pass_state.h"

namespace itr {

int pending_q7vslv(PassState&) { return 0; }
int pending_q7vpra(PassState&) { return 0; }
int pending_q7vrie(PassState&) { return 0; }
int pending_q7vgiua(PassState&, double) { return 0; }
int pending_q7vgiud(PassState&, double) { return 0; }

}  // namespace itr
