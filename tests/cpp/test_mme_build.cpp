#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "core/linalg/sparse_store.h"
#include "core/mme/data_part.h"
#include "core/mme/pattern_sums.h"
#include "core/mme/random_terms.h"
#include "fixtures.h"

using fixtures::Dense;
using fixtures::DesignRows;
using fixtures::Equations;
using fixtures::Structures;

namespace {

constexpr double kTol = 1e-12;
constexpr double kMissing = -1e-37;

// Stores a packed matrix in the free words of W and returns its address.
std::int64_t put(Equations& eq, std::int64_t& next, const std::vector<double>& v) {
  const std::int64_t a = next;
  for (std::size_t q = 0; q < v.size(); ++q) eq.word(a + static_cast<std::int64_t>(q)) = v[q];
  next += static_cast<std::int64_t>(v.size());
  return a;
}

// One call of the data part for one section, every argument spelled out.
struct DataPart {
  Equations& eq;
  DesignRows& d;
  Structures& st;
  std::vector<double> gamma{1.0};
  std::vector<double> strucld;
  std::vector<std::int32_t> flags;
  std::vector<double> zval, rscr, outwork;
  std::vector<std::int32_t> zc, zl, patidx;
  std::vector<std::int64_t> pattab{0};
  std::vector<int> work;
  double logdet = 0.0;
  int nleft = -1, ifail = 0, nspat = 1, ntrt = 1, mv = 0;
  std::int64_t O = 0;
  bool outlier = false;
  bool keep_missing = false;  // the fit imputes missing responses

  DataPart(Equations& e, DesignRows& dr, Structures& s) : eq(e), d(dr), st(s) {
    flags.assign(2 * static_cast<std::size_t>(eq.neq), 0);
    zval.assign(static_cast<std::size_t>(eq.neq), 0.0);
    rscr.assign(200, 0.0);
    zc.assign(static_cast<std::size_t>(eq.neq) + 2, 0);
    zl.assign(2 * static_cast<std::size_t>(eq.neq) + 4, 0);
    work.assign(64, 0);
    patidx.assign(64, 0);
  }
  void flag(int e, int code) { flags[2 * static_cast<std::size_t>(e - 1) + 1] = code; }
  void run(int n, int s, double sigma2, int S = 0) {
    if (strucld.size() < st.struc.size() / 16) strucld.resize(st.struc.size() / 16, 0.0);
    const int lstruc = 16, nstruc = static_cast<int>(st.struc.size() / 16);
    q7vxxs(d.yxz.data(), d.cols(), nullptr, eq.W.data(), eq.pairs(), eq.pairs(), eq.maxlx, eq.lx,
           eq.neqd, static_cast<int>(eq.L), d.starts(S + 1), velmor::Int32Slots(flags.data()), n,
           s, eq.neq, nspat, st.struc.data(), st.smap.data(), lstruc, nstruc, gamma.data(),
           kMissing, zval.data(), rscr.data(), velmor::Int32Slots(zc.data()),
           velmor::Int32Slots(zl.data()), logdet, strucld.data(), sigma2, ntrt, mv,
           velmor::Int64Slots(pattab.data()), velmor::Int32Slots(patidx.data()), O, nleft,
           &keep_missing, st.known.lcainv.data(), st.known.ainv.data(), st.known.llainv.data(),
           work.data(), nullptr, nullptr, outlier, outwork.data(), nullptr, S, 0, ifail, 19);
  }
};

using fixtures::weighted_crossproduct;

// Five records over six equations: response, two fixed effects (2, 3) and
// three levels of a random factor (4, 5, 6); level 6 never occurs.
DesignRows five_records() {
  DesignRows d;
  d.add({{1, 3.0}, {2, 1.0}, {4, 1.0}});
  d.add({{1, -1.5}, {2, 1.0}, {3, 0.5}, {5, 1.0}});
  d.add({{1, 2.25}, {3, 2.0}, {4, 1.0}});
  d.add({{1, 0.75}, {2, 1.0}, {3, -1.0}, {5, 2.0}});
  d.add({{1, 1.0}, {3, 4.0}, {4, 0.5}, {5, 0.5}});
  d.close();
  return d;
}

// The five records with the responses of records 2 and 4 missing.
DesignRows five_records_two_missing() {
  DesignRows d = five_records();
  for (int r : {2, 4}) {
    d.rows[static_cast<std::size_t>(r - 1)][0].second = kMissing;
    d.yxz[static_cast<std::size_t>(d.rowstart[static_cast<std::size_t>(r - 1)])] = kMissing;
  }
  return d;
}

}  // namespace

// An identity residual with variance 2 gives [y X]'[y X]/2 and n ln 2 plus
// n/dim times the structure's log-determinant, for every dense count, also
// with an equation of another submodel left out.
TEST(DataPart, IdentityResidualEveryDenseCount) {
  struct Case {
    int neqd;
    int flagged;
  };
  for (const Case c : {Case{1, 0}, Case{2, 0}, Case{6, 0}, Case{1, 5}, Case{3, 2}}) {
    SCOPED_TRACE(testing::Message() << "neqd " << c.neqd << " flagged " << c.flagged);
    Equations eq(6, c.neqd, 200);
    DesignRows d = five_records();
    Structures st;
    const int s = st.add(5, 0);
    DataPart dp(eq, d, st);
    dp.strucld = {0.7};
    if (c.flagged) dp.flag(c.flagged, 2);
    dp.run(5, s, 2.0);
    ASSERT_EQ(dp.ifail, 0);
    Dense rinv = fixtures::identity(5);
    for (double& v : rinv.v) v /= 2.0;
    std::vector<int> fl;
    if (c.flagged) fl.push_back(c.flagged);
    EXPECT_LT(fixtures::max_abs_diff(eq.expand(), weighted_crossproduct(d, 6, rinv, 1, fl)), kTol);
    EXPECT_NEAR(dp.logdet, 5.0 * std::log(2.0) + 0.7, kTol);
    EXPECT_EQ(dp.nleft, 0);
    EXPECT_EQ(eq.check_rows(), "");
    if (c.neqd < 6) {
      EXPECT_EQ(eq.row_nodes(6), 1);  // an equation no record has stays empty
    }
    for (double z : dp.zval) EXPECT_EQ(z, 0.0);
  }
}

// A tiny scale adds no log term; a scale parameter divides the weight.
TEST(DataPart, IdentityResidualScaleParameterAndTinyScale) {
  Equations eq(6, 2, 200);
  DesignRows d = five_records();
  Structures st;
  const int s = st.add(5, 0, 2);
  DataPart dp(eq, d, st);
  dp.gamma = {9.0, 4.0};
  const double sigma2 = 9.999999717180685e-10;
  dp.run(5, s, sigma2);
  ASSERT_EQ(dp.ifail, 0);
  Dense rinv = fixtures::identity(5);
  for (double& v : rinv.v) v /= sigma2 * 4.0;
  const Dense want = weighted_crossproduct(d, 6, rinv);
  const Dense got = eq.expand();
  for (std::size_t q = 0; q < want.v.size(); ++q) EXPECT_NEAR(got.v[q], want.v[q], 1e-6 * std::fabs(want.v[q]));
  EXPECT_EQ(dp.logdet, 0.0);
}

// A known diagonal residual: each record weighs w_i / (sigma2 gamma); the
// record of weight 0 is left out and counted.
TEST(DataPart, KnownDiagonalResidualWithZeroWeight) {
  Equations eq(6, 2, 200);
  DesignRows d = five_records();
  Structures st;
  const std::vector<double> w{1.0, 0.5, 0.0, 2.0, 1.5};
  const int k = st.add_known(8, w, 5);
  const int s = st.add(5, -k, 1);
  DataPart dp(eq, d, st);
  dp.gamma = {0.5};
  dp.run(5, s, 2.0);
  ASSERT_EQ(dp.ifail, 0);
  Dense rinv(5);
  for (int i = 1; i <= 5; ++i) rinv(i, i) = w[static_cast<std::size_t>(i - 1)] / (2.0 * 0.5);
  EXPECT_LT(fixtures::max_abs_diff(eq.expand(), weighted_crossproduct(d, 6, rinv)), kTol);
  EXPECT_EQ(dp.nleft, 1);
  EXPECT_EQ(eq.check_rows(), "");
}

