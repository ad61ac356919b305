// Gamma function: Chebyshev series with recurrence for |x| <= 10, Stirling's
// formula with a Chebyshev log-gamma correction beyond. The argument limits
// and series lengths are computed on the first call and kept.
// Routines: dgamma, q7vgam.
#include <algorithm>
#include <cmath>

#include "core/special/coefficients.h"
#include "core/special/series_internal.h"
#include "core/special/special.h"

namespace velmor {

namespace {

using special::matern_message;
namespace coef = special::coef;

struct GammaState {
  int ngam = 0;
  double xmin = 0.0, xmax = 0.0, dxrel = 0.0;
};

// Limits xmin, xmax of the argument: Gamma underflows below xmin and
// overflows above xmax (Newton iterations on Stirling's formula).
void gamma_limits(double& xmin, double& xmax) {
  const double alnsml = std::log(d1mach(1));
  xmin = -alnsml;
  bool found = false;
  for (int i = 1; i <= 10; ++i) {
    const double xold = xmin;
    const double xln = std::log(xmin);
    xmin = xmin - xmin * ((xmin + 0.5) * xln - xmin - 0.2258 + alnsml) / (xmin * xln + 0.5);
    if (std::fabs(xmin - xold) < 0.005) {
      found = true;
      break;
    }
  }
  if (!found) matern_message("Matern:DGAMLM  UNABLE TO FIND XMIN", 2);
  xmin = -xmin + 0.01;

  const double alnbig = std::log(d1mach(2));
  xmax = alnbig;
  found = false;
  for (int i = 1; i <= 10; ++i) {
    const double xold = xmax;
    const double xln = std::log(xmax);
    xmax = xmax - xmax * ((xmax - 0.5) * xln - xmax + 0.9189 - alnbig) / (xmax * xln - 0.5);
    if (std::fabs(xmax - xold) < 0.005) {
      found = true;
      break;
    }
  }
  if (!found) matern_message("Matern:DGAMLM  UNABLE TO FIND XMAX", 2);
  xmax = xmax - 0.01;
  xmin = std::max(xmin, 1.0 - xmax);
}

const GammaState& gamma_state() {
  static const GammaState state = [] {
    GammaState s;
    s.ngam = initds(coef::GAMCS, coef::kGAMCSLen, special::eta_double_set());
    gamma_limits(s.xmin, s.xmax);
    s.dxrel = std::sqrt(d1mach(4));
    return s;
  }();
  return state;
}

struct LgmcState {
  int nalgm = 0;
  double xbig = 0.0, xmax = 0.0;
};

// Correction term of Stirling's series: ln Gamma(x) - ((x - 0.5) ln x - x +
// ln sqrt(2 pi)), for x >= 10.
double d9lgmc(double x) {
  static const LgmcState state = [] {
    LgmcState s;
    s.nalgm = initds(coef::ALGMCS, coef::kALGMCSLen, static_cast<float>(d1mach(3)));
    s.xbig = 1.0 / std::sqrt(d1mach(3));
    s.xmax = std::exp(std::min(std::log(d1mach(2) / 12.0), -std::log(12.0 * d1mach(1))));
    return s;
  }();
  if (x < 10.0) matern_message("Matern:D9LGMC  X MUST BE GE 10", 2);
  if (x >= state.xmax) {
    matern_message("Matern:D9LGMC  X SO BIG D9LGMC UNDERFLOWS", 1);
    return 0.0;
  }
  if (x < state.xbig) {
    const double t = 10.0 / x;
    return dcsevl(2.0 * t * t - 1.0, coef::ALGMCS, state.nalgm) / x;
  }
  return 1.0 / (12.0 * x);
}

// Integer part of x toward zero, for |x| small enough to fit (callers pass
// |x| <= 10 or values already checked against the limits).
double trunc_real(double x) { return std::trunc(x); }

}  // namespace

double dgamma(double x) {
  const GammaState& st = gamma_state();
  const double pi = coef::DGAMMA_PI;
  double y = std::fabs(x);

  if (y <= 10.0) {
    // Reduce to Gamma(1 + y), 0 <= y < 1, then recur up or down.
    int n = static_cast<int>(x);  // |x| <= 10: the cast is exact toward zero
    if (x < 0.0) --n;
    y = x - n;
    --n;
    double g = 0.9375 + dcsevl(2.0 * y - 1.0, coef::GAMCS, st.ngam);
    if (n == 0) return g;
    if (n > 0) {
      for (int i = 1; i <= n; ++i) g *= (y + i);
      return g;
    }
    const int m = -n;
    if (x == 0.0) matern_message("Matern:DGAMMA  X IS 0", 2);
    if (x < 0.0 && x + (m - 2) == 0.0) matern_message("Matern:DGAMMA  X IS A NEGATIVE INTEGER", 2);
    if (x < -0.5 && std::fabs((x - trunc_real(x - 0.5)) / x) < st.dxrel)
      matern_message("Matern:DGAMMA  ANSWER LT HALF PRECISION BECAUSE X TOO NEAR NEGATIVE INTEGER", 1);
    for (int i = 1; i <= m; ++i) g /= (x + (i - 1));
    return g;
  }

  // |x| > 10 (or NaN): Stirling's formula, with reflection for x < 0.
  if (x > st.xmax) matern_message("Matern:DGAMMA  X SO BIG GAMMA OVERFLOWS", 2);
  if (x < st.xmin) {
    matern_message("Matern:DGAMMA  X SO SMALL GAMMA UNDERFLOWS", 1);
    return 0.0;
  }
  const double g = std::exp((y - 0.5) * std::log(y) - y + coef::DGAMMA_SQ2PIL + d9lgmc(y));
  if (x > 0.0) return g;
  if (std::fabs((x - trunc_real(x - 0.5)) / x) < st.dxrel)
    matern_message("Matern:DGAMMA  ANSWER LT HALF PRECISION, X TOO NEAR NEGATIVE INTEGER", 1);
  const double sinpiy = std::sin(pi * y);
  if (sinpiy == 0.0) matern_message("Matern:DGAMMA  X IS A NEGATIVE INTEGER", 2);
  return -pi / (y * sinpiy * g);
}

double q7vgam(double x) { return dgamma(x); }

}  // namespace velmor
