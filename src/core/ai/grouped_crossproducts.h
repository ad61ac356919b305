// Cross-products of the working variates with the design of a multivariate
// section from its trait-pattern sums (mme/pattern_sums.h) instead of its
// records.
//
// A unit i of pattern p has the rows w_is (trait s, all equations, the
// response as equation 1) and the residuals e_is = w_is . beta, beta = (1,
// -b_2, .., -b_neq) with b the solutions. Every working variate k of such a
// section is, over the unit's traits,
//   q_k,i = D_k[p] e_i + W_i h_k,
// D_k[p] a t x t matrix per pattern (the residual parameters' dR R_p^-1, a
// scale's I / sigma, 0 for the others) and h_k a vector over the equations
// (the random-term variates of the equation lists, the unit vector of
// equation 1 for the response). With Rw[p] the weight of the cross-products
// (R_p^-1 times the section's factor), and the sums
//   M[p, s, u] = sum_i w_is' w_iu,  F[p, s, u] = M[p, s, u] beta,
//   E[p, s, u] = beta' F[p, s, u],
// the record pass's products follow as
//   G_k = W' R^-1 q_k = sum_p sum_su (Rw[p] D_k[p])[s, u] F[p, s, u] + Rw[p][s, u] M[p, s, u] h_k,
//   q_k' R^-1 q_l = h_k . G_l + sum_p sum_ab (D_k' Rw D_l)[a, b] E[p, a, b]
//                                         + (D_k' Rw)[a, b] (F[p, b, a] . h_l),
// one pass over the sums' entries for all variates together.
#pragma once

#include <cstdint>
#include <vector>

#include "core/base/words.h"

namespace psums {
struct PatternSums;
}

namespace wv {

// The variates of a grouped section. Matrices are t x t, row-major, per
// pattern p = 1..npat at offset (p - 1) t^2; D per variate k = 1..nwv at
// offset ((k - 1) npat + p - 1) t^2.
struct GroupedVariates {
  int nwv = 0;
  int t = 0;
  int npat = 0;
  int neq = 0;
  const char* take = nullptr;   // per pattern (1..npat): its units belong to the section
  const double* Rw = nullptr;   // per pattern: the weight of the cross-products
  const double* D = nullptr;    // per variate and pattern
  const char* has_D = nullptr;  // per variate (0-based): some D_k[p] is not 0
  const char* has_h = nullptr;  // per variate (0-based): h_k is not 0
  const double* h = nullptr;    // neq x nwv, row-major: h[(e - 1) nwv + k - 1]
  const double* beta = nullptr; // neq: 1, then minus the solutions
};

// G (neq x nwv, row-major, cleared here) and AveInfm (the packed lower
// triangle of order nwv, added to) from the sums S. Returns 0, or 1 (fault
// 104 in ifault) when an entry of the sums lies outside 1..neq or S does not
// match the variates' traits and patterns.
int grouped_crossproducts(const psums::PatternSums& S, const GroupedVariates& in, std::vector<double>& G,
                          double* AveInfm, int& ifault);

}  // namespace wv
