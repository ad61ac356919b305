#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "core/base/messages.h"
#include "core/base/random_streams.h"
#include "core/base/scratch_budget.h"
#include "core/mme/absorb.h"
#include "core/mme/absorb_rows.h"
#include "fixtures.h"

using fixtures::Absorption;
using fixtures::Dense;
using fixtures::mme_reference;

namespace {

// [y X]'[y X] for the columns given (the response first).
Dense crossprod(const std::vector<std::vector<double>>& cols) {
  const int n = static_cast<int>(cols.size());
  Dense m(n);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) {
      double s = 0.0;
      for (std::size_t r = 0; r < cols[0].size(); ++r) s += cols[i - 1][r] * cols[j - 1][r];
      m(i, j) = s;
    }
  return m;
}

// Equations found singular: those whose term code came back negative.
std::vector<int> singular_equations(Absorption& a) {
  std::vector<int> out;
  for (int e = 2; e <= a.neq; ++e)
    if (a.term(e) < 0) out.push_back(e);
  return out;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Checks a finished absorption against the dense reference with the
// equations it found singular left out.
void expect_matches_reference(Absorption& a, const Dense& m, double tol) {
  const fixtures::MmeReference ref = mme_reference(m, singular_equations(a));
  ASSERT_FALSE(std::isnan(ref.logdet));
  EXPECT_NEAR(a.det, ref.logdet, tol * (1.0 + std::fabs(ref.logdet)));
  EXPECT_NEAR(a.ypy(), ref.ypy, tol * (1.0 + std::fabs(ref.ypy)));
  for (int e = 2; e <= a.neq; ++e)
    EXPECT_NEAR(a.coef[static_cast<std::size_t>(e - 1)], ref.solution[static_cast<std::size_t>(e - 1)],
                tol * (1.0 + std::fabs(ref.solution[static_cast<std::size_t>(e - 1)])))
        << "equation " << e;
}

}  // namespace

// y, an intercept, a two-level factor and a covariate: the intercept is
// aliased with the factor. Whatever the dense count and the order, one
// equation is singular, the others solve the reduced equations, and y'Py,
// log|C| and the degrees of freedom are those of the full-rank model.
TEST(Absorption, FixedEffectsWithAliasedIntercept) {
  const std::vector<double> f1{1, 1, 1, 1, 0, 0, 0, 0}, f2{0, 0, 0, 0, 1, 1, 1, 1};
  const std::vector<double> x{1, 2, 3, 4, 1, 3, 5, 7};
  const std::vector<double> y{3.1, 4.2, 5.0, 6.3, 7.5, 9.1, 12.2, 15.0};
  const std::vector<double> one(8, 1.0);
  const Dense m = crossprod({y, one, f1, f2, x});
  // Full-rank reference without the intercept: y'Py = RSS of y on (f1, f2, x).
  const fixtures::MmeReference full = mme_reference(m, {2});
  // Hand check of the RSS by the normal equations of each group's line:
  // the common slope is estimated within groups.
  {
    double sxy = 0, sxx = 0, rss = 0;
    double b = 0;
    for (int g = 0; g < 2; ++g) {
      double mx = 0, my = 0;
      for (int r = 4 * g; r < 4 * g + 4; ++r) mx += x[r] / 4, my += y[r] / 4;
      for (int r = 4 * g; r < 4 * g + 4; ++r) sxy += (x[r] - mx) * (y[r] - my), sxx += (x[r] - mx) * (x[r] - mx);
    }
    b = sxy / sxx;
    for (int g = 0; g < 2; ++g) {
      double mx = 0, my = 0;
      for (int r = 4 * g; r < 4 * g + 4; ++r) mx += x[r] / 4, my += y[r] / 4;
      for (int r = 4 * g; r < 4 * g + 4; ++r) rss += std::pow(y[r] - my - b * (x[r] - mx), 2);
    }
    ASSERT_NEAR(full.ypy, rss, 1e-10);
  }

  struct Case {
    int neqd;
    std::uint32_t seed;  // 0: natural order
  };
  const std::vector<Case> cases{{5, 0}, {3, 0}, {1, 0}, {3, 11}, {1, 5}, {1, 17}, {1, 23}, {1, 99}};
  for (const Case& c : cases) {
    // More threads than dense rows: no more are used (nor is room made for them).
    for (int threads : {1, 3, INT_MAX}) {
      SCOPED_TRACE("neqd " + std::to_string(c.neqd) + " seed " + std::to_string(c.seed) +
                   " threads " + std::to_string(threads));
      Absorption a(5, c.neqd, {1, 2, 1}, 200);
      a.st.load(m, c.seed);
      if (c.seed != 0) a.set_order(fixtures::sparse_order(5, c.neqd, c.seed));
      a.threads = threads;
      a.run();
      ASSERT_EQ(a.ifail, 0);
      EXPECT_EQ(a.nsing, 1);
      const std::vector<int> sing = singular_equations(a);
      ASSERT_EQ(sing.size(), 1u);
      EXPECT_GE(sing[0], 2);
      EXPECT_LE(sing[0], 4);  // one of the aliased triple
      EXPECT_EQ(a.noeff_sum(), 3);
      EXPECT_EQ(8 - a.noeff_sum(), 5);  // residual degrees of freedom
      // y'Py and log|C| do not depend on which of the triple is left out.
      EXPECT_NEAR(a.ypy(), full.ypy, 1e-9);
      EXPECT_NEAR(a.det, full.logdet, 1e-9);
      expect_matches_reference(a, m, 1e-9);
      // Per-term sums add up to what left y'y.
      EXPECT_NEAR(a.yssqu[0] + a.yssqu[1] + a.yssqu[2], m(1, 1) - a.ypy(), 1e-9);
      // Fitted values agree with the full-rank fit.
      for (int r = 0; r < 8; ++r) {
        const double fit = a.coef[1] + a.coef[2] * f1[r] + a.coef[3] * f2[r] + a.coef[4] * x[r];
        const double ref = full.solution[2] * f1[r] + full.solution[3] * f2[r] + full.solution[4] * x[r];
        EXPECT_NEAR(fit, ref, 1e-9);
      }
      // Pivots: each accepted position's pivot is the ratio of the
      // determinants of the kept trailing blocks with and without it.
      std::vector<int> trailing;
      for (int k = 5; k >= 2; --k) {
        const int e = a.at(k);
        if (a.term(e) < 0) {
          EXPECT_EQ(a.vcoeff[k - 1], 0.0);
          continue;
        }
        std::vector<int> with = trailing;
        with.push_back(e);
        const double ld1 = fixtures::lu_solve(fixtures::submatrix(m, with), std::vector<double>(with.size(), 0.0)).logabsdet;
        const double ld0 = trailing.empty() ? 0.0 : fixtures::lu_solve(fixtures::submatrix(m, trailing), std::vector<double>(trailing.size(), 0.0)).logabsdet;
        EXPECT_NEAR(1.0 / a.vcoeff[k - 1], std::exp(ld1 - ld0), 1e-9 * std::exp(ld1 - ld0));
        trailing = with;
      }
    }
  }
}

