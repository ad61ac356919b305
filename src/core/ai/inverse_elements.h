// Folder ai/: what the iteration derives from the absorbed equations for the
// variance parameters: the elements of the inverse coefficient matrix, and the
// working variates, cross-products, average-information matrix and scores. It
// may use every folder above iterate/ in the layout: base/, linalg/, design/,
// order/, special/, varstruct/ and mme/.
//
// Elements of the inverse coefficient matrix from the absorbed equations.
//
// After the absorption (core/mme/absorb.h) the store holds the LDL' factor:
// the dense block (positions 1..neqd, packed, value words 1..NDENSE) and,
// for every sparse position p, a block of nodes from slot(p-1)+1 (the
// diagonal, key p) to slot(p) (the smallest column), keys rising as the node
// index falls; slot(p) is the second integer of pair NOFF + p of the pair
// array. The inverse is computed in place of the factor, within the factor's
// pattern only: the dense block in full and the sparse rows at the factor's
// nonzeros. Column 1 (the response) is excluded and set to 0.
//
// On return:
//  - the dense block holds C^-1 of the dense equations in equation numbering
//    (column 1 of rows 2..neqd zero, element (1,1) untouched);
//  - vcoeff(e) holds C^-1(e,e) by equation, 0 for singular equations;
//  - every sparse equation e has its inverse row (lower triangle) as a run of
//    nodes from slot(e) downward: the smallest column at slot(e), columns
//    rising as the node index falls, the diagonal at slot(e-1)+1; slot(neqd)
//    is the first node below all runs. The runs have the shape of the factor
//    blocks, so q7vxij reads them. LX counts the heads and appended nodes of
//    the rebuild that remain below the runs.
// The factor is consumed.
#pragma once

#include <cstdint>

#include "core/base/words.h"
#include "core/mme/absorb.h"

// Fault codes of the inverse step.
constexpr int kInverseMissingRow = 2666;  // a row refers to a row that is not in the store
constexpr int kInverseFailed = 2099;      // inversion stopped (after a 2666)
constexpr int kInverseRebuild = 2020;     // rebuild by equation failed

// The inverse elements (all the steps). value: the SSP value array; pairs:
// its pair array; LX: nodes of the store in use (in/out); order: the
// equation-order pairs (first integer of pair e negative for a singular
// equation, second integer of pair p the equation at position p); vcoeff:
// reciprocal pivots by position on entry; scratch: NEQ reals; posflags: NEQ
// integers; nswap: dense exchanges of the absorption. Returns 1 on failure
// (ifault set), else 0.
int absorbed_inverse(double* value, velmor::Int32Slots pairs, std::int64_t& LX, const int& neqd,
                     const int& NDENSE, const int& NEQ, velmor::Int32Slots order, const int& NOFF,
                     double* vcoeff, double* scratch, int* posflags, const int& nswap,
                     const int& debug, int& ifault, const int& unit);

// When absorbed_inverse computes the first rows after the dense block as one
// dense block (the rule of the absorption's dense tail: at least min_rows
// rows whose factor blocks fill the share density of their lower triangle;
// a density above 1: row by row throughout). Sets the rule and returns the
// one before.
DenseTail inverse_dense_tail(DenseTail rule);

// While on, the scratch of the dense block of inverse_dense_tail is kept
// from one call to the next (the iterations of a fit); off releases it. Off
// at the start.
void inverse_keep_scratch(bool on);

// Whether the rebuild by equation moves the elements straight into the runs
// when the blocks allow it (the default), or always through linked rows.
// Both give the same runs. Sets the choice and returns the one before.
bool inverse_direct_rebuild(bool on);

// Whether the sparse rows find the elements of the dense tail's rows through
// an index of their columns (the default) or by scanning the rows. Both give
// the same elements. Sets the choice and returns the one before.
bool inverse_tail_index(bool on);

// Whether the sparse rows after the dense tail whose rows nest (row p + 1
// holding the columns of row p and p) are computed together in a dense
// square (the default) or row by row. Both give the inverse elements, to
// rounding. Sets the choice and returns the one before.
bool inverse_supernodes(bool on);

// The rebuild of the computed inverse rows by equation and the return of the
// dense block to equation numbering (vcoeff already by equation). The third
// argument is not read. Returns 1 on failure (ifault 2020 or positive), else 0.
int q7vwvi(double* value, velmor::Int32Slots pairs, const void* unused, std::int64_t& LX,
           const int& neqd, const int& NDENSE, const int& NEQ, velmor::Int32Slots order,
           const int& NOFF, double* vcoeff, const int& nswap, int* posflags, const int& debug,
           int& ifault, const int& unit);

// The inverse of a dense block of n equations from its factor, by the
// recursion of the inverse a group of rows at a time, as the dense tail and
// the nesting blocks of absorbed_inverse compute it: w (n x n, row r at
// w + (r - 1) n) holds the multipliers of row r on the rows t < r (the factor
// element over the pivot of r); d holds the reciprocal pivots on entry and
// the inverse's diagonal on return; singular (n flags) marks the rows whose
// row and column of the inverse are zero. With zero_small, a diagonal
// relatively below 1e-10 (in single precision) of its reciprocal pivot
// becomes zero, as for the sparse rows. c receives the inverse (n x n, both
// triangles). Returns false without the memory of its squares.
bool dense_block_inverse(std::int64_t n, const double* w, double* d, const char* singular, bool zero_small,
                         double* c);
