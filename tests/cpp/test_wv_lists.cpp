// Working-variate lists: insert-or-add against a map of sums, a design row
// times the equation lists against the dense sum of its products, the room
// of the target, and the XFA block helpers against their formulas.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "core/ai/wv_lists.h"
#include "fixtures.h"

using fixtures::WvLists;

namespace {

using i64 = std::int64_t;

void insert(WvLists& L, i64& hint, i64 head, int key, double value) {
  q7vwvs(L.nodes(), L.last, hint, nullptr, head, key, value);
}

}  // namespace

TEST(WvLists, InsertOrAddCases) {
  WvLists L(3, 20);
  i64 none = 0;
  // An empty head takes the pair itself.
  insert(L, none, 1, 5, 1.0);
  EXPECT_EQ(L.last, 3);
  EXPECT_EQ(L.list(1), (std::vector<std::pair<int, double>>{{5, 1.0}}));
  // A smaller key stays in the head; the old head content moves to LAST+1.
  insert(L, none, 1, 2, 0.5);
  EXPECT_EQ(L.last, 4);
  EXPECT_EQ(L.nodes().key(1), 2);
  EXPECT_EQ(L.nodes().next(1), 4);
  EXPECT_EQ(L.nodes().key(4), 5);
  // The same key again adds; no node is taken.
  insert(L, none, 1, 5, 1.5);
  EXPECT_EQ(L.last, 4);
  EXPECT_EQ(L.list(1), (std::vector<std::pair<int, double>>{{2, 0.5}, {5, 2.5}}));
  EXPECT_EQ(none, 0);  // a hint of 0 is never written

  // A hint above the key is ignored, then names the key's node.
  i64 hint = 4;  // key 5
  insert(L, hint, 1, 3, 7.0);
  EXPECT_EQ(L.list(1), (std::vector<std::pair<int, double>>{{2, 0.5}, {3, 7.0}, {5, 2.5}}));
  EXPECT_EQ(L.nodes().key(hint), 3);
  // A hint at or below the key starts the walk there and follows it.
  insert(L, hint, 1, 9, 1.0);
  EXPECT_EQ(L.nodes().key(hint), 9);
  insert(L, hint, 1, 9, 1.0);
  EXPECT_EQ(L.nodes().value(hint), 2.0);
  // A negative hint is no hint and stays as it is.
  i64 neg = -3;
  insert(L, neg, 2, 4, 1.0);
  EXPECT_EQ(neg, -3);
  EXPECT_EQ(L.list(2), (std::vector<std::pair<int, double>>{{4, 1.0}}));
  EXPECT_TRUE(L.list(3).empty());
}

TEST(WvLists, RandomInsertsMatchSums) {
  const int H = 6;
  WvLists L(H, 2000);
  std::vector<std::map<int, double>> ref(H + 1);
  std::mt19937 gen(11);
  std::uniform_int_distribution<int> key(1, 40), head(1, H);
  std::uniform_real_distribution<double> val(-1.0, 1.0);
  for (int round = 0; round < 300; ++round) {
    const int h = head(gen);
    // Either one random key without a hint or an ascending run with one.
    if (round % 3 == 0) {
      i64 hint = h;
      int k = 0;
      for (int q = 0; q < 5; ++q) {
        k += 1 + key(gen) % 4;
        const double v = val(gen);
        insert(L, hint, h, k, v);
        ref[h][k] += v;
        EXPECT_EQ(L.nodes().key(hint), k);
      }
    } else {
      i64 hint = 0;
      const int k = key(gen);
      const double v = val(gen);
      insert(L, hint, h, k, v);
      ref[h][k] += v;
    }
  }
  i64 nodes = H;
  for (int h = 1; h <= H; ++h) {
    std::vector<std::pair<int, double>> want(ref[h].begin(), ref[h].end());
    const auto got = L.list(h);
    ASSERT_EQ(got.size(), want.size()) << h;
    for (std::size_t q = 0; q < got.size(); ++q) {
      EXPECT_EQ(got[q].first, want[q].first);
      EXPECT_NEAR(got[q].second, want[q].second, 1e-13);
    }
    if (!want.empty()) nodes += static_cast<i64>(want.size()) - 1;
  }
  EXPECT_EQ(L.last, nodes);
}

