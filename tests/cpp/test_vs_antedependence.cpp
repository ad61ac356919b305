// Antedependence (G = L D L') and GIV (G^-1 = U' E U) structures through
// the formation step: the forms served row by row against the dense G built
// here from the factor, derivative forms against central differences; the
// starting values given as G, the bands, the holds and the faults.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "core/base/messages.h"
#include "core/linalg/packed.h"
#include "fixtures.h"

using fixtures::Dense;
using fixtures::Formation;

namespace {

constexpr int kAnte = 11, kGiv = 12;

// Unit lower factor and diagonal of the packed parameters.
void unpack_factor(const std::vector<double>& t, int w, Dense& L, Dense& D) {
  L = fixtures::identity(w);
  D = Dense(w);
  std::size_t p = 0;
  for (int i = 1; i <= w; ++i)
    for (int j = 1; j <= i; ++j, ++p) (i == j ? D(i, i) : L(i, j)) = t[p];
}
Dense transpose(const Dense& a) {
  Dense t(a.n);
  for (int i = 1; i <= a.n; ++i)
    for (int j = 1; j <= a.n; ++j) t(i, j) = a(j, i);
  return t;
}
Dense ldlt(const Dense& L, const Dense& D) { return fixtures::multiply(fixtures::multiply(L, D), transpose(L)); }

// G of the parameters: L D L', or (U' E U)^-1.
std::function<Dense(const std::vector<double>&)> dense_model(int model, int w) {
  return [=](const std::vector<double>& t) {
    Dense L, D;
    unpack_factor(t, w, L, D);
    if (model == kAnte) return ldlt(L, D);
    return fixtures::inverse(fixtures::multiply(fixtures::multiply(transpose(L), D), L));
  };
}

// A factor of order w: pivots between 0.5 and 1.1, off-diagonal elements
// of moderate size.
std::vector<double> factor_values(int w) {
  std::vector<double> t;
  for (int i = 1; i <= w; ++i)
    for (int j = 1; j <= i; ++j) t.push_back(i == j ? 0.5 + 0.2 * (i % 4) : 0.4 * std::sin(1.3 * i + 2.1 * j) / std::sqrt(i));
  return t;
}

// A record of the model over the parameters, with no band (field 6 = w) and
// the starting values in factor layout (field 8 = 1) unless given.
constexpr int kNoBand = 1 << 30;
int add_record(Formation& F, int model, int w, const std::vector<double>& t, int field8 = 1, int field6 = kNoBand) {
  const int s = F.add(w, model, t);
  F.field(s, 6) = field6 == kNoBand ? w : field6;
  F.field(s, 8) = field8;
  return s;
}

std::size_t at(int i, int j) { return static_cast<std::size_t>(i * (i - 1) / 2 + j - 1); }

// Both triples of parameter g are empty derivatives (addresses 0).
void expect_held(const Formation& F, int g, const std::string& what) {
  EXPECT_EQ(F.pmap(g, 1)[2], 0) << what;
  EXPECT_EQ(F.pmap(g, 2)[2], 0) << what;
  EXPECT_EQ(F.trace[static_cast<std::size_t>(g - 1)], 0.0) << what;
}

}  // namespace

TEST(VsAntedependence, FormsAgainstDenseMatrices) {
  struct Case {
    int model, w;
    bool subset;
  };
  const std::vector<Case> cases = {{kAnte, 2, false}, {kAnte, 3, false}, {kAnte, 7, false}, {kAnte, 44, true},
                                   {kGiv, 2, false},  {kGiv, 3, false},  {kGiv, 7, false},  {kGiv, 76, true}};
  for (const Case& cs : cases) {
    for (int iter : {1, 2}) {
      const std::string name = (cs.model == kAnte ? "antedependence, order " : "GIV, order ") +
                               std::to_string(cs.w) + ", iteration " + std::to_string(iter);
      Formation F(static_cast<std::size_t>(3 * cs.w * cs.w + 4000));
      const std::vector<double> t = factor_values(cs.w);
      const int s = add_record(F, cs.model, cs.w, t);
      F.iter = iter;
      F.run();
      ASSERT_EQ(F.ifault, 0) << name;
      EXPECT_EQ(F.gamma, t) << name;
      if (iter == 1) {
        for (std::size_t p = 0; p < t.size(); ++p) EXPECT_EQ(F.tgamma[p], 7) << name;
      }
      std::vector<int> which;
      if (cs.subset) which = {0, 1, 2, 5, static_cast<int>(t.size() / 2), static_cast<int>(t.size()) - 2,
                              static_cast<int>(t.size()) - 1};
      fixtures::expect_formed_as(F, s, dense_model(cs.model, cs.w), which, 1e-12, 1e-7, name);
    }
  }
}

