// Sequence of modified Bessel functions K of orders xnu, xnu + 1, ... from the
// exponentially scaled values of the first two orders (power series in x/2
// for x <= 2, Luke's rational approximation above), with forward recurrence.
// Routines: dbesks, d9knus.
#include <cmath>
#include <cstdio>

#include "core/base/messages.h"
#include "core/special/coefficients.h"
#include "core/special/series_internal.h"
#include "core/special/special.h"

namespace velmor {

namespace {

using special::matern_message;
namespace coef = special::coef;

// Thresholds and series lengths that d9knus reads on each call, derived from the machine
// constants. alneps is about -39.04 and enters both term-count formulas.
struct KnusState {
  int ntc0k = 0, ntznu1 = 0;
  double xnusml = 0.0, xsml = 0.0, alnsml = 0.0, alnbig = 0.0;
  float alneps = 0.0f;
};

// The local static is built on the first call, and C++ makes concurrent first calls wait for that
// one build.
const KnusState& knus_state() {
  static const KnusState state = [] {
    KnusState s;
    const float eta = special::eta_double_set();
    s.ntc0k = initds(coef::C0KCS, coef::kC0KCSLen, eta);
    s.ntznu1 = initds(coef::ZNU1CS, coef::kZNU1CSLen, eta);
    s.xnusml = std::sqrt(d1mach(3) / 8.0);
    s.xsml = 0.1 * d1mach(3);
    s.alnsml = std::log(d1mach(1));
    s.alnbig = std::log(d1mach(2));
    s.alneps = static_cast<float>(std::log(0.1 * d1mach(3)));
    return s;
  }();
  return state;
}

// Truncates a single-precision term count into [lo, hi]; a value that is not a
// number (only from arguments the routine has already reported) gives lo.
int term_count(float v, int lo, int hi) {
  // Both bounds are tested before the cast, because converting a float outside the range of int is
  // undefined and the result indexes fixed-size arrays.
  if (!(v >= static_cast<float>(lo))) return lo;
  if (v >= static_cast<float>(hi)) return hi;
  return static_cast<int>(v);
}

}  // namespace

// Gives exp(x) K for orders xnu and xnu + 1, for 0 <= xnu < 1 and x > 0. With iswtch = 1 the
// second value would overflow, and bknu1 keeps what the caller stored there.
void d9knus(double xnu, double x, double& bknu, double& bknu1, int& iswtch) {
  const KnusState& st = knus_state();
  const double euler = coef::D9KNUS_EULER;
  const double sqpi2 = coef::D9KNUS_SQPI2;
  const double aln2 = coef::D9KNUS_ALN2;

  if (xnu < 0.0 || xnu >= 1.0) matern_message("Matern:D9KNUS  XNU MUST BE GE 0 AND LT 1", 2);
  if (x <= 0.0) matern_message("Matern:D9KNUS  X MUST BE GT 0", 2);
  iswtch = 0;

  if (x <= 2.0) {
    // Series for K of order v in [0, 1/2] and its derivative term, in powers
    // of z = x^2/4; K of order xnu + 1 follows from them.
    double alpha[16], beta[16];
    // K is even in its order, so xnu = 0.7 is worked through v = 0.3, the size of 0.7 - 1. This
    // keeps v <= 0.5 and the divisors xi - v at 0.5 or more.
    const double v = (xnu > 0.5) ? 1.0 - xnu : xnu;
    const double alnz = 2.0 * (std::log(x) - aln2);
    // The test x <= xnu comes first so that log(xnu) is not reached with xnu = 0, since x is
    // positive.
    if (x <= xnu && -0.5 * xnu * alnz - aln2 - std::log(xnu) > st.alnbig)
      matern_message("Matern:D9KNUS  X SO SMALL BESSEL K-SUB-XNU OVERFLOWS", 2);
    const double vlnz = v * alnz;
    const double x2tov = std::exp(0.5 * vlnz);
    double ztov = 0.0;
    // ztov is z^v; it stays 0 when the square would underflow.
    if (vlnz > st.alnsml) ztov = x2tov * x2tov;

    double a0 = 0.5 * dgamma(1.0 + v);
    double b0 = 0.5 * dgamma(1.0 - v);
    double c0 = -euler;
    if (ztov > 0.5 && v > st.xnusml) c0 = -0.75 + dcsevl((8.0 * v) * v - 1.0, coef::C0KCS, st.ntc0k);

    // The quotient form tends to 0/0 as v goes to 0, where ztov goes to 1, so it serves only for
    // ztov <= 0.5. In the other branch vlnz lies between ln 0.5 = -0.693 and 0, which puts the
    // series argument between -0.98 and 1.
    if (ztov <= 0.5) alpha[1] = (a0 - ztov * b0) / v;
    else alpha[1] = c0 - alnz * (0.75 + dcsevl(vlnz / 0.35 + 1.0, coef::ZNU1CS, st.ntznu1)) * b0;
    beta[1] = -0.5 * (a0 + ztov * b0);

    double z = 0.0;
    if (x > st.xsml) z = 0.25 * x * x;
    const float falnz = static_cast<float>(alnz);
    // For x = 2 alnz is 0, so fn = 11 + (39.04 - 25.19) / 4.28 = 14.2 and 14 terms are used. The
    // cap of 15 is the last index of alpha and beta.
    const float fn = 11.0f + (8.0f * falnz - 25.19f - st.alneps) / (4.28f - falnz);
    const int nterms = term_count(fn, 2, 15);
    for (int i = 2; i <= nterms; ++i) {
      const double xi = i - 1;
      a0 = a0 / (xi * (xi - v));
      b0 = b0 / (xi * (xi + v));
      alpha[i] = (alpha[i - 1] + 2.0 * xi * a0) / (xi * (xi + v));
      beta[i] = (xi - 0.5 * v) * alpha[i] - ztov * b0;
    }
    double sum = alpha[nterms], sumd = beta[nterms];
    // Horner's rule in z, from the highest term down; alpha[1] and beta[1] are the constant terms.
    for (int i = nterms - 1; i >= 1; --i) {
      sum = alpha[i] + sum * z;
      sumd = beta[i] + sumd * z;
    }
    const double expx = std::exp(x);
    bknu = expx * sum / x2tov;
    // The left side estimates ln K of order xnu + 1 from its leading power (2/x)^(xnu + 1), so the
    // overflow is caught before bknu1 is formed.
    if (-0.5 * (xnu + 1.0) * alnz - 2.0 * aln2 > st.alnbig) iswtch = 1;
    if (iswtch == 1) return;
    const double bknud = expx * sumd * 2.0 / (x2tov * x);
    if (xnu <= 0.5) {
      bknu1 = v * bknu / x - bknud;
      return;
    }
    // For xnu > 0.5, bknu holds order 1 - xnu, which equals order xnu - 1. It must be saved before
    // bknu is overwritten with order xnu, because the recurrence to xnu + 1 needs both.
    const double bknu0 = bknu;
    bknu = -v * bknu / x - bknud;
    bknu1 = 2.0 * xnu * bknu / x + bknu0;
    return;
  }

  const double sqrtx = std::sqrt(x);
  // Beyond about 9e16 the order-dependent corrections, of relative size 1/x, fall below double
  // precision, so both orders share the leading term.
  if (x > 1.0 / st.xsml) {
    bknu = sqpi2 / sqrtx;
    bknu1 = bknu;
    return;
  }

  // Luke's rational approximation, once for each of the two orders.
  const float fx = static_cast<float>(x);
  const float an = -0.60f - 1.02f / fx;
  const float bn = -0.27f - 0.53f / fx;
  // Just above x = 2 this gives about 19 terms and for very large x about 9. The lower limit 3
  // matches the three starting values, the upper one the array size.
  const int nterms = term_count(an + bn * st.alneps, 3, 32);
  double a[33], alpha[33], beta[33];
  for (int inu = 1; inu <= 2; ++inu) {
    double xmu = 0.0;
    if (inu == 1 && xnu > st.xnusml) xmu = (4.0 * xnu) * xnu;
    if (inu == 2) xmu = 4.0 * (std::fabs(xnu) + 1.0) * (std::fabs(xnu) + 1.0);
    a[1] = 1.0 - xmu;
    a[2] = 9.0 - xmu;
    a[3] = 25.0 - xmu;
    double result;
    // Order 1.5 gives xmu = 9 and would divide by zero below. There the expansion ends by itself:
    // the result is sqpi2 / sqrtx * (1 + 1/x).
    if (a[2] == 0.0) {
      result = sqpi2 * (16.0 * x + xmu + 7.0) / (16.0 * x * sqrtx);
    } else {
      alpha[1] = 1.0;
      alpha[2] = (16.0 * x + a[2]) / a[2];
      alpha[3] = ((768.0 * x + 48.0 * a[3]) * x + a[2] * a[3]) / (a[2] * a[3]);
      beta[1] = 1.0;
      beta[2] = (16.0 * x + (xmu + 7.0)) / a[2];
      beta[3] = ((768.0 * x + 48.0 * (xmu + 23.0)) * x + ((xmu + 62.0) * xmu + 129.0)) / (a[2] * a[3]);
      for (int i = 4; i <= nterms; ++i) {
        const int n = i - 1;
        const double x2n = 2 * n - 1;
        a[i] = (x2n + 2.0) * (x2n + 2.0) - xmu;
        const double qq = 16.0 * x2n / a[i];
        const double p1 = -x2n * (static_cast<double>(12 * n * n - 20 * n) - a[1]) / ((x2n - 2.0) * a[i]) - qq * x;
        const double p2 = (static_cast<double>(12 * n * n - 28 * n + 8) - a[1]) / a[i] - qq * x;
        const double p3 = -x2n * a[i - 3] / ((x2n - 2.0) * a[i]);
        // Numerator and denominator obey the same recurrence over the three previous terms; only
        // their ratio at nterms is used.
        alpha[i] = -p1 * alpha[i - 1] - p2 * alpha[i - 2] - p3 * alpha[i - 3];
        beta[i] = -p1 * beta[i - 1] - p2 * beta[i - 2] - p3 * beta[i - 3];
      }
      result = sqpi2 * beta[nterms] / (sqrtx * alpha[nterms]);
    }
    if (inu == 1) bknu = result;
    else bknu1 = result;
  }
}

// Fills bk with |nin| values; the sign of nin sets whether the orders rise or fall by one from
// xnu. Requires |xnu| < 1 and x > 0.
void dbesks(double xnu, double x, int nin, double* bk, int ize) {
  static const double xmax = -std::log(d1mach(1));
  static const double alnbig = std::log(d1mach(2));

  if (x > xmax) {
    matern_message("Matern:DBESKS X SO BIG BESSEL K UNDERFLOWS", 2);
    char line[80];
    std::snprintf(line, sizeof line, " DBESKS %.15g %.15g", x, xmax);
    q7vchan_line(kConsoleChannel, line);
  }

  // Exponentially scaled sequence.
  const double v = std::fabs(xnu);
  const int n = (nin < 0) ? -nin : nin;
  if (v >= 1.0) matern_message("Matern:DBSKES  ABS(XNU) MUST BE LT 1", 2);
  if (x <= 0.0) matern_message("Matern:DBSKES  X IS LE 0", 2);
  if (n == 0) {
    matern_message("Matern:DBSKES  N THE NUMBER IN THE SEQUENCE IS 0", 2);
    return;  // nothing to write
  }

  int iswtch = 0;
  double bknu1 = 0.0;
  d9knus(v, x, bk[0], bknu1, iswtch);
  if (n >= 2) {
    const double vincr = (nin > 0) ? 1.0 : -1.0;
    double direct = vincr;
    if (xnu != 0.0) direct = vincr * (xnu > 0.0 ? 1.0 : -1.0);
    if (iswtch == 1 && direct > 0.0) matern_message("Matern:DBSKES  X SO SMALL BESSEL K-SUB-XNU+1 OVERFLOWS", 2);
    bk[1] = bknu1;
    // A negative direct means the step goes through order zero. For xnu = -0.3 and nin = 3 the
    // second order is 0.7, not 1.3, so bknu1 from the first call does not fit and a new call is
    // needed.
    if (direct < 0.0) d9knus(std::fabs(xnu + vincr), x, bk[1], bknu1, iswtch);

    if (n >= 3) {
      // vend is the size of the last order: xnu = 0.3 and nin = 3 give 2.3. With n >= 3 it is
      // above 1, so its logarithm is defined; the test is a Stirling estimate of ln K at that
      // order.
      const double vend = std::fabs(xnu + static_cast<double>(static_cast<float>(nin))) - 1.0;
      if ((vend - 0.5) * std::log(vend) + 0.27 - vend * (std::log(x) - 0.694) > alnbig)
        matern_message("Matern:DBSKES  X SO SMALL OR ABS(NU) SO BIG THAT BESSEL K-SUB-NU OVERFLOWS", 2);
      // K(mu + 1) = K(mu - 1) + (2 mu / x) K(mu); for a descending sequence the
      // same relation is solved for K(mu - 1).
      double order = xnu + vincr;  // order of bk(2)
      for (int i = 3; i <= n; ++i) {
        // order is positive when rising and negative when falling, so both forms add positive
        // terms and lose nothing to cancellation.
        if (nin > 0) bk[i - 1] = 2.0 * order * bk[i - 2] / x + bk[i - 3];
        else bk[i - 1] = bk[i - 3] - 2.0 * order * bk[i - 2] / x;
        order += vincr;
      }
    }
  }

  // The values carry the factor exp(x) up to here; only ize = 1 removes it.
  if (ize == 1) {
    const double expxi = std::exp(-x);
    for (int i = 0; i < n; ++i) bk[i] *= expxi;
  }
}

}  // namespace velmor
