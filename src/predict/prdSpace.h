// Front side of the prediction design: the prediction workspace and the
// report of the prediction design's messages.
#pragma once

#include "front/modelTerms.h"
#include "front/options.h"
#include "predict/prdStruc.h"

namespace velmor {

// Sizes the prediction workspace and sets the positions of its regions.
void prdSpace(PREDICT& pred, const MODEL& model, const OPTIONS& opt);
// Raises each coded message of the prediction design as a warning and ends
// the fit with an error; does not return.
[[noreturn]] void prdMsg(int count, const int* codes);

}  // namespace velmor
