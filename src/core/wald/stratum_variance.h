// The approximate stratum variance decomposition of the fitted variance
// components, read from the inverse average-information matrix.
#pragma once

// W        the inverse AI matrix, packed order r, rows in used-parameter
//          list order; the last position r is the residual scale
//          parameter (value 1). Copied, never changed.
// list     candidate index of each list position (1..r)
// gamma    values of the ncand candidates (the caller's gamma from
//          position nfactd + 1, so candidate k is caller's position
//          k + nfactd)
// sigma2   the scale value
// nfactd, nfact, submds, submod   label search over the caller's terms
// strat    r x (r+3) reals (leading dimension r), zeroed by the caller:
//          row s of stratum s = 1..k (k the rank): its label (a position in
//          the caller's gamma), df, variance, and the coefficients on the
//          components in pivot order
// rwork    r(r+1)/2 + 4r + 2 reals of scratch; iwork 2r integers
// report   bit 0: the heading on channel 7
//
// The components are v_i = sigma2 gamma(list(i)) (0 when W(i, i) is 0) and
// v_r = sigma2; their covariance follows from W by the delta method (every
// element is transformed, zero ones included), is inverted to their
// information matrix and factored as L D L' with pivoting; stratum s has
// variance sum_{i>=s} L(i, s) v_p(i) and df 2 V_s^2 |D_s|.
void stratumv(const double* W, const int& r, const int* list, const double* gamma, const int& ncand, const double& sigma2,
              const int& nfactd, const int& nfact, const int* submds, const int& submod, double* strat,
              double* rwork, int* iwork, const int& unit, const int& report);
