// Dense packed symmetric kernels.
//
// A packed symmetric matrix of order n is its lower triangle stored row by
// row: element (i, j), j <= i, at position i(i-1)/2 + j counted from one, so
// row i ends with its diagonal and the whole takes n(n+1)/2 reals.
//
// Every kernel receives one real array and the offset of the matrix in it:
// with `array` pointing at position 1 of the array, the matrix occupies
// array[matoff] ... array[matoff + n(n+1)/2 - 1]. The inverting kernels also
// receive the offset of a work area in the same array (the work area starts at
// array[workoff]); it must not overlap the matrix. Integer arrays are indexed
// from one as well: entry p is ptr[p-1] (for the 32-bit views of workspace
// words, element p-1 of the view).
//
// The kernels print nothing and set no fault code: singular rows and negative
// pivots are reported through their count arguments, and the caller decides.
#pragma once

#include <cstdint>

#include "core/base/words.h"

// Mode words of q7vsmi.
constexpr int kSmiFactorOnly = -98;      // stop after the LDL' factor
constexpr int kSmiInverseFactor = -99;   // stop after inverting the factor
constexpr int kSmiGeneralized = -100;    // generalized inverse of full order
// Any other mode value: inverse of the accepted rows.

// Inverse of a packed symmetric matrix in place by a row-wise LDL'
// factorization with deferred pivoting.
//
//   logdet  out: sum of log|d| over the accepted pivots d.
//   pivot   out (n): pivot order; entry p is the input row at position p.
//           The inverse modes sort it back to ascending order (all n entries
//           in mode -100, the first r otherwise).
//   rowlist out (n): input rows of the s singular rows, then the r accepted
//           rows in pivot order (mode -99 writes the accepted part only,
//           mode -98 nothing).
//   mode    in: kSmiFactorOnly, kSmiInverseFactor, kSmiGeneralized or any
//           other value for the inverse of the accepted rows.
//           out: s, the number of singular rows.
//   order   in: n. out: r, the number of accepted rows (n in mode -100).
//   negpiv  out: c, the number of negative accepted pivots, or -(c+1) when
//           at least one row was exchanged.
//
// The pivot tolerance is 1e-7 times min(1, smallest |a_ii| above 1e-7). In the
// inverse modes the rows left without an acceptable pivot come back as zero
// rows and columns, also when no pivot was accepted at all; mode -100 returns
// the inverse at the input positions, the other inverse mode the inverse of
// the accepted rows in the leading r x r block ordered by input row.
//
// Work area: at least 2n-1 reals; in the inverse modes with s singular rows
// also s*r reals, which receive the dependency coefficients of the singular
// rows on the accepted ones (row u at work positions (u-1)r+1 ... ur).
void q7vsmi(double* array, std::int64_t matoff, std::int64_t workoff, double& logdet,
            velmor::Int32Slots pivot, velmor::Int32Slots rowlist, int& mode, int& order,
            int& negpiv);

// Generalized inverse of a packed symmetric matrix in place, by symmetric
// elimination from the last row upwards without row exchanges.
//
//   logdet   out: sum of log|d| over the accepted pivots.
//   special  out (room for n): +k for each singular pivot, -k for each
//            negative pivot, in the order met (rows n down to 1).
//   nsing    out: number of singular pivots; their rows and columns of the
//            result are zero.
//   order    in: n.
//   nneg     out: number of negative accepted pivots.
//
// A pivot of row k is singular when its magnitude is below
// max(1e-10 |a_kk|, 1e-12), with a_kk the diagonal on entry.
// Work area: at least 2n-1 reals.
void q7vsmige(double* array, std::int64_t matoff, std::int64_t workoff, double& logdet,
              int* special, int& nsing, int order, int& nneg);

// Exchanges rows and columns i and j (one-based) of the packed symmetric
// matrix of order n; element (max(i,j), min(i,j)) stays. Does nothing when
// i equals j or either row is outside 1 ... n.
void q7vsmp(double* array, std::int64_t matoff, int i, int j, int n);
