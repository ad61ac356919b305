// Small dense kernels on packed symmetric matrices, used by the EM updates of
// unstructured variance matrices and by the parameter update. Packed form:
// the lower triangle row by row, element (i, j), j <= i, at position
// i(i-1)/2 + j counted from one (base/packed_index.h). Vectors are counted
// from one as well: element k of a pointer argument is p[k-1].
//
// None of them keeps state, allocates or fails. An order below 1 makes
// q7vems, q7vemp, q7vemm and q7vemb return without writing. Outputs and work
// vectors must not share storage with the inputs of the same call.
#pragma once

// y = A x, A the full symmetric matrix of the packed triangle (order n).
void q7vems(const double* A, const double* x, double* y, const int& n);

// P = G S G for packed symmetric G and S of order n; w is a work vector of n.
void q7vemp(double* P, const double* G, const double* S, double* w, const int& n);

// q = 0.5 x_B' A_BB x_B over the diagonal block B = k1 .. k2 of the packed
// matrix A (indices of A's rows and of x alike); 0 when k2 < k1.
void q7vsct(double& q, const double* x, const double* A, const int& k1, const int& k2);

// S replaced by L S L'; L is dense n by n stored column by column, w a work
// vector of n and T a packed work triangle of order n.
void q7vemm(const double* L, double* S, double* w, double* T, const int& n);

// Solves A x = b by elimination from the last unknown; b is overwritten by
// x and A by its elimination. Pivots at or below 1e-8 are not eliminated
// from the rows above; an unknown whose final pivot is exactly 0 is set to 0.
void q7vemb(double* b, double* A, const int& n);