TEST(VsAntedependence, StartingValuesGivenAsTheMatrix) {
  const int w = 4;
  const Dense G = fixtures::random_gram(w, w, 0.5, 61);
  for (int model : {kAnte, kGiv}) {
    const std::string name = model == kAnte ? "antedependence" : "GIV";
    Formation F;
    const int s = add_record(F, model, w, fixtures::pack(G), 0);
    F.run();
    ASSERT_EQ(F.ifault, 0) << name;
    // gamma now holds the factor of G (antedependence) or of G^-1 (GIV).
    EXPECT_LT(fixtures::max_abs_diff(dense_model(model, w)(F.gamma), G), 1e-12) << name;
    fixtures::expect_formed_as(F, s, dense_model(model, w), {}, 1e-12, 1e-7, name);
  }
  // A free factor element that comes out exactly 0 starts at 1e-4.
  Dense Z = G;
  Z(2, 1) = Z(1, 2) = 0.0;
  Formation F;
  add_record(F, kAnte, w, fixtures::pack(Z), 0);
  F.run();
  ASSERT_EQ(F.ifault, 0);
  EXPECT_EQ(F.gamma[at(2, 1)], double(1e-4f));
}

TEST(VsAntedependence, BandsHoldTheirElementsAtZero) {
  const int w = 5;
  const Dense G = fixtures::random_gram(w, w, 0.8, 71);
  struct Case {
    std::string name;
    int model, field6, field8;
    // Element (i, j), j < i, held at zero.
    std::function<bool(int, int)> outside;
  };
  const std::vector<Case> cases = {
      {"antedependence, one lag, from G", kAnte, 2, 0, [](int i, int j) { return i - j >= 2; }},
      {"antedependence, two lags", kAnte, 3, 1, [](int i, int j) { return i - j >= 3; }},
      {"antedependence, field 6 = 0: diagonal", kAnte, 0, 0, [](int, int) { return true; }},
      {"antedependence, field 6 = -2: first column", kAnte, -2, 1, [](int, int j) { return j >= 2; }},
      {"GIV, one lag, from G", kGiv, 2, 0, [](int i, int j) { return i - j >= 2; }},
      {"GIV, two lags", kGiv, 3, 1, [](int i, int j) { return i - j >= 3; }},
  };
  for (const Case& cs : cases) {
    Formation F;
    const std::vector<double> t = cs.field8 == 0 ? fixtures::pack(G) : factor_values(w);
    const int s = add_record(F, cs.model, w, t, cs.field8, cs.field6);
    for (int i = 2; i <= w; ++i)
      for (int j = 1; j < i; ++j) F.rgmstr[at(i, j)] = 3;
    F.run();
    ASSERT_EQ(F.ifault, 0) << cs.name;
    std::vector<int> free;
    for (int i = 1; i <= w; ++i)
      for (int j = 1; j <= i; ++j) {
        const std::size_t p = at(i, j);
        if (j < i && cs.outside(i, j)) {
          EXPECT_EQ(F.gamma[p], 0.0) << cs.name << " " << i << j;
          EXPECT_EQ(F.rgmstr[p], 4) << cs.name << " " << i << j;
          expect_held(F, static_cast<int>(p) + 1, cs.name);
        } else {
          EXPECT_EQ(F.rgmstr[p], j < i ? 3 : 1) << cs.name << " " << i << j;
          free.push_back(static_cast<int>(p));
        }
      }
    if (cs.model == kAnte && cs.field8 == 0 && cs.field6 == 2) {
      // The factor of the tridiagonal part of G is bidiagonal: L D L' is that part.
      Dense T = G;
      for (int i = 1; i <= w; ++i)
        for (int j = 1; j <= w; ++j)
          if (std::abs(i - j) >= 2) T(i, j) = 0.0;
      EXPECT_LT(fixtures::max_abs_diff(dense_model(kAnte, w)(F.gamma), T), 1e-12);
    }
    fixtures::expect_formed_as(F, s, dense_model(cs.model, w), free, 1e-12, 1e-7, cs.name);
  }
  // GIV with field 6 < 0: the elements of the first -field 6 columns are
  // held, the pivots keep the first parameter's code.
  Formation F;
  const int s = add_record(F, kGiv, 3, factor_values(3), 1, -1);
  F.rgmstr[0] = 3;
  F.run();
  ASSERT_EQ(F.ifault, 0);
  EXPECT_EQ(F.rgmstr, (std::vector<int>{3, 4, 3, 4, 1, 3}));
  expect_held(F, 2, "GIV column 1");
  expect_held(F, 4, "GIV column 1");
  fixtures::expect_formed_as(F, s, dense_model(kGiv, 3), {0, 2, 4, 5}, 1e-12, 1e-7, "GIV column 1");
}

