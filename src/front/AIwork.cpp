#include "front/AIwork.h"

namespace velmor {

void initUnused(QUADRATURE& quad, IMPUTATION& imp) {
  quad = QUADRATURE();
  imp.setting = 0;
}

// Stand-ins until the workspace and the iteration loop are built: no basis
// functions, and no iteration runs, so the fit does not converge.
void mbfStruc(WORK&, MODEL&, SEXP) {}

void AIwork(FIT&, DATA&, MODEL&, FIXED&, VSTRUCT&, OPTIONS&, PREDICT&, WORK&) {
  QUADRATURE quad;
  IMPUTATION imp;
  initUnused(quad, imp);
}

}  // namespace velmor
