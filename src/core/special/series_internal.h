// Shared helpers of the special-function library: message routing and the
// lazily computed eta values of the double and single sets.
#pragma once

namespace velmor::special {

// Stores a "Matern:" message of the library in the core's message store at
// the library's level (1 recoverable, 2 fatal; the store raises it by one).
// The caller always goes on with its computation.
void matern_message(const char* text, int level);

// Accuracy asked of the double-set series: 0.1 * d1mach(3) in single precision.
float eta_double_set();
// Accuracy asked of the single-set series: 0.1 (single) * r1mach(3).
double eta_single_set();

}  // namespace velmor::special
