// Denominator degrees of freedom and the Wald table.
#pragma once

#include "front/AIwork.h"

namespace velmor {

// Resolves the default denominator-df method of the fit.
void dfltKenwrd(MODEL& model, VSTRUCT& vs, WORK& work, OPTIONS& opt, const DATA& data);

// The Wald table into "aov": one row of seven values (id, df, denDF, Finc,
// Fcon, M, Fprob) per tested fixed term, from the last term to the first.
// Finc carries the F scale of the incremental test, Fcon that of the
// conditional test; denDF and Fprob are those of the conditional test when
// conditional tests were asked for, else of the incremental one.
// ddf_stored: the test step stored the F scales and denominator df (at
// kenadd and in WORK::ddfcon); without them every row has denDF and Fprob
// NA.
void aovtbl(VSTRUCT& vs, FIXED& fixed, MODEL& model, OPTIONS& opt, WORK& work, FIT& fit, bool ddf_stored);

}  // namespace velmor
