#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/base/words.h"
#include "predict/design_rows.h"
#include "predict/evaluation.h"
#include "predict/sed.h"

using namespace velmor;

namespace {

// A dense system of three equations (equation 1 the response) absorbed as
// the absorption leaves it: C = [4 1; 1 3], right-hand side r = (2, 1).
// Position 3 is eliminated first (pivot 3, rows below updated), then
// position 2 (pivot 11/3). Two cells in one covariance block: x1 = e2 and
// x2 = e2 + e3; C^-1 = [3 -1; -1 4] / 11, so the values are 5/11 and 7/11,
// the variances 3/11 and 5/11 and the covariance 2/11.
struct System {
  std::vector<double> absorbed;  // packed lower triangle, element (k, j) at k(k-1)/2 + j
  std::vector<double> dinv;
  std::vector<std::int32_t> order;  // pairs (term code, equation at position)
  std::vector<double> pool, cells, region;
  int nused = 4;
  const int npv = 2, lenvar = 3;

  explicit System(int capacity, double x2_on_3 = 1.0, bool singular3 = false)
      : pool(2 * std::size_t(capacity), 0.0), cells(2, 0.0), region(2 + 3, 0.0) {
    const double p2 = singular3 ? 4.0 : 4.0 - 1.0 / 3.0;
    const double r2 = singular3 ? 2.0 : 2.0 - 1.0 / 3.0;
    absorbed = {10.0, r2, p2, 1.0, 1.0, 3.0};
    dinv = {0.0, 1.0 / p2, singular3 ? 0.0 : 1.0 / 3.0};
    order = {0, 1, 1, 2, singular3 ? -2 : 2, 3};
    NodePool P(pool.data(), capacity);
    P.set(2, 1, 4, 1.0);  // eq 2: (cell 1, 1), (cell 2, 1)
    P.set(4, 2, 0, 1.0);
    P.set(3, 2, 0, x2_on_3);  // eq 3: (cell 2, x)
    set_word_i32(cells.data(), 0, 1, 1);
    set_word_i32(cells.data(), 1, 1, 1);
    region[0] = -1.23e23;
  }

  int run(int capacity) {
    std::vector<double> rwork(4);
    std::vector<int> iwork(4);
    int ifault = 0;
    q7vpra(absorbed.data(), Int32Slots(), pool.data(), nused, capacity, npv, cells.data(), region.data(),
           region.data() + npv, lenvar, 3, 6, 3, Int32Slots(order.data()), 0, rwork.data(), iwork.data(), 4,
           dinv.data(), 0, nullptr, 0, nullptr, 16, nullptr, nullptr, 0, ifault, 19);
    return ifault;
  }
  int status(int c) const { return word_i32(cells.data(), c - 1, 1); }
};

}  // namespace

TEST(PredictionEvaluation, ValuesAndCovariancesEqualTheDenseInverse) {
  System s(20);
  ASSERT_EQ(s.run(20), 0);
  EXPECT_NEAR(s.region[0], 5.0 / 11, 1e-15);
  EXPECT_NEAR(s.region[1], 7.0 / 11, 1e-15);
  // Variance store: (1,1), (2,1), (2,2).
  EXPECT_NEAR(s.region[2], 3.0 / 11, 1e-15);
  EXPECT_NEAR(s.region[3], 2.0 / 11, 1e-15);
  EXPECT_NEAR(s.region[4], 5.0 / 11, 1e-15);
  EXPECT_EQ(s.status(1), 1);
  EXPECT_EQ(s.status(2), 1);
  // A second call finds no sentinel and leaves everything as it is.
  const std::vector<double> before = s.region;
  ASSERT_EQ(s.run(20), 0);
  EXPECT_EQ(s.region, before);
}

TEST(PredictionEvaluation, ACellOnASingularEquationIsAliasedAboveTheThreshold) {
  for (double x : {1e-4, 1e-6}) {
    System s(20, x, true);
    ASSERT_EQ(s.run(20), 0);
    EXPECT_EQ(s.status(1), 1);
    EXPECT_EQ(s.status(2), x > 1e-5 ? -1 : 1) << x;
  }
}

TEST(PredictionEvaluation, ASmallPoolIsFault6WithTheCellTableMarked) {
  // No room for the fresh node of the free chain.
  System s(4);
  EXPECT_EQ(s.run(4), kEvaluationFault);
  EXPECT_EQ(word_i32(s.cells.data(), 0, 0), kEvaluationFailed);
}

TEST(PredictionSed, SedsSummariesAndTrianglesWithinTheirLengths) {
  // Cells 1, 2 of one block: variances 4 and 9, covariance 1; cell 3 not
  // estimable. Offsets: cell 1 at 0, cell 2 at 1 (elements 2, 3), cell 3
  // at 3.
  std::vector<double> cells(3, 0.0);
  set_word_i32(cells.data(), 0, 0, 0);
  set_word_i32(cells.data(), 0, 1, 1);
  set_word_i32(cells.data(), 1, 0, 1);
  set_word_i32(cells.data(), 1, 1, 1);
  set_word_i32(cells.data(), 2, 0, 3);
  set_word_i32(cells.data(), 2, 1, -3);
  const std::vector<double> var = {4.0, 1.0, 9.0, 0.0};
  std::vector<double> vpv(12, -1.0), avsed(10, 1e37);
  std::int64_t pos = 0;
  bool overflow = false;
  q7vsed(nullptr, var.data(), 4, cells.data(), 0, 1, 3, 3, vpv.data(), 12, pos, avsed.data(), overflow);
  EXPECT_FALSE(overflow);
  EXPECT_EQ(pos, 9);
  const double s = std::sqrt(11.0);
  const std::vector<double> want = {4.0, 1.0, 9.0, 1e37, 1e37, 1e37, s, 1e37, 1e37};
  for (int i = 0; i < 9; ++i) EXPECT_DOUBLE_EQ(vpv[i], want[i]) << i;
  EXPECT_EQ(vpv[9], -1.0);
  EXPECT_DOUBLE_EQ(avsed[1], s);
  EXPECT_DOUBLE_EQ(avsed[2], s);
  EXPECT_DOUBLE_EQ(avsed[3], s);
  EXPECT_EQ(avsed[0], 1e37);

  // Too short a vpvmat: nothing past its end, and the overflow is seen.
  std::vector<double> shortv(5, -1.0);
  pos = 0;
  q7vsed(nullptr, var.data(), 4, cells.data(), 0, 1, 3, 3, shortv.data(), 4, pos, avsed.data(), overflow);
  EXPECT_TRUE(overflow);
  EXPECT_EQ(shortv[4], -1.0);

  // Mode 0 writes nothing but the summaries; no estimable pair leaves them.
  std::vector<double> none(10, 1e37);
  pos = 0;
  overflow = false;
  q7vsed(nullptr, var.data(), 4, cells.data(), 2, 1, 1, 0, vpv.data(), 12, pos, none.data(), overflow);
  EXPECT_EQ(pos, 0);
  EXPECT_EQ(none, std::vector<double>(10, 1e37));
}
