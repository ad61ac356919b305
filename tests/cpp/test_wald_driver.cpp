// The Wald table driver: incremental F, the guards and the numerical re-runs;
// the sweep of the conditional tests.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/base/control_slots.h"
#include "core/wald/aov_driver.h"
#include "core/wald/conditional_tests.h"
#include "fixtures.h"

using namespace velmor;
using fixtures::Dense;

namespace {

// A driver set-up of three fixed terms (1, 2 and 1 equations, so neqd = 5)
// and the parameters: three term slots, a random term's variance, a fixed
// correlation and the residual scale at position 6.
struct Driver {
  std::vector<int> nlfact{1, 2, 1, 4};
  std::vector<int> df{1, 2, 0, 4};
  std::vector<double> ss{4.0, 9.0, 0.0, 1.0};
  std::vector<double> gamma{0.0, 0.0, 0.0, 0.0, 0.4, 0.7, 1.0};
  std::vector<int> rgmstr{0, 0, 0, 0, 0, 4, 0};
  std::vector<double> rstore = std::vector<double>(200, 0.0);
  std::vector<int> istore{-113, 3, -9, -9, -9, -9, -9, -9, -9, -9, -9};
  std::vector<int> aiopt = std::vector<int>(70, 0);
  std::vector<double> waldF = std::vector<double>(12, -1.0);
  std::vector<int> marginCode = std::vector<int>(3, 0);
  std::vector<double> estimates{1.0, 2.0, 3.0, 4.0};
  int denDF = 1, ssType = 0, ifault = 0;
  AovArgs a;
  Driver() {
    a.neqdf = a.neqd = 5;
    a.nsect = 1;
    a.ntrt = 1;
    a.dpmv = -1e-37;
    a.nfact = 4;
    a.ngamma = 7;
    a.sigma2 = 2.0;
    a.LOCS2 = 7;
    a.nedf = 20;
    a.nai = 3;
    a.free_words = 1000;
    aiopt[ctl::amap_pos - 1] = 1;
    aiopt[ctl::extended_out - 1] = 5;
    a.L = 15;
    a.kenadd = 11;
    a.nfactd = 3;
    bind();
  }
  // Points the arguments at the vectors.
  void bind() {
    a.rstore = rstore.data();
    a.nrstore = std::int64_t(rstore.size());
    a.istore = istore.data();
    a.nistore = std::int64_t(istore.size());
    a.nlfact = nlfact.data();
    a.gamma = gamma.data();
    a.rgmstr = rgmstr.data();
    a.estimates = estimates.data();
    a.df = df.data();
    a.ss = ss.data();
    a.aiopt = aiopt.data();
    a.ifault = &ifault;
    a.marginCode = marginCode.data();
    a.waldF = waldF.data();
    a.denDF = &denDF;
    a.ssType = &ssType;
  }
};

}  // namespace

// F-inc = SS / df / sigma2 (0 without df), and the scale is 1 when the
// residual scale parameter is fixed.
TEST(WaldDriver, IncrementalF) {
  for (int fixed : {0, 4}) {
    Driver d;
    d.denDF = -1;
    d.rgmstr[6] = fixed;
    q7vaovcalc(d.a);
    const double s = fixed == 4 ? 1.0 : 2.0;
    EXPECT_DOUBLE_EQ(d.waldF[3], 4.0 / 1 / s);
    EXPECT_DOUBLE_EQ(d.waldF[4], 9.0 / 2 / s);
    EXPECT_EQ(d.waldF[5], 0.0);
    EXPECT_EQ(d.waldF[0], -1.0);  // no conditional tests asked for
  }
  // No term with df and a rank table in use: nothing is touched.
  Driver d;
  d.istore.insert(d.istore.begin(), 0);
  d.aiopt[ctl::amap_pos - 1] = 2;
  d.a.istore = d.istore.data();
  d.a.nistore = std::int64_t(d.istore.size());
  d.df.assign(4, 0);
  d.istore[2] = 3;
  q7vaovcalc(d.a);
  EXPECT_EQ(d.waldF[3], -1.0);
  EXPECT_EQ(d.denDF, 1);
}

