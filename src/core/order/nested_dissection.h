// The nested dissection behind ordering codes 7 to 10: METIS's vertex
// separators split the graph of the sparse equations until the pieces are
// small, and approximate minimum degree orders each piece. METIS is the
// core's one outside library; only order/ includes its header.
#pragma once

#include <metis.h>

#include <cstdint>
#include <type_traits>

namespace eqorder {

// The graph is held in 32-bit integers, shared by METIS and the
// minimum-degree orderer.
static_assert(std::is_same<idx_t, std::int32_t>::value, "METIS must be built with 32-bit integers");

// Pieces of at most this many vertices are ordered by minimum degree: at
// that size it fills about as little as further dissection and takes a
// fraction of the time.
constexpr idx_t kDissectionLeaf = 32768;

// The routine that finds a vertex separator, with the arguments and return
// codes of METIS_ComputeVertexSeparator (nvtxs, xadj, adjncy, vwgt, options,
// sepsize, part: 0 and 1 for the two sides, 2 for the separator).
using SeparatorRoutine = int (*)(idx_t*, idx_t*, idx_t*, idx_t*, idx_t*, idx_t*, idx_t*);

// Replaces the routine (METIS_ComputeVertexSeparator at the start; null
// restores it) and returns the one before, so that the checks of its result
// can be tried on answers METIS does not give.
SeparatorRoutine set_vertex_separator(SeparatorRoutine f);

// Sets the largest piece ordered by minimum degree (kDissectionLeaf at the
// start; 0 restores it) and returns the one before, so that small graphs can
// be dissected in tests.
idx_t set_dissection_leaf(idx_t size);

}  // namespace eqorder
