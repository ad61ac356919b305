// The product of a block with one structure along one index of a direct
// product, which the working variates of random terms and of structures and
// the denominator-df step share. Arrays are counted from one (element k of a
// pointer argument is p[k-1]).
#pragma once

#include <cstdint>

// O(:, i, k) = sum_j D(i, j) S(:, j, k), i = 1..C, k = 1..NO, for the NI x C
// x NO blocks S and O (O written), D the C x C matrix named by the request
// triple. With triple code 0 and model >= 0, D is the scale held at the
// triple's address (1 for address 0) times the identity and the row server
// is not called. Otherwise row i of D comes from q7vvrw (row index i-1,
// scale selector max(r, 0), model code `model`: negative serves known matrix
// -model for a code-0 triple), a diagonal element fetched as exactly 0 is
// replaced by zero_diag, and every listed nonzero column j adds D(i, j)
// S(:, j, :).
//   cols   integers for the row's columns, room for C.
//   struc  the structure's record.   row  C reals.
//   slice  the row server's integers (C of them for known sparse rows).
// Returns 0, or 1 after a row-server fault (ifault set by it).
int q7vwvp(const double* S, int* cols, const std::int64_t& NI, const int& C, const std::int64_t& NO,
           double* O, const std::int64_t* triple, const int* struc, double* row, const double* W,
           const int& r, const int& model, const int* lcainv, const double* ainv, const int* llainv,
           int* slice, const double& zero_diag, int& ifault);
