// The scratch directory of the iteration and the reset of the state that it
// keeps between its calls.
#pragma once

#include <string>

// Directory for the iteration's scratch files; the front sets it to R's
// session temporary directory at the start of every fit. Empty: no scratch
// file may be created.
void q7vitr_set_tempdir(const char* dir);
const std::string& q7vitr_tempdir();

// Clears what q7vitr keeps between calls (its control copy, the sampling
// range, the ordering work starts, the counter block and the step-size
// memory of the update), so that a fit does not depend on an earlier one.
// The front calls it at the start of every fit.
void q7vitr_reset();
