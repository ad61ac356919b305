// Core routines of the auxiliary entry points, checked against dense
// references computed here.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "core/base/scratch_budget.h"
#include "tools/pedigree_inverse.h"

namespace {

struct AigRun {
  std::vector<int> pairs;
  std::vector<double> values, F;
  std::int64_t nused = 0;
  double logdet = 0;
  int ifault = 0;
};

AigRun run_aig(const std::vector<int>& s, const std::vector<int>& d, int xlink = 0) {
  const int n = static_cast<int>(s.size());
  AigRun r;
  const std::int64_t cap = 5 * static_cast<std::int64_t>(n);
  r.pairs.assign(static_cast<size_t>(2 * cap), 0);
  r.values.assign(static_cast<size_t>(cap), 0.0);
  r.F.assign(static_cast<size_t>(n) + 1, 0.0);
  std::vector<int> ped;
  for (int i = 0; i < n; ++i) {
    ped.push_back(s[static_cast<size_t>(i)]);
    ped.push_back(d[static_cast<size_t>(i)]);
  }
  std::vector<double> fg(static_cast<size_t>(2 * n + 2)), onepf(static_cast<size_t>(n)), L(static_cast<size_t>(n)),
      D(static_cast<size_t>(n));
  std::vector<int> link(static_cast<size_t>(n)), st1(static_cast<size_t>(2 * n + 2)),
      st2(static_cast<size_t>(2 * n + 2)), sex(static_cast<size_t>(n));
  int groups = 0;
  q7vaig(r.pairs.data(), r.values.data(), cap, n, r.nused, r.logdet, 0.0, 0, 0, 0.0, xlink, 0, 1, ped.data(), groups,
         0.0, fg.data(), onepf.data(), r.F.data(), L.data(), D.data(), link.data(), st1.data(), st2.data(), sex.data(),
         0, r.ifault);
  return r;
}

}  // namespace

// The table of the live identities' relationships refused: the ancestor walk
// gives the same inbreeding and inverse, to 1e-12.
TEST(Ainverse, RefusedTableTakesTheAncestorWalk) {
  std::mt19937 gen(23);
  const int n = 800;
  std::vector<int> s(n, 0), d(n, 0);
  for (int i = 20; i < n; ++i) {
    std::uniform_int_distribution<int> pick(std::max(0, i - 60), i - 1);
    s[static_cast<size_t>(i)] = pick(gen) + 1;
    d[static_cast<size_t>(i)] = i % 9 == 0 ? 0 : pick(gen) + 1;
    if (d[static_cast<size_t>(i)] == s[static_cast<size_t>(i)]) d[static_cast<size_t>(i)] = 0;
  }
  long before = velmor::scratch_refusals();
  const AigRun ref = run_aig(s, d);
  EXPECT_EQ(velmor::scratch_refusals(), before);
  AigRun got;
  {
    const velmor::ScratchLimit limit(1);
    got = run_aig(s, d);
  }
  EXPECT_GT(velmor::scratch_refusals(), before);
  ASSERT_EQ(ref.ifault, 0);
  ASSERT_EQ(got.ifault, 0);
  ASSERT_EQ(got.nused, ref.nused);
  double most = 0.0;
  for (int i = 1; i <= n; ++i) {
    EXPECT_NEAR(got.F[static_cast<size_t>(i)], ref.F[static_cast<size_t>(i)], 1e-12) << i;
    most = std::max(most, ref.F[static_cast<size_t>(i)]);
  }
  EXPECT_GT(most, 0.05);  // an inbred pedigree
  EXPECT_NEAR(got.logdet, ref.logdet, 1e-12 * std::fabs(ref.logdet));
  EXPECT_EQ(got.pairs, ref.pairs);
  for (size_t k = 0; k < ref.values.size(); ++k)
    EXPECT_NEAR(got.values[k], ref.values[k], 1e-12 * std::max(1.0, std::fabs(ref.values[k]))) << k;
}

