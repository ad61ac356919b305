// Wald statistic of a term and the F probability.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/wald/wald_statistic.h"
#include "fixtures.h"
#include "special_reference.h"

using namespace velmor;

namespace {

// Packed Wald matrix of order 1 + n: scale s, estimates b, matrix C.
std::vector<double> wald_matrix(double s, const std::vector<double>& b, const fixtures::Dense& c) {
  const int n = c.n;
  fixtures::Dense w(n + 1);
  w(1, 1) = s;
  for (int i = 1; i <= n; ++i) {
    w(i + 1, 1) = w(1, i + 1) = b[i - 1];
    for (int j = 1; j <= n; ++j) w(i + 1, j + 1) = c(i, j);
  }
  return fixtures::pack(w);
}

// b' C^-1 b over the given rows of C (one-based rows of the term block), by
// Gauss-Jordan elimination on the dense submatrix.
double quadratic_form(const fixtures::Dense& c, const std::vector<double>& b, const std::vector<int>& rows) {
  fixtures::Dense m = fixtures::submatrix(c, rows);
  const int n = m.n;
  std::vector<double> rhs(n);
  for (int i = 0; i < n; ++i) rhs[i] = b[rows[i] - 1];
  std::vector<double> sol = rhs;
  for (int k = 1; k <= n; ++k) {
    int p = k;
    for (int i = k + 1; i <= n; ++i)
      if (std::fabs(m(i, k)) > std::fabs(m(p, k))) p = i;
    for (int j = 1; j <= n; ++j) std::swap(m(k, j), m(p, j));
    std::swap(sol[k - 1], sol[p - 1]);
    for (int i = 1; i <= n; ++i) {
      if (i == k) continue;
      const double f = m(i, k) / m(k, k);
      for (int j = 1; j <= n; ++j) m(i, j) -= f * m(k, j);
      sol[i - 1] -= f * sol[k - 1];
    }
  }
  double q = 0.0;
  for (int i = 1; i <= n; ++i) q += rhs[i - 1] * sol[i - 1] / m(i, i);
  return q;
}

// Runs aotss with scratch of exactly the documented size, so that a write
// beyond it is caught by the address sanitizer.
double run_aotss(const std::vector<double>& a, int first, int count, int df) {
  std::vector<double> work(static_cast<size_t>(df + df * (df + 1) / 2));
  std::vector<int> index(static_cast<size_t>(df));
  return aotss(a.data(), first, count, df, work.data(), index.data());
}

}  // namespace

TEST(Aotss, TermsOfOneTwoAndThreeRowsAgainstADenseSolve) {
  const fixtures::Dense c = fixtures::random_gram(6, 6, 0.5, 11);
  const std::vector<double> b = {0.7, -1.3, 2.1, 0.4, -0.9, 1.6};
  const double s = 2.5;
  const std::vector<double> a = wald_matrix(s, b, c);
  // Rows of the Wald matrix are rows of C plus one.
  struct Case { int first, count; std::vector<int> rows; };
  const Case cases[] = {{2, 1, {1}}, {4, 1, {3}}, {3, 2, {2, 3}}, {5, 2, {4, 5}}, {2, 3, {1, 2, 3}},
                        {3, 4, {2, 3, 4, 5}}, {2, 6, {1, 2, 3, 4, 5, 6}}};
  for (const Case& k : cases) {
    const int df = static_cast<int>(k.rows.size());
    const double want = quadratic_form(c, b, k.rows) / (s * df);
    EXPECT_NEAR(run_aotss(a, k.first, k.count, df), want, 1e-12 * want) << "first " << k.first;
  }
  // One row: b^2 / (C11 s).
  EXPECT_NEAR(run_aotss(a, 2, 1, 1), b[0] * b[0] / (c(1, 1) * s), 1e-15);
}

TEST(Aotss, AliasedEstimatesAreLeftOut) {
  const fixtures::Dense c = fixtures::random_gram(5, 5, 0.5, 3);
  std::vector<double> b = {1.1, 0.0, -0.6, 0.8, 0.0};
  const std::vector<double> a = wald_matrix(1.7, b, c);
  // Rows 2..6 with two zero estimates: df 3 over the kept rows 1, 3, 4 of C.
  EXPECT_NEAR(run_aotss(a, 2, 5, 3), quadratic_form(c, b, {1, 3, 4}) / (1.7 * 3), 1e-13);
  // Two rows of which one estimate is 0, df 2: no statistic.
  EXPECT_EQ(run_aotss(a, 2, 2, 2), 0.0);
  // More non-zero estimates than df: no statistic, and the scratch of df
  // entries is never overrun.
  EXPECT_EQ(run_aotss(a, 2, 5, 1), 0.0);
  EXPECT_EQ(run_aotss(a, 2, 5, 2), 0.0);
  // No estimate at all.
  EXPECT_EQ(run_aotss(a, 3, 1, 1), 0.0);
  // A NaN estimate counts as an estimate.
  b[0] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(std::isnan(run_aotss(wald_matrix(1.7, b, c), 2, 1, 1)));
}

