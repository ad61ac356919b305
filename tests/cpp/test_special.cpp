// Special functions against R (tables in special_reference.h), closed forms
// and the messages and result codes the routines report.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "bridge_stub.h"
#include "core/special/special.h"
#include "fixtures.h"
#include "special_reference.h"

using namespace velmor;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kPi = 3.14159265358979323846;

double relerr(double got, double want) {
  if (want == 0.0) return std::fabs(got);
  return std::fabs(got / want - 1.0);
}

using fixtures::holds;
using fixtures::messages_of;
constexpr int kNotice = 2, kWarning = 3;  // levels as stored

}  // namespace

// ---- Machine constants and Chebyshev series -----------------------------------

TEST(MachineConstants, SixteenDigitDecimalsAndSingleValues) {
  EXPECT_EQ(d1mach(1), 2.225073858507202e-308);
  EXPECT_NE(d1mach(1), std::numeric_limits<double>::min());
  EXPECT_EQ(d1mach(2), 1.797693134862315e308);
  EXPECT_NE(d1mach(2), std::numeric_limits<double>::max());
  EXPECT_EQ(d1mach(3), 1.110223024625157e-16);
  EXPECT_NE(d1mach(3), std::ldexp(1.0, -53));
  EXPECT_EQ(d1mach(4), std::ldexp(1.0, -52));
  EXPECT_EQ(d1mach(5), 0.3010299956639812);
  EXPECT_EQ(r1mach(1), std::ldexp(1.0, -126));
  EXPECT_EQ(r1mach(2), static_cast<double>(std::numeric_limits<float>::max()));
  EXPECT_EQ(r1mach(3), std::ldexp(1.0, -24));
  EXPECT_EQ(r1mach(4), std::ldexp(1.0, -23));
  EXPECT_EQ(r1mach(5), static_cast<double>(0.30103001f));
  EXPECT_EQ(i1mach(9), 2147483647);
  EXPECT_EQ(i1mach(4), 0);
  EXPECT_EQ(i1mach(14), 53);
}

// Every condition of the shared routines stores exactly its own text, at the
// library's level raised by one (1 -> Notice, 2 -> Warning).
TEST(LibraryMessages, EachConditionStoresItsTextAtItsLevel) {
  static const double cs[3] = {2.0, 3.0, 5.0};
  static const double ones[3] = {1.0, 1.0, 1.0};
  static std::vector<double> many(1001, 0.0);
  struct Case { void (*run)(); int level; const char* text; };
  const Case cases[] = {
      {[] { d1mach(0); }, kWarning, "Matern:D1MACH -- I OUT OF BOUNDS"},
      {[] { d1mach(6); }, kWarning, "Matern:D1MACH -- I OUT OF BOUNDS"},
      {[] { r1mach(6); }, kWarning, "Matern:R1MACH -- I OUT OF BOUNDS"},
      {[] { dcsevl(0.5, cs, 0); }, kWarning, "Matern:DCSEVL  NUMBER OF TERMS LE 0"},
      {[] { dcsevl(0.5, many.data(), 1001); }, kWarning, "Matern:DCSEVL  NUMBER OF TERMS GT 1000"},
      {[] { dcsevl(1.0000000000000002, cs, 3); }, kNotice, "Matern:DCSEVL  X OUTSIDE (-1,+1)"},
      {[] { csevl(0.5, cs, 0); }, kWarning, "Matern:CSEVL   NUMBER OF TERMS LE 0"},
      {[] { csevl(0.5, many.data(), 1001); }, kWarning, "Matern:CSEVL   NUMBER OF TERMS GT 1000"},
      {[] { csevl(-1.5, cs, 3); }, kNotice, "Matern:CSEVL   X OUTSIDE (-1,+1)"},
      {[] { initds(ones, 0, 1e-3f); }, kWarning, "Matern:INITDS  NUMBER OF COEFFICIENTS LT 1"},
      {[] { initds(ones, 3, 1e-3f); }, kWarning, "Matern:INITDS  ETA MAY BE TOO SMALL"},
      {[] { inits(ones, 0, 1e-3); }, kWarning, "Matern:INITS   NUMBER OF COEFFICIENTS LT 1"},
      {[] { inits(ones, 3, 1e-3); }, kWarning, "Matern:INITS   ETA MAY BE TOO SMALL"},
  };
  for (const Case& c : cases) {
    const auto stored = messages_of(c.run);
    ASSERT_EQ(stored.size(), 1u) << c.text;
    EXPECT_EQ(stored[0].level, c.level) << c.text;
    EXPECT_EQ(stored[0].text, c.text);
  }
  testbridge::clear_console();
}

