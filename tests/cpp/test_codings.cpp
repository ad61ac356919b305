// Factor, covariate and marker codings, orthogonal polynomials and bisquare
// bases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <utility>
#include <vector>

#include "core/design/bases.h"
#include "core/design/codings.h"
#include "fixtures.h"

namespace {

using Entries = std::vector<std::pair<int, double>>;

// A small store for the appending routines: entries from fill position 1.
struct Store {
  std::vector<double> w = std::vector<double>(64, 0.0);
  std::vector<std::int32_t> cols = std::vector<std::int32_t>(64, 0);
  int n = 0;
  velmor::Int32Slots iw() { return velmor::Int32Slots(cols.data()); }
  Entries entries() const {
    Entries e;
    for (int p = 1; p <= n; ++p) e.emplace_back(cols[std::size_t(p - 1)], w[std::size_t(p - 1)]);
    return e;
  }
};

Entries fac(int r, int s, int l, int nlevels, double a, int o = 0) {
  Store st;
  aixfac(st.w.data(), st.iw(), st.n, r, s, l, nlevels, a, o);
  return st.entries();
}

Entries helm(int l, int nlevels, double a) {
  Store st;
  aihelm(st.w.data(), st.iw(), st.n, l, nlevels, a, 0);
  return st.entries();
}

}  // namespace

TEST(Codings, Aixfac) {
  // Deviation coding.
  EXPECT_EQ(fac(1, -1, 2, 3, 0.5), (Entries{{2, 0.5}}));
  EXPECT_EQ(fac(1, -1, 4, 3, 0.5), (Entries{{1, -0.5}, {2, -0.5}, {3, -0.5}}));
  EXPECT_EQ(fac(1, -1, 0, 3, 0.5), Entries{});
  EXPECT_EQ(fac(2, -1, 2, 3, 0.5), Entries{});  // r + s != 0
  EXPECT_EQ(fac(1, -1, 2, 3, 0.0), Entries{});
  // Offset of the component.
  EXPECT_EQ(fac(1, -1, 2, 3, 1.0, 10), (Entries{{12, 1.0}}));
  // Block r of the level count.
  EXPECT_EQ(fac(2, 3, 3, 4, 1.0), (Entries{{7, 1.0}}));
  EXPECT_EQ(fac(2, 3, 5, 4, 1.0), (Entries{{5, -1.0}, {6, -1.0}, {7, -1.0}, {8, -1.0}}));
  EXPECT_EQ(fac(0, 0, 2, 4, 1.0), Entries{});  // s >= r with r <= 0
  // 0 <= s < r: s entries in range, s * N above.
  EXPECT_EQ(fac(3, 2, 2, 3, 1.0), (Entries{{2, -1.0}, {5, -1.0}}));
  EXPECT_EQ(fac(3, 1, 4, 2, 1.0), (Entries{{1, 1.0}, {2, 1.0}}));
  EXPECT_EQ(fac(3, 2, 0, 3, 1.0), Entries{});
}

TEST(Codings, Aihelm) {
  EXPECT_EQ(helm(1, 3, 1.0), (Entries{{1, -1.0}, {2, -1.0}, {3, -1.0}}));
  EXPECT_EQ(helm(3, 3, 1.0), (Entries{{2, 2.0}, {3, -1.0}}));
  EXPECT_EQ(helm(2, 3, 0.5), (Entries{{1, 0.5}, {2, -0.5}, {3, -0.5}}));
  EXPECT_EQ(helm(0, 3, 1.0), Entries{});
  EXPECT_EQ(helm(2, 3, 0.0), Entries{});
}

