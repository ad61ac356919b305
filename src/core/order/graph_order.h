// The fill-reducing order of ordering codes 7 to 10 for a symmetric matrix
// that is not in the equation store: the same nested dissection and
// minimum-degree choice (nested_dissection.h) applied to a plain graph.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace eqorder {

// Elimination order of the symmetric graph (xadj, adjncy) of n vertices:
// 0-based compressed adjacency with both directions of every edge listed,
// every neighbour in [0, n), no self-loops. order[k] is the vertex
// eliminated k-th (order is resized to n). Returns an empty string, or the
// message of a failure of the partitioner or of minimum degree (order is
// then the identity). Throws std::bad_alloc.
std::string graph_order(std::int32_t n, const std::int32_t* xadj, const std::int32_t* adjncy,
                        std::vector<std::int32_t>& order);

}  // namespace eqorder
