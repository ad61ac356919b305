// The minimum-degree orders of the nested dissection: SuiteSparse's AMD
// (amd_order) and the project's own approximate minimum degree, behind one
// signature, so that the dissection, its tests and the bench can choose.
#pragma once

#include <cstdint>
#include <vector>

namespace eqorder {

enum class MinimumDegree { Done, OutOfMemory, BadInput };

// Elimination order of the symmetric graph (xadj, adjncy): 0-based
// compressed adjacency with both directions of every edge listed, xadj[0]
// = 0, every neighbour in [0, n) (self-loops and repeats are allowed).
// order[k] is the vertex eliminated k-th (order is resized to n). Rows of
// degree above max(16, 10 sqrt(n)) are ordered last.
using MinimumDegreeRoutine = MinimumDegree (*)(std::int32_t n, const std::int32_t* xadj,
                                               const std::int32_t* adjncy, std::vector<std::int32_t>& order);

// SuiteSparse's AMD with its default settings.
MinimumDegree library_minimum_degree(std::int32_t n, const std::int32_t* xadj, const std::int32_t* adjncy,
                                     std::vector<std::int32_t>& order);

// The project's own approximate minimum degree (approximate_minimum_degree.h).
MinimumDegree own_minimum_degree(std::int32_t n, const std::int32_t* xadj, const std::int32_t* adjncy,
                                 std::vector<std::int32_t>& order);

}  // namespace eqorder
