// Factor-analytic structures through the formation step: the forms served
// row by row against dense L L' + Psi (and S C S) built here, derivative
// forms against central differences; the set-up of the first iteration
// (number of factors, padded starts, estimation from an unstructured
// matrix), the correlation form's row bound and the faults.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "fixtures.h"

using fixtures::Dense;
using fixtures::Formation;

namespace {

constexpr int kCorr = 10, kCov = 13;

// V of the parameters (loadings factor after factor, then psi): L L' + Psi
// for code 13; S C S for code 10, C the unit diagonal and the off-diagonal
// part of L L', S = diag(sqrt(psi)).
std::function<Dense(const std::vector<double>&)> dense_fa(int model, int n, int k) {
  return [=](const std::vector<double>& t) {
    Dense v(n);
    for (int i = 1; i <= n; ++i)
      for (int j = 1; j <= n; ++j) {
        double s = 0.0;
        for (int m = 0; m < k; ++m) s += t[static_cast<std::size_t>(m * n + i - 1)] * t[static_cast<std::size_t>(m * n + j - 1)];
        v(i, j) = s;
      }
    const auto psi = [&](int i) { return t[static_cast<std::size_t>(n * k + i - 1)]; };
    if (model == kCov) {
      for (int i = 1; i <= n; ++i) v(i, i) += psi(i);
      return v;
    }
    for (int i = 1; i <= n; ++i) v(i, i) = 1.0;
    for (int i = 1; i <= n; ++i)
      for (int j = 1; j <= n; ++j) v(i, j) *= std::sqrt(psi(i) * psi(j));
    return v;
  };
}

// Loadings of moderate size (row sums of squares below 0.6 on the
// correlation scale), then psi values between 0.4 and 1.3.
std::vector<double> fa_values(int n, int k, double scale) {
  std::vector<double> t;
  for (int m = 1; m <= k; ++m)
    for (int i = 1; i <= n; ++i) t.push_back(scale * 0.5 * std::sin(1.7 * i + 2.3 * m) / std::sqrt(double(k)));
  for (int i = 1; i <= n; ++i) t.push_back(0.4 + 0.3 * (i % 4));
  return t;
}

int add_fa(Formation& F, int model, int n, int k, const std::vector<double>& t, int field8 = 1) {
  const int s = F.add(n, model, t);
  F.field(s, 6) = k;
  F.field(s, 8) = field8;
  return s;
}

}  // namespace

TEST(VsFactorAnalytic, FormsAgainstDenseMatrices) {
  struct Case {
    int model, n, k;
  };
  const std::vector<Case> cases = {{kCov, 4, 1}, {kCov, 6, 2}, {kCov, 7, 3}, {kCov, 5, 4},
                                   {kCorr, 4, 1}, {kCorr, 6, 2}, {kCorr, 5, 4}};
  for (const Case& c : cases) {
    for (int iter : {1, 2}) {
      const std::string name = std::string(c.model == kCov ? "covariance" : "correlation") + " form, n " +
                               std::to_string(c.n) + ", k " + std::to_string(c.k) + ", iteration " +
                               std::to_string(iter);
      Formation F;
      const std::vector<double> t = fa_values(c.n, c.k, c.model == kCov ? 1.5 : 1.0);
      const int s = add_fa(F, c.model, c.n, c.k, t);
      F.iter = iter;
      F.run();
      ASSERT_EQ(F.ifault, 0) << name;
      EXPECT_EQ(F.gamma, t) << name;
      EXPECT_EQ(F.nrotcon, c.k * (c.k - 1) / 2) << name;
      EXPECT_EQ(F.field(s, 5), c.model == kCorr ? c.n * c.k : c.n * (c.k + 1)) << name;
      fixtures::expect_formed_as(F, s, dense_fa(c.model, c.n, c.k), {}, 1e-10, 1e-6, name);
      // The psi values are typed as variances by the set-up.
      if (iter == 1) {
        EXPECT_EQ(F.tgamma[static_cast<std::size_t>(c.n * c.k)], 1) << name;
      }
    }
  }
  // Two FA records side by side on the stack, and a structure after them.
  Formation F;
  const std::vector<double> t1 = fa_values(5, 4, 1.0), t2 = fa_values(6, 2, 1.5);
  const int s1 = add_fa(F, kCorr, 5, 4, t1);
  const int s2 = add_fa(F, kCov, 6, 2, t2);
  F.run();
  ASSERT_EQ(F.ifault, 0);
  EXPECT_EQ(F.nrotcon, 6 + 1);
  fixtures::expect_formed_as(F, s1, dense_fa(kCorr, 5, 4), {0, 7, 19, 22}, 1e-10, 1e-6, "first record");
  fixtures::expect_formed_as(F, s2, dense_fa(kCov, 6, 2), {}, 1e-10, 1e-6, "second record");
}

