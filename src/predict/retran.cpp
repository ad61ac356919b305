// Back-transformation of predictions through the inverse link.
// Routines: retran.
#include "predict/retran.h"

#include <cmath>
#include <limits>


namespace velmor {

namespace {
constexpr double kSqrt2 = 1.4142135623730950488;
constexpr double kInvSqrt2Pi = 0.39894228040143267794;
}  // namespace

bool retran(int link, double eta, double s, double& mu, double& se) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  double g = nan, dg = nan;
  switch (link) {
    case 2:  // logit
      g = eta >= 0 ? 1.0 / (1.0 + std::exp(-eta)) : std::exp(eta) / (1.0 + std::exp(eta));
      dg = g * (1.0 - g);
      break;
    case 3:  // probit
      g = 0.5 * std::erfc(-eta / kSqrt2);
      dg = kInvSqrt2Pi * std::exp(-0.5 * eta * eta);
      break;
    case 4:  // complementary log-log
      g = -std::expm1(-std::exp(eta));
      dg = std::exp(eta - std::exp(eta));
      break;
    case 5:  // log
      g = std::exp(eta);
      dg = g;
      break;
    case 6:  // square root
      g = eta * eta;
      dg = 2.0 * eta;
      break;
    case 7:  // inverse
      g = 1.0 / eta;
      dg = -1.0 / (eta * eta);
      break;
    case 8:  // censored at 0
      g = eta > 0 ? eta : 0.0;
      dg = eta > 0 ? 1.0 : 0.0;
      break;
    case 15: {  // negative binomial LNR: exp(eta) / (1 - exp(eta))
      const double e = std::exp(eta), q = -std::expm1(eta);
      g = e / q;
      dg = e / (q * q);
      break;
    }
    case 17:  // negative binomial INR: 1/eta - 1
      g = 1.0 / eta - 1.0;
      dg = -1.0 / (eta * eta);
      break;
    default:
      break;
  }
  if (!std::isfinite(g) || !std::isfinite(dg)) {
    mu = se = nan;
    return false;
  }
  mu = g;
  se = std::fabs(dg) * s;
  return true;
}

}  // namespace velmor
