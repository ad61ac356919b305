// Steps of the iteration whose routines are not part of the library yet:
// the XFA back-substitution, the scores, the parameter update, the
// iterative solver, the in-iteration denominator-df work, the predictions
// and the outlier statistics. Each is called at its place in the pass and
// does nothing: the parameters stay as they are and the scores stay zero.
// Each returns 0 (no failure).
#pragma once

#include <cstdint>

namespace itr {

struct PassState;  // the state of one pass of q7vitr (pass_state.h)

// Back-substitution of the extended factor-analytic factor equations.
int pending_q7vwve(PassState& ps);
// Scores of the G and R parameters.
int pending_q7vscg(PassState& ps);
int pending_q7vscr(PassState& ps);
// Parameter update; restrained (restraint count in/out) and change (percent
// change) as the update reports them.
int pending_q7vupd(PassState& ps, int skip, int& restrained, int& change);
// Iterative solve of the equations (run mode 4 and above on iteration 1).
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
