// The formation step on hand-filled workspaces: identity and known-matrix
// structures with their maps, log-determinants and traces, the opening pass
// over the known matrices, the record rules, downgrades and faults.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bridge_stub.h"
#include "core/varstruct/family_record.h"
#include "core/varstruct/formation.h"
#include "fixtures.h"

using fixtures::Dense;
using fixtures::Formation;
using fixtures::serve_dense;

namespace {

Dense scaled(const Dense& a, double f) {
  Dense c = a;
  for (double& x : c.v) x *= f;
  return c;
}
Dense pedigree_inverse() {
  Dense a(3);
  const double v[3][3] = {{1.5, 0.5, -1.0}, {0.5, 1.5, -1.0}, {-1.0, -1.0, 2.0}};
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) a(i, j) = v[i - 1][j - 1];
  return a;
}
std::vector<std::int64_t> triple(const std::int64_t* t) { return {t[0], t[1], t[2]}; }

// Known structures of the main example, one of each kind; returns the
// position of every header word (0 for none).
struct KnownExample {
  fixtures::KnownStore k;
  std::vector<int> header;
  Dense dense9 = fixtures::random_gram(3, 3, 0.4, 17);
  explicit KnownExample(double dpmv) {
    std::vector<double>& a = k.ainv;  // place 1 stays 0
    std::vector<int>& lc = k.lcainv;
    lc.clear();
    auto entry = [&](int rows, int type, std::vector<double> values, double head, int istart, int fifth) {
      a.push_back(head);
      header.push_back(static_cast<int>(a.size()));
      lc.insert(lc.end(), {rows, type, static_cast<int>(a.size()) + 1, istart, fifth});
      a.insert(a.end(), values.begin(), values.end());
    };
    // The first entry's header is place 1 itself.
    a.clear();
    header.push_back(1);
    a.push_back(0.0);
    lc.insert(lc.end(), {2, 8, 2, 0, 0});
    a.insert(a.end(), {2.0, 4.0});
    // Sparse pedigree inverse (rows 0, 1, 3 entries before; columns).
    k.llainv = {0, 1, 3, 1, 1, 2, 1, 2, 3};
    entry(3, 7, {1.5, 0.5, 1.5, -1.0, -1.0, 2.0}, dpmv, 1, 0);
    entry(2, 3, {0.0, 2.0, 0.0, 3.0}, 0.0, 2, 0);
    entry(3, 9, fixtures::pack(dense9), 0.0, 0, 0);
    entry(3, 9, {1, 0, 1, 0, 0, 1}, 0.3, 7, 0);
    entry(1, 8, {5.0}, 0.0, 0, 0);
    // A sparse matrix with an empty row and no genetic group.
    const int b = static_cast<int>(k.llainv.size()) + 1;
    k.llainv.insert(k.llainv.end(), {0, 1, 1, 2});
    entry(2, 7, {1.0, 0.0}, dpmv, b, 0);
    // A sparse inverse that comes with its log-determinant.
    entry(3, 7, {1.5, 0.5, 1.5, -1.0, -1.0, 2.0}, 0.7, 1, 0);
    k.llainv.insert(k.llainv.end(), {0, 0, 0});
  }
};

}  // namespace