TEST(Codings, GroupfacAndTrunc) {
  const double t[] = {4.0, -1.5, 2.5, 0.49, -0.5};
  EXPECT_EQ(groupfac(2.9, t, 5), -2);
  EXPECT_EQ(groupfac(3.0, t, 5), 3);
  EXPECT_EQ(groupfac(4.0, t, 5), 0);
  EXPECT_EQ(groupfac(5.0, t, 5), -1);
  EXPECT_EQ(groupfac(1.0, t, 5), 4);
  EXPECT_EQ(groupfac(6.0, t, 5), 0);
  EXPECT_EQ(groupfac(0.9, t, 5), 0);
  EXPECT_EQ(groupfac(std::nan(""), t, 5), 0);
  EXPECT_EQ(trunc32(-2.7), -2);
  EXPECT_EQ(trunc32(2147483647.9), 2147483647);
  EXPECT_EQ(trunc32(2147483648.0), -2147483647 - 1);
  EXPECT_EQ(trunc32(-1e300), -2147483647 - 1);
  EXPECT_EQ(trunc32(std::nan("")), -2147483647 - 1);
}

TEST(Codings, SubsetfacFindsEveryEntryAndNothingElse) {
  const double small[] = {1, 2, 3};
  EXPECT_EQ(subsetfac(3.00000005, small, 3), 3);
  EXPECT_EQ(subsetfac(2.5, small, 3), 0);
  EXPECT_EQ(subsetfac(1.0, small, -3), 1);  // a negative count scans |m|
  // Larger tables against a plain scan.
  std::mt19937 gen(3);
  for (int m : {9, 10, 17, 64, 100, 1000}) {
    std::vector<double> t;
    double v = -5.0;
    for (int i = 0; i < m; ++i) t.push_back(v += std::uniform_real_distribution<double>(0.001, 2.0)(gen));
    for (int i = 0; i < m; ++i) {
      EXPECT_EQ(subsetfac(t[std::size_t(i)], t.data(), m), i + 1) << m;
      EXPECT_EQ(subsetfac(t[std::size_t(i)] + 5e-8, t.data(), m), i + 1) << m;
      EXPECT_EQ(subsetfac(t[std::size_t(i)] + 0.0005, t.data(), m), 0) << m;
    }
    EXPECT_EQ(subsetfac(t.front() - 1.0, t.data(), m), 0);
    EXPECT_EQ(subsetfac(t.back() + 1.0, t.data(), m), 0);
  }
}

TEST(Codings, SnpFromTheMarkerStore) {
  // Empty store: every request is missing.
  std::vector<std::int32_t> words(8, 0);
  velmor::Int32Slots packed(words.data());
  velmor::Slots<float> reals(words.data());
  EXPECT_EQ(snp(1, 1, packed, reals), -1e-37);
  EXPECT_EQ(snp(0, 0, packed, reals), -1e-37);
  // Two-bit codes, 16 to a word, two words per individual; code c at
  // position j mod 16 of word ceil(j / 16).
  MarkerCommon& mc = markercommon();
  mc = MarkerCommon{};
  mc.markers = 20;
  mc.individuals = 2;
  mc.stride = 2;
  mc.bits = 2;
  mc.per_word = 16;
  mc.missing = 3;
  mc.scale = 1.0f;
  auto code_at = [&](int i, int j, std::uint32_t c) {
    const int word = (i - 1) * 2 + (j + 15) / 16;
    std::uint32_t u = std::uint32_t(words[std::size_t(word - 1)]);
    u |= c << (2 * (j % 16));
    words[std::size_t(word - 1)] = std::int32_t(u);
  };
  code_at(1, 1, 2);
  code_at(1, 16, 1);
  code_at(2, 17, 3);
  code_at(2, 18, 0);
  EXPECT_EQ(snp(1, 1, packed, reals), 1.0);   // 2 - 1
  EXPECT_EQ(snp(1, 16, packed, reals), 0.0);  // 1 - 1
  EXPECT_EQ(snp(2, 17, packed, reals), -1e-37);  // at the missing threshold
  EXPECT_EQ(snp(2, 18, packed, reals), -1.0);
  EXPECT_EQ(snp(3, 1, packed, reals), -1e-37);
  EXPECT_EQ(snp(1, 21, packed, reals), -1e-37);
  // 32-bit reals.
  mc.bits = 32;
  reals.set(2 + 1, 0.25f);  // individual 2, marker 2
  EXPECT_EQ(snp(2, 2, packed, reals), 0.25);
  mc = MarkerCommon{};
}

