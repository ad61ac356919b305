// The design step on hand-built model tables: rows of records for the term
// kinds, response transforms, missing values, overlays, void terms, traits
// and the faults.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bridge_stub.h"
#include "core/design/bases.h"
#include "fixtures.h"

using fixtures::DesignFactor;
using fixtures::DesignModel;
using Row = DesignModel::Row;

namespace {

constexpr double kMiss = -1e-37;

// Response y in column 1, A (3 levels) in column 2, covariate x in column 3,
// B (5 levels) in column 4. Terms: the intercept, A, x and A:B.
DesignModel basic_model() {
  DesignModel m;
  m.add({0, 0, 0, 0, 1, 1, 0.0, "y"});
  const int icpt = m.add({-8, 0, 0, 0, 1, 0, 0.0, "(Intercept)"});
  const int a = m.add({-2, 0, 1, 0, 3, 1, 0.0, "A"});
  const int x = m.add({0, 0, 2, 0, 1, 1, 0.0, "x"});
  const int b = m.add({-2, 0, 3, 0, 5, 1, 0.0, "B"});
  const int ab = m.add({a, b, 0, 0, 15, 0, 0.0, "A:B"});
  m.term(icpt);
  m.term(a);
  m.term(x);
  m.term(ab);
  return m;
}

// A model of the response (column 1) and one term of factor f; the term's
// block starts after column 1.
DesignModel one_term(const DesignFactor& f) {
  DesignModel m;
  m.add({0, 0, 0, 0, 1, 1, 0.0, "y"});
  m.term(m.add(f));
  return m;
}

// The entries of a one-term row without the response, with the columns
// counted within the term (column 2 is level 1).
Row term_entries(const Row& row) {
  Row out;
  for (std::size_t k = 1; k < row.size(); ++k) out.emplace_back(row[k].first - 1, row[k].second);
  return out;
}

void expect_rows_rise(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    ASSERT_FALSE(row.empty());
    EXPECT_EQ(row[0].first, 1);
    for (std::size_t k = 1; k < row.size(); ++k) EXPECT_LT(row[k - 1].first, row[k].first);
  }
}

int float_bits(float f) {
  int v;
  std::memcpy(&v, &f, sizeof v);
  return v;
}

}  // namespace

TEST(Design, InterceptFactorCovariateInteraction) {
  DesignModel m = basic_model();
  m.run({{7.5, 2, 1.25, 4}});
  ASSERT_EQ(m.ifault, 0) << m.message;
  ASSERT_EQ(m.nrows, 1);
  // Intercept at 2, A level 2 at 2 + 2, x at 6, A:B at 6 + (2 - 1) * 5 + 4.
  EXPECT_EQ(m.rows()[0], (Row{{1, 7.5}, {2, 1}, {4, 1}, {6, 1.25}, {15, 1}}));
  EXPECT_TRUE(m.message.empty());
}

TEST(Design, RowsOfManyRecordsMatchIndicatorCoding) {
  DesignModel m = basic_model();
  std::mt19937 gen(7);
  std::vector<std::vector<double>> recs;
  for (int r = 0; r < 200; ++r) {
    const double x = r % 17 == 0 ? 0.0 : std::uniform_real_distribution<double>(-2, 2)(gen);
    recs.push_back({double(r), double(1 + r % 3), x, double(1 + (r / 3) % 5)});
  }
  m.run(recs);
  ASSERT_EQ(m.ifault, 0) << m.message;
  const std::vector<Row> rows = m.rows();
  ASSERT_EQ(rows.size(), recs.size());
  for (std::size_t r = 0; r < recs.size(); ++r) {
    const int a = int(recs[r][1]), b = int(recs[r][3]);
    Row want{{1, recs[r][0]}, {2, 1}, {2 + a, 1}};
    // A zero covariate with no centre adds no entry.
    if (recs[r][2] != 0.0) want.emplace_back(6, recs[r][2]);
    want.emplace_back(6 + 5 * (a - 1) + b, 1);
    EXPECT_EQ(rows[r], want) << "record " << r + 1;
  }
  expect_rows_rise(rows);
}

TEST(Design, MissingCovariateDropsTheEntryAndIsTraced) {
  DesignModel m = basic_model();
  m.dvmdlu = 19;
  const std::string trace = fixtures::capture_channel(19, [&] { m.run({{1, 1, kMiss, 1}, {2, 3, 0.5, 2}}); });
  ASSERT_EQ(m.ifault, 0);
  const std::vector<Row> rows = m.rows();
  EXPECT_EQ(rows[0], (Row{{1, 1}, {2, 1}, {3, 1}, {7, 1}}));
  EXPECT_EQ(rows[1], (Row{{1, 2}, {2, 1}, {5, 1}, {6, 0.5}, {18, 1}}));
  const std::string want = " Missing Value in Design: record       1 Field   3 x" + std::string(47, ' ') + "\n";
  EXPECT_EQ(trace, want);

  // The note is silenced for a term of the sub-model, for a missing
  // response, and when the channel is closed; the row is the same.
  for (int variant = 0; variant < 3; ++variant) {
    DesignModel s = basic_model();
    s.dvmdlu = variant == 2 ? 0 : 19;
    std::vector<double> rec{1, 1, kMiss, 1};
    if (variant == 0) s.submds = {0, 0, 1, 0};
    if (variant == 1) rec[0] = kMiss;
    const std::string t = fixtures::capture_channel(19, [&] { s.run({rec}); });
    EXPECT_EQ(t, "") << variant;
    EXPECT_EQ(s.rows()[0].size(), 4u) << variant;
  }
}