TEST(VsFormation, IdentityAndKnownStructures) {
  Formation F;
  KnownExample ex(F.dpmv);
  F.known = ex.k;
  const int s1 = F.add(3, 0, {2.0});    // 2 I
  const int s2 = F.add(3, -2, {1.5});   // 1.5 x pedigree
  const int s3 = F.add(2, -1, {});      // the diagonal (2, 4), no parameter
  const int s4 = F.add(3, -4, {0.8});   // 0.8 x dense known
  std::vector<fixtures::StoredMessage> stored = fixtures::messages_of([&] { F.run(); });
  ASSERT_EQ(F.ifault, 0);

  // Known log-determinants, and the header words they were cached in.
  const double ld9 = -fixtures::cholesky_logdet(ex.dense9);
  const std::vector<double> expect_known = {-std::log(8.0), -std::log(2.0), -std::log(6.0), ld9, 0.3,
                                            -std::log(5.0), 0.0, 0.7};
  for (std::size_t i = 0; i < expect_known.size(); ++i) EXPECT_NEAR(F.knownld[i], expect_known[i], 1e-12) << i;
  auto header = [&](int i) { return F.known.ainv[static_cast<std::size_t>(ex.header[i - 1] - 1)]; };
  EXPECT_EQ(header(1), 0.0);  // not written for the first known structure
  EXPECT_NEAR(header(2), -std::log(2.0), 1e-14);
  EXPECT_NEAR(header(4), ld9, 1e-12);
  EXPECT_NEAR(header(6), -std::log(5.0), 1e-14);
  EXPECT_TRUE(fixtures::holds(stored, 2, "GIV matrix not positive definite: Singular pivots"));

  // 2 I: the scale pair, the unit derivative with 1/sigma^2, trace w/sigma.
  const std::int64_t top0 = static_cast<std::int64_t>(F.work.size());
  EXPECT_EQ(triple(F.smap(s1, 1)), (std::vector<std::int64_t>{0, 0, top0}));
  EXPECT_EQ(triple(F.smap(s1, 2)), (std::vector<std::int64_t>{0, 0, top0 - 1}));
  EXPECT_EQ(F.word(top0), 2.0);
  EXPECT_EQ(F.word(top0 - 1), 0.5);
  EXPECT_EQ(triple(F.pmap(1, 1)), (std::vector<std::int64_t>{0, 0, top0 - 2}));
  EXPECT_EQ(F.word(top0 - 2), 1.0);
  EXPECT_EQ(F.word(F.pmap(1, 2)[2]), 0.25);
  EXPECT_DOUBLE_EQ(F.trace[0], 1.5);
  EXPECT_NEAR(F.strucld[s1 - 1], 3 * std::log(2.0), 1e-14);
  EXPECT_EQ(F.tgamma[0], 2);

  // 1.5 x pedigree: its rows are the stored inverse times the scale.
  EXPECT_NEAR(F.strucld[s2 - 1], 3 * std::log(1.5) - std::log(2.0), 1e-14);
  EXPECT_NEAR(F.trace[1], 1 / 1.5, 1e-15);
  EXPECT_LT(fixtures::max_abs_diff(serve_dense(F.smap(s2, 2), 3, F.record(s2), F.work.data(), 0, -2, &F.known),
                                   scaled(pedigree_inverse(), 1 / 1.5)),
            1e-14);
  EXPECT_LT(fixtures::max_abs_diff(serve_dense(F.pmap(2, 2), 3, F.record(s2), F.work.data(), 0, -2, &F.known),
                                   scaled(pedigree_inverse(), 1 / 2.25)),
            1e-14);
  EXPECT_NEAR(F.strucld[s3 - 1], -std::log(8.0), 1e-14);
  EXPECT_NEAR(F.strucld[s4 - 1], 3 * std::log(0.8) + ld9, 1e-12);
  EXPECT_EQ(F.top, top0 - 14);

  // A later iteration reuses the cached pedigree value, even though the
  // stored values changed; the first diagonal entry has no cache.
  for (int q = 4; q <= 9; ++q) F.known.ainv[static_cast<std::size_t>(ex.header[1] + q - 4)] *= 2.0;
  F.known.ainv[1] = 4.0;
  F.known.ainv[2] = 8.0;
  F.iter = 2;
  F.top = 0;
  F.run();
  ASSERT_EQ(F.ifault, 0);
  EXPECT_NEAR(F.knownld[1], -std::log(2.0), 1e-14);
  EXPECT_NEAR(F.knownld[0], -std::log(32.0), 1e-14);
  EXPECT_NEAR(F.strucld[s2 - 1], 3 * std::log(1.5) - std::log(2.0), 1e-14);
}

TEST(VsFormation, TraceLines) {
  Formation F;
  KnownExample ex(F.dpmv);
  F.known = ex.k;
  F.add(3, -2, {1.5});
  F.add(1, 1, {0.3});
  F.add(5, 1, {0.4, 0.2});  // AR(2)
  F.add(5, 3, {0.4, 0.2});  // ARMA(1,1)
  const std::string out = F.run_traced();
  ASSERT_EQ(F.ifault, 0);
  EXPECT_NE(out.find("LOG DET FIXED: "), std::string::npos);
  EXPECT_NE(out.find(" STRUC"), std::string::npos);
  for (const char* label : {"AR2 tr1 tr2 logdet", " ARMAinv", "DERIV2"})
    EXPECT_NE(out.find(label), std::string::npos) << label;
}

TEST(VsFormation, GeneticGroupsAllowSingularPivots) {
  Formation F;
  F.known.ainv = {0.0, F.dpmv, 1.0, 0.0};
  F.known.llainv = {0, 1, 1, 2};
  F.known.lcainv = {2, 7, 3, 1, 1};
  const auto stored = fixtures::messages_of([&] { F.run(); });
  EXPECT_EQ(F.ifault, 0);
  EXPECT_TRUE(stored.empty());
}