TEST(Chebyshev, ClenshawSumHalvesTheFirstCoefficient) {
  // 0.5*c1 + c2 T1(x) + c3 T2(x) with T1 = x, T2 = 2x^2 - 1.
  const double cs[3] = {2.0, 3.0, 5.0};
  for (double x : {-1.0, -0.3, 0.0, 0.7, 1.0}) {
    const double want = 1.0 + 3.0 * x + 5.0 * (2.0 * x * x - 1.0);
    EXPECT_NEAR(dcsevl(x, cs, 3), want, 1e-14);
    EXPECT_NEAR(csevl(x, cs, 3), want, 1e-14);
  }
}

TEST(Chebyshev, ConditionsLeaveTheRecurrenceRunning) {
  const double cs[3] = {2.0, 3.0, 5.0};
  // The end points are legal.
  EXPECT_TRUE(messages_of([&] { dcsevl(1.0, cs, 3); dcsevl(-1.0, cs, 3); }).empty());
  // Outside [-1, 1] the value is still the recurrence value; with no terms 0.
  const double x = 1.0000000000000002;
  EXPECT_NEAR(dcsevl(x, cs, 3), 1.0 + 3.0 * x + 5.0 * (2.0 * x * x - 1.0), 1e-13);
  EXPECT_EQ(dcsevl(0.5, cs, 0), 0.0);
  EXPECT_EQ(csevl(0.5, cs, 0), 0.0);
}

TEST(Chebyshev, TermCountsAndTheInitdsLine) {
  // Summing |c| from the tail, the count is the index where the sum first
  // exceeds eta.
  const double os[5] = {1.0, 0.5, 1e-3, 1e-9, 1e-12};
  EXPECT_EQ(initds(os, 5, 1e-6f), 3);
  EXPECT_EQ(inits(os, 5, 1e-6), 3);
  EXPECT_EQ(initds(os, 5, 10.0f), 1);  // never exceeded
  EXPECT_EQ(inits(os, 5, 10.0), 1);

  // The last coefficient alone exceeds eta: the count is nos, and only initds
  // writes its line (on the standard output channel, the console bridge).
  const double big[3] = {1.0, 1.0, 1.0};
  testbridge::clear_console();
  EXPECT_EQ(initds(big, 3, 1e-3f), 3);
  EXPECT_NE(testbridge::console().find("INITDS: 3 3"), std::string::npos) << testbridge::console();
  testbridge::clear_console();
  EXPECT_EQ(inits(big, 3, 1e-3), 3);
  EXPECT_EQ(testbridge::console(), "");
}

// ---- Normal tail area --------------------------------------------------------

TEST(Alnorm, AgainstPnormWithSinglePrecisionCoefficients) {
  for (const auto& row : specialref::kNormal) {
    const double x = row[0], up = row[1], lo = row[2];
    const double got_up = alnorm(x, 1), got_lo = alnorm(x, 0);
    // The smaller tail to about 1.2e-7 relative, the larger to 1.2e-8 absolute.
    const double small_want = x >= 0 ? up : lo;
    const double small_got = x >= 0 ? got_up : got_lo;
    if (std::fabs(x) <= 14.66) EXPECT_LT(relerr(small_got, small_want), 1.2e-7) << "x = " << x;
    else EXPECT_EQ(small_got, 0.0) << "x = " << x;
    EXPECT_NEAR(got_up, up, 1.2e-8) << "x = " << x;
    EXPECT_NEAR(got_lo, lo, 1.2e-8) << "x = " << x;
  }
}

