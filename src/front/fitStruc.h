// The result list of a fit and FIT, the pointers into its elements through
// which the core and the front write results in place.
#pragma once

#include "front/data.h"
#include "front/modelTerms.h"
#include "front/options.h"
#include "front/varStruc.h"

namespace velmor {

struct FIT {
  int* noeff = nullptr;
  int* nedf = nullptr;
  int* nwv = nullptr;
  int* nsing = nullptr;
  int* ifault = nullptr;
  int* converge = nullptr;
  int* gammas_type = nullptr;
  int* gammas_con = nullptr;
  double* loglik = nullptr;
  double* sigma2 = nullptr;
  double* deviance = nullptr;
  double* det = nullptr;
  double* gammas = nullptr;
  double* score = nullptr;
  double* coefficients = nullptr;
  double* vcoeff = nullptr;
  double* residuals = nullptr;
  double* linear_predictors = nullptr;
  double* hat = nullptr;
  double* ai = nullptr;
  double* yssqu = nullptr;
  double* Cfixed = nullptr;
  double* Csparse = nullptr;
  double* aov = nullptr;
  double* appstvar = nullptr;
  double* aodev = nullptr;
  double* gammas_pc = nullptr;
  double* meff = nullptr;
  double* prdvals = nullptr;
  double* vpvmat = nullptr;
  double* avsed = nullptr;
};

// Allocates an R vector under the R boundary's protection against jumps.
SEXP alloc_vector(SEXPTYPE type, long long length);

// Allocates the result list (protected once; the caller unprotects it) and
// its elements, and points fit at their data.
SEXP fitStruc(FIT& fit, const MODEL& model, const VSTRUCT& vs, const OPTIONS& opt, const DATA& data);

}  // namespace velmor
