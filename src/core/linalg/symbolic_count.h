// Column counts of a Cholesky factor from the pattern alone.
#pragma once

#include <cstdint>
#include <vector>

namespace symbolic {

// The pattern of a symmetric matrix of order n (vertices 0..n-1) as the
// neighbours of every vertex: those of v are adj[start[v]] ..
// adj[start[v+1]-1]. Each off-diagonal entry may be listed under one of its
// two vertices or under both; repeats and the diagonal are ignored.
struct Pattern {
  std::int64_t n = 0;
  std::vector<std::int64_t> start;  // n + 1
  std::vector<std::int32_t> adj;
};

// The entries below the diagonal in the factor's column of every vertex
// when the vertices are eliminated in the order `order` (order[k] the vertex
// eliminated k-th), no entry cancelling: counts[v] for vertex v. Through the
// elimination tree and the row subtrees, in time proportional to the
// factor's entries and memory of a few integers per vertex and entry of the
// pattern. Throws std::bad_alloc.
std::vector<std::int64_t> column_counts(const Pattern& p, const std::vector<std::int32_t>& order);

}  // namespace symbolic