TEST(Design, LevelsOutOfRangeAndLevelZero) {
  struct Case {
    int kind;
    double level;
    Row want;
  };
  const std::vector<Case> cases = {
      // Deviation coding: a level above the range is -1 in every column.
      {0, 2, {{2, 1}}},
      {0, 4, {{1, -1}, {2, -1}, {3, -1}}},
      {0, 0, {}},
      {0, -1, {}},
      {0, kMiss, {}},
      // A plain factor codes only levels in range.
      {-2, 3, {{3, 1}}},
      {-2, 4, {}},
      {-2, 0, {}},
  };
  for (const Case& c : cases) {
    DesignModel m = one_term({c.kind, 0, 1, 0, 3, 1, 0.0, "F"});
    m.run({{10, c.level}});
    ASSERT_EQ(m.ifault, 0);
    EXPECT_EQ(term_entries(m.rows()[0]), c.want) << c.kind << " level " << c.level;
  }
}

TEST(Design, ResponseTransforms) {
  struct Case {
    const char* what;
    int kind, k4;
    double c;
    double y;
    double want;  // kMiss for the missing code
  };
  const double e = std::exp(1.0);
  const std::vector<Case> cases = {
      {"power 0.5", -30, 500, 0, 4, 2},
      {"power 0.5 of 0", -30, 500, 0, 0, 0},
      {"power 0.5 of a negative", -30, 500, 0, -1, kMiss},
      {"shift", -30, 1000, 1, 2, 3},
      {"square", -30, 2000, 0, 3, 9},
      {"cube", -30, 3000, 1, 1, 8},
      {"missing stays", -30, 2000, 0, kMiss, kMiss},
      {"log", -21, 0, 1, e - 1, 1},
      {"log outside", -21, 0, 1, -1, kMiss},
      {"inverse", -20, 0, 0, 4, 0.25},
      {"inverse of 0", -20, 0, 0, 0, kMiss},
      {"exp", -19, 0, 0, 1, e},
      {"exp beyond 35", -19, 0, 0, 36, kMiss},
      {"sqrt", -18, 0, 1, 8, 3},
      {"sqrt of a negative", -18, 0, 0, -1, kMiss},
      {"cos", -17, 0, 4, 2, -1},
      {"sin", -16, 0, 4, 1, 1},
      {"below", -23, 0, 5, 3, 1},
      {"not below", -23, 0, 5, 7, 0},
      {"above", -22, 0, 5, 7, 1},
      {"indicator", -15, 2, 0, 2, 1},
      {"indicator off", -15, 2, 0, 3, 0},
      {"indicator of missing", -15, 2, 0, kMiss, 0},
      {"abs", -36, 0, 0, -3, 3},
      {"abs keeps missing", -36, 0, 0, kMiss, kMiss},
      {"plain factor leaves y", -2, 0, 0, 5, 5},
  };
  for (const Case& c : cases) {
    DesignModel m;
    m.add({c.kind, 0, 0, c.k4, 1, 1, c.c, "y"});
    m.term(m.add({-8, 0, 0, 0, 1, 0, 0.0, "(Intercept)"}));
    m.run({{c.y}});
    ASSERT_EQ(m.ifault, 0) << c.what;
    ASSERT_EQ(m.nrows, 1) << c.what;
    const double got = m.rows()[0][0].second;
    if (c.want == kMiss) {
      EXPECT_EQ(got, kMiss) << c.what;
    } else {
      EXPECT_NEAR(got, c.want, 1e-6) << c.what;
    }
  }
}

TEST(Design, ResponseTransformsOverTraits) {
  // Kind 1: the response is the indicator of the trait number (two traits
  // with the same response factor).
  {
    DesignModel m;
    m.add({1, 0, 0, 0, 1, 1, 0.0, "y"});
    m.term(m.add({-8, 0, 0, 0, 2, 0, 0.0, "trait"}));
    m.ntrt = 2;
    m.kplusn = {1, 1};
    m.kplusf = {1, 1};
    m.run({{2}, {kMiss}});
    ASSERT_EQ(m.ifault, 0);
    const std::vector<Row> rows = m.rows();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0], (Row{{1, 0}, {2, 1}}));
    EXPECT_EQ(rows[1], (Row{{1, 1}, {3, 1}}));
    EXPECT_EQ(rows[2], (Row{{1, 0}, {2, 1}}));
    EXPECT_EQ(rows[3], (Row{{1, 0}, {3, 1}}));
  }
  // Kind -37: the group of y in the table is compared with the trait.
  {
    DesignModel m;
    m.tables = 3;
    m.add({-37, 0, 0, 3, 1, 1, 0.0, "y"});
    m.term(m.add({-8, 0, 0, 0, 2, 0, 0.0, "trait"}));
    m.ntrt = 2;
    m.kplusn = {1, 1};
    m.kplusf = {1, 1};
    m.alloc(1);
    m.setW(1, 2.0);
    m.setW(2, 1.4);
    m.setW(3, 2.5);
    m.run({{2.9}});
    ASSERT_EQ(m.ifault, 0);
    // y = 2.9 reads T(2) = 1.4, group 1: trait 1 gets 1, trait 2 gets 0.
    EXPECT_EQ(m.rows()[0][0].second, 1.0);
    EXPECT_EQ(m.rows()[1][0].second, 0.0);
  }
  // Kind -27: the response is taken from column k3 + k4.
  {
    DesignModel m;
    m.add({-27, 0, 1, 2, 1, 2, 0.0, "y"});
    m.term(m.add({-8, 0, 0, 0, 1, 0, 0.0, "(Intercept)"}));
    m.run({{1, 2, 33}});
    ASSERT_EQ(m.ifault, 0);
    EXPECT_EQ(m.rows()[0][0].second, 33.0);
  }
}

