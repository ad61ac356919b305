// Result assembly after the iterations and the marker effects.
#pragma once

#include "front/AIwork.h"

namespace velmor {

void solution(FIT& fit, PREDICT& pred, DATA& data, MODEL& model, VSTRUCT& vs, OPTIONS& opt, WORK& work,
              FIXED& fixed, SEXP result);
void meff(FIXED& fixed, VSTRUCT& vs, MODEL& model, OPTIONS& opt, FIT& fit, WORK& work, SEXP result);

}  // namespace velmor