// A random factor at a fixed variance ratio gamma: log|C| + q ln gamma equals
// ln|V| + ln|X'V^-1 X| with V = I + gamma ZZ', and y'Py the dense value.
TEST(Absorption, RandomTermAtFixedRatio) {
  const int n = 30, q = 6;
  const double gamma = 0.7;
  std::mt19937 gen(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> y(n), one(n, 1.0), x(n);
  std::vector<int> level(n);
  for (int r = 0; r < n; ++r) {
    level[r] = r % q == 5 && r > 20 ? 2 : r % q;  // unbalanced
    x[r] = u(gen) * 3.0;
    y[r] = 1.0 + 0.5 * x[r] + 0.3 * level[r] + u(gen);
  }
  std::vector<std::vector<double>> cols{y, one, x};
  for (int l = 0; l < q; ++l) {
    std::vector<double> z(n, 0.0);
    for (int r = 0; r < n; ++r) z[r] = level[r] == l ? 1.0 : 0.0;
    cols.push_back(z);
  }
  Dense m = crossprod(cols);
  for (int e = 4; e <= 3 + q; ++e) m(e, e) += 1.0 / gamma;

  // Dense V = I + gamma ZZ' and the GLS quantities.
  Dense v(n);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) v(i, j) = (i == j ? 1.0 : 0.0) + (level[i - 1] == level[j - 1] ? gamma : 0.0);
  const double ldv = fixtures::cholesky_logdet(v);
  auto vinv = [&](const std::vector<double>& b) { return fixtures::lu_solve(v, b).x; };
  const std::vector<double> viy = vinv(y), vi1 = vinv(one), vix = vinv(x);
  auto dot = [](const std::vector<double>& a, const std::vector<double>& b) {
    double s = 0;
    for (std::size_t r = 0; r < a.size(); ++r) s += a[r] * b[r];
    return s;
  };
  Dense xvx(2);
  xvx(1, 1) = dot(one, vi1);
  xvx(1, 2) = xvx(2, 1) = dot(one, vix);
  xvx(2, 2) = dot(x, vix);
  const std::vector<double> xvy{dot(one, viy), dot(x, viy)};
  const fixtures::LuSolve bhat = fixtures::lu_solve(xvx, xvy);
  const double ypy = dot(y, viy) - (xvy[0] * bhat.x[0] + xvy[1] * bhat.x[1]);
  const double lhs_ref = ldv + fixtures::cholesky_logdet(xvx);

  for (int neqd : {3, 1})
    for (std::uint32_t seed : {0u, 3u, 8u})
      for (int threads : {1, 2}) {
        SCOPED_TRACE("neqd " + std::to_string(neqd) + " seed " + std::to_string(seed));
        Absorption a(3 + q, neqd, {1, 1, q}, 400);
        a.st.load(m, seed);
        if (seed != 0) a.set_order(fixtures::sparse_order(3 + q, neqd, seed));
        a.threads = threads;
        a.run();
        ASSERT_EQ(a.ifail, 0);
        EXPECT_EQ(a.nsing, 0);
        EXPECT_NEAR(a.det + q * std::log(gamma), lhs_ref, 1e-10);
        EXPECT_NEAR(a.ypy(), ypy, 1e-10);
        EXPECT_NEAR(a.coef[1], bhat.x[0], 1e-10);
        EXPECT_NEAR(a.coef[2], bhat.x[1], 1e-10);
        expect_matches_reference(a, m, 1e-10);
      }
}

// An equation with a zero diagonal (a Lagrangian row) eliminated first is
// delayed to the position of the equation it couples to; the indefinite but
// regular system is still solved exactly.
TEST(Absorption, ZeroPivotIsDelayed) {
  Dense m(5);
  const double c[5][5] = {{20, 0, 0, 0, 0}, {1, 4, 0, 0, 0}, {2, 1, 3, 0, 0}, {-1, 0, 0, 2, 0}, {0.5, 0, 1, 1, 0}};
  for (int i = 1; i <= 5; ++i)
    for (int j = 1; j <= i; ++j) m(i, j) = m(j, i) = c[i - 1][j - 1];
  const std::string dir = fixtures::unique_temp_dir();
  q7vchan_open(dir.c_str());
  Absorption a(5, 1, {1, 1, 1, 1}, 100);
  a.st.load(m);
  a.debug = 1;
  a.run();
  q7vchan_close();
  ASSERT_EQ(a.ifail, 0);
  EXPECT_EQ(a.nsing, 0);
  // Equation 5 went to position 4 (the column it couples to), 4 to position 5.
  EXPECT_EQ(a.at(4), 5);
  EXPECT_EQ(a.at(5), 4);
  expect_matches_reference(a, m, 1e-12);
  const std::string trace = read_file(dir + "/velmor-channel-19.txt");
  EXPECT_NE(trace.find("       1 equations reordered"), std::string::npos) << trace;
  EXPECT_NE(trace.find(" Pivot"), std::string::npos);
}

// A zero pivot whose row holds a large entry in a dense column is singular
// at once; an empty sparse row is singular without any search.
TEST(Absorption, ZeroPivotSingularCases) {
  {
    Dense m(4);
    const double c[4][4] = {{10, 0, 0, 0}, {1, 3, 0, 0}, {2, 1, 2, 0}, {0, 1, 0, 0}};
    for (int i = 1; i <= 4; ++i)
      for (int j = 1; j <= i; ++j) m(i, j) = m(j, i) = c[i - 1][j - 1];
    Absorption a(4, 2, {1, 1, 1}, 100);  // column 2 is dense
    a.st.load(m);
    a.run();
    ASSERT_EQ(a.ifail, 0);
    EXPECT_EQ(a.nsing, 1);
    EXPECT_EQ(singular_equations(a), std::vector<int>{4});
    EXPECT_EQ(a.at(4), 4);  // not delayed
    expect_matches_reference(a, m, 1e-12);
  }
  {
    // Equation 4 has nothing but a response entry; give it term code 0 so
    // that back-substitution meets its empty block.
    Dense m(6);
    const double c[6][6] = {{30, 0, 0, 0, 0, 0}, {2, 5, 0, 0, 0, 0}, {1, 1, 4, 0, 0, 0},
                            {3, 0, 0, 0, 0, 0}, {1, 0, 1, 0, 3, 0}, {2, 1, 0, 0, 1, 6}};
    for (int i = 1; i <= 6; ++i)
      for (int j = 1; j <= i; ++j) m(i, j) = m(j, i) = c[i - 1][j - 1];
    for (std::uint32_t seed : {0u, 4u, 9u}) {
      Absorption a(6, 1, {5}, 100);
      a.st.load(m);
      if (seed != 0) a.set_order(fixtures::sparse_order(6, 1, seed));
      a.set_term(4, 0);
      ASSERT_EQ(a.st.next(a.st.header(4)), -1);
      q7vxer_reset();
      a.run();
      ASSERT_EQ(a.ifail, 0);
      EXPECT_EQ(a.nsing, 1);
      EXPECT_EQ(a.coef[3], 0.0);
      Dense reduced = m;
      const fixtures::MmeReference ref = mme_reference(m, {4});
      EXPECT_NEAR(a.det, ref.logdet, 1e-12);
      EXPECT_NEAR(a.ypy(), ref.ypy, 1e-12);
      for (int e : {2, 3, 5, 6}) EXPECT_NEAR(a.coef[e - 1], ref.solution[e - 1], 1e-12);
      EXPECT_TRUE(fixtures::stored_messages().empty());  // no Lagrangian message
    }
  }
}

// A dense pivot below its threshold is exchanged with a coupled dense
// equation. Rows eliminated before and sparse blocks with those dense
// columns see the exchange, so the solutions are right; the next iteration
// repeats the exchange from the order area; the row-by-row order gives the
// same factorization.
TEST(Absorption, DenseExchange) {
  const int neq = 8, neqd = 6;
  const Dense m = fixtures::dense_exchange_equations();
  const std::string dir = fixtures::unique_temp_dir();
  std::vector<double> first_coef;
  double first_det = 0, first_ypy = 0;
  for (int threads : {1, 4}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    q7vchan_open(dir.c_str());
    Absorption a(neq, neqd, {2, 1, 2, 2}, 200);
    a.st.load(m);
    a.threads = threads;
    a.run();
    q7vchan_close();
    ASSERT_EQ(a.ifail, 0);
    EXPECT_EQ(a.nswap, 1);
    EXPECT_EQ(a.nsing, 0);
    EXPECT_EQ(a.at(5), 4);
    EXPECT_EQ(a.at(4), 5);
    expect_matches_reference(a, m, 1e-12);
    if (threads == 1) {
      first_coef = a.coef;
      first_det = a.det;
      first_ypy = a.ypy();
      const std::string notice = read_file(dir + "/velmor-channel-7.txt");
      EXPECT_NE(notice.find(" Notice: Unlikely swap of equations     4    5"), std::string::npos)
          << notice;
    } else {
      EXPECT_NEAR(a.det, first_det, 1e-12);
      EXPECT_NEAR(a.ypy(), first_ypy, 1e-12);
      for (int e = 2; e <= neq; ++e) EXPECT_NEAR(a.coef[e - 1], first_coef[e - 1], 1e-12);
    }
    // Next iteration: the store rebuilt in equation order, the exchange
    // repeated from the order area before the pivot is taken.
    a.reload(m);
    a.iter = 2;
    a.run();
    ASSERT_EQ(a.ifail, 0);
    EXPECT_EQ(a.nswap, 1);
    EXPECT_EQ(a.at(5), 4);
    EXPECT_EQ(a.at(4), 5);
    expect_matches_reference(a, m, 1e-12);
  }
}