// The numerical method runs once per free parameter, with it multiplied by
// 1.0001 and its block at its place in the DDF area, skips zero term slots,
// marks fixed parameters with dpmv, leaves the scale parameter of value 1
// unperturbed, and ends with a full pass at the fitted values.
TEST(WaldDriver, NumericalRunsPerturbAndRestore) {
  Driver d;
  struct Run { std::vector<double> gamma; int slot5, slot15; };
  std::vector<Run> runs;
  d.a.rerun = [&]() {
    runs.push_back({d.gamma, d.aiopt[ctl::run_mode - 1], d.aiopt[ctl::dense_copy_pos - 1]});
    if (d.aiopt[ctl::run_mode - 1] == 1)
      d.ifault = 7;     // a perturbed run's fault is cleared
    else
      d.gamma[4] += 0.5;  // the update of the last pass is not taken
  };
  int mode = 0;
  d.a.ddf.run = [&](int m, bool numerical, double step, const double*, int, int) {
    mode = m;
    EXPECT_TRUE(numerical);
    EXPECT_EQ(step, 1.0001 - 1.0);
  };
  q7vaovcalc(d.a);
  ASSERT_EQ(runs.size(), 3u);  // parameter 5, the scale parameter 7, the fitted values
  EXPECT_EQ(runs[0].gamma[4], 0.4 * 1.0001);
  EXPECT_EQ(runs[0].slot5, 1);
  EXPECT_EQ(runs[0].slot15, 11 + 1 * 15);
  EXPECT_EQ(runs[1].gamma[6], 1.0);
  EXPECT_EQ(runs[1].gamma[4], 0.4);
  EXPECT_EQ(runs[1].slot15, 11 + 3 * 15);
  EXPECT_EQ(runs[2].slot5, 0);
  EXPECT_EQ(runs[2].slot15, 11 + 4 * 15);
  EXPECT_EQ(runs[2].gamma, (std::vector<double>{0, 0, 0, 0, 0.4, 0.7, 1.0}));
  EXPECT_EQ(d.rstore[10 + 2 * 15], -1e-37);  // the fixed parameter's block
  EXPECT_EQ(d.gamma, (std::vector<double>{0, 0, 0, 0, 0.4, 0.7, 1.0}));
  EXPECT_EQ(d.aiopt[ctl::extended_out - 1], -5);
  EXPECT_EQ(mode, 2);
  EXPECT_EQ(d.denDF, 1);
}

// Fitted order A, B, A:B and the intercept last (positions 4, 3, 2, 1) with
// a filled term rank table of order 4, a Wald matrix, one variance ratio and
// the residual scale, for the conditional tests and the df runs after them.
struct ConditionalDriver : Driver {
  // Objects: 1 response, 2 intercept, 3 A, 4 B, 5 A:B.
  std::vector<int> inter{0, 0, 0, 0, -8, 0, 0, 0, -2, 0, 1, 0, -2, 0, 2, 0, 3, 4, 0, 0};
  std::vector<int> flev{1, 1, 2, 2, 4}, nlev{1, 0, 1, 1, 0}, neword{2, 5, 4, 3};
  std::string names;
  std::vector<double> cinv, ddfcon = std::vector<double>(8, 0.0);
  ConditionalDriver() {
    for (const char* n : {"y", "mu", "A", "B", "A:B"}) names += std::string(n) + std::string(48 - std::strlen(n), ' ');
    const int c = 10;
    nlfact = {1, 4, 2, 2};
    df = {0, 1, 1, 2};
    ss = {0.0, 3.0, 2.0, 5.0};
    gamma = {0.0, 0.0, 0.0, 0.0, 0.4, 1.0};
    rgmstr.assign(6, 0);
    rstore.assign(400, 0.0);
    waldF.assign(16, -1.0);
    marginCode.assign(4, 0);
    cinv = fixtures::pack(fixtures::random_gram(c, c, 1.0, 7));
    estimates.clear();
    for (int i = 2; i <= c; ++i) estimates.push_back(0.2 * i);
    // Term ranks: every term of full rank in every column; the order word
    // K(2, 1) holds 4.
    istore.assign(18, 0);
    for (int t = 1; t <= 4; ++t)
      for (int u = 1; u <= 4; ++u) istore[std::size_t((t - 1) * 4 + u - 1)] = df[std::size_t(u - 1)];
    istore[1] = 4;
    denDF = 6;
    ssType = 1;
    a.neqdf = a.neqd = c;
    a.ngamma = 6;
    a.sigma2 = 1.5;
    a.LOCS2 = 6;
    a.nedf = 30;
    a.nai = 2;
    a.cinv = cinv.data();
    a.L = std::int64_t(cinv.size());
    a.nfactd = 4;
    a.ddfcon = ddfcon.data();
    a.nobj = 5;
    a.inter = inter.data();
    a.flev = flev.data();
    a.names = names.data();
    a.nlev = nlev.data();
    a.neword = neword.data();
    bind();
  }
};

