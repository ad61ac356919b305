// Working variates of direct-product structures and residual sections: for a
// block v of N values indexed by the direct product V = V(s1) x ... x V(sX)
// (the last index fastest), the elements of (dV/dtheta) V^-1 v for every
// parameter theta of the structures, written into the lists o+1 .. o+N under
// theta's working-variate number. Since (dV/dtheta) V^-1 = I x .. x
// (dV(sk)/dtheta) V(sk)^-1 x .. x I, the block is multiplied by the inverse of
// the one structure sk that owns theta along its index, then by its
// derivative. Along sk the block is an inner x d(sk) x outer array, inner
// and outer the products of the dimensions after and before sk.
//
// Structure records are read by field (struc_records.h): 1 dimension d,
// 2 parameter count, 3 model code, 4 gamma position f of the first
// parameter, 5 parameters before a trailing scale, 6 the factors of an XFA
// structure (model 15), 7 its variables with zero specific variance
// (positive: its factor equations are in the equations), 15 the value 2 for
// a structure whose parameters act on the second half of its dimension.
// Lists and the working-variate map as in wv_lists.h and wv_random_terms.h.
#pragma once

#include <cstdint>

#include "core/ai/wv_nodes.h"
#include "core/base/words.h"

// Faults of the structure working variates.
constexpr int kFaultStructureBase = 2000;         // + structure: shapes that do not fit
constexpr int kFaultXfaRebuild = 2015;            // XFA rebuild with no XFA structure on the other side
constexpr int kFaultNoResidualParameters = 2111;  // multivariate residual structure without parameters

// The working variates of one block (see the file comment).
//   nodes, o   the lists o+1 .. o+N of nodes (their heads exist).
//   LAST, MAXNODE   last node in use (in/out) and capacity (capped to
//              wv::kMaxNode); a parameter starts only when N nodes are free.
//   N, s1, X   the block size, the first structure and the structure count.
//   v          the block (N reals).
//   rebuild    bit 1: the variables with zero specific variance of an XFA
//              structure at the other end are rebuilt from its factors
//              before a general derivative product.
//   gamma, parmap, strucmap, wvmap   parameters, request triples and the
//              working-variate map.
//   W          the real storage of the formed structures.
//   row, cols  row_room reals and integers (mode A: the largest dimension
//              plus 1; mode B: N); the integer slice has the same room.
//   B1, B2     block_room reals each (at least N).
//   ntrt, mode mode < 1: mode A (every structure as above); mode >= 1:
//              mode B, a multivariate residual of ntrt traits per record:
//              v is multiplied by each record's inverse residual block (rows
//              from q7vxxm with pattab and patidx, no weights, the block's
//              groups from 1) and the trait structure s1 + 1, unstructured,
//              takes the derivative.
//   w          mode A selector: w < 0 passes over XFA structures with
//              factor equations, w >= 0 takes only those.
// Faults: 6 (lists or scratch short), 2000 + s (structure s does not fit the
// block: dimensions, parameter counts or a missing matrix address), 2015
// (" XFA x G WV error in WVR"), 2111, and those of the row products.
// Returns 0, or 1 on failure (lists already extended stay).
int q7vwvr(wv::Nodes nodes, const std::int64_t& o, std::int64_t& LAST, const std::int64_t& MAXNODE,
           const std::int64_t& N, const int& s1, const double* v, const int& rebuild,
           const double* gamma, const std::int64_t* parmap, const std::int64_t* strucmap,
           velmor::Int32Slots wvmap, const int& X, const int* struc, const int& lstruc,
           const double* W, double* row, double* B1, double* B2, int* cols,
           const std::int64_t& row_room, const std::int64_t& block_room, const int& ntrt,
           const int& mode, velmor::Int64Slots pattab, velmor::Int32Slots patidx, const int& w,
           const int* lcainv, const double* ainv, const int* llainv, int* slice, int& ifault);

// The derivative products of a structure whose derivatives are elementary,
// for the inner x c x outer block U that already holds V^-1 v along the
// structure's index: the element of U at (i, h, l) belongs to list
// o + i + inner (h-1) + inner c (l-1). Parameter a of the structure has the
// working-variate number wvpair.first(a) (wvpair: the map from the pair of
// the structure's first parameter); parameters are in packed lower-triangle
// order for model codes 9 and 11, row order otherwise.
//   model  9 unstructured (dV/ds_hj = E_hj + E_jh); 11 V = L D L' held packed
//          at `address` of W (D on the diagonal, the unit factor L below it);
//          any other code a diagonal (one parameter per row; a scale when
//          c = 1).
//   q      c + 1 reals of scratch (model 11).
//   sw     bit 1: U is negated and only rows c/2+1 .. c take part, numbered
//          from 1 as a structure of their own.
// Before each parameter the nodes it can add (one per list it touches) are
// checked against MAXNODE. Faults: 6, also when LAST reaches MAXNODE.
// Returns 0, or 1 on a fault.
int q7vwvu(wv::Nodes nodes, const std::int64_t& o, std::int64_t& LAST, const std::int64_t& MAXNODE,
           velmor::Int32Slots wvpair, const std::int64_t& inner, const int& c,
           const std::int64_t& outer, double* U, const int& model, const double* W,
           const std::int64_t& address, double* q, const int& sw, int& ifault);
