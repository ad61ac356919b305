// Folder wald/: Wald tests of the fixed terms after the fit: the Wald
// statistic of a term, its F probability, and the term rank table of the dense
// block. It may use base/, linalg/ and special/.
//
// Wald statistic of one fixed term and the F probability of the Wald table.
#pragma once

namespace velmor {

// F statistic b' C^-1 b / (s df) of the term in rows first .. first+count-1
// of the packed Wald matrix a (element (i, j), j <= i, at position
// i(i-1)/2 + j counted from one): a(1,1) is the scale s, a(r,1) the estimate
// b_r, the block of rows and columns 2.. the matrix C. Estimates exactly 0
// (aliased equations) are left out; the statistic is 0 when s <= 0, when the
// kept estimates do not number exactly df, or when their block of C cannot be
// inverted.
//   work   scratch of at least df + df(df+1)/2 reals;
//   index  scratch of at least df integers (rows of the kept estimates).
double aotss(const double* a, int first, int count, int df, double* work, int* index);

// Upper and lower tail areas of the F distribution on (df1, df2) degrees of
// freedom at f: upper = P(F > f), lower = 1 - upper, ierr = 0. ierr 1: a df
// not positive; ierr 2: f negative (lower and upper unchanged in both cases);
// 3 to 7: the error code of the incomplete beta function ratio.
void fprob(double df1, double df2, double f, double& lower, double& upper, int& ierr);

}  // namespace velmor
