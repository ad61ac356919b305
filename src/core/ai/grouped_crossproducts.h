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
//
// With the records at hand (GroupedVariates::rows) the residual parts are
// taken from them instead: F and E from M beta lose to cancellation what R_p
// near singular magnifies (an error of eps |M| |beta|^2 in E meets weights of
// order 1 / lambda_min(R)^3, and the AI elements of the residual parameters
// come out wrong when lambda_min / lambda_max is near 1e-5). The residuals
// of every unit are formed once, z_i = R_p^-1 e_i, and each residual
// variate is written on z: q_k,i = Q_k z_i + W_i h_k with Q_k = dR_k (the
// residual parameters) or, for a variate flagged in escale, c_k e_i = c_k
// R_p z_i (a scale's 1 / sigma). Then, with Rw = d0 R_p^-1,
//   Rw q_k,i = A_k z_i,  A_k = Rw Q_k, or c_k d0 I,
//   G_k = sum_p sum_su A_k[s, u] Fz[p, s, u] + Rw[p][s, u] M[p, s, u] h_k,
//   Fz[p, s, u](e) = sum_i w_is(e) z_iu,  Z[p] = sum_i z_i z_i',
//   q_k' R^-1 q_l = h_k . G_l + sum_p tr(Q_k' Rw Q_l Z[p]) + (A_k)[a, b] (Fz[p, a, b] . h_l),
// with Q_k' Rw Q_l = c_k d0 Q_l when k is flagged, and c_k c_l d0 sum_i
// e_i' z_i when both are: every weight is then of order 1 / lambda_min, as
// on the records' path.
#pragma once

#include <cstdint>
#include <vector>

#include "core/base/words.h"
#include "core/mme/pattern_sums.h"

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
  // The records (null: the residual parts from the sums). With them D_k is
  // Q_k of the variates not flagged in escale, and also:
  const psums::RecordRows* rows = nullptr;
  velmor::Int32Slots patidx;    // pattern of every unit of t records
  std::int64_t nunits = 0;
  double dpmv = 0.0;            // a response equal to it is missing
  const double* Ri = nullptr;   // per pattern: R_p^-1 (0 outside the traits present)
  double d0 = 1.0;              // Rw = d0 Ri
  const double* escale = nullptr;  // per variate (0-based): c_k, or 0 for Q_k z
};

// G (neq x nwv, row-major, cleared here) and AveInfm (the packed lower
// triangle of order nwv, added to) from the sums S. Returns 0, or 1 (fault
// 104 in ifault) when an entry of the sums lies outside 1..neq or S does not
// match the variates' traits and patterns.
int grouped_crossproducts(const psums::PatternSums& S, const GroupedVariates& in, std::vector<double>& G,
                          double* AveInfm, int& ifault);

}  // namespace wv