TEST(VsAntedependence, HoldsOnLaterIterations) {
  // A record of order w over factor_values(w) with element (i, i) set to
  // pivot, formed on iteration iter (record 1).
  auto formed = [](Formation& F, int model, int w, int i, double pivot, int iter) {
    std::vector<double> t = factor_values(w);
    t[at(i, i)] = pivot;
    add_record(F, model, w, t);
    F.iter = iter;
    F.run();
    return t;
  };
  // An antedependence pivot of 1e-7: its row's covariances are held at 0.
  {
    Formation F;
    formed(F, kAnte, 3, 2, 1e-7, 3);
    ASSERT_EQ(F.ifault, 0);
    EXPECT_EQ(F.gamma[at(2, 1)], 0.0);
    EXPECT_EQ(F.rgmstr[at(2, 1)], 4);
    EXPECT_EQ(F.rgmstr[at(2, 2)], 4);
    EXPECT_EQ(F.rgmstr[at(3, 1)], 1);
    expect_held(F, 2, "row 2");
    expect_held(F, 3, "pivot 2");
    // (Differences of the inverse are not checked: a pivot of 1e-7 leaves
    // them at the rounding level of the dense reference.)
    fixtures::expect_formed_as(F, 1, dense_model(kAnte, 3), {0, 3}, 1e-12, 1e-7, "tiny pivot");
  }
  // A GIV pivot of 2e5 is capped at 1e5 and marked at its bound: the forms
  // are those of the capped value (log|G| = -sum log E).
  {
    Formation F;
    std::vector<double> t = formed(F, kGiv, 3, 3, 2e5, 2);
    ASSERT_EQ(F.ifault, 0);
    EXPECT_EQ(F.gamma[at(3, 3)], 1e5);
    EXPECT_EQ(F.rgmstr[at(3, 3)], 5);
    t[at(3, 3)] = 1e5;
    EXPECT_NEAR(F.strucld[0], -std::log(t[0] * t[2] * t[5]), 1e-13);
    Dense U, E;
    unpack_factor(t, 3, U, E);
    const Dense Gi = fixtures::multiply(fixtures::multiply(transpose(U), E), U);
    EXPECT_LT(fixtures::max_abs_diff(fixtures::serve_dense(F.smap(1, 2), 3, F.record(1), F.work.data()), Gi), 1e-10);
    EXPECT_LT(fixtures::max_abs_diff(fixtures::multiply(fixtures::serve_dense(F.smap(1, 1), 3, F.record(1), F.work.data()), Gi),
                                     fixtures::identity(3)),
              1e-10);
  }
  // On the first iteration a GIV starting pivot above 1e6 is held.
  {
    Formation F;
    formed(F, kGiv, 2, 1, 2e6, 1);
    ASSERT_EQ(F.ifault, 0);
    EXPECT_EQ(F.rgmstr[0], 4);
    expect_held(F, 1, "large start");
  }
}

TEST(VsAntedependence, DoubledAntedependenceNamesItsFactorAndG) {
  const int w = 3;
  Formation F;
  const std::vector<double> t = factor_values(w);
  const int s = F.add(2 * w, kAnte, t, false, 2);
  F.field(s, 6) = w;
  F.field(s, 8) = 1;
  F.run();
  ASSERT_EQ(F.ifault, 0);
  EXPECT_EQ(F.smap(s, 1)[0], 0);
  const std::int64_t a = F.smap(s, 1)[2];
  for (std::size_t p = 0; p < t.size(); ++p) EXPECT_EQ(F.word(a + static_cast<std::int64_t>(p)), t[p]);
  // The inverse triple serves [0 I; I -G].
  const Dense G = dense_model(kAnte, w)(t);
  Dense aug(2 * w);
  for (int i = 1; i <= w; ++i) {
    aug(i, w + i) = aug(w + i, i) = 1.0;
    for (int j = 1; j <= w; ++j) aug(w + i, w + j) = -G(i, j);
  }
  EXPECT_LT(fixtures::max_abs_diff(fixtures::serve_dense(F.smap(s, 2), 2 * w, F.record(s), F.work.data()), aug), 1e-12);
  EXPECT_EQ(F.strucld[0], 0.0);
  for (std::size_t p = 0; p < t.size(); ++p) EXPECT_EQ(F.trace[p], 0.0);
}

