// Derivative blocks of the denominator-df method: their product form, the
// clearing of marked equations in the DDF area, and the adjusted covariance
// of the fixed effects.
//
// Packed matrices are lower triangles by rows, element (i, j), j <= i, at
// i(i-1)/2 + j counted from one; row 1 is the response row.
#pragma once

// C(i, j) := sum_{k=1..m} A(i, k) B(j, k) for 2 <= j <= i <= n, C packed of
// order n, A and B n x m by columns (leading dimension n); row and column 1
// of C untouched; m <= 0 gives zeros.
void q7vkaxp(double* C, const double* A, const double* B, const int& n, const int& m);

// Clears, in blocks 0..nq of L reals from M, element (1, 1), every row i
// with R(i) = 0 and the elements (i, j), 2 <= j < i, whose column has
// R(j) = 0. Element (i, 1) of a kept row and the diagonal stay.
void q7vkzr(const double* R, double* M, const int& L, const int& nq, const int& c);

// The Kenward-Roger adjusted covariance of the fixed effects:
//   Lambda = Phi + 2 Phi {sum W_ij (Q_ij - P_i Phi P_j)} Phi,
// Phi the covariance block of the Wald matrix A (C0: A with its first
// column 0).
//   X        in: the second-derivative block of the DDF area; out: the
//            accumulated correction
//   D        derivative blocks, column i for the i-th listed candidate
//   L, q     block length; one more than the candidates
//   gamma    candidate values; marker dpmv: not listed
//   A        the Wald matrix; Lambda out (first column 0): rows whose
//            reference diagonal exceeds 1e-12 get B + 2X, the others C0
//   B        the reference matrix (read before its words serve as the work
//            area from position r(r+1)/2 + 2r, c x c reals)
//   P        q-1 columns of L reals: the derivative matrices, out
//   W, r     inverse AI matrix (packed, read at candidate indices) and order
//   u        the scale value; s the scale parameter's candidate index
//   status   1 on entry and when r > 100; 0 on completion
void q7vkpa(double* X, const double* D, const int& L, const int& q, const double* gamma, const double* A,
            double* Lambda, double* B, double* P, const double& dpmv, const int& nterms, const int* nlfact,
            const int& c, const double* W, const int& r, const double& u, const int& s, int& status);