// Inbreeding of a random pedigree with full-sib families equals the diagonal
// of the tabular relationship matrix, and the row lists keep their order.
TEST(Ainverse, RandomPedigreeMatchesTabular) {
  std::mt19937 gen(11);
  const int n = 600;
  std::vector<int> s(n, 0), d(n, 0);
  for (int i = 10; i < n;) {
    std::uniform_int_distribution<int> pick(std::max(0, i - 40), i - 1);
    const int a = pick(gen) + 1, b = pick(gen) + 1;
    for (int k = 0; k < 2 && i < n; ++k, ++i) {
      s[static_cast<size_t>(i)] = a;
      d[static_cast<size_t>(i)] = (i % 7 == 0) ? 0 : b;
    }
  }
  std::vector<double> A(static_cast<size_t>(n) * n, 0.0);
  auto at = [&](int i, int j) -> double& { return A[static_cast<size_t>(i - 1) * n + (j - 1)]; };
  for (int i = 1; i <= n; ++i) {
    const int si = s[static_cast<size_t>(i - 1)], di = d[static_cast<size_t>(i - 1)];
    for (int j = 1; j < i; ++j) {
      const double v = 0.5 * ((si ? at(si, j) : 0.0) + (di ? at(di, j) : 0.0));
      at(i, j) = v;
      at(j, i) = v;
    }
    at(i, i) = 1.0 + ((si && di) ? 0.5 * at(si, di) : 0.0);
  }
  const AigRun r = run_aig(s, d);
  ASSERT_EQ(r.ifault, 0);
  double maxF = 0;
  for (int i = 1; i <= n; ++i) {
    EXPECT_NEAR(r.F[static_cast<size_t>(i)], at(i, i) - 1.0, 1e-12) << i;
    maxF = std::max(maxF, r.F[static_cast<size_t>(i)]);
  }
  EXPECT_GT(maxF, 0.1);
  EXPECT_LE(r.nused, 4 * static_cast<std::int64_t>(n));
  for (int row = 1; row <= n; ++row) {
    int prev = 0, node = row, last = 0;
    while (node != 0) {
      const int c = r.pairs[static_cast<size_t>(2 * (node - 1))];
      EXPECT_GT(c, prev);
      prev = c;
      last = c;
      node = r.pairs[static_cast<size_t>(2 * (node - 1) + 1)];
    }
    EXPECT_EQ(last, row);
  }
}

// A store too small to hold the entries while the rows fill gives the same
// rows, and one node short it stops at the identity that would have made
// the last node, as rows growing identity by identity would.
TEST(Ainverse, SmallStoreSameRowsOrStop) {
  std::mt19937 gen(5);
  const int n = 300;
  std::vector<int> ped(2 * n, 0);
  for (int i = 21; i <= n; ++i) {
    std::uniform_int_distribution<int> any(1, i - 1), sire(1, 3);
    ped[static_cast<size_t>(2 * i - 2)] = (i % 4) ? sire(gen) : any(gen);
    ped[static_cast<size_t>(2 * i - 1)] = (i % 9) ? any(gen) : 0;
  }
  auto run = [&](std::int64_t cap, std::vector<std::vector<std::pair<int, double>>>& rows) {
    std::vector<int> pairs(static_cast<size_t>(2 * cap) + 2);
    std::vector<double> values(static_cast<size_t>(cap) + 1), F(n + 1), fg(n), onepf(n), L(n), D(n);
    std::vector<int> link(n), sex(n);
    std::int64_t nused = 0;
    double logdet = 0;
    int groups = 0, ifault = -1;
    q7vaig(pairs.data(), values.data(), cap, n, nused, logdet, 0.0, 0, 0, 0.0, 0, 0, 1, ped.data(), groups, 0.0,
           fg.data(), onepf.data(), F.data(), L.data(), D.data(), link.data(), nullptr, nullptr, sex.data(), 0, ifault);
    rows.assign(static_cast<size_t>(n), {});
    if (ifault == 0)
      for (int r = 1; r <= n; ++r)
        for (int node = r; node != 0; node = pairs[static_cast<size_t>(2 * (node - 1) + 1)])
          rows[static_cast<size_t>(r - 1)].emplace_back(pairs[static_cast<size_t>(2 * (node - 1))],
                                                        values[static_cast<size_t>(node - 1)]);
    return std::make_pair(ifault, nused);
  };
  std::vector<std::vector<std::pair<int, double>>> full, tight, shorter;
  const auto a = run(5 * n, full);
  ASSERT_EQ(a.first, 0);
  const auto b = run(a.second, tight);
  EXPECT_EQ(b.first, 0);
  EXPECT_EQ(b.second, a.second);
  EXPECT_EQ(tight, full);
  // The identity that makes the last new off-diagonal entry.
  std::set<std::pair<int, int>> seen;
  int last = 0;
  for (int i = 1; i <= n; ++i) {
    const int s = ped[static_cast<size_t>(2 * i - 2)], d = ped[static_cast<size_t>(2 * i - 1)];
    std::vector<std::pair<int, int>> made;
    if (s > 0 && d > 0 && s != d) made = {{std::max(s, d), std::min(s, d)}, {i, s}, {i, d}};
    if (s > 0 && (d == 0 || d == s)) made = {{i, s}};
    if (d > 0 && s == 0) made = {{i, d}};
    for (const auto& e : made)
      if (seen.insert(e).second) last = i;
  }
  EXPECT_EQ(run(a.second - 1, shorter).first, last);
}

