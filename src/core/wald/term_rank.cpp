// Term rank table hand-over of the absorption.
// Routines: q7vkam2.
#include "core/wald/term_rank.h"

void q7vkam2(double* /*dense*/, int* /*table*/, double* /*blocks*/, const int& /*neqd*/,
             int& checkpoint, int& term, const int* eqterm, const int& /*L*/,
             const double* /*tol*/) {
  if (checkpoint <= 1 || term < 1) {
    checkpoint = 0;
    return;
  }
  checkpoint -= eqterm[term - 1];
  term -= 1;
  if (checkpoint < 1) checkpoint = 0;
}