TEST(Design, ComponentKinds) {
  struct Case {
    const char* what;
    DesignFactor f;
    std::vector<double> rec;  // columns 2.. of the record (column 1 is y)
    Row want;                  // entries within the term
  };
  const std::vector<Case> cases = {
      {"covariate set with a centre", {0, 0, 1, 0, 2, 2, 1.0, "C"}, {0, 3}, {{1, -1}, {2, 3}}},
      {"covariate set with a missing value", {0, 0, 1, 0, 2, 2, 0.0, "C"}, {kMiss, 3}, {{2, 3}}},
      {"spread factor", {0, 0, 1, 0, 6, 2, 0.0, "S"}, {2, 1}, {{2, 1}, {4, 1}}},
      {"spread factor with an empty column", {0, 0, 1, 0, 6, 2, 0.0, "S"}, {0, 3}, {{6, 1}}},
      {"spread factor out of order is merged", {0, 0, 1, 0, 6, 2, 0.0, "S"}, {5, 1}, {{4, 1}, {5, 1}}},
      {"spread factor repeated is merged", {0, 0, 1, 0, 6, 2, 0.0, "S"}, {4, 1}, {{4, 2}}},
      {"pair", {-6, 0, 1, 0, 3, 1, 0.0, "P"}, {1}, {{1, 1}, {2, 1}}},
      {"pair at the last level is merged", {-6, 0, 1, 0, 3, 1, 0.0, "P"}, {3}, {{1, -1}, {2, -1}, {3, 0}}},
      {"trait of one level", {-8, 0, 0, 0, 1, 0, 0.0, "T"}, {}, {{1, 1}}},
      {"trait levels", {-8, 0, 0, 0, 3, 0, 0.0, "T"}, {}, {{1, 1}}},
      {"unit factor of one level", {-9, 0, 0, 0, 1, 0, 0.0, "U"}, {}, {{1, 1}}},
      {"cumulative level 1", {0, 0, 1, -29, 3, 1, 0.0, "H"}, {1}, {{1, -1}, {2, -1}, {3, -1}}},
      {"cumulative level 3", {0, 0, 1, -29, 3, 1, 0.0, "H"}, {3}, {{2, 2}, {3, -1}}},
      {"reciprocal", {-30, 0, 1, -1000, 1, 1, 0.0, "R"}, {4}, {{1, 0.25}}},
      {"reciprocal of 0", {-30, 0, 1, -1000, 1, 1, 0.0, "R"}, {0}, {}},
      {"powers skip missing", {-30, 0, 1, 2000, 2, 2, 0.0, "R"}, {3, kMiss}, {{1, 9}}},
      {"power 0.5", {-30, 0, 1, 500, 1, 1, 0.0, "R"}, {9}, {{1, 3}}},
      {"below", {-23, 0, 1, 0, 1, 1, 5.0, "L"}, {3}, {{1, 1}}},
      {"not below stores 0", {-23, 0, 1, 0, 1, 1, 5.0, "L"}, {7}, {{1, 0}}},
      {"above", {-22, 0, 1, 0, 1, 1, 5.0, "L"}, {7}, {{1, 1}}},
      {"log of 1 stores 0", {-21, 0, 1, 0, 1, 1, 0.0, "L"}, {1}, {{1, 0}}},
      {"log outside", {-21, 0, 1, 0, 1, 1, 1.0, "L"}, {-1}, {}},
      {"inverse", {-20, 0, 1, 0, 1, 1, 0.0, "L"}, {4}, {{1, 0.25}}},
      {"exp", {-19, 0, 1, 0, 1, 1, -1.0, "L"}, {1}, {{1, 1}}},
      {"exp beyond 35", {-19, 0, 1, 0, 1, 1, 0.0, "L"}, {-36}, {}},
      {"sqrt", {-18, 0, 1, 0, 1, 1, 0.0, "L"}, {16}, {{1, 4}}},
      {"functions per column", {-18, 0, 1, 0, 2, 2, 0.0, "L"}, {-4, 4}, {{2, 2}}},
      {"indicator", {-15, 0, 1, 2, 1, 1, 0.0, "I"}, {2}, {{1, 1}}},
      {"indicator off", {-15, 0, 1, 2, 1, 1, 0.0, "I"}, {3}, {}},
      {"single record", {-28, 1, 0, 1, 1, 0, 0.0, "O"}, {}, {{1, 1}}},
      {"single record elsewhere", {-28, 1, 0, 2, 1, 0, 0.0, "O"}, {}, {}},
      {"trait column", {-32, 0, 1, 0, 1, 0, 0.0, "Y"}, {6.5}, {{1, 6.5}}},
      {"trait column as level", {-32, 0, 1, 0, 4, 0, 0.0, "Y"}, {3.7}, {{3, 1}}},
      {"column k3 + k4", {-27, 0, 1, 2, 1, 2, 0.0, "K"}, {9, 4}, {{1, 4}}},
      {"column k3 + k4 as level", {-27, 0, 1, 2, 3, 2, 0.0, "K"}, {9, 2}, {{2, 1}}},
      {"linear combination", {-26, float_bits(2.0f), 1, float_bits(0.5f), 1, 1, 0.0, "LC"}, {3, 4}, {{1, 8}}},
      {"linear combination of missing", {-26, float_bits(2.0f), 1, float_bits(0.5f), 1, 1, 0.0, "LC"},
       {kMiss, 4}, {}},
      {"marker covariates are missing", {-38, 0, 1, 1, 1, 1, 0.0, "M"}, {2}, {}},
      {"bisquare without a grid", {-31, 0, 1, 3, 4, 1, 0.0, "B"}, {1, 2}, {}},
      {"spline without a point", {-10, 1, 1, 0, 3, 0, 0.0, "Z"}, {1}, {}},
  };
  for (const Case& c : cases) {
    DesignModel m = one_term(c.f);
    std::vector<double> rec{10};
    rec.insert(rec.end(), c.rec.begin(), c.rec.end());
    m.kzbkey = {0, 0, 0};
    m.run({rec});
    ASSERT_EQ(m.ifault, 0) << c.what << ": " << m.message;
    ASSERT_EQ(m.nrows, 1) << c.what;
    EXPECT_EQ(term_entries(m.rows()[0]), c.want) << c.what;
  }
}

