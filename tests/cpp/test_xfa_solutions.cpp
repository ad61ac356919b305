// Solutions of the XFA factor equations from a hand-built absorbed store:
// each factor equation's reduced right-hand side less its coefficients
// times the solutions eliminated before the first factor equation.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/ai/xfa_solutions.h"
#include "fixtures.h"

namespace {

// Pairs of 32-bit integers (pair k from one) and the values behind K words.
struct Store {
  std::vector<std::int32_t> pairs = std::vector<std::int32_t>(2 * 60, -7);
  std::vector<std::int32_t> iord = std::vector<std::int32_t>(2 * 12, 0);
  static constexpr std::int64_t K = 3, off = 30;
  std::vector<double> W = std::vector<double>(K + 60, 0.0);
  std::vector<double> s = std::vector<double>(30, -1.0);
  void pair(int k, int first, double value) {
    pairs[std::size_t(2 * (k - 1))] = first;
    W[std::size_t(K + k - 1)] = value;
  }
  void place(int q, int node) { pairs[std::size_t(2 * (off + q - 1) + 1)] = node; }
  // The equation at position q is 10 + q.
  Store() {
    for (int q = 1; q <= 12; ++q) iord[std::size_t(2 * (q - 1) + 1)] = 10 + q;
  }
  int run(int nfrom, int nto) {
    return q7vwve(s.data(), W.data(), velmor::Int32Slots(pairs.data()), K, nfrom, nto, off,
                  velmor::Int32Slots(iord.data()));
  }
  double sol(int q) const { return s[std::size_t(10 + q - 1)]; }
};

// Positions 3 and 4 ordinary equations with their solutions, 5 and 6 factor
// equations; a pair naming position 5 or beyond ends a factor row.
Store example() {
  Store st;
  st.pair(20, 1, 0.0);
  st.pair(21, 2, 0.0);
  st.place(3, 20);
  st.place(4, 21);
  st.s[13 - 1] = 1.5;
  st.s[14 - 1] = 2.5;
  st.pair(10, 0, 10.0);  // factor equation at position 5: rhs 10
  st.pair(9, 3, 2.0);
  st.pair(8, 4, -1.0);
  st.pair(7, 5, 100.0);
  st.place(5, 10);
  st.pair(14, 0, 4.0);  // factor equation at position 6: rhs 4
  st.pair(13, 3, 0.5);
  st.pair(12, 5, 3.0);  // eliminated after the first factor equation: not used
  st.place(6, 14);
  return st;
}

}  // namespace

TEST(XfaSolutions, FactorEquationsFromTheirRows) {
  Store st = example();
  const auto stored = fixtures::messages_of([&] { EXPECT_EQ(st.run(2, 6), 0); });
  EXPECT_TRUE(stored.empty());
  EXPECT_DOUBLE_EQ(st.sol(5), 10.0 - 2.0 * 1.5 + 1.0 * 2.5);
  EXPECT_DOUBLE_EQ(st.sol(6), 4.0 - 0.5 * 1.5);
  EXPECT_EQ(st.sol(3), 1.5);
  EXPECT_EQ(st.sol(4), 2.5);

  // A factor equation standing twice in a row is solved once.
  Store twice = example();
  twice.place(7, 14);
  EXPECT_EQ(twice.run(2, 7), 0);
  EXPECT_EQ(twice.sol(7), -1.0);

  // A range without factor equations changes nothing.
  Store none = example();
  EXPECT_EQ(none.run(2, 4), 0);
  EXPECT_EQ(none.sol(5), -1.0);
  EXPECT_EQ(none.run(4, 4), 0);
}

TEST(XfaSolutions, OrdinaryEquationAfterTheFactorEquations) {
  Store st = example();
  st.pair(22, 3, 0.0);
  st.place(7, 22);
  const auto stored = fixtures::messages_of([&] { EXPECT_EQ(st.run(2, 7), 1); });
  EXPECT_TRUE(fixtures::holds(stored, 3, "Q7VWVE XFA Equation order error."));
  EXPECT_DOUBLE_EQ(st.sol(5), 9.5);  // written all the same
  EXPECT_DOUBLE_EQ(st.sol(6), 3.25);
}
