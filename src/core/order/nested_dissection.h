// The nested dissection behind ordering codes 7 to 10: METIS's vertex
// separators split the graph of the sparse equations until the pieces are
// small, and minimum degree (SuiteSparse's AMD) orders each piece. METIS and
// AMD are the core's outside libraries; only order/ includes their headers.
#pragma once

#include <metis.h>

#include "core/order/minimum_degree.h"

#include <cstdint>
#include <type_traits>

namespace eqorder {

// The graph is held in 32-bit integers, shared by METIS and the
// minimum-degree orderer.
static_assert(std::is_same<idx_t, std::int32_t>::value, "METIS must be built with 32-bit integers");

// Pieces of more than kDissectionLeaf vertices are split by a vertex
// separator. A smaller piece is ordered by minimum degree, unless it has
// more than kSmallestSplit vertices and minimum degree's factor of it holds
// more than kFactorEntriesPerVertex entries per vertex below the diagonal:
// then METIS_NodeND orders the piece. The whole graph is first tried the
// same way: minimum degree's order of it is taken when its factor has at
// most kFactorEntriesPerVertex entries per vertex (a 2-D grid of 10^5
// points), as such a factor is cheap however it is ordered (of AMD's order
// and the project's own, the one whose elimination takes fewer
// multiply-adds). Otherwise the dissection's order is compared with it at
// the end, and again the one of fewer multiply-adds is taken.
constexpr idx_t kDissectionLeaf = 32768;
constexpr idx_t kSmallestSplit = 2048;
constexpr idx_t kFactorEntriesPerVertex = 32;

// The routine that finds a vertex separator, with the arguments and return
// codes of METIS_ComputeVertexSeparator (nvtxs, xadj, adjncy, vwgt, options,
// sepsize, part: 0 and 1 for the two sides, 2 for the separator).
using SeparatorRoutine = int (*)(idx_t*, idx_t*, idx_t*, idx_t*, idx_t*, idx_t*, idx_t*);

// Replaces the routine (METIS_ComputeVertexSeparator at the start; null
// restores it) and returns the one before, so that the checks of its result
// can be tried on answers METIS does not give.
SeparatorRoutine set_vertex_separator(SeparatorRoutine f);

// The routine that orders a piece by nested dissection, with the arguments
// and return codes of METIS_NodeND (nvtxs, xadj, adjncy, vwgt, options,
// perm, iperm), and its replacement as above.
using NodeNDRoutine = int (*)(idx_t*, idx_t*, idx_t*, idx_t*, idx_t*, idx_t*, idx_t*);
NodeNDRoutine set_piece_dissection(NodeNDRoutine f);

// The settings of the dissection that tests and benches change: the size
// above which pieces are always split, and whether the whole graph's
// dissection is compared with its minimum-degree order at the end.
struct DissectionSettings {
  idx_t leaf = kDissectionLeaf;
  bool compare = true;
};

// Replaces the settings and returns the ones before, which restore them
// exactly; a leaf of 0 or less stands for kDissectionLeaf.
DissectionSettings set_dissection_settings(DissectionSettings s);
DissectionSettings dissection_settings();

// The routine that orders the whole graph and the pieces by minimum degree
// (library_minimum_degree at the start; null restores it), and its
// replacement as above.
MinimumDegreeRoutine set_minimum_degree(MinimumDegreeRoutine f);

// Sets the size above which pieces are always split, so that small graphs
// can be dissected, while it lives, and puts the settings before back when
// it ends. With a size set here (above 0) the whole graph's dissection is
// kept without the comparison unless `compare`; a size of 0 is the default
// settings.
class DissectionLeaf {
 public:
  explicit DissectionLeaf(idx_t size, bool compare = false)
      : before_(set_dissection_settings({size > 0 ? size : kDissectionLeaf, size <= 0 || compare})) {}
  ~DissectionLeaf() { set_dissection_settings(before_); }
  DissectionLeaf(const DissectionLeaf&) = delete;
  DissectionLeaf& operator=(const DissectionLeaf&) = delete;

 private:
  DissectionSettings before_;
};

}  // namespace eqorder