TEST(Alnorm, FixedPointsAndCutOffs) {
  EXPECT_EQ(alnorm(0.0, 1), 0.5);
  EXPECT_EQ(alnorm(0.0, 0), 0.5);
  // Only the lowest bit of the flag counts.
  EXPECT_EQ(alnorm(1.0, 3), alnorm(1.0, 1));
  EXPECT_EQ(alnorm(1.0, 2), alnorm(1.0, 0));
  EXPECT_NEAR(alnorm(1.96, 1), 0.02499789569, 5e-12);
  EXPECT_EQ(alnorm(1.96, 1), alnorm(-1.96, 0));
  EXPECT_NEAR(alnorm(1.28, 1), 0.1002725563, 5e-11);
  EXPECT_NEAR(1.0 - alnorm(7.0, 0), 1.28e-12, 0.01e-12);
  EXPECT_EQ(alnorm(7.01, 0), 1.0);
  EXPECT_NEAR(alnorm(14.66, 1) / 5.81e-49, 1.0, 2e-3);
  EXPECT_EQ(alnorm(14.67, 1), 0.0);
  EXPECT_EQ(alnorm(-14.67, 0), 0.0);
  EXPECT_EQ(alnorm(-7.01, 1), 1.0);
  // Not a number is taken as minus infinity.
  EXPECT_EQ(alnorm(kNaN, 1), 1.0);
  EXPECT_EQ(alnorm(kNaN, 0), 0.0);
  EXPECT_EQ(alnorm(-INFINITY, 1), 1.0);
  EXPECT_EQ(alnorm(INFINITY, 1), 0.0);
}

// ---- Gamma ------------------------------------------------------------------------

TEST(Gamma, AgainstRGamma) {
  for (const auto& row : specialref::kGamma) {
    const double x = row[0];
    // Far below zero the reflection's sin(pi y) of a rounded pi y costs a
    // few units more.
    const double tol = x < -100 ? 3e-14 : 1e-14;
    EXPECT_LT(relerr(dgamma(x), row[1]), tol) << "x = " << x;
    EXPECT_EQ(q7vgam(x), dgamma(x));
  }
}

TEST(Gamma, ExactValuesAndBranches) {
  EXPECT_EQ(dgamma(1.0), 1.0);
  EXPECT_EQ(dgamma(2.0), 1.0);
  EXPECT_NEAR(dgamma(0.5), std::sqrt(kPi), 4e-16);
  EXPECT_LT(relerr(dgamma(10.0), 362880.0), 1e-15);    // series and recurrence
  EXPECT_LT(relerr(dgamma(11.0), 3628800.0), 1e-14);   // Stirling's branch
  EXPECT_TRUE(messages_of([] { dgamma(171.6); dgamma(-170.5); dgamma(0.3); }).empty());
}

TEST(Gamma, MessagesAndTheirResults) {
  double v = 0.0;
  auto text = messages_of([&] { v = dgamma(171.7); });
  EXPECT_TRUE(holds(text, kWarning, "Matern:DGAMMA  X SO BIG GAMMA OVERFLOWS"));
  EXPECT_TRUE(std::isinf(v));

  text = messages_of([&] { v = dgamma(-171.0); });
  EXPECT_TRUE(holds(text, kNotice, "Matern:DGAMMA  X SO SMALL GAMMA UNDERFLOWS"));
  EXPECT_EQ(v, 0.0);

  text = messages_of([&] { v = dgamma(-3.0); });
  EXPECT_TRUE(holds(text, kWarning, "Matern:DGAMMA  X IS A NEGATIVE INTEGER"));
  EXPECT_TRUE(holds(text, kNotice, "Matern:DGAMMA  ANSWER LT HALF PRECISION BECAUSE X TOO NEAR NEGATIVE INTEGER"))
     ;
  EXPECT_FALSE(std::isfinite(v));

  text = messages_of([&] { v = dgamma(0.0); });
  EXPECT_TRUE(holds(text, kWarning, "Matern:DGAMMA  X IS 0"));
  EXPECT_FALSE(std::isfinite(v));

  // Beyond |x| = 10 the negative-integer tests come from the reflection.
  text = messages_of([&] { v = dgamma(-20.0); });
  EXPECT_TRUE(holds(text, kNotice, "Matern:DGAMMA  ANSWER LT HALF PRECISION, X TOO NEAR NEGATIVE INTEGER"));

  // A recurring condition occupies one entry.
  text = messages_of([] { dgamma(0.0); dgamma(0.0); });
  EXPECT_EQ(text.size(), 1u);
}

