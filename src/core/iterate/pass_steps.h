// Steps of the iteration called at their place in the pass; each calls its
// real routine.
// Each returns 0 (no failure).
#pragma once

#include <cstdint>

namespace itr {

struct PassState;  // the state of one pass of q7vitr (pass_state.h)

// Iterative solve of the equations (run mode 4 and above on iteration 1),
// by q7vslv.
int step_q7vslv(PassState& ps);
// Evaluation of the prediction design (q7vpra) through the absorbed
// equations; fault 6 when the node pool is too small.
int step_q7vpra(PassState& ps);
// Outlier statistics of the residuals, and of the random effects of models
// with structure records (on the absorbed equations, before their inverse).
int step_q7vrie(PassState& ps);
int step_q7vgiua(PassState& ps, double scale);
// Outlier statistics of random terms without structure records (built).
int step_q7vgiud(PassState& ps, double scale);

}  // namespace itr