TEST(Codings, AixsplKinds) {
  // Block 1: W(1..2) first part, design values from W(3); point table at
  // KW(21..) for records 1..3 (points 2, 0, -1). A sparse row table: for
  // kind -34 at record 1, q = trunc(2 g1 + W(g2 + 1)).
  std::vector<double> ws(40, 0.0);
  velmor::Int32Slots kw(ws.data());
  const double vals[] = {0.5, 0.0, 2.0, -1e-37};
  for (int j = 0; j < 4; ++j) ws[std::size_t(2 + j)] = vals[j];
  kw.set(20, 2);
  kw.set(21, 0);
  kw.set(22, -1);
  const int kz[] = {0, 2, 20};
  // The tables and the entries share the real view: entries from W(31).
  auto run = [&](int kind, int r, int l, int& out, SplStatus& st, std::int64_t last = 40) {
    std::vector<std::int32_t> cols(40, 0);
    int n = 30;
    st = aixspl(ws.data(), velmor::Int32Slots(cols.data()), n, kind, 2, 1, kz, kw, r, l, 0, out, -1e-37, 40,
                last);
    Entries e;
    for (int p = 31; p <= n; ++p) e.emplace_back(cols[std::size_t(p - 1)], ws[std::size_t(p - 1)]);
    return e;
  };
  int out = -9;
  SplStatus st;
  EXPECT_EQ(run(-3, 1, 1, out, st), (Entries{{1, 2.0}, {2, -1e-37}}));
  EXPECT_EQ(run(-3, 3, 1, out, st), (Entries{{1, 0.5}, {2, 0.0}}));  // zeros copied
  EXPECT_EQ(out, 0);
  EXPECT_EQ(run(-3, 2, 1, out, st), Entries{});
  // -24 skips zeros and counts missing values: point 2 reads W(4), W(6).
  EXPECT_EQ(run(-24, 1, 1, out, st), Entries{});
  EXPECT_EQ(out, 1);
  EXPECT_EQ(run(-24, 3, 1, out, st), (Entries{{1, 0.5}, {2, 2.0}}));
  EXPECT_EQ(out, 0);
  // -13 without a point: the constant when the first two values agree.
  EXPECT_EQ(run(-13, 2, 1, out, st), Entries{});
  ws[3] = 0.5;
  EXPECT_EQ(run(-13, 2, 1, out, st), (Entries{{1, 0.5}}));
  EXPECT_EQ(run(-5, 1, 1, out, st), (Entries{{2, 1.0}}));
  EXPECT_EQ(run(-10, 1, 1, out, st), Entries{});
  // No room, and a table beyond the workspace.
  EXPECT_EQ(run(-3, 1, 1, out, st, 31), Entries{});
  EXPECT_EQ(st, SplStatus::no_room);
  kw.set(20, 30);
  EXPECT_EQ(run(-3, 1, 1, out, st), Entries{});
  EXPECT_EQ(st, SplStatus::bad_reference);
}

TEST(Gorpol, ThreePoints) {
  const double x[] = {1, 2, 3};
  double q[3], w[5], u[3];
  int fault = -1;
  gorpol(0, x, q, w, 3, u, fault);
  EXPECT_EQ(fault, 0);
  for (double v : q) EXPECT_NEAR(v, 1 / std::sqrt(3.0), 1e-15);
  gorpol(1, x, q, w, 3, u, fault);
  EXPECT_NEAR(q[0], -1 / std::sqrt(2.0), 1e-15);
  EXPECT_NEAR(q[1], 0.0, 1e-15);
  EXPECT_NEAR(q[2], 1 / std::sqrt(2.0), 1e-15);
  EXPECT_EQ(u[2], 1.0);
  gorpol(2, x, q, w, 3, u, fault);
  EXPECT_EQ(fault, 0);
  EXPECT_NEAR(q[0], 1 / std::sqrt(6.0), 1e-15);
  EXPECT_NEAR(q[1], -2 / std::sqrt(6.0), 1e-15);
  EXPECT_NEAR(q[2], 1 / std::sqrt(6.0), 1e-15);
  gorpol(3, x, q, w, 3, u, fault);
  EXPECT_EQ(fault, 3);
}

