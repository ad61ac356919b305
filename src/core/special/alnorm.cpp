// Tail area of the standard normal distribution by two rational
// approximations whose coefficients are held at single precision.
// Routines: alnorm.
#include <cmath>
#include <cstdio>

#include "core/base/messages.h"
#include "core/special/coefficients.h"
#include "core/special/special.h"

namespace velmor {

double alnorm(double x, int upper) {
  using namespace special::coef;
  constexpr double LTONE = 7.0;    // beyond it the lower tail is exactly 1
  constexpr double UTZERO = 14.66;  // beyond it the upper tail is exactly 0
  constexpr double CON = 1.28;     // switch between the two approximations

  const double z = std::fabs(x);
  bool up = (upper & 1) != 0;
  if (x < 0.0) up = !up;
  // A NaN fails every comparison below except the first branch test; it is
  // taken as the value at minus infinity.
  if (std::isnan(x)) return (upper & 1) ? 1.0 : 0.0;
  if (z > LTONE) {
    if (!up) return 1.0;
    if (z > UTZERO) return 0.0;
  }
  const double y = 0.5 * z * z;
  double tail;
  if (z <= CON) {
    tail = 0.5 - z * (AS66_A1 - AS66_A2 * y / (y + AS66_A3 - AS66_A4 / (y + AS66_A5 + AS66_A6 / (y + AS66_A7))));
  } else {
    tail = AS66_B1 * std::exp(-y) /
           (z - AS66_B2 +
            AS66_B3 / (z + AS66_B4 +
                       AS66_B5 / (z - AS66_B6 + AS66_B7 / (z + AS66_B8 - AS66_B9 / (z + AS66_B10 + AS66_B11 / (z + AS66_B12))))));
  }
  if (tail < 0.0) {
    // Guard only: no finite argument gives a negative tail. The record goes
    // to channel 1, which no part of the system opens.
    char line[40];
    std::snprintf(line, sizeof line, " ALNORM ERROR%14.6g", tail);
    q7vchan_line(1, line);
    tail = 0.0;
  }
  return up ? tail : 1.0 - tail;
}

}  // namespace velmor
