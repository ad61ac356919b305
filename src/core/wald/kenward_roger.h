// Kenward-Roger denominator degrees of freedom and F scales of the fixed
// terms of the Wald table, from the covariance of the fixed effects, its
// derivatives with respect to the variance parameters and the inverse of the
// average-information matrix.
//
// Packed matrices are lower triangles by rows, element (i, j), j <= i, at
// i(i-1)/2 + j counted from one; row 1 of a matrix of order c = neqd is the
// response row, rows 2..c the fixed equations.
#pragma once

#include <cstdint>

// B := the n x n block of the packed matrix M in rows and columns
// s+1 .. s+n, packed.
void kenext(const double* M, const int& s, const int& n, double* B);

// The term block of a parameter's derivative after absorptions: rows
// s+1..s+n of P (packed, order c) := the term block of S D S, D the
// parameter's derivative block and S the absorbed work matrix (both packed,
// order c). The rows before the first row f of the term with a nonzero
// diagonal in S stay 0, as does the whole block when there is none. V is
// c x n reals of work.
void incrki(double* P, const double* D, const int& s, const int& c, const int& n, double* V, const double* S);

// The F scale lambda and the denominator df m of a test of l numerator df
// from A1 and A2 (Kenward and Roger, 1997), with m = nu (the residual df
// less the used parameters) and lambda = 1 when they cannot be formed.
// False when they cannot (|A2|, the g denominator or a below 1e-10, or a
// result that is not finite); m then keeps the value computed so far when
// it is finite, else nu.
bool kr_scale_df(double A1, double A2, int l, double nu_res, double nu, double& lambda, double& m);

// The arguments, in order, all by reference (one-based numbers):
//   1 ddf0       first word of ddfTable (not read)
//   2 D          derivative store: method 6, column j (L reals) the
//                derivative block of used-parameter position j; method 1,
//                column k the stored coefficient matrix of the run for
//                candidate k, column q that of the run at the fitted values
//                (first word dpmv: not run)
//   3 L, 4 q     column length c(c+1)/2; one more than the candidates
//   5 gamma      values of candidates 1..q-1 (the caller's gamma from
//                position nfactd + 1)
//   6 waldF      nfactd x 4 reals: column mode + 2 receives m
//   7 mode       2 incremental tests, 1 conditional tests
//   8 pairs      2 nfactd reals of scratch: (lambda, m) per term
//   9 A          the Wald matrix, packed order c
//  10 work       L + c reals of scratch
//  11 P          q columns of L reals of scratch
//  12 rwork, 13 N   real work and its length
//  14 ssq        not read
//  15 ndf        numerator df per term
//  16 nures      residual df
//  17 nfact, 18 nfactd, 19 submds, 20 submod
//  21 nameidx    the field of each term in the name block (from 1)
//  22 nlfact, 23 neqdf (last row of the numerical inversion), 24 neqd = c
//  25 W, 26 r    the inverse AI matrix (packed, rows in used-parameter list
//                order) and its order
//  27 sigma2
//  28 names      the name block, 48-character fields
//  29 iwork      integer work of 2 max(r, largest term) entries
//  30 debug, 31 unit, 32 report   bit 0 of each; trace channel
//  33 unused
//  34 denDF      6 (derivative blocks) or 1 (numerical re-runs); 0 out when
//                the df cannot be computed
//  35 unused
//  36 modelint   at most 1 lets zero-valued candidates enter the list
//  37 unused
//  38 ddfTable   out: (lambda, m) per term
//  39 dpmv       marker of a run that did not happen
//  40 s          candidate index of the residual scale parameter
//  41 pattern    marginality pattern, column t for the test of term t
//  42 unused, 43 ldpat   its leading dimension
//  44 h          relative step of the numerical runs
//  45 strat      the stratum table (r x (r+3) reals, zeroed by the caller)
//  46 namelen    not read (48)
//
// Differences from a plain reading of the method: a candidate with value 0
// or whose run did not happen never enters the list of the numerical method
// (its difference quotient would divide by 0); positions that pad the list
// to r + 1 entries take part in no product; a df or scale that is not
// finite is reported like a rounding failure and never written as valid.
// The notices "Scale problem calculating DenDF for " and "Rounding errors
// calculating DenDF for " (with the term's name) are stored as warnings.
void q7vkwd(const double* ddf0, const double* D, const int& L, const int& q, const double* gamma,
            double* waldF, const int& mode, double* pairs, const double* A, double* work, double* P,
            double* rwork, const std::int64_t& N, const double* ssq, const int* ndf, const int& nures,
            const int& nfact, const int& nfactd, const int* submds, const int& submod, const int* nameidx,
            const int* nlfact, const int& neqdf, const int& neqd, const double* W, const int& r,
            const double& sigma2, const char* names, int* iwork, const int& debug, const int& unit,
            const int& report, const void* unused33, int& denDF, const void* unused35, const int& modelint,
            const void* unused37, double* ddfTable, const double& dpmv, const int& s, const int* pattern,
            const void* unused42, const int& ldpat, const double& h, double* strat, int namelen);