// Weights that are not positive (a negative one, the missing-value code, 0)
// are zero: the record is left out and counted, enters no sum, and its share
// of the log-determinant (n log sigma2 and the structure's -log|w|) comes
// off, leaving that of the records kept.
TEST(DataPart, KnownDiagonalResidualWithWeightsNotPositive) {
  Equations eq(6, 2, 200);
  DesignRows d = five_records();
  Structures st;
  const std::vector<double> w{1.0, -1.0, kMissing, 2.0, 0.0};
  const int k = st.add_known(8, w, 5);
  const int s = st.add(5, -k, 0);
  DataPart dp(eq, d, st);
  dp.strucld.assign(1, 0.0);
  for (double v : w)
    if (v != 0.0) dp.strucld[0] -= std::log(std::fabs(v));  // the structure's log-determinant
  const double sigma2 = 2.0;
  dp.run(5, s, sigma2);
  ASSERT_EQ(dp.ifail, 0);
  Dense rinv(5);
  for (int i : {1, 4}) rinv(i, i) = w[static_cast<std::size_t>(i - 1)] / sigma2;
  EXPECT_LT(fixtures::max_abs_diff(eq.expand(), weighted_crossproduct(d, 6, rinv)), kTol);
  EXPECT_EQ(dp.nleft, 3);
  EXPECT_NEAR(dp.logdet, std::log(sigma2 / 1.0) + std::log(sigma2 / 2.0), 1e-12);
}

// A known diagonal shorter than the section is fault 44, before any of its
// values is read or anything is added.
TEST(DataPart, KnownDiagonalShorterThanTheSection) {
  Equations eq(6, 2, 200);
  DesignRows d = five_records();
  Structures st;
  const int k = st.add_known(8, {1.0, 1.0, 1.0}, 3);
  const int s = st.add(5, -k);
  st.known.ainv.shrink_to_fit();
  DataPart dp(eq, d, st);
  dp.run(5, s, 1.0);
  EXPECT_EQ(dp.ifail, 44);
  EXPECT_LT(fixtures::max_abs_diff(eq.expand(), Dense(6)), kTol);
}

// General rows: the section's R^-1 is a known dense matrix, a direct product
// of a packed 2 x 2 inverse and a known dense 2 x 2 matrix, or that product
// with record weights; the store gets [y X]' W R^-1 W [y X] / sigma2. With
// records 2 and 4 missing (variants 3 and 4), leaving them out of rows of
// R^-1 would not remove them from the fit: fault 44 unless the fit imputes
// them, when they take part as they are.
TEST(DataPart, GeneralRowsAgainstDenseFormula) {
  const Dense a = fixtures::random_gram(4, 4, 0.5, 11);
  const Dense p = fixtures::random_gram(2, 2, 0.5, 12);
  const Dense q = fixtures::random_gram(2, 2, 0.5, 13);
  const std::vector<double> sw{1.0, 0.5, 2.0, 1.5};  // square roots of weights
  for (int variant = 0; variant < 5; ++variant) {
    SCOPED_TRACE(variant);
    Equations eq(6, 2, 300, 100);
    DesignRows d = variant >= 3 ? five_records_two_missing() : five_records();
    Structures st;
    std::int64_t next = eq.extra_base() + 1;
    const std::int64_t one = put(eq, next, {1.0});
    DataPart dp(eq, d, st);
    dp.keep_missing = variant == 4;
    Dense rinv;
    int s = 0;
    if (variant == 0 || variant >= 3) {
      const int k = st.add_known(9, fixtures::pack(a), 4);
      s = st.add(4, -k);
      st.inverse_triple(s, 0, 0, one);
      rinv = a;
    } else {
      const std::int64_t pa = put(eq, next, fixtures::pack(p));
      const int k = st.add_known(9, fixtures::pack(q), 2);
      s = st.add(2, 9, 0);
      const int s2 = st.add(2, -k);
      st.inverse_triple(s, 9, 0, pa);
      st.inverse_triple(s2, 0, 0, one);
      dp.nspat = 2;
      rinv = fixtures::kron(p, q);
    }
    if (variant == 2) {
      dp.O = put(eq, next, sw) - 1;
      for (int i = 1; i <= 4; ++i)
        for (int j = 1; j <= 4; ++j) rinv(i, j) *= sw[static_cast<std::size_t>(i - 1)] * sw[static_cast<std::size_t>(j - 1)];
    }
    for (double& v : rinv.v) v /= 2.0;
    dp.strucld = {0.25, 0.5};
    const auto msgs = fixtures::messages_of([&] { dp.run(4, s, 2.0); });
    const bool refused = variant == 3;
    EXPECT_EQ(fixtures::holds(msgs, 4, "A missing response in a correlated residual needs the missing-response factor"),
              refused);
    if (refused) {
      EXPECT_EQ(dp.ifail, 44);
      continue;
    }
    ASSERT_EQ(dp.ifail, 0);
    EXPECT_LT(fixtures::max_abs_diff(eq.expand(), weighted_crossproduct(d, 6, rinv)), 1e-11);
    EXPECT_EQ(eq.check_rows(), "");
    const double ld = variant == 0 || variant >= 3 ? 0.25 : 2.0 * 0.25 + 2.0 * 0.5;
    EXPECT_NEAR(dp.logdet, ld + 4.0 * std::log(2.0), kTol);
    for (double z : dp.zval) EXPECT_EQ(z, 0.0);
  }
}

// The second of two sections reads its own records (S records before it).
TEST(DataPart, SecondSectionReadsItsRecords) {
  Equations eq(6, 1, 200);
  DesignRows d = five_records();
  Structures st;
  const int s1 = st.add(2, 0);
  const int s2 = st.add(3, 0);
  DataPart dp(eq, d, st);
  dp.run(2, s1, 1.0, 0);
  ASSERT_EQ(dp.ifail, 0);
  dp.run(3, s2, 4.0, 2);
  ASSERT_EQ(dp.ifail, 0);
  Dense r1 = fixtures::identity(2), r2 = fixtures::identity(3);
  for (double& v : r2.v) v /= 4.0;
  Dense want = weighted_crossproduct(d, 6, r1, 1);
  const Dense second = weighted_crossproduct(d, 6, r2, 3);
  for (std::size_t x = 0; x < want.v.size(); ++x) want.v[x] += second.v[x];
  EXPECT_LT(fixtures::max_abs_diff(eq.expand(), want), kTol);
  EXPECT_NEAR(dp.logdet, 3.0 * std::log(4.0), kTol);
}

// Records whose response is missing take no part: the sums are those of the
// other records, they are counted as left out, and the log-determinant is
// that of the residual of the other records. With imputation they take part
// with the missing code as response. The structure's log-determinants are
// what the formation step gives: dim log(gamma) for the identity with a
// scale parameter; for the known diagonal also -sum log d over its non-zero
// values.
TEST(DataPart, MissingResponsesTakeNoPart) {
  const double sigma2 = 2.0, g = 4.0;
  const std::vector<double> diag{1.0, 0.5, 0.0, 2.0, 1.5};
  for (int known = 0; known <= 1; ++known) {
    for (bool impute : {false, true}) {
      SCOPED_TRACE(testing::Message() << "known diagonal " << known << " impute " << impute);
      Equations eq(6, 2, 200);
      DesignRows d = five_records_two_missing();
      Structures st;
      const int s = known ? st.add(5, -st.add_known(8, diag, 5), 1) : st.add(5, 0, 1);
      DataPart dp(eq, d, st);
      dp.gamma = {g};
      double kld = 0.0;
      for (double v : diag)
        if (known && v != 0.0) kld -= std::log(v);
      dp.strucld = {5.0 * std::log(g) + kld};
      dp.keep_missing = impute;
      dp.run(5, s, sigma2);
      ASSERT_EQ(dp.ifail, 0);
      Dense rinv(5);
      double ld = 0.0;
      int left = 0;
      for (int i = 1; i <= 5; ++i) {
        const double di = known ? diag[static_cast<std::size_t>(i - 1)] : 1.0;
        // A record of weight 0 takes no part either: no share of the
        // log-determinant.
        const bool gone = !impute && (i == 2 || i == 4);
        if (di == 0.0 || gone) {
          ++left;
          continue;
        }
        rinv(i, i) = di / (sigma2 * g);
        ld += std::log(sigma2 * g) - std::log(di);
      }
      EXPECT_LT(fixtures::max_abs_diff(eq.expand(), weighted_crossproduct(d, 6, rinv)), kTol);
      EXPECT_EQ(dp.nleft, left);
      EXPECT_NEAR(dp.logdet, ld, kTol);
      EXPECT_EQ(eq.check_rows(), "");
    }
  }
}

