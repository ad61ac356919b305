// Solutions of the extended factor-analytic (XFA) factor equations, which
// the absorption does not produce: each factor equation's solution is its
// reduced right-hand side less its row's coefficients times the solutions
// of the equations eliminated before the first factor equation of the
// scanned range.
#pragma once

#include <cstdint>

#include "core/base/words.h"

// Fault the iteration sets when the factor equations are out of order.
constexpr int kFaultXfaOrder = 3015;

// Scans the order positions nfrom+1 .. nto.
//   s     solution vector by equation (equation e at s[e-1]); the
//         solutions of the factor equations are written
//   W     values: pair k's value at W(K + k), word W[K + k - 1]
//   IW    the store's pairs of 32-bit integers (pair k at slots 2(k-1),
//         2(k-1)+1: first and second integer)
//   K     values before the pair values
//   off   the order area: the node of the equation at position q is the
//         second integer of pair off + q
//   iord  pairs whose second integer q is the equation at position q
// A node whose first integer is 0 is a factor equation; its row lies in the
// pairs just below it, their first integers positions rising as the pair
// index falls, their values the coefficients, and W(K + node) holds its
// reduced right-hand side. The row ends at the first pair whose position is
// not below the first factor position, or at a pair that names no position.
// Returns 0, or 1 after storing "Q7VWVE XFA Equation order error." (level
// 3) when an ordinary equation follows the first factor equation (all
// factor solutions of the range are written all the same).
// folded (optional, by equation like s): the solutions of the factor
// equations' own variables rebuilt from the factors; with it, the terms of
// a row at positions from the first factor equation up to the row's own
// position are taken with these values, so that x is the variable's
// right-hand side less its whole fitted part (the row's own diagonal
// included).
int q7vwve(double* s, const double* W, velmor::Int32Slots IW, const std::int64_t& K, const int& nfrom,
           const int& nto, const std::int64_t& off, velmor::Int32Slots iord, const double* folded = nullptr);

// The solutions of the zero-specific-variance variables of every XFA term
// whose structure is first or last of a direct product (field 7 > 0),
// rebuilt from its factors' solutions: u(i, l) = sum_m lambda(i, m)
// u(factor m, l), written into folded by equation (other entries 0). Term
// table and structures as q7vwvg reads them; neq the length of s and folded.
void xfa_folded_solutions(const double* s, double* folded, const int& neq, const int& nfact, const int* nlfact,
                          const int* submds, const int& submod, const int* tyfact, const int* struc,
                          const int& lstruc, const int& nstruc, const double* gamma);

// Fault when the fill of the factorisation in q7vwvq would pass the free
// nodes.
constexpr int kFaultXfaKnownFill = 6;

// The solutions of an XFA term's zero-specific-variance variables times a
// known relationship matrix A that is held only as its inverse: solves
// A^-1 X = B for every column B of those variables and writes X in place.
//   u       the term's N = dx * dp * levels solutions (written).
//   scratch the values to multiply, laid out as u.
//   mode    1: XFA index slowest (variable i's values a contiguous run of
//           N/dx, columns of dp contiguous values inside it); 2: XFA index
//           fastest (variable i's values at i, i+dx, ..., the partner's
//           index slowest).
//   dp      order of A; levels  N / (dp * dx); dx  the XFA dimension.
//   nodes   free working-variate nodes, nfree of them: the sparse rows of
//           A^-1 and the fill of their elimination.
//   model   the partner's model code (negative: known matrix -model).
//   xfapar  psi_1..psi_p then the loadings; p the number of variables.
//   B       reals for the gathered columns (dp times the zero-psi
//           variables times levels).
// Sparse rows (type 7) are eliminated from the last row to the first; a
// pivot below 1e-10 stores " CANNOT handle Lagrange equations in sparse
// Ainverse" and its reciprocal is taken as 0. Packed rows (type 9) are
// solved densely with the interchange rule for small pivots. Other types
// leave the values as they are. Returns 0, or 1 with ifault 6 when the
// rows and the fill need more than nfree nodes (u is then unchanged).
int q7vwvq(double* u, const double* scratch, double* B, const int& mode, const std::int64_t& dp,
           const std::int64_t& levels, const int& dx, double* nodes, const std::int64_t& nfree,
           const int& model, const int* lcainv, const int* llainv, const double* ainv,
           const double* xfapar, const int& p, int& ifault);