TEST(Design, TableKinds) {
  struct Case {
    const char* what;
    DesignFactor f;
    std::vector<double> rec;
    Row want;
  };
  // W(1..3) = 1.5, 2.5, 3.5 (a subset table, values of a contrast), W(4..6)
  // = 1.4, 2.5, -1 (group numbers), W(7..8) = 1, 2 (column offsets).
  const std::vector<Case> cases = {
      {"value lookup", {-25, 0, 1, 3, 1, 1, 0.0, "V"}, {2}, {{1, 2.5}}},
      {"value lookup beyond k4", {-25, 0, 1, 3, 1, 1, 0.0, "V"}, {4}, {}},
      {"subset position", {-27, 0, 1, 3, 3, 1, 0.0, "S"}, {2.50000005}, {{2, 1}}},
      {"subset miss", {-27, 0, 1, 3, 3, 1, 0.0, "S"}, {2.6}, {}},
      {"group 1", {-37, 3, 1, 3, 3, 1, 0.0, "G"}, {1}, {{1, 1}}},
      {"group rounds half away", {-37, 3, 1, 3, 3, 1, 0.0, "G"}, {2}, {{3, 1}}},
      {"group negative", {-37, 3, 1, 3, 3, 1, 0.0, "G"}, {3}, {}},
      {"group out of table", {-37, 3, 1, 3, 3, 1, 0.0, "G"}, {5}, {}},
      {"columns by table, values", {-27, 6, 1, 2, 2, 2, 0.0, "K"}, {0, 7}, {{2, 7}}},
      {"columns by table, levels", {-27, 6, 1, 2, 4, 2, 0.0, "K"}, {2, 1}, {{1, 1}, {2, 1}}},
  };
  for (const Case& c : cases) {
    DesignModel m = one_term(c.f);
    m.tables = 8;
    m.alloc(1);
    const double w[] = {1.5, 2.5, 3.5, 1.4, 2.5, -1, 1, 2};
    for (int p = 1; p <= 8; ++p) m.setW(p, w[p - 1]);
    std::vector<double> rec{10};
    rec.insert(rec.end(), c.rec.begin(), c.rec.end());
    m.run({rec});
    ASSERT_EQ(m.ifault, 0) << c.what << ": " << m.message;
    EXPECT_EQ(term_entries(m.rows()[0]), c.want) << c.what;
  }
}

TEST(Design, SplineAndMappedLevelKinds) {
  // Block 1: first part at W(1..), second part (design values) from W(3),
  // point table KW(21..23) for records 1..3. Block 2: a level map of two
  // entries at KW(41..42), and two reals at W(43..44).
  DesignModel base;
  base.tables = 50;
  base.kzbkey = {0, 2, 20, 40, 0, 2};
  auto prepare = [](DesignModel& m) {
    m.alloc(3);
    // Kind -3 values: point p holds W(2 + (p - 1) 2 + 1..2).
    const double v[] = {0.5, 0.0, 2.0, 3.0};
    for (int j = 0; j < 4; ++j) m.setW(3 + j, v[j]);
    m.setKW(21, 2);
    m.setKW(22, 0);
    m.setKW(23, -1);
    m.setKW(41, 3);
    m.setKW(42, 0);
    m.setW(43, 2.9);
    m.setW(44, kMiss);
  };
  struct Case {
    const char* what;
    DesignFactor f;
    std::vector<Row> want;  // per record
  };
  const std::vector<Case> cases = {
      // Point 2, no point, point -1 (the level: trait 1).
      {"basis rows copy zeros", {-3, 1, 1, 0, 2, 0, 0.0, "Z"}, {{{1, 2}, {2, 3}}, {}, {{1, 0.5}, {2, 0}}}},
      {"spline points", {-5, 1, 1, 0, 2, 0, 0.0, "P"}, {{{2, 1}}, {}, {{1, 1}}}},
      // Values W(2 + p + (j - 1) 2): point 2 reads W(4) = 0 and W(6).
      {"basis values skip zeros", {-24, 1, 1, 0, 2, 0, 0.0, "Z"}, {{{2, 3}}, {}, {{1, 0.5}, {2, 2}}}},
      {"mapped level", {-33, 2, 1, 0, 4, 1, 0.0, "Q"}, {{{3, 1}}, {}, {}}},
      {"mapped real level", {-35, 2, 1, 0, 4, 1, 0.0, "Q"}, {{{2, 1}}, {}, {}}},
  };
  for (const Case& c : cases) {
    DesignModel m = one_term(c.f);
    m.tables = base.tables;
    m.kzbkey = base.kzbkey;
    prepare(m);
    // Column 2 holds the level of the mapped kinds: 1, 2, 3.
    m.run({{1, 1}, {2, 2}, {3, 3}});
    ASSERT_EQ(m.ifault, 0) << c.what << ": " << m.message;
    const std::vector<Row> rows = m.rows();
    ASSERT_EQ(rows.size(), 3u);
    for (int r = 0; r < 3; ++r) EXPECT_EQ(term_entries(rows[std::size_t(r)]), c.want[std::size_t(r)]) << c.what << " record " << r + 1;
  }
}

