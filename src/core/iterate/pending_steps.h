// Steps of the iteration called at their place in the pass. The pending_
// ones (outlier statistics of structured terms) are not part of the library
// yet and do nothing; the step_ ones call the real routines.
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
// Outlier statistics.
int pending_q7vrie(PassState& ps);
int pending_q7vgiua(PassState& ps, double scale);
// Outlier statistics of random terms without structure records (built).
int step_q7vgiud(PassState& ps, double scale);

}  // namespace itr
