// Scores of the variance parameters of the random terms (the G side): the
// trace part 1/2 [tr(G^-1 dG/dtheta G^-1 X) - tr(G^-1 dG/dtheta)] of every
// parameter, X the term's block of the inverse coefficient matrix and G the
// term's variance structure, the direct product of its structures (the
// first varying slowest over the term's levels). The part in the solutions
// is added by the iteration from the scale parameter's row of the AI matrix.
//
// A term is reduced to one structure at a time: a simple variance component
// and a scaled identity in closed form from vcoeff; a one-structure term or
// a two-structure term with one parameterless structure through the folded
// matrix of the score kernels (score_kernels.h); any other direct product
// (at most five structures) through q7vsca (one-parameter structures) and
// q7vscb (the folded matrix of a structure with more parameters).
//
// Conventions (arrays counted from one, maps, inverse elements) as in
// score_kernels.h. The derivative-trace vector y holds, per gamma position,
// tr(G_t^-1 dG_t/dtheta) of the structure t the parameter belongs to, one
// copy of it; for a known matrix per level (1/scale).
#pragma once

#include <cstdint>

#include "core/base/words.h"

// Faults of the G scores (besides those of the kernels): 3000 + term number
// (kGScoreTermFault + i) for a term that cannot be scored or whose scratch
// is too small; 3100 + dimension for a failed fold of a direct product.
constexpr int kGScoreTermFault = 3000;
constexpr int kGScoreFoldFault = 3100;
// An extended factor-analytic structure with a zero specific variance in a
// direct product: its score pieces are not formed here.
constexpr int kGScoreXfaZeroPsi = 3124;
// Room of the level counters of a direct product.
constexpr int kMaxProductStructures = 5;

// True for an extended factor-analytic structure (record rec) with a zero
// specific variance: a count of such variables in field 7, or one of its
// first p parameters (the specific variances) exactly 0 in gamma.
bool xfa_zero_psi(const int* rec, const double* gamma);

// Adds the trace part of the score of every random-term parameter to score
// (one element per working variate; nothing is stored over). The arguments,
// in order:
//   W, wroom        the folded matrix: W holds wroom words (checked; it must
//                   not overlap the dense block, the inverse rows or y)
//   wvmap, score    the working-variate map and the score vector
//   nfact, nlfact, submds, submod   the terms, their levels, the submodel of
//                   each and the submodel fitted (a term of another one is
//                   passed over, its levels still counted)
//   gamma, tyfact, vcoeff           parameters, address codes of the terms
//                   (below 1 none; 1..10000 a simple component gamma(tyfact);
//                   nstr * 10000 + s a direct product of structures s ..),
//                   the diagonal of C^-1 by equation (rebuilt for the
//                   equations of XFA variables with zero specific variance)
//   neq
//   parmap, strucmap, struc, lstruc, nstruc   the formed structures
//   order           the equation-order pairs (first integer of pair e 0: an
//                   equation passed over by the XFA corrections)
//   WK              the work array: dense block from word 1, node k's value at
//                   word NDENSE + k, and the structure forms the maps address;
//                   the inverse rows of an XFA term with zero specific
//                   variances are rebuilt in place (q7vscy)
//   neqd, NDENSE
//   nodestart       not read
//   o, pairs        the row ends (second integer of pair o + e) and the
//                   store's pair array
//   y               the derivative-trace vector (by gamma position)
//   X, LWK          the transformed-matrix scratch and its capacity in words
//   unused26, unused28, unused34, unused35   not read: the structure rows,
//                   cursors and product rows get room of their own
//   wroom           (the room of W, above)
//   nainv, lcainv, ainv, llainv   the known structures
//   progress        trace lines on unit when odd
//   IFAIL           fault code, 0 on entry
// Returns 0, or 1 with IFAIL set: 3000 + term for a term whose levels do not
// match its structures or run past neq, a scored structure without
// parameter, W or X too small, or a direct product of more than five
// structures; for an extended factor-analytic structure with a zero
// specific variance the folded matrix is corrected (q7vscx) and the inverse
// elements of those variables are rebuilt from the factors' (q7vscy)
// before it is scored: 3015 from the correction, 3124 when it fails
// otherwise; the codes of the kernels; 6 when the
// scratch of its own cannot be had. On the general product path a failure
// also stores "Failed in New (June 2012) routine calculating Scores" (error)
// and a warning asking to report it.
int q7vscg(double* W, velmor::Int32Slots wvmap, double* score, const int& nfact, const int* nlfact,
           const int* submds, const int& submod, const double* gamma, const int* tyfact,
           double* vcoeff, const int& neq, const std::int64_t* parmap,
           const std::int64_t* strucmap, const int* struc, const int& lstruc, const int& nstruc,
           velmor::Int32Slots order, double* WK, const int& neqd, const std::int64_t& NDENSE,
           const std::int64_t& nodestart, const std::int64_t& o, velmor::Int32Slots pairs,
           const double* y, double* X, const void* unused26, const std::int64_t& LWK,
           const void* unused28, const std::int64_t& wroom, const int& nainv, const int* lcainv,
           const double* ainv, const int* llainv, const void* unused34, const void* unused35,
           const int& progress, int& IFAIL, const int& unit);

// One-parameter structure j (1..nstr) of the direct product of the nstr
// structures from record strec (structure-map entries from smap) over the
// term whose equations follow equation off + 1: S = 1/2 tr(K X), K the
// product of the other structures' inverses with the score form of the
// parameter (pmap: its parameter-map entry, second triple; aux 1 when the
// parameter is the structure's own scale) in place j. Rows of K are built
// one at a time in odometer order, the last structure fastest. rowval,
// rowcol: N + sum of the dimensions entries (N the product of the
// dimensions), the product row first, then each structure's row; cursor:
// the sum of the dimensions. Each structure's rows come with its own record
// and model code. W, scale and the start word are not read. Returns 0, or 1
// with IFAIL 3125 (unless already set) when a row cannot be served or there
// are more than five structures.
int q7vsca(const int& j, const int& nstr, const int& off, const void* W, const double* WK,
           const int& neqd, const std::int64_t& NDENSE, const std::int64_t& nodestart,
           const double& scale, double& S, const int* strec, const int& lstruc,
           const std::int64_t* smap, const std::int64_t* pmap, const int& aux, double* rowval,
           int* rowcol, const int& nainv, int* cursor, const std::int64_t& o,
           velmor::Int32Slots pairs, const int* lcainv, const double* ainv, const int* llainv,
           int& IFAIL, const int& progress, const int& unit);

// The folded matrix M_j (packed, order d_j) of structure j of the direct
// product into W: M_j(a, b) = sum over the level pairs (l, l') of the other
// structures of [product of their inverses](l, l') X((l, a), (l', b)); for a
// diagonal structure (model code 8) only the diagonal is formed. Scratch as
// for q7vsca. After every row of another structure the first integer of the
// working-variate map must be what it was at entry ("Workspace overflow in
// Q7VSCB", error). scale and the start word are not read. Returns 0, or 1
// with IFAIL 3100 + d_j (unless already set).
int q7vscb(const int& j, const int& nstr, const int& off, double* W, const double* WK,
           const int& neqd, const std::int64_t& NDENSE, const std::int64_t& nodestart,
           const double& scale, const int* strec, const int& lstruc, const std::int64_t* smap,
           double* rowval, int* rowcol, const int& nainv, int* cursor, const std::int64_t& o,
           velmor::Int32Slots pairs, const int* lcainv, const double* ainv, const int* llainv,
           velmor::Int32Slots wvmap, int& IFAIL, const int& progress, const int& unit);
