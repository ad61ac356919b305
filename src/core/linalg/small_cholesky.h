// The Cholesky factor of a small dense symmetric matrix (the AI model's
// blocks, unstructured matrices) and the solves with it: one routine for
// every caller, the pivot test's tolerance a parameter.
#pragma once

#include <cstddef>

namespace linalg {

// The Cholesky factor L (A = L L') of the symmetric A of order k, stored
// by rows (element (i, j) at a[i * k + j]), in its lower triangle in place;
// the strict upper triangle is neither read nor written. A pivot must be
// above tol times its row's diagonal element of A and above 0: a share, so
// that the test does not depend on the rows' units. Returns the first row
// (counted from 0) whose pivot is not, the rows before it factored; -1
// when every row is.
long cholesky_factor(double* a, std::size_t k, double tol);

// Solves L y = b in place of b, L from cholesky_factor.
void forward_solve(const double* L, std::size_t k, double* b);

// Solves L L' x = b in place of b, L from cholesky_factor.
void cholesky_solve(const double* L, std::size_t k, double* b);

}  // namespace linalg