TEST(Design, BisquareBasisEntries) {
  // Grid over x, y in [0, 10] with 15 divisions; the entries of a point are
  // the non-zero basis values of bisqubasisfun, in order.
  const double summaries[] = {0, 0, 0, 0, 0, 5, 10, 5, 0, 5, 10, 5};
  const int desc[] = {-31, 3, 1, 3};
  int count = 0;
  fixtures::capture_channel(11, [&] { bisquare(count, desc, summaries); });
  ASSERT_GT(count, 0);
  std::vector<double> values(static_cast<std::size_t>(count), 0.0);
  bisqubasisfun(3.3, 4.1, values.data());
  Row want;
  for (int j = 1; j <= count; ++j)
    if (values[std::size_t(j - 1)] != 0.0) want.emplace_back(j, values[std::size_t(j - 1)]);
  ASSERT_FALSE(want.empty());
  DesignModel m = one_term({-31, 0, 1, 3, count, 1, 0.0, "B"});
  m.run({{10, 3.3, 4.1}});
  bisqucom() = Bisqucom{};
  ASSERT_EQ(m.ifault, 0);
  EXPECT_EQ(term_entries(m.rows()[0]), want);
}

TEST(Design, OverlayAddsIntoTheBlockOfItsFactor) {
  DesignModel m;
  m.add({0, 0, 0, 0, 1, 1, 0.0, "y"});
  const int a = m.add({-2, 0, 1, 0, 3, 1, 0.0, "A"});
  const int ov = m.add({-12, a, 5, 1, 3, 0, 0.0, "overlay"});
  const int x = m.add({0, 0, 2, 0, 1, 1, 0.0, "x"});
  const int b = m.add({-2, 0, 3, 0, 3, 1, 0.0, "B"});
  m.term(a);
  m.term(ov);
  m.term(x);
  m.term(b);
  m.run({{1, 2, 4.0, 1}});
  ASSERT_EQ(m.ifault, 0);
  // A level 2 at column 3 gets 1 + 0.5; the overlay takes no columns of its
  // own, so x is at 5 and B level 1 at 6.
  EXPECT_EQ(m.rows()[0], (Row{{1, 1}, {3, 1.5}, {5, 4}, {6, 1}}));
}

TEST(Design, OverlayOfAnotherFactorSortsTheRow) {
  // The overlay expands B into the block of the term before it (A): its
  // entries land among A's and the row is sorted with equal columns merged.
  DesignModel m;
  m.add({0, 0, 0, 0, 1, 1, 0.0, "y"});
  const int a = m.add({-2, 0, 1, 0, 3, 1, 0.0, "A"});
  const int b = m.add({-2, 0, 2, 0, 3, 1, 0.0, "B"});
  const int ov = m.add({-12, b, 25, 1, 3, 0, 0.0, "overlay"});
  m.term(a);
  m.term(ov);
  m.run({{1, 3, 1}, {2, 2, 2}});
  ASSERT_EQ(m.ifault, 0);
  const std::vector<Row> rows = m.rows();
  EXPECT_EQ(rows[0], (Row{{1, 1}, {2, 2.5}, {4, 1}}));
  EXPECT_EQ(rows[1], (Row{{1, 2}, {3, 3.5}}));
}

TEST(Design, ReservedEntriesAreMergedIntoTheRow) {
  DesignModel m = one_term({-2, 0, 1, 0, 3, 1, 0.0, "A"});
  m.actrow = 2;
  m.run({{1, 2}});
  ASSERT_EQ(m.ifault, 0);
  EXPECT_EQ(m.rows()[0], (Row{{1, 1}, {2, 0}, {3, 1}}));
}

