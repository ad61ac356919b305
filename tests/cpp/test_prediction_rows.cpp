#include <gtest/gtest.h>

#include <map>
#include <random>
#include <utility>
#include <vector>

#include "predict/design_rows.h"
#include "predict/table_index.h"

using namespace velmor;

namespace {

// The (key, value) pairs of the list headed by node head, in list order.
std::vector<std::pair<int, double>> list_of(const NodePool& pool, int head) {
  std::vector<std::pair<int, double>> out;
  if (pool.key(head) == 0) return out;
  for (int k = head; k > 0; k = pool.link(k)) out.emplace_back(pool.key(k), pool.value(k));
  return out;
}

std::vector<std::pair<int, double>> pairs_of(const std::map<int, double>& m) {
  return std::vector<std::pair<int, double>>(m.begin(), m.end());
}

}  // namespace

TEST(PredictionRows, SavecolKeepsHeadsAndSumsEqualKeys) {
  const int neq = 2;
  std::vector<double> words(2 * 10, 0.0);
  NodePool pool(words.data(), 10);
  int prdcount = neq;
  std::vector<int> lastnode = {1, 0, 2, 0};
  ASSERT_TRUE(savecol(pool, prdcount, lastnode.data(), 5, 1.0, 1));
  ASSERT_TRUE(savecol(pool, prdcount, lastnode.data(), 3, 2.0, 1));
  ASSERT_TRUE(savecol(pool, prdcount, lastnode.data(), 5, 0.5, 1));
  EXPECT_EQ(list_of(pool, 1), (std::vector<std::pair<int, double>>{{3, 2.0}, {5, 1.5}}));
  EXPECT_EQ(pool.key(2), 0);
  EXPECT_EQ(prdcount, 3);
}

TEST(PredictionRows, SavecolAndMergeAgreeWithAMapInAnyOrder) {
  const int neq = 4, cap = 400;
  std::vector<double> words(2 * cap, 0.0);
  NodePool pool(words.data(), cap);
  int prdcount = neq;
  std::vector<int> lastnode(2 * neq);
  for (int e = 1; e <= neq; ++e) lastnode[2 * (e - 1)] = e;
  std::vector<std::map<int, double>> ref(neq + 1);
  std::mt19937 gen(7);
  std::uniform_int_distribution<int> eq(1, neq), cell(1, 40);
  for (int i = 0; i < 150; ++i) {
    const int e = eq(gen), c = cell(gen);
    const double v = 0.25 * (i % 7 + 1);
    ASSERT_TRUE(savecol(pool, prdcount, lastnode.data(), c, v, e));
    ref[e][c] += v;
  }
  for (int e = 1; e <= neq; ++e) EXPECT_EQ(list_of(pool, e), pairs_of(ref[e])) << "equation " << e;

  // Merging sorted keys into a list, with a free chain of two nodes whose
  // last one has no successor: one node is reused from it, then the pool.
  int nused = prdcount;
  const int f1 = nused + 1, f2 = nused + 2;
  nused += 2;
  pool.set(f1, 0, f2, 0.0);
  pool.set(f2, 0, 0, 0.0);
  int freehead = f1;
  const std::vector<int> keys = {1, 2, 17, 41, 60};
  const std::vector<double> vals = {1.0, 0.0, 3.0, 4.0, 5.0};
  int added = 0;
  for (size_t i = 0; i < keys.size(); ++i)
    if (vals[i] != 0.0) {
      added += ref[2].count(keys[i]) == 0 ? 1 : 0;
      ref[2][keys[i]] += 2.0 * vals[i];
    }
  const int before = nused;
  q7vprv(pool, nused, freehead, cap, 2, 2.0, vals.data(), keys.data(), 5);
  EXPECT_EQ(list_of(pool, 2), pairs_of(ref[2]));
  EXPECT_EQ(freehead, f2);
  EXPECT_EQ(nused, before + added - 1);
}

TEST(PredictionRows, FullPoolIsRefusedWithoutWriting) {
  std::vector<double> words(2 * 3, 0.0);
  NodePool pool(words.data(), 3);
  int prdcount = 2;
  std::vector<int> lastnode = {1, 0, 2, 0};
  ASSERT_TRUE(savecol(pool, prdcount, lastnode.data(), 4, 1.0, 1));
  ASSERT_TRUE(savecol(pool, prdcount, lastnode.data(), 6, 1.0, 1));  // node 3, the last
  const std::vector<double> before = words;
  EXPECT_FALSE(savecol(pool, prdcount, lastnode.data(), 2, 1.0, 1));
  EXPECT_FALSE(savecol(pool, prdcount, lastnode.data(), 9, 1.0, 1));
  EXPECT_FALSE(savecol(pool, prdcount, lastnode.data(), 1, 1.0, 4));  // no such head
  EXPECT_EQ(words, before);
  EXPECT_EQ(prdcount, 3);
  // The merge stops at a full pool and keeps what it wrote.
  int nused = 3, freehead = 0;
  const int keys[] = {4, 5};
  const double vals[] = {1.0, 1.0};
  q7vprv(pool, nused, freehead, 3, 1, 1.0, vals, keys, 2);
  EXPECT_EQ(list_of(pool, 1), (std::vector<std::pair<int, double>>{{4, 2.0}, {6, 1.0}}));
}