// The exchange search never picks the response row, and cannot swap the
// same two equations back and forth.
TEST(Absorption, DenseExchangeSearchLimits) {
  for (int threads : {1, 2}) {
    // Position 2 with a zero diagonal and a large response entry: with
    // neqd 3 the search range would reach row 1; it is singular instead.
    {
      Dense m(3);
      m(1, 1) = 10.0;
      m(2, 1) = m(1, 2) = 3.0;
      m(3, 1) = m(1, 3) = 1.0;
      m(3, 3) = 4.0;
      Absorption a(3, 3, {2}, 10);
      a.st.load(m);
      a.threads = threads;
      a.run();
      ASSERT_EQ(a.ifail, 0);
      EXPECT_EQ(a.nswap, 0);
      EXPECT_EQ(a.nsing, 1);
      EXPECT_EQ(a.at(2), 2);
      EXPECT_DOUBLE_EQ(a.ypy(), 10.0 - 0.25);
    }
    // Equations 4 and 5 keep diagonals of 1e-7 against thresholds of 1e-6
    // after the sparse equation 6 is absorbed, and couple with 0.5: one
    // exchange, then both are singular (no swapping back and forth).
    {
      Dense m(6);
      m(1, 1) = 50.0;
      m(2, 2) = 3.0;
      m(3, 3) = 2.0;
      m(3, 2) = m(2, 3) = 0.5;
      m(4, 4) = m(5, 5) = 1000.0;
      m(6, 6) = 1.0;
      const double a6 = std::sqrt(1000.0 - 1e-7);
      m(6, 4) = m(4, 6) = a6;
      m(6, 5) = m(5, 6) = a6;
      m(5, 4) = m(4, 5) = a6 * a6 + 0.5;
      for (int e = 2; e <= 6; ++e) m(e, 1) = m(1, e) = 0.1 * e;
      Absorption a(6, 5, {2, 2, 1}, 40);
      a.st.load(m);
      a.threads = threads;
      a.run();
      ASSERT_EQ(a.ifail, 0);
      EXPECT_EQ(a.nswap, 1);
      EXPECT_EQ(a.nsing, 2);
      EXPECT_EQ(singular_equations(a), (std::vector<int>{4, 5}));
      expect_matches_reference(a, m, 1e-9);
    }
  }
}

// Wider dense blocks: the row-by-row order (partial rows included) agrees
// with the all-rows order to rounding.
TEST(Absorption, RowByRowDenseUpdateAgrees) {
  const int neq = 90, neqd = 70;
  Dense m = fixtures::random_gram(neq, neq + 5, 0.5, 42);
  std::vector<double> ref_coef;
  double ref_det = 0, ref_ypy = 0;
  for (int threads : {1, 2, 3, 5}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    Absorption a(neq, neqd, {neq - 1}, 6000);
    a.st.load(m, 5);
    a.set_order(fixtures::sparse_order(neq, neqd, 2));
    a.threads = threads;
    a.run();
    ASSERT_EQ(a.ifail, 0);
    EXPECT_EQ(a.nsing, 0);
    if (threads == 1) {
      expect_matches_reference(a, m, 1e-9);
      ref_coef = a.coef;
      ref_det = a.det;
      ref_ypy = a.ypy();
    } else {
      EXPECT_NEAR(a.det, ref_det, 1e-10 * std::fabs(ref_det));
      EXPECT_NEAR(a.ypy(), ref_ypy, 1e-10 * std::fabs(ref_ypy));
      for (int e = 2; e <= neq; ++e)
        EXPECT_NEAR(a.coef[e - 1], ref_coef[e - 1], 1e-9 * (1.0 + std::fabs(ref_coef[e - 1])));
    }
  }
}

