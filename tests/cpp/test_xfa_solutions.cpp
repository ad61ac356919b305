// Solutions of the XFA factor equations from a hand-built absorbed store:
// each factor equation's reduced right-hand side less its coefficients
// times the solutions eliminated before the first factor equation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "core/ai/ai_matrix.h"
#include "core/ai/wv_nodes.h"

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
  int run(int nfrom, int nto, const double* folded = nullptr) {
    return q7vwve(s.data(), W.data(), velmor::Int32Slots(pairs.data()), K, nfrom, nto, off,
                  velmor::Int32Slots(iord.data()), folded);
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

// With the folded variables' own solutions given, a factor row's terms from
// the first factor position up to its own diagonal are subtracted too.
TEST(XfaSolutions, FoldedTermsSubtracted) {
  Store st = example();
  std::vector<double> folded(30, 0.0);
  folded[15 - 1] = 0.5;
  folded[16 - 1] = 0.25;
  EXPECT_EQ(st.run(2, 6, folded.data()), 0);
  EXPECT_DOUBLE_EQ(st.sol(5), 10.0 - 2.0 * 1.5 + 1.0 * 2.5 - 100.0 * 0.5);
  EXPECT_DOUBLE_EQ(st.sol(6), 4.0 - 0.5 * 1.5 - 3.0 * 0.5);
}

namespace {

// A sparse symmetric positive definite A^-1 of order n in the known store's
// two forms: type 7 (rows of its lower triangle, row starts then columns in
// the integers, values in the reals) as entry 1, type 9 (packed) as entry 2.
struct KnownInverse {
  fixtures::Dense Ai;
  std::vector<int> lcainv, llainv;
  std::vector<double> ainv;
  explicit KnownInverse(int n, std::uint32_t seed) : Ai(n) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    // Pedigree-like: each row couples to at most two earlier rows.
    for (int i = 1; i <= n; ++i) {
      Ai(i, i) += 2.5;
      for (int k = 0; k < 2 && i > 2; ++k) {
        const int j = 1 + int(gen() % unsigned(i - 1));
        const double v = 0.6 * u(gen);
        Ai(i, j) += v;
        Ai(j, i) += v;
      }
    }
    std::vector<int> rstart, cols;
    for (int i = 1; i <= n; ++i) {
      rstart.push_back(int(cols.size()));
      for (int j = 1; j <= i; ++j)
        if (Ai(i, j) != 0.0 || i == j) {
          cols.push_back(j);
          ainv.push_back(Ai(i, j));
        }
    }
    const int packed_start = int(ainv.size()) + 1;
    for (double x : fixtures::pack(Ai)) ainv.push_back(x);
    llainv = rstart;
    llainv.insert(llainv.end(), cols.begin(), cols.end());
    lcainv = {n, 7, 1, 1, 0, n, 9, packed_start, 0, 0};
  }
};

}  // namespace

