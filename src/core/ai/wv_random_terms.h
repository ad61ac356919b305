// Working variates of the random terms: for every term with a G structure,
// its part of log|G| added into the log-likelihood and, for every variance
// parameter theta of the term, the elements of (dG/dtheta) G^-1 u (u the
// term's solutions) written into the equation lists under theta's
// working-variate number.
//
// Term table: tyfact(t) <= 0 no G structure; 1..10000 a scaled identity whose
// parameter is at gamma position tyfact(t); above 10000, X * 10000 + s1: the
// direct product of structures s1 .. s1+X-1, the last index fastest. The
// equations of term t follow those of the terms before it from equation 2 on
// (equation 1 the response). Arrays are counted from one (element k of a
// pointer argument is p[k-1]); the working-variate map is read as pairs, the
// first integer of pair g the working-variate number of parameter g (0: none,
// and then nothing is written for it).
#pragma once

#include <cstdint>

#include "core/ai/wv_nodes.h"
#include "core/base/words.h"

// Faults of the random-term working variates.
constexpr int kFaultTermBase = 3000;  // + term: its equations or structures do not fit the tables
constexpr int kFaultXfaTerm = 3020;   // an XFA term that cannot be handled

// The working variates of the random terms (see the file comment).
//   area       the node array of the equation lists: heads 1..H (zeroed by
//              the caller), overflow nodes after them.
//   LAST       out: set to H, raised by every new node.
//   MAXNODE    node capacity of area (capped to wv::kMaxNode).
//   wvmap      the working-variate map.
//   nfact, nlfact, submds, submod   the term table; a term with submds > 0
//              other than submod is skipped (its equations still counted).
//   gamma, tyfact   parameters and term codes.
//   solutions  the solutions by equation (at least H of them).
//   H          heads: one per equation that owns a list.
//   struc, lstruc, nstruc   structure records.
//   W          the real storage of the formed structures.
//   loglik     log|G| of every term is added: noeff(t) ln|g| for a scaled
//              identity, the per-structure log-determinants (strucld) times
//              their replicate counts for a direct product, with the rank
//              deficiency of a known matrix (fifth word of its lcainv entry)
//              taken into account.
//   row, block, region, cols   scratch of the products: row reals and cols
//              integers (row_room each, at least the largest dimension of a
//              term plus 1), block and region reals (block_room each, at
//              least the equations of a term).
//   parmap, strucmap   request triples of the formed structures.
//   lcainv, ainv, llainv, slice   known structures and the row server's
//              integers.
//   xfaflag    bit 1: the equations hold XFA factor equations.
// XFA terms (bit 1 of xfaflag, the XFA structure with f7 > 0 first or last
// of the product): the zero-specific-variance variables' solutions are first
// replaced by their product with the partner structure (solved against A^-1
// by q7vwvq for a known relationship matrix), the XFA structure's working
// variates formed, the variables' solutions rebuilt from the factors, then
// the other structures' working variates formed; log|G| loses the partner's
// share of the folded variables.
// Faults: 6 when the lists or the scratch run short (also the fill of
// q7vwvq); 3000 + t when term t's equations pass H or its structures are not
// in the table; 3020 for an XFA structure in the middle of a three-way term
// ("XFA component MUST be first or last", "in 3 way structure") or a known
// matrix in the middle of a three-way XFA term ("NRM/GRM term must be last
// in XFA.S.GRM structure"); faults of the products as set there. Returns 0,
// or 1 on failure (lists written before it stay).
//   solutions  written for XFA terms as above.
int q7vwvg(wv::Nodes area, std::int64_t& LAST, const std::int64_t& MAXNODE, velmor::Int32Slots wvmap,
           const int& nfact, const int* nlfact, const int* submds, const int& submod,
           const double* gamma, const int* tyfact, double* solutions, const std::int64_t& H,
           const int* struc, const int& lstruc, const int& nstruc, const double* W, double& loglik,
           const int* noeff, const double* strucld, double* row, double* block, double* region,
           int* cols, const std::int64_t& row_room, const std::int64_t& block_room,
           const std::int64_t* parmap, const std::int64_t* strucmap, const int* lcainv,
           const double* ainv, const int* llainv, int* slice, const int& xfaflag, int& ifault);