// The largest records whose loadings and specific variances all have
// request codes of their own ranges (3000 loadings in the correlation form,
// 2000 in the covariance form, whose specific variances name elements of a
// triangle of at most 4000), formed as the dense matrix; one more factor or
// trait is refused.
TEST(VsFactorAnalytic, LargestRecordsTheRequestCodesName) {
  struct Case {
    int model, n, k, fault;
  };
  const std::vector<Case> cases = {{kCorr, 100, 30, 0}, {kCorr, 100, 31, 1010}, {kCov, 80, 25, 0},
                                   {kCov, 80, 26, 1010}, {kCov, 88, 1, 0},       {kCov, 89, 1, 1010}};
  for (const Case& c : cases) {
    const std::string name = std::string(c.model == kCov ? "covariance" : "correlation") + " form, n " +
                             std::to_string(c.n) + ", k " + std::to_string(c.k);
    Formation F(static_cast<std::size_t>(6 * c.n * c.n + 4000));
    const std::vector<double> t = fa_values(c.n, c.k, c.model == kCov ? 1.5 : 1.0);
    const int s = add_fa(F, c.model, c.n, c.k, t);
    F.iter = 2;
    F.run();
    EXPECT_EQ(F.ifault, c.fault) << name;
    if (c.fault != 0) continue;
    const int last = c.n * c.k - 1;  // the last loading, then the specific variances
    fixtures::expect_formed_as(F, s, dense_fa(c.model, c.n, c.k), {0, last, last + 1, last + c.n}, 1e-10, 1e-6, name);
  }
}

TEST(VsFactorAnalytic, StartEstimatedFromAnUnstructuredMatrix) {
  // U with an exact one-factor correlation structure: the estimate
  // recovers it, and V = U.
  const int n = 5;
  const std::vector<double> lam = {0.8, -0.6, 0.7, 0.5, 0.9}, sd = {1.0, 2.0, 0.5, 1.5, 3.0};
  Dense U(n);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j)
      U(i, j) = sd[i - 1] * sd[j - 1] * (i == j ? 1.0 : lam[i - 1] * lam[j - 1]);
  for (int model : {kCov, kCorr}) {
    Formation F;
    const int s = add_fa(F, model, n, 1, fixtures::pack(U), 0);
    F.run();
    ASSERT_EQ(F.ifault, 0) << model;
    EXPECT_EQ(F.field(s, 2), n * 2) << model;
    EXPECT_EQ(F.field(s, 6), 1) << model;
    std::vector<double> t(F.gamma.begin(), F.gamma.begin() + 2 * n);
    EXPECT_LT(fixtures::max_abs_diff(dense_fa(model, n, 1)(t), U), 1e-12) << model;
    for (int i = 1; i <= n; ++i) {
      // Signs follow the trait of the largest loading (trait 5).
      const double want = model == kCov ? lam[i - 1] * sd[i - 1] : lam[i - 1];
      EXPECT_NEAR(F.gamma[static_cast<std::size_t>(i - 1)], want, 1e-12) << model;
      EXPECT_EQ(F.tgamma[static_cast<std::size_t>(n + i - 1)], 1) << model;
    }
    for (int q = 2 * n + 1; q <= n * (n + 1) / 2; ++q) {
      EXPECT_EQ(F.gamma[static_cast<std::size_t>(q - 1)], 0.0) << model;
      EXPECT_EQ(F.rgmstr[static_cast<std::size_t>(q - 1)], 4) << model;
    }
    fixtures::expect_formed_as(F, s, dense_fa(model, n, 1), {0, 3, 6}, 1e-10, 1e-6, "estimated start");
  }
  // Two traits leave no factor: V = Psi, no rotation constraint.
  Formation F;
  const int s = add_fa(F, kCov, 2, 1, {2.0, 0.5, 3.0}, 0);
  F.run();
  ASSERT_EQ(F.ifault, 0);
  EXPECT_EQ(F.field(s, 6), 0);
  EXPECT_EQ(F.nrotcon, 0);
  EXPECT_EQ(F.gamma[0], 2.0);
  EXPECT_EQ(F.gamma[1], 3.0);
  Dense psi(2);
  psi(1, 1) = 2.0;
  psi(2, 2) = 3.0;
  EXPECT_LT(fixtures::max_abs_diff(fixtures::serve_dense(F.smap(s, 1), 2, F.record(s), F.work.data()), psi), 1e-15);
  EXPECT_NEAR(F.trace[0], 0.5, 1e-15);
}