// ---- Digamma ------------------------------------------------------------------------

TEST(Psi, AgainstRDigammaToSinglePrecisionSeriesAccuracy) {
  for (const auto& row : specialref::kDigamma) {
    const double x = row[0];
    // The single-precision series give about 5e-9 absolute.
    const double tol = 5e-9;
    EXPECT_NEAR(psi(x), row[1], tol) << "x = " << x;
  }
}

TEST(Psi, EdgeValuesAndMessages) {
  const double euler = 0.57721566490153286;
  EXPECT_NEAR(psi(1.0), -euler, 6e-9);
  EXPECT_NEAR(psi(2.0), 1.0 - euler, 6e-9);
  EXPECT_GT(std::fabs(psi(1.0) + euler), 1e-12);  // not double precision
  EXPECT_NEAR(psi(1.5), 0.0364899740, 6e-9);
  EXPECT_NEAR(psi(2.5), 0.7031566406, 6e-9);
  // From 4096 on only ln x - 1/(2x).
  EXPECT_EQ(psi(5000.0), std::log(5000.0) - 0.5 / 5000.0);

  double v = 0.0;
  auto text = messages_of([&] { v = psi(0.0); });
  EXPECT_TRUE(holds(text, kWarning, "Matern:PSI     X IS 0"));
  EXPECT_FALSE(std::isfinite(v));
  text = messages_of([&] { psi(-1.0); });
  EXPECT_TRUE(holds(text, kWarning, "Matern:PSI     X IS A NEGATIVE INTEGER"));
  EXPECT_TRUE(holds(text, kNotice, "Matern:PSI   ANSWER LT HALF PRECISION BECAUSE X TOO NEAR NEGATIVE INTEGER"));
  EXPECT_TRUE(messages_of([] { psi(-2.5); psi(3.0); psi(-0.5); }).empty());
}

// ---- Bessel K of real order -----------------------------------------------------

TEST(Rkbesl, AgainstRBesselKScaledAndUnscaled) {
  for (const auto& row : specialref::kBesselK) {
    const double x = row[0], alpha = row[1];
    for (int ize = 1; ize <= 2; ++ize) {
      double bk[4] = {0, 0, 0, 0};
      int ncalc = 0;
      rkbesl(x, alpha, 4, ize, bk, ncalc);
      if (ize == 1 && x > 705.342) {
        EXPECT_EQ(ncalc, -2);
        continue;
      }
      ASSERT_EQ(ncalc, 4) << "x = " << x << " alpha = " << alpha << " ize = " << ize;
      for (int k = 0; k < 4; ++k)
        EXPECT_LT(relerr(bk[k], row[2 + 4 * (ize - 1) + k]), 1e-14)
            << "x = " << x << " order " << alpha + k << " ize = " << ize;
    }
  }
}