// The rows as a build leaves them, bit for bit: the dense block, then every
// sparse row's keys and values in its order.
std::vector<std::uint64_t> store_image(Equations& eq) {
  std::vector<std::uint64_t> img;
  auto put_bits = [&](double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    img.push_back(b);
  };
  for (std::int64_t q = 0; q < eq.L; ++q) put_bits(eq.W[static_cast<std::size_t>(q)]);
  for (int e = eq.neqd + 1; e <= eq.neq; ++e) {
    const std::int64_t h = eq.header(e);
    img.push_back(std::uint64_t(e) << 32);
    if (eq.next(h) == -1) continue;
    for (std::int64_t n = h; n > 0; n = eq.next(n)) {
      img.push_back(std::uint64_t(std::uint32_t(eq.key(n))));
      put_bits(eq.value(n));
    }
  }
  return img;
}

// Builds of the same crossed records with other weights and responses (as a
// GLM's passes make them) add into the layout that the first build kept,
// and a build whose records take part otherwise (a weight now 0) lays the
// rows out again: each store equal, bit for bit, to the one the walk of the
// rows builds from the same numbers (VELMOR_RECORD_PATH), and to the dense
// formula to rounding. One equation is left out, one response is missing.
TEST(DataPart, KeptLayoutEqualsTheWalkBitForBit) {
  const int nA = 12, nB = 5, n = 150, neqd = 3, neq = neqd + nA + nB;
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> unif(-1.0, 1.0);
  DesignRows d;
  for (int i = 0; i < n; ++i)
    d.add({{1, unif(rng)}, {2, 1.0}, {3, unif(rng)}, {4 + int(rng() % nA), 1.0}, {4 + nA + int(rng() % nB), 1.0}});
  d.close();
  auto set_response = [&](int i, double y) {
    d.rows[static_cast<std::size_t>(i)][0].second = y;
    d.yxz[static_cast<std::size_t>(d.rowstart[static_cast<std::size_t>(i)])] = y;
  };
  set_response(9, kMissing);
  const int left_out = 4 + nA + 2;
  std::vector<double> w(n);
  auto build = [&](bool walk) {
    if (walk) setenv("VELMOR_RECORD_PATH", "1", 1);
    psums::pattern_sums_reset();
    Equations eq(neq, neqd, 4000);
    Structures st;
    const int s = st.add(n, -st.add_known(8, w, n), 0);
    DataPart dp(eq, d, st);
    dp.flag(left_out, 2);
    dp.run(n, s, 1.5);
    if (walk) unsetenv("VELMOR_RECORD_PATH");
    psums::pattern_sums_reset();
    EXPECT_EQ(dp.ifail, 0);
    EXPECT_EQ(eq.check_rows(), "");
    Dense rinv(n);
    for (int i = 1; i <= n; ++i)
      if (i != 10 && w[std::size_t(i - 1)] > 0.0) rinv(i, i) = w[std::size_t(i - 1)] / 1.5;
    EXPECT_LT(fixtures::max_abs_diff(eq.expand(), weighted_crossproduct(d, neq, rinv, 1, {left_out})), 1e-12);
    return store_image(eq);
  };
  q7vxxs_reset();
  for (int pass = 1; pass <= 3; ++pass) {
    SCOPED_TRACE(testing::Message() << "build " << pass);
    for (int i = 0; i < n; ++i) {
      w[std::size_t(i)] = 0.25 + 2.0 * std::fabs(unif(rng));
      if (i != 9) set_response(i, unif(rng));
    }
    if (pass == 3) w[40] = 0.0;
    const std::vector<std::uint64_t> kept = build(false), walked = build(true);
    EXPECT_TRUE(kept == walked);
  }
  q7vxxs_reset();
}

// Faults of the data part.
TEST(DataPart, Faults) {
  struct Case {
    const char* what;
    int want;
  };
  for (const Case c : {Case{"column above neq", 130}, Case{"store too small", 6},
                       Case{"broken row", 136}, Case{"design value not finite", 137},
                       Case{"zero residual variance", 280}, Case{"zero scale parameter", 280}}) {
    SCOPED_TRACE(c.what);
    const std::string w = c.what;
    Equations eq(6, 1, w == "store too small" ? 18 : 200);
    DesignRows d;
    if (w == "column above neq") {
      d.add({{1, 1.0}, {2, 1.0}, {7, 1.0}});
    } else if (w == "design value not finite") {
      d.add({{1, 1.0}, {3, std::nan("")}});
    } else {
      d.add({{1, 1.0}, {2, 1.0}, {3, 1.0}, {4, 1.0}, {5, 1.0}, {6, 1.0}});
    }
    d.close();
    Structures st;
    const int s = st.add(1, 0, w == "zero scale parameter" ? 1 : 0);
    if (w == "broken row") {
      // Row 4 lost its diagonal: its one node (column 2) ends the row.
      eq.set_next(eq.header(4), static_cast<int>(eq.lx + 1));
      eq.lx += 1;
      eq.set_key(eq.lx, 2);
      eq.set_next(eq.lx, 0);
    }
    DataPart dp(eq, d, st);
    if (w == "zero scale parameter") dp.gamma = {0.0};
    const auto msgs = fixtures::messages_of(
        [&] { dp.run(1, s, w == "zero residual variance" ? 0.0 : 1.0); });
    EXPECT_EQ(dp.ifail, c.want);
    EXPECT_EQ(fixtures::holds(msgs, 4, "Out of Memory forming SSP"), c.want == 6);
    EXPECT_LE(eq.lx, eq.maxlx);
  }
}

// Trait-pattern codes: trait 1 is the highest bit; one entry per pattern
// and section with the count of its groups; index 0 for a group without
// traits; the table fills the last words of the area, entry 1 lowest.
TEST(TraitPatterns, CodesCountsAndLayout) {
  DesignRows d;
  const double y = 1.0, m = kMissing;
  // Section 1 (structure 3): groups (y, y), (y, m), (y, y), (m, y).
  // Section 2 (structure 7): groups (m, m), (y, y).
  for (double v : {y, y, y, m, y, y, m, y, m, m, y, y}) d.add({{1, v}, {2, 1.0}});
  d.close();
  const std::vector<int> nrsect{8, 1, 3, 4, 2, 7};
  std::vector<std::int64_t> area(30, 77);
  std::vector<std::int32_t> idx(6, -1);
  int npat = -1;
  const std::int64_t T = 30;
  EXPECT_EQ(q7vemv(d.yxz.data(), d.starts(), nullptr, 2, velmor::Int64Slots(area.data()), T, npat,
                   velmor::Int32Slots(idx.data()), kMissing, 2, nrsect.data()),
            0);
  EXPECT_EQ(npat, 4);
  EXPECT_EQ(idx, (std::vector<std::int32_t>{1, 2, 1, 3, 0, 4}));
  const std::vector<std::int64_t> want{3, 4 * kMvPatternScale + 2, 0, 0, 0,
                                       2, 4 * kMvPatternScale + 1, 0, 0, 0,
                                       1, 4 * kMvPatternScale + 1, 0, 0, 0,
                                       3, 8 * kMvPatternScale + 1, 0, 0, 0};
  EXPECT_EQ(std::vector<std::int64_t>(area.begin() + 10, area.end()), want);
  for (int w = 0; w < 10; ++w) EXPECT_EQ(area[static_cast<std::size_t>(w)], 77);

  // Three traits: present (1, 0, 1) is code 5; an area too small says so.
  DesignRows d3;
  for (double v : {y, m, y, m, y, m}) d3.add({{1, v}});
  d3.close();
  const std::vector<int> one{6, 1, 1};
  std::vector<std::int64_t> small(8, 0);
  EXPECT_EQ(q7vemv(d3.yxz.data(), d3.starts(), nullptr, 3, velmor::Int64Slots(small.data()), 8,
                   npat, velmor::Int32Slots(idx.data()), kMissing, 1, one.data()),
            1);
  EXPECT_EQ(npat, 1);
  EXPECT_EQ(small[3], 5);
  EXPECT_EQ(idx[0], 1);
  EXPECT_EQ(idx[1], 0);  // pattern 2 found no room
}

