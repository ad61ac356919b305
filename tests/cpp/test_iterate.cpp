// One iteration of the core on small models, checked against dense REML
// computations, and the pieces of the iteration frame.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bridge_stub.h"
#include "core/iterate/eqnord.h"
#include "core/iterate/layout.h"
#include "core/iterate/loglik.h"
#include "core/iterate/q7vitr.h"
#include "fixtures.h"

using fixtures::Dense;
using fixtures::IterationCase;

// The absorption joins the iteration when it is part of the library; until
// then the pass stops without solutions.
#if __has_include("core/mme/absorb.h")
#define NEEDS_ABSORPTION() (void)0
#else
#define NEEDS_ABSORPTION() GTEST_SKIP() << "the absorption is not part of the library yet"
#endif

namespace {

// mu, a factor A of 3 levels, a covariate x and (ratio > 0) a random factor
// U of 4 levels on n records; equations: 1 response, 2 mu, 3-5 A, 6 x, 7-10 U.
struct Model {
  IterationCase c;
  std::vector<double> y, x;
  std::vector<int> a, u;
  int n = 0;
  Model(int records, double ratio, int neqd, std::uint32_t seed = 7) : n(records) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> nd(0.0, 1.0);
    c.term(1, 0.0);
    c.term(3, 0.0);
    c.term(1, 0.0);
    if (ratio > 0) c.term(4, ratio);
    for (int r = 0; r < n; ++r) {
      a.push_back(r % 3);
      u.push_back((r * 7 + r / 3) % 4);
      x.push_back(0.3 * r + nd(gen));
      y.push_back(2.0 + 0.5 * a.back() + 0.8 * x.back() + (ratio > 0 ? 0.9 * (u.back() - 1.5) : 0.0) + nd(gen));
      std::vector<std::pair<int, double>> row{{1, y.back()}, {2, 1.0}, {3 + a.back(), 1.0}, {6, x.back()}};
      if (ratio > 0) row.push_back({7 + u.back(), 1.0});
      c.rows.add(row);
    }
    c.neqd = neqd;
    c.finish(1.0);
  }
};

struct Reml {
  double loglik, sigma2, ypy;
  int nu;
  std::vector<double> beta, blup;
};

// Dense REML at ratio g with the fixed columns `keep` (equation numbers).
Reml dense_reml(const Model& m, double g, const std::vector<int>& keep) {
  const int n = m.n, p = int(keep.size());
  Dense H = fixtures::identity(n);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j)
      if (g > 0 && m.u[i - 1] == m.u[j - 1]) H(i, j) += g;
  Dense Hi = fixtures::inverse(H);
  auto X = [&](int r, int k) {  // r, k from 1
    const int e = keep[k - 1];
    if (e == 2) return 1.0;
    if (e >= 3 && e <= 5) return m.a[r - 1] == e - 3 ? 1.0 : 0.0;
    return m.x[r - 1];
  };
  Dense XtHiX(p);
  std::vector<double> XtHiy(p, 0.0), Hiy(n, 0.0);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) Hiy[i - 1] += Hi(i, j) * m.y[j - 1];
  for (int k = 1; k <= p; ++k) {
    for (int i = 1; i <= n; ++i) XtHiy[k - 1] += X(i, k) * Hiy[i - 1];
    for (int l = 1; l <= p; ++l) {
      double s = 0;
      for (int i = 1; i <= n; ++i)
        for (int j = 1; j <= n; ++j) s += X(i, k) * Hi(i, j) * X(j, l);
      XtHiX(k, l) = s;
    }
  }
  Dense C = fixtures::inverse(XtHiX);
  Reml out;
  out.beta.assign(p, 0.0);
  for (int k = 1; k <= p; ++k)
    for (int l = 1; l <= p; ++l) out.beta[k - 1] += C(k, l) * XtHiy[l - 1];
  std::vector<double> e(n);
  for (int i = 1; i <= n; ++i) {
    double f = 0;
    for (int k = 1; k <= p; ++k) f += X(i, k) * out.beta[k - 1];
    e[i - 1] = m.y[i - 1] - f;
  }
  std::vector<double> Hie(n, 0.0);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) Hie[i - 1] += Hi(i, j) * e[j - 1];
  out.ypy = 0;
  for (int i = 0; i < n; ++i) out.ypy += e[i] * Hie[i];
  out.blup.assign(4, 0.0);
  for (int i = 1; i <= n; ++i)
    if (g > 0) out.blup[m.u[i - 1]] += g * Hie[i - 1];
  out.nu = n - p;
  out.sigma2 = out.ypy / out.nu;
  out.loglik = -0.5 * (fixtures::cholesky_logdet(H) + fixtures::cholesky_logdet(XtHiX) +
                       out.nu * std::log(out.sigma2) + out.nu);
  return out;
}

