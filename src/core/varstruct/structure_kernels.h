// Packed-matrix kernels of the variance-structure forms.
//
// A packed symmetric matrix of order n holds its lower triangle row by row:
// element (i, j), j <= i, at position i(i-1)/2 + j counted from one, and
// (j, i) equals (i, j). A packed factor uses the same layout for a unit lower
// triangular L (its unit diagonal not stored) below the diagonal and a
// diagonal D on it. A square array is n x n reals by columns: element (r, c)
// at position (c-1)n + r. Every array argument points at its position 1.
//
// The kernels set no fault code and print nothing.
#pragma once

#include <cstdint>

// Skip thresholds of the products: elements of the packed operand whose
// magnitude is below them contribute nothing.
constexpr double kSkipSingle = double(1e-12f);  // 9.999999960041972e-13
constexpr double kSkipDouble = 1e-12;

// Pushes sigma and rho onto the structure stack of the real storage W
// (W[0] is word 1): word T := sigma, word T-1 := rho, and writes the request
// record (0, 0, T, 0, 0, T-1): two scaled-identity triples. T falls by 2. T is
// not tested; the caller checks it beforehand.
void q7vva0(std::int64_t* record, double* W, std::int64_t& T, const double& sigma,
            const double& rho);

// tr(A B) of two packed symmetric matrices; 0 for n < 1.
double q7vvtr(const double* A, const double* B, const int& n);

// C = A B, C a square array, A and B packed. Elements of A below kSkipSingle
// are skipped.
void q7vvab(double* C, const double* A, const double* B, const int& n);

// C = lower(A B A), C packed; S is n*n reals of scratch that receives A B.
// Skips elements of A below kSkipSingle in A B and below kSkipDouble in (A B) A.
void q7vvaa(double* C, const double* A, const double* B, double* S, const int& n);

// P += a lower(A R' + R A), A packed, R a square array; nothing skipped.
void q7vvas(double* P, const double& a, const double* A, const double* R, const int& n);

// P += a lower(R A), A packed, R a square array; skips A below kSkipDouble.
void q7vvast(double* P, const double& a, const double* A, const double* R, const int& n);

// Replaces the packed factor (L, D) by the packed L D L'. n < 2: no change.
void q7vldl(double* P, const int& n);

// Replaces L by L^-1 and every pivot d with |d| > 1e-20 by 1/d; logdet is the
// sum of log|d| over those pivots (smaller pivots stay as they are).
void q7vldi(double* P, double& logdet, const int& n);

// P holds a unit lower factor U and a diagonal E; replaces them by the packed
// U' E U. n < 2: no change.
void q7vudu(double* P, const int& n);

// P = the inverse of the symmetric tridiagonal Toeplitz matrix of order n with
// diagonal a and off-diagonal b, packed. b = 0 gives the diagonal inverse.
void q7vvma(const double& a, const double& b, double* P, const int& n);