// The conditional tests write their marginality pattern over the term rank
// table, its order word included; the df runs still get the table's order.
// The algebraic method runs the incremental tests first, the numerical one
// the conditional tests first (ddfTable shares its words with the first
// stored block); one variance parameter gives both tables the residual df.
TEST(WaldDriver, DfRunsOfBothTestsAfterTheConditionalTests) {
  struct Case { int denDF, nai; std::vector<std::pair<int, int>> runs; };
  const std::vector<Case> cases{{6, 2, {{2, 4}, {1, 4}}}, {1, 2, {{1, 4}, {2, 4}}}, {6, 1, {}}};
  for (const Case& k : cases) {
    ConditionalDriver d;
    d.denDF = k.denDF;
    d.a.nai = k.nai;
    d.a.rerun = [] {};
    std::vector<std::pair<int, int>> runs;
    d.a.ddf.run = [&](int mode, bool, double, const double*, int, int ldpat) { runs.push_back({mode, ldpat}); };
    q7vaovcalc(d.a);
    EXPECT_EQ(runs, k.runs) << k.denDF << " " << k.nai;
    EXPECT_EQ(d.denDF, k.denDF);
    EXPECT_NE(d.istore[1], 4);  // now an entry of the pattern
    EXPECT_EQ(d.marginCode, (std::vector<int>{2, 2, 1, 1}));
    if (k.nai == 1) {
      const std::vector<double> pairs{1.0, 30.0, 1.0, 30.0, 1.0, 30.0, 1.0, 30.0};
      EXPECT_EQ(std::vector<double>(d.rstore.begin() + 10, d.rstore.begin() + 18), pairs);
      EXPECT_EQ(d.ddfcon, pairs);
    }
  }
}

// A failed pass at the fitted values is kept as the fit's fault and the
// table gets no denominator df.
TEST(WaldDriver, FailedRestoringPass) {
  Driver d;
  int runs = 0;
  d.a.rerun = [&]() { d.ifault = ++runs == 3 ? 12 : 0; };
  bool called = false;
  d.a.ddf.run = [&](int, bool, double, const double*, int, int) { called = true; };
  const AovResult r = q7vaovcalc(d.a);
  EXPECT_EQ(r.restore_fault, 12);
  EXPECT_EQ(d.ifault, 12);
  EXPECT_EQ(d.denDF, 0);
  EXPECT_FALSE(called);
}

// The guards: short workspace, too many parameters; a single parameter gives
// the residual df with scale 1 to every tested term.
TEST(WaldDriver, GuardsAndASingleParameter) {
  {
    Driver d;
    d.a.free_words = 10;
    d.a.rerun = [] { FAIL(); };
    q7vaovcalc(d.a);
    EXPECT_EQ(d.denDF, 0);
  }
  {
    Driver d;
    d.a.nai = 101;
    d.ssType = 0;
    d.a.rerun = [] { FAIL(); };
    q7vaovcalc(d.a);
    EXPECT_EQ(d.denDF, 0);
  }
  {
    Driver d;
    d.a.nai = 1;
    d.a.rerun = [] { FAIL(); };
    q7vaovcalc(d.a);
    EXPECT_EQ(d.denDF, 1);
    // The three terms end within the five dense rows; the fourth is not tested.
    EXPECT_EQ(std::vector<double>(d.rstore.begin() + 10, d.rstore.begin() + 18),
              (std::vector<double>{1.0, 20.0, 1.0, 20.0, 1.0, 20.0, 0.0, 0.0}));
  }
}

