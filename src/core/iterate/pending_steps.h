// Steps of the iteration whose routines are not part of the library yet:
// the XFA back-substitution, the iterative solver, the
// in-iteration denominator-df work, the predictions and the outlier
// statistics. Each is called at its place in the pass and does nothing.
// Each returns 0 (no failure).
#pragma once

#include <cstdint>

namespace itr {

struct PassState;  // the state of one pass of q7vitr (pass_state.h)

// Back-substitution of the extended factor-analytic factor equations.
int pending_q7vwve(PassState& ps);
// Iterative solve of the equations (run mode 4 and above on iteration 1),
// by q7vslv.
int pending_q7vslv(PassState& ps);
// Denominator-df steps.
int pending_q7vkac(PassState& ps, double* ddf);
int pending_q7vkad(PassState& ps, double* ddf, int& failed);
// Predictions.
int pending_q7vpra(PassState& ps);
// Outlier statistics.
int pending_q7vrie(PassState& ps);
int pending_q7vgiua(PassState& ps, double scale);
int pending_q7vgiud(PassState& ps, double scale);

}  // namespace itr
