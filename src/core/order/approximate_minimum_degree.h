// The project's own minimum-degree elimination order: approximate external
// degrees on a quotient graph of elements and supervariables. The nested
// dissection compares it with AMD's order of a whole graph whose factor is
// sparse, and takes it where its elimination takes less work (its ties
// break better on 2-D grids).
#pragma once

#include <cstdint>
#include <vector>

namespace eqorder {

// Elimination order of the symmetric graph (xadj, adjncy): 0-based
// compressed adjacency, vertex v's neighbours in adjncy[xadj[v] .. xadj[v+1]).
// order[k] is the vertex eliminated k-th (order is resized to n).
// The graph need not be clean: self-loops, repeated neighbours, neighbours
// outside [0, n) and neighbours listed in one direction only are tolerated
// (the last are taken in both directions); each edge is held once in each
// direction however often it is listed. Rows of degree above
// max(16, 10 sqrt(n)) are left out of the elimination and ordered last.
// `room` is the room beyond the lists, in integers (below 0: a fifth of the
// lists' length and n + 1; at least n + 1 is taken); when it is used up the
// lists are compacted, which changes nothing but the time.
void approximate_minimum_degree(std::int32_t n, const std::int32_t* xadj, const std::int32_t* adjncy,
                                std::vector<std::int32_t>& order, std::int64_t room = -1);

}  // namespace eqorder