// A pattern's count lives in the low seven decimal digits of its second
// word: 9,999,999 groups of one pattern are counted; one group more stops
// the count there with the overflow message, the structure digits intact.
TEST(TraitPatterns, CountStopsBelowTheStructureDigits) {
  const std::int64_t most = kMvPatternScale - 1;
  const std::int64_t records = 2 * (most + 1);
  const double y = 1.0;
  std::vector<double> starts(std::size_t(records / 2), 0.0);  // every record's row starts at word 1
  std::vector<std::int32_t> idx(std::size_t(most + 1), -1);
  for (std::int64_t groups : {most, most + 1}) {
    SCOPED_TRACE(groups);
    const std::vector<int> nrsect{int(2 * groups), 1, 3};
    std::vector<std::int64_t> area(10, 0);
    int npat = 0, rc = -1;
    const auto msgs = fixtures::messages_of([&] {
      rc = q7vemv(&y, velmor::Int32Slots(starts.data()), nullptr, 2, velmor::Int64Slots(area.data()), 10, npat,
                  velmor::Int32Slots(idx.data()), kMissing, 1, nrsect.data());
    });
    const bool over = groups > most;
    EXPECT_EQ(rc, over ? 1 : 0);
    EXPECT_EQ(npat, 1);
    EXPECT_EQ(area[5], 3);
    EXPECT_EQ(area[6], 4 * std::int64_t(kMvPatternScale) + most);
    EXPECT_EQ(idx[std::size_t(groups - 1)], 1);
    bool told = false;
    for (const auto& m : msgs) told = told || m.text == "Overflow count of similar MV records in section 1";
    EXPECT_EQ(told, over);
  }
}

// Two traits with missing values: groups of two records weighted by the
// inverse of the trait matrix restricted to the present traits (served as
// packed matrices until the unstructured family forms them), divided by
// sigma2, against the dense formula.
TEST(DataPart, MultivariateTwoTraitsWithMissing) {
  const Dense sigma = fixtures::random_gram(2, 2, 0.5, 21);
  const double m = kMissing;
  // Group g: trait-1 record, trait-2 record; equations 2, 3 the trait
  // means, 4..7 one animal effect per group and trait pair.
  const std::vector<std::pair<double, double>> y{{1.5, 2.0}, {0.5, m}, {m, -1.0}, {2.5, 0.25}};
  // Variant 1: a known diagonal of group factors (one of them 0) and
  // record weights.
  const std::vector<double> factor{2.0, 0.5, 1.0, 0.0};
  const std::vector<double> sw{1.0, 0.5, 2.0, 1.5, 0.75, 1.25, 1.0, 3.0};
  for (int variant = 0; variant <= 1; ++variant) {
    SCOPED_TRACE(variant);
    Equations eq(7, 2, 400, 100);
    DesignRows d;
    for (int g = 1; g <= 4; ++g) {
      const auto [y1, y2] = y[static_cast<std::size_t>(g - 1)];
      d.add({{1, y1}, {2, 1.0}, {3 + g, 1.0}});
      d.add({{1, y2}, {3, 1.0}, {3 + g, 0.5 * g}});
    }
    d.close();
    Structures st;
    const int s = variant ? st.add(4, -st.add_known(8, factor, 4)) : st.add(4, 0);
    st.add(2, 9);
    DataPart dp(eq, d, st);
    dp.ntrt = 2;
    dp.mv = 1;
    const std::vector<int> nrsect{8, 1, s};
    int npat = 0;
    std::vector<std::int64_t> area(15, 0);
    ASSERT_EQ(q7vemv(d.yxz.data(), d.starts(), nullptr, 2, velmor::Int64Slots(area.data()), 15, npat,
                     velmor::Int32Slots(dp.patidx.data()), kMissing, 1, nrsect.data()),
              0);
    ASSERT_EQ(npat, 3);
    // The pattern inverses as the variance-structure step would serve them.
    std::int64_t next = eq.extra_base() + 1;
    std::vector<Dense> embed;
    for (int p = 1; p <= npat; ++p) {
      const Dense e = fixtures::pattern_inverse(area[static_cast<std::size_t>(5 * (p - 1))], sigma);
      embed.push_back(e);
      area[static_cast<std::size_t>(5 * (p - 1) + 2)] = 9;
      area[static_cast<std::size_t>(5 * (p - 1) + 4)] = put(eq, next, fixtures::pack(e));
    }
    if (variant) dp.O = put(eq, next, sw) - 1;
    dp.pattab = area;
    dp.strucld = {0.0, 0.3};
    dp.run(8, s, 2.0);
    ASSERT_EQ(dp.ifail, 0);
    EXPECT_EQ(dp.nleft, variant ? 4 : 2);
    Dense rinv(8);
    double logf = 0.0;
    for (int g = 1; g <= 4; ++g) {
      const Dense& e = embed[static_cast<std::size_t>(dp.patidx[static_cast<std::size_t>(g - 1)] - 1)];
      const double f = 0.5 * (variant ? factor[static_cast<std::size_t>(g - 1)] : 1.0);
      for (int a = 1; a <= 2; ++a) {
        const int ra = 2 * (g - 1) + a;
        for (int b = 1; b <= 2; ++b) {
          const int rb = 2 * (g - 1) + b;
          const double v = variant ? sw[static_cast<std::size_t>(ra - 1)] * sw[static_cast<std::size_t>(rb - 1)] : 1.0;
          rinv(ra, rb) = f * v * e(a, b);
        }
        if (f != 0.0 && d.rows[static_cast<std::size_t>(ra - 1)][0].second != m) logf -= std::log(f);
      }
    }
    EXPECT_LT(fixtures::max_abs_diff(eq.expand(), weighted_crossproduct(d, 7, rinv)), 1e-12);
    EXPECT_EQ(eq.check_rows(), "");
    EXPECT_NEAR(dp.logdet, 0.3 + logf, kTol);
    if (!variant) {
      EXPECT_NEAR(dp.logdet, 0.3 + 6.0 * std::log(2.0), kTol);
    }
    for (double z : dp.zval) EXPECT_EQ(z, 0.0);
  }
}