TEST(Design, MissingResponses) {
  // mvmeth -1: the row is formed with the missing code.
  {
    DesignModel m = basic_model();
    m.run({{kMiss, 1, 2, 3}});
    ASSERT_EQ(m.ifault, 0);
    ASSERT_EQ(m.nrows, 1);
    EXPECT_EQ(m.rows()[0], (Row{{1, kMiss}, {2, 1}, {3, 1}, {6, 2}, {9, 1}}));
  }
  // mvmeth 0: no row for a missing response.
  {
    DesignModel m = basic_model();
    m.mvmeth = 0;
    m.run({{1, 1, 2, 3}, {kMiss, 1, 2, 3}, {3, 2, 2, 1}});
    ASSERT_EQ(m.ifault, 0);
    ASSERT_EQ(m.nrows, 2);
    EXPECT_EQ(m.rows()[1][0].second, 3.0);
  }
  // A factor of kind -4 numbers the missing responses: -1 at the number.
  {
    DesignModel m;
    m.add({0, 0, 0, 0, 1, 1, 0.0, "y"});
    const int icpt = m.add({-8, 0, 0, 0, 1, 0, 0.0, "(Intercept)"});
    const int mv = m.add({-4, 0, 0, 0, 2, 0, 0.0, "mv"});
    m.term(icpt);
    m.term(mv);
    m.mvmeth = mv;
    m.run({{1}, {kMiss}, {3}, {kMiss}});
    ASSERT_EQ(m.ifault, 0);
    const std::vector<Row> rows = m.rows();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0], (Row{{1, 1}, {2, 1}}));
    EXPECT_EQ(rows[1], (Row{{1, kMiss}, {2, 1}, {3, -1}}));
    EXPECT_EQ(rows[2], (Row{{1, 3}, {2, 1}}));
    EXPECT_EQ(rows[3], (Row{{1, kMiss}, {2, 1}, {4, -1}}));

    // More missing responses than levels.
    m.block.clear();
    m.run({{kMiss}, {kMiss}, {kMiss}});
    EXPECT_EQ(m.message, "Missing Value Miscount forming design");
    EXPECT_EQ(m.ifault, 2);
    EXPECT_EQ(m.nrows, 2);
  }
  // Miscount at the first record: the row count is 0, the fault is not.
  {
    DesignModel m;
    m.add({0, 0, 0, 0, 1, 1, 0.0, "y"});
    const int mv = m.add({-4, 0, 0, 0, 0, 0, 0.0, "mv"});
    m.term(mv);
    m.mvmeth = mv;
    m.run({{kMiss}});
    EXPECT_EQ(m.message, "Missing Value Miscount forming design");
    EXPECT_NE(m.ifault, 0);
  }
}

TEST(Design, VoidTermTakesNoColumns) {
  DesignModel m;
  m.add({0, 0, 0, 0, 1, 1, 0.0, "y"});
  const int a = m.add({-2, 0, 1, 0, 3, 1, 0.0, "A"});
  const int v = m.add({-40, 0, 0, 0, 4, 0, 0.0, "void"});
  const int av = m.add({a, v, 0, 0, 12, 0, 0.0, "A:void"});
  const int ref = m.add({-40, 0, a, 0, 3, 1, 0.0, "refA"});
  const int x = m.add({0, 0, 2, 0, 1, 1, 0.0, "x"});
  m.term(a);
  m.term(v);
  m.term(av);
  m.term(ref);
  m.term(x);
  m.run({{1, 2, 5}, {2, 0, 6}});
  ASSERT_EQ(m.ifault, 0);
  const std::vector<Row> rows = m.rows();
  // A at 2..4, the void terms take nothing, the reference codes A at 5..7,
  // x at 8, in every record (also where A gives no entry).
  EXPECT_EQ(rows[0], (Row{{1, 1}, {3, 1}, {6, 1}, {8, 5}}));
  EXPECT_EQ(rows[1], (Row{{1, 2}, {8, 6}}));
}

TEST(Design, ConditionalNodeSelectsRecords) {
  // Term "B within A = 2": a conditional node with selector A and level 2.
  DesignModel m;
  m.add({0, 0, 0, 0, 1, 1, 0.0, "y"});
  const int a = m.add({-2, 0, 1, 0, 3, 1, 0.0, "A"});
  const int b = m.add({-2, 0, 2, 0, 4, 1, 0.0, "B"});
  const int cond = m.add({a, b, -2, 0, 4, 0, 0.0, "at(A,2):B"});
  const int x = m.add({0, 0, 3, 0, 1, 1, 0.0, "x"});
  m.term(cond);
  m.term(x);
  m.run({{1, 2, 3, 7}, {2, 1, 3, 8}});
  ASSERT_EQ(m.ifault, 0);
  const std::vector<Row> rows = m.rows();
  EXPECT_EQ(rows[0], (Row{{1, 1}, {4, 1}, {6, 7}}));
  EXPECT_EQ(rows[1], (Row{{1, 2}, {6, 8}}));
}

TEST(Design, InteractionOfThreeFactorsAndCovariate) {
  // (A:B):x and A:(B:C), compared with the mixed-radix level of the Part's
  // rule: the first component varies slowest.
  DesignModel m;
  m.add({0, 0, 0, 0, 1, 1, 0.0, "y"});
  const int a = m.add({-2, 0, 1, 0, 2, 1, 0.0, "A"});
  const int b = m.add({-2, 0, 2, 0, 3, 1, 0.0, "B"});
  const int c = m.add({-2, 0, 3, 0, 4, 1, 0.0, "C"});
  const int x = m.add({0, 0, 4, 0, 1, 1, 0.0, "x"});
  const int ab = m.add({a, b, 0, 0, 6, 0, 0.0, "A:B"});
  const int abx = m.add({ab, x, 0, 0, 6, 0, 0.0, "A:B:x"});
  const int bc = m.add({b, c, 0, 0, 12, 0, 0.0, "B:C"});
  const int abc = m.add({a, bc, 0, 0, 24, 0, 0.0, "A:B:C"});
  m.term(abx);
  m.term(abc);
  std::vector<std::vector<double>> recs;
  for (int la = 1; la <= 2; ++la)
    for (int lb = 1; lb <= 3; ++lb)
      for (int lc = 1; lc <= 4; ++lc) recs.push_back({0, double(la), double(lb), double(lc), 0.5 * lc});
  m.run(recs);
  ASSERT_EQ(m.ifault, 0);
  const std::vector<Row> rows = m.rows();
  for (std::size_t r = 0; r < recs.size(); ++r) {
    const int la = int(recs[r][1]), lb = int(recs[r][2]), lc = int(recs[r][3]);
    const Row want{{1, 0}, {1 + (la - 1) * 3 + lb, recs[r][4]}, {7 + ((la - 1) * 3 + lb - 1) * 4 + lc, 1}};
    EXPECT_EQ(rows[r], want) << r;
  }
}