// Dense blocks of more rows than the absorption takes pivots together:
// solutions, y'Py and the determinant against the dense reference, with an
// aliased dense equation, a vanishing pivot inside a group of pivots (an
// exchange), and sparse rows before the block.
TEST(Absorption, LargeDenseBlocksMatchDense) {
  struct Case {
    int neq, neqd, vanish;
    std::vector<int> alias;
    int nsing;
  };
  const std::vector<Case> cases = {
      {200, 200, 0, {}, 0},
      {230, 200, 0, {150, 20, 100}, 1},
      {210, 210, 170, {}, 0},
      {190, 150, 120, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("neq " + std::to_string(c.neq) + " neqd " + std::to_string(c.neqd) + " vanish " +
                 std::to_string(c.vanish));
    Dense m = fixtures::sparse_gram(c.neq, 3 * c.neq, 4, std::uint32_t(c.neq), c.alias);
    if (c.vanish > 0) fixtures::vanish_pivot(m, c.vanish);
    Absorption a(c.neq, c.neqd, {c.neq - 1}, 40000);
    a.st.load(m);
    a.run();
    ASSERT_EQ(a.ifail, 0);
    EXPECT_EQ(a.nsing, c.nsing);
    EXPECT_EQ(a.nswap, c.vanish > 0 ? 1 : 0);
    // The reference's own rounding at this order is about 1e-9.
    expect_matches_reference(a, m, 1e-7);
  }
}

// Singularity rules across iterations: the first iteration stores no
// message; a later one does unless new singularities were announced; an
// equation singular on entry is singular without a test and leaves its
// term's sums alone.
TEST(Absorption, SingularityAcrossIterations) {
  Dense m(4);
  const double c[4][4] = {{10, 0, 0, 0}, {2, 2, 0, 0}, {2, 2, 2, 0}, {1, 0, 0, 3}};  // 2 and 3 equal
  for (int i = 1; i <= 4; ++i)
    for (int j = 1; j <= i; ++j) m(i, j) = m(j, i) = c[i - 1][j - 1];
  const std::string text = " Unexpected new singularity in model";
  struct Case {
    int iter, newsing;
    bool message;
  };
  for (const Case& k : std::vector<Case>{{1, 0, false}, {2, 0, true}, {2, 1, false}, {3, 0, true}}) {
    for (int neqd : {1, 4}) {
      Absorption a(4, neqd, {1, 1, 1}, 50);
      a.st.load(m);
      a.iter = k.iter;
      a.newsing = k.newsing;
      const auto stored = fixtures::messages_of([&] { a.run(); });
      ASSERT_EQ(a.ifail, 0);
      EXPECT_EQ(a.nsing, 1);
      EXPECT_EQ(fixtures::holds(stored, 3, text), k.message) << k.iter << " " << k.newsing;
      EXPECT_EQ(singular_equations(a), std::vector<int>{2});
    }
  }
  // Singular on entry: equation 4 (a regular one) is passed over.
  Absorption a(4, 1, {1, 1, 1}, 50);
  a.st.load(m);
  a.set_term(4, -3);
  a.iter = 2;
  const auto stored = fixtures::messages_of([&] { a.run(); });
  EXPECT_EQ(a.nsing, 2);
  EXPECT_EQ(a.noeff[2], 0);
  EXPECT_EQ(a.yssqu[2], 0.0);
  EXPECT_EQ(a.coef[3], 0.0);
  EXPECT_EQ(a.vcoeff[3], 0.0);
  expect_matches_reference(a, m, 1e-12);
  EXPECT_TRUE(fixtures::holds(stored, 3, text));  // equation 2 is new
  // A later iteration's tolerance slot holding R's NA (the lowest integer)
  // takes the tolerance to 0 without an integer overflow; the exact zero
  // pivot stays singular.
  Absorption b(4, 1, {1, 1, 1}, 50);
  b.st.load(m);
  b.iter = 2;
  b.newsing = 1;
  b.ctl40[1] = INT_MIN;
  b.run();
  ASSERT_EQ(b.ifail, 0);
  EXPECT_EQ(singular_equations(b), std::vector<int>{2});
}

// Edge cases of the pivot test and of tiny systems.
TEST(Absorption, EdgeCases) {
  // A dense diagonal equal to its threshold (TOL itself) is not accepted.
  {
    Dense m(3);
    m(1, 1) = 4.0;
    m(2, 2) = 1e-9;
    m(3, 3) = 2.0;
    m(3, 1) = m(1, 3) = 1.0;
    Absorption a(3, 3, {2}, 10);
    a.st.load(m);
    a.run();
    ASSERT_EQ(a.ifail, 0);
    EXPECT_EQ(a.nsing, 1);
    EXPECT_EQ(singular_equations(a), std::vector<int>{2});
    EXPECT_DOUBLE_EQ(a.ypy(), 4.0 - 0.5);
    EXPECT_DOUBLE_EQ(a.det, std::log(2.0));
  }
  // Only the response: nothing is eliminated.
  {
    Dense m(1);
    m(1, 1) = 7.0;
    Absorption a(1, 1, {}, 4);
    a.st.load(m);
    a.run();
    EXPECT_EQ(a.ifail, 0);
    EXPECT_EQ(a.nsing, 0);
    EXPECT_EQ(a.det, 0.0);
    EXPECT_EQ(a.ypy(), 7.0);
  }
  // One equation besides the response, sparse or dense.
  for (int neqd : {1, 2}) {
    Dense m(2);
    m(1, 1) = 9.0;
    m(2, 1) = m(1, 2) = 3.0;
    m(2, 2) = 2.0;
    Absorption a(2, neqd, {1}, 10);
    a.st.load(m);
    a.run();
    ASSERT_EQ(a.ifail, 0);
    EXPECT_DOUBLE_EQ(a.coef[1], 1.5);
    EXPECT_DOUBLE_EQ(a.ypy(), 4.5);
    EXPECT_DOUBLE_EQ(a.det, std::log(2.0));
    EXPECT_DOUBLE_EQ(a.yssqu[0], 4.5);
    EXPECT_EQ(a.noeff[0], 1);
  }
}

// Orders that are not permutations are refused before anything is
// written; a store too small for the fill-in is a fault.
TEST(Absorption, Faults) {
  Dense m = fixtures::random_gram(6, 8, 1.0, 3);
  struct Case {
    std::vector<int> order;
    int neqd;
  };
  const std::vector<Case> bad{{{1, 2, 3, 5, 5, 6}, 1}, {{1, 2, 3, 4, 7, 6}, 1},
                              {{1, 2, 3, 4, 2, 6}, 3}, {{1, 3, 3, 4, 5, 6}, 3},
                              {{1, 2, 5, 4, 3, 6}, 3}};
  for (const Case& c : bad) {
    Absorption a(6, c.neqd, {5}, 100);
    a.st.load(m);
    a.set_order(c.order);
    const std::vector<double> val = a.st.val, pw = a.st.pair_words;
    const std::int64_t lx = a.st.lx;
    a.run();
    EXPECT_EQ(a.ifail, 489);
    EXPECT_EQ(a.st.lx, lx);
    EXPECT_EQ(a.st.val, val);
    // The pairs of the nodes in use are untouched.
    for (std::int64_t q = 0; q < lx; ++q) EXPECT_EQ(a.st.pair_words[q], pw[q]);
  }
  // Arrow pattern: equation 6 couples to all others, which are otherwise
  // unrelated; eliminating it first fills the rest in.
  Dense arrow(6);
  for (int e = 1; e <= 6; ++e) arrow(e, e) = 10.0 + e;
  for (int e = 1; e <= 5; ++e) arrow(6, e) = arrow(e, 6) = 1.0;
  for (int e = 2; e <= 5; ++e) arrow(e, 1) = arrow(1, e) = 0.5 * e;
  {
    Absorption a(6, 1, {5}, 20);  // 14 nodes in use, 6 pairs of scratch
    a.st.load(arrow);
    ASSERT_EQ(a.st.lx, 14);
    a.run();
    EXPECT_EQ(a.ifail, 495);
  }
  {
    Absorption a(6, 1, {5}, 40);
    a.st.load(arrow);
    a.run();
    EXPECT_EQ(a.ifail, 0);
    expect_matches_reference(a, arrow, 1e-12);
  }
  {
    // Fewer free pairs than equations: out of memory, in the absorption's range.
    Absorption a(6, 1, {5}, 19);
    a.st.load(arrow);
    a.run();
    EXPECT_GT(a.ifail, 100000);
    EXPECT_LE(a.ifail, 200000);
  }
}

// The term rank table is set up when it carries its marker: its order in
// the second integer, filled within order^2 integers; without the marker it
// is left alone.
TEST(Absorption, TermRankTableSetUp) {
  Dense m = fixtures::random_gram(5, 6, 1.0, 9);
  struct Case {
    int neqd;
    int order;  // table order expected
  };
  for (const Case& c : std::vector<Case>{{5, 3}, {3, 1}, {4, 2}}) {
    Absorption a(5, c.neqd, {1, 2, 1}, 60);
    a.st.load(m);
    a.ddf.assign(2 + 9, -9);
    a.ddf[0] = -113;
    a.run();
    ASSERT_EQ(a.ifail, 0);
    EXPECT_EQ(a.ddf[1], c.order);
    for (int q = std::max(2, c.order * c.order); q < 11; ++q) EXPECT_EQ(a.ddf[q], -9);
  }
  Absorption a(5, 5, {1, 2, 1}, 60);
  a.st.load(m);
  a.ddf.assign(11, -9);
  a.run();
  EXPECT_EQ(a.ddf, std::vector<int>(11, -9));
}

// Sampling mode: the second block receives w with E[w w'] = sigma2 C^-1
// over the range of equations; outside the range it is 0. Without sampling
// the second block is not touched.
TEST(Absorption, SamplingMode) {
  const int neq = 5;
  Dense m = fixtures::random_gram(neq, neq + 2, 1.0, 21);
  {
    Absorption a(neq, 2, {4}, 60);
    a.st.load(m);
    for (int k = neq; k < 2 * neq; ++k) a.coef[k] = -7.0;
    a.run();
    for (int k = neq; k < 2 * neq; ++k) EXPECT_EQ(a.coef[k], -7.0);
  }
  // C^-1 of the equations 2..5.
  std::vector<int> eqs{2, 3, 4, 5};
  Dense c = fixtures::submatrix(m, eqs);
  Dense cinv(4);
  for (int j = 1; j <= 4; ++j) {
    std::vector<double> b(4, 0.0);
    b[j - 1] = 1.0;
    const std::vector<double> col = fixtures::lu_solve(c, b).x;
    for (int i = 1; i <= 4; ++i) cinv(i, j) = col[i - 1];
  }
  q7kcrn_reset();
  const int draws = 20000;
  const double sigma2 = 2.0;
  Dense acc(4);
  for (int d = 0; d < draws; ++d) {
    Absorption a(neq, 2, {4}, 60);
    a.st.load(m);
    a.set_order(fixtures::sparse_order(neq, 2, 1 + d % 3));
    a.samp[0] = 1;
    a.samp[1] = 5;
    a.sigma2 = sigma2;
    a.run();
    ASSERT_EQ(a.ifail, 0);
    for (int i = 1; i <= 4; ++i)
      for (int j = 1; j <= 4; ++j) acc(i, j) += a.coef[neq + i] * a.coef[neq + j] / draws;
  }
  for (int i = 1; i <= 4; ++i)
    for (int j = 1; j <= 4; ++j)
      EXPECT_NEAR(acc(i, j), sigma2 * cinv(i, j), 0.06 * sigma2 * std::sqrt(cinv(i, i) * cinv(j, j)))
          << i << "," << j;
  // Range 3..4 only (lower bound exclusive): equations 2 and 5 stay 0.
  Absorption a(neq, 2, {4}, 60);
  a.st.load(m);
  a.samp[0] = 2;
  a.samp[1] = 4;
  a.run();
  EXPECT_EQ(a.coef[neq + 1], 0.0);
  EXPECT_EQ(a.coef[neq + 4], 0.0);
  EXPECT_NE(a.coef[neq + 2], 0.0);
  EXPECT_NE(a.coef[neq + 3], 0.0);
}

TEST(Absorption, ReturnToEquationOrder) {
  std::vector<double> words(5, 0.0);
  velmor::Int32Slots order(words.data());
  const int o[5] = {1, 4, 2, 5, 3};
  for (int k = 1; k <= 5; ++k) order.set(2 * (k - 1) + 1, o[k - 1]);
  std::vector<double> v{9, 20, 30, 40, 50}, scratch(5, 0.0);
  q7vxxi(v.data(), scratch.data(), order, 5);
  EXPECT_EQ(v, (std::vector<double>{9, 30, 50, 20, 40}));
  std::vector<double> w{1, 2};
  q7vxxi(w.data(), scratch.data(), order, 1);
  EXPECT_EQ(w, (std::vector<double>{1, 2}));
}

// A random sparse problem of a few thousand equations: fixed effects in the
// dense block; random days, herds and animals (nested in herds, each with
// records on several days) in the sparse part, each factor's equations in a
// random order; every solution equals a dense solve.
TEST(Absorption, LargeRandomSparseProblem) {
  const int nfix = 4, nday = 60, nherd = 240, nanimal = 2400;
  const int neq = 1 + nfix + nday + nherd + nanimal;
  std::mt19937 gen(2024);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::uniform_int_distribution<int> pick_day(0, nday - 1), pick_herd(0, nherd - 1);
  Dense m(neq);
  std::vector<std::pair<int, double>> row;
  const int day0 = 2 + nfix, herd0 = day0 + nday, animal0 = herd0 + nherd;
  for (int an = 0; an < nanimal; ++an) {
    const int herd = pick_herd(gen);
    for (int r = 0; r < 3; ++r) {
      row.clear();
      row.push_back({1, u(gen) * 5.0});
      row.push_back({2, 1.0});
      for (int f = 3; f <= 1 + nfix; ++f) row.push_back({f, u(gen)});
      row.push_back({day0 + pick_day(gen), 1.0});
      row.push_back({herd0 + herd, 1.0});
      row.push_back({animal0 + an, 1.0});
      for (auto& [i, vi] : row)
        for (auto& [j, vj] : row) m(i, j) += vi * vj;
    }
  }
  for (int e = day0; e <= neq; ++e) m(e, e) += 1.0 / 0.4;
  // Positions: each factor's block keeps its place (days eliminated last),
  // its equations shuffled.
  std::vector<int> order(static_cast<std::size_t>(neq));
  for (int k = 1; k <= neq; ++k) order[static_cast<std::size_t>(k - 1)] = k;
  std::shuffle(order.begin() + day0 - 1, order.begin() + herd0 - 1, gen);
  std::shuffle(order.begin() + herd0 - 1, order.begin() + animal0 - 1, gen);
  std::shuffle(order.begin() + animal0 - 1, order.end(), gen);
  Absorption a(neq, 1 + nfix, {1, nfix - 1, nday, nherd, nanimal}, 400000);
  a.st.load(m, 77);
  a.set_order(order);
  a.run();
  ASSERT_EQ(a.ifail, 0);
  EXPECT_EQ(a.nsing, 0);
  // Dense reference, the equations taken last to first so that the
  // elimination with partial pivoting meets the sparse rows first.
  std::vector<double> rhs;
  std::vector<int> eqs;
  for (int e = neq; e >= 2; --e) eqs.push_back(e), rhs.push_back(m(e, 1));
  const fixtures::LuSolve ref = fixtures::lu_solve(fixtures::submatrix(m, eqs), rhs);
  ASSERT_EQ(ref.x.size(), eqs.size());
  double worst = 0.0;
  for (std::size_t q = 0; q < eqs.size(); ++q) {
    const double x = ref.x[q];
    worst = std::max(worst, std::fabs(a.coef[static_cast<std::size_t>(eqs[q] - 1)] - x) / std::max(1e-3, std::fabs(x)));
  }
  EXPECT_LT(worst, 1e-8);
  EXPECT_NEAR(a.det, ref.logabsdet, 1e-9 * std::fabs(ref.logabsdet));
}

// Many small random problems: positive semi-definite ones with aliased
// equations (copies and sums of other columns) in random orders, dense
// counts and thread counts. The singular count is the rank deficiency and
// the equations kept solve the reduced system exactly.
TEST(Absorption, RandomSmallProblemsAgainstDense) {
  std::mt19937 gen(31);
  for (int trial = 0; trial < 300; ++trial) {
    std::uniform_int_distribution<int> pick_n(3, 18);
    const int p = pick_n(gen);  // equations besides the response
    const int neq = p + 1;
    const int neqd = std::uniform_int_distribution<int>(1, neq)(gen);
    const int nrec = p + 6;
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::bernoulli_distribution sparse_entry(0.3);
    std::vector<std::vector<double>> cols(static_cast<std::size_t>(neq), std::vector<double>(nrec, 0.0));
    for (int r = 0; r < nrec; ++r) cols[0][r] = u(gen) * 4.0;
    int aliased = 0;
    for (int c = 1; c < neq; ++c) {
      const int kind = std::uniform_int_distribution<int>(0, 9)(gen);
      if (kind == 0 && c >= 3) {  // sum of two earlier columns
        for (int r = 0; r < nrec; ++r) cols[c][r] = cols[c - 1][r] + cols[c - 2][r];
        ++aliased;
      } else {
        for (int r = 0; r < nrec; ++r) cols[c][r] = sparse_entry(gen) || r == c ? std::round(u(gen) * 4.0) : 0.0;
      }
    }
    Dense m = crossprod(cols);
    // Rank deficiency of the coefficient block, from a dense elimination
    // with complete pivoting.
    int rank = 0;
    {
      Dense c(p);
      for (int i = 1; i <= p; ++i)
        for (int j = 1; j <= p; ++j) c(i, j) = m(i + 1, j + 1);
      std::vector<int> left;
      for (int i = 1; i <= p; ++i) left.push_back(i);
      double scale = 0;
      for (int i = 1; i <= p; ++i) scale = std::max(scale, c(i, i));
      while (!left.empty()) {
        int best = left[0];
        for (int i : left) if (c(i, i) > c(best, best)) best = i;
        if (!(c(best, best) > 1e-9 * scale)) break;
        ++rank;
        for (int i : left)
          for (int j : left)
            if (i != best && j != best) c(i, j) -= c(i, best) * c(best, j) / c(best, best);
        left.erase(std::find(left.begin(), left.end(), best));
      }
    }
    const int threads = trial % 3 == 0 ? 3 : 1;
    SCOPED_TRACE("trial " + std::to_string(trial) + " p " + std::to_string(p) + " neqd " + std::to_string(neqd) +
                 " threads " + std::to_string(threads));
    Absorption a(neq, neqd, {p}, 4 * neq * neq + 10);
    a.st.load(m, 1 + trial);
    a.set_order(fixtures::sparse_order(neq, neqd, 100 + trial));
    a.threads = threads;
    a.run();
    ASSERT_EQ(a.ifail, 0);
    EXPECT_EQ(a.nsing, p - rank);
    expect_matches_reference(a, m, 1e-8);
  }
}

// Random saddle-point systems [A B'; B 0] (A positive definite, B of full
// row rank): the zero diagonals of the constraint rows force delays and
// dense exchanges; whatever is kept solves the reduced system exactly, and
// most systems come through without a singular equation.
TEST(Absorption, RandomSaddlePointProblems) {
  std::mt19937 gen(57);
  int regular = 0, delays_or_swaps = 0;
  const int trials = 200;
  for (int trial = 0; trial < trials; ++trial) {
    const int na = std::uniform_int_distribution<int>(3, 12)(gen);
    const int nb = std::uniform_int_distribution<int>(1, 3)(gen);
    const int p = na + nb, neq = p + 1;
    const int neqd = std::uniform_int_distribution<int>(1, neq)(gen);
    Dense a = fixtures::random_gram(na, na + 2, 0.5, 1000u + trial);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::bernoulli_distribution on(0.4);
    Dense m(neq);
    m(1, 1) = 100.0;
    // Equations 2..neq: the A part and the constraint rows mixed in a random
    // equation order.
    std::vector<int> place(static_cast<std::size_t>(p));
    for (int i = 0; i < p; ++i) place[i] = i + 2;
    std::shuffle(place.begin(), place.end(), gen);
    for (int i = 1; i <= na; ++i)
      for (int j = 1; j <= na; ++j) m(place[i - 1], place[j - 1]) = a(i, j);
    for (int b = 1; b <= nb; ++b) {
      const int eb = place[na + b - 1];
      for (int j = 1; j <= na; ++j) {
        const double v = (on(gen) || j == b) ? u(gen) + (j == b ? 2.0 : 0.0) : 0.0;
        m(eb, place[j - 1]) = m(place[j - 1], eb) = v;
      }
    }
    for (int e = 2; e <= neq; ++e) m(e, 1) = m(1, e) = u(gen);
    const int threads = trial % 2 == 0 ? 1 : 4;
    SCOPED_TRACE("trial " + std::to_string(trial) + " neqd " + std::to_string(neqd));
    Absorption ab(neq, neqd, {p}, 4 * neq * neq + 10);
    ab.st.load(m, 7 + trial);
    ab.set_order(fixtures::sparse_order(neq, neqd, 300 + trial));
    ab.threads = threads;
    q7vxer_reset();
    ab.run();
    ASSERT_EQ(ab.ifail, 0);
    expect_matches_reference(ab, m, 1e-7);
    if (ab.nsing == 0) ++regular;
    bool moved = ab.nswap > 0;
    for (int k = 1; k <= neq; ++k) moved = moved || (k > neqd && ab.at(k) != fixtures::sparse_order(neq, neqd, 300 + trial)[k - 1]);
    if (moved) ++delays_or_swaps;
  }
  EXPECT_GT(regular, trials * 3 / 4);
  EXPECT_GT(delays_or_swaps, 10);
}

namespace {

// Sets a dense-tail rule for the life of the object.
struct TailRule {
  DenseTail before;
  explicit TailRule(DenseTail rule) : before(absorb_dense_tail(rule)) {}
  ~TailRule() { absorb_dense_tail(before); }
};

// A crossed model of n records: two random factors with levels drawn at
// random, a covariate, an intercept; equations 1 (response), the fixed ones,
// then the levels. Aliased columns make equations singular; a few
// constraint rows with zero diagonals (tying levels to zero sums) force
// delayed pivots; an unused level gives an empty row.
Dense random_crossed(std::mt19937& gen, int na, int nb, int nrec, int nfix, bool alias,
                     int ncons, bool unused) {
  const int neq = 1 + nfix + na + nb + ncons;
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::uniform_int_distribution<int> pa(0, na - 1 - (unused ? 1 : 0)), pb(0, nb - 1);
  Dense m(neq);
  std::vector<std::pair<int, double>> row;
  for (int r = 0; r < nrec; ++r) {
    row.clear();
    row.push_back({1, u(gen) * 3.0});
    row.push_back({2, 1.0});
    for (int f = 3; f <= 1 + nfix; ++f) row.push_back({f, alias && f == 3 ? 1.0 : u(gen)});
    row.push_back({2 + nfix + pa(gen), 1.0});
    row.push_back({2 + nfix + na + pb(gen), 1.0 + 0.5 * u(gen)});
    for (auto& [i, vi] : row)
      for (auto& [j, vj] : row) m(i, j) += vi * vj;
  }
  for (int e = 2 + nfix; e < 2 + nfix + na + nb; ++e)
    if (!(unused && e == 1 + nfix + na)) m(e, e) += 0.7;
  for (int c = 0; c < ncons; ++c) {
    const int ec = 2 + nfix + na + nb + c;
    for (int k = 0; k < 4; ++k) {
      const int e = 2 + nfix + std::uniform_int_distribution<int>(0, na + nb - 2)(gen);
      m(ec, e) = m(e, ec) = 1.0;
    }
  }
  return m;
}

// A random crossed problem of trial t: up to max_a and max_b levels, up to
// max_fix fixed equations, up to recs records per level; every fourth
// trial aliased, every fifth with an unused level, every third with
// constraint rows.
struct Crossed {
  Dense m;
  int nfix;
  bool alias, unused;
};
Crossed draw_crossed(std::mt19937& gen, int t, int max_a, int max_b, int max_fix, int recs) {
  const int na = std::uniform_int_distribution<int>(8, max_a)(gen);
  const int nb = std::uniform_int_distribution<int>(4, max_b)(gen);
  const bool alias = t % 4 == 1, unused = t % 5 == 2;
  const int nfix = std::uniform_int_distribution<int>(alias ? 2 : 1, max_fix)(gen);
  const int nrec = std::uniform_int_distribution<int>(na, recs * (na + nb))(gen);
  const int ncons = t % 3 == 0 ? std::uniform_int_distribution<int>(1, 3)(gen) : 0;
  return {random_crossed(gen, na, nb, nrec, nfix, alias, ncons, unused), nfix, alias, unused};
}

struct Outcome {
  int ifail, nsing, nswap;
  double det, ypy;
  std::vector<double> coef, vcoeff;
  std::vector<int> positions, terms;
  std::vector<std::vector<std::pair<int, double>>> blocks;  // factor block of each sparse position
};

Outcome absorb_with(const Dense& m, int neqd, const std::vector<int>& terms, const std::vector<int>& order,
                    std::uint32_t seed, DenseTail rule) {
  const TailRule guard(rule);
  const int neq = m.n;
  Absorption a(neq, neqd, terms, 6 * std::int64_t(neq) * neq + 100);
  a.st.load(m, seed);
  a.set_order(order);
  a.run();
  Outcome o{a.ifail, a.nsing, a.nswap, a.det, a.ypy(), a.coef, a.vcoeff, a.positions(), {}, {}};
  for (int e = 1; e <= neq; ++e) o.terms.push_back(a.term(e));
  if (a.ifail == 0)
    for (int k = neqd + 1; k <= neq; ++k) {
      std::vector<std::pair<int, double>> b;
      for (std::int64_t q = a.block_start(k); q > a.block_start(k - 1); --q) b.push_back({a.st.key(q), a.st.value(q)});
      o.blocks.push_back(b);
    }
  return o;
}

void expect_close(double x, double y, const char* what) {
  EXPECT_NEAR(x, y, 1e-12 * std::max(1.0, std::fabs(y))) << what;
}

}  // namespace

// The dense tail, and the dense tail refused its triangle's storage, against
// the row-by-row elimination on random crossed problems, with singular and
// empty equations and delayed pivots: the same pivots, singularities, orders
// and factor blocks (pattern and values), hence the same log-determinant,
// y'Py and solutions.
TEST(Absorption, DenseTailMatchesRowByRow) {
  std::mt19937 gen(4242);
  int tails_with_delays = 0;
  long tails_refused = 0;
  struct Run {
    Dense m;
    int neqd;
    std::vector<int> order;
    DenseTail rule;
    Outcome got;
  };
  std::vector<Run> runs;
  for (int trial = 0; trial < 60; ++trial) {
    const Crossed c = draw_crossed(gen, trial, 60, 30, 4, 4);
    const Dense& m = c.m;
    const bool alias = c.alias, unused = c.unused;
    const int neq = m.n;
    const int neqd = std::uniform_int_distribution<int>(1, 1 + c.nfix)(gen);
    const std::vector<int> terms{neq - 1};
    const std::vector<int> order = fixtures::sparse_order(neq, neqd, 500 + trial);
    const double density = std::uniform_real_distribution<double>(0.0, 0.6)(gen);
    const int rows = std::uniform_int_distribution<int>(1, 40)(gen);
    SCOPED_TRACE("trial " + std::to_string(trial) + " neq " + std::to_string(neq) + " neqd " +
                 std::to_string(neqd) + " density " + std::to_string(density) + " rows " + std::to_string(rows));
    q7vxer_reset();
    const Outcome ref = absorb_with(m, neqd, terms, order, 9 + trial, {2.0, 1});
    const Outcome got = absorb_with(m, neqd, terms, order, 9 + trial, {density, rows});
    // The triangle's storage refused: the rows go on one by one.
    const long before = velmor::scratch_refusals();
    const Outcome refused = [&] {
      const velmor::ScratchLimit limit(1);
      return absorb_with(m, neqd, terms, order, 9 + trial, {density, rows});
    }();
    tails_refused += velmor::scratch_refusals() - before;
    ASSERT_EQ(ref.ifail, 0);
    if (ref.positions != order) ++tails_with_delays;
    for (const Outcome* o : {&got, &refused}) {
      ASSERT_EQ(o->ifail, 0);
      EXPECT_EQ(o->nsing, ref.nsing);
      EXPECT_EQ(o->nswap, ref.nswap);
      EXPECT_EQ(o->positions, ref.positions);
      EXPECT_EQ(o->terms, ref.terms);
      expect_close(o->det, ref.det, "log-determinant");
      expect_close(o->ypy, ref.ypy, "y'Py");
      for (int e = 2; e <= neq; ++e) {
        expect_close(o->coef[std::size_t(e - 1)], ref.coef[std::size_t(e - 1)], "solution");
        expect_close(o->vcoeff[std::size_t(e - 1)], ref.vcoeff[std::size_t(e - 1)], "reciprocal pivot");
      }
      ASSERT_EQ(o->blocks.size(), ref.blocks.size());
      for (std::size_t k = 0; k < ref.blocks.size(); ++k) {
        ASSERT_EQ(o->blocks[k].size(), ref.blocks[k].size()) << "position " << neqd + 1 + int(k);
        for (std::size_t q = 0; q < ref.blocks[k].size(); ++q) {
          EXPECT_EQ(o->blocks[k][q].first, ref.blocks[k][q].first);
          expect_close(o->blocks[k][q].second, ref.blocks[k][q].second, "factor entry");
        }
      }
    }
    // The row-by-row answer itself is checked against the dense reference
    // by the tests above; here the singular set must be the aliased one.
    if (alias || unused) {
      EXPECT_GE(ref.nsing, 1);
    }
    runs.push_back({m, neqd, order, {density, rows}, got});
  }
  EXPECT_GT(tails_with_delays, 3);  // delayed pivots were met
  EXPECT_GT(tails_refused, 20);     // and tails refused their storage

  // The same absorptions with the triangle's storage kept from one to the
  // next, as a fit's iterations keep it (it holds another problem's values
  // each time): identical outcomes.
  struct Keep {
    Keep() { absorb_keep_scratch(true); }
    ~Keep() { absorb_keep_scratch(false); }
  } keep;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE("kept storage, trial " + std::to_string(i));
    const Run& r = runs[i];
    q7vxer_reset();
    const Outcome kept = absorb_with(r.m, r.neqd, {r.m.n - 1}, r.order, 9 + int(i), r.rule);
    EXPECT_EQ(kept.ifail, r.got.ifail);
    EXPECT_EQ(kept.nsing, r.got.nsing);
    EXPECT_EQ(kept.positions, r.got.positions);
    EXPECT_EQ(kept.det, r.got.det);
    EXPECT_EQ(kept.ypy, r.got.ypy);
    EXPECT_EQ(kept.coef, r.got.coef);
    EXPECT_EQ(kept.vcoeff, r.got.vcoeff);
    EXPECT_EQ(kept.blocks, r.got.blocks);
  }
}