TEST(Rkbesl, ResultCodes) {
  double bk[3] = {-7, -7, -7};
  int ncalc = 0;
  // Invalid arguments leave the vector as it was.
  struct Case { double x, alpha; int nb, ize, want; };
  const Case bad[] = {{0.0, 0.5, 3, 1, -2}, {-1.0, 0.5, 3, 2, -2}, {1.0, 1.0, 3, 1, -2}, {1.0, -0.1, 3, 1, -2},
                      {1.0, 0.5, 3, 3, -2}, {705.35, 0.5, 3, 1, -2}, {1.0, 0.5, 0, 1, -2}, {1.0, 0.5, -2, 1, -4},
                      {kNaN, 0.5, 3, 2, -2}};
  for (const Case& c : bad) {
    rkbesl(c.x, c.alpha, c.nb, c.ize, bk, ncalc);
    EXPECT_EQ(ncalc, c.want) << "x = " << c.x << " alpha = " << c.alpha;
    EXPECT_EQ(bk[0], -7.0);
  }
  // The same x is valid scaled.
  rkbesl(705.35, 0.5, 3, 2, bk, ncalc);
  EXPECT_EQ(ncalc, 3);
  // exp(x) K(1/2, x) = sqrt(pi/(2x)) exactly, for every x.
  EXPECT_LT(relerr(bk[0], std::sqrt(kPi / (2 * 705.35))), 1e-15);

  // Beyond 1/eps every order gets the asymptotic value.
  rkbesl(1e16, 0.3, 3, 2, bk, ncalc);
  EXPECT_EQ(ncalc, 3);
  EXPECT_EQ(bk[0], 1.0 / (std::sqrt(1e16) * 0.797884560802865364));
  EXPECT_EQ(bk[2], bk[0]);

  // Tiny x with alpha > 1/2: the first value would overflow.
  double big[2] = {0, 0};
  rkbesl(1e-320, 0.999, 2, 1, big, ncalc);
  EXPECT_EQ(ncalc, -1);
  EXPECT_GT(big[0], 0.0);

  // Orders whose values overflow come back as ratios of consecutive orders.
  std::vector<double> seq(200);
  rkbesl(1e-5, 0.2, 200, 1, seq.data(), ncalc);
  ASSERT_GT(ncalc, 0);
  ASSERT_LT(ncalc, 200);
  // K(nu + 1)/K(nu) = 2 nu / x + K(nu - 1)/K(nu) ~ 2 nu / x for small x.
  const double order = 0.2 + ncalc;  // order of seq[ncalc]
  EXPECT_NEAR(seq[ncalc] / (2.0 * (order - 1.0) / 1e-5), 1.0, 1e-6);
}

// ---- Bessel I of real order -----------------------------------------------------

TEST(Ribesl, AgainstRBesselIScaledAndUnscaled) {
  for (const auto& row : specialref::kBesselI) {
    const double x = row[0], alpha = row[1];
    for (int ize = 1; ize <= 2; ++ize) {
      double b[4] = {0, 0, 0, 0};
      int ncalc = 0;
      ribesl(x, alpha, 4, ize, b, ncalc);
      if (ize == 1 && x > 88.0) {
        EXPECT_EQ(ncalc, -1);
        continue;
      }
      ASSERT_EQ(ncalc, 4) << "x = " << x << " alpha = " << alpha;
      for (int k = 0; k < 4; ++k)
        EXPECT_LT(relerr(b[k], row[2 + 4 * (ize - 1) + k]), 2e-14)
            << "x = " << x << " order " << alpha + k << " ize = " << ize;
    }
  }
}

TEST(Ribesl, LongSequenceAndLimits) {
  double b[30];
  int ncalc = 0;
  ribesl(1.0, 0.4, 30, 2, b, ncalc);
  ASSERT_GT(ncalc, 0);
  for (int k = 0; k < std::min(ncalc, 30); ++k)
    EXPECT_LT(relerr(b[k], specialref::kBesselILong[k]), 2e-14) << "order " << 0.4 + k;

  // Unscaled results up to x = 88, scaled up to 1e4.
  double v[2] = {-7, -7};
  ribesl(88.0, 0.0, 2, 1, v, ncalc);
  EXPECT_EQ(ncalc, 2);
  v[0] = -7;
  ribesl(88.000001, 0.0, 2, 1, v, ncalc);
  EXPECT_EQ(ncalc, -1);
  EXPECT_EQ(v[0], -7.0);
  struct Case { double x, alpha; int nb, ize, want; };
  const Case bad[] = {{-1.0, 0.0, 2, 1, -1}, {1.0, 1.0, 2, 1, -1}, {1.0, 0.0, 2, 0, -1},
                      {1e4 + 1, 0.0, 2, 2, -1}, {1.0, 0.0, -3, 1, -4}, {kNaN, 0.0, 2, 2, -1}};
  for (const Case& c : bad) {
    ribesl(c.x, c.alpha, c.nb, c.ize, v, ncalc);
    EXPECT_EQ(ncalc, c.want) << "x = " << c.x;
  }

  // At x = 0: 1 for order 0, else 0.
  double z[3] = {-7, -7, -7};
  ribesl(0.0, 0.0, 3, 1, z, ncalc);
  EXPECT_EQ(ncalc, 3);
  EXPECT_EQ(z[0], 1.0);
  EXPECT_EQ(z[1], 0.0);
  EXPECT_EQ(z[2], 0.0);
  ribesl(0.0, 0.5, 3, 1, z, ncalc);
  EXPECT_EQ(ncalc, 3);
  EXPECT_EQ(z[0], 0.0);

  // Small-x series: orders whose terms underflow are 0 and cut ncalc.
  std::vector<double> s(40);
  ribesl(1e-5, 0.5, 40, 1, s.data(), ncalc);
  ASSERT_GT(ncalc, 0);
  ASSERT_LT(ncalc, 40);
  EXPECT_GT(s[ncalc - 1], 0.0);
  EXPECT_EQ(s[ncalc], 0.0);
  // I(1/2, x) = sqrt(2/(pi x)) sinh(x).
  EXPECT_LT(relerr(s[0], std::sqrt(2.0 / (kPi * 1e-5)) * std::sinh(1e-5)), 1e-14);
}

