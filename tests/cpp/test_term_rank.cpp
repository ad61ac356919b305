// Term rank table of the absorption and the sign-pattern print.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "core/wald/term_rank.h"
#include "fixtures.h"

using fixtures::Absorption;
using fixtures::Dense;

namespace {

// Rank of the columns of X (records by rows) by Gram-Schmidt with a
// relative tolerance, as qr() counts it.
int column_rank(const std::vector<std::vector<double>>& cols) {
  std::vector<std::vector<double>> basis;
  for (std::vector<double> v : cols) {
    double norm0 = 0.0;
    for (double x : v) norm0 += x * x;
    for (int pass = 0; pass < 2; ++pass)
      for (const auto& b : basis) {
        double d = 0.0;
        for (std::size_t r = 0; r < v.size(); ++r) d += b[r] * v[r];
        for (std::size_t r = 0; r < v.size(); ++r) v[r] -= d * b[r];
      }
    double norm = 0.0;
    for (double x : v) norm += x * x;
    if (norm0 == 0.0 || norm <= 1e-14 * norm0) continue;
    for (double& x : v) x /= std::sqrt(norm);
    basis.push_back(v);
  }
  return static_cast<int>(basis.size());
}

// A design with aliasing: an intercept, factor A (3 levels), factor B nested
// in A (6 cells), a covariate x that is a function of A, and a covariate z.
// Terms in equation order: intercept, A, B, x, z.
struct Design {
  std::vector<int> sizes{1, 3, 6, 1, 1};
  std::vector<std::vector<std::vector<double>>> terms;  // term -> columns
  std::vector<double> y;
  Design() {
    const int n = 24;
    terms.assign(sizes.size(), {});
    for (std::size_t t = 0; t < sizes.size(); ++t) terms[t].assign(std::size_t(sizes[t]), std::vector<double>(n, 0.0));
    for (int r = 0; r < n; ++r) {
      const int a = r % 3, b = a * 2 + (r / 3) % 2;
      terms[0][0][r] = 1.0;
      terms[1][std::size_t(a)][r] = 1.0;
      terms[2][std::size_t(b)][r] = 1.0;
      terms[3][0][r] = 0.5 + 1.5 * a;
      terms[4][0][r] = std::sin(1.0 + r);
      y.push_back(std::cos(0.3 * r) + a);
    }
  }
  // The columns of the terms in the list.
  std::vector<std::vector<double>> columns(const std::vector<int>& list) const {
    std::vector<std::vector<double>> c;
    for (int t : list)
      for (const auto& col : terms[std::size_t(t - 1)]) c.push_back(col);
    return c;
  }
  // [y X]'[y X] with a small ridge-free response row.
  Dense matrix() const {
    std::vector<std::vector<double>> all{y};
    for (const auto& t : terms)
      for (const auto& col : t) all.push_back(col);
    Dense m(static_cast<int>(all.size()));
    for (int i = 1; i <= m.n; ++i)
      for (int j = 1; j <= m.n; ++j) {
        double s = 0.0;
        for (std::size_t r = 0; r < y.size(); ++r) s += all[std::size_t(i - 1)][r] * all[std::size_t(j - 1)][r];
        m(i, j) = s;
      }
    return m;
  }
};

}  // namespace