// A parent that does not precede its offspring stops the build there.
TEST(Ainverse, UnsortedParentIsAFault) {
  const AigRun r = run_aig({0, 3, 0}, {0, 0, 0});
  EXPECT_EQ(r.ifault, 2);
}

#include <algorithm>
#include <numeric>
#include <string>

#include "bridge_stub.h"
#include "tools/pedigree_order.h"

namespace {

// Pedigree rows (identity, first, second parent), one-based codes.
struct Ped {
  std::vector<int> id, s, d;
};

std::vector<int> by_columns(const Ped& p) {
  std::vector<int> out(p.id);
  out.insert(out.end(), p.s.begin(), p.s.end());
  out.insert(out.end(), p.d.begin(), p.d.end());
  return out;
}

void expect_parents_first(const std::vector<int>& out, int m) {
  std::vector<int> where(static_cast<size_t>(m) + 1, -1);
  for (int r = 0; r < m; ++r) where[static_cast<size_t>(out[static_cast<size_t>(r)])] = r;
  for (int r = 0; r < m; ++r)
    for (int c = 1; c <= 2; ++c) {
      const int p = out[static_cast<size_t>(c * m + r)];
      if (p > 0) {
        EXPECT_LT(where[static_cast<size_t>(p)], r);
      }
    }
}

}  // namespace

// Deep pedigrees in shuffled order with shuffled codes settle, and a chain
// coded against its order takes one pass per generation.
TEST(Sortped, ShuffledDeepPedigreesSettle) {
  std::mt19937 gen(3);
  for (int trial = 0; trial < 5; ++trial) {
    const int m = 500;
    std::vector<int> code(m);
    std::iota(code.begin(), code.end(), 1);
    std::shuffle(code.begin(), code.end(), gen);
    Ped p;
    for (int i = 0; i < m; ++i) {
      int s = 0, d = 0;
      if (i >= 3) {
        std::uniform_int_distribution<int> pick(std::max(0, i - 5), i - 1);
        s = code[static_cast<size_t>(pick(gen))];
        d = code[static_cast<size_t>(pick(gen))];
      }
      p.id.push_back(code[static_cast<size_t>(i)]);
      p.s.push_back(s);
      p.d.push_back(d);
    }
    std::vector<size_t> rows(m);
    std::iota(rows.begin(), rows.end(), 0);
    std::shuffle(rows.begin(), rows.end(), gen);
    Ped q;
    for (size_t r : rows) {
      q.id.push_back(p.id[r]);
      q.s.push_back(p.s[r]);
      q.d.push_back(p.d[r]);
    }
    std::vector<std::string> names(m, "x");
    std::vector<int> out;
    std::vector<double> out4;
    int culprit = 0, passes = 0;
    const std::vector<int> ped = by_columns(q);
    testbridge::clear_console();
    ASSERT_EQ(sortped_core(m, names, ped.data(), false, nullptr, 0.0, out, out4, culprit, passes), SortpedFault::none);
    expect_parents_first(out, m);
  }
  // Chain: identity k+1 is the offspring of k, codes falling down the chain.
  const int m = 50;
  Ped c;
  for (int g = 0; g < m; ++g) {
    c.id.push_back(m - g);
    c.s.push_back(g == 0 ? 0 : m - g + 1);
    c.d.push_back(0);
  }
  std::reverse(c.id.begin(), c.id.end());
  std::reverse(c.s.begin(), c.s.end());
  std::vector<std::string> names(m, "y");
  std::vector<int> out;
  std::vector<double> out4;
  int culprit = 0, passes = 0;
  const std::vector<int> ped = by_columns(c);
  ASSERT_EQ(sortped_core(m, names, ped.data(), false, nullptr, 0.0, out, out4, culprit, passes), SortpedFault::none);
  expect_parents_first(out, m);
  EXPECT_LE(passes, m + 1);
  testbridge::clear_console();
}

