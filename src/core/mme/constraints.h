// Linear model of variance parameters, Kappa = M Theta: the least-squares
// operator (M'M)^-1 M' and the projection of the starting values onto the
// columns of M.
#pragma once

namespace velmor {

// A      in (n x m, column after column): M', that is M stored row after row.
// W      out (n x m, column after column): (M'M)^-1 M'.
// n, m   in: columns and rows of M.
// R      work and out, n(n+1)/2 + 5m places; with d = n(n+1)/2: places
//        1..d (M'M)^-1 packed, d+1..d+n M' Kappa, d+m+1..d+m+n Theta.
// gamma  in/out: the Kappa values at the positions pos are replaced by
//        their projection M (M'M)^-1 M' Kappa.
// pos    in (m): one-based positions in gamma of the rows of M.
// fault  out: 0 when M'M was inverted cleanly; otherwise the number of
//        singular rows plus the negative-pivot count of the inversion.
//        With more columns than rows M'M is singular: fault is n - m and
//        neither W nor gamma is written.
void xxxxe(const double* A, double* W, const int& n, const int& m, double* R, double* gamma, const int* pos,
           int& fault);

}  // namespace velmor
