// Log-determinants of known relationship matrices stored as inverses.
#pragma once

#include <cstdint>
#include <vector>

#include "core/base/words.h"

// Fault of a sparse matrix whose stored rows are out of column order (or hold
// a column outside the lower triangle).
constexpr int kFaultKnownRowOrder = 105;

// log|det| of a sparse symmetric matrix of order n held as its lower triangle
// by rows: rowptr[r-1] entries precede row r (so rowptr[n-1] counts the
// entries of rows 1 .. n-1), entry p has column cols[p-1] and value
// values[p-1], each row ascending and ending with its diagonal.
//
// A matrix with more than floor(n/3) n entries before its last row is
// expanded and factored densely; otherwise it is factored as L D L' by rows
// in a fill-reducing order (SuiteSparse's AMD, the minimum degree of
// ordering codes 7 to 10), the factor's values in rw and its pattern in
// links. Pivots of magnitude below
// 1e-7 are singular: counted in nsing and left out of the sum, and they
// update no later row; negative pivots add log|v|. An entry below 1e-7 in
// magnitude when its row becomes the pivot is dropped.
//
//   rw       real scratch of avail words (the factor's values with two
//            vectors of n, or the dense matrix with its work vector).
//   avail    the number of words (nodes) the scratch holds.
//   rowcnt   out: the stored entries of each row (both triangles).
//   order    out: the rows in the order of elimination.
//   links    2*avail integers.
//   trace    trace lines are written only when it is 19.
// Without room the messages "Not enough workspace to calculate LogDet of GIV
// matrix" and "Log Likelihood value will not be correct" are stored (level
// 2) and logdet is log n in single precision with nsing 0. A row out of
// column order is written on the console and sets ifault to
// kFaultKnownRowOrder. A `known_order` of n entries (the one q7vld7_room
// found for the same pattern) is taken as the fill-reducing order instead of
// ordering the matrix again; it is not read on the dense path.
void q7vld7(const int& n, const double* values, const int* rowptr, const int* cols, double* rw,
            const std::int64_t& avail, velmor::Int32Slots rowcnt, velmor::Int32Slots order,
            velmor::Int32Slots links, double& logdet, int& nsing, const int& trace, int& ifault,
            const std::vector<std::int32_t>* known_order = nullptr);

// The nodes (avail) with which q7vld7 has the room for the same matrix: the
// dense room for a matrix it factors densely; else the factor's entries in
// its order (no entry dropped, so at least what it takes) and three vectors
// of n. It orders the matrix as q7vld7 does; when `order_out` is given it
// receives that order (vertices from 0, the one eliminated k-th at k) for
// q7vld7's `known_order`, or is left empty where q7vld7 would not use it.
// Throws std::bad_alloc.
std::int64_t q7vld7_room(const int& n, const int* rowptr, const int* cols,
                         std::vector<std::int32_t>* order_out = nullptr);

// log|det| of a dense packed symmetric matrix of order n (type 9): the values
// are copied to rw from position n+1 and factored; rw needs n + n(n+1)/2 +
// 2n reals, iw 2n integers. rowptr, cols and unused are not read. A type
// other than 9 returns with nsing 0 and logdet unchanged. Negative pivots
// store "GIV matrix not positive definite: Negative pivots " (level 2).
void q7vvsd(const int& n, const double* values, const int* rowptr, const int* cols, double* rw,
            velmor::Int32Slots iw, const void* unused, const int& type, double& logdet, int& nsing,
            const int& trace);
