// Moves a packed symmetric matrix over the variance parameters from the
// ratio scale to the variance scale (first-order delta method).
#pragma once

#include <vector>

// s: packed lower triangle of order n (element (i, j), j <= i, one-based, at
// i(i-1)/2 + j), row n the residual scale's; g and type: the n parameter
// values and type codes (odd: already on the variance scale); a: the
// residual scale. Returns the rescaled matrix in the same layout.
std::vector<double> aimatrix_core(int n, const std::vector<double>& s, const std::vector<double>& g,
                                  const std::vector<int>& type, double a);
