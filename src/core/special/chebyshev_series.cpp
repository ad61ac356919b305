// Machine constants, Chebyshev series evaluation and term counts shared by the
// gamma, digamma and Bessel K sequence routines, and the routing of their
// messages into the core's message store.
// Routines: d1mach, r1mach, i1mach, dcsevl, csevl, initds, inits,
// eta_double_set, eta_single_set, matern_message.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/base/messages.h"
#include "core/special/series_internal.h"
#include "core/special/special.h"

namespace velmor::special {

void matern_message(const char* text, int level) {
  const int len = static_cast<int>(std::strlen(text));
  q7verror(text, level, len);
}

float eta_double_set() { return 0.1f * static_cast<float>(d1mach(3)); }

double eta_single_set() { return static_cast<double>(0.1f) * r1mach(3); }

}  // namespace velmor::special

namespace velmor {

using special::matern_message;

double d1mach(int i) {
  // Sixteen-digit decimals: they differ from the exact IEEE limits in the
  // last bits, and the derived limits of the library depend on these values.
  static const double table[5] = {2.225073858507202e-308, 1.797693134862315e308,
                                  1.110223024625157e-16, 2.220446049250313e-16,
                                  0.3010299956639812};
  if (i < 1 || i > 5) {
    matern_message("Matern:D1MACH -- I OUT OF BOUNDS", 2);
    return 0.0;
  }
  return table[i - 1];
}

double r1mach(int i) {
  static const float table[5] = {1.17549435e-38f, 3.40282347e38f, 5.96046448e-8f,
                                 1.19209290e-7f, 0.30103001f};
  if (i < 1 || i > 5) {
    matern_message("Matern:R1MACH -- I OUT OF BOUNDS", 2);
    return 0.0;
  }
  return static_cast<double>(table[i - 1]);
}

int i1mach(int i) {
  // Channels (input, output, punch, error), bits and characters per integer,
  // integer base and digits, largest integer, floating base, single digits
  // and exponent range, double digits and exponent range.
  static const int table[16] = {5, 6, 6, 0, 32, 4, 2, 31, 2147483647, 2, 24, -125, 128, 53, -1021, 1024};
  return table[i - 1];
}

namespace {

double clenshaw(double x, const double* cs, int n) {
  const double twox = 2.0 * x;
  double b0 = 0.0, b1 = 0.0, b2 = 0.0;
  for (int i = 1; i <= n; ++i) {
    b2 = b1;
    b1 = b0;
    b0 = twox * b1 - b2 + cs[n - i];
  }
  return 0.5 * (b0 - b2);
}

}  // namespace

double dcsevl(double x, const double* cs, int n) {
  if (n < 1) matern_message("Matern:DCSEVL  NUMBER OF TERMS LE 0", 2);
  if (n > 1000) matern_message("Matern:DCSEVL  NUMBER OF TERMS GT 1000", 2);
  if (x < -1.0 || x > 1.0) matern_message("Matern:DCSEVL  X OUTSIDE (-1,+1)", 1);
  return clenshaw(x, cs, n);
}

double csevl(double x, const double* cs, int n) {
  if (n < 1) matern_message("Matern:CSEVL   NUMBER OF TERMS LE 0", 2);
  if (n > 1000) matern_message("Matern:CSEVL   NUMBER OF TERMS GT 1000", 2);
  if (x < -1.0 || x > 1.0) matern_message("Matern:CSEVL   X OUTSIDE (-1,+1)", 1);
  return clenshaw(x, cs, n);
}

int initds(const double* os, int nos, float eta) {
  if (nos < 1) matern_message("Matern:INITDS  NUMBER OF COEFFICIENTS LT 1", 2);
  float err = 0.0f;
  int i = 1;
  for (int ii = 1; ii <= nos; ++ii) {
    i = nos + 1 - ii;
    err += std::fabs(static_cast<float>(os[i - 1]));
    if (err > eta) break;
  }
  if (nos >= 1 && i == nos) {
    matern_message("Matern:INITDS  ETA MAY BE TOO SMALL", 2);
    // Written on the standard output channel, which is the console.
    char line[96];
    std::snprintf(line, sizeof line, " INITDS: %d %d %.7g %.7g", i, nos, static_cast<double>(eta),
                  static_cast<double>(err));
    q7vchan_line(kConsoleChannel, line);
  }
  return i;
}

int inits(const double* os, int nos, double eta) {
  if (nos < 1) matern_message("Matern:INITS   NUMBER OF COEFFICIENTS LT 1", 2);
  double err = 0.0;
  int i = 1;
  for (int ii = 1; ii <= nos; ++ii) {
    i = nos + 1 - ii;
    err += std::fabs(os[i - 1]);
    if (err > eta) break;
  }
  if (nos >= 1 && i == nos) matern_message("Matern:INITS   ETA MAY BE TOO SMALL", 2);
  return i;
}

}  // namespace velmor