TEST(VsFactorAnalytic, PaddedStartsAndTheNumberOfFactors) {
  // n 5, k 2: one factor's loadings, five psi values, five zeros.
  {
    std::vector<double> t = {0.5, 0.4, 0.3, 0.2, 0.1, 1.1, 1.2, 1.3, 1.4, 1.5, 0, 0, 0, 0, 0};
    Formation F;
    const int s = add_fa(F, kCov, 5, 2, t, 0);
    F.run();
    ASSERT_EQ(F.ifault, 0);
    EXPECT_EQ(F.field(s, 2), 15);
    EXPECT_EQ(F.field(s, 8), 1);
    const std::vector<double> want = {0.5, 0.4, 0.3, 0.2, 0.1, double(0.01f), double(0.01f), double(0.01f),
                                      double(0.01f), double(0.01f), 1.1, 1.2, 1.3, 1.4, 1.5};
    EXPECT_EQ(F.gamma, want);
    EXPECT_EQ(F.nrotcon, 1);
  }
  // k 3 on five traits from an unstructured start is cut to 2; given in FA
  // layout it may stay.
  {
    Formation F;
    const int s = add_fa(F, kCov, 5, 3, fixtures::pack(fixtures::random_gram(5, 8, 0.5, 3)), 0);
    F.run();
    ASSERT_EQ(F.ifault, 0);
    EXPECT_EQ(F.field(s, 6), 2);
    EXPECT_EQ(F.field(s, 2), 15);
    Formation G;
    const int g = add_fa(G, kCov, 5, 7, fa_values(5, 4, 1.0));
    G.run();
    ASSERT_EQ(G.ifault, 0);
    EXPECT_EQ(G.field(g, 6), 4);
  }
  // A parameter count that holds neither layout.
  {
    Formation F;
    add_fa(F, kCov, 4, 1, {1, 2, 3, 4, 5, 6, 7});
    F.run();
    EXPECT_EQ(F.ifault, 1010);
    Formation G;
    add_fa(G, kCov, 4, 1, {1, 2, 3, 4, 5, 6, 7}, 0);
    G.run();
    EXPECT_EQ(G.ifault, 1010);
    Formation H;
    add_fa(H, kCov, 3, 1, {1, 0.5, -1, 0.2, 0.1, 1}, 0);  // U(2,2) < 0
    H.run();
    EXPECT_EQ(H.ifault, 1010);
  }
}

TEST(VsFactorAnalytic, CorrelationFormBoundsTheRowSums) {
  // Trait 1 has free loadings 0.9 and 0.5: the second becomes sqrt(0.999 -
  // 0.81), held at its bound, and C keeps its unit diagonal.
  const int n = 5, k = 2;
  std::vector<double> t = fa_values(n, k, 0.5);
  t[0] = 0.9;
  t[n] = 0.5;
  Formation F;
  const int s = add_fa(F, kCorr, n, k, t);
  F.run();
  ASSERT_EQ(F.ifault, 0);
  EXPECT_EQ(F.gamma[static_cast<std::size_t>(n)], std::sqrt(double(0.999f) - 0.9 * 0.9));
  EXPECT_EQ(F.rgmstr[static_cast<std::size_t>(n)], 7);
  const Dense C = fixtures::serve_dense(F.smap(s, 1), n, F.record(s), F.work.data());
  EXPECT_NEAR(C(1, 1), t[n * k], 1e-15);
  fixtures::expect_formed_as(F, s, dense_fa(kCorr, n, k), {1, 2, 10, 11}, 1e-10, 1e-6, "bounded");

  // A fixed loading that takes a row's sum above 99 sets the row's later
  // loadings to 0.
  t = fa_values(n, k, 0.5);
  t[1] = 10.0;
  Formation G;
  add_fa(G, kCorr, n, k, t);
  G.rgmstr[1] = 4;
  G.run();
  EXPECT_EQ(G.gamma[1], 10.0);
  EXPECT_EQ(G.gamma[static_cast<std::size_t>(n + 1)], 0.0);
  EXPECT_EQ(G.rgmstr[static_cast<std::size_t>(n + 1)], 7);

  // A variance below 1e-8 cannot be formed.
  t = fa_values(n, k, 0.5);
  t[static_cast<std::size_t>(n * k + 2)] = 1e-9;
  Formation H;
  add_fa(H, kCorr, n, k, t);
  H.run();
  EXPECT_EQ(H.ifault, 1010);
}

TEST(VsFactorAnalytic, SingularMatricesAndRoom) {
  // Two traits with no factor and one specific variance 0: V is singular.
  Formation F;
  const int s = add_fa(F, kCov, 2, 1, {0.0, 1.0}, 1);
  F.field(s, 6) = 0;
  F.field(s, 2) = 2;
  F.gamma = {0.0, 1.0};
  F.iter = 2;
  F.run();
  EXPECT_EQ(F.ifault, 1101);
  EXPECT_EQ(F.parmap[0], 0);  // no parameter-map entries written

  // A workspace too small for the forms and their scratch.
  Formation G(120);
  add_fa(G, kCov, 8, 2, fa_values(8, 2, 1.0));
  G.run();
  EXPECT_EQ(G.ifault, 6);
}