// Three traits of 60 units with responses missing (some units wholly):
// equations 1 the response, 2-4 the trait means (the dense block), 5-7 a
// covariate by trait and 8-31 three traits of eight levels of a random
// factor. The sums hold, per pattern and trait pair, the products of the
// units' rows, response included; the data part from them is the one from
// the records: the same elements (the same node count, none for a zero
// coefficient of the trait inverse), values, log-determinant and records
// left out, also with equations left out.
TEST(DataPart, MultivariateFromPatternSums) {
  const int t = 3, G = 60, neq = 31, neqd = 4;
  const double m = kMissing;
  DesignRows d;
  std::mt19937 gen(5);
  std::uniform_real_distribution<double> unif(-1.0, 1.0);
  for (int g = 1; g <= G; ++g) {
    const double x = std::round(100.0 * unif(gen)) / 50.0;
    const int level = 1 + (g * 5) % 8;
    for (int a = 1; a <= t; ++a) {
      double y = 2.0 * a + unif(gen);
      if (g % 7 == 3 || g % 5 == a || g % 11 == 0 || (g % 13 == 1 && a >= 2)) y = m;
      d.add({{1, y}, {1 + a, 1.0}, {4 + a, x}, {7 + 3 * (level - 1) + a, g % 4 == 0 ? 0.5 : 1.0}});
    }
  }
  d.close();
  const std::vector<int> nrsect{t * G, 1, 1};
  for (int variant = 0; variant <= 2; ++variant) {
    SCOPED_TRACE(variant);
    // Variant 1: trait 1 uncorrelated with the others, so that its
    // coefficients with them are zero; variant 2: equations 3 (dense) and
    // 12 and 20 (sparse) left out.
    Dense sigma = fixtures::random_gram(t, t, 0.5, 31);
    if (variant == 1) sigma(1, 2) = sigma(2, 1) = sigma(1, 3) = sigma(3, 1) = 0.0;
    Equations rec_eq(neq, neqd, 3000, 200), sum_eq(neq, neqd, 3000, 200);
    Structures st;
    const int s = st.add(G, 0);
    st.add(t, 9);
    DataPart dp(rec_eq, d, st), sp(sum_eq, d, st);
    for (DataPart* q : {&dp, &sp}) {
      q->ntrt = t;
      q->mv = 1;
      q->strucld = {0.0, 0.7};
      if (variant == 2)
        for (int e : {3, 12, 20}) q->flag(e, 1);
    }
    int npat = 0;
    std::vector<std::int64_t> area(5 * 8, 0);
    ASSERT_EQ(q7vemv(d.yxz.data(), d.starts(), nullptr, t, velmor::Int64Slots(area.data()), 40, npat,
                     velmor::Int32Slots(dp.patidx.data()), kMissing, 1, nrsect.data()),
              0);
    ASSERT_GE(npat, 5);
    // The table sits in the last 5 npat words of the area.
    area.erase(area.begin(), area.end() - 5 * npat);
    sp.patidx = dp.patidx;
    for (Equations* e : {&rec_eq, &sum_eq}) {
      std::int64_t next = e->extra_base() + 1;
      for (int p = 1; p <= npat; ++p) {
        area[static_cast<std::size_t>(5 * (p - 1) + 2)] = 9;
        area[static_cast<std::size_t>(5 * (p - 1) + 4)] =
            put(*e, next, fixtures::pack(fixtures::pattern_inverse(area[static_cast<std::size_t>(5 * (p - 1))], sigma)));
      }
    }
    dp.pattab = sp.pattab = area;
    dp.run(t * G, s, 2.0);
    ASSERT_EQ(dp.ifail, 0);

    psums::pattern_sums_reset();
    const psums::SumsRequest rq{d.yxz.data(), d.cols(), d.starts(), 1, nrsect.data(), neq, t, npat,
                                velmor::Int32Slots(sp.patidx.data()), kMissing};
    const psums::PatternSums* sums = psums::pattern_sums_for(rq, psums::Limit::kAny);
    ASSERT_NE(sums, nullptr);
    const psums::LowerPlan* plan = psums::lower_plan();
    ASSERT_NE(plan, nullptr);
    if (variant == 0) {
      // The sums against the products of the units' dense rows.
      const int pb = t * (t + 1) / 2;
      ASSERT_EQ(static_cast<int>(sums->start.size()), npat * pb + 1);
      for (int p = 1; p <= npat; ++p)
        for (int t2 = 1; t2 <= t; ++t2)
          for (int s1 = 1; s1 <= t2; ++s1) {
            Dense want(neq), got(neq);
            for (int g = 1; g <= G; ++g) {
              if (dp.patidx[static_cast<std::size_t>(g - 1)] != p) continue;
              const int r1 = (g - 1) * t + s1, r2 = (g - 1) * t + t2;
              if (d.rows[static_cast<std::size_t>(r1 - 1)][0].second == m ||
                  d.rows[static_cast<std::size_t>(r2 - 1)][0].second == m)
                continue;
              const std::vector<double> x1 = d.dense_row(r1, neq), x2 = d.dense_row(r2, neq);
              for (int e = 1; e <= neq; ++e)
                for (int f = 1; f <= neq; ++f)
                  want(e, f) += x1[static_cast<std::size_t>(e - 1)] * x2[static_cast<std::size_t>(f - 1)];
            }
            const std::size_t b = static_cast<std::size_t>((p - 1) * pb + t2 * (t2 - 1) / 2 + s1 - 1);
            for (std::int64_t q = sums->start[b]; q < sums->start[b + 1]; ++q) {
              const int e = sums->e[static_cast<std::size_t>(q)], f = sums->f[static_cast<std::size_t>(q)];
              EXPECT_EQ(got(e, f), 0.0) << "pair listed twice";
              got(e, f) = sums->m[static_cast<std::size_t>(q)];
            }
            EXPECT_LT(fixtures::max_abs_diff(got, want), 1e-12) << p << " " << s1 << " " << t2;
          }
      std::int64_t missing = 0;
      for (int r = 1; r <= t * G; ++r) missing += d.rows[static_cast<std::size_t>(r - 1)][0].second == m;
      EXPECT_EQ(sums->missing[1], missing);
      EXPECT_EQ(sums->used[1], t * G - missing);
    }
    const int lstruc = 16;
    sp.logdet = 0.0;
    ASSERT_TRUE(q7vxxs_sums(*sums, *plan, sum_eq.W.data(), sum_eq.pairs(), sum_eq.maxlx, sum_eq.lx, neqd,
                            static_cast<int>(sum_eq.L), velmor::Int32Slots(sp.flags.data()), s, neq, st.struc.data(),
                            lstruc, sp.gamma.data(), sp.logdet, sp.strucld.data(), 2.0, t,
                            velmor::Int64Slots(sp.pattab.data()), sp.nleft, st.known.lcainv.data(),
                            st.known.ainv.data(), st.known.llainv.data(), sp.work.data(), sp.ifail));
    ASSERT_EQ(sp.ifail, 0);
    EXPECT_EQ(sp.nleft, dp.nleft);
    EXPECT_NEAR(sp.logdet, dp.logdet, 1e-12);
    EXPECT_EQ(sum_eq.lx, rec_eq.lx);
    EXPECT_EQ(sum_eq.check_rows(), "");
    EXPECT_LT(fixtures::max_abs_diff(sum_eq.expand(), rec_eq.expand()), 1e-12);
    if (variant == 1) {
      // No element couples trait 1's random equations with trait 2's.
      EXPECT_EQ(sum_eq.expand()(9, 8), 0.0);
    }
    psums::pattern_sums_release();
  }
}

// The sums are kept for the fit, but a request whose responses differ from
// those of the build (a pass that rewrote them) builds them anew.
TEST(PatternSums, RebuiltWhenResponsesChange) {
  DesignRows d;
  for (int g = 1; g <= 4; ++g) {
    d.add({{1, 1.0 * g}, {2, 1.0}});
    d.add({{1, 0.5 * g}, {3, 1.0}});
  }
  d.close();
  const std::vector<int> nrsect{8, 1, 1};
  std::vector<std::int32_t> patidx(4, 1);
  auto y1y1 = [&]() {
    const psums::SumsRequest rq{d.yxz.data(), d.cols(), d.starts(), 1, nrsect.data(), 3, 2, 1,
                                velmor::Int32Slots(patidx.data()), kMissing};
    const psums::PatternSums* ps = psums::pattern_sums_for(rq, psums::Limit::kAny);
    EXPECT_NE(ps, nullptr);
    if (ps == nullptr) return -1.0;
    for (std::int64_t q = ps->start[0]; q < ps->start[1]; ++q)
      if (ps->e[static_cast<std::size_t>(q)] == 1 && ps->f[static_cast<std::size_t>(q)] == 1)
        return ps->m[static_cast<std::size_t>(q)];
    return -1.0;
  };
  psums::pattern_sums_reset();
  EXPECT_DOUBLE_EQ(y1y1(), 1.0 + 4.0 + 9.0 + 16.0);
  d.yxz[static_cast<std::size_t>(d.rowstart[0])] = 3.0;
  EXPECT_DOUBLE_EQ(y1y1(), 9.0 + 4.0 + 9.0 + 16.0);
  psums::pattern_sums_release();
}

