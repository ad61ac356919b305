// Derivative blocks of the denominator-df method: their product form, the
// clearing of marked equations in the DDF area, and the adjusted covariance
// of the fixed effects.
//
// Packed matrices are lower triangles by rows, element (i, j), j <= i, at
// i(i-1)/2 + j counted from one; row 1 is the response row.
#pragma once

#include <cstdint>

#include "core/ai/wv_nodes.h"
#include "core/base/words.h"

// C(i, j) := sum_{k=1..m} A(i, k) B(j, k) for 2 <= j <= i <= n, C packed of
// order n, A and B n x m by columns (leading dimension n); row and column 1
// of C untouched; m <= 0 gives zeros.
void q7vkaxp(double* C, const double* A, const double* B, const int& n, const int& m);

// Clears, in blocks 0..nq of L reals from M, element (1, 1), every row i
// with R(i) = 0 and the elements (i, j), 2 <= j < i, whose column has
// R(j) = 0. Element (i, 1) of a kept row and the diagonal stay.
void q7vkzr(const double* R, double* M, const int& L, const int& nq, const int& c);

// The Kenward-Roger adjusted covariance of the fixed effects:
//   Lambda = Phi + 2 Phi {sum W_ij (Q_ij - P_i Phi P_j)} Phi,
// Phi the covariance block of the Wald matrix A (C0: A with its first
// column 0).
//   X        in: the second-derivative block of the DDF area; out: the
//            accumulated correction
//   D        derivative blocks, column i for the i-th listed candidate
//   L, q     block length; one more than the candidates
//   gamma    candidate values; marker dpmv: not listed
//   A        the Wald matrix; Lambda out (first column 0): rows whose
//            reference diagonal exceeds 1e-12 get B + 2X, the others C0
//   B        the reference matrix (read before its words serve as the work
//            area from position r(r+1)/2 + 2r, c x c reals)
//   P        q-1 columns of L reals: the derivative matrices, out
//   W, r     inverse AI matrix (packed, read at candidate indices) and order
//   u        the scale value; s the scale parameter's candidate index
//   status   1 on entry and when r > 100; 0 on completion
void q7vkpa(double* X, const double* D, const int& L, const int& q, const double* gamma, const double* A,
            double* Lambda, double* B, double* P, const double& dpmv, const int& nterms, const int* nlfact,
            const int& c, const double* W, const int& r, const double& u, const int& s, int& status);

// The DDF copy (packed, order n, zeroed by the caller) from the equations
// before the inverse structures are added: the dense block (value[0 ..
// d(d+1)/2 - 1]) and, for each sparse equation i = d+1..neq, the entries
// of the chain that follows head node i - d of the store (node values from
// value[d(d+1)/2]), columns up to i. With the trace channel 19 and
// n <= 500 the sign pattern of the copy is written.
void q7vkac(const double* value, velmor::Int32Slots pairs, double* copy, const int& d, const int& neq,
            const int& n, const int& unit);

// The derivative blocks: the copy carried through the elimination of the
// sparse equations (its elements outside the sparse block become those of
// M - M(., S) C(S, S)^-1 M(S, .)), then for each variance parameter g with
// AI row p(g) the block p(g) - f (f = 1 when the parameter on the scale's
// row is parameter 1) of L = d(d+1)/2 reals at ainv[kenadd - 1 + bL]:
// element (i, j), 2 <= j <= i <= d, the sum over the term's rows r of
// copy(r, i) copy(r, j) for a random term of one parameter with a nonzero
// value, and likewise over a residual section's rows for its scale when
// that is not 1.
//   nodes, capacity   list nodes (heads 1..n-d, zeroed here) in the free
//                     part of the store, and their number
//   value, pairs, noff, order   the absorbed store: node values from
//                     value[d(d+1)/2], row end of position p the second
//                     integer of pair noff + p, order pairs (an equation
//                     whose first integer is not positive is aliased and
//                     skipped: its stored pivot is never divided by)
//   wvmap             first integer of pair g: AI row of parameter g;
//                     second of pair scale_row: the scale's parameter
// A direct-product random term (tyfact above 10000, with the rows of the
// terms after it whose tyfact is -1, which share its structure) or a residual section
// (components Nrsect(3, s) .. + nspat - 1, formed only when n > neq) takes
// B0 = its rows of the copy (d x size, first element of each 0); for each
// structure parameter theta of component j the block is
// B0 (G_1 x .. x dG_j/dtheta x .. x G_c) B0' with every other component of
// nonzero model code applied (a section's structure parameters also times
// its scale when that is not 1), and a section's scale block B0 Sigma B0'.
// A component with no nonzero model code is the identity. Parameters with
// rgmstr 4 or 6 and above get no block.
//   forms             the formed structures and their request triples
// failed: 0, -1 when the nodes or the scratch run out or a term's size is
// not the product of its component dimensions, or the row server's fault
// code; blocks formed before stay.
struct DdfForms {
  const double* W = nullptr;                // the real storage of the formed structures
  const std::int64_t* parmap = nullptr;     // six words per parameter
  const std::int64_t* strucmap = nullptr;   // six words per structure, the matrix first
  const int* rgmstr = nullptr;              // constraint code per parameter
  int nspat = 1;                            // structures per residual section
  int nstruc = 0;                           // count of structure records
  const int* lcainv = nullptr;              // known structures
  const int* llainv = nullptr;
};
void q7vkad(double* copy, wv::Nodes nodes, const std::int64_t& capacity, const double* value,
            velmor::Int32Slots pairs, const std::int64_t& noff, const int& kenadd, const int& n, const int& neq,
            const int& d, const int& nfact, const int* nlfact, velmor::Int32Slots order, const int* submds,
            const int& submod, const int* tyfact, const int& ngamma, const double* gamma, const int* nrsect,
            const int& nsect, const int* struc, const int& lstruc, velmor::Int32Slots wvmap,
            const int& scale_row, double* ainv, const std::int64_t& ainv_length, int& failed, const int& unit,
            const int& debug, const DdfForms& forms);