// Sweeping rows out of the Wald matrix leaves the matrix of the model
// without them: the inverse of the remaining block of the inverse, and the
// estimates adjusted by the regression on the swept ones.
TEST(WaldDriver, SweepAgainstASchurComplement) {
  const int c = 6;
  Dense w = fixtures::random_gram(c, c, 0.5, 31);
  w(1, 1) = 2.0;
  for (int i = 2; i <= c; ++i) w(i, 1) = w(1, i) = 0.3 * i - 1.0;
  std::vector<double> a = fixtures::pack(w);
  const std::int64_t L = std::int64_t(a.size());
  a.resize(a.size() + c, 0.0);
  q7vkdr(a.data(), L, c, 3, 4);
  // The kept rows 2, 5, 6: C_kk - C_ks C_ss^-1 C_sk, b_k - C_ks C_ss^-1 b_s.
  const double s33 = w(3, 3), s34 = w(3, 4), s44 = w(4, 4), det = s33 * s44 - s34 * s34;
  auto inv = [&](int p, int q) {
    const double i33 = s44 / det, i44 = s33 / det, i34 = -s34 / det;
    return w(p, 3) * (i33 * w(3, q) + i34 * w(4, q)) + w(p, 4) * (i34 * w(3, q) + i44 * w(4, q));
  };
  const Dense got = fixtures::unpack(a.data(), c);
  for (int p : {2, 5, 6}) {
    EXPECT_NEAR(got(p, 1), w(p, 1) - inv(p, 1), 1e-12);
    for (int q : {2, 5, 6}) EXPECT_NEAR(got(p, q), w(p, q) - inv(p, q), 1e-12) << p << " " << q;
  }
  EXPECT_EQ(got(1, 1), 2.0);
  // The swept rows are cleared but for their estimates.
  EXPECT_EQ(got(3, 1), w(3, 1));
  for (int q = 2; q <= c; ++q) {
    EXPECT_EQ(got(3, q), 0.0);
    EXPECT_EQ(got(4, q), 0.0);
  }
}

// Factor sets wider than 64 codes keep every bit.
TEST(WaldDriver, FactorSetsBeyondSixtyFourCodes) {
  std::vector<int> codes;
  FactorSet big, small;
  for (int k = 0; k < 70; ++k) addbcd(big, codes, k + 1);
  addbcd(small, codes, 70);
  addbcd(small, codes, 3);
  EXPECT_TRUE(big.contains(small));
  EXPECT_FALSE(small.contains(big));
  // A code twice in one term takes a second entry.
  addbcd(small, codes, 70);
  EXPECT_EQ(codes.size(), 71u);
  EXPECT_FALSE(big.contains(small));
}

// Fitted order A, B, A:B and the intercept last (positions 4, 3, 2, 1):
// codes A 1, B 1, A:B 2; the marginality report lists them from A down.
TEST(WaldDriver, MarginalityCodesAndReport) {
  const ConditionalDriver m;  // its model description
  const std::vector<int>& df = m.df;
  const int c = 10;
  Dense w = fixtures::random_gram(c, c, 1.0, 7);
  for (int i = 2; i <= c; ++i) w(i, 1) = w(1, i) = 0.2 * i;
  w(1, 1) = 1.5;
  const std::vector<double> wald = fixtures::pack(w);
  std::vector<int> table(16);
  for (int t = 1; t <= 4; ++t)
    for (int u = 1; u <= 4; ++u) table[std::size_t((t - 1) * 4 + u - 1)] = df[std::size_t(u - 1)];
  std::vector<int> codes(4, 0);
  std::vector<double> waldF(16, -1.0);
  FconArgs f;
  f.df = df.data();
  f.neqdf = f.neqd = c;
  f.nfact = 4;
  f.neword = m.neword.data();
  f.nlfact = m.nlfact.data();
  f.inter = m.inter.data();
  f.flev = m.flev.data();
  f.names = m.names.data();
  f.nlev = m.nlev.data();
  f.nobj = 5;
  f.worklen = 100;
  f.marginCode = codes.data();
  f.table = table.data();
  f.m = 4;
  f.L = std::int64_t(wald.size());
  f.dpmv = -1e-37;
  f.waldF = waldF.data();
  f.nwald = 4;
  f.wald = wald.data();
  f.report = 1;
  f.unit = 19;
  const std::string out = fixtures::capture_channel(19, [&] { EXPECT_EQ(q7vfcon(f), 4); });
  EXPECT_EQ(codes, (std::vector<int>{2, 2, 1, 1}));
  EXPECT_EQ(waldF[0], -1e-37);  // the intercept has no df
  EXPECT_NE(out.find("Marginality pattern for F-con calculation"), std::string::npos);
  EXPECT_NE(out.find("           Model codes:    A  A  B  B\n"), std::string::npos) << out;
  // Every test sees the intercept as a zero-df term (its own column is never
  // tested); A:B ignores nothing, B and A ignore A:B.
  EXPECT_EQ(table, (std::vector<int>{2, 0, 0, 0, 2, 3, 1, 1, 2, 0, 3, 1, 2, 0, 1, 3}));
}
