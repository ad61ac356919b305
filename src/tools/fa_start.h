// Quick, non-iterative factor-analytic starting values from an unstructured
// covariance matrix.
#pragma once

#include <cstdint>
#include <vector>

// V: the lower triangle of the n x n matrix packed row by row (element
// (j, i), i <= j, at zero-based j(j+1)/2 + i). k factors; r = 0 asks for the
// correlation form, any other value the covariance form. Returns false when a
// diagonal element is not positive. out receives n specific variances then
// the n loadings of each factor; it is left empty when the factor-analytic
// form would have more parameters than the matrix, or n is below 1.
bool us2fa_core(int n, const std::vector<double>& V, int k, int r, std::vector<double>& out);
