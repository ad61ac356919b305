// Denominator degrees of freedom and the Wald table.
#pragma once

#include "front/AIwork.h"

namespace velmor {

// Resolves the default denominator-df method of the fit.
void dfltKenwrd(MODEL& model, VSTRUCT& vs, WORK& work, OPTIONS& opt, const DATA& data);

}  // namespace velmor