TEST(Aotss, ScaleAndSingularBlock) {
  const fixtures::Dense c = fixtures::random_gram(4, 4, 0.5, 5);
  const std::vector<double> b = {1.0, 2.0, 3.0, 4.0};
  EXPECT_EQ(run_aotss(wald_matrix(0.0, b, c), 2, 2, 2), 0.0);
  EXPECT_EQ(run_aotss(wald_matrix(-1.0, b, c), 2, 1, 1), 0.0);
  // A block of rank 2 over three rows cannot be inverted.
  const fixtures::Dense singular = fixtures::random_gram(4, 2, 0.0, 9);
  EXPECT_EQ(run_aotss(wald_matrix(1.0, b, singular), 2, 3, 3), 0.0);
}

TEST(Fprob, AgainstPf) {
  for (const auto& row : specialref::kF) {
    double lower = -1, upper = -1;
    int ierr = -1;
    fprob(row[0], row[1], row[2], lower, upper, ierr);
    ASSERT_EQ(ierr, 0);
    EXPECT_NEAR(upper, row[3], 1e-13 * row[3]) << row[0] << " " << row[1] << " " << row[2];
    // The lower tail is 1 - upper, formed from x and 1 - x.
    EXPECT_NEAR(lower, row[4], 1e-12 * row[4]) << row[0] << " " << row[1] << " " << row[2];
  }
  // F(2, 2) has P(F <= f) = f / (1 + f).
  for (double f : {0.1, 1.0, 7.5}) {
    double lower, upper;
    int ierr;
    fprob(2.0, 2.0, f, lower, upper, ierr);
    EXPECT_NEAR(lower, f / (1.0 + f), 1e-15);
  }
}

// df1 F far below df2: both tails keep their digits (values of R's pf).
TEST(Fprob, SmallNumeratorAgainstALargeDenominator) {
  struct Case { double df1, df2, f, upper, lower; };
  const Case cases[] = {{0.5, 1e5, 1e-8, 0.99219876960945763, 0.0078012303905424137},
                        {1.0, 1e7, 1e-12, 0.99999920211545912, 7.9788454085561778e-07}};
  for (const Case& c : cases) {
    double lower = -1, upper = -1;
    int ierr = -1;
    fprob(c.df1, c.df2, c.f, lower, upper, ierr);
    ASSERT_EQ(ierr, 0);
    EXPECT_NEAR(upper, c.upper, 1e-13 * c.upper);
    EXPECT_NEAR(lower, c.lower, 1e-11 * c.lower);
  }
}

TEST(Fprob, EdgesAndErrorCodes) {
  double lower = -1, upper = -1;
  int ierr = -1;
  fprob(3.0, 10.0, 0.0, lower, upper, ierr);
  EXPECT_EQ(ierr, 0);
  EXPECT_EQ(upper, 1.0);
  EXPECT_EQ(lower, 0.0);
  fprob(3.0, 10.0, INFINITY, lower, upper, ierr);
  EXPECT_EQ(ierr, 0);
  EXPECT_EQ(upper, 0.0);
  EXPECT_EQ(lower, 1.0);

  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case { double df1, df2, f; int ierr; };
  const Case cases[] = {{0.0, 5.0, 1.0, 1}, {2.0, -1.0, 1.0, 1}, {nan, 5.0, 1.0, 1},
                        {2.0, 5.0, -0.5, 2}, {2.0, 5.0, nan, 3}};
  for (const Case& c : cases) {
    lower = upper = -7;
    fprob(c.df1, c.df2, c.f, lower, upper, ierr);
    EXPECT_EQ(ierr, c.ierr) << c.df1 << " " << c.df2 << " " << c.f;
    if (c.ierr <= 2) {
      EXPECT_EQ(lower, -7.0);
      EXPECT_EQ(upper, -7.0);
    }
  }
}

// A singular block fails the statistic; the inversion's coefficients of the
// singular rows (up to j*j/4 reals) stay inside its work area.
TEST(Aotss, SingularBlockGivesNoStatistic) {
  const fixtures::Dense c = fixtures::random_gram(10, 5, 0.0, 19);
  const std::vector<double> b = {0.5, -1.0, 1.5, 0.2, -0.7, 0.9, 1.1, -0.3, 0.6, -1.2};
  EXPECT_EQ(run_aotss(wald_matrix(1.3, b, c), 2, 10, 10), 0.0);
}
