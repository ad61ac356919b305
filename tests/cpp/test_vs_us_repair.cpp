// Repair of unstructured matrices that are not positive definite, against
// the closed form of the repair (covariances scaled by f / (1 - lambda_min)
// of the correlation matrix, variances kept) with lambda_min from Jacobi
// rotations, and Cholesky factors for positive definiteness.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/varstruct/us_repair.h"
#include "eigen_reference.h"
#include "fixtures.h"

using fixtures::Dense;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Result {
  int status = 0;
  int count = 0;
  std::vector<double> V;
  std::vector<double> W;
};

// q7vvus on packed V with a work area of exactly the documented size, filled
// with NaN so that nothing is read before it is written.
Result us(std::vector<double> V, int n, double factor = 0.99, int status = 0, int second = 0,
          std::vector<double> W = {}) {
  if (W.empty()) W.assign(static_cast<size_t>(us_repair_work_words(n)), kNaN);
  Result r;
  r.count = 3;
  r.status = status;
  q7vvus(V.data(), W.data(), n, r.status, second, factor, r.count);
  r.V = V;
  r.W = W;
  return r;
}

Result pd(std::vector<double> V, int n, int mode, double factor = 0.99, int status = 5) {
  std::vector<double> W(static_cast<size_t>(us_repair_work_words(n)), kNaN);
  Result r;
  r.status = status;
  q7vvpd(V.data(), W.data(), n, r.status, mode, factor);
  r.V = V;
  return r;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

Dense correlation(const Dense& v) {
  Dense r(v.n);
  for (int i = 1; i <= v.n; ++i)
    for (int j = 1; j <= v.n; ++j) r(i, j) = v(i, j) / std::sqrt(v(i, i) * v(j, j));
  return r;
}

double smallest_eigenvalue(const Dense& a) { return fixtures::jacobi_eigen(a).values.front(); }

// The repaired matrix in closed form: R' = pull R + (1 - pull) I with
// pull = f / (1 - lambda_min(R)), since R has unit diagonal and mean
// eigenvalue 1.
Dense expected_repair(const Dense& v, double f) {
  const Dense r = correlation(v);
  const double pull = f / (1.0 - smallest_eigenvalue(r));
  Dense out = v;
  for (int i = 1; i <= v.n; ++i)
    for (int j = 1; j <= v.n; ++j)
      if (i != j) out(i, j) = pull * v(i, j);
  return out;
}

// V = D R D with unit-diagonal R whose off-diagonal elements are uniform on
// (-c, c) and standard deviations uniform on (0.5, 3).
Dense random_covariance(int n, double c, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> off(-c, c), sd(0.5, 3.0);
  std::vector<double> s(static_cast<size_t>(n));
  for (double& x : s) x = sd(gen);
  Dense v(n);
  for (int i = 1; i <= n; ++i) {
    v(i, i) = s[i - 1] * s[i - 1];
    for (int j = 1; j < i; ++j) v(i, j) = v(j, i) = off(gen) * s[i - 1] * s[j - 1];
  }
  return v;
}

// The first of the matrices random_covariance(n, c, seed), (.., seed + 1),
// ... whose correlation matrix is not positive definite.
Dense non_pd_covariance(int n, double c, std::uint32_t seed) {
  for (std::uint32_t k = 0; k < 1000; ++k) {
    Dense v = random_covariance(n, c, seed + k);
    if (smallest_eigenvalue(correlation(v)) < 0.0) return v;
  }
  ADD_FAILURE() << "no covariance matrix that is not positive definite";
  return Dense(n);
}

void expect_repaired(const Dense& v, const Result& r, double f, const std::string& what) {
  SCOPED_TRACE(what);
  ASSERT_EQ(r.status, 1);
  EXPECT_EQ(r.count, 4);
  const Dense got = fixtures::unpack(r.V.data(), v.n);
  const Dense want = expected_repair(v, f);
  double scale = 0.0;
  for (double x : v.v) scale = std::fmax(scale, std::fabs(x));
  EXPECT_LE(fixtures::max_abs_diff(got, want), 1e-12 * scale);
  for (int i = 1; i <= v.n; ++i) EXPECT_NEAR(got(i, i), v(i, i), 1e-13 * v(i, i));
  EXPECT_TRUE(std::isfinite(fixtures::cholesky_logdet(got)));
  // The smallest correlation eigenvalue is now (1 - f) times the mean, 1.
  EXPECT_NEAR(smallest_eigenvalue(correlation(got)), 1.0 - f, 1e-12);
}

}  // namespace

