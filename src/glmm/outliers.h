// Outlier statistics of the random effects for models whose random terms
// have no variance-structure records.
#pragma once

// With outliers >= 3: for every term t (1..nfact, equations numbered from 2
// in term order, nlfact(t) each) with a structure code v = tyfact(t) from 1
// to 10000 that the submodel does not skip and gamma(v) not 0, and for the
// terms with a negative code that directly follow it, each equation k of the
// block gets
//   coefficients(k, 2) := u_k / c,  coefficients(k, 3) := (1 - vcoeff(k) / gamma(v)) / c,
// with c = scale gamma(v) and u_k = coefficients(k, 1): the effect
// premultiplied by G^-1 and the diagonal of G^-1 - scale G^-1 C G^-1. All
// other equations get 0 in both columns. coefficients holds neq reals per
// column.
void q7vgiud(const int& nfact, const int* nlfact, const int* submds, const int& submod, const int* tyfact,
             const double* gamma, const int& ngamma, const int& neq, double* coefficients, const double* vcoeff,
             const double& scale, const int& outliers);