namespace {

// Sets the row storage for the life of the object: contiguous runs, linked
// rows merged pivot by pivot, or linked rows with deferred updates.
enum class Rows { contiguous, linked, deferred };
struct RowStorage {
  int before;
  bool defer_before;
  explicit RowStorage(Rows rows)
      : before(absorb_contiguous_rows_from(rows == Rows::contiguous ? 0 : INT_MAX)),
        defer_before(absorb_defer_merges(rows == Rows::deferred)) {}
  ~RowStorage() {
    absorb_contiguous_rows_from(before);
    absorb_defer_merges(defer_before);
  }
};

// Everything an absorption leaves that a later step may read: the results,
// LX, the block starts, the factor region, and the nodes in use below LX
// (key, next, value); free nodes (key 0) hold nothing.
struct StoreState {
  Outcome out;
  std::int64_t lx = 0;
  std::vector<std::int64_t> starts;
  std::vector<std::tuple<int, int, double>> used;
};

StoreState absorb_state(const Dense& m, int neqd, const std::vector<int>& order, std::uint32_t seed,
                        std::int64_t maxlx, DenseTail rule, Rows storage) {
  const TailRule tail(rule);
  const RowStorage rows(storage);
  const int neq = m.n;
  Absorption a(neq, neqd, {neq - 1}, maxlx);
  a.st.load(m, seed);
  a.set_order(order);
  q7vxer_reset();
  a.run();
  StoreState s;
  s.out = Outcome{a.ifail, a.nsing, a.nswap, a.det, a.ypy(), a.coef, a.vcoeff, a.positions(), {}, {}};
  for (int e = 1; e <= neq; ++e) s.out.terms.push_back(a.term(e));
  s.lx = a.st.lx;
  for (std::int64_t q = 1; q <= a.st.lx; ++q)
    s.used.emplace_back(a.st.key(q), a.st.key(q) == 0 ? 0 : a.st.next(q), a.st.key(q) == 0 ? 0.0 : a.st.value(q));
  if (a.ifail == 0) {
    for (int k = neqd; k <= neq; ++k) s.starts.push_back(a.block_start(k));
    for (int k = neqd + 1; k <= neq; ++k) {
      std::vector<std::pair<int, double>> b;
      for (std::int64_t q = a.block_start(k); q > a.block_start(k - 1); --q) b.push_back({a.st.key(q), a.st.value(q)});
      s.out.blocks.push_back(b);
    }
  }
  return s;
}

// The log-determinant, y'Py, solutions and reciprocal pivots, bit for bit.
void expect_same_solution(const Outcome& a, const Outcome& b) {
  EXPECT_EQ(a.det, b.det);
  EXPECT_EQ(a.ypy, b.ypy);
  EXPECT_EQ(a.coef, b.coef);
  EXPECT_EQ(a.vcoeff, b.vcoeff);
}

// A random crossed problem for the comparisons of row storages: its order,
// tail rule, a roomy run on linked rows, and the workspaces tried: roomy,
// then six from half the nodes that run needed up to beyond them.
struct StorageTrial {
  Crossed c;
  int neqd;
  std::vector<int> order;
  DenseTail rule;
  std::int64_t roomy;
  std::uint32_t seed;
  StoreState big;
  std::vector<std::int64_t> sizes;
  // The absorption in a workspace of maxlx nodes on the given rows.
  StoreState run(std::int64_t maxlx, Rows rows) const {
    return absorb_state(c.m, neqd, order, seed, maxlx, rule, rows);
  }
};

StorageTrial storage_trial(std::mt19937& gen, int trial, int max_a, int max_b, int recs, int order_seed,
                           std::uint32_t seed) {
  StorageTrial t{draw_crossed(gen, trial, max_a, max_b, 3, recs), 0, {}, {}, 0, seed, {}, {}};
  const int neq = t.c.m.n;
  t.neqd = std::uniform_int_distribution<int>(1, 1 + t.c.nfix)(gen);
  t.order = fixtures::sparse_order(neq, t.neqd, order_seed);
  t.rule = trial % 2 == 0 ? DenseTail{2.0, 1} : DenseTail{0.4, 8};
  t.roomy = 6 * std::int64_t(neq) * neq + 100;
  t.big = t.run(t.roomy, Rows::linked);
  const std::int64_t top = t.big.starts.empty() ? t.roomy : t.roomy - t.big.starts.front() + t.big.lx + neq;
  t.sizes = {t.roomy};
  for (int i = 0; i < 6; ++i) t.sizes.push_back(neq + std::int64_t(double(top) * (0.5 + 0.15 * i)));
  return t;
}

}  // namespace

