// Outlier statistics of the final pass: the residuals and random effects
// premultiplied by the inverse of their variance matrices, and the diagonals
// of the variance matrices of those products.
#pragma once

#include <cstdint>

#include "core/base/words.h"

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

namespace outl {

// The absorbed equations as the final pass leaves them before their inverse
// is formed: the dense block of positions 1..neqd packed from value[0], the
// factor block of every sparse position p in nodes slot(p-1)+1 (its
// diagonal) .. slot(p) (its smallest column), keys (positions) rising as
// the node index falls, node k's value at value[ndense + k - 1] and its key
// the first integer of pair k of pairs, slot(p) the second integer of pair
// noff + p; the order area (first integer of pair e the status of equation
// e, negative when aliased; second integer of pair p the equation at
// position p); the reciprocal pivots by position.
struct Factor {
  const double* value = nullptr;
  velmor::Int32Slots pairs;
  std::int64_t ndense = 0, noff = 0;
  velmor::Int32Slots order;
  const double* recip = nullptr;
  int neq = 0, neqd = 0;
};

// The residual structures and the known structures, as the row server
// q7vxxr reads them: records, their parameter maps, the work array that the
// request triples address, the square roots of the record weights from
// W[O] (O = 0: none) and the known-structure tables.
struct Structures {
  const int* struc = nullptr;
  int lstruc = 0;
  const std::int64_t* strucmap = nullptr;
  const std::int64_t* parmap = nullptr;
  const double* W = nullptr;
  std::int64_t O = 0;
  int nainv = 0;
  const int* lcainv = nullptr;
  const double* ainv = nullptr;
  const int* llainv = nullptr;
};

}  // namespace outl

// Residual statistics: for each residual section s (nrsect: records, gamma
// position of its variance, first structure record; nspat structures per
// section) and each of its design rows j, with V and s2 the scales of the
// section (one section: V = gamma, s2 = 1 when gamma differs from 1, else
// V = s2 = sigma2; several: V = sigma2 gamma, s2 = sigma2) and r_j row j of
// the section's R^-1 scaled by V:
//   residuals(j, 2) := sum_l r_jl e_l,   residuals(j, 3) := r_jj - s2 t' C t,
// t = W' r_j over the equations of positive status, C the inverse of the
// absorbed equations (eliminated through the factor from the last position
// down to the second). e_l is residuals(l, 1); residuals holds nrow reals
// per column. A row whose response is the missing code keeps its columns.
// Rows of R^-1 come as the absorption formed them: a lone identity gives
// 1/(V gamma(field 4)), a lone known diagonal that times its element, any
// other section the rows of q7vxxr with divisor V. Returns 0, or 1 after a
// row-server fault (ifault set), which ends the statistics.
int q7vrie(const int& nsect, const int* nrsect, const int& nspat, const double* gamma, const double& sigma2,
           const outl::Structures& rs, const double* yxz, velmor::Int32Slots kyxz, velmor::Int32Slots rowstart,
           const double& dpmv, const outl::Factor& f, double* residuals, const int& nrow, int& ifault);

// Random-effect statistics of models with structure records, with
// outliers >= 3: coefficients(k, 2) := (G^-1 u)_k and coefficients(k, 3)
// := the diagonal of G^-1 - scale G^-1 C G^-1 for each equation k of a
// random term (terms as q7vgiud walks them; codes above 10000 name a direct
// product of tyfact div 10000 structures from record tyfact mod 10000,
// whose G^-1 rows q7vxxr gives with divisor scale). Both columns are
// cleared first. The rows of G^-1 are eliminated together through the
// factor in chains of nodes from a pool of capacity nodes (heads 1..neq,
// one per position). When the pool runs short: two messages at level 1,
// outliers := 1, the columns keep what they reached. Returns 0, or 1 after a
// row-server fault (ifault set).
int q7vgiua(const int& nfact, const int* nlfact, const int* submds, const int& submod, const int* tyfact,
            const double* gamma, const int& ngamma, const outl::Structures& gs, const outl::Factor& f,
            double* coefficients, const double& scale, const std::int64_t& capacity, int& outliers, int& ifault);