TEST(Gorpol, Faults) {
  const double x[] = {1, 2, 3, 2};
  double q[4], w[6], u[4];
  int fault = -1;
  gorpol(0, x, q, w, 4, u, fault);
  EXPECT_EQ(fault, 2);
  gorpol(0, x, q, w, 3, u, fault);
  ASSERT_EQ(fault, 0);
  gorpol(2, x, q, w, 3, u, fault);
  EXPECT_EQ(fault, 1);
  // A single point has no linear column.
  gorpol(0, x, q, w, 1, u, fault);
  ASSERT_EQ(fault, 0);
  gorpol(1, x, q, w, 1, u, fault);
  EXPECT_EQ(fault, 3);
}

TEST(Gorpol, ColumnsAreGramSchmidtOfThePowers) {
  // Columns of degree 0..6 over 25 random points: orthonormal, and equal to
  // the Gram-Schmidt orthonormalization of 1, x, x^2, ... (both have a
  // positive leading coefficient).
  std::mt19937 gen(5);
  const int n = 25, degrees = 6;
  std::vector<double> x(n);
  for (double& v : x) v = std::uniform_real_distribution<double>(-1.0, 2.0)(gen);
  std::vector<std::vector<double>> cols;
  std::vector<double> q(n), w(n + 2), u(n);
  int fault = 0;
  for (int k = 0; k <= degrees; ++k) {
    gorpol(k, x.data(), q.data(), w.data(), n, u.data(), fault);
    ASSERT_EQ(fault, 0) << k;
    cols.push_back(q);
  }
  std::vector<std::vector<double>> gs;
  for (int k = 0; k <= degrees; ++k) {
    std::vector<double> v(n);
    for (int i = 0; i < n; ++i) v[std::size_t(i)] = std::pow(x[std::size_t(i)], k);
    for (int pass = 0; pass < 2; ++pass)
      for (const auto& c : gs) {
        double d = 0;
        for (int i = 0; i < n; ++i) d += c[std::size_t(i)] * v[std::size_t(i)];
        for (int i = 0; i < n; ++i) v[std::size_t(i)] -= d * c[std::size_t(i)];
      }
    double len = 0;
    for (double e : v) len += e * e;
    for (double& e : v) e /= std::sqrt(len);
    gs.push_back(v);
  }
  for (int j = 0; j <= degrees; ++j) {
    for (int k = 0; k <= degrees; ++k) {
      double d = 0;
      for (int i = 0; i < n; ++i) d += cols[std::size_t(j)][std::size_t(i)] * cols[std::size_t(k)][std::size_t(i)];
      EXPECT_NEAR(d, j == k ? 1.0 : 0.0, 1e-10) << j << " " << k;
    }
    for (int i = 0; i < n; ++i) EXPECT_NEAR(cols[std::size_t(j)][std::size_t(i)], gs[std::size_t(j)][std::size_t(i)], 1e-9);
  }
}

