// Scores of the variance parameters of the residual structures: for every
// parameter theta of the residual matrix R of a section (its residual
// variance sigma2 and the parameters of its structures) the trace part
//   1/2 [ tr(C^-1 W' R^-1 dR/dtheta R^-1 W) - tr(R^-1 dR/dtheta) ]
// of the first derivative of the REML log-likelihood, W the design of the
// section's records and C^-1 the inverse coefficient matrix. The part in
// the residuals is added by the iteration.
//
// Three ways of forming the first trace: the general pass, one pass over
// the section's records per parameter with the rows of R^-1 dR R^-1 (a
// constant or known-diagonal weight for a lone identity or known diagonal,
// else the rows of q7vxxr); the I x US pass for a section whose first
// structure is a parameterless identity over records larger than its second
// (the records taken t at a time, t the second's dimension); and, for the
// whole call, the trait-pattern pass of multivariate records with missing
// traits.
//
// Conventions (arrays counted from one, maps, inverse elements) as in
// score_kernels.h.
#pragma once

#include <cstdint>

#include "core/base/words.h"

// Fault of a residual score whose structure is inconsistent with its use.
constexpr int kRScoreKilter = 3923;

// The arguments, in order:
//   yxz, kyxz      the design store: the row of record r starts at entry
//                  rowstart(r) + 1 with (1, response), then (equation,
//                  value) with rising equations
//   unused3        not read
//   WK             the work array: dense block of C^-1 from word 1, node k's
//                  value at word NDENSE + k; the structure forms and the
//                  square roots of the record weights (from word omega + 1)
//   acc, accroom   the accumulators and their room in words: the sparse
//                  accumulator (one word per node of the sparse inverse rows)
//                  first, the dense one (NDENSE words) behind it; the I x US
//                  block, or the trait-pattern blocks (one packed t x t block
//                  per pattern), from the start. acc must not overlap the
//                  dense block or the inverse rows.
//   pairs          the store's pair array (row ends at pair a + e)
//   neqd, NDENSE
//   rowstart       row starts of the records of all sections
//   nsect, nrsect  the sections: records, gamma position of sigma2, first
//                  structure
//   wvmap, parmap, strucmap   maps
//   order          the equation-order pairs (a negative first integer marks
//                  a singular equation, left out of the I x US and
//                  trait-pattern passes)
//   a, neq         the row-end offset and the number of equations
//   c              structures per section
//   struc, lstruc, nstruc
//   dpmv           records whose response equals it take no part (as in the
//                  data part of the equations); pass a value no response
//                  equals (NaN) when missing responses are imputed
//   v              neq reals (at least Rt): the weighted rows, then the
//                  sandwich of the I x US pass
//   unused25, unused27, unused28, unused43   not read: the lists, rows and
//                  cursors get room of their own
//   Rt             room of the sandwich in v
//   y, score, gamma, rgmstr   derivative traces, scores, parameters and
//                  constraint codes (4 and 6 or above: not scored, except the
//                  first parameter of a structure)
//   t, npat, pattab, patidx   traits, trait patterns (npat >= 1 takes the
//                  trait-pattern pass), the pattern table (five words per
//                  pattern: word 2 div 10,000,000 the trait structure, words
//                  3-5 its pattern's inverse) and the pattern of every unit of
//                  t records over all sections
//   omega          weights' offset (0: none)
//   X, E           with X != 0 the trait-pattern sigma2 score counts t E + X
//                  records
//   nainv, lcainv, ainv, llainv   the known structures
//   m              extra records in the trace terms of the structure
//                  parameters (m > 0 also in the I x US sigma2 score)
//   trace, ifault, unit
// Returns 0, or 1 with ifault set: 9 when the accumulators or the sandwich
// have no room (with the warning "Rscore: Velmor prefers  I x US R
// structures for MultiVariate data" when the sparse accumulator does not
// fit), 3923 for an inconsistent known structure, 280 for a zero residual
// variance, 6 when the room of its own cannot be had, or the fault of a
// row routine.
int q7vscr(const double* yxz, velmor::Int32Slots kyxz, const void* unused3, const double* WK,
           double* acc, velmor::Int32Slots pairs, const std::int64_t& accroom, const int& neqd,
           const std::int64_t& NDENSE, velmor::Int32Slots rowstart, const int& nsect,
           const int* nrsect, velmor::Int32Slots wvmap, const std::int64_t* parmap,
           const std::int64_t* strucmap, velmor::Int32Slots order, const std::int64_t& a,
           const int& neq, const int& c, const int* struc, const int& lstruc, const int& nstruc,
           const double& dpmv, double* v, const void* unused25, const std::int64_t& Rt,
           const void* unused27, const void* unused28, const double* y, double* score,
           const double* gamma, const int* rgmstr, const int& t, const int& npat,
           velmor::Int64Slots pattab, velmor::Int32Slots patidx, const std::int64_t& omega,
           const double& X, const int& nainv, const int* lcainv, const double* ainv,
           const int* llainv, const void* unused43, const int& m, const double& E,
           const int& trace, int& ifault, const int& unit);

// Start of a fit: the fit's pattern sums (mme/pattern_sums.h), which the
// trait-pattern pass and the data part share, are dropped. With the
// environment variable VELMOR_RECORD_PATH set (not "0") both take the
// records in every iteration of the fit.
void q7vscr_reset();
// Gives back the pattern sums (a fit ends).
void q7vscr_release();