TEST(UsRepair, MatricesThatAreNotPositiveDefiniteAreRepairedWithTheirVariances) {
  // Variances 4, 4, 1 and covariances 3.6, 1.8, -0.4 (correlation eigenvalues
  // about 2.177, 1.200, -0.377).
  const std::vector<double> worked = {4, 3.6, 4, 1.8, -0.4, 1};
  const Result r = us(worked, 3);
  expect_repaired(fixtures::unpack(worked.data(), 3), r, 0.99, "worked example");
  EXPECT_NEAR(r.V[1], 2.589, 5e-4);
  EXPECT_NEAR(r.V[3], 1.294, 5e-4);
  EXPECT_NEAR(r.V[4], -0.288, 5e-4);
  // Order 2 with covariance 2 above both variances: eigenvalues 3 and -1, so
  // the covariance becomes 2 * 0.99 / 2.
  const Result two = us({1, 2, 1}, 2);
  ASSERT_EQ(two.status, 1);
  EXPECT_NEAR(two.V[0], 1.0, 1e-15);
  EXPECT_NEAR(two.V[1], 0.99, 1e-15);
  EXPECT_NEAR(two.V[2], 1.0, 1e-15);
  // Random covariance matrices that are not positive definite, and an order-3
  // matrix whose first trait is uncorrelated with the others.
  struct Case {
    int n;
    double c;
  };
  for (const Case& c : {Case{3, 0.95}, Case{7, 0.9}, Case{50, 0.5}}) {
    const Dense v = non_pd_covariance(c.n, c.c, 40u + static_cast<std::uint32_t>(c.n));
    expect_repaired(v, us(fixtures::pack(v), c.n), 0.99, "order " + std::to_string(c.n));
  }
  const std::vector<double> apart = {1, 0, 2, 0, 3.5, 4};
  const Result a = us(apart, 3);
  expect_repaired(fixtures::unpack(apart.data(), 3), a, 0.99, "first trait uncorrelated");
  EXPECT_NEAR(a.V[1], 0.0, 1e-15);
  EXPECT_NEAR(a.V[3], 0.0, 1e-15);
}

TEST(UsRepair, FactorIsTakenInMagnitudeAndCapped) {
  const Dense v = non_pd_covariance(5, 0.95, 3);
  for (auto [factor, f] : {std::pair<double, double>{5.0, 0.999}, {-5.0, 0.999}, {-0.5, 0.5}, {0.0, 0.0}}) {
    const Result r = us(fixtures::pack(v), 5, factor);
    if (f > 0) {
      expect_repaired(v, r, f, "factor " + std::to_string(factor));
    } else {
      // A factor of 0 leaves the variances only.
      ASSERT_EQ(r.status, 1);
      const Dense got = fixtures::unpack(r.V.data(), 5);
      for (int i = 1; i <= 5; ++i)
        for (int j = 1; j <= 5; ++j) EXPECT_NEAR(got(i, j), i == j ? v(i, i) : 0.0, 1e-12 * v(1, 1));
    }
  }
}

TEST(UsRepair, PositiveDefiniteMatricesPassUnchanged) {
  for (int n : {1, 2, 3, 7, 50}) {
    const std::vector<double> V = fixtures::pack(fixtures::random_gram(n, n, 0.1, 60u + static_cast<std::uint32_t>(n)));
    const Result r = us(V, n);
    EXPECT_EQ(r.status, 0) << n;
    EXPECT_EQ(r.count, 3) << n;
    EXPECT_TRUE(same_bits(r.V, V)) << n;
  }
  // Passing needs lambda_min > lambda_max 1e-5 / n: a correlation of
  // 0.99998 passes at order 2, 0.999995 does not.
  EXPECT_EQ(us({1, 0.99998, 1}, 2).status, 0);
  EXPECT_EQ(us({1, 0.999995, 1}, 2).status, 1);
}

TEST(UsRepair, RaisedDiagonalOfThe2x2ExamplePassesAfterEightRaises) {
  // The driver raises both variances of (1, 2, 1) by the single-precision
  // factor 1.1 until the matrix passes; the repair's test passes it first at
  // the eighth raise, at 2.1435891816883177.
  double x = 1.0;
  int raises = 0;
  while (us({x, 2, x}, 2).status != 0 && raises < 20) {
    x *= double(1.1f);
    ++raises;
  }
  EXPECT_EQ(raises, 8);
  EXPECT_EQ(x, 2.1435891816883177);
}

TEST(UsRepair, NoTestWithoutUsableVariancesOrFiniteValues) {
  const std::vector<std::vector<double>> cases = {
      {1, 0.5, 1e-9},          {1, 0.5, kNaN},
      {1, kNaN, 1},            {1, std::numeric_limits<double>::infinity(), 1},
      {-1, 0.5, 1},            {4, 3.6, 4, 1.8, kNaN, 1},
  };
  for (const auto& V : cases) {
    const int n = V.size() == 3 ? 2 : 3;
    const Result r = us(V, n);
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.count, 3);
    EXPECT_TRUE(same_bits(r.V, V));
    EXPECT_EQ(pd(V, n, 0).status, -1);
  }
  // A factor that is not a number repairs nothing.
  const Result r = us({1, 2, 1}, 2, kNaN);
  EXPECT_EQ(r.status, -1);
  EXPECT_TRUE(same_bits(r.V, {1, 2, 1}));
  EXPECT_EQ(us({}, 0).status, -1);
}