// The sparse rows held as contiguous runs against the linked rows, on random
// crossed problems with singular and empty equations, delayed pivots and the
// dense tail on or off, in workspaces from roomy down to too small: the same
// faults, node use (LX, the nodes in use, compaction), factor blocks and
// results, bit for bit.
TEST(Absorption, ContiguousRowsMatchLinked) {
  std::mt19937 gen(777);
  int faults = 0, delays = 0, tight_successes = 0;
  for (int trial = 0; trial < 40; ++trial) {
    const StorageTrial t = storage_trial(gen, trial, 50, 25, 3, 900 + trial, 11 + trial);
    const int neq = t.c.m.n;
    const std::int64_t roomy = t.roomy;
    ASSERT_EQ(t.big.out.ifail, 0);
    if (t.big.out.positions != t.order) ++delays;
    for (std::int64_t maxlx : t.sizes) {
      SCOPED_TRACE("trial " + std::to_string(trial) + " neq " + std::to_string(neq) + " maxlx " + std::to_string(maxlx));
      const StoreState linked = t.run(maxlx, Rows::linked);
      const StoreState runs = t.run(maxlx, Rows::contiguous);
      EXPECT_EQ(runs.out.ifail, linked.out.ifail);
      EXPECT_EQ(runs.lx, linked.lx);
      EXPECT_EQ(runs.used, linked.used);
      EXPECT_EQ(runs.starts, linked.starts);
      EXPECT_EQ(runs.out.blocks, linked.out.blocks);
      EXPECT_EQ(runs.out.positions, linked.out.positions);
      EXPECT_EQ(runs.out.terms, linked.out.terms);
      EXPECT_EQ(runs.out.nsing, linked.out.nsing);
      if (linked.out.ifail != 0) {
        ++faults;
        continue;
      }
      if (maxlx != roomy) ++tight_successes;
      expect_same_solution(runs.out, linked.out);
    }
  }
  // Delays, faults of a short workspace and compactions that still succeed
  // were all met.
  EXPECT_GT(delays, 3);
  EXPECT_GT(faults, 10);
  EXPECT_GT(tight_successes, 10);
}