TEST(VsFormation, RecordsWithoutParametersAndDowngrades) {
  struct Case {
    std::string name;
    int n, m;
    std::vector<double> params;
    bool own;
    double logdet;
    // Fields 2, 3, 4 after the call.
    int f2, f3, f4;
  };
  const std::vector<Case> cases = {
      {"no parameter, positive model code", 3, 1, {}, false, 0.0, 0, 1, 0},
      {"AR(1) of dimension 1", 1, 1, {0.4}, false, 0.0, 0, 0, 0},
      {"AR(1) of dimension 1 with a variance", 1, 1, {0.4, 3.0}, false, std::log(3.0), 1, 0, 2},
      {"AR(1) of dimension 1 with its own scale", 1, 1, {0.4, 3.0}, true, std::log(3.0), 1, 0, 2},
      {"FA of dimension 1", 1, 10, {2.0, 0.7}, false, std::log(2.0), 1, 0, 1},
      {"GIV of dimension 1", 1, 12, {2.5}, false, std::log(2.5), 1, 0, 1},
      {"antedependence of dimension 1", 1, 11, {0.8}, false, std::log(0.8), 1, 0, 1},
  };
  for (const Case& c : cases) {
    Formation F;
    const int s = F.add(c.n, c.m, c.params, c.own);
    F.run();
    ASSERT_EQ(F.ifault, 0) << c.name;
    EXPECT_NEAR(F.strucld[s - 1], c.logdet, 1e-14) << c.name;
    EXPECT_EQ(F.field(s, 2), c.f2) << c.name;
    EXPECT_EQ(F.field(s, 3), c.f3) << c.name;
    EXPECT_EQ(F.field(s, 4), c.f4) << c.name;
    // The identity that is left carries the remaining parameter as its scale.
    const double scale = c.f4 > 0 ? F.gamma[static_cast<std::size_t>(c.f4 - 1)] : 1.0;
    EXPECT_EQ(F.word(F.smap(s, 1)[2]), scale) << c.name;
    if (c.f4 > 0) {
      EXPECT_DOUBLE_EQ(F.trace[static_cast<std::size_t>(c.f4 - 1)], 1.0 / scale) << c.name;
      EXPECT_EQ(F.word(F.pmap(c.f4, 2)[2]), 1.0 / (scale * scale)) << c.name;
    }
    for (int k = 1; k <= static_cast<int>(c.params.size()); ++k) {
      if (k == c.f4) continue;
      for (int t = 0; t < 6; ++t) EXPECT_EQ(F.parmap[static_cast<std::size_t>(6 * (k - 1) + t)], 0) << c.name;
    }
  }
}

TEST(VsFormation, ModelsFormedLaterAreNotAvailable) {
  struct Case {
    std::string name;
    int n, m;
    std::vector<double> params;
    int fault, f2, f3, f5;
    bool message;
  };
  const std::vector<Case> cases = {
      {"correlation count fitting no form", 4, 5, {1, 1, 1, 1, 1, 1, 1, 1}, 1005, 8, 5, 8, false},
      {"model code 4", 2, 4, {0.5}, 1004, 1, 4, 1, false},
      {"model code 16", 2, 16, {0.5}, 1016, 1, 16, 1, false},
      {"SAR with three correlations", 3, 14, {0.1, 0.2, 0.3}, 1014, 3, 14, 3, false},
      {"coordinates without their entry", 3, 6, {0.5}, 1006, 1, 6, 1, false},
      {"OWN without its entry", 3, 7, {0.5}, 1007, 1, 7, 1, false},
  };
  for (const Case& c : cases) {
    Formation F;
    const int s = F.add(c.n, c.m, c.params);
    const auto stored = fixtures::messages_of([&] { F.run(); });
    EXPECT_EQ(F.ifault, c.fault) << c.name;
    EXPECT_EQ(F.field(s, 2), c.f2) << c.name;
    EXPECT_EQ(F.field(s, 3), c.f3) << c.name;
    EXPECT_EQ(F.field(s, 5), c.f5) << c.name;
    EXPECT_EQ(fixtures::holds(stored, 4, "Variance model code " + std::to_string(F.field(s, 3)) + " is not available"),
              c.message)
        << c.name;
  }
}

TEST(VsFormation, DowngradesKeepTheScaleParameters) {
  // AR(2) of dimension 2 with its own scale: AR(1) on the last correlation
  // parameter, the scale still last and contiguous behind it.
  Formation own;
  const int s = own.add(2, 1, {0.5, 0.2, 4.0}, true);
  own.run();
  EXPECT_EQ(own.ifault, 0);
  EXPECT_EQ(own.field(s, 2), 2);
  EXPECT_EQ(own.field(s, 3), 1);
  EXPECT_EQ(own.field(s, 4), 2);
  EXPECT_EQ(own.field(s, 5), 1);
  // With one variance per level the two variances stay the last parameters.
  Formation lev;
  const int t = lev.add(2, 1, {0.5, 0.2, 4.0, 9.0});
  lev.run();
  EXPECT_EQ(lev.ifault, 0);
  EXPECT_EQ(lev.field(t, 2), 3);
  EXPECT_EQ(lev.field(t, 4), 2);
  EXPECT_EQ(lev.field(t, 5), 1);
  const std::int64_t top0 = static_cast<std::int64_t>(lev.work.size());
  // The per-level push of the downgraded record: sqrt(v) then 1/sqrt(v);
  // the AR(1) forms below it take 2w + 2(2w - 1) words.
  const std::int64_t below = top0 - 8;
  EXPECT_EQ(lev.top, below - 10);
  EXPECT_EQ(lev.word(below + 3), 2.0);
  EXPECT_EQ(lev.word(below + 4), 3.0);
  EXPECT_EQ(lev.word(below + 1), 0.5);
  EXPECT_EQ(lev.smap(t, 1)[1], below + 3);
  EXPECT_EQ(lev.smap(t, 2)[1], below + 1);
}

