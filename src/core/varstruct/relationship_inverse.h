// Inversion of dense relationship matrices that may be singular, indefinite or
// hold empty rows.
#pragma once

// Inverts in place the packed symmetric matrix A of order n held in the first
// n(n+1)/2 places of `store` (element (i, j), j <= i, at place i(i-1)/2 + j
// counted from one). A diagonal element equal to -1e-37 marks an empty row:
// the whole row and column are taken as zero.
//
// The method eliminates the -A block of the bordered matrix [[0, I], [I, -A]]
// of order 2n from the bottom. Rows whose pivot cannot be used are retained
// instead of eliminated, so the result is an augmented inverse of order
// m >= n: the leading n x n block is the inverse of the eliminated part of A,
// the rows n+1 ... m border it.
//
//   store    in/out: at least n(2n+1) reals; on return the first m(m+1)/2
//            hold the result of order m, packed the same way.
//   n        in: the order of A; out: m, the order of the result.
//   work     not read (the place behind the bordered matrix).
//   iw       scratch, 2n integers: the first column that may be non-zero in
//            each bordering row, then the record of row interchanges.
//   logdet   out: sum of log|p| over the eliminated pivots p.
//   nneg     out: number of negative pivots of A.
//   trace    trace channel; trace lines are written only when it is 19.
//   ngroups  in/out: set to nempty when m = n, there were no negative pivots
//            and nempty > 0; otherwise left as it is.
//   nempty   number of rows marked empty.
//   tol      pivot tolerance; pivots of magnitude at most tol are not used.
//   nextra   out: m - n, written only when m > n or there were negative
//            pivots; in that case elements of the bordering rows below tol in
//            magnitude are set to zero.
//   nneg2    out: copy of nneg, written under the same condition as nextra.
void q7vsmisg(double* store, int& n, const double* work, int* iw, double& logdet, int& nneg,
              int trace, int& ngroups, int nempty, double tol, int& nextra, int& nneg2);