// Linked rows with deferred updates against rows merged pivot by pivot, on
// the random crossed problems above: whenever both fit the workspace the
// results, factor blocks, block starts, order and singularities agree bit
// for bit; a short workspace fails only with a fault of the store's room.
TEST(Absorption, DeferredMergesMatchImmediate) {
  std::mt19937 gen(778);
  int both_tight = 0, faults = 0;
  const auto room_fault = [](int f) {
    return f == kAbsorbNoFillRoom || f == 667 + kAbsorbGatherOffset || f > kAbsorbStoreFull;
  };
  for (int trial = 0; trial < 40; ++trial) {
    const StorageTrial t = storage_trial(gen, trial, 60, 30, 4, 500 + trial, 21 + trial);
    const int neq = t.c.m.n;
    const std::int64_t roomy = t.roomy;
    ASSERT_EQ(t.big.out.ifail, 0);
    for (std::int64_t maxlx : t.sizes) {
      SCOPED_TRACE("trial " + std::to_string(trial) + " neq " + std::to_string(neq) + " maxlx " + std::to_string(maxlx));
      const StoreState now = t.run(maxlx, Rows::linked);
      const StoreState later = t.run(maxlx, Rows::deferred);
      if (maxlx == roomy) {
        ASSERT_EQ(later.out.ifail, 0);
      }
      if (now.out.ifail != 0 || later.out.ifail != 0) {
        ++faults;
        EXPECT_TRUE(now.out.ifail == 0 || room_fault(now.out.ifail)) << now.out.ifail;
        EXPECT_TRUE(later.out.ifail == 0 || room_fault(later.out.ifail)) << later.out.ifail;
        continue;
      }
      if (maxlx != roomy) ++both_tight;
      EXPECT_EQ(later.starts, now.starts);
      EXPECT_EQ(later.out.blocks, now.out.blocks);
      EXPECT_EQ(later.out.positions, now.out.positions);
      EXPECT_EQ(later.out.terms, now.out.terms);
      EXPECT_EQ(later.out.nsing, now.out.nsing);
      expect_same_solution(later.out, now.out);
    }
  }
  EXPECT_GT(faults, 10);
  EXPECT_GT(both_tight, 10);
}