#include "tools/ai_rescale.h"
#include "tools/fa_start.h"
#include "tools/variogram.h"

// Lattice and angle modes on small cases with hand-counted pairs.
TEST(Vgram, SmallCases) {
  // 2 x 2 lattice, z = 1, missing, 3, 4.
  const double x[4] = {1, 2, 1, 2}, y[4] = {1, 1, 2, 2}, z[4] = {1, NAN, 3, 4};
  VgramInput in;
  in.n = 4;
  in.x = x;
  in.y = y;
  in.z = z;
  in.type = 2;
  VgramResult out;
  qelvgram_core(in, out);
  ASSERT_EQ(out.np.size(), 8u);
  EXPECT_EQ(out.np[0], 3);
  EXPECT_EQ(out.gamma[0], 0.0);
  // Displacement (1 row, 1 column): points 1 and 4 only.
  EXPECT_EQ(out.np[3], 1);
  EXPECT_DOUBLE_EQ(out.gamma[3], 4.5);
  in.type = 1;
  qelvgram_core(in, out);
  ASSERT_EQ(out.np.size(), 4u);
  EXPECT_EQ(out.np[2], 1);  // column displacement 1, row 0: points 1 and 3
  EXPECT_DOUBLE_EQ(out.gamma[2], 2.0);

  // Angle mode: three points on a line, sector 0 of width 90.
  const double ax[3] = {0, 1, 2}, ay[3] = {0, 0, 0}, az[3] = {0, 1, 3};
  const double u[6] = {0, 1, 2, 0, 1, 0};
  const double angle = 0, tol = 90;
  VgramInput a;
  a.n = 3;
  a.x = ax;
  a.y = ay;
  a.z = az;
  a.u = u;
  a.na = 1;
  a.angle = &angle;
  a.angle_tol = &tol;
  a.xlag = 1;
  a.nlag = 3;
  a.lag_tol = 0.5;
  qelvgram_core(a, out);
  ASSERT_EQ(out.np.size(), 2u);
  EXPECT_EQ(out.np[0], 2);
  EXPECT_DOUBLE_EQ(out.gamma[0], (1.0 + 4.0) / 2 / 2);
  EXPECT_EQ(out.np[1], 1);
  EXPECT_DOUBLE_EQ(out.second[1], 2.0);
  EXPECT_DOUBLE_EQ(theta(0, -1), 270.0);
  EXPECT_DOUBLE_EQ(theta(-1, 0), 180.0);
}

