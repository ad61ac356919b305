// Marker effects of the terms whose known relationship matrix was built
// from marker data.
// Routines: meff.
#include "front/solution.h"

namespace velmor {

void meff(FIXED&, VSTRUCT&, MODEL&, OPTIONS&, FIT&, WORK&, SEXP) {}

}  // namespace velmor
