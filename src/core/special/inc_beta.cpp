// Incomplete beta function ratio I_x(a, b) and its complement, to about
// fourteen significant digits over the whole parameter range: power series,
// continued fraction, asymptotic expansions for large a and b, and the
// reductions between them, with the machine constants of IEEE double.
// Routines: bratio, with bpser, bup, bfrac, bgrat, basym, apser, fpser and grat1.
#include <algorithm>
#include <cmath>

#include "core/special/coefficients.h"
#include "core/special/special.h"

namespace velmor {

namespace inc_beta {

namespace coef = special::coef;

// ---- Machine constants ------------------------------------------------------

int ipmpar(int i) {
  // Indexed from 1; an index outside 1 to 10 gives 0. psi uses entry 3, the largest int, as a
  // bound for its casts.
  static const int table[10] = {2, 31, 2147483647, 2, 24, -125, 128, 53, -1021, 1024};
  return (i >= 1 && i <= 10) ? table[i - 1] : 0;
}

// Entries are the spacing of doubles at 1, the smallest normal and the largest finite value;
// another index gives 0.
double dpmpar(int i) {
  switch (i) {
    case 1: return 2.220446049250313e-16;
    case 2: return 2.2250738585072014e-308;
    case 3: return 1.7976931348623157e+308;
    default: return 0.0;
  }
}

// Largest w with exp(w) finite (l = 0), most negative w with exp(w) non-zero
// (otherwise).
double dxparg(int l) { return l == 0 ? 709.7827129 : -708.3964185; }

// ---- Elementary functions ---------------------------------------------------

// ln(1 + a).
double alnrel(double a) {
  using namespace coef;
  // For small a the sum 1 + a drops the low digits of a: with a = 1e-17 it is exactly 1 and the
  // logarithm 0. Below the cutoff ln(1 + a) is therefore taken as 2 artanh(t) with t = a / (a +
  // 2).
  if (std::fabs(a) > 0.375) return std::log(1.0 + a);
  const double t = a / (a + 2.0);
  const double t2 = t * t;
  const double w = (((ALNREL_P3 * t2 + ALNREL_P2) * t2 + ALNREL_P1) * t2 + 1.0) /
                   (((ALNREL_Q3 * t2 + ALNREL_Q2) * t2 + ALNREL_Q1) * t2 + 1.0);
  return 2.0 * t * w;
}

// x - ln(1 + x).
double rlog1(double x) {
  using namespace coef;
  // Away from zero x and ln(1 + x) differ enough to be subtracted directly; nearer zero the
  // difference is about x^2/2 and would cancel.
  if (x < -0.39 || x > 0.57) {
    const double w = (x + 0.5) + 0.5;
    return x - std::log(w);
  }
  double h, w1;
  // The outer parts of the range are shifted so that h stays small: here 1 + x = 0.7 (1 + h), in
  // the next branch 1 + x = (4/3)(1 + h). w1 carries the part of the result due to the shift, so x
  // = -0.3 gives h = 0 and returns w1 alone.
  if (x < -0.18) {
    h = x + 0.3;
    h = h / 0.7;
    w1 = RLOG1_A - h * 0.3;
  } else if (x > 0.18) {
    h = 0.75 * x - 0.25;
    w1 = RLOG1_B + h / 3.0;
  } else {
    h = x;
    w1 = 0.0;
  }
  const double r = h / (h + 2.0);
  const double t = r * r;
  const double w = ((RLOG1_P2 * t + RLOG1_P1) * t + RLOG1_P0) / ((RLOG1_Q2 * t + RLOG1_Q1) * t + 1.0);
  return 2.0 * t * (1.0 / (1.0 - r) - r * w) + w1;
}

// exp(x) - 1.
double rexp(double x) {
  using namespace coef;
  // Near zero exp(x) is close to 1 and subtracting 1 would cancel, so x is kept as an outer
  // factor.
  if (std::fabs(x) <= 0.15) {
    return x * (((REXP_P2 * x + REXP_P1) * x + 1.0) /
                ((((REXP_Q4 * x + REXP_Q3) * x + REXP_Q2) * x + REXP_Q1) * x + 1.0));
  }
  const double w = std::exp(x);
  // Both forms equal w - 1; the constant 1 is split into halves to limit rounding.
  if (x > 0.0) return w * (0.5 + (0.5 - 1.0 / w));
  return (w - 0.5) - 0.5;
}

// exp(mu + x), formed without overflow or underflow of the parts.
double esum(int mu, double x) {
  // Exponents of opposite sign are added first when the sum lies on the side of x. With mu = -708
  // and x = 710 the separate exp(710) would overflow, while exp(2) is fine.
  if (x > 0.0) {
    if (mu <= 0) {
      const double w = mu + x;
      if (w >= 0.0) return std::exp(w);
    }
  } else if (mu >= 0) {
    const double w = mu + x;
    if (w <= 0.0) return std::exp(w);
  }
  // Reached when both have the same sign, or when mu outweighs x; the factors are then multiplied.
  return std::exp(static_cast<double>(mu)) * std::exp(x);
}

// erf(x)/x as a function of t = x^2, for |x| <= 0.5; erf and erfc1 both build on it.
double erf_poly_small(double t) {
  using namespace coef;
  const double top = ((((ERF_A[0] * t + ERF_A[1]) * t + ERF_A[2]) * t + ERF_A[3]) * t + ERF_A[4]) + 1.0;
  const double bot = ((ERF_B[0] * t + ERF_B[1]) * t + ERF_B[2]) * t + 1.0;
  return top / bot;
}

// exp(x^2) erfc(x) for 0.5 < x <= 4. The exponential is left to the caller, so erfc1 can return
// the scaled value without forming it.
double erf_ratio_mid(double ax) {
  using namespace coef;
  double top = ERF_P[0], bot = ERF_Q[0];
  for (int i = 1; i < 8; ++i) {
    top = top * ax + ERF_P[i];
    bot = bot * ax + ERF_Q[i];
  }
  return top / bot;
}

// Correction for |x| > 4 in t = 1/x^2; the callers subtract t times this ratio from ERF_C and
// divide by |x|.
double erf_ratio_large(double t) {
  using namespace coef;
  const double top = (((ERF_R[0] * t + ERF_R[1]) * t + ERF_R[2]) * t + ERF_R[3]) * t + ERF_R[4];
  const double bot = (((ERF_S[0] * t + ERF_S[1]) * t + ERF_S[2]) * t + ERF_S[3]) * t + 1.0;
  return top / bot;
}

// Error function.
double erf(double x) {
  const double ax = std::fabs(x);
  if (ax <= 0.5) return x * erf_poly_small(x * x);
  double value;
  if (ax <= 4.0) {
    // 1 - erfc(|x|); the sign is restored at the end, since erf is odd.
    value = 0.5 + (0.5 - std::exp(-x * x) * erf_ratio_mid(ax));
  } else if (ax < 5.8) {
    const double x2 = x * x;
    const double t = 1.0 / x2;
    value = (coef::ERF_C - erf_ratio_large(t) / x2) / ax;
    value = 0.5 + (0.5 - std::exp(-x2) * value);
  } else {
    // erfc is at most about 2.4e-16 here, close to the spacing of doubles at 1.
    return x < 0.0 ? -1.0 : 1.0;
  }
  return x < 0.0 ? -value : value;
}

// Complementary error function, erfc(x) for ind = 0 and exp(x^2) erfc(x)
// otherwise.
double erfc1(int ind, double x) {
  const double ax = std::fabs(x);
  if (ax <= 0.5) {
    const double t = x * x;
    // For small |x| erfc is formed from erf, which is at most about 0.52, so little is lost in the
    // subtraction.
    double value = 0.5 + (0.5 - x * erf_poly_small(t));
    if (ind != 0) value = std::exp(t) * value;
    return value;
  }
  double value;
  if (ax <= 4.0) {
    value = erf_ratio_mid(ax);
  } else {
    // For x this far below zero, erfc differs from 2 by less than double precision can hold.
    if (x <= -5.6) return ind == 0 ? 2.0 : 2.0 * std::exp(x * x);
    // exp(-x^2) would underflow once x^2 exceeds about 708.4, that is for x above about 26.6. The
    // scaled form has no such limit and continues.
    if (ind == 0 && (x > 100.0 || x * x > -dxparg(1))) return 0.0;
    const double t = (1.0 / x) * (1.0 / x);
    value = (coef::ERF_C - t * erf_ratio_large(t)) / ax;
  }
  if (ind != 0) {
    // value belongs to |x| up to here. Negative x uses erfc(x) = 2 - erfc(|x|), with the 2 scaled
    // by exp(x^2) in this branch.
    if (x < 0.0) value = 2.0 * std::exp(x * x) - value;
    return value;
  }
  value = std::exp(-x * x) * value;
  if (x < 0.0) value = 2.0 - value;
  return value;
}

// ---- Gamma-related functions -----------------------------------------------

// 1/Gamma(a + 1) - 1 for -0.5 <= a <= 1.5.
double gam1(double a) {
  using namespace coef;
  // t is a for a <= 0.5 and a - 1 above, which keeps it within [-0.5, 0.5]: a = 1.3 gives t = 0.3.
  double t = a;
  const double d = a - 0.5;
  if (d > 0.0) t = d - 0.5;
  // a = 0 and a = 1 are exact zeros, because Gamma(1) = Gamma(2) = 1. The other branches keep t or
  // a as a factor, so relative accuracy holds near these zeros.
  if (t == 0.0) return 0.0;
  if (t > 0.0) {
    const double top = (((((GAM1_P[6] * t + GAM1_P[5]) * t + GAM1_P[4]) * t + GAM1_P[3]) * t + GAM1_P[2]) * t +
                        GAM1_P[1]) * t + GAM1_P[0];
    const double bot = (((GAM1_Q[4] * t + GAM1_Q[3]) * t + GAM1_Q[2]) * t + GAM1_Q[1]) * t + 1.0;
    const double w = top / bot;
    // For a > 0.5 the fit is for 1/Gamma(1 + t) = 1 + t w. Dividing by a = 1 + t and subtracting 1
    // gives t (w - 1) / a.
    if (d > 0.0) return (t / a) * ((w - 0.5) - 0.5);
    return a * w;
  }
  const double top = (((((((GAM1_R[8] * t + GAM1_R[7]) * t + GAM1_R[6]) * t + GAM1_R[5]) * t + GAM1_R[4]) * t +
                         GAM1_R[3]) * t + GAM1_R[2]) * t + GAM1_R[1]) * t + GAM1_R[0];
  const double bot = (GAM1_S2 * t + GAM1_S1) * t + 1.0;
  const double w = top / bot;
  if (d > 0.0) return t * w / a;
  return a * ((w + 0.5) + 0.5);
}

// ln Gamma(1 + a) for -0.2 <= a <= 1.25.
double gamln1(double a) {
  using namespace coef;
  // Each branch factors out one zero of ln Gamma(1 + a): a itself near 0, and x = a - 1 near 1.
  // The result keeps its relative accuracy there.
  if (a < 0.6) {
    const double w = ((((((GAMLN1_P6 * a + GAMLN1_P5) * a + GAMLN1_P4) * a + GAMLN1_P3) * a + GAMLN1_P2) * a +
                       GAMLN1_P1) * a + GAMLN1_P0) /
                     ((((((GAMLN1_Q6 * a + GAMLN1_Q5) * a + GAMLN1_Q4) * a + GAMLN1_Q3) * a + GAMLN1_Q2) * a +
                       GAMLN1_Q1) * a + 1.0);
    return -a * w;
  }
  const double x = (a - 0.5) - 0.5;
  const double w = (((((GAMLN1_R5 * x + GAMLN1_R4) * x + GAMLN1_R3) * x + GAMLN1_R2) * x + GAMLN1_R1) * x + GAMLN1_R0) /
                   (((((GAMLN1_S5 * x + GAMLN1_S4) * x + GAMLN1_S3) * x + GAMLN1_S2) * x + GAMLN1_S1) * x + 1.0);
  return x * w;
}

// ln Gamma(a), a > 0.
double gamln(double a) {
  using namespace coef;
  // Uses Gamma(a) = Gamma(1 + a) / a to stay inside the range of gamln1.
  if (a <= 0.8) return gamln1(a) - std::log(a);
  if (a <= 2.25) return gamln1((a - 0.5) - 0.5);
  if (a < 10.0) {
    // Steps a down into [1.25, 2.25) and collects the factors in w. a = 5.5 gives n = 4, t = 1.5
    // and w = 4.5 * 3.5 * 2.5 * 1.5 = 59.0625.
    const int n = static_cast<int>(a - 1.25);
    double t = a, w = 1.0;
    for (int i = 1; i <= n; ++i) {
      t = t - 1.0;
      w = t * w;
    }
    return gamln1(t - 1.0) + std::log(w);
  }
  const double t = (1.0 / a) * (1.0 / a);
  const double w = (((((GAMLN_C5 * t + GAMLN_C4) * t + GAMLN_C3) * t + GAMLN_C2) * t + GAMLN_C1) * t + GAMLN_C0) / a;
  return (GAMLN_D + w) + (a - 0.5) * (std::log(a) - 1.0);
}

// Sums s_n = (1 - x^n)/(1 - x) and del(b) - del(a + b) of the Stirling
// correction, with t = (1/b)^2 and c/b as the outer factor.
double del_difference(double x, double c, double b) {
  using namespace coef;
  // Callers pass x = b/(a + b) and c = 1 - x = a/(a + b). Each power difference 1 - x^n is then c
  // times s_n, so the small difference for a much smaller than b is not formed by subtraction.
  const double x2 = x * x;
  const double s3 = 1.0 + (x + x2);
  const double s5 = 1.0 + (x + x2 * s3);
  const double s7 = 1.0 + (x + x2 * s5);
  const double s9 = 1.0 + (x + x2 * s7);
  const double s11 = 1.0 + (x + x2 * s9);
  const double t = (1.0 / b) * (1.0 / b);
  const double w = ((((BCORR_C5 * s11 * t + BCORR_C4 * s9) * t + BCORR_C3 * s7) * t + BCORR_C2 * s5) * t +
                    BCORR_C1 * s3) * t + BCORR_C0;
  return w * (c / b);
}

// ln(Gamma(b) / Gamma(a + b)) for b >= 8.
double algdiv(double a, double b) {
  double h, c, x, d;
  // Both branches give x = b/(a + b) and c = a/(a + b), always from the ratio that is at most 1. d
  // is a + b - 0.5.
  if (a > b) {
    h = b / a;
    c = 1.0 / (1.0 + h);
    x = h / (1.0 + h);
    d = a + (b - 0.5);
  } else {
    h = a / b;
    c = h / (1.0 + h);
    x = 1.0 / (1.0 + h);
    d = b + (a - 0.5);
  }
  const double w = del_difference(x, c, b);
  const double u = d * alnrel(a / b);
  const double v = a * (std::log(b) - 1.0);
  // The smaller of the two large terms is subtracted first, which limits the cancellation.
  if (u > v) return (w - v) - u;
  return (w - u) - v;
}

// del(a0) + del(b0) - del(a0 + b0) for a0, b0 >= 8.
double bcorr(double a0, double b0) {
  using namespace coef;
  const double a = std::min(a0, b0);
  const double b = std::max(a0, b0);
  const double h = a / b;
  const double c = h / (1.0 + h);
  const double x = 1.0 / (1.0 + h);
  const double w = del_difference(x, c, b);
  const double t = (1.0 / a) * (1.0 / a);
  // The smaller argument a contributes its own series; w already holds del(b) - del(a + b).
  return (((((BCORR_C5 * t + BCORR_C4) * t + BCORR_C3) * t + BCORR_C2) * t + BCORR_C1) * t + BCORR_C0) / a + w;
}

// ln Gamma(a + b) for 1 <= a, b <= 2.
double gsumln(double a, double b) {
  // x = a + b - 2 lies in [0, 2]. Gamma(2 + x) is reduced by zero, one or two factors so that the
  // argument of gamln1 stays between 0.25 and 1.25, or in [0, 0.25] plus 1 in the first branch.
  const double x = a + b - 2.0;
  if (x <= 0.25) return gamln1(1.0 + x);
  if (x <= 1.25) return gamln1(x) + alnrel(x);
  return gamln1(x - 1.0) + std::log(x * (1.0 + x));
}

// ln Beta(a0, b0).
double betaln(double a0, double b0) {
  const double e = coef::BETALN_E;
  double a = std::min(a0, b0);
  double b = std::max(a0, b0);
  // Both arguments are large: the Stirling terms are combined analytically, so large ln Gamma
  // values are not subtracted from each other.
  if (a >= 8.0) {
    const double w = bcorr(a, b);
    const double h = a / b;
    const double c = h / (1.0 + h);
    const double u = -(a - 0.5) * std::log(c);
    const double v = b * alnrel(h);
    if (u > v) return (((-0.5 * std::log(b) + e) + w) - v) - u;
    return (((-0.5 * std::log(b) + e) + w) - u) - v;
  }
  if (a < 1.0) {
    if (b < 8.0) return gamln(a) + (gamln(b) - gamln(a + b));
    return gamln(a) + algdiv(a, b);
  }
  // 1 <= a < 8.
  double w;
  // If neither return applies, b lies between 2 and 8 and w = 0 goes on to the reduction of b.
  if (a <= 2.0) {
    if (b <= 2.0) return gamln(a) + gamln(b) - gsumln(a, b);
    w = 0.0;
    if (b >= 8.0) return gamln(a) + algdiv(a, b);
  } else if (b > 1000.0) {
    // Reduction of a when b > 1000.
    const int n = static_cast<int>(a - 1.0);
    w = 1.0;
    for (int i = 1; i <= n; ++i) {
      a = a - 1.0;
      // The factor (a/b) / (1 + a/b) is used without its 1/b; the return below subtracts n ln b
      // instead, which keeps the product from becoming tiny.
      w = w * (a / (1.0 + a / b));
    }
    return (std::log(w) - n * std::log(b)) + (gamln(a) + algdiv(a, b));
  } else {
    // Reduction of a when b <= 1000.
    const int n = static_cast<int>(a - 1.0);
    w = 1.0;
    for (int i = 1; i <= n; ++i) {
      a = a - 1.0;
      const double h = a / b;
      // Each step uses B(a + 1, b) = B(a, b) a / (a + b). For a = 3.5 and b = 4 the factors are
      // 2.5/6.5 and 1.5/5.5, leaving a = 1.5.
      w = w * (h / (1.0 + h));
    }
    w = std::log(w);
    if (b >= 8.0) return w + gamln(a) + algdiv(a, b);
  }
  // Reduction of b when b < 8.
  const int n = static_cast<int>(b - 1.0);
  // b comes down to [1, 2) in the same way. a is in [1, 2] by now, so gsumln gets arguments within
  // its range.
  double z = 1.0;
  for (int i = 1; i <= n; ++i) {
    b = b - 1.0;
    z = z * (b / (a + b));
  }
  return w + std::log(z) + (gamln(a) + (gamln(b) - gsumln(a, b)));
}

// Digamma function; 0 where it cannot be computed.
double psi(double xx) {
  using namespace coef;
  // The minimum is the largest int, which makes the cast of w to int below valid.
  const double xmax1 = std::min(static_cast<double>(ipmpar(3)), 1.0 / dpmpar(1));
  const double xsmall = 1e-9;
  double x = xx;
  double aug = 0.0;
  if (x < 0.5) {
    // Reflection psi(1 - x) = psi(x) + pi cot(pi x).
    if (std::fabs(x) <= xsmall) {
      if (x == 0.0) return 0.0;
      // Near zero pi cot(pi x) is 1/x to working precision.
      aug = -1.0 / x;
    } else {
      double w = -x;
      double sgn = PSI708_PIOV4;
      if (w <= 0.0) {
        w = -w;
        sgn = -sgn;
      }
      if (!(w < xmax1)) return 0.0;
      int nq = static_cast<int>(w);
      w = w - static_cast<double>(nq);
      // The whole part drops out because the cotangent has period 1 in x. nq is then the quarter
      // (0 to 3) that holds the fraction, and w the position within it.
      nq = static_cast<int>(w * 4.0);
      w = 4.0 * (w - static_cast<double>(nq) * 0.25);
      int n = nq / 2;
      if (n + n != nq) w = 1.0 - w;
      const double z = PSI708_PIOV4 * w;
      int m = n / 2;
      if (m + m != n) sgn = -sgn;
      n = (nq + 1) / 2;
      m = n / 2;
      m = m + m;
      // Picks cotangent or tangent so that z stays within [0, pi/4]. For x = 0.25, nq = 1 and w
      // becomes 1, so the tangent branch gives aug = -pi, which is -pi cot(pi/4).
      if (m == n) {
        // x is a non-positive integer, a pole of the function.
        if (z == 0.0) return 0.0;
        aug = sgn * ((std::cos(z) / std::sin(z)) * 4.0);
      } else {
        aug = sgn * ((std::sin(z) / std::cos(z)) * 4.0);
      }
    }
    x = 1.0 - x;
  }
  if (x <= 3.0) {
    double den = x;
    double upper = PSI708_P1[0] * x;
    for (int i = 1; i <= 5; ++i) {
      den = (den + PSI708_Q1[i - 1]) * x;
      upper = (upper + PSI708_P1[i]) * x;
    }
    den = (upper + PSI708_P1[6]) / (den + PSI708_Q1[5]);
    // The factor x - PSI708_DX0 is taken out so that the value keeps its relative accuracy where
    // psi crosses zero.
    const double xmx0 = x - PSI708_DX0;
    return den * xmx0 + aug;
  }
  if (x >= xmax1) return aug + std::log(x);
  const double w = 1.0 / (x * x);
  double den = w;
  double upper = PSI708_P2[0] * w;
  for (int i = 1; i <= 3; ++i) {
    den = (den + PSI708_Q2[i - 1]) * w;
    upper = (upper + PSI708_P2[i]) * w;
  }
  aug = upper / (den + PSI708_Q2[3]) - 0.5 / x + aug;
  return aug + std::log(x);
}

// 1 + gam1 of a + b - 1 over a + b (a + b > 1), or of a + b (a + b <= 1):
// 1/Gamma(a + b) times (a + b) in either case.
double inv_gamma_apb(double a, double b) {
  const double apb = a + b;
  // Both forms equal 1/Gamma(1 + a + b); the split keeps the argument of gam1 at 1 or below for
  // sums up to 2. For a + b = 1.4 it is (1/Gamma(1.4)) / 1.4 = 1/Gamma(2.4).
  if (apb > 1.0) return (1.0 + gam1(a + b - 1.0)) / apb;
  return 1.0 + gam1(apb);
}

// ---- The factor x^a y^b / Beta(a, b) ------------------------------------------

// exp(mu) x^a y^b / Beta(a, b); with use_mu false, the plain factor with its
// shortcut for x = 0 or y = 0.
double brcomp_common(int mu, bool use_mu, double a, double b, double x, double y) {
  const double cnst = coef::BRCOMP_CONST;
  // mu is joined to the exponent before exponentiation, so a factor that would underflow alone can
  // still be represented.
  auto ex = [&](double s) { return use_mu ? esum(mu, s) : std::exp(s); };
  if (!use_mu && (x == 0.0 || y == 0.0)) return 0.0;
  const double a0 = std::min(a, b);
  if (a0 < 8.0) {
    double lnx, lny;
    // The logarithm of the variable near 1 is taken from the small one. With x = 1e-20, y rounds
    // to 1 and log(y) would be 0, while alnrel(-x) gives -1e-20.
    if (x <= 0.375) {
      lnx = std::log(x);
      lny = alnrel(-x);
    } else if (y <= 0.375) {
      lnx = alnrel(-y);
      lny = std::log(y);
    } else {
      lnx = std::log(x);
      lny = std::log(y);
    }
    double z = a * lnx + b * lny;
    if (a0 >= 1.0) {
      z = z - betaln(a, b);
      return ex(z);
    }
    double b0 = std::max(a, b);
    if (b0 >= 8.0) {
      const double u = gamln1(a0) + algdiv(a0, b0);
      // 1/Gamma(a0) is written as a0 / Gamma(1 + a0), which stays accurate as a0 goes to 0.
      return a0 * ex(z - u);
    }
    if (b0 <= 1.0) {
      const double e = ex(z);
      if (e == 0.0) return 0.0;
      const double zz = inv_gamma_apb(a, b);
      const double c = (1.0 + gam1(a)) * (1.0 + gam1(b)) / zz;
      // a0 / (1 + a0/b0) equals a0 b0 / (a0 + b0), formed without the product of two small
      // numbers.
      return e * (a0 * c) / (1.0 + a0 / b0);
    }
    // 1 < b0 < 8.
    double u = gamln1(a0);
    // b0 = 4.5 gives n = 3 and steps down to 1.5; the later subtraction of 1 leaves 0.5, inside
    // the range of gam1.
    const int n = static_cast<int>(b0 - 1.0);
    if (n >= 1) {
      double c = 1.0;
      for (int i = 1; i <= n; ++i) {
        b0 = b0 - 1.0;
        c = c * (b0 / (a0 + b0));
      }
      u = std::log(c) + u;
    }
    z = z - u;
    b0 = b0 - 1.0;
    const double t = inv_gamma_apb(a0, b0);
    return a0 * ex(z) * (1.0 + gam1(b0)) / t;
  }
  // a, b >= 8: work relative to the mode.
  double h, x0, y0, lambda;
  // x0 = a/(a + b) and y0 = b/(a + b), built from the ratio that is at most 1. Both forms of
  // lambda are equal when x + y = 1.
  if (a <= b) {
    h = a / b;
    x0 = h / (1.0 + h);
    y0 = 1.0 / (1.0 + h);
    lambda = a - (a + b) * x;
  } else {
    h = b / a;
    x0 = 1.0 / (1.0 + h);
    y0 = h / (1.0 + h);
    lambda = (a + b) * y - b;
  }
  // e is x/x0 - 1, so u = e - ln(x/x0). rlog1 avoids the cancellation close to x0; farther out the
  // logarithm is taken directly. v does the same for y.
  double e = -lambda / a;
  const double u = (std::fabs(e) > 0.6) ? e - std::log(x / x0) : rlog1(e);
  e = lambda / b;
  const double v = (std::fabs(e) > 0.6) ? e - std::log(y / y0) : rlog1(e);
  const double z = ex(-(a * u + b * v));
  return cnst * std::sqrt(b * x0) * z * std::exp(-bcorr(a, b));
}

double brcomp(double a, double b, double x, double y) { return brcomp_common(0, false, a, b, x, y); }

double brcmp1(int mu, double a, double b, double x, double y) { return brcomp_common(mu, true, a, b, x, y); }

// ---- Series and expansions ------------------------------------------------------

// I_x(a, b) for b < min(eps, eps a) and x <= 0.5.
double fpser(double a, double b, double x, double eps) {
  double value = 1.0;
  // For smaller a, x^a is taken as 1.
  if (a > 1e-3 * eps) {
    const double t = a * std::log(x);
    if (t < dxparg(1)) return 0.0;
    value = std::exp(t);
  }
  // 1/Beta(a, b) is about b here.
  value = (b / a) * value;
  // The sum is multiplied by a at the end, so its tolerance is divided by a.
  const double tol = eps / a;
  double an = a + 1.0;
  double t = x;
  double s = t / an;
  double c;
  do {
    an = an + 1.0;
    t = x * t;
    c = t / an;
    s = s + c;
  } while (std::fabs(c) > tol);
  return value * (1.0 + a * s);
}

// 1 - I_x(a, b) for a <= min(eps, eps b), b x <= 1 and x <= 0.5.
double apser(double a, double b, double x, double eps) {
  const double g = coef::APSER_G;
  const double bx = b * x;
  double t = x - bx;
  double c;
  // For very large b, psi(b) is replaced by ln b, which merges with ln x into ln(bx).
  if (b * eps <= 2e-2) c = std::log(x) + psi(b) + g + t;
  else c = std::log(bx) + g + t;
  const double tol = 5.0 * eps * std::fabs(c);
  double j = 1.0, s = 0.0, aj;
  do {
    j = j + 1.0;
    // t starts as x(1 - b) and gains the factor x(1 - b/j), the coefficient of the power series.
    t = t * (x - bx / j);
    aj = t / j;
    s = s + aj;
  } while (std::fabs(aj) > tol);
  return -a * (c + s);
}

// Power series for I_x(a, b), for b <= 1 or b x <= 0.7.
double bpser(double a, double b, double x, double eps) {
  if (x == 0.0) return 0.0;
  double value;
  const double a0 = std::min(a, b);
  // The four cases that follow all form x^a / (a Beta(a, b)), choosing the gamma routines whose
  // range fits the two parameters.
  if (a0 >= 1.0) {
    const double z = a * std::log(x) - betaln(a, b);
    value = std::exp(z) / a;
  } else {
    double b0 = std::max(a, b);
    if (b0 >= 8.0) {
      const double u = gamln1(a0) + algdiv(a0, b0);
      const double z = a * std::log(x) - u;
      value = (a0 / a) * std::exp(z);
    } else if (b0 > 1.0) {
      double u = gamln1(a0);
      const int m = static_cast<int>(b0 - 1.0);
      if (m >= 1) {
        double c = 1.0;
        for (int i = 1; i <= m; ++i) {
          b0 = b0 - 1.0;
          c = c * (b0 / (a0 + b0));
        }
        u = std::log(c) + u;
      }
      const double z = a * std::log(x) - u;
      b0 = b0 - 1.0;
      const double t = inv_gamma_apb(a0, b0);
      value = std::exp(z) * (a0 / a) * (1.0 + gam1(b0)) / t;
    } else {
      value = std::pow(x, a);
      if (value == 0.0) return value;
      const double apb = a + b;
      const double z = inv_gamma_apb(a, b);
      const double c = (1.0 + gam1(a)) * (1.0 + gam1(b)) / z;
      value = value * c * (b / apb);
    }
  }
  // With a this small the sum, which carries the factor a, cannot change the result.
  if (value == 0.0 || a <= 0.1 * eps) return value;
  double sum = 0.0, n = 0.0, c = 1.0, w;
  const double tol = eps / a;
  do {
    n = n + 1.0;
    // c is the product of (1 - b/j) times x^n. For b = 1 it is zero at the first term, the sum
    // ends and the result is x^a.
    c = c * (0.5 + (0.5 - b / n)) * x;
    w = c / (a + n);
    sum = sum + w;
  } while (std::fabs(w) > tol);
  return value * (1.0 + a * sum);
}

// I_x(a, b) - I_x(a + n, b), n a positive integer.
double bup(double a, double b, double x, double y, int n, double eps) {
  const double apb = a + b;
  const double ap1 = a + 1.0;
  int mu = 0;
  double d = 1.0;
  // When b is large against a the terms can grow far above the first one. The prefactor is then
  // scaled up by exp(mu), with mu = 708, and d starts at exp(-708) to cancel it, so an
  // underflowing prefactor does not wipe out the sum.
  if (n != 1 && a >= 1.0 && apb >= 1.1 * ap1) {
    mu = static_cast<int>(std::fabs(dxparg(1)));
    const int k = static_cast<int>(dxparg(0));
    if (k < mu) mu = k;
    d = std::exp(-static_cast<double>(mu));
  }
  double value = brcmp1(mu, a, b, x, y) / a;
  if (n == 1 || value == 0.0) return value;
  const int nm1 = n - 1;
  double w = d;
  // k: index of the largest term.
  int k = 0;
  if (b > 1.0) {
    if (y <= 1e-4) {
      k = nm1;
    } else {
      // Terms grow while (apb + l) x > ap1 + l, that is up to about i = r. For a = 2, b = 10 and x
      // = y = 0.5, r is 7: the factor at l = 6 is exactly 1 and at l = 7 it is 0.95.
      const double r = (b - 1.0) * x / y - a;
      if (r >= 1.0) k = (r >= static_cast<double>(nm1)) ? nm1 : static_cast<int>(r);
    }
  }
  // Increasing terms of the series.
  for (int i = 1; i <= k; ++i) {
    const double l = i - 1;
    d = ((apb + l) / (ap1 + l)) * x * d;
    w = w + d;
  }
  // Remaining terms.
  if (k < nm1) {
    for (int i = k + 1; i <= nm1; ++i) {
      const double l = i - 1;
      d = ((apb + l) / (ap1 + l)) * x * d;
      w = w + d;
      // The stopping test is applied only past the largest term; among the growing terms a small d
      // would not mean convergence.
      if (d <= eps * w) break;
    }
  }
  return value * w;
}

// Continued fraction for I_x(a, b), a, b > 1, lambda = (a + b) y - b.
double bfrac(double a, double b, double x, double y, double lambda, double eps) {
  const double f = brcomp(a, b, x, y);
  // The prefactor underflowed, so the fraction cannot change the result.
  if (f == 0.0) return 0.0;
  const double c = 1.0 + lambda;
  const double c0 = b / a;
  const double c1 = 1.0 + 1.0 / a;
  const double yp1 = y + 1.0;
  double n = 0.0, p = 1.0, s = a + 1.0;
  double an = 0.0, bn = 1.0, anp1 = 1.0, bnp1 = c / c1;
  // lambda >= 0 makes c at least 1, so the first convergent divides by a positive number.
  double r = c1 / c;
  for (;;) {
    n = n + 1.0;
    double t = n / a;
    const double w = n * (b - n) * x;
    double e = a / s;
    const double alpha = (p * (p + c0) * e * e) * (w * x);
    e = (1.0 + t) / (c1 + t + t);
    const double beta = n + w / s + e * (c + n * yp1);
    p = 1.0 + t;
    s = s + 2.0;
    t = alpha * an + beta * anp1;
    an = anp1;
    anp1 = t;
    t = alpha * bn + beta * bnp1;
    bn = bnp1;
    bnp1 = t;
    const double r0 = r;
    r = anp1 / bnp1;
    if (std::fabs(r - r0) <= eps * r) break;
    // Dividing all four values by bnp1 leaves the ratios unchanged and keeps the recurrence from
    // overflowing.
    an = an / bnp1;
    bn = bn / bnp1;
    anp1 = r;
    bnp1 = 1.0;
  }
  return f * r;
}

// Incomplete gamma ratios P(a, x) and Q(a, x) for a <= 1, with
// r = exp(-x) x^a / Gamma(a).
void grat1(double a, double x, double r, double& p, double& q, double eps) {
  if (a * x == 0.0) {
    // One argument is zero. x = 0 gives P = 0, while a = 0 with x > 0 gives P = 1.
    if (x <= a) {
      p = 0.0;
      q = 1.0;
    } else {
      p = 1.0;
      q = 0.0;
    }
    return;
  }
  // For a = 0.5 the ratios are erf and erfc of sqrt(x). The cut at x = 0.25 is sqrt(x) = 0.5,
  // where those routines also change method.
  if (a == 0.5) {
    if (x < 0.25) {
      p = erf(std::sqrt(x));
      q = 0.5 + (0.5 - p);
    } else {
      q = erfc1(0, std::sqrt(x));
      p = 0.5 + (0.5 - q);
    }
    return;
  }
  if (x < 1.1) {
    // Taylor series for P(a, x)/x^a.
    double an = 3.0, c = x, sum = x / (a + 3.0), t;
    const double tol = 0.1 * eps / (a + 1.0);
    do {
      an = an + 1.0;
      c = -c * (x / an);
      t = c / (a + an);
      sum = sum + t;
    } while (std::fabs(t) > tol);
    const double j = a * x * ((sum / 6.0 - 0.5 / (a + 2.0)) * x + 1.0 / (a + 1.0));
    const double z = a * std::log(x);
    const double h = gam1(a);
    const double g = 1.0 + h;
    // Decides which ratio is computed first. If P is likely to be near 1, forming Q as 1 - P would
    // lose digits, so Q gets its own formula below.
    const bool direct = (x >= 0.25) ? !(a < x / 2.59) : !(z > -0.13394);
    if (direct) {
      const double w = std::exp(z);
      p = w * g * (0.5 + (0.5 - j));
      q = 0.5 + (0.5 - p);
      return;
    }
    const double l = rexp(z);
    const double w = 0.5 + (0.5 + l);
    // This is 1 - w g (1 - j) written with l = w - 1 and h = g - 1, so the leading ones cancel
    // exactly.
    q = (w * j - l) * g - h;
    // Rounding can push a tiny Q below zero; it is set to its limit.
    if (q < 0.0) {
      p = 1.0;
      q = 0.0;
      return;
    }
    p = 0.5 + (0.5 - q);
    return;
  }
  // Continued fraction for Q(a, x).
  double a2nm1 = 1.0, a2n = 1.0, b2nm1 = x, b2n = x + (1.0 - a), c = 1.0;
  double am0, an0;
  do {
    // Each pass advances the fraction by two steps, and the loop ends when the two successive
    // convergents agree to eps.
    a2nm1 = x * a2n + c * a2nm1;
    b2nm1 = x * b2n + c * b2nm1;
    am0 = a2nm1 / b2nm1;
    c = c + 1.0;
    const double cma = c - a;
    a2n = a2nm1 + cma * a2n;
    b2n = b2nm1 + cma * b2n;
    an0 = a2n / b2n;
  } while (std::fabs(an0 - am0) >= eps * an0);
  q = r * an0;
  p = 0.5 + (0.5 - q);
}

// Asymptotic expansion for I_x(a, b) when a is larger than b (a >= 15,
// b <= 1); the result is added to w. ierr is 1 when the expansion cannot be
// used (w unchanged).
void bgrat(double a, double b, double x, double y, double& w, double eps, int& ierr) {
  double c[31], d[31];
  const double bm1 = (b - 0.5) - 0.5;
  const double nu = a + 0.5 * bm1;
  // y is 1 - x, so alnrel(-y) keeps the digits of ln x when x is close to 1.
  const double lnx = (y > 0.375) ? std::log(x) : alnrel(-y);
  const double z = -nu * lnx;
  if (b * z == 0.0) {
    ierr = 1;
    return;
  }
  // r = exp(-z) z^b / Gamma(b).
  double r = b * (1.0 + gam1(b)) * std::exp(b * std::log(z));
  // The two exponentials together are exp(-z), since z = -nu ln x and nu = a + (b - 1)/2.
  r = r * std::exp(a * lnx) * std::exp(0.5 * bm1 * lnx);
  double u = algdiv(b, a) + b * std::log(nu);
  u = r * std::exp(-u);
  if (u == 0.0) {
    ierr = 1;
    return;
  }
  double p, q;
  grat1(b, z, r, p, q, eps);
  const double v = 0.25 * (1.0 / nu) * (1.0 / nu);
  const double t2 = 0.25 * lnx * lnx;
  // The amount already in w, expressed in units of u. The stopping test compares terms with the
  // whole total, so w must hold a valid value on entry, zero included.
  const double l = w / u;
  double j = q / r;
  double sum = j;
  double t = 1.0, cn = 1.0, n2 = 0.0;
  for (int n = 1; n <= 30; ++n) {
    const double bp2n = b + n2;
    j = (bp2n * (bp2n + 1.0) * j + (z + bp2n + 1.0) * t) * v;
    n2 = n2 + 2.0;
    t = t * t2;
    // cn runs through 1/(2n + 1)!: 1/6, then 1/120.
    cn = cn / (n2 * (n2 + 1.0));
    c[n] = cn;
    double s = 0.0;
    if (n > 1) {
      double coef_b = b - n;
      for (int i = 1; i <= n - 1; ++i) {
        // d[n] depends on all earlier c and d, which is why both are kept in arrays; index 30 is
        // the last one used.
        s = s + coef_b * c[i] * d[n - i];
        coef_b = coef_b + b;
      }
    }
    d[n] = bm1 * cn + s / n;
    const double dj = d[n] * j;
    sum = sum + dj;
    if (sum <= 0.0) {
      ierr = 1;
      return;
    }
    if (std::fabs(dj) <= eps * (sum + l)) break;
  }
  ierr = 0;
  w = w + u * sum;
}

// Asymptotic expansion for I_x(a, b) for large a and b (lambda >= 0).
double basym(double a, double b, double lambda, double eps) {
  // Must be even: terms are taken in pairs n and n + 1, so the highest index is NUM + 1 and the
  // arrays need NUM + 2 places.
  constexpr int NUM = 20;
  const double e0 = coef::BASYM_E0, e1 = coef::BASYM_E1;
  double a0[NUM + 2], b0[NUM + 2], c[NUM + 2], d[NUM + 2];
  double h, r0, r1, w0;
  if (a < b) {
    h = a / b;
    r0 = 1.0 / (1.0 + h);
    r1 = (b - a) / b;
    w0 = 1.0 / std::sqrt(a * (1.0 + h));
  } else {
    h = b / a;
    r0 = 1.0 / (1.0 + h);
    r1 = (b - a) / a;
    w0 = 1.0 / std::sqrt(b * (1.0 + h));
  }
  // Exponent of the leading factor. It is zero for lambda = 0 and grows with the distance from the
  // mean.
  const double f = a * rlog1(-lambda / a) + b * rlog1(lambda / b);
  const double t = std::exp(-f);
  if (t == 0.0) return 0.0;
  const double z0 = std::sqrt(f);
  const double z = 0.5 * (z0 / e1);
  const double z2 = f + f;

  a0[1] = (2.0 / 3.0) * r1;
  c[1] = -0.5 * a0[1];
  d[1] = -c[1];
  // The scaled erfc is used because exp(-f) is already held in t; the plain one could underflow
  // for large z0.
  double j0 = (0.5 / e0) * erfc1(1, z0);
  double j1 = e1;
  double sum = j0 + d[1] * w0 * j1;

  double s = 1.0, hn = 1.0, w = w0, znm1 = z, zn = z2;
  const double h2 = h * h;
  for (int n = 2; n <= NUM; n += 2) {
    hn = h2 * hn;
    // Even coefficients use the running power hn, odd ones the running sum s, so hn must be added
    // to s between the two.
    a0[n] = 2.0 * r0 * (1.0 + h * hn) / (n + 2.0);
    const int np1 = n + 1;
    s = s + hn;
    a0[np1] = 2.0 * r1 * s / (n + 3.0);
    for (int i = n; i <= np1; ++i) {
      const double r = -0.5 * (i + 1.0);
      b0[1] = r * a0[1];
      for (int m = 2; m <= i; ++m) {
        double bsum = 0.0;
        // b0[m] needs b0[1] to b0[m - 1] for the same r, so the whole table is rebuilt for each i.
        for (int jj = 1; jj <= m - 1; ++jj) bsum = bsum + (jj * r - (m - jj)) * a0[jj] * b0[m - jj];
        b0[m] = r * a0[m] + bsum / m;
      }
      c[i] = b0[i] / (i + 1.0);
      double dsum = 0.0;
      // d[i] follows from all earlier d and from c up to i, so c[i] must be set first.
      for (int jj = 1; jj <= i - 1; ++jj) dsum = dsum + d[i - jj] * c[jj];
      d[i] = -(dsum + c[i]);
    }
    j0 = e1 * znm1 + (n - 1.0) * j0;
    j1 = e1 * zn + n * j1;
    znm1 = z2 * znm1;
    zn = z2 * zn;
    w = w0 * w;
    const double t0 = d[n] * w * j0;
    w = w0 * w;
    const double t1 = d[np1] * w * j1;
    sum = sum + (t0 + t1);
    // Both terms of the pair are tested together, since one of them alone may be small by chance;
    // r1, for example, is zero for a = b.
    if (std::fabs(t0) + std::fabs(t1) <= eps * sum) break;
  }
  const double u = std::exp(-bcorr(a, b));
  return e0 * t * u * sum;
}

}  // namespace inc_beta

// Sets w to I_x(a, b) and w1 to 1 - w. The caller passes y = 1 - x separately, so that a value of
// x near 1 does not cost the digits of y. ierr is 0 on success and 1 to 7 for rejected arguments,
// which leave w and w1 at 0.
void bratio(double a, double b, double x, double y, double& w, double& w1, int& ierr) {
  using namespace inc_beta;
  double eps = dpmpar(1);
  w = 0.0;
  w1 = 0.0;
  // The checks are written so that an argument that is not a number fails
  // them (the series below would not terminate on it); an infinite a or b is
  // refused the same way.
  if (!(a >= 0.0 && b >= 0.0 && std::isfinite(a) && std::isfinite(b))) {
    ierr = 1;
    return;
  }
  if (a == 0.0 && b == 0.0) {
    ierr = 2;
    return;
  }
  if (!(x >= 0.0 && x <= 1.0)) {
    ierr = 3;
    return;
  }
  if (!(y >= 0.0 && y <= 1.0)) {
    ierr = 4;
    return;
  }
  // The sum x + y may differ from 1 by at most about 6.7e-16. Subtracting the halves first avoids
  // rounding in x + y.
  const double z = ((x - 0.5) - 0.5) + y;
  if (std::fabs(z) > 3.0 * eps) {
    ierr = 5;
    return;
  }
  ierr = 0;
  if (x == 0.0) {
    // With x = 0 and a = 0 the two limits disagree, so no value is given; y = 0 with b = 0 is the
    // mirror case.
    if (a == 0.0) {
      ierr = 6;
      return;
    }
    w = 0.0;
    w1 = 1.0;
    return;
  }
  if (y == 0.0) {
    if (b == 0.0) {
      ierr = 7;
      return;
    }
    w = 1.0;
    w1 = 0.0;
    return;
  }
  // x and y are both non-zero from here on, so a zero parameter puts the whole mass at one end.
  if (a == 0.0) {
    w = 1.0;
    w1 = 0.0;
    return;
  }
  if (b == 0.0) {
    w = 0.0;
    w1 = 1.0;
    return;
  }
  eps = std::max(eps, 1e-15);
  // With both parameters tiny the mass sits at the two ends, whatever x is: a = 1e-20 and b =
  // 3e-20 give w = 0.75.
  if (std::max(a, b) < 1e-3 * eps) {
    w = b / (a + b);
    w1 = a / (a + b);
    return;
  }

  bool ind = false;
  double a0 = a, b0 = b, x0 = x, y0 = y;
  // Uses I_x(a, b) = 1 - I_y(b, a). ind records the exchange, which is undone by swapping w and w1
  // at the end.
  auto swap_args = [&]() {
    ind = true;
    a0 = b;
    b0 = a;
    x0 = y;
    y0 = x;
  };
  int ierr1 = 0;
  // Branches: the final w, w1 before the exchange for ind.
  enum class Method { Fpser, Apser, Bpser, BpserSwapped, BupBgrat, Bgrat, Bfrac, Bup2, Basym };
  Method method;
  int n = 0;
  double lambda = 0.0;

  if (std::min(a0, b0) <= 1.0) {
    // a0 <= 1 or b0 <= 1.
    if (x > 0.5) swap_args();
    // The order of the tests matters: the two tiny-parameter cases come first, and the later ones
    // rely on them having been ruled out.
    if (b0 < std::min(eps, eps * a0)) {
      method = Method::Fpser;
    } else if (a0 < std::min(eps, eps * b0) && b0 * x0 <= 1.0) {
      method = Method::Apser;
    } else if (std::max(a0, b0) <= 1.0) {
      if (a0 >= std::min(0.2, b0) || std::pow(x0, a0) <= 0.9) method = Method::Bpser;
      else if (x0 >= 0.3) method = Method::BpserSwapped;
      else {
        // bgrat needs a first parameter of at least 15, so bup raises b0 by 20 beforehand.
        n = 20;
        method = Method::BupBgrat;
      }
    } else {
      if (b0 <= 1.0) method = Method::Bpser;
      else if (x0 >= 0.3) method = Method::BpserSwapped;
      else if (x0 < 0.1 && std::pow(x0 * b0, a0) <= 0.7) method = Method::Bpser;
      else if (b0 > 15.0) method = Method::Bgrat;
      else {
        n = 20;
        method = Method::BupBgrat;
      }
    }
  } else {
    // a0 > 1 and b0 > 1: work on the side of the mean where the smaller tail
    // lies.
    lambda = (a > b) ? (a + b) * y - b : a - (a + b) * x;
    // A negative lambda means x lies above a/(a + b). For a = 3, b = 2, x = 0.8 lambda is -1;
    // after the exchange a0 = 2, b0 = 3, x0 = 0.2 and lambda = 1. b0 x0 = 0.6 selects Bpser, which
    // gives 0.1808, and the final swap returns w = 0.8192.
    if (lambda < 0.0) {
      swap_args();
      lambda = std::fabs(lambda);
    }
    if (b0 < 40.0 && b0 * x0 <= 0.7) method = Method::Bpser;
    else if (b0 < 40.0) method = Method::Bup2;
    else if (a0 > b0) method = (b0 <= 100.0 || lambda > 0.03 * b0) ? Method::Bfrac : Method::Basym;
    else method = (a0 <= 100.0 || lambda > 0.03 * a0) ? Method::Bfrac : Method::Basym;
  }

  switch (method) {
    case Method::Fpser:
      w = fpser(a0, b0, x0, eps);
      w1 = 0.5 + (0.5 - w);
      break;
    case Method::Apser:
      w1 = apser(a0, b0, x0, eps);
      w = 0.5 + (0.5 - w1);
      break;
    case Method::Bpser:
      w = bpser(a0, b0, x0, eps);
      w1 = 0.5 + (0.5 - w);
      break;
    case Method::BpserSwapped:
      // Sums the series for the other tail, so the result goes to w1 and w is its complement.
      w1 = bpser(b0, a0, y0, eps);
      w = 0.5 + (0.5 - w1);
      break;
    case Method::BupBgrat:
      w1 = bup(b0, a0, y0, x0, n, eps);
      // bup gave the difference between b0 and b0 + 20. The raised b0 must be in place before
      // bgrat, which adds the remaining value to w1.
      b0 = b0 + n;
      bgrat(b0, a0, y0, x0, w1, 15.0 * eps, ierr1);
      w = 0.5 + (0.5 - w1);
      break;
    case Method::Bgrat:
      // bgrat adds to its argument, so this relies on w1 having been set to zero at the start.
      bgrat(b0, a0, y0, x0, w1, 15.0 * eps, ierr1);
      w = 0.5 + (0.5 - w1);
      break;
    case Method::Bfrac:
      w = bfrac(a0, b0, x0, y0, lambda, 15.0 * eps);
      w1 = 0.5 + (0.5 - w);
      break;
    case Method::Bup2: {
      // Reduce b0 into (0, 1]; b0 < 40 here.
      n = static_cast<int>(b0);
      b0 = b0 - n;
      // A whole number would leave b0 = 0: 5 becomes n = 4 and b0 = 1, while 5.3 becomes n = 5 and
      // b0 = 0.3. As b0 was above 1, n stays at least 1.
      if (b0 == 0.0) {
        n = n - 1;
        b0 = 1.0;
      }
      // With the arguments exchanged this is I_x0(a0, b0 + n) - I_x0(a0, b0); the code below adds
      // the second value.
      w = bup(b0, a0, y0, x0, n, eps);
      if (x0 <= 0.7) {
        w = w + bpser(a0, b0, x0, eps);
        w1 = 0.5 + (0.5 - w);
        break;
      }
      if (a0 <= 15.0) {
        n = 20;
        // Raises a0 past 15 for bgrat. w then holds both differences, and bgrat adds the last
        // part.
        w = w + bup(a0, b0, x0, y0, n, eps);
        a0 = a0 + n;
      }
      bgrat(a0, b0, x0, y0, w, 15.0 * eps, ierr1);
      w1 = 0.5 + (0.5 - w);
      break;
    }
    case Method::Basym:
      w = basym(a0, b0, lambda, 100.0 * eps);
      w1 = 0.5 + (0.5 - w);
      break;
  }
  // Must come after both values are set, since the cases above work on the exchanged arguments.
  if (ind) std::swap(w, w1);
}

}  // namespace velmor