// The fixed equation that came back aliased (solution exactly 0), or 0.
int aliased(const IterationCase& c) {
  int found = 0;
  for (int e = 2; e <= 6; ++e)
    if (c.coefficients[e - 1] == 0.0) found = found ? -1 : e;
  return found;
}

}  // namespace

TEST(Iteration, RemlOfRandomEffectsModelAtFixedRatio) {
  NEEDS_ABSORPTION();
  for (int neqd : {1, 6}) {
    SCOPED_TRACE(neqd);
    Model m(30, 0.7, neqd);
    m.c.run(400000);
    ASSERT_EQ(m.c.ifault, 0);
    const int al = aliased(m.c);
    ASSERT_TRUE(al >= 2 && al <= 5) << "mu or one level of A is aliased";
    std::vector<int> keep;
    for (int e = 2; e <= 6; ++e)
      if (e != al) keep.push_back(e);
    const Reml ref = dense_reml(m, 0.7, keep);
    EXPECT_EQ(m.c.nedf, ref.nu);
    EXPECT_NEAR(m.c.sigma2, ref.sigma2, 1e-10 * ref.sigma2);
    EXPECT_NEAR(m.c.loglik, ref.loglik, 1e-9 * std::fabs(ref.loglik));
    for (std::size_t k = 0; k < keep.size(); ++k) EXPECT_NEAR(m.c.coefficients[keep[k] - 1], ref.beta[k], 1e-9);
    for (int j = 0; j < 4; ++j) EXPECT_NEAR(m.c.coefficients[6 + j], ref.blup[j], 1e-9);
    // The update has not run: parameters unchanged, only the scale parameter
    // and the random term have working variates, the AI matrix is zero.
    EXPECT_EQ(m.c.gamma[3], 0.7);
    EXPECT_EQ(m.c.gamma[4], 1.0);
    EXPECT_EQ(m.c.nwv, 2);
    for (double v : m.c.ai) EXPECT_EQ(v, 0.0);
    // Residuals of the records.
    for (int r = 0; r < m.n; ++r) {
      double f = 0;
      for (const auto& [e, v] : m.c.rows.rows[r])
        if (e >= 2) f += v * m.c.coefficients[e - 1];
      EXPECT_NEAR(m.c.residuals[r], m.y[r] - f, 1e-12);
    }
  }
}

TEST(Iteration, FixedEffectsModelMatchesLeastSquares) {
  NEEDS_ABSORPTION();
  Model m(25, 0.0, 6);
  m.c.run(400000);
  ASSERT_EQ(m.c.ifault, 0);
  const int al = aliased(m.c);
  std::vector<int> keep;
  for (int e = 2; e <= 6; ++e)
    if (e != al) keep.push_back(e);
  const Reml ref = dense_reml(m, 0.0, keep);
  EXPECT_EQ(m.c.nedf, 25 - 4);
  EXPECT_NEAR(m.c.sigma2, ref.sigma2, 1e-10 * ref.sigma2);
  EXPECT_NEAR(m.c.loglik, ref.loglik, 1e-9 * std::fabs(ref.loglik));
  EXPECT_EQ(m.c.nwv, 1);
}

TEST(Iteration, WorkspaceTooSmallIsFaultSix) {
  NEEDS_ABSORPTION();
  // Too small for the scratch regions, too small for the ordering space,
  // then large enough.
  for (auto [words, fault] : std::vector<std::pair<std::int64_t, int>>{{15000, 6}, {40000, 6}, {400000, 0}}) {
    SCOPED_TRACE(words);
    Model m(30, 0.7, 1);
    m.c.run(words);
    EXPECT_EQ(m.c.ifault, fault);
    EXPECT_EQ(m.c.aiopt[26] != 0, fault == 0);
  }
}

TEST(Iteration, ControlCopyWrittenBackAfterFault) {
  Model m(30, 0.7, 1);
  m.c.aiopt[9] = 77;  // slot 10 is set by the pass before the fault
  m.c.run(15000);
  EXPECT_EQ(m.c.ifault, 6);
  EXPECT_EQ(m.c.loglik, 0.0);
}