// K(j, c) is the rank of term j given the terms after c (fitted before it),
// K(c, c) the rank of term c given the terms after it: the ranks qr() gives
// for the columns of each term appended to the columns of the later terms.
TEST(TermRank, RanksOfAnAliasedDesignAgainstColumnRanks) {
  const Design d;
  const int m = static_cast<int>(d.sizes.size());
  const Dense M = d.matrix();
  for (int threads : {1, 2}) {
    Absorption a(M.n, M.n, d.sizes, 400);
    a.st.load(M);
    a.threads = threads;
    a.ddf.assign(2 + std::size_t(m) * m, -9);
    a.ddf[0] = -113;
    a.run();
    ASSERT_EQ(a.ifail, 0);
    ASSERT_EQ(a.ddf[1], m);
    auto K = [&](int i, int c) { return a.ddf[std::size_t((c - 1) * m + i - 1)]; };
    for (int c = 1; c <= m; ++c) {
      std::vector<int> after;
      for (int t = c + 1; t <= m; ++t) after.push_back(t);
      const int base = column_rank(d.columns(after));
      for (int j = 1; j <= c; ++j) {
        std::vector<int> with = after;
        with.push_back(j);
        EXPECT_EQ(K(j, c), column_rank(d.columns(with)) - base) << "K(" << j << "," << c << ") threads " << threads;
      }
    }
    // The nested factor loses the rank of the covariate that A determines;
    // A and the intercept are spanned by the nested factor.
    EXPECT_EQ(K(4, 4), 1);
    EXPECT_EQ(K(3, 3), 5);
    EXPECT_EQ(K(2, 2), 0);
    EXPECT_EQ(K(1, 1), 0);
  }
}

// A term without equations between two others: the table is still complete.
TEST(TermRank, TermWithoutEquations) {
  const Design d;
  const Dense M = d.matrix();
  // Terms intercept, A, (none), x: drop B and z from the matrix.
  std::vector<int> keep{1, 2, 3, 4, 5, 12};
  Dense S(static_cast<int>(keep.size()));
  for (int i = 1; i <= S.n; ++i)
    for (int j = 1; j <= S.n; ++j) S(i, j) = M(keep[std::size_t(i - 1)], keep[std::size_t(j - 1)]);
  Absorption a(S.n, S.n, {1, 3, 0, 1}, 200);
  a.st.load(S);
  a.ddf.assign(2 + 16, -9);
  a.ddf[0] = -113;
  a.run();
  ASSERT_EQ(a.ifail, 0);
  ASSERT_EQ(a.ddf[1], 4);
  auto K = [&](int i, int c) { return a.ddf[std::size_t((c - 1) * 4 + i - 1)]; };
  // x fitted first (rank 1), then A given x (rank 2), the intercept given
  // both (0), but of rank 1 given x alone; the empty term has rank 0 and
  // does not change the others.
  EXPECT_EQ(K(4, 4), 1);
  EXPECT_EQ(K(3, 3), 0);
  EXPECT_EQ(K(2, 2), 2);
  EXPECT_EQ(K(1, 1), 0);
  EXPECT_EQ(K(2, 3), 2);
  EXPECT_EQ(K(2, 4), 3);
  EXPECT_EQ(K(1, 3), 1);
  EXPECT_EQ(K(1, 2), 1);
  EXPECT_EQ(K(1, 4), 1);
}

TEST(SignPattern, LinesOfSignsAndDiagonals) {
  Dense m(3);
  m(1, 1) = 2.5;
  m(2, 1) = m(1, 2) = -1.0;
  m(3, 3) = -4.25;
  m(3, 1) = m(1, 3) = std::nan("");
  const std::vector<double> p = fixtures::pack(m);
  const std::string out = fixtures::capture_channel(19, [&] { q7vkap(p.data(), 3, 19); });
  EXPECT_EQ(out, "   1 +      2.50\n   2 -       0.00\n   3 + -     -4.25\n");
  // Orders outside 1..500 print nothing.
  std::vector<double> big(501 * 502 / 2, 1.0);
  EXPECT_EQ(fixtures::capture_channel(19, [&] { q7vkap(big.data(), 501, 19); }), "");
  const std::string lines = fixtures::capture_channel(19, [&] { q7vkap(big.data(), 500, 19); });
  std::istringstream in(lines);
  std::string line, last;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    last = line;
  }
  EXPECT_EQ(count, 500);
  EXPECT_EQ(last, " 500 " + std::string(500, '+') + "      1.00");
}
