#include <gtest/gtest.h>

#include <cmath>

#include "core/base/random_streams.h"

TEST(Random, WorkedSeedsAndFirstDraw) {
  q7kcrn_reset();
  int used = -1;
  q7ursi(123456, 1, used);
  EXPECT_EQ(used, 0);
  EXPECT_EQ(q7kcrn().state[0][0], 213);
  EXPECT_EQ(q7kcrn().state[0][1], 159);
  EXPECT_EQ(q7kcrn().state[0][2], 105);
  double u = -1;
  q7urnm(&u, 1, 1);
  EXPECT_EQ(q7kcrn().state[0][0], 6154);
  EXPECT_EQ(q7kcrn().state[0][1], 27348);
  EXPECT_EQ(q7kcrn().state[0][2], 17850);
  EXPECT_EQ(u, 0.694338321685791);
  EXPECT_EQ(u, double(float(u)));  // a single-precision value

  struct Case {
    int seed, x, y, z;
  };
  for (Case c : {Case{-42, 34, 68, 536}, Case{1000, 37, 874, 536}, Case{0, 219, 874, 536}}) {
    q7ursi(c.seed, 2, used);
    if (c.seed == 0) {
      // Stream 2 is seeded already: a zero seed changes nothing.
      EXPECT_EQ(used, 0);
      EXPECT_EQ(q7kcrn().state[1][0], 37);
      continue;
    }
    EXPECT_EQ(q7kcrn().state[1][0], c.x) << c.seed;
    EXPECT_EQ(q7kcrn().state[1][1], c.y) << c.seed;
    EXPECT_EQ(q7kcrn().state[1][2], c.z) << c.seed;
  }
  // A zero seed on a fresh stream takes the default seed (0 at load).
  q7ursi(0, 3, used);
  EXPECT_EQ(used, 0);
  EXPECT_EQ(q7kcrn().seeded[2], 1);
  EXPECT_EQ(q7kcrn().state[2][0], 219);
}

TEST(Random, UniformsStayInUnitInterval) {
  q7kcrn_reset();
  int used;
  q7ursi(987654, 4, used);
  double u[5000];
  q7urnm(u, 5000, 4);
  double sum = 0;
  for (double x : u) {
    ASSERT_GE(x, 0.0);
    ASSERT_LT(x, 1.0);
    sum += x;
  }
  EXPECT_NEAR(sum / 5000, 0.5, 0.02);
  // An unseeded stream draws as if seeded with the default seed.
  double a[3], b[3];
  q7urnm(a, 3, 6);
  q7kcrn_reset();
  q7ursi(0, 6, used);
  q7urnm(b, 3, 6);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(a[k], b[k]);
}

TEST(Random, NormalDeviatesByPolarMethod) {
  q7kcrn_reset();
  int used;
  q7ursi(123456, 1, used);
  // Expected pair from the uniforms of the same stream, by the polar method.
  double w1, w2, q;
  for (;;) {
    double u[2];
    q7urnm(u, 2, 1);
    w1 = 2 * u[0] - 1;
    w2 = 2 * u[1] - 1;
    q = w1 * w1 + w2 * w2;
    if (q < 1) break;
  }
  const double r = std::sqrt(2.0 * 2.5 * std::log(q) / (-q));
  q7kcrn_reset();
  q7ursi(123456, 1, used);
  EXPECT_DOUBLE_EQ(q7vnrv(2.5), w1 * r);
  const int x_after_first = q7kcrn().state[0][0];
  EXPECT_DOUBLE_EQ(q7vnrv(2.5), w2 * r);
  EXPECT_EQ(q7kcrn().state[0][0], x_after_first);  // the second call draws nothing

  // Mean 0 and variance v over many deviates.
  double s = 0, ss = 0;
  const int n = 20000;
  for (int k = 0; k < n; ++k) {
    const double d = q7vnrv(4.0);
    s += d;
    ss += d * d;
  }
  EXPECT_NEAR(s / n, 0.0, 0.06);
  EXPECT_NEAR(ss / n, 4.0, 0.15);
}
