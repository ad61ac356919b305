// The response centred by trait for the sums of a normal fit, and the
// results put back in the user's units.
#pragma once

#include "front/driver_state.h"

namespace velmor {

// Once the design rows are formed: subtracts from the response of every row
// of trait t its mean c(t) over the records present, when the mean of some
// trait lies more than 100 standard deviations from 0 (the sums of squares
// and products would otherwise hold its square and lose the digits of the
// residual sums). Only where the fixed model spans the constant of every
// trait, so that the REML log-likelihood, the variance parameters and the
// residuals do not depend on c, and where every result that does can be put
// back: a normal fit without missing-response factor, prediction tables,
// conditional tests or numerical denominator df, whose
// first term is the intercept (or the trait factor) and whose fixed terms
// all lie in the dense block. Sets d.centre (empty: not centred). The
// environment variable VELMOR_CENTRE set to "0" turns it off, set to "1"
// centres whatever the mean.
void centre_response(DriverState& d);

// After the last pass: the sums of squares of the fixed terms ("yssqu") in
// the user's units, from the solutions in those units and the dense block of
// the inverse. The sums of squares of the random terms stay those of the
// centred response.
void centred_sums_of_squares(DriverState& d);

// The fixed-effect solutions in the user's units: each shifted by c(t) times
// its coefficient in the representation of trait t's constant by the fixed
// equations that are not singular (the intercept or trait level itself, or
// the levels of a full factor when that equation is singular).
void uncentre_solutions(DriverState& d);

}  // namespace velmor
