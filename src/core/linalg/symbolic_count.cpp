// Column counts of a Cholesky factor from the pattern alone.
// Routines: column_counts.
#include "core/linalg/symbolic_count.h"

#include <algorithm>

namespace symbolic {

std::vector<std::int64_t> column_counts(const Pattern& p, const std::vector<std::int32_t>& order) {
  using i64 = std::int64_t;
  const i64 n = p.n;
  std::vector<std::int32_t> rank(std::size_t(n), 0);
  for (i64 k = 0; k < n; ++k) rank[std::size_t(order[std::size_t(k)])] = std::int32_t(k);
  // The entries of vertex i towards the vertices eliminated before it, from
  // either side of the pattern.
  std::vector<i64> first(std::size_t(n) + 1, 0);
  for (i64 v = 0; v < n; ++v)
    for (i64 q = p.start[std::size_t(v)]; q < p.start[std::size_t(v) + 1]; ++q) {
      const std::int32_t u = p.adj[std::size_t(q)];
      if (u == v) continue;
      ++first[std::size_t(rank[std::size_t(u)] > rank[std::size_t(v)] ? u : v) + 1];
    }
  for (i64 v = 0; v < n; ++v) first[std::size_t(v) + 1] += first[std::size_t(v)];
  std::vector<std::int32_t> earlier(std::size_t(first[std::size_t(n)]));
  {
    std::vector<i64> at(first.begin(), first.end() - 1);
    for (i64 v = 0; v < n; ++v)
      for (i64 q = p.start[std::size_t(v)]; q < p.start[std::size_t(v) + 1]; ++q) {
        const std::int32_t u = p.adj[std::size_t(q)];
        if (u == v) continue;
        const bool later = rank[std::size_t(u)] > rank[std::size_t(v)];
        earlier[std::size_t(at[std::size_t(later ? u : v)]++)] = std::int32_t(later ? v : u);
      }
  }
  // The elimination tree, with path compression through the ancestors.
  std::vector<std::int32_t> parent(std::size_t(n), -1), ancestor(std::size_t(n), -1);
  for (i64 k = 0; k < n; ++k) {
    const std::int32_t i = order[std::size_t(k)];
    for (i64 q = first[std::size_t(i)]; q < first[std::size_t(i) + 1]; ++q) {
      std::int32_t r = earlier[std::size_t(q)];
      while (ancestor[std::size_t(r)] != -1 && ancestor[std::size_t(r)] != i) {
        const std::int32_t next = ancestor[std::size_t(r)];
        ancestor[std::size_t(r)] = i;
        r = next;
      }
      if (ancestor[std::size_t(r)] == -1) {
        ancestor[std::size_t(r)] = i;
        parent[std::size_t(r)] = i;
      }
    }
  }
  // Row i of the factor is the subtree of the tree below i spanned by the
  // paths from its entries up to i: each vertex met once counts i.
  std::vector<std::int64_t> counts(std::size_t(n), 0);
  std::vector<std::int32_t>& mark = ancestor;
  std::fill(mark.begin(), mark.end(), -1);
  for (i64 k = 0; k < n; ++k) {
    const std::int32_t i = order[std::size_t(k)];
    mark[std::size_t(i)] = i;
    for (i64 q = first[std::size_t(i)]; q < first[std::size_t(i) + 1]; ++q) {
      for (std::int32_t r = earlier[std::size_t(q)]; r != -1 && mark[std::size_t(r)] != i; r = parent[std::size_t(r)]) {
        mark[std::size_t(r)] = i;
        ++counts[std::size_t(r)];
      }
    }
  }
  return counts;
}

}  // namespace symbolic