TEST(PredictionRows, RowOperations) {
  std::vector<int> cols(6);
  std::vector<double> vals(6);
  DesignRow row{cols.data(), vals.data(), 0, 6, 20, 10};
  const double w[] = {0.5, 0.0, 0.5};
  ASSERT_TRUE(savewts(row, w, 3));
  EXPECT_EQ(row.rowlen, 2);
  ASSERT_TRUE(saveval(row, 2.0, 2));
  ASSERT_TRUE(saveval(row, 1.0, 1));
  // Value 1 over three positions of which all now exist: nothing changes;
  // one position more adds one entry.
  ASSERT_TRUE(savevec(row, 1.0, 3));
  EXPECT_EQ(row.rowlen, 3);
  ASSERT_TRUE(savevec(row, 7.0, 4));
  EXPECT_EQ(std::vector<int>(cols.begin(), cols.begin() + row.rowlen), (std::vector<int>{11, 12, 13, 14}));
  EXPECT_EQ(std::vector<double>(vals.begin(), vals.begin() + row.rowlen), (std::vector<double>{1.5, 2.0, 0.5, 7.0}));
  // Equations past the limit or a row past its capacity are refused whole.
  EXPECT_FALSE(saveval(row, 1.0, 11));
  EXPECT_FALSE(savevec(row, 1.0, 11));
  const double many[] = {1, 1, 1, 1, 1, 1, 1};
  row.base = 0;
  EXPECT_FALSE(savewts(row, many, 7));
  EXPECT_EQ(row.rowlen, 4);
  // An insertion in front moves the later entries up.
  ASSERT_TRUE(saveval(row, 3.0, 5));
  EXPECT_EQ(std::vector<int>(cols.begin(), cols.begin() + row.rowlen), (std::vector<int>{5, 11, 12, 13, 14}));
}

TEST(PredictionTableIndex, CellDigits) {
  // Two factors of 2 and 3 levels coded -1: cell 6 is the last, A = 5.
  const int two[] = {2, 0, 0, 0, -1, 3, 0, 0, 0, -1};
  int a = -1, b = -1;
  q7vprdp(two, 2, 6, a, b);
  EXPECT_EQ(a, 5);
  EXPECT_EQ(b, 0);
  // Levels 2 (code -1), 3 (code -101), 4 (code 0): every cell against a
  // hand split of its index.
  const int mixed[] = {2, 0, 0, 0, -1, 3, 0, 0, 0, -101, 4, 0, 0, 0, 0};
  for (int cell = 1; cell <= 24; ++cell) {
    const int i = cell - 1;
    q7vprdp(mixed, 3, cell, a, b);
    EXPECT_EQ(a, i / 12) << cell;
    EXPECT_EQ(b, (i / 4) % 3) << cell;
  }
  q7vprdp(mixed, 0, 5, a, b);
  EXPECT_EQ(a + b, 0);
}

TEST(PredictionTableIndex, ReorderToNaturalOrder) {
  // A 2 x 3 x 4 table stored with dimension 1 fastest (order 3, 2, 1).
  const int dims[] = {2, 3, 4};
  const int perm[] = {3, 2, 1};
  std::vector<double> table(24), scratch(24);
  for (int i1 = 0; i1 < 2; ++i1)
    for (int i2 = 0; i2 < 3; ++i2)
      for (int i3 = 0; i3 < 4; ++i3) table[(i3 * 3 + i2) * 2 + i1] = 100 * i1 + 10 * i2 + i3;
  int digits[3];
  q7vprdtr(3, perm, dims, digits, table.data(), scratch.data());
  for (int i1 = 0; i1 < 2; ++i1)
    for (int i2 = 0; i2 < 3; ++i2)
      for (int i3 = 0; i3 < 4; ++i3) EXPECT_EQ(table[(i1 * 3 + i2) * 4 + i3], 100 * i1 + 10 * i2 + i3);
}

TEST(PredictionTableIndex, CompactCountTable) {
  std::vector<int> pairs = {3, 1, 0, 0, 5, 2, 0, 0, 8, 1};
  int len = 5;
  EXPECT_TRUE(q7vprdt(pairs.data(), len, 2));
  EXPECT_EQ(len, 3);
  EXPECT_EQ(std::vector<int>(pairs.begin(), pairs.begin() + 6), (std::vector<int>{3, 1, 5, 2, 8, 1}));
  // A count of empty pairs that does not match is reported.
  pairs = {3, 1, 0, 0, 5, 2};
  len = 3;
  EXPECT_FALSE(q7vprdt(pairs.data(), len, 2));
  EXPECT_EQ(len, 2);
}
