#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "core/base/key_ranks.h"
#include "core/base/sorting.h"

namespace {

// True when idx is a permutation of 1..n.
bool is_permutation(const std::vector<int>& idx) {
  std::vector<int> s(idx);
  std::sort(s.begin(), s.end());
  for (size_t k = 0; k < s.size(); ++k)
    if (s[k] != int(k) + 1) return false;
  return true;
}

}  // namespace

TEST(Sorting, WorkedExamples) {
  {
    const int keys[] = {3, 1, 2};
    std::vector<int> idx(3);
    sortix(3, keys, idx.data());
    EXPECT_EQ(idx, (std::vector<int>{2, 3, 1}));
  }
  {
    // Ten equal keys: the partition swaps equal keys, the insertion pass
    // moves none of them.
    const int keys[10] = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
    std::vector<int> idx(10);
    sortix(10, keys, idx.data());
    EXPECT_EQ(idx, (std::vector<int>{1, 9, 8, 7, 6, 5, 4, 3, 2, 10}));
    const double dk[10] = {};
    std::vector<int> idx2(10);
    sortd1(10, dk, idx2.data());
    EXPECT_EQ(idx2, idx);
  }
  {
    const int one = 5;
    int idx1 = 0, untouched = -7;
    sortix(1, &one, &idx1);
    EXPECT_EQ(idx1, 1);
    sortix(0, &one, &untouched);
    EXPECT_EQ(untouched, -7);
  }
  {
    const double pairs[] = {5, 1, 2, 1, 0, 3};
    std::vector<int> idx(3);
    sortd2(3, pairs, idx.data());
    EXPECT_EQ(idx, (std::vector<int>{2, 1, 3}));
  }
  {
    // "ab " sorts before "abc": a blank sorts below every letter.
    const char texts[] = "abcab ";
    std::vector<int> idx(2);
    sortax(2, texts, 3, idx.data());
    EXPECT_EQ(idx, (std::vector<int>{2, 1}));
  }
}

TEST(Sorting, RandomKeysGiveSortingPermutation) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 200; ++trial) {
    const int n = int(rng() % 300);
    const int range = 1 + int(rng() % (trial % 3 == 0 ? 5 : 100000));  // many ties at times
    std::vector<int> ik(size_t(n) + 1);
    std::vector<double> dk(size_t(n) + 1), pairs(2 * size_t(n) + 2), mat(3 * size_t(n) + 3);
    std::vector<float> fk(size_t(n) + 1);
    for (int k = 0; k < n; ++k) {
      ik[size_t(k)] = int(rng() % unsigned(range)) - range / 2;
      dk[size_t(k)] = ik[size_t(k)] * 0.25;
      fk[size_t(k)] = float(ik[size_t(k)]);
      pairs[2 * size_t(k)] = double(rng() % 4);
      pairs[2 * size_t(k) + 1] = double(ik[size_t(k)] % 7);
      mat[3 * size_t(k) + 1] = dk[size_t(k)];  // row 2 of a 3 x n matrix
    }
    auto check = [&](const char* name, auto sorter, auto key_less_equal) {
      SCOPED_TRACE(name);
      std::vector<int> idx(size_t(n) + 1, 0);
      sorter(idx.data());
      idx.resize(size_t(n));
      ASSERT_TRUE(is_permutation(idx));
      for (int k = 1; k < n; ++k)
        ASSERT_TRUE(key_less_equal(idx[size_t(k) - 1], idx[size_t(k)])) << "at " << k << " n " << n;
    };
    check("sortix", [&](int* idx) { sortix(n, ik.data(), idx); },
          [&](int a, int b) { return ik[size_t(a) - 1] <= ik[size_t(b) - 1]; });
    check("sortd1", [&](int* idx) { sortd1(n, dk.data(), idx); },
          [&](int a, int b) { return dk[size_t(a) - 1] <= dk[size_t(b) - 1]; });
    check("sortrx", [&](int* idx) { sortrx(n, fk.data(), idx); },
          [&](int a, int b) { return fk[size_t(a) - 1] <= fk[size_t(b) - 1]; });
    check("sortd3", [&](int* idx) { sortd3(n, 2, 3, mat.data(), idx); },
          [&](int a, int b) { return dk[size_t(a) - 1] <= dk[size_t(b) - 1]; });
    check("sortd2", [&](int* idx) { sortd2(n, pairs.data(), idx); }, [&](int a, int b) {
      const double a1 = pairs[2 * size_t(a) - 2], a2 = pairs[2 * size_t(a) - 1];
      const double b1 = pairs[2 * size_t(b) - 2], b2 = pairs[2 * size_t(b) - 1];
      return a2 < b2 || (a2 == b2 && a1 <= b1);
    });
    // Workspace form of sortix gives the same index.
    std::vector<double> keywords(size_t(n) / 2 + 1), idxwords(size_t(n) / 2 + 1);
    velmor::Int32Slots keyslots(keywords.data()), idxslots(idxwords.data());
    for (int k = 0; k < n; ++k) keyslots.set(k, ik[size_t(k)]);
    sortix(n, keyslots, idxslots);
    std::vector<int> plain(size_t(n) + 1);
    sortix(n, ik.data(), plain.data());
    for (int k = 0; k < n; ++k) ASSERT_EQ(idxslots.get(k), plain[size_t(k)]);
  }
}

