// Constraint projection xxxxe: least-squares operator (M'M)^-1 M' and the
// projection of the starting values, against closed forms and against
// numbers computed with R.
#include <gtest/gtest.h>

#include <vector>

#include "core/mme/constraints.h"

namespace {

// The arrays vcmConstr hands over: M row after row, W, and R of
// n(n+1)/2 + 5m places, all in one block as in Gmcon.
struct Projection {
  int n, m;
  std::vector<double> block;
  std::vector<double> gamma;
  std::vector<int> pos;
  int fault = -1;

  // rows: M by rows (m rows of n values).
  Projection(int cols, const std::vector<std::vector<double>>& rows, std::vector<double> g, std::vector<int> p)
      : n(cols), m(static_cast<int>(rows.size())), gamma(std::move(g)), pos(std::move(p)) {
    block.assign(static_cast<size_t>(2 * m * n + n * (n + 1) / 2 + 5 * m), 0.0);
    for (int r = 0; r < m; ++r)
      for (int c = 0; c < n; ++c) block[static_cast<size_t>(r * n + c)] = rows[r][c];
  }
  void run() { velmor::xxxxe(A(), W(), n, m, R(), gamma.data(), pos.data(), fault); }
  double* A() { return block.data(); }
  double* W() { return block.data() + m * n; }
  double* R() { return block.data() + 2 * m * n; }
  int d() const { return n * (n + 1) / 2; }
  double w(int j, int k) { return W()[(k - 1) * n + (j - 1)]; }  // one-based
  double theta(int j) { return R()[d() + m + j - 1]; }
};

TEST(Xxxxe, IdentityLeavesTheValuesAndGivesTheIdentity) {
  Projection p(3, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {9, 0.4, 9, 2.5, 1.5}, {2, 4, 5});
  p.run();
  EXPECT_EQ(p.fault, 0);
  for (int j = 1; j <= 3; ++j)
    for (int k = 1; k <= 3; ++k) EXPECT_DOUBLE_EQ(p.w(j, k), j == k ? 1.0 : 0.0);
  EXPECT_DOUBLE_EQ(p.theta(1), 0.4);
  EXPECT_DOUBLE_EQ(p.theta(3), 1.5);
  EXPECT_EQ(p.gamma, (std::vector<double>{9, 0.4, 9, 2.5, 1.5}));
}

TEST(Xxxxe, ColumnOfOnesTakesTheMean) {
  Projection p(1, {{1}, {1}, {1}, {1}}, {0.2, 0.4, 0.9, 0.5, 7}, {1, 2, 3, 4});
  p.run();
  EXPECT_EQ(p.fault, 0);
  for (int k = 1; k <= 4; ++k) EXPECT_DOUBLE_EQ(p.w(1, k), 0.25);
  EXPECT_DOUBLE_EQ(p.theta(1), 0.5);
  for (int k = 0; k < 4; ++k) EXPECT_DOUBLE_EQ(p.gamma[k], 0.5);
  EXPECT_DOUBLE_EQ(p.gamma[4], 7);
}

TEST(Xxxxe, GeneralMatrixMatchesR) {
  // R: M <- cbind(c(1,1,1,0), c(0,1,2,1)); k <- c(0.3, 0.5, 0.9, 0.2);
  // Si <- solve(crossprod(M)); Si %*% t(M); Si %*% t(M) %*% k; M %*% that.
  Projection p(2, {{1, 0}, {1, 1}, {1, 2}, {0, 1}}, {0.3, 0.5, 0.9, 0.2}, {1, 2, 3, 4});
  p.run();
  EXPECT_EQ(p.fault, 0);
  const double Si[] = {0.66666666666666663, -0.33333333333333331, 0.33333333333333331};
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(p.R()[i], Si[i], 1e-14);
  const double W[] = {0.66666666666666663, -0.33333333333333331, 0.33333333333333331, 0, 0,
                      0.33333333333333331, -0.33333333333333331, 0.33333333333333331};
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(p.W()[i], W[i], 1e-14) << i;
  EXPECT_NEAR(p.R()[3], 1.7, 1e-14);  // M' Kappa
  EXPECT_NEAR(p.R()[4], 2.5, 1e-14);
  EXPECT_NEAR(p.theta(1), 0.3, 1e-14);
  EXPECT_NEAR(p.theta(2), 0.26666666666666666, 1e-14);
  const double proj[] = {0.29999999999999999, 0.56666666666666665, 0.83333333333333326, 0.26666666666666666};
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(p.gamma[k], proj[k], 1e-14);
}

TEST(Xxxxe, DependentColumnsAreAFault) {
  Projection equal(2, {{1, 1}, {2, 2}, {1, 1}}, {1, 2, 3}, {1, 2, 3});
  equal.run();
  EXPECT_GT(equal.fault, 0);
  // More columns than rows: M'M cannot be regular; nothing is projected.
  Projection wide(3, {{1, 0, 2}}, {0.7}, {1});
  wide.run();
  EXPECT_EQ(wide.fault, 2);
  EXPECT_EQ(wide.gamma[0], 0.7);
}

}  // namespace
