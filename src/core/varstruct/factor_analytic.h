// Factor-analytic structures of the formation step: model code 13, the
// covariance form V = L L' + Psi, and model code 10, the correlation form
// V = S C S with C the unit diagonal and the off-diagonal part of L L' and
// S = diag(sqrt(psi)).
//
// A structure of order n with k factors has, from its first parameter
// position, the n k loadings factor after factor (loading of trait i on
// factor m at (m-1) n + i), then the n specific parameters psi_i at
// n k + i: specific variances in code 13, variances in code 10 (whose
// loadings are on the correlation scale).
//
// Forms pushed onto the structure stack (nn = n(n+1)/2), from the stack top
// down: code 10 first sqrt(psi) and 1/sqrt(psi) (n words each); then block A,
// the packed matrix (V or C) followed by a copy of the n k + n parameters
// (at least 2 nn words); then the packed inverse, nn words below block A.
// Request triples: structure map (9, a1, A) (9, a2, inverse); loading p:
// (1000 c + p, a1, A) (1000 c + p, a2, -inverse), c the model code; code-13
// specific variance i: (100 + i, 0, 0) (1000 + i(i+1)/2, 0, -inverse); the
// code-10 variances take the structure's own triples, as per-level variances
// of the scale vectors a1 (sqrt(psi)) and a2 (1/sqrt(psi)).
#pragma once

#include <cstdint>

#include "core/base/words.h"

// Faults of the factor-analytic structures (besides 6, no room).
constexpr int kFaultFactorAnalytic = 1010;
constexpr int kFaultFactorSingular = 1100;  // plus the count of singular pivots

// Forms the factor-analytic structure of one record. On the first iteration
// (iter below 2) it first settles the number of factors (field 6) and puts
// the starting values into the layout above: given in that layout (field 8
// nonzero, or a padded start of n(n+1)/2 values whose last is 0) or estimated
// from an unstructured matrix in packed order (field 8 zero, n(n+1)/2 values).
//
//   par       the record's parameters from its first position (in/out)
//   n         working dimension
//   W         real storage: the structure stack at the top, scratch from
//             word 1 (word a is W[a-1])
//   iw        the same storage in its 32-bit view (scratch of the inversion)
//   a1, a2    out: auxiliary values of the matrix and inverse forms
//   top       highest free word of the stack (in/out)
//   rec       the structure record, 16 fields (fields 2, 5, 6 and 8 written)
//   unused    not read
//   smap      the record's six structure-map words (out)
//   tgamma, rgmstr  type and constraint codes from the first position
//   logdet    out: log|V| (code 13) or log|C| + sum log psi (code 10)
//   trace     out from the first position: tr(V^-1 dV/dtheta)
//   parmap    parameter-map records from the first position (out)
//   iter      iteration number
//   nrotcon   rotation-constraint count, raised by k(k-1)/2
//   trsw      trace switch (bit 0)
//   ifault    fault code: 1010 a record that cannot be formed (written only
//             when it is 0 on entry), 1100 + s s singular pivots, 6 no room
//   trchan    trace channel (19 also writes the pivot lines)
// Returns 0 when formed, 1 after a fault.
int q7vvfa(double* par, const int& n, double* W, velmor::Int32Slots iw, std::int64_t& a1,
           std::int64_t& a2, std::int64_t& top, int* rec, const void* unused, std::int64_t* smap,
           int* tgamma, int* rgmstr, double& logdet, double* trace, std::int64_t* parmap,
           const int& iter, int& nrotcon, const int& trsw, int& ifault, const int& trchan);
