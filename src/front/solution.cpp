#include "front/solution.h"

namespace velmor {

// Stand-ins until the result assembly is built: the elements keep what
// the result list was allocated with.
void solution(FIT&, PREDICT&, DATA&, MODEL&, VSTRUCT&, OPTIONS&, WORK&, FIXED&, SEXP) {}
void meff(FIXED&, VSTRUCT&, MODEL&, OPTIONS&, FIT&, WORK&, SEXP) {}
void print_llainv(const FIXED&, const OPTIONS&) {}

}  // namespace velmor
