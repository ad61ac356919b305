// The nested dissection behind ordering codes 7 to 10: METIS_NodeND on the
// graph of the sparse equations. METIS is the core's one outside library;
// only order/ includes its header.
#pragma once

#include <metis.h>

namespace eqorder {

// The routine q7vmetis calls, with the arguments and return codes of
// METIS_NodeND (nvtxs, xadj, adjncy, vwgt, options, perm, iperm).
using NodeNDRoutine = int (*)(idx_t*, idx_t*, idx_t*, idx_t*, idx_t*, idx_t*, idx_t*);

// Replaces the routine (METIS_NodeND at the start; null restores it) and
// returns the one before, so that the checks of its result can be tried on
// answers METIS does not give.
NodeNDRoutine set_nested_dissection(NodeNDRoutine f);

}  // namespace eqorder