// A multivariate section whose structure has a positive model code.
TEST(DataPart, MultivariateInvalidStructure) {
  Equations eq(3, 1, 50);
  DesignRows d;
  d.add({{1, 1.0}, {2, 1.0}});
  d.add({{1, 1.0}, {3, 1.0}});
  d.close();
  Structures st;
  st.add(1, 0);
  const int s = st.add(1, 2);
  st.add(2, 9);
  DataPart dp(eq, d, st);
  dp.ntrt = 2;
  dp.mv = 1;
  dp.run(2, s, 1.0);
  EXPECT_EQ(dp.ifail, 1000 + s);
}

// Rows of the inverse of a direct product, and the derivative row of the
// first structure's parameter in place of its inverse.
TEST(InverseRows, ProductAndDerivativeRows) {
  Equations eq(1, 1, 1, 200);
  std::int64_t next = eq.extra_base() + 1;
  const Dense a = fixtures::random_gram(3, 3, 0.5, 31);
  const Dense b = fixtures::random_gram(2, 2, 0.5, 32);
  const Dense da = fixtures::random_gram(3, 3, 0.1, 33);
  Structures st;
  const int s1 = st.add(3, 9, 1, 6);
  const int s2 = st.add(2, 9, 0);
  st.inverse_triple(s1, 9, 0, put(eq, next, fixtures::pack(a)));
  st.inverse_triple(s2, 9, 0, put(eq, next, fixtures::pack(b)));
  // Parameter map: parameter 2 (field 4 + 1) has its derivative form.
  std::vector<std::int64_t> pmap(12, 0);
  pmap[6 + 3] = 9;
  pmap[6 + 5] = put(eq, next, fixtures::pack(da));
  for (int deriv = 0; deriv <= 1; ++deriv) {
    SCOPED_TRACE(deriv);
    const Dense want = fixtures::kron(deriv ? da : a, b);
    std::vector<double> values(6), scratch(8);
    std::vector<int> cols(9), work(5, 0);
    int ifail = 0;
    for (int i = 1; i <= 6; ++i) {
      int count = -1;
      const int p = deriv;
      const std::int64_t O = 0;
      ASSERT_EQ(q7vxxr(i, 2, st.struc.data(), 16, values.data(), cols.data(), count, nullptr,
                       scratch.data(), eq.W.data(), 4.0, deriv, p, pmap.data(), st.smap.data(), O,
                       0, st.known.lcainv.data(), st.known.ainv.data(), st.known.llainv.data(),
                       work.data(), ifail),
                0);
      ASSERT_EQ(count, 6);
      for (int q = 0; q < count; ++q) {
        EXPECT_EQ(cols[static_cast<std::size_t>(q)], q + 1);
        EXPECT_NEAR(values[static_cast<std::size_t>(q)], want(i, q + 1) / 4.0, kTol);
      }
    }
  }
  std::vector<double> values(6), scratch(8);
  std::vector<int> cols(9), work(5, 0);
  int ifail = 0, count = 0;
  const std::int64_t O = 0;
  EXPECT_EQ(q7vxxr(1, 2, st.struc.data(), 16, values.data(), cols.data(), count, nullptr,
                   scratch.data(), eq.W.data(), 0.0, 0, 0, pmap.data(), st.smap.data(), O, 0,
                   st.known.lcainv.data(), st.known.ainv.data(), st.known.llainv.data(),
                   work.data(), ifail),
            1);
  EXPECT_EQ(ifail, kFaultZeroResidualVar);
}

namespace {

// One call of q7vxxg over the terms given.
struct GPart {
  Equations& eq;
  Structures& st;
  std::vector<int> eqper, submds, tyfact;
  std::vector<double> gamma{1.0};
  std::vector<double> scr26 = std::vector<double>(64), scr27 = std::vector<double>(64);
  std::vector<int> work = std::vector<int>(64, 0);
  std::vector<std::int64_t> pmap = std::vector<std::int64_t>(12, 0);
  int submod = 1, xfa = 0, ifail = 0;
  GPart(Equations& e, Structures& s) : eq(e), st(s) {}
  int run() {
    const int nterms = static_cast<int>(eqper.size());
    const int npar = static_cast<int>(gamma.size()), nstruc = static_cast<int>(st.struc.size() / 16);
    const int nainv = st.known.count();
    return q7vxxg(eq.W.data(), eq.pairs(), eq.pairs(), eq.maxlx, eq.lx, eq.neqd,
                  static_cast<int>(eq.L), eq.neq, nterms, eqper.data(), submds.data(), submod,
                  gamma.data(), npar, tyfact.data(), st.struc.data(), 16, nstruc, nainv,
                  st.known.lcainv.data(), st.known.ainv.data(), st.known.llainv.data(),
                  work.data(), pmap.data(), st.smap.data(), scr26.data(), scr27.data(), xfa, 0,
                  ifail, 19);
  }
};

}  // namespace

// A single-parameter term with ratio 4 adds 0.25 to each diagonal: a dense
// one, a filled sparse row and an empty sparse row, which gets exactly one
// node; fixed terms, a zero parameter and another submodel add nothing.
TEST(InverseStructures, SingleParameterTerms) {
  Equations eq(9, 4, 100);
  // Row 5 already holds (5, 2) and its diagonal.
  eq.set_next(eq.header(5), 6);
  eq.set_key(6, 2);
  eq.set_next(6, 7);
  eq.value(6) = 1.5;
  eq.set_key(7, 5);
  eq.set_next(7, 0);
  eq.value(7) = 2.0;
  eq.lx = 7;
  const Dense before = eq.expand();
  Structures st;
  GPart g(eq, st);
  // Terms: fixed (2, 3), random (4..6, ratio 4), zero ratio (7), other
  // submodel (8), fixed with a negative code (9).
  g.eqper = {2, 3, 1, 1, 1};
  g.tyfact = {0, 1, 2, 3, -1};
  g.submds = {0, 1, 0, 2, 0};
  g.gamma = {4.0, 0.0, 5.0};
  ASSERT_EQ(g.run(), 0);
  ASSERT_EQ(g.ifail, 0);
  Dense want = before;
  for (int e = 4; e <= 6; ++e) want(e, e) += 0.25;
  EXPECT_LT(fixtures::max_abs_diff(eq.expand(), want), kTol);
  EXPECT_EQ(eq.row_nodes(6), 2);
  EXPECT_EQ(eq.row_nodes(5), 3);
  EXPECT_EQ(eq.lx, 8);
  for (int e = 7; e <= 9; ++e) EXPECT_EQ(eq.next(eq.header(e)), -1);
  EXPECT_EQ(eq.check_rows(), "");
}

// Structured terms: a known dense 3 x 3 G adds the six elements of G^-1
// (six nodes in empty sparse rows); a product of a packed 2 x 2 inverse with
// a scaled identity adds the lower triangle of the Kronecker product.
TEST(InverseStructures, StructuredTerms) {
  const Dense ginv = fixtures::inverse(fixtures::random_gram(3, 3, 0.5, 41));
  const Dense a = fixtures::random_gram(2, 2, 0.5, 42);
  for (int neqd : {1, 3, 10}) {
    SCOPED_TRACE(neqd);
    Equations eq(10, neqd, 200, 50);
    std::int64_t next = eq.extra_base() + 1;
    const std::int64_t one = put(eq, next, {1.0});
    const std::int64_t scale = put(eq, next, {0.5});
    Structures st;
    const int k = st.add_known(9, fixtures::pack(ginv), 3);
    const int s1 = st.add(3, -k);
    st.inverse_triple(s1, 0, 0, one);
    const int s2 = st.add(2, 9);
    const int s3 = st.add(3, 0);
    st.inverse_triple(s2, 9, 0, put(eq, next, fixtures::pack(a)));
    st.inverse_triple(s3, 0, 0, scale);
    GPart g(eq, st);
    g.eqper = {3, 6};
    g.tyfact = {10000 + s1, 20000 + s2};
    g.submds = {0, 0};
    const std::int64_t lx0 = eq.lx;
    ASSERT_EQ(g.run(), 0);
    ASSERT_EQ(g.ifail, 0);
    Dense want(10);
    for (int i = 1; i <= 3; ++i)
      for (int j = 1; j <= 3; ++j) want(1 + i, 1 + j) = ginv(i, j);
    const Dense kr = fixtures::kron(a, fixtures::identity(3));
    for (int i = 1; i <= 6; ++i)
      for (int j = 1; j <= 6; ++j) want(4 + i, 4 + j) = 0.5 * kr(i, j);
    EXPECT_LT(fixtures::max_abs_diff(eq.expand(), want), kTol);
    EXPECT_EQ(eq.check_rows(), "");
    if (neqd == 1) {
      int nodes = 0;
      for (int e = 2; e <= 4; ++e) nodes += eq.row_nodes(e) - 1;
      EXPECT_EQ(nodes, 6);
    }
    if (neqd == 10) {
      EXPECT_EQ(eq.lx, lx0);
    }
  }
}