TEST(Ribesl, OverflowOfTheRecurrenceIsReportedThroughNcalc) {
  // Scaled values are accepted up to x = 1e4, but the unnormalised backward
  // recurrence overflows in double beyond about x = 1495.
  double b[3];
  int ncalc = 0;
  ribesl(1490.0, 0.5, 3, 2, b, ncalc);
  EXPECT_EQ(ncalc, 3);
  // exp(-x) I(1/2, x) = (1 - exp(-2x)) / sqrt(2 pi x).
  EXPECT_LT(relerr(b[0], 1.0 / std::sqrt(2.0 * kPi * 1490.0)), 1e-13);
  for (double x : {1500.0, 2000.0, 5000.0, 1e4}) {
    b[0] = b[1] = b[2] = -7;
    ribesl(x, 0.5, 3, 2, b, ncalc);
    EXPECT_EQ(ncalc, -1) << "x = " << x;
    for (double v : b) EXPECT_EQ(v, 0.0) << "x = " << x;
  }
}

// ---- Bessel K sequence ---------------------------------------------------------------

TEST(Dbesks, AgainstRBesselKScaledAndUnscaled) {
  q7vxer_reset();
  for (const auto& row : specialref::kBesselKSeq) {
    const double xnu = row[0], x = row[1];
    double scaled[4], plain[4];
    dbesks(xnu, x, 4, scaled, 2);
    dbesks(xnu, x, 4, plain, 1);
    for (int k = 0; k < 4; ++k) {
      EXPECT_LT(relerr(scaled[k], row[2 + k]), 3e-14) << "xnu = " << xnu << " x = " << x << " k = " << k;
      EXPECT_LT(relerr(plain[k], row[2 + k] * std::exp(-x)), 3e-14) << "xnu = " << xnu << " x = " << x;
    }
  }
  EXPECT_TRUE(fixtures::stored_messages().empty());
}

TEST(Dbesks, HalfIntegerOrdersAndTheSecondOrderOfANegativeXnu) {
  double bk[3];
  dbesks(0.5, 1.0, 1, bk, 2);
  EXPECT_LT(relerr(bk[0], 1.2533141373155003), 1e-15);
  const double x = 3.0, c = std::sqrt(kPi / (2 * x));
  dbesks(0.5, x, 3, bk, 2);
  EXPECT_LT(relerr(bk[0], c), 1e-15);
  EXPECT_LT(relerr(bk[1], c * (1 + 1 / x)), 1e-15);
  EXPECT_LT(relerr(bk[2], c * (1 + 3 / x + 3 / (x * x))), 1e-15);
  // Orders -0.3 and 0.7 (the second computed directly at 0.7).
  double two[2], ref[2];
  dbesks(-0.3, 1.5, 2, two, 1);
  dbesks(0.3, 1.5, 1, ref, 1);
  dbesks(0.7, 1.5, 1, ref + 1, 1);
  EXPECT_EQ(two[0], ref[0]);
  EXPECT_EQ(two[1], ref[1]);
}