TEST(Sorting, TextsAndWordSequences) {
  std::mt19937 rng(11);
  const int n = 150, l = 70;  // longer than the 60 characters a pivot copy would hold
  std::string texts(size_t(n * l), ' ');
  for (char& ch : texts) ch = char('a' + rng() % 3);
  std::vector<int> idx(n);
  sortax(n, texts.data(), l, idx.data());
  ASSERT_TRUE(is_permutation(idx));
  for (int k = 1; k < n; ++k)
    ASSERT_LE(texts.compare(size_t(idx[k - 1] - 1) * l, l, texts, size_t(idx[k] - 1) * l, l), 0);

  // Word sequences: every start reads to the end of the array, so the order
  // is that of the byte strings from each start to the end.
  const int nw = 40;
  std::vector<unsigned char> bytes(8 * nw);
  for (auto& c : bytes) c = (unsigned char)(rng() % 2 ? 0x80 + rng() % 3 : rng() % 3);
  std::vector<int> start(nw);
  std::iota(start.begin(), start.end(), 1);
  std::vector<int> widx(nw);
  sortav(nw, bytes.data(), start.data(), widx.data(), nw);
  ASSERT_TRUE(is_permutation(widx));
  auto tail = [&](int s) { return std::string(bytes.begin() + 8 * (s - 1), bytes.end()); };
  for (int k = 1; k < nw; ++k) {
    // A sequence that is a prefix of another compares equal to it.
    std::string a = tail(widx[k - 1]), b = tail(widx[k]);
    const size_t m = std::min(a.size(), b.size());
    ASSERT_LE(a.compare(0, m, b, 0, m), 0) << k;
  }
  // agtb: unsigned big-endian words; equal starts and equal tails are false.
  unsigned char w2[16] = {0};
  w2[0] = 0x01;  // word 1 = 0x01 00.. ; word 2 = 0x00 .. 0xff
  w2[15] = 0xff;
  EXPECT_TRUE(agtb(w2, 1, 2, 2));
  EXPECT_FALSE(agtb(w2, 2, 1, 2));
  EXPECT_FALSE(agtb(w2, 1, 1, 2));
  unsigned char same[24];
  std::memset(same, 5, sizeof same);
  EXPECT_FALSE(agtb(same, 1, 2, 3));
  EXPECT_FALSE(agtb(same, 2, 1, 3));
}

TEST(Keynkey, RanksOfKeys) {
  struct Case {
    std::vector<int> keys, ranks;
  };
  const Case cases[] = {
      {{3, 5, 5, 9}, {1, 2, 3, 4}},
      {{30, 10, 20}, {3, 1, 2}},
      {{4}, {1}},
      {{2, 1, 1}, {3, 1, 2}},
  };
  for (const Case& c : cases) {
    std::vector<int> ranks(c.keys.size(), -1);
    keynkey(c.keys.data(), ranks.data(), int(c.keys.size()));
    EXPECT_EQ(ranks, c.ranks);
  }
  // Random keys: ranks are the inverse of the sort permutation, in both the
  // plain and the workspace forms.
  std::mt19937 rng(3);
  for (int trial = 0; trial < 50; ++trial) {
    const int n = 1 + int(rng() % 500);
    std::vector<int> keys(n);
    for (int& k : keys) k = int(rng() % 50);
    std::vector<int> p(n), ranks(n);
    sortix(n, keys.data(), p.data());
    keynkey(keys.data(), ranks.data(), n);
    for (int j = 1; j <= n; ++j) ASSERT_EQ(ranks[size_t(p[size_t(j) - 1]) - 1], j);
    std::vector<double> ws(static_cast<size_t>(n));  // n keys then n ranks, two per word
    velmor::Int32Slots view(ws.data());
    for (int j = 0; j < n; ++j) view.set(j, keys[size_t(j)]);
    keynkey(view, view + n, n);
    for (int j = 0; j < n; ++j) ASSERT_EQ(view.get(n + j), ranks[size_t(j)]);
  }
}
