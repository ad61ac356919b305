// Test and repair of unstructured covariance matrices that are not positive
// definite.
//
// V is a packed symmetric matrix of order n (lower triangle row by row:
// element (i, j), j <= i, at position i(i-1)/2 + j counted from one). W is
// the caller's real work area; every array argument points at its word 1.
// Neither routine allocates memory, prints or stores a message: the caller
// reads the status.
//
// Eigen repair. The correlation matrix R of V is decomposed; V passes when
// its smallest eigenvalue lambda(n) exceeds lambda(1) * 1e-5 / n (1e-5 in
// single precision). Otherwise the eigenvalues are drawn towards their mean
// tbar, lambda'(k) = tbar + (lambda(k) - tbar) f tbar / (tbar - lambda(n))
// with f = min(|factor|, 0.999), so that the smallest becomes (1 - f) tbar,
// and V is rebuilt from them with its variances kept. Status on return:
//   -1  no test was possible: a variance below 1e-8 (or not a number) or a
//       correlation matrix that could not be decomposed (a value that is not
//       finite); V unchanged;
//    0  V passed and is unchanged;
//    1  V was repaired.
// W needs us_repair_work_words(n) words: R and then its unit eigenvectors
// (words 1 .. n^2), the eigenvalues (n^2 + 1 ..), the scaled eigenvectors
// (n^2 + n + 1 ..), the four work vectors of the eigen solver (from words
// 2n^2 + n + 1, 2n^2 + 2n + 1, 2n^2 + 3n + 2 and 2n^2 + 4n + 2) and the
// standard deviations (2n^2 + 5n + 3 ..). The caller checks the room.
#pragma once

#include <cstdint>

// Words of W that the eigen repair of an order-n matrix uses.
inline std::int64_t us_repair_work_words(std::int64_t n) { return 2 * n * n + 6 * n + 2; }

// status <= 0 on entry: the eigen repair above; count is raised by 1 for a
// repair (status 1); second is not read.
//
// status > 0 on entry: the row shrink, which leaves status unchanged and
// raises count by 1 first. With second = 0, W holds a packed symmetric
// matrix P of order n (for instance the inverse of V); ratio(i) =
// 1/(P(i,i) V(i,i)) is written into word i of W, r is the row of the most
// negative ratio (else of the smallest; the first on ties) and every
// off-diagonal element of row and column r of V is multiplied by
// f = 0.99/(1 + |ratio(r)|), kept within [0.05, 0.95]. With second = j > 0,
// the rows r = max(status, j) and c = min(status, j): when their correlation
// exceeds 0.999 in magnitude (0.999 in single precision), every off-diagonal
// element of rows and columns r and c is multiplied by
// f = sqrt(0.999 sqrt(V(c,c) V(r,r)) / |V(r,c)|), V(r,c) twice, which brings
// that correlation to +-0.999 and shrinks the other covariances of the two
// rows alike; rows outside 1 .. n, r = c or variances that are not positive
// change nothing. The variances are never changed.
void q7vvus(double* V, double* W, const int& n, int& status, const int& second,
            const double& factor, int& count);

// The eigen repair without a count: status is set to -1 on entry whatever it
// held; a matrix that fails the test is left unchanged with status := mode
// when mode > 1, and is otherwise repaired (status 1). W as for q7vvus.
void q7vvpd(double* V, double* W, const int& n, int& status, const int& mode,
            const double& factor);
