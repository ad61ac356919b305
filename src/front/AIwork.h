// The fit driver: the main workspace, the design step and the iteration
// loop around the core.
#pragma once

#include <string>
#include <vector>

#include "front/fitStruc.h"
#include "front/knownStruc.h"
#include "front/modelTerms.h"
#include "front/options.h"
#include "front/varStruc.h"
#include "predict/prdStruc.h"

namespace velmor {

struct WORK {
  std::vector<double> workspace;
  std::vector<double> trace;
  std::vector<double> waldF;
};

// Quadrature settings of GLMM likelihoods; a grouping factor of 0 leaves
// quadrature off.
struct QUADRATURE {
  int group = 0;
  int dimension = 0;
  int points[2] = {20, 20};
  int actrow = 0;
};
struct IMPUTATION {
  int setting = 0;
};

void initUnused(QUADRATURE& quad, IMPUTATION& imp);
// Basis-function covariates of the data frame.
void mbfStruc(WORK& work, MODEL& model, SEXP df);
void AIwork(FIT& fit, DATA& data, MODEL& model, FIXED& fixed, VSTRUCT& vs, OPTIONS& opt, PREDICT& pred,
            WORK& work);

}  // namespace velmor
