// The prediction tables after the fit: the rows of "prdvals", the variance
// and SED triangles of "vpvmat", the SED summaries of "avsed", and the note
// lines returned as the attribute "heading" of "prdvals".
#pragma once

#include "front/fitStruc.h"
#include "front/modelTerms.h"
#include "front/varStruc.h"
#include "predict/prdStruc.h"

namespace velmor {

// Walks every prediction table over the evaluated cells of the prediction
// workspace. Raises Error for an aborted table or cells out of step with the
// tables; warns (and writes nothing) when the evaluation failed or never ran.
void aipvals(PREDICT& pred, const MODEL& model, const VSTRUCT& vs, FIT& fit);

// One step of the walk of table t (one-based) through the counters in
// npfact slot 6; done becomes -1 when the step completed the walk.
void q7vprm(int t, int& done, int* npfact, int mode, int nfinmd);

// Sets the heading lines as the attribute "heading" of "prdvals".
void prdHeading(const PREDICT& pred, SEXP result);

}  // namespace velmor
