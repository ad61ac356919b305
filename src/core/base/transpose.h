// Transposition in place of an m x n column-major matrix of reals, following
// the cycles of the permutation, so that the storage then holds the n x m
// transpose by columns.
#pragma once

// iok: 0 on success; -1 when mn differs from m*n (nothing moved); a positive
// value (the search position reached) when the cycle search ends before all
// values were moved, which consistent arguments never give.
void trans(double* a, const int& m, const int& n, const int& mn, int& iok);
