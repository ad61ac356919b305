// Front side of the prediction design: the prediction workspace and the
// report of the prediction design's messages.
#pragma once

#include "front/modelTerms.h"
#include "front/options.h"
#include "predict/prdStruc.h"

namespace velmor {

// Sentinels of the prediction workspace: the value word of the node pool's
// last node, intact while no list has taken that node, and the first word of
// the value region, which the evaluation replaces.
constexpr double kPoolSentinel = -123.987;
constexpr double kValueSentinel = -1.23e23;

// Sizes the prediction workspace and sets the positions of its regions.
void prdSpace(PREDICT& pred, const MODEL& model, const OPTIONS& opt);
// Raises each coded message of the prediction design as a warning and ends
// the fit with an error; does not return. Of count codes the first stored
// are in codes; the rest are only counted.
[[noreturn]] void prdMsg(int count, const int* codes, int stored);

}  // namespace velmor
