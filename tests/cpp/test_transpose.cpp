/*
 * Checks trans, which transposes a column-major m x n matrix in place, on small worked cases, on
 * all shapes up to 40 x 40 against a separate copy, and on one long 3-row matrix.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "core/base/transpose.h"

TEST(Transpose, WorkedExamples) {
  std::vector<double> a(12);
  for (int k = 0; k < 12; ++k) a[size_t(k)] = k + 1;
  // Starts nonzero so that the 0 expected below must come from the call.
  int iok = 9;
  trans(a.data(), 3, 4, 12, iok);
  EXPECT_EQ(iok, 0);
  EXPECT_EQ(a, (std::vector<double>{1, 4, 7, 10, 2, 5, 8, 11, 3, 6, 9, 12}));

  std::vector<double> b = {1, 2, 3, 4, 5};
  trans(b.data(), 1, 5, 5, iok);
  EXPECT_EQ(iok, 0);
  EXPECT_EQ(b, (std::vector<double>{1, 2, 3, 4, 5}));
  trans(b.data(), 5, 1, 5, iok);
  EXPECT_EQ(iok, 0);

  std::vector<double> c(12, 0.0);
  for (int k = 0; k < 12; ++k) c[size_t(k)] = k;
  const std::vector<double> c0 = c;
  // Length 11 disagrees with 3 * 4 = 12: the call must report -1 and leave the array untouched.
  trans(c.data(), 3, 4, 11, iok);
  EXPECT_EQ(iok, -1);
  EXPECT_EQ(c, c0);

  std::vector<double> s = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  trans(s.data(), 3, 3, 9, iok);
  EXPECT_EQ(iok, 0);
  EXPECT_EQ(s, (std::vector<double>{1, 4, 7, 2, 5, 8, 3, 6, 9}));
}

TEST(Transpose, RandomShapesAgainstNaiveCopy) {
  std::mt19937 rng(5);
  for (int m = 1; m <= 40; ++m) {
    for (int n = 1; n <= 40; ++n) {
      std::vector<double> a(size_t(m * n));
      for (double& x : a) x = double(rng() % 1000) - 500;
      std::vector<double> expect(a.size());
      // For 3 x 4, element (1, 2) moves from 1 + 2 * 3 = 7 to 2 + 1 * 4 = 6.
      for (int i = 0; i < m; ++i)
        for (int j = 0; j < n; ++j) expect[size_t(j + i * n)] = a[size_t(i + j * m)];
      int iok = 7;
      trans(a.data(), m, n, m * n, iok);
      ASSERT_EQ(iok, 0) << m << "x" << n;
      ASSERT_EQ(a, expect) << m << "x" << n;
    }
  }
  // A long design-triplet shape.
  const int S = 100003;
  std::vector<double> t(3 * size_t(S));
  for (size_t k = 0; k < t.size(); ++k) t[k] = double(k);
  int iok = 1;
  trans(t.data(), 3, S, 3 * S, iok);
  ASSERT_EQ(iok, 0);
  // Each value was its own old index, c + 3 * r; sampling every 997th column keeps the check
  // short.
  for (int r = 0; r < S; r += 997)
    for (int c = 0; c < 3; ++c) ASSERT_EQ(t[size_t(r + c * S)], double(c + 3 * r));
}