// Equation lists of 6 equations (2..6 own lists; 4 is empty, the node of
// key 4 in list 3 holds 0) and a record list with earlier entries.
struct DesignCase {
  WvLists eq{6, 40};
  fixtures::DesignRows rows;
  std::map<int, double> expect;
  DesignCase() {
    const std::vector<std::vector<std::pair<int, double>>> lists = {
        {}, {}, {{1, 0.5}, {3, -1.0}, {6, 2.0}}, {{2, 0.25}, {4, 0.0}}, {}, {{3, 4.0}, {7, -0.5}},
        {{1, 1.0}, {2, 2.0}, {3, 3.0}, {6, -1.0}}};
    i64 none = 0;
    for (int e = 1; e <= 6; ++e)
      for (const auto& [k, v] : lists[static_cast<std::size_t>(e)]) q7vwvs(eq.nodes(), eq.last, none, nullptr, e, k, v);
    rows.add({{1, 9.0}, {2, 1.5}, {3, -2.0}, {4, 3.0}, {6, 0.5}});
    rows.add({{1, 4.0}});
    rows.add({{1, 4.5}, {4, 1.0}});
    rows.close();
    const std::vector<std::pair<int, double>> x = {{2, 1.5}, {3, -2.0}, {4, 3.0}, {6, 0.5}};
    expect = {{2, 10.0}, {8, 1.0}};  // the target's entries before the call
    for (const auto& [e, c] : x)
      for (const auto& [k, v] : lists[static_cast<std::size_t>(e)]) expect[k] += c * v;
  }
  int start(int r) { return rows.rowstart[static_cast<std::size_t>(r - 1)] + 1; }
};

TEST(WvLists, DesignRowTimesEquationLists) {
  DesignCase dc;
  WvLists rec(2, 40);
  i64 none = 0;
  q7vwvs(rec.nodes(), rec.last, none, nullptr, 1, 2, 10.0);
  q7vwvs(rec.nodes(), rec.last, none, nullptr, 1, 8, 1.0);
  i64 hint = 1;
  const int s = dc.start(1);
  ASSERT_EQ(q7vwvz(rec.nodes(), 1, hint, rec.last, rec.capacity, dc.rows.yxz.data(), dc.rows.cols(),
                   dc.eq.nodes(), s),
            0);
  const auto got = rec.list(1);
  std::vector<std::pair<int, double>> want(dc.expect.begin(), dc.expect.end());
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t q = 0; q < got.size(); ++q) {
    EXPECT_EQ(got[q].first, want[q].first);
    EXPECT_NEAR(got[q].second, want[q].second, 1e-14) << got[q].first;
  }
  // Key 4 comes only as a zero product, and is still a node.
  EXPECT_TRUE(rec.has(1, 4));
  EXPECT_EQ(rec.at(1, 4), 0.0);
  EXPECT_EQ(rec.last, 2 + static_cast<i64>(want.size()) - 1);

  // A row of the response alone, and a row whose only list is empty, add nothing.
  for (int r : {2, 3}) {
    const i64 before = rec.last;
    const int sr = dc.start(r);
    ASSERT_EQ(q7vwvz(rec.nodes(), 2, hint, rec.last, rec.capacity, dc.rows.yxz.data(), dc.rows.cols(),
                     dc.eq.nodes(), sr),
              0);
    EXPECT_TRUE(rec.list(2).empty());
    EXPECT_EQ(rec.last, before);
  }
}

TEST(WvLists, DesignRowRespectsTheCapacity) {
  DesignCase dc;
  // The product has 5 keys: 4 nodes beyond the head. One short of that
  // fails without writing past the capacity, exactly that succeeds.
  for (i64 room : {1 + 3, 1 + 4}) {
    WvLists rec(1, room);
    i64 hint = 1;
    const int s = dc.start(1);
    const int res = q7vwvz(rec.nodes(), 1, hint, rec.last, rec.capacity, dc.rows.yxz.data(), dc.rows.cols(),
                           dc.eq.nodes(), s);
    EXPECT_EQ(res, room == 4 ? 1 : 0);
    EXPECT_LE(rec.last, room);
    EXPECT_TRUE(rec.guard_intact());
  }
}