// A^-1 X = B for the zero-psi variables' columns, both layouts and both
// storage types, against A B from a dense inverse.
TEST(XfaKnownPartner, SolvesForTheZeroPsiVariables) {
  const int dp = 15, dx = 4, p = 3;  // 3 variables (psi_2 = 0), 1 factor
  const std::int64_t levels = 2, N = std::int64_t(dx) * dp * levels;
  const KnownInverse K(dp, 11);
  const fixtures::Dense A = fixtures::inverse(K.Ai);
  const std::vector<double> par = {0.4, 0.0, 0.3, 0.9, 0.8, 0.7};
  const std::vector<double> scratch = fixtures::random_vector(int(N), 5);
  for (int mode : {1, 2})
    for (int model : {-1, -2}) {
      SCOPED_TRACE(std::to_string(mode) + " " + std::to_string(model));
      auto at = [&](int i, std::int64_t m, std::int64_t a) {
        return mode == 1 ? (i - 1) * (N / dx) + (m - 1) * dp + (a - 1) : ((a - 1) * levels + (m - 1)) * dx + (i - 1);
      };
      std::vector<double> u(std::size_t(N), -3.0), B(static_cast<std::size_t>(N)), nodes(2000, 0.0);
      int ifault = 0;
      EXPECT_EQ(q7vwvq(u.data(), scratch.data(), B.data(), mode, dp, levels, dx, nodes.data(), 1000, model,
                       K.lcainv.data(), K.llainv.data(), K.ainv.data(), par.data(), p, ifault),
                0);
      EXPECT_EQ(ifault, 0);
      for (std::int64_t m = 1; m <= levels; ++m)
        for (int a = 1; a <= dp; ++a) {
          double want = 0.0;
          for (int c = 1; c <= dp; ++c) want += A(a, c) * scratch[std::size_t(at(2, m, c))];
          EXPECT_NEAR(u[std::size_t(at(2, m, a))], want, 1e-12);
          for (int i : {1, 3, 4}) EXPECT_EQ(u[std::size_t(at(i, m, a))], -3.0);
        }
    }
  // Too few free nodes for the rows and their fill: fault 6, nothing written.
  std::vector<double> u(std::size_t(N), -3.0), B(static_cast<std::size_t>(N)), nodes(40, 0.0);
  int ifault = 0;
  EXPECT_EQ(q7vwvq(u.data(), scratch.data(), B.data(), 1, dp, levels, dx, nodes.data(), 20, -1, K.lcainv.data(),
                   K.llainv.data(), K.ainv.data(), par.data(), p, ifault),
            1);
  EXPECT_EQ(ifault, 6);
  for (double x : u) EXPECT_EQ(x, -3.0);
  // No zero specific variance, or a partner that is not a known matrix:
  // nothing is done.
  const std::vector<double> nonzero = {0.4, 0.2, 0.3, 0.9, 0.8, 0.7};
  std::vector<double> big(4000, 0.0);
  EXPECT_EQ(q7vwvq(u.data(), scratch.data(), B.data(), 1, dp, levels, dx, big.data(), 2000, -1, K.lcainv.data(),
                   K.llainv.data(), K.ainv.data(), nonzero.data(), p, ifault),
            0);
  EXPECT_EQ(q7vwvq(u.data(), scratch.data(), B.data(), 1, dp, levels, dx, big.data(), 2000, 0, K.lcainv.data(),
                   K.llainv.data(), K.ainv.data(), par.data(), p, ifault),
            0);
  for (double x : u) EXPECT_EQ(x, -3.0);
}

// The lists of the zero-psi variables added into their factors' lists with
// the loadings, against sums kept in maps.
TEST(XfaTransfer, ListsMoveOntoTheFactors) {
  for (int mode : {1, 2}) {
    SCOPED_TRACE(mode);
    const int p = 3, k = 2, d = p + k, L = 3, E = 4;
    const int A = mode == 1 ? d : L, B = mode == 1 ? L : d;
    const int heads = E + d * L;
    std::vector<double> words(2 * 400, 0.0);
    const wv::Nodes nd(words.data());
    std::int64_t LX = heads;
    std::vector<std::map<int, double>> want(std::size_t(heads) + 1);
    std::mt19937 gen(3 + mode);
    // Random key-sorted lists on every equation of the term.
    for (int e = E + 1; e <= heads; ++e) {
      std::int64_t prev = 0;
      for (int key = 1; key <= 9; ++key) {
        if (gen() % 3 == 0) continue;
        const double v = double(int(gen() % 17) - 8);
        const std::int64_t n = prev == 0 ? e : ++LX;
        nd.set(n, key, 0, v);
        if (prev != 0) nd.set_next(prev, n);
        prev = n;
        want[std::size_t(e)][key] += v;
      }
    }
    const std::vector<double> par = {0.0, 0.5, 0.0, 0.3, -0.7, 1.1, 0.9, 0.2, -0.4};
    auto eq = [&](int x, int l) { return mode == 1 ? E + (x - 1) * L + l : E + (l - 1) * d + x; };
    for (int i : {1, 3})
      for (int l = 1; l <= L; ++l)
        for (int m = 1; m <= k; ++m)
          for (const auto& kv : want[std::size_t(eq(i, l))])
            want[std::size_t(eq(p + m, l))][kv.first] += par[std::size_t(p + (m - 1) * p + i - 1)] * kv.second;
    {
      // A store that is full at the first new node stops the transfer with 1.
      std::vector<double> copy = words;
      std::int64_t lx = LX;
      EXPECT_EQ(q7vwvb(copy.data(), lx, LX, E, A, B, mode, k, par.data(), p), 1);
    }
    ASSERT_EQ(q7vwvb(words.data(), LX, 400, E, A, B, mode, k, par.data(), p), 0);
    for (int e = E + 1; e <= heads; ++e) {
      std::map<int, double> got;
      int last = 0;
      for (std::int64_t n = e; n > 0 && nd.key(n) != 0; n = nd.next(n)) {
        EXPECT_GT(nd.key(n), last);
        last = nd.key(n);
        got[nd.key(n)] = nd.value(n);
      }
      ASSERT_EQ(got.size(), want[std::size_t(e)].size()) << "list " << e;
      for (const auto& kv : want[std::size_t(e)]) EXPECT_NEAR(got[kv.first], kv.second, 1e-14) << "list " << e;
    }
  }
}
