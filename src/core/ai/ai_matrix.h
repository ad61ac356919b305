// The average-information matrix from the absorbed equations.
//
// On entry AveInfm (packed lower triangle of order NWV, element (i, j) at
// i(i-1)/2 + j) holds Q'R^-1 Q and cross-product list k (core/ai/
// crossproduct_store.h) row k of X'R^-1 Q, by equation. q7vwva renumbers the
// lists to order positions and absorbs them through the factor, position NEQ
// first and position 2 last:
//
//   AveInfm = Q'R^-1 Q - (X'R^-1 Q)' C^-1 (X'R^-1 Q),
//
// C the coefficient matrix of the equations that are not singular. Each
// list is expanded once into the dense vector (from memory, from TEMPWV, or
// both), subtracted as D z z' with D the inverse pivot, and D z is
// propagated into the lists of the columns of its factor row. The lists of
// positions 2..NEQ that are used are consumed (head next -1); list 1 is not
// expanded. Then the factor becomes the inverse elements
// (core/ai/inverse_elements.h: absorbed_inverse).
//
// First, when the factor row of position NEQ is empty, the lists of the XFA
// variables with zero specific variance move onto their factor equations
// (q7vwvb), term by term.
//
// With dense_output positive, before the inverse step, the dense block of
// the inverse of the extended matrix goes to ainv from that position
// (packed, order neqd; column 1 the absorbed column-1 elements): the
// matrix joins the AI matrix with the factor rows of the dense positions,
// each with its whole absorbed list X_p'R^-1 Q over its pivot, so that the
// block is the dense block of the inverse of
//
//   [ C        X'R^-1 Q ]
//   [ Q'R^-1 X Q'R^-1 Q ],
//
// with AI parameters of small pivot (below 1e-8 of their diagonal) and
// dense positions of pivot not above 1e-10 or with a singular mark left
// out (zero rows and columns). Its (n+neqd)(n+neqd+1)/2 words of scratch
// are taken above the last node of the cross-product store; without that
// room dense_output becomes 0 and a warning is stored.
#pragma once

#include <cstdint>

#include "core/base/words.h"

// The lists of an XFA term's zero-specific-variance variables added into its
// factor equations' lists, lambda(i, m) times the list of variable i into
// factor m's, for every level of the other structures: mode 1 (XFA index
// slowest, A = its dimension, B the other levels) lists E + (i-1)B + j into
// E + (p+m-1)B + j; mode 2 (XFA index fastest, A the other levels, B its
// dimension) E + (j-1)B + i into E + (j-1)B + p + m. xfapar: psi_1..psi_p,
// then the loadings factor by factor. New nodes are LX + 1. Returns 0, or 1
// when LX reaches MAXLX.
int q7vwvb(double* nodes, std::int64_t& LX, const std::int64_t& MAXLX, const int& E, const int& A, const int& B,
           const int& mode, const int& k, const double* xfapar, const int& p);

// The arguments, in order (all by reference):
//   ainv, dense_output       known-structure store and the position in it of
//                            the dense-block output (control slot 3)
//   value, pairs             the absorbed SSP store: dense block in value
//                            words 1..NDENSE, node k's value at word
//                            NDENSE + k; row end of position p the second
//                            integer of pair NOFF + p
//   nodes, LX, IFREE, NFREE, MAXLX   the cross-product store
//   NWV, AveInfm             order of the AI matrix and the matrix
//   extended, unused         not read
//   LXSSP                    nodes of the SSP store (the inverse step's)
//   neqd, NDENSE, NEQ, order, NOFF
//   dense                    max(NWV + neqd, NEQ) reals of scratch
//   posflags                 NEQ integers of scratch
//   vcoeff                   inverse pivots by position in; the diagonal of
//                            C^-1 by equation out
//   nfact, nlfact, nstruc, struc, lstruc, tyfact, gamma   the model terms
//                            and structures (nstruc not read)
//   channel .. NN            TEMPWV and the spill buffers (q7vwvt's)
//   nswap, debug, ifault, unit
// Faults: 6 when the cross-product store has no room, 101 for a dense
// output without ainv, 104 and 105 from the
// store (or a factor row naming column 0 or a column not below its own),
// and those of absorbed_inverse.
void q7vwva(double* ainv, int& dense_output, double* value, velmor::Int32Slots pairs, double* nodes,
            std::int64_t& LX, std::int64_t& IFREE, std::int64_t& NFREE, const std::int64_t& MAXLX,
            const int& NWV, double* AveInfm, double* extended, const void* unused, std::int64_t& LXSSP,
            const int& neqd, const int& NDENSE, const int& NEQ, velmor::Int32Slots order, const int& NOFF,
            double* dense, int* posflags, double* vcoeff, const int& nfact, const int* nlfact,
            const void* nstruc, const int* struc, const int& lstruc, const int* tyfact,
            const double* gamma, int& channel, int& records, double* spill_values,
            std::int32_t* spill_indices, double* read_values, std::int32_t* read_indices,
            velmor::Int32Slots inverse_order, const int& NN, const int& nswap, const int& debug,
            int& ifault, const int& unit);
