// Analyses of a structure matrix built on the eigen solver: factor-analytic
// loadings from the leading eigenvectors of an unstructured matrix, and the
// printed eigen analysis of a structure matrix.
//
// V is a packed symmetric matrix (lower triangle row by row, element (i, j),
// j <= i, at position i(i-1)/2 + j counted from one). W is the caller's work
// area; every array argument points at its position 1. Neither routine sets
// a fault: an order outside its limits or a failed decomposition ends the
// call with nothing written.
#pragma once

#include <cstdint>
#include <string_view>

// Words of W that us2xfa needs for order n.
inline std::int64_t us2xfa_work_words(std::int64_t n) { return 2 * n * n + 6 * n; }

// Factor-analytic parameters with k factors from the covariance matrix V of
// order n (1 <= k <= n <= 20): loading j of variable i,
// out(n + (j-1) n + i), is component i of the j-th unit eigenvector of V
// times sqrt(lambda(j)) (lambda(j) the j-th largest eigenvalue), or 0 when
// lambda(j) <= 0; the specific variances out(1 .. n) are
// V(i,i) - sum_j loading(i, j)^2. A factor whose eigenvector is numerically
// null keeps the loadings that out held.
void us2xfa(const double* V, const int& n, double* W, double* out, const int& k);

// Words of W that q7veig needs for order n and working order n'.
inline std::int64_t q7veig_work_words(std::int64_t n, std::int64_t nw) { return n * (2 * nw + 6); }

// Prints on the channel the eigen analysis of s V (order n <= 50): the
// heading with the model name and label (model and label are read to 12 and
// 20 characters, trailing blanks dropped), the leading min(n', 10)
// eigenvalues, their percentages of the trace, and the unit eigenvectors
// (at most half of the entries of each negative, the first entry not
// negative when exactly half are). For model "XFA" the working order n' is n
// less the number of factors that the label names ("xfa2" .. "xfa5",
// ",5)", ",2)", ",3)", ",4)", else 1); otherwise n' = n.
void q7veig(const double* V, const int& n, double* W, const int& channel, std::string_view model,
            std::string_view label, const double& s);