// Faults of the inverse structures: the store full after a row (even when
// later terms would fit), and a broken row.
TEST(InverseStructures, Faults) {
  {
    Equations eq(6, 1, 12);  // LX 5 + neq 6 leaves one node
    Structures st;
    GPart g(eq, st);
    g.eqper = {2, 3};
    g.tyfact = {1, 1};
    g.submds = {0, 0};
    g.gamma = {2.0};
    EXPECT_EQ(g.run(), 1);
    EXPECT_EQ(g.ifail, kFaultNoRoom);
    EXPECT_LE(eq.lx, eq.maxlx);
  }
  {
    Equations eq(4, 1, 40, 10);
    std::int64_t next = eq.extra_base() + 1;
    Structures st;
    const int s = st.add(3, 9);
    st.inverse_triple(s, 9, 0, put(eq, next, fixtures::pack(fixtures::random_gram(3, 3, 0.5, 5))));
    // Row 3 lost its diagonal: its one node (column 2) ends the row.
    eq.set_next(eq.header(3), static_cast<int>(eq.lx + 1));
    eq.lx += 1;
    eq.set_key(eq.lx, 2);
    eq.set_next(eq.lx, 0);
    GPart g(eq, st);
    g.eqper = {3};
    g.tyfact = {10000 + s};
    g.submds = {0};
    EXPECT_EQ(g.run(), 1);
    EXPECT_EQ(g.ifail, kFaultBrokenGRow);
  }
  {
    // A single-parameter term meets row 3 with a node but no diagonal: the
    // value has no place, and nothing is written outside the store.
    Equations eq(4, 1, 40);
    eq.set_next(eq.header(3), static_cast<int>(eq.lx + 1));
    eq.lx += 1;
    eq.set_key(eq.lx, 2);
    eq.set_next(eq.lx, 0);
    Structures st;
    GPart g(eq, st);
    g.eqper = {3};
    g.tyfact = {1};
    g.submds = {0};
    g.gamma = {2.0};
    EXPECT_EQ(g.run(), 1);
    EXPECT_EQ(g.ifail, kFaultBrokenGRow);
    EXPECT_EQ(eq.W[0], 0.0);
  }
}

namespace {

// Fills the store with the lower triangle of c (zeros left out of sparse
// rows, each sparse row with an entry ending with its diagonal).
void fill_store(Equations& eq, const Dense& c) {
  for (int i = 1; i <= eq.neqd; ++i)
    for (int j = 1; j <= i; ++j) eq.W[static_cast<std::size_t>(i * (i - 1) / 2 + j - 1)] = c(i, j);
  for (int e = eq.neqd + 1; e <= eq.neq; ++e) {
    const std::int64_t h = eq.header(e);
    eq.value(h) = c(e, 1);
    q7vlld(eq.W.data() + eq.L, eq.pairs(), eq.lx, h, e, c(e, e));
    std::int64_t k = h;
    for (int j = 2; j < e; ++j) {
      if (c(e, j) != 0.0) {
        ASSERT_EQ(q7vlli(eq.W.data() + eq.L, eq.pairs(), eq.lx, k, j, c(e, j)), 0);
      }
    }
  }
}

}  // namespace

// Extended factor-analytic preparation: empty rows get their diagonal; a
// trait with a zero specific variance is folded into the factor equation of
// its level through its loading (T'CT), and its equations are dropped.
TEST(InverseStructures, FactorAnalyticFolding) {
  // Equations 3..8: two levels (slowest) of three XFA rows: traits 1, 2 and
  // factor 1. Trait 1 has psi 0: equations 3 and 6 fold into 5 and 8.
  Dense c = fixtures::random_gram(9, 9, 1.0, 51);
  c(7, 4) = c(4, 7) = 0.0;
  const std::vector<double> par{0.0, 0.5, 0.8, -0.6};
  Equations eq(9, 2, 300);
  fill_store(eq, c);
  int ntraits = 0, xfa = 0, ifail = 0;
  ASSERT_EQ(q7vxxf(eq.W.data(), eq.pairs(), eq.maxlx, eq.lx, eq.neqd, static_cast<int>(eq.L), eq.neq,
                   2, par.data(), 2, 1, 2, 3, ntraits, xfa, ifail, 0, 19),
            0);
  ASSERT_EQ(ifail, 0);
  EXPECT_EQ(ntraits, 2);
  EXPECT_EQ(xfa, -1);
  Dense t = fixtures::identity(9);
  t(3, 3) = t(6, 6) = 0.0;
  t(3, 5) = t(6, 8) = 0.8;
  Dense tt(9);
  for (int i = 1; i <= 9; ++i)
    for (int j = 1; j <= 9; ++j) tt(i, j) = t(j, i);
  Dense want = fixtures::multiply(tt, fixtures::multiply(c, t));
  for (int i = 1; i <= 9; ++i)
    for (int f : {3, 6}) want(i, f) = want(f, i) = c(i, f);
  EXPECT_LT(fixtures::max_abs_diff(eq.expand(), want), 1e-12);
  EXPECT_EQ(eq.key(eq.header(3)), 0);
  EXPECT_EQ(eq.key(eq.header(6)), 0);
  for (int e : {4, 5, 7, 8, 9}) EXPECT_EQ(eq.check_row(e), "");

  // The same term with its first level's equations 3..5 in the dense
  // block: the folded equation 3 has no row header to mark, so the term is
  // refused with a message and nothing is folded.
  Equations ed(9, 5, 300);
  fill_store(ed, c);
  xfa = 0;
  ifail = 0;
  const auto msgs = fixtures::messages_of([&] {
    EXPECT_EQ(q7vxxf(ed.W.data(), ed.pairs(), ed.maxlx, ed.lx, ed.neqd, static_cast<int>(ed.L), ed.neq, 2,
                     par.data(), 2, 1, 2, 3, ntraits, xfa, ifail, 0, 19),
              1);
  });
  EXPECT_EQ(ifail, kFaultXfa);
  EXPECT_TRUE(fixtures::holds(msgs, 4, "XFA structures with zero specific variances need their equations outside the dense block"));
  EXPECT_LT(fixtures::max_abs_diff(ed.expand(), c), 1e-15);
  for (int e = 6; e <= 9; ++e) EXPECT_EQ(ed.key(ed.header(e)), 1);

  // No zero specific variance: only the empty rows get their diagonal.
  Equations e2(9, 2, 300);
  const std::vector<double> nz{0.3, 0.5, 0.8, -0.6};
  xfa = 0;
  ASSERT_EQ(q7vxxf(e2.W.data(), e2.pairs(), e2.maxlx, e2.lx, e2.neqd, static_cast<int>(e2.L), e2.neq,
                   2, nz.data(), 2, 1, 2, 3, ntraits, xfa, ifail, 0, 19),
            0);
  EXPECT_EQ(xfa, 0);
  EXPECT_EQ(e2.lx, 7 + 6);
  for (int e = 3; e <= 8; ++e) EXPECT_EQ(e2.row_nodes(e), 2);
  EXPECT_EQ(e2.row_nodes(9), 1);
}