TEST(Dbesks, DescendingSequenceFollowsTheRecurrence) {
  // nin < 0 gives orders xnu, xnu - 1, xnu - 2, ...; K is even in its order.
  double down[4], up[4];
  dbesks(0.4, 2.0, -4, down, 2);
  dbesks(0.6, 2.0, 3, up, 2);  // orders 0.6, 1.6, 2.6 = |0.4 - 1|, |0.4 - 2|, |0.4 - 3|
  double k04[1];
  dbesks(0.4, 2.0, 1, k04, 2);
  EXPECT_EQ(down[0], k04[0]);
  for (int k = 1; k < 4; ++k) EXPECT_LT(relerr(down[k], up[k - 1]), 1e-14) << k;
}

TEST(Dbesks, MessagesAndThePrintedLine) {
  double bk[1001];
  // The message goes to the store and, on every such call whatever the
  // scaling, a line to the standard output channel (the console bridge).
  testbridge::clear_console();
  auto text = messages_of([&] { dbesks(0.5, 709.0, 1, bk, 1); });
  EXPECT_TRUE(holds(text, kWarning, "Matern:DBESKS X SO BIG BESSEL K UNDERFLOWS"));
  EXPECT_LT(bk[0], 1e-300);  // underflows towards 0
  dbesks(0.5, 709.0, 1, bk, 2);
  const std::string line = " DBESKS 709 708.3964";
  const std::string printed = testbridge::console();
  const size_t first = printed.find(line);
  ASSERT_NE(first, std::string::npos) << printed;
  EXPECT_NE(printed.find(line, first + 1), std::string::npos) << printed;
  testbridge::clear_console();

  EXPECT_TRUE(messages_of([&] { dbesks(0.5, 700.0, 1, bk, 1); }).empty());
  text = messages_of([&] { dbesks(0.5, 700.0, 1001, bk, 2); });
  EXPECT_TRUE(holds(text, kWarning, "Matern:DBSKES  X SO SMALL OR ABS(NU) SO BIG THAT BESSEL K-SUB-NU OVERFLOWS"))
     ;

  text = messages_of([&] { dbesks(1.0, 1.0, 1, bk, 2); dbesks(0.2, -1.0, 1, bk, 2); dbesks(0.2, 1.0, 0, bk, 2); });
  EXPECT_TRUE(holds(text, kWarning, "Matern:DBSKES  ABS(XNU) MUST BE LT 1"));
  EXPECT_TRUE(holds(text, kWarning, "Matern:DBSKES  X IS LE 0"));
  EXPECT_TRUE(holds(text, kWarning, "Matern:DBSKES  N THE NUMBER IN THE SEQUENCE IS 0"));
  EXPECT_TRUE(holds(text, kWarning, "Matern:D9KNUS  XNU MUST BE GE 0 AND LT 1"));
  EXPECT_TRUE(holds(text, kWarning, "Matern:D9KNUS  X MUST BE GT 0"));

  // K of order 0.99 overflows only for x in the subnormal range.
  text = messages_of([&] { dbesks(0.99, 1e-315, 2, bk, 2); });
  EXPECT_TRUE(holds(text, kWarning, "Matern:D9KNUS  X SO SMALL BESSEL K-SUB-XNU OVERFLOWS"));
  EXPECT_TRUE(holds(text, kWarning, "Matern:DBSKES  X SO SMALL BESSEL K-SUB-XNU+1 OVERFLOWS"));
}

// ---- Incomplete beta function ratio -----------------------------------------------

TEST(Bratio, AgainstPbetaOnBothTails) {
  for (const auto& row : specialref::kBeta) {
    const double a = row[0], b = row[1], x = row[2];
    double w = -1, w1 = -1;
    int ierr = -1;
    bratio(a, b, x, 1.0 - x, w, w1, ierr);
    ASSERT_EQ(ierr, 0);
    // Relative accuracy on each tail; values below the normal range only to
    // their absolute size.
    auto close = [](double got, double want) {
      return std::fabs(want) < 1e-300 ? std::fabs(got - want) < 1e-300 : relerr(got, want) < 1e-13;
    };
    EXPECT_TRUE(close(w, row[3])) << "a = " << a << " b = " << b << " x = " << x << ": " << w << " vs " << row[3];
    EXPECT_TRUE(close(w1, row[4])) << "a = " << a << " b = " << b << " x = " << x << ": " << w1 << " vs " << row[4];
  }
}