TEST(UsRepair, TwinWithoutCountReportsOrRepairsByMode) {
  const std::vector<double> bad = {4, 3.6, 4, 1.8, -0.4, 1};
  const Result ref = us(bad, 3);
  for (int mode : {-3, 0, 1}) {
    const Result r = pd(bad, 3, mode);
    EXPECT_EQ(r.status, 1) << mode;
    EXPECT_TRUE(same_bits(r.V, ref.V)) << mode;
  }
  for (int mode : {2, 7}) {
    const Result r = pd(bad, 3, mode);
    EXPECT_EQ(r.status, mode);
    EXPECT_TRUE(same_bits(r.V, bad));
  }
  const std::vector<double> good = {2, 0.5, 1};
  const Result g = pd(good, 2, 2, 0.99, 1);
  EXPECT_EQ(g.status, 0);
  EXPECT_TRUE(same_bits(g.V, good));
}

TEST(UsRepair, RowShrinkByTheRatiosOfAPackedMatrix) {
  // ratio(i) = 1 / (P(i,i) V(i,i)) with P the inverse of V; the row of the
  // most negative ratio (else of the smallest) has its covariances scaled by
  // 0.99/(1 + |ratio|), kept within [0.05, 0.95].
  const std::vector<Dense> cases = {fixtures::random_gram(4, 4, 0.2, 8), non_pd_covariance(4, 0.95, 9)};
  for (const Dense& v : cases) {
    const Dense p = fixtures::inverse(v);
    std::vector<double> ratio;
    for (int i = 1; i <= 4; ++i) ratio.push_back(1.0 / (p(i, i) * v(i, i)));
    int r = 0;
    for (int i = 0; i < 4; ++i)
      if (ratio[i] < 0 && (r == 0 || ratio[i] < ratio[r - 1])) r = i + 1;
    EXPECT_EQ(r != 0, &v != &cases[0]);  // a negative ratio only where V is not positive definite
    if (r == 0)
      for (int i = 0; i < 4; ++i)
        if (r == 0 || ratio[i] < ratio[r - 1]) r = i + 1;
    const double f = std::min(std::max(double(0.99f) / (1 + std::fabs(ratio[r - 1])), 0.05), 0.95);
    const Result out = us(fixtures::pack(v), 4, 0.99, 2, 0, fixtures::pack(p));
    EXPECT_EQ(out.status, 2);
    EXPECT_EQ(out.count, 4);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(out.W[i], ratio[i], 1e-12 * std::fabs(ratio[i]));
    const Dense got = fixtures::unpack(out.V.data(), 4);
    for (int i = 1; i <= 4; ++i)
      for (int j = 1; j <= i; ++j) {
        const double want = (i != j && (i == r || j == r)) ? f * v(i, j) : v(i, j);
        EXPECT_NEAR(got(i, j), want, 1e-14 * std::fabs(v(1, 1))) << i << "," << j;
      }
  }
}

TEST(UsRepair, RowShrinkOfAPairBringsItsCorrelationWithinBound) {
  // Rows 1 and 3 correlated 1.2: both rows shrink by f with f^2 1.2 = 0.999.
  Dense v(4);
  const double lower[4][4] = {{4, 0, 0, 0}, {1, 1, 0, 0}, {1.2 * 2 * 3, 0.5, 9, 0}, {-0.4, 0.3, 1.5, 2}};
  for (int i = 1; i <= 4; ++i)
    for (int j = 1; j <= i; ++j) v(i, j) = v(j, i) = lower[i - 1][j - 1];
  const double f = std::sqrt(double(0.999f) / 1.2);
  for (auto [first, second] : {std::pair<int, int>{1, 3}, {3, 1}}) {
    const Result out = us(fixtures::pack(v), 4, 0.99, first, second);
    EXPECT_EQ(out.status, first);
    EXPECT_EQ(out.count, 4);
    const Dense got = fixtures::unpack(out.V.data(), 4);
    EXPECT_NEAR(got(3, 1) / 6.0, double(0.999f), 1e-14);
    for (int i = 1; i <= 4; ++i)
      for (int j = 1; j <= i; ++j) {
        if (i == 3 && j == 1) continue;
        const int rows = (i != j) * ((i == 1 || i == 3) + (j == 1 || j == 3));
        EXPECT_NEAR(got(i, j), v(i, j) * std::pow(f, rows), 1e-14) << i << "," << j;
      }
  }
  // A pair within the bound, a row outside the matrix, or a row paired with
  // itself change nothing (the call is still counted).
  for (auto [first, second] : {std::pair<int, int>{2, 1}, {5, 1}, {2, 2}}) {
    const Result out = us(fixtures::pack(v), 4, 0.99, first, second);
    EXPECT_TRUE(same_bits(out.V, fixtures::pack(v)));
    EXPECT_EQ(out.count, 4);
  }
}