TEST(VsAntedependence, Faults) {
  struct Case {
    std::string name;
    int model, n;
    std::vector<double> params;
    int fault;
    std::function<void(Formation&, int)> setup = [](Formation&, int) {};
  };
  const Dense singular = fixtures::random_gram(3, 2, 0.0, 5);
  Dense indefinite = fixtures::random_gram(3, 3, 0.2, 9);
  indefinite(3, 3) = -1.0;
  const std::vector<double> f3 = factor_values(3);
  std::vector<double> negative = f3, zero = f3, nan = f3;
  negative[at(3, 3)] = -0.5;
  zero[at(2, 2)] = 0.0;
  nan[at(3, 1)] = std::nan("");
  auto given_as_g = [](Formation& F, int s) { F.field(s, 8) = 0; };
  auto later = [](Formation& F, int) { F.iter = 2; };
  auto own_scale = [](Formation& F, int s) {
    F.gamma.push_back(2.0);
    F.rgmstr.push_back(1);
    F.tgamma.push_back(0);
    F.gequal.push_back(0);
    F.field(s, 2) += 1;
    F.field(s, 13) = F.ngamma();
  };
  const std::vector<Case> cases = {
      {"antedependence of order 3 with 5 parameters", kAnte, 3, {1, 0, 1, 0, 1}, 1110},
      {"GIV of order 3 with 5 parameters", kGiv, 3, {1, 0, 1, 0, 1}, 1120},
      {"antedependence with its own scale", kAnte, 3, f3, 1110, own_scale},
      {"GIV with its own scale", kGiv, 3, f3, 1120, own_scale},
      {"antedependence of order 45", kAnte, 45, factor_values(45), 1110},
      {"GIV of order 77", kGiv, 77, factor_values(77), 1120},
      {"antedependence of order 200", kAnte, 200, factor_values(200), 1110},
      {"GIV of order 200", kGiv, 200, factor_values(200), 1120},
      {"antedependence, starting G indefinite", kAnte, 3, fixtures::pack(indefinite), 1111, given_as_g},
      {"antedependence, starting G singular", kAnte, 3, fixtures::pack(singular), 1111, given_as_g},
      {"GIV, starting G singular", kGiv, 3, fixtures::pack(singular), 1121, given_as_g},
      {"GIV, starting G indefinite", kGiv, 3, fixtures::pack(indefinite), 1121, given_as_g},
      {"antedependence, negative pivot", kAnte, 3, negative, 1110, later},
      {"GIV, negative pivot", kGiv, 3, negative, 1120, later},
      {"GIV, zero pivot", kGiv, 3, zero, 1120},
      {"antedependence, not finite", kAnte, 3, nan, 1110},
      {"GIV, not finite", kGiv, 3, nan, 1120},
      {"GIV read in doubled form", kGiv, 6, f3, 1120, [](Formation& F, int s) { F.field(s, 15) = 2; }},
      {"antedependence, no room", kAnte, 3, f3, 6, [](Formation& F, int) { F.top = 20; }},
  };
  for (const Case& cs : cases) {
    Formation F(static_cast<std::size_t>(3 * cs.n * cs.n + 4000));
    const int s = add_record(F, cs.model, cs.n, cs.params);
    cs.setup(F, s);
    F.run();
    EXPECT_EQ(F.ifault, cs.fault) << cs.name;
    EXPECT_FALSE(std::isnan(F.strucld[0])) << cs.name;
  }
}

TEST(VsAntedependence, TraceLabels) {
  Formation F;
  add_record(F, kAnte, 3, fixtures::pack(fixtures::random_gram(3, 3, 0.5, 3)), 0);
  add_record(F, kGiv, 3, factor_values(3));
  F.add(3, 5, {0.2, 0.1});
  const std::string out = F.run_traced();
  ASSERT_EQ(F.ifault, 0);
  for (const char* label : {" GV init", " GV LD", " GV LDL", " GV UD", " GV LDL inv", " GIV UDU", " GIV LDL ",
                            " CORR", " CORRinv", " CORRtr"})
    EXPECT_NE(out.find(std::string(label).substr(0, 10)), std::string::npos) << label;  // a 10-character field
}