// More than 1000 traits (XFA(1), one level, traits fastest): the last
// trait's zero specific variance folds equation 1002 into the factor
// equation 1003 through its loading, against T'CT built here.
TEST(InverseStructures, FactorAnalyticFoldingOfManyTraits) {
  const int p = 1001, neq = p + 2, folded = p + 1, factor = p + 2;
  Dense c(neq);
  for (int e = 1; e <= neq; ++e) {
    c(e, e) = 4.0;
    c(e, 1) = c(1, e) = 0.1;
  }
  auto set = [&](int i, int j, double v) { c(i, j) = c(j, i) = v; };
  set(folded, 3, 0.3);
  set(folded, 900, -0.2);
  set(factor, folded, 0.25);
  set(factor, 10, 0.05);
  set(50, 20, 0.07);
  std::vector<double> par(2 * static_cast<std::size_t>(p));
  for (int i = 1; i <= p; ++i) {
    par[static_cast<std::size_t>(i - 1)] = i == p ? 0.0 : 0.5;
    par[static_cast<std::size_t>(p + i - 1)] = 0.1 + 0.001 * i;
  }
  const double w = par[static_cast<std::size_t>(2 * p - 1)];
  Equations eq(neq, 1, 8000);
  fill_store(eq, c);
  int ntraits = 0, xfa = 0, ifail = 0;
  ASSERT_EQ(q7vxxf(eq.W.data(), eq.pairs(), eq.maxlx, eq.lx, eq.neqd, static_cast<int>(eq.L), eq.neq, 1,
                   par.data(), 2, 1, 1, p + 1, ntraits, xfa, ifail, 0, 19),
            0);
  ASSERT_EQ(ifail, 0);
  EXPECT_EQ(ntraits, p);
  EXPECT_EQ(xfa, -1);
  // Column i of T: (row, weight) pairs.
  auto column = [&](int i) {
    std::vector<std::pair<int, double>> t;
    if (i != folded) t.push_back({i, 1.0});
    if (i == factor) t.push_back({folded, w});
    return t;
  };
  Dense want(neq);
  for (int i = 1; i <= neq; ++i)
    for (int j = 1; j <= neq; ++j) {
      if (i == folded || j == folded) {
        want(i, j) = c(i, j);
        continue;
      }
      for (const auto& [a, ta] : column(i))
        for (const auto& [b, tb] : column(j)) want(i, j) += ta * tb * c(a, b);
    }
  EXPECT_LT(fixtures::max_abs_diff(eq.expand(), want), 1e-12);
  EXPECT_NEAR(want(factor, factor), 4.0 + 2 * w * 0.25 + w * w * 4.0, 1e-12);
  EXPECT_EQ(eq.key(eq.header(folded)), 0);
  for (int e = 2; e <= neq; ++e) {
    if (e != folded) {
      EXPECT_EQ(eq.check_row(e), "") << e;
    }
  }
}

// Exact zeros: the product route leaves them out, a known-matrix route adds
// them like any other value.
TEST(InverseStructures, ZerosByRoute) {
  Dense ka = fixtures::random_gram(2, 2, 0.5, 61);
  ka(1, 2) = ka(2, 1) = 0.0;
  const Dense b = fixtures::random_gram(2, 2, 0.5, 62);
  for (int product = 0; product <= 1; ++product) {
    SCOPED_TRACE(product);
    Equations eq(5, 1, 200, 50);
    std::int64_t next = eq.extra_base() + 1;
    const std::int64_t one = put(eq, next, {1.0});
    Structures st;
    const int k = st.add_known(9, fixtures::pack(ka), 2);
    const int s1 = st.add(2, -k);
    st.inverse_triple(s1, 0, 0, one);
    GPart g(eq, st);
    g.submds = {0};
    Dense want(5);
    int zeros_kept;
    if (product) {
      const int s2 = st.add(2, 9);
      const int s3 = st.add(1, 0);
      st.inverse_triple(s2, 9, 0, put(eq, next, fixtures::pack(b)));
      g.eqper = {4};
      g.tyfact = {30000 + s1};
      const Dense kr = fixtures::kron(fixtures::kron(ka, b), fixtures::identity(1));
      for (int i = 1; i <= 4; ++i)
        for (int j = 1; j <= 4; ++j) want(1 + i, 1 + j) = kr(i, j);
      (void)s3;
      zeros_kept = 0;
    } else {
      g.eqper = {2};
      g.tyfact = {10000 + s1};
      for (int i = 1; i <= 2; ++i)
        for (int j = 1; j <= 2; ++j) want(1 + i, 1 + j) = ka(i, j);
      zeros_kept = 1;
    }
    ASSERT_EQ(g.run(), 0);
    ASSERT_EQ(g.ifail, 0);
    EXPECT_LT(fixtures::max_abs_diff(eq.expand(), want), kTol);
    int nonzero = 0, nodes = 0;
    for (int i = 2; i <= 5; ++i) {
      for (int j = 2; j <= i; ++j) nonzero += want(i, j) != 0.0;
      nodes += eq.row_nodes(i) - 1;
    }
    EXPECT_EQ(nodes, nonzero + zeros_kept);
    EXPECT_EQ(eq.check_rows(), "");
  }
}

// The outlier work area: row neq + S + i of a packed triangle gets the
// record's merged row and its weight, or its row of R^-1 up to the diagonal.
TEST(DataPart, OutlierRows) {
  const Dense a = fixtures::random_gram(3, 3, 0.5, 71);
  for (int general = 0; general <= 1; ++general) {
    SCOPED_TRACE(general);
    Equations eq(6, 2, 200, 20);
    DesignRows d = five_records();
    Structures st;
    std::int64_t next = eq.extra_base() + 1;
    int s;
    if (general) {
      const int k = st.add_known(9, fixtures::pack(a), 3);
      s = st.add(3, -k);
      st.inverse_triple(s, 0, 0, put(eq, next, {1.0}));
    } else {
      s = st.add(3, 0);
    }
    DataPart dp(eq, d, st);
    dp.outlier = true;
    const int order = 6 + 5;
    dp.outwork.assign(static_cast<std::size_t>(order * (order + 1) / 2), 0.0);
    dp.run(3, s, 2.0, 2);  // records 3..5, two records before
    ASSERT_EQ(dp.ifail, 0);
    const Dense out = fixtures::unpack(dp.outwork.data(), order);
    Dense rinv = general ? a : fixtures::identity(3);
    for (double& v : rinv.v) v /= 2.0;
    for (int i = 1; i <= 3; ++i) {
      const int r = 6 + 2 + i;
      for (int c = 1; c <= 6; ++c) {
        double z = 0.0;
        for (int j = 1; j <= 3; ++j) z += rinv(i, j) * d.dense_row(2 + j, 6)[static_cast<std::size_t>(c - 1)];
        EXPECT_NEAR(out(r, c), z, kTol) << "row " << r << " column " << c;
      }
      // Each record writes up to its diagonal; later records fill the rest.
      for (int j = 1; j <= 3; ++j) EXPECT_NEAR(out(r, 8 + j), rinv(i, j), kTol);
    }
  }
}

// The dump of store rows on channel 28.
TEST(InverseStructures, RowDump) {
  Equations eq(9, 2, 100);
  Dense c(9);
  for (int j = 1; j <= 9; ++j) c(9, j) = c(j, 9) = j;
  c(3, 3) = 0.5;
  fill_store(eq, c);
  const std::string dir = fixtures::unique_temp_dir();
  q7vchan_open(dir.c_str());
  q7vxxp(eq.pairs(), eq.lx, eq.W.data(), static_cast<int>(eq.L), eq.neqd, 1, 9);
  const std::string path = q7vchan_path(28);
  q7vchan_close();
  std::FILE* f = std::fopen(path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string text;
  for (int ch; (ch = std::fgetc(f)) != EOF;) text += static_cast<char>(ch);
  std::fclose(f);
  std::remove(path.c_str());
  std::remove(dir.c_str());
  // I6 row, I2 header key, G12.5 value, then (I6, G12.5) pairs, five pairs
  // to a line, a continuation line beginning with one blank.
  const std::string want =
      "     3 1  0.0000         3 0.50000    \n"
      "     4 1  0.0000         4  0.0000    \n"
      "     5 1  0.0000         5  0.0000    \n"
      "     6 1  0.0000         6  0.0000    \n"
      "     7 1  0.0000         7  0.0000    \n"
      "     8 1  0.0000         8  0.0000    \n"
      "     9 1  1.0000         2  2.0000         3  3.0000         4  4.0000         5  5.0000    \n"
      "      6  6.0000         7  7.0000         8  8.0000         9  9.0000    \n";
  EXPECT_EQ(text, want);
}
