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

// SuiteSparse's AMD with its default settings. A graph equal to the one
// last given to remember_minimum_degree takes the order remembered for it
// (AMD's result on the same graph); every call forgets it.
MinimumDegree library_minimum_degree(std::int32_t n, const std::int32_t* xadj, const std::int32_t* adjncy,
                                     std::vector<std::int32_t>& order);

// The project's own approximate minimum degree (approximate_minimum_degree.h).
MinimumDegree own_minimum_degree(std::int32_t n, const std::int32_t* xadj, const std::int32_t* adjncy,
                                 std::vector<std::int32_t>& order);

// Keeps AMD's order of the graph (xadj, adjncy) of n vertices, which the
// next call of library_minimum_degree on an equal graph returns instead of
// ordering it again: a known matrix's log-determinant and the fit's
// equation order meet the same graph when the known matrix alone makes the
// sparse equations. Graphs below 2,048 vertices are not kept (their order
// is cheap), nor any when their copy cannot be allocated.
void remember_minimum_degree(std::int32_t n, const std::int32_t* xadj, const std::int32_t* adjncy,
                             const std::vector<std::int32_t>& order) noexcept;

// Forgets the remembered order (the end of a fit: it serves only the fit that
// kept it).
void forget_minimum_degree() noexcept;

// Whether an order is remembered (for tests).
bool minimum_degree_remembered();

}  // namespace eqorder
