// Layout of the work array for one iteration: the fixed regions at the top,
// the scratch regions below them and, from the bottom, the dense block and
// the sparse equation store. Words are counted from 1; a region at base b of
// size n occupies words b .. b+n-1. The two 32-bit integers of word w are
// pair w of store::Pairs over the integer view of the work array.
#pragma once

#include <cstdint>

#include "core/base/words.h"
#include "core/linalg/node_view.h"

namespace itr {

using i64 = std::int64_t;

struct Layout {
  i64 L = 0;      // wklen
  i64 b1 = 0;     // per known structure, written by the structure step
  i64 b2 = 0;     // per structure log-determinants
  i64 b3 = 0;     // derivative traces
  i64 b4 = 0;     // score vector
  i64 b5 = 0;     // packed work matrix of the update
  i64 b6 = 0;     // per structure work of the update
  i64 b7 = 0;     // lower bounds of type-8 parameters
  i64 b8 = 0;     // equation order (one pair per equation)
  i64 b9 = 0;     // working-variate map: pair i at word b9 + i - 2
  i64 b10 = 0;
  i64 lenwk = 0;  // LenWK
  i64 c1 = 0, c2 = 0, c3 = 0, c4 = 0;
  i64 top = 0;    // highest word of the free bottom area
};

// Minimum working length: max(nrow, max(5100, nwv(nwv+3)/2), neq, D), D
// the largest dimension of a structure with parameters and a positive model
// code (1 when none), replaced by D(D+1)/2 below 1000.
i64 lenwk_of(int nrow, int nwv, int neq, int nstruc, const int* struc, int lstruc);

// The top regions (b1 .. b10) for the given sizes.
void top_regions(Layout& lay, i64 wklen, int nainv, int nstruc, int ngamma, int neq);

// The scratch regions below b10 and TOP. P is the prediction count; the
// last known structure of storage type 7 adds max(its number, its rows)
// words. Returns false (fault 6 for the caller) when TOP <= 5 neq.
bool lower_regions(Layout& lay, int nrow, int nwv, int neq, int nstruc, const int* struc, int lstruc,
                   int P, int ntrt, int nainv, const int* lcainv);

// The sparse store laid in words 1 .. TOP.
struct Store {
  i64 ndense = 0;  // neqd(neqd+1)/2
  i64 issp = 0;    // first word of the node pairs
  i64 maxlx = 0;   // node capacity
  i64 lx = 0;      // last node in use
  i64 noff = 0;    // nodes below the per-equation places
};

// Sets the store to its start state: dense block cleared, nodes 1 .. LX+1
// empty rows (key 1, next -1) with value 0, the per-equation places filled
// with the equations' codes (submds(t) for the equations of term t, 0 when
// submds(t) < 1 or equals submod) and the place below them cleared.
// Returns false (fault 6) when TOP <= 5 NDENSE + neq.
bool setup_store(Store& st, double* work, velmor::Int32Slots iwork, i64 top, int neqd, int neq, int nfact,
                 const int* nlfact, const int* submds, int submod);

// Node pairs and values of the store as the builders take them.
inline velmor::Int32Slots node_pairs(velmor::Int32Slots iwork, const Store& st) {
  return iwork + 2 * (st.issp - 1);
}
inline double* node_values(double* work, const Store& st) { return work + st.ndense; }

}  // namespace itr