// One factor of equal correlations, and the rescaling of a 2 x 2 matrix.
TEST(Us2faAimatrix, ClosedForms) {
  std::vector<double> V = {1, 0.36, 1, 0.36, 0.36, 1}, out;
  ASSERT_TRUE(us2fa_core(3, V, 1, 0, out));
  ASSERT_EQ(out.size(), 6u);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(out[static_cast<size_t>(3 + i)], 0.6, 1e-14);
  ASSERT_TRUE(us2fa_core(3, V, 2, 0, out));
  EXPECT_TRUE(out.empty());
  V[0] = 0;
  EXPECT_FALSE(us2fa_core(3, V, 1, 0, out));
  // s = [[2, 1], [1, 3]]; parameter 1 on the ratio scale with g = 0.5,
  // sigma2 (type 1) = 4: J = [[4, 0.5], [0, 1]].
  const std::vector<double> r = aimatrix_core(2, {2, 1, 3}, {0.5, 4}, {0, 1}, 4.0);
  EXPECT_DOUBLE_EQ(r[0], 16 * 2 + 2 * 4 * 0.5 * 1 + 0.25 * 3);
  EXPECT_DOUBLE_EQ(r[1], 4 * 1 + 0.5 * 3);
  EXPECT_DOUBLE_EQ(r[2], 3);
}

// Inserted parents take fg; generation counts on rows with an unknown parent
// become inbreeding coefficients.
TEST(Sortped, InsertionAndFourthColumn) {
  // Names a, b, p: a and b have p as first parent, p has no row.
  const std::vector<std::string> names = {"a", "b", "p"};
  const std::vector<int> ped = {1, 2, 3, 3, 0, 1};
  const double col4[2] = {3.0, NAN};
  std::vector<int> out;
  std::vector<double> out4;
  int culprit = 0, passes = 0;
  testbridge::clear_console();
  ASSERT_EQ(sortped_core(2, names, ped.data(), true, col4, 0.5, out, out4, culprit, passes), SortpedFault::none);
  EXPECT_EQ(out, (std::vector<int>{3, 1, 2, 0, 3, 3, 0, 0, 1}));
  ASSERT_EQ(out4.size(), 3u);
  EXPECT_DOUBLE_EQ(out4[0], 0.5);
  EXPECT_DOUBLE_EQ(out4[1], 0.875);
  EXPECT_TRUE(std::isnan(out4[2]));  // both parents known: left as it is
  EXPECT_NE(testbridge::console().find("Pedigree insert: Individual \"p\" inserted at record 1\n"), std::string::npos);
  testbridge::clear_console();
}

// Genetic groups without an offset: an empty third group becomes the
// constraint row (3,1) = (3,2) = 1, (3,3) = 0.
TEST(Ainverse, EmptyGroupConstraintRow) {
  const int n = 6;
  std::vector<int> ped = {0, 0, 0, 0, 0, 0, 1, 2, 2, 1, 4, 5};
  const std::int64_t cap = 5 * n;
  std::vector<int> pairs(static_cast<size_t>(2 * cap));
  std::vector<double> values(static_cast<size_t>(cap)), F(n + 1), fg(2 * n + 2), onepf(n), L(n), D(n);
  std::vector<int> link(n), st1(2 * n + 2), st2(2 * n + 2), sex(n);
  std::int64_t nused = 0;
  double logdet = 0;
  int groups = 3, ifault = -1;
  q7vaig(pairs.data(), values.data(), cap, n, nused, logdet, 0.0, 0, 0, 0.0, 0, 0, 1, ped.data(), groups, 0.0,
         fg.data(), onepf.data(), F.data(), L.data(), D.data(), link.data(), st1.data(), st2.data(), sex.data(), 0,
         ifault);
  ASSERT_EQ(ifault, 0);
  EXPECT_EQ(groups, 1);
  std::vector<std::pair<int, double>> row3;
  for (int node = 3; node != 0; node = pairs[static_cast<size_t>(2 * (node - 1) + 1)])
    row3.emplace_back(pairs[static_cast<size_t>(2 * (node - 1))], values[static_cast<size_t>(node - 1)]);
  EXPECT_EQ(row3, (std::vector<std::pair<int, double>>{{1, 1.0}, {2, 1.0}, {3, 0.0}}));
}
