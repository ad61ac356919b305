// Eigenvalues and leading eigenvectors of a real symmetric matrix held in
// full square storage: the one eigen solver of the variance structures.
//
// A square array of order n with leading dimension ld >= n holds element
// (i, j) at position (j-1) ld + i counted from one; every array argument
// points at its position 1. The routine allocates nothing and keeps no state:
// all work areas come from the caller.
#pragma once

//   n      order of the matrix; below 1 nothing is done (ifault 0).
//   ld     leading dimension of A and Z.
//   m      |m| eigenvectors are wanted (|m| <= n); m < 0 orders the
//          eigenvalues ascending, m >= 0 descending.
//   A      in: the symmetric matrix, only its diagonal and strict lower
//          triangle are read. Out: columns 1 .. |m| hold the unit
//          eigenvectors of w(1) .. w(|m|); the rest of A is scratch.
//   w      out (n): all eigenvalues, sorted.
//   Z      out (ld x |m|): column j = eigenvector j times sqrt|w(j)|.
//   d, e   out (n, n + 1): the tridiagonal matrix similar to A, diagonal
//          d(1 .. n) and off-diagonal e(i) coupling rows i - 1 and i
//          (e(1) = 0; e(n + 1) is scratch).
//   work1, work2  scratch of n reals each.
//   ifault 0 on success; 1 when A holds a value that is not a finite
//          number, when the decomposition overflows or finds no eigenvector,
//          or when ld < n or |m| > n. On a fault w, Z and A are not to be
//          read.
//
// Householder reduction to tridiagonal form (a column that is already zero
// below the diagonal needs no reflection), eigenvalues by bisection with
// Sturm counts to the precision of the arithmetic, eigenvectors by inverse
// iteration carried back through the reflections. Each eigenvector is
// orthogonalised against those found before it, so equal or close
// eigenvalues still give an orthonormal set. Every eigenvector is negated
// when at most floor(n/2) of its components are >= 0.
void q7vvev(const int& n, const int& ld, const int& m, double* A, double* w, double* Z, double* d,
            double* e, double* work1, double* work2, int& ifault);