TEST(VsFormation, ScaleRepairsAndFaultsOfUnformableRecords) {
  {
    // An own scale of 1e-30 is raised to 1e-18 and held.
    Formation F;
    F.add(3, 1, {0.5, 1e-30}, true);
    F.rgmstr[1] = 3;
    F.run();
    EXPECT_EQ(F.gamma[1], 1e-18);
    EXPECT_EQ(F.rgmstr[1], 1);
  }
  struct Case {
    std::string name;
    int fault;
    std::function<void(Formation&)> setup;
  };
  const std::vector<Case> cases = {
      {"identity with two parameters", kFaultUnformableRecord, [](Formation& F) { F.add(2, 0, {1.0, 2.0}); }},
      {"identity of scale zero", kFaultUnformableRecord, [](Formation& F) { F.add(2, 0, {0.0}); }},
      {"known matrix of scale zero", kFaultUnformableRecord, [](Formation& F) {
         F.known.lcainv = {2, 8, 2, 0, 0};
         F.known.ainv = {0.0, 1.0, 1.0};
         F.add(2, -1, {0.0});
       }},
      {"first record repeats an earlier one", kFaultUnformableRecord, [](Formation& F) {
         const int s = F.add(2, 0, {1.0});
         F.field(s, 11) = -1;
       }},
      {"dimension 0", 1001, [](Formation& F) { F.add(0, 1, {0.5}); }},
      {"field 9 names a known entry beyond the table", 1001, [](Formation& F) {
         const int s = F.add(4, 1, {0.5});
         F.field(s, 9) = -2;
       }},
      {"no room for the identity pair", kFaultNoStackRoom, [](Formation& F) {
         F.add(2, 0, {1.0});
         F.top = 4;
       }},
  };
  for (const Case& c : cases) {
    Formation F;
    c.setup(F);
    F.run();
    EXPECT_EQ(F.ifault, c.fault) << c.name;
  }
}

TEST(VsFormation, RepeatedRecordsDoubledStructuresAndEntryState) {
  Formation F;
  const int s1 = F.add(3, 0, {2.0});
  const int s2 = F.add(4, 0, {3.0}, false, 2);  // doubled: working dimension 2
  const int s3 = F.add(3, 0, {}, false, 7);      // field 15 rewritten to 1
  const int s4 = F.add(3, 0, {});
  F.field(s4, 4) = F.field(s1, 4);
  F.field(s4, 11) = -1;
  F.field(s1, 5) = 9;  // rewritten by the formation, then copied to s4
  F.add(2, 0, {});
  F.gamma.push_back(7.0);  // a parameter no structure claims
  F.rgmstr.push_back(13);
  F.tgamma.push_back(0);
  F.gequal.push_back(0);
  F.ntrt = 2;
  F.run();
  ASSERT_EQ(F.ifault, 0);
  EXPECT_NEAR(F.strucld[s2 - 1], 2 * std::log(3.0), 1e-14);
  EXPECT_DOUBLE_EQ(F.trace[1], 2.0 / 3.0);
  EXPECT_EQ(F.field(s3, 15), 1);
  EXPECT_EQ(triple(F.smap(s4, 1)), triple(F.smap(s1, 1)));
  EXPECT_EQ(triple(F.smap(s4, 2)), triple(F.smap(s1, 2)));
  EXPECT_EQ(F.strucld[s4 - 1], F.strucld[s1 - 1]);
  EXPECT_EQ(F.field(s4, 5), F.field(s1, 5));
  EXPECT_EQ(F.tgamma[0], 1);  // two traits
  for (int t = 0; t < 6; ++t) EXPECT_EQ(F.parmap[static_cast<std::size_t>(6 * 2 + t)], 0);
  EXPECT_EQ(F.trace[2], 0.0);
  EXPECT_EQ(F.rgmstr[2], 3);
  EXPECT_EQ(F.nrotcon, 0);
  EXPECT_EQ(F.changed, 0);
  EXPECT_EQ(F.uscount, 0);
}
