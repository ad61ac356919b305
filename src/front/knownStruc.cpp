#include "front/knownStruc.h"

namespace velmor {

// Stand-in until the known-structure reader is built: no known structures.
void knownStruc(FIXED&, MODEL&, const DATA&, SEXP, SEXP, SEXP) {}

void print_ainv(const FIXED&) {}

}  // namespace velmor