TEST(Design, TwoTraitsGiveTwoRowsPerRecord) {
  DesignModel m;
  m.add({0, 0, 0, 0, 1, 1, 0.0, "y1"});
  const int tr = m.add({-8, 0, 0, 0, 2, 0, 0.0, "trait"});
  const int a = m.add({-2, 0, 2, 0, 2, 1, 0.0, "A"});
  const int u = m.add({-9, 0, 0, 0, 1, 0, 0.0, "units"});
  m.term(tr);
  m.term(a);
  m.term(u);
  m.ntrt = 2;
  m.kplusn = {1, 2};
  m.kplusf = {1, 1};
  m.run({{1.5, 2.5, 1}, {3.5, 4.5, 2}});
  ASSERT_EQ(m.ifault, 0);
  EXPECT_EQ(m.rows(), (std::vector<Row>{{{1, 1.5}, {2, 1}, {4, 1}, {6, 1}},
                                        {{1, 2.5}, {3, 1}, {4, 1}, {6, 1}},
                                        {{1, 3.5}, {2, 1}, {5, 1}, {6, 2}},
                                        {{1, 4.5}, {3, 1}, {5, 1}, {6, 2}}}));
}

TEST(Design, UnitFactorCountsRecords) {
  // Units counted over the records whose level is at least 1; both traits
  // of a record share its unit.
  DesignModel m;
  m.add({0, 0, 0, 0, 1, 1, 0.0, "y"});
  const int u = m.add({-9, 0, 1, 0, 3, 1, 0.0, "units"});
  m.term(u);
  m.ntrt = 2;
  m.kplusn = {1, 1};
  m.kplusf = {1, 1};
  m.run({{1, 1}, {2, 0}, {3, 1}});
  ASSERT_EQ(m.ifault, 0);
  const std::vector<Row> rows = m.rows();
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[0], (Row{{1, 1}, {2, 1}}));
  EXPECT_EQ(rows[1], (Row{{1, 1}, {2, 1}}));
  EXPECT_EQ(rows[2], (Row{{1, 2}}));
  EXPECT_EQ(rows[4], (Row{{1, 3}, {3, 1}}));
  EXPECT_EQ(m.inter[4 * (u - 1) + 1], 2);
  EXPECT_EQ(m.kuni[std::size_t(u - 1)], 3);

  // A fourth unit for three levels is a fault.
  m.block.clear();
  m.run({{1, 1}, {2, 1}, {3, 1}, {4, 1}});
  EXPECT_EQ(m.ifault, 9);
}

TEST(Design, WeightsAreStoredPerRow) {
  DesignModel m = basic_model();
  m.ncol = 3;
  m.kwt = 1;
  m.kwtcol = 1;
  m.run({{1, 1, 2.5, 1}, {2, 1, kMiss, 1}});
  ASSERT_EQ(m.ifault, 0);
  EXPECT_EQ(m.weights[1], 2.5);
  EXPECT_EQ(m.weights[2], 0.0);
}

TEST(Design, Faults) {
  struct Case {
    const char* what;
    DesignFactor f;
    std::vector<double> rec;
    int ifault;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"generic kind with two columns", {0, 0, 1, -5, 3, 2, 0.0, "G"}, {10, 1, 1}, 2, "Faulted forming design matrix"},
      {"generic kind with no column", {-36, 0, 1, 0, 3, 0, 0.0, "G"}, {10, 1, 1}, 2, "Faulted forming design matrix"},
      {"data column beyond the record", {0, 0, 5, 0, 1, 1, 0.0, "F"}, {10, 1, 1}, 2,
       "Data column out of range forming design"},
      {"negative data column", {-2, 0, -7, 0, 3, 1, 0.0, "F"}, {10, 1, 1}, 2,
       "Data column out of range forming design"},
      {"factor beyond the table", {1, 99, 0, 0, 3, 0, 0.0, "F"}, {10, 1, 1}, 1,
       "Factor reference out of range forming design"},
      {"level beyond the block", {-37, 0, 1, 1, 2, 1, 0.0, "G"}, {10, 1, 1}, 9,
       "Failed to properly form design for G"},
      {"column below the block", {0, 0, 1, 0, 6, 2, 0.0, "S"}, {10, -5, 0}, 9,
       "Failed to properly form design for S"},
      {"table beyond the workspace", {-25, 5000, 1, 3, 1, 1, 0.0, "V"}, {10, 1, 1}, 2,
       "Workspace reference out of range forming design"},
  };
  for (const Case& c : cases) {
    DesignModel m = one_term(c.f);
    m.tables = 1;
    m.alloc(2);
    m.setW(1, 10.0);  // group 10 of the -37 table
    // The first record forms no row (missing response), so the record
    // number (2) differs from the row count (1).
    m.mvmeth = 0;
    q7vxer_reset();
    m.run({{kMiss, 1, 1}, c.rec});
    EXPECT_EQ(m.ifault, c.ifault) << c.what;
    EXPECT_EQ(m.message, c.message) << c.what;
    if (c.ifault == 9) {
      const auto stored = fixtures::stored_messages();
      ASSERT_EQ(stored.size(), 1u) << c.what;
      EXPECT_EQ(stored[0].level, 4);
      EXPECT_EQ(stored[0].text, c.message);
    }
  }
  q7vxer_reset();
}

