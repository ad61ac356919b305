// Column counts of the Cholesky factor from the pattern, against the
// elimination of a dense boolean matrix.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "core/linalg/symbolic_count.h"

namespace {

// Counts by eliminating the boolean matrix in the order given.
std::vector<std::int64_t> dense_counts(int n, const std::vector<std::vector<char>>& a0, const std::vector<int>& order) {
  std::vector<std::vector<char>> a = a0;
  std::vector<char> done(std::size_t(n), 0);
  std::vector<std::int64_t> counts(std::size_t(n), 0);
  for (int v : order) {
    std::vector<int> nb;
    for (int u = 0; u < n; ++u)
      if (u != v && !done[std::size_t(u)] && a[std::size_t(v)][std::size_t(u)]) nb.push_back(u);
    counts[std::size_t(v)] = std::int64_t(nb.size());
    for (int x : nb)
      for (int y : nb) a[std::size_t(x)][std::size_t(y)] = 1;
    done[std::size_t(v)] = 1;
  }
  return counts;
}

}  // namespace

// Random patterns of several densities, each entry listed under one of its
// vertices or under both, with repeats and diagonals, in random orders.
TEST(SymbolicCount, MatchesDenseElimination) {
  std::mt19937 gen(2024);
  for (int trial = 0; trial < 60; ++trial) {
    const int n = std::uniform_int_distribution<int>(1, 70)(gen);
    const double density = std::uniform_real_distribution<double>(0.0, 0.2)(gen);
    std::vector<std::vector<char>> a(std::size_t(n), std::vector<char>(std::size_t(n), 0));
    std::vector<std::vector<std::int32_t>> lists(static_cast<std::size_t>(n));
    std::bernoulli_distribution entry(density), repeat(0.1);
    std::uniform_int_distribution<int> side(0, 2);
    for (int i = 0; i < n; ++i) {
      if (repeat(gen)) lists[std::size_t(i)].push_back(i);
      for (int j = 0; j < i; ++j) {
        if (!entry(gen)) continue;
        a[std::size_t(i)][std::size_t(j)] = a[std::size_t(j)][std::size_t(i)] = 1;
        const int s = side(gen);
        if (s != 1) lists[std::size_t(i)].push_back(j);
        if (s != 0) lists[std::size_t(j)].push_back(i);
        if (repeat(gen)) lists[std::size_t(i)].push_back(j);
      }
    }
    symbolic::Pattern p;
    p.n = n;
    p.start.push_back(0);
    for (int v = 0; v < n; ++v) {
      for (std::int32_t u : lists[std::size_t(v)]) p.adj.push_back(u);
      p.start.push_back(std::int64_t(p.adj.size()));
    }
    std::vector<int> order(static_cast<std::size_t>(n));
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), gen);
    const std::vector<std::int32_t> order32(order.begin(), order.end());
    EXPECT_EQ(symbolic::column_counts(p, order32), dense_counts(n, a, order)) << "trial " << trial;
  }
}