TEST(Bisquare, GridLayoutAndBasisValues) {
  // Before any grid, nothing is written.
  bisqucom() = Bisqucom{};
  double untouched = 7.0;
  bisqubasisfun(1.0, 1.0, &untouched);
  EXPECT_EQ(untouched, 7.0);

  // x in [0, 10] (mean 5), y in [0, 20] (mean 10): columns 1 and 2 of the
  // summary table (descriptor elements 3 = 0 and 4 = 2).
  const double summaries[] = {0, 5, 10, 9, 0, 10, 20, 9};
  struct Case {
    int divisions;
    double spacing;
  };
  for (const Case& c : {Case{1000, 30.0 / 100}, Case{3, 30.0 / 15}, Case{40, 30.0 / 40}}) {
    const int desc[] = {-31, c.divisions, 0, 2};
    int count = 0;
    const std::string text = fixtures::capture_channel(11, [&] { bisquare(count, desc, summaries); });
    const Bisqucom& g = bisqucom();
    EXPECT_DOUBLE_EQ(g.spacing, c.spacing);
    EXPECT_EQ(count, g.total);
    EXPECT_EQ(g.total, g.nx * g.ny + ((g.nx + 2) / 3) * ((g.ny + 2) / 3) + ((g.nx + 8) / 9) * ((g.ny + 8) / 9));
    // The grid covers the data: its origin lies below the minimum, its last
    // line at or above the maximum.
    EXPECT_LE(g.x0, 0.0);
    EXPECT_LE(g.y0, 0.0);
    EXPECT_GE(g.x0 + g.nx * g.spacing, 10.0 - 1e-12);
    EXPECT_GE(g.y0 + g.ny * g.spacing, 20.0 - 1e-12);
    EXPECT_NE(text.find(" Bisquare design grid Min Mean Max of X"), std::string::npos);
    EXPECT_NE(text.find(" Level 3 basis functions ("), std::string::npos);
  }
  // At the level 1 node (k, l) = (2, 3) the value is 1; its neighbours at
  // distance s get (1 - 1 / 2.25)^2; all others are 0 at level 1.
  const Bisqucom g = bisqucom();
  std::vector<double> v(std::size_t(g.total), -1.0);
  const double s = g.spacing;
  bisqubasisfun(g.x0 + 2 * s, g.y0 + 3 * s, v.data());
  const double nb = (1 - 1 / 2.25) * (1 - 1 / 2.25);
  for (int k = 1; k <= g.nx; ++k)
    for (int l = 1; l <= g.ny; ++l) {
      const double d2 = double((k - 2) * (k - 2) + (l - 3) * (l - 3));
      const double want = d2 == 0 ? 1.0 : d2 == 1 ? nb : d2 == 2 ? std::pow(1 - 2 / 2.25, 2) : 0.0;
      EXPECT_NEAR(v[std::size_t((k - 1) * g.ny + l - 1)], want, 1e-12) << k << " " << l;
    }
  // Level 2 and 3 values against the closed form at their nodes.
  for (int k = 1; k <= g.nx; ++k)
    for (int l = 1; l <= g.ny; ++l) {
      const double d2 = std::pow((2 - k) * s, 2) + std::pow((3 - l) * s, 2);
      if ((g.xphase + k) % 3 == 0 && (g.yphase + l) % 3 == 0) {
        const double want = d2 < g.r2 ? std::pow(1 - d2 / g.r2, 2) : 0.0;
        EXPECT_NEAR(v[std::size_t(g.base2 + ((g.ny + 2) / 3) * ((k - 1) / 3) + (l - 1) / 3)], want, 1e-12);
      }
      if ((g.xphase + k) % 9 == 0 && (g.yphase + l) % 9 == 0) {
        const double want = d2 < g.r3 ? std::pow(1 - d2 / g.r3, 2) : 0.0;
        EXPECT_NEAR(v[std::size_t(g.base3 + ((g.ny + 8) / 9) * ((k - 1) / 9) + (l - 1) / 9)], want, 1e-12);
      }
    }
  // Without a second coordinate: no grid count and an error message.
  const int bad[] = {-31, 10, 0, 0};
  int count = 5;
  const auto stored = fixtures::messages_of([&] { bisquare(count, bad, summaries); });
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(fixtures::holds(stored, 4, "Need X and Y coords for BISQUARE function"));
  bisqucom() = Bisqucom{};
}