TEST(Bratio, ClosedForms) {
  for (double x : {1e-9, 0.01, 0.2, 0.5, 0.77, 0.999}) {
    const double y = 1.0 - x;
    double w, w1;
    int ierr;
    bratio(1.0, 1.0, x, y, w, w1, ierr);
    EXPECT_EQ(ierr, 0);
    EXPECT_LT(relerr(w, x), 1e-14);
    EXPECT_LT(relerr(w1, y), 1e-14);
    for (double a : {0.3, 2.5, 40.0, 700.0}) {
      bratio(a, 1.0, x, y, w, w1, ierr);
      const double xa = std::pow(x, a);
      if (xa > 1e-300) {
        EXPECT_LT(relerr(w, xa), 5e-14) << "a = " << a << " x = " << x;
      }
      EXPECT_LT(relerr(w1, -std::expm1(a * std::log(x))), 5e-14) << "a = " << a << " x = " << x;
    }
    bratio(0.5, 0.5, x, y, w, w1, ierr);
    // (2/pi) asin(sqrt(x)) and its complement, each from the argument that
    // keeps it well conditioned (1 - x is exact for x >= 1/2).
    const double w_ref = x <= 0.5 ? std::asin(std::sqrt(x)) : std::acos(std::sqrt(y));
    const double w1_ref = x <= 0.5 ? std::acos(std::sqrt(x)) : std::asin(std::sqrt(y));
    EXPECT_LT(relerr(w, 2.0 / kPi * w_ref), 1e-14) << x;
    EXPECT_LT(relerr(w1, 2.0 / kPi * w1_ref), 1e-14) << x;
  }
  double w, w1;
  int ierr;
  bratio(1.0, 1.0, 0.5, 0.5, w, w1, ierr);
  EXPECT_EQ(w, 0.5);
  EXPECT_EQ(w1, 0.5);
}

TEST(Bratio, ErrorCodesAndExactResults) {
  const double eps = 2.220446049250313e-16;
  struct Case { double a, b, x, y; int ierr; double w, w1; };
  const Case cases[] = {
      {-1, 1, 0.5, 0.5, 1, 0, 0},     {1, -1e-300, 0.5, 0.5, 1, 0, 0}, {0, 0, 0.5, 0.5, 2, 0, 0},
      {1, 1, -0.1, 1.1, 3, 0, 0},     {1, 1, 1.1, -0.1, 3, 0, 0},      {1, 1, 0.5, -0.5, 4, 0, 0},
      {1, 1, 0.5, 1.5, 4, 0, 0},      {1, 1, 0.5, 0.5 + 4 * eps, 5, 0, 0},
      {0, 1, 0.0, 1.0, 6, 0, 0},      {1, 0, 1.0, 0.0, 7, 0, 0},
      {2, 3, 0.0, 1.0, 0, 0, 1},      {2, 3, 1.0, 0.0, 0, 1, 0},       {0, 3, 0.4, 0.6, 0, 1, 0},
      {2, 0, 0.4, 0.6, 0, 0, 1},      {1e-19, 3e-19, 0.9, 0.1, 0, 0.75, 0.25},
      // Arguments that are not numbers, and infinite a or b, are refused.
      {kNaN, 1, 0.5, 0.5, 1, 0, 0},   {1, INFINITY, 0.5, 0.5, 1, 0, 0}, {1, 1, kNaN, 0.5, 3, 0, 0},
      {1, 1, 0.5, kNaN, 4, 0, 0},
  };
  for (const Case& c : cases) {
    double w = -1, w1 = -1;
    int ierr = -1;
    bratio(c.a, c.b, c.x, c.y, w, w1, ierr);
    EXPECT_EQ(ierr, c.ierr) << c.a << " " << c.b << " " << c.x << " " << c.y;
    EXPECT_EQ(w, c.w) << c.a << " " << c.b << " " << c.x;
    EXPECT_EQ(w1, c.w1) << c.a << " " << c.b << " " << c.x;
  }
  // Within 3 eps of 1 is accepted.
  double w, w1;
  int ierr;
  bratio(1, 1, 0.5, 0.5 + 2 * eps, w, w1, ierr);
  EXPECT_EQ(ierr, 0);
}