// One contiguous row merged with pivots of a few keys, long rows and short
// ones (below and above the length at which a merge searches for the keys
// instead of walking), the pivots' keys all in the row or some missing:
// the count of fresh keys, every key and value as a brute-force merge by
// key leaves them (the nodes are checked against the linked rows above).
TEST(Absorption, ContiguousRowMergeMatchesBruteForce) {
  std::mt19937 gen(4242);
  for (int trial = 0; trial < 400; ++trial) {
    const int lt = std::uniform_int_distribution<int>(1, trial % 2 == 0 ? 12 : 600)(gen);
    const int n = std::uniform_int_distribution<int>(1, 6)(gen);
    const bool missing = trial % 3 == 0;
    // The row: lt keys from 1..4 lt, values and nodes.
    std::vector<std::int32_t> keys;
    for (int k = 1; int(keys.size()) < lt; ++k)
      if (std::uniform_int_distribution<int>(0, 3)(gen) == 0 || 4 * lt - k < lt - int(keys.size())) keys.push_back(k);
    std::map<std::int32_t, std::pair<double, std::int32_t>> brute;
    absorb_rows::Rows rows;
    rows.reset(1, 16);
    rows.open(1, lt);
    for (int q = 0; q < lt; ++q) {
      const double v = std::uniform_real_distribution<double>(-1, 1)(gen);
      rows.keys(1)[q] = keys[std::size_t(q)];
      rows.values(1)[q] = v;
      rows.nodes(1)[q] = 1000 + q;
      brute[keys[std::size_t(q)]] = {v, 1000 + q};
    }
    // The pivot: n keys between the row's first and last, from the row
    // unless missing.
    std::set<std::int32_t> pick;
    while (int(pick.size()) < std::min(n, lt)) {
      const int q = std::uniform_int_distribution<int>(0, lt - 1)(gen);
      std::int32_t k = keys[std::size_t(q)];
      if (missing && q + 1 < lt && keys[std::size_t(q) + 1] > k + 1 && pick.size() % 2 == 1) ++k;
      pick.insert(k);
    }
    std::vector<std::int32_t> pk(pick.begin(), pick.end());
    std::vector<double> pv;
    for (std::size_t q = 0; q < pk.size(); ++q) pv.push_back(std::uniform_real_distribution<double>(-1, 1)(gen));
    const double f = 0.37;
    const std::int64_t lx = 5000;
    int applied = 0;
    const int fresh = rows.merge(1, pk.data(), pv.data(), int(pk.size()), f, lx, applied);
    int expect_fresh = 0;
    for (std::size_t q = 0; q < pk.size(); ++q) {
      auto it = brute.find(pk[q]);
      if (it == brute.end()) {
        ++expect_fresh;
        brute[pk[q]] = {-f * pv[q], 0};
      } else {
        it->second.first = it->second.first + -f * pv[q];
      }
    }
    SCOPED_TRACE("trial " + std::to_string(trial) + " lt " + std::to_string(lt));
    ASSERT_EQ(fresh, expect_fresh);
    ASSERT_EQ(rows.length(1), int(brute.size()));
    int q = 0;
    for (auto& [k, vn] : brute) {
      EXPECT_EQ(rows.keys(1)[q], k);
      EXPECT_EQ(rows.values(1)[q], vn.first);
      ++q;
    }
  }
}
