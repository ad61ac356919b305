// Steps of the iteration whose routines are not part of the library yet:
// the iterative solver, the predictions and the outlier
// statistics. Each is called at its place in the pass and does nothing.
// Each returns 0 (no failure).
#pragma once

#include <cstdint>

namespace itr {

struct PassState;  // the state of one pass of q7vitr (pass_state.h)

// Iterative solve of the equations (run mode 4 and above on iteration 1).
int pending_q7vslv(PassState& ps);
// Predictions.
int pending_q7vpra(PassState& ps);
// Outlier statistics.
int pending_q7vrie(PassState& ps);
int pending_q7vgiua(PassState& ps, double scale);
// Outlier statistics of random terms without structure records (built).
int step_q7vgiud(PassState& ps, double scale);

}  // namespace itr
