// Working-variate lists: the insert-or-add of one element into a node list,
// a design row times the equation lists added into a record list, and the
// block helpers of extended factor-analytic (XFA) terms.
//
// A node array (wv_nodes.h) holds H head nodes, 1..H, one per list, then
// the overflow nodes up to LAST, the last node in use. A list is linked from
// its head in strictly ascending key order (keys are working-variate numbers,
// 1 and up); its head holds the smallest key, key 0 in a head marks an empty
// list. New nodes are always LAST + 1, and no node is freed within a build.
// A hint is a node index from which a search may start instead of the head;
// 0 (or below) is no hint.
//
// Blocks are arrays of reals counted from one, the first index fastest:
// element (i, c, l) of an M by C by NOUT block B is B[(i-1) + M(c-1) + MC(l-1)].
#pragma once

#include <cstdint>

#include "core/ai/wv_nodes.h"
#include "core/base/words.h"

namespace wv {

// The node capacity that a 32-bit link can reach: MAXNODE, at most kMaxNode.
inline i64 capped(i64 maxnode) { return maxnode < kMaxNode ? maxnode : kMaxNode; }

}  // namespace wv

// Inserts (key, value) into the list headed by node head, or adds value to
// the node that holds key. The search starts at the hint node when hint > 0
// and key is not below the hint's key, else at the head; with hint > 0 on
// entry, hint ends at the node that holds key (hint <= 0 is left as it is).
// An insertion before a node moves that node's content to LAST + 1, so heads
// never move. At most one node is added (LAST raised by one).
// No capacity check is made: the caller checks LAST + 1 <= MAXNODE before
// every call (the fourth argument is not read). key >= 1.
void q7vwvs(wv::Nodes W, std::int64_t& LAST, std::int64_t& hint, const void* unused_maxnode,
            const std::int64_t& head, const int& key, const double& value);

// Adds x times the equation list of every equation of a design row into the
// target list headed by node head of W: for the entries i = s+1, s+2, ...
// while the equation number e(i) is above 1, each node (k, v) of source list
// e(i) is inserted-or-added as (k, coef(i) v), zero products included, with
// the hint rules of q7vwvs. Nothing is done when e(s+1) <= 1.
//   coef, eq   the design store's coefficients and equation numbers, entry i
//              at coef[i-1] and eq.get(i-1); every e(i) >= 2 of the row names
//              a head of source.
//   MAXNODE    the target's capacity: a node is never added beyond it.
// Returns 0, or 1 when a product needed a node beyond MAXNODE (nothing was
// written for it; the products before it stay added, and the caller sets
// fault 6).
int q7vwvz(wv::Nodes W, const std::int64_t& head, std::int64_t& hint, std::int64_t& LAST,
           const std::int64_t& MAXNODE, const double* coef, velmor::Int32Slots eq, wv::Nodes source,
           const int& s);

// Rebuilds the variables with zero specific variance of an XFA block from
// its factors. A holds K specific variances followed by the K x NF loadings
// (variable index fastest): A(i, 1) = A[i-1], A(i, 1+j) = A[jK + i-1].
//   mode 1  B is M x (K+NF): for every i with A(i,1) = 0, column i becomes
//           sum_j A(i,1+j) B(:, K+j) (NCOL not read);
//   mode 2  B has leading dimension M >= K+NF and NCOL columns: for every i
//           with A(i,1) = 0, row i becomes sum_j A(i,1+j) B(K+j, :).
// The other variables, the factors and any other mode leave B unchanged;
// with NF = 0 the rebuilt parts are cleared.
void q7vwvf(const double* A, double* B, const int& mode, const int& NF, const std::int64_t& NCOL,
            const std::int64_t& M, const int& K);

// Zeroes columns C-NK+1 .. C of each of the NOUT slices of the M x C x NOUT
// block B (NK above C: all columns; NK <= 0: none).
void q7vwvn(double* B, const std::int64_t& M, const int& C, const std::int64_t& NOUT, const int& NK);

// For every i = 1..min(K, C) with F(i) = 0, copies column i of every slice of
// the M x C x NOUT block S into the same place of D.
void q7vwvo(double* D, const double* S, const std::int64_t& M, const int& C,
            const std::int64_t& NOUT, const double* F, const int& K);