TEST(Design, NestingDeeperThanTheStackIsAFault) {
  // A left-deep interaction of 12 factors needs a stack of 11; a factor
  // that is its own component never ends.
  for (int variant = 0; variant < 2; ++variant) {
    DesignModel m;
    m.add({0, 0, 0, 0, 1, 1, 0.0, "y"});
    int node = m.add({-2, 0, 1, 0, 1, 1, 0.0, "A"});
    if (variant == 0) {
      for (int k = 0; k < 11; ++k) {
        const int leafn = m.add({-2, 0, 1, 0, 1, 1, 0.0, "A"});
        node = m.add({leafn, node, 0, 0, 1, 0, 0.0, "AA"});
      }
    } else {
      const int self = int(m.factors.size()) + 1;
      node = m.add({self, node, 0, 0, 1, 0, 0.0, "loop"});
    }
    m.term(node);
    m.run({{1, 1}});
    EXPECT_EQ(m.message, "Term nesting too deep forming design") << variant;
    EXPECT_NE(m.ifault, 0);
  }
}

TEST(Design, RecodedPedigreeIdentifierAboveTheMaximum) {
  DesignModel m = one_term({-2, -1, 1, 0, 10, 1, 0.0, "animal"});
  m.nan = 5;
  testbridge::clear_console();
  m.run({{1, 3}, {2, 7}});
  EXPECT_EQ(m.ifault, 2);
  EXPECT_EQ(testbridge::console(), "Recoded pedigree identifier 7 in data record 2 exceeds maximum 5\n");
}

TEST(Design, FullStoreIsAFaultAndNothingPassesTheLastPosition) {
  // A covariate set of 40 columns, 10 records: 410 entries needed.
  DesignModel m = one_term({0, 0, 1, 0, 40, 40, 0.0, "C"});
  m.lenx = 300;
  std::vector<std::vector<double>> recs(10, std::vector<double>(41, 2.0));
  m.alloc(10);
  // Guard the last word of the block (beyond kdbase): it holds W(lenx) and
  // the high half of it IW(lenx).
  m.block[std::size_t(m.lenx - 1)] = -123.0;
  m.run(recs);
  EXPECT_EQ(m.message, "Out of memory: forming design");
  // The values stop below the first column of the integer section:
  // W(p) for p <= (lenx + kyxz) / 2 = 160, room for 3 rows of 41 entries
  // after kyxz = 21; the fourth row fails.
  EXPECT_EQ(m.ifault, 4);
  EXPECT_LE(m.lyxz, 160);
  EXPECT_EQ(m.block[std::size_t(m.lenx - 1)], -123.0);
  // The rows formed before the fault stay in the store, intact.
  const std::vector<Row> rows = m.rows();
  ASSERT_EQ(rows.size(), 4u);
  Row full{{1, 2.0}};
  for (int j = 1; j <= 40; ++j) full.emplace_back(1 + j, 2.0);
  for (int r = 0; r < 3; ++r) EXPECT_EQ(rows[std::size_t(r)], full);
}

TEST(Design, EveryRowRisesForRandomModels) {
  // Random mixes of factors (levels in range, 0 and one above), covariates,
  // spread factors, pairs and cumulative codings, and an interaction of two
  // of them, over random records with missing values: every row starts
  // with the response and its columns rise.
  std::mt19937 gen(11);
  for (int trial = 0; trial < 60; ++trial) {
    DesignModel m;
    m.add({0, 0, 0, 0, 1, 1, 0.0, "y"});
    std::uniform_int_distribution<int> kind(0, 5), lev(1, 4);
    std::vector<int> leaves, top;
    std::vector<bool> real;
    for (int k = 0; k < 4; ++k) {
      const int n = lev(gen), c = 1 + 2 * k;
      const int which = kind(gen);
      switch (which) {
        case 0: leaves.push_back(m.add({-2, 0, c, 0, n, 1, 0.0, "F"})); break;
        case 1: leaves.push_back(m.add({0, 0, c, 0, n, 1, 0.0, "D"})); break;
        case 2: leaves.push_back(m.add({0, 0, c, 0, 1, 1, 0.5, "X"})); break;
        case 3: leaves.push_back(m.add({0, 0, c, 0, 2 * n, 2, 0.0, "S"})); break;
        case 4: leaves.push_back(m.add({-6, 0, c, 0, n, 1, 0.0, "P"})); break;
        default: leaves.push_back(m.add({0, 0, c, -29, n, 1, 0.0, "H"})); break;
      }
      top.push_back(which == 3 || which == 5 ? n : n + 1);
      real.push_back(which == 2);
    }
    for (int f : leaves) m.term(f);
    const int i1 = leaves[0], i2 = leaves[1];
    const int fl = m.factors[std::size_t(i1 - 1)].flev * m.factors[std::size_t(i2 - 1)].flev;
    m.term(m.add({i1, i2, 0, 0, fl, 0, 0.0, "I"}));
    std::uniform_int_distribution<int> missing(0, 7);
    std::uniform_real_distribution<double> unif(-3, 3);
    std::vector<std::vector<double>> recs;
    for (int r = 0; r < 30; ++r) {
      std::vector<double> rec{double(r)};
      for (int k = 0; k < 4; ++k)
        for (int j = 0; j < 2; ++j) {
          const double v = real[std::size_t(k)]
                               ? unif(gen)
                               : double(std::uniform_int_distribution<int>(0, top[std::size_t(k)])(gen));
          rec.push_back(missing(gen) == 0 ? kMiss : v);
        }
      recs.push_back(rec);
    }
    m.run(recs);
    ASSERT_EQ(m.ifault, 0) << trial << ": " << m.message;
    ASSERT_EQ(m.nrows, 30);
    expect_rows_rise(m.rows());
  }
}