TEST(WvLists, XfaBlockHelpers) {
  // K = 3 variables, NF = 2 factors; variables 1 and 3 have zero specific variance.
  const std::vector<double> A = {0.0, 0.7, 0.0, /*loadings factor 1*/ 1.0, 2.0, -1.0,
                                 /*factor 2*/ 0.5, 3.0, 4.0};
  const int K = 3, NF = 2;
  auto lambda = [&](int i, int j) { return A[static_cast<std::size_t>(j * K + i - 1)]; };
  // Column form: M = 2 rows, K + NF = 5 columns.
  std::vector<double> B = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const std::vector<double> B0 = B;
  q7vwvf(A.data(), B.data(), 1, NF, 0, 2, K);
  for (int r = 1; r <= 2; ++r) {
    for (int i : {1, 3}) {
      const double want = lambda(i, 1) * B0[static_cast<std::size_t>(3 * 2 + r - 1)] +
                          lambda(i, 2) * B0[static_cast<std::size_t>(4 * 2 + r - 1)];
      EXPECT_DOUBLE_EQ(B[static_cast<std::size_t>((i - 1) * 2 + r - 1)], want);
    }
    EXPECT_EQ(B[static_cast<std::size_t>(2 + r - 1)], B0[static_cast<std::size_t>(2 + r - 1)]);
  }
  for (int q = 6; q < 10; ++q) EXPECT_EQ(B[static_cast<std::size_t>(q)], B0[static_cast<std::size_t>(q)]);

  // Row form: leading dimension 5 (K + NF rows), 2 columns.
  std::vector<double> R = B0;
  q7vwvf(A.data(), R.data(), 2, NF, 2, 5, K);
  for (int c = 0; c < 2; ++c)
    for (int i = 1; i <= 5; ++i) {
      double want = B0[static_cast<std::size_t>(c * 5 + i - 1)];
      if (i == 1 || i == 3)
        want = lambda(i, 1) * B0[static_cast<std::size_t>(c * 5 + 3)] + lambda(i, 2) * B0[static_cast<std::size_t>(c * 5 + 4)];
      EXPECT_DOUBLE_EQ(R[static_cast<std::size_t>(c * 5 + i - 1)], want);
    }

  // No zero specific variance: unchanged; no factors: the flagged columns cleared.
  const std::vector<double> A1 = {0.3, 0.7, 0.2, 1, 2, 3, 4, 5, 6};
  std::vector<double> C = B0;
  q7vwvf(A1.data(), C.data(), 1, NF, 0, 2, K);
  EXPECT_EQ(C, B0);
  C = B0;
  q7vwvf(A.data(), C.data(), 1, 0, 0, 2, K);
  EXPECT_EQ(C, (std::vector<double>{0, 0, 3, 4, 0, 0, 7, 8, 9, 10}));

  // q7vwvn: the last NK of C columns of each slice; q7vwvo: flagged columns copied.
  std::vector<double> Z(2 * 3 * 2, 1.0);
  q7vwvn(Z.data(), 2, 3, 2, 1);
  EXPECT_EQ(Z, (std::vector<double>{1, 1, 1, 1, 0, 0, 1, 1, 1, 1, 0, 0}));
  q7vwvn(Z.data(), 2, 3, 2, 5);
  EXPECT_EQ(Z, std::vector<double>(12, 0.0));
  std::vector<double> S(12);
  for (int q = 0; q < 12; ++q) S[static_cast<std::size_t>(q)] = q + 1;
  std::vector<double> D(12, -1.0);
  const std::vector<double> F = {0.0, 1.0, 0.0, 0.0};
  q7vwvo(D.data(), S.data(), 2, 3, 2, F.data(), 4);
  EXPECT_EQ(D, (std::vector<double>{1, 2, -1, -1, 5, 6, 7, 8, -1, -1, 11, 12}));
}
