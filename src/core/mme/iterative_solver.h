// Iterative solution of the mixed-model equations: Gauss-Seidel or
// conjugate gradients preconditioned by the reciprocal diagonal, on the
// store as built (see absorb.h for its layout), with no factor and no
// log-determinant.
#pragma once

#include <cstdint>

#include "core/base/words.h"

// Solves the equations held in the store for the variance parameters as
// they stand.
//
//   value, pairs   the store: dense block in value elements 1..L, node k's
//             value at element L+k, its (key, next) the pair k
//   MAXLX, LX, bso, det, nsing, IFAIL   not used (the solver sets no fault)
//   neqd, L, neq   dense equations, L = neqd(neqd+1)/2, equations
//   nterms, eqterm   terms and the equations of each
//   order     order area: the first integer of pair e is the term code of
//             equation e; the codes of dense equations dropped by the
//             starting solve become 0
//   yssqu, noeff   sums of squares and equations per term (out)
//   coefficients   the solutions by equation (out)
//   vcoeff, U, S, W   work vectors of at least neq reals; S has LENWK reals
//             (the starting solve copies the dense block there when L fits);
//             U(1) receives the residual sum of squares
//   sigma2    residual sum of squares over nedf (out)
//   code      in: the method code (mod 10: 4 conjugate gradients, else
//             Gauss-Seidel; above 100 also the cycle limit); out: code mod 10
//   nedf      in: the degrees of freedom before the fixed terms; out: after
//   tyfact, submds, submod   term tables: the fixed terms (tyfact 0 and
//             submds below 1 or equal to submod) take their equations off nedf
//   debug, unit   trace flag and channel
//
// The Gauss-Seidel cycles end early when the file "ABORTQEL.NOW" exists in
// the working directory; the file is then removed (a failure to remove it
// is ignored). The solver never creates it.
void q7vslv(double* value, velmor::Int32Slots pairs, const std::int64_t& MAXLX, const std::int64_t& LX,
            const int& neqd, const std::int64_t& L, const int& neq, const int& nterms, const int* eqterm,
            velmor::Int32Slots order, const int& bso, double& det, double* yssqu, int* noeff, int& nsing,
            double* coefficients, double* vcoeff, double* U, double* S, double* W, const std::int64_t& LENWK,
            double& sigma2, int& code, int& nedf, const int* tyfact, const int* submds, const int& submod,
            int& IFAIL, const int& debug, const int& unit);

// Cycles of the last call of q7vslv (0 when it made none).
int q7vslv_cycles();
