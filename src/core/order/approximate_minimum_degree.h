// A fast minimum-degree elimination order: approximate external degrees on
// a quotient graph of elements and supervariables. Orders the subgraphs
// that nested dissection leaves below its separators.
#pragma once

#include <cstdint>
#include <vector>

namespace eqorder {

// Elimination order of the symmetric graph (xadj, adjncy): 0-based
// compressed adjacency, vertex v's neighbours in adjncy[xadj[v] .. xadj[v+1]).
// order[k] is the vertex eliminated k-th (order is resized to n).
// The graph need not be clean: self-loops, repeated neighbours, neighbours
// outside [0, n) and neighbours listed in one direction only are tolerated
// (the last are taken in both directions). Rows of degree above
// max(16, 10 sqrt(n)) are left out of the elimination and ordered last.
void approximate_minimum_degree(std::int32_t n, const std::int32_t* xadj, const std::int32_t* adjncy,
                                std::vector<std::int32_t>& order);

}  // namespace eqorder
