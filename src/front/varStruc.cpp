#include "front/varStruc.h"

namespace velmor {

// Stand-ins until the variance-structure reader is built: no parameters.
void vcmStruc(VSTRUCT&, SEXP) {}
void varStruc(VSTRUCT& vs, FIXED&, MODEL& model, OPTIONS&, SEXP, SEXP) { vs.nfrstg = model.nfactp + 1; }
void vccConstr(VSTRUCT&) {}
void vcmConstr(VSTRUCT&) {}
void print_struc(const VSTRUCT&) {}
void print_vcm(const VSTRUCT&) {}

}  // namespace velmor
