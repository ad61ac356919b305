// Digamma function in double arithmetic with the single-precision Chebyshev
// series and limits: psi(1 + y) on [1, 2) with downward recurrence below, and
// ln x - 1/(2x) plus a series correction for |x| >= 2 (reflected for x < 0).
// Routines: psi.
#include <cmath>

#include "core/special/coefficients.h"
#include "core/special/series_internal.h"
#include "core/special/special.h"

namespace velmor {

namespace {

struct PsiState {
  int ntpsi = 0, ntapsi = 0;
  double xbig = 0.0, dxrel = 0.0;
};

const PsiState& psi_state() {
  namespace coef = special::coef;
  static const PsiState state = [] {
    PsiState s;
    const double eta = special::eta_single_set();
    s.ntpsi = inits(coef::PSICS, coef::kPSICSLen, eta);
    s.ntapsi = inits(coef::APSICS, coef::kAPSICSLen, eta);
    s.xbig = 1.0 / std::sqrt(r1mach(3));
    s.dxrel = std::sqrt(r1mach(4));
    return s;
  }();
  return state;
}

}  // namespace

double psi(double x) {
  namespace coef = special::coef;
  using special::matern_message;
  const PsiState& st = psi_state();
  const double pi = coef::DGAMMA_PI;
  const double y = std::fabs(x);

  if (y < 2.0) {
    int n = static_cast<int>(x);  // |x| < 2: exact toward zero
    if (x < 0.0) --n;
    const double yy = x - n;
    --n;
    double value = csevl(2.0 * yy - 1.0, coef::PSICS, st.ntpsi);
    if (n == 0) return value;
    const int m = -n;
    if (x == 0.0) matern_message("Matern:PSI     X IS 0", 2);
    if (x < 0.0 && x + (m - 2) == 0.0) matern_message("Matern:PSI     X IS A NEGATIVE INTEGER", 2);
    if (x < -0.5 && std::fabs((x - std::trunc(x - 0.5)) / x) < st.dxrel)
      matern_message("Matern:PSI   ANSWER LT HALF PRECISION BECAUSE X TOO NEAR NEGATIVE INTEGER", 1);
    for (int i = 1; i <= m; ++i) value -= 1.0 / (x + (i - 1));
    return value;
  }

  // |x| >= 2 (or NaN).
  double aux = 0.0;
  if (y < st.xbig) aux = csevl(8.0 / (y * y) - 1.0, coef::APSICS, st.ntapsi);
  if (x < 0.0) return std::log(y) - 0.5 / x + aux - pi * std::cos(pi * x) / std::sin(pi * x);
  return std::log(x) - 0.5 / x + aux;
}

}  // namespace velmor
