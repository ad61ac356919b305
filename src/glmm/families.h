// Folder glmm/: the generalized linear (mixed) model side of the fit: family
// and link set-up, the working-variable step, leverage values, outlier
// statistics and the quadrature path of GLMM likelihoods. It uses base,
// design and special.
//
// Family and link set-up of one response trait.
#pragma once

#include <string>

namespace glm {

// Family codes.
enum Family : int { kNormal = 1, kBinomial = 2, kPoisson = 3, kGamma = 4, kNegBinomial = 5, kMultinomial = 9 };
// Link codes.
enum Link : int {
  kIdentity = 1,
  kLogit = 2,
  kProbit = 3,
  kCloglog = 4,
  kLog = 5,
  kSqrt = 6,
  kInverse = 7,
  kCensored = 8,
  kLNR = 15,
  kINR = 17
};

// The family line and the variance line of the last set-up (52 characters
// each, blank-padded).
const std::string& family_text();
const std::string& variance_text();

}  // namespace glm

// Set-up of one trait: replaces a link the family does not allow by the
// family's default, moves the start mean into range and onto the scale of the
// linear predictor (xb), defaults the dispersion phi, and with print flag 1
// prints the family and variance lines and the notes of a GLM fit. counts is
// set to -1 when a binomial start mean shows that the data are counts.
void initql(const int& family, int& link, const double& mean, const double& total, double& xb, const int& print,
            double& overdispersion, double& phi, const int& points, int& counts);
