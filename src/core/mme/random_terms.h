// The inverse variance structures of the random terms, added into the sparse
// store after the data part, and a trace print of store rows.
//
// Arrays are counted from one: element k of a pointer argument is p[k-1].
#pragma once

#include <cstdint>

#include "core/base/fault_codes.h"
#include "core/base/words.h"

constexpr int kFaultBrokenGRow = fault::kBrokenGRow;  // insertion walk left its row
constexpr int kFaultXfa = fault::kXfaFactors;          // extended factor-analytic preparation failed

// Adds G^-1 of every random term into the store, terms from the last to the
// first; the equations of term t are b(t)+1 .. b(t)+m(t), b(t) = 1 + m(1) +
// ... + m(t-1).
//   W          the real storage from the store's first value (dense block at
//              W[0..L-1], node k's value at W[L+k-1]); request triples
//              address it (word a is W[a-1]).
//   pairs      node pairs (key, next) of the store; pairs2 (the same memory)
//              is not read: the columns of the structure rows get room of
//              their own, apart from the nodes that a row adds.
//   tyfact     <= 0 fixed term; 1..10000 the position p of the term's single
//              parameter (1/gamma(p) on each diagonal, nothing when
//              gamma(p) is 0); above: C = tyfact div 10000 structures from
//              f = tyfact mod 10000, rows from q7vxxr over them.
//   submds     a term whose code is positive and differs from submod is
//              left out.
//   work       integers for the row server: the sum of the dimensions of
//              the term's structures.
//   scr26      reals: 2 x the largest dimension of a term's structures but
//              the last; scr27 reals indexed by column: the largest term.
//   xfaflag    out: -1 (a value, not a bit) when an extended
//              factor-analytic term folded equations; the caller sets it
//              to 0.
//   npar, nstruc, nainv  not read.
//   debug      not read; the plain route (one parametric structure, or two
//              whose last is parametric and not autoregressive-type) writes
//              r and LX to channel 19 before every 100,000th row regardless.
// A term whose rows would pass equation neq is fault 44. Returns 0, or 1
// after a fault: 6 when LX + neq would pass MAXLX after a row (also checked
// on entry and after every diagonal node that a row gains), 333 a broken
// row (also a single-parameter term's row with nodes but no diagonal), 315 from the factor-analytic preparation, a row server fault.
int q7vxxg(double* W, velmor::Int32Slots pairs, velmor::Int32Slots pairs2,
           const std::int64_t& MAXLX, std::int64_t& LX, const int& neqd, const int& L,
           const int& neq, const int& nterms, const int* eqper, const int* submds,
           const int& submod, const double* gamma, const int& npar, const int* tyfact,
           const int* struc, const int& lstruc, const int& nstruc, const int& nainv,
           const int* lcainv, const double* ainv, const int* llainv, int* work,
           const std::int64_t* parmap, const std::int64_t* strucmap, double* scr26, double* scr27,
           int& xfaflag, const int& debug, int& IFAIL, const int& trchan);

// Prepares the equations b+1 .. b+size1*size2 of a term with an extended
// factor-analytic structure (xfapos 1: the first structure, traits varying
// slowest; 2: the last, traits varying fastest): every empty sparse row
// gets its diagonal node. When a specific variance psi_j (xfapar[j-1], j =
// 1..n traits; loading lambda(j, i) of factor i at xfapar[n*i + j - 1]) is
// exactly 0, the equation E of trait j at every level is replaced by
// sum_i lambda(j, i) (factor i's equation of that level): the coefficient
// matrix becomes T'CT, every element of E's row and column reaching the
// factor equations through the loadings (an element between two folded
// equations through both). E keeps its entries and its header gets key 0,
// so that the absorption drops it; xfaflag := -1 (a value, not a bit).
//   ntraits  out: the dimension of the structure less nfac (set when a
//            specific variance is 0).
// Returns 0, or 1 after a fault: 315 (more than 100 factors with a zero
// specific variance, a broken row; a folded equation in the
// dense block, which has no header to mark, after storing "XFA structures
// with zero specific variances need their equations outside the dense
// block" at level 3, with nothing folded), 6 (no room for a node).
int q7vxxf(double* W, velmor::Int32Slots pairs, const std::int64_t& MAXLX, std::int64_t& LX,
           const int& neqd, const int& L, const int& neq, const int& b, const double* xfapar,
           const int& xfapos, const int& nfac, const int& size1, const int& size2, int& ntraits,
           int& xfaflag, int& IFAIL, const int& debug, const int& trchan);

// Writes the sparse rows max(first, neqd+1) .. last to channel 28: the row
// number (I6), the header's key (I2) and value (G12.5), then the further
// (key I6, value G12.5) pairs, five pairs to a line, continuation lines
// beginning with one blank.
void q7vxxp(velmor::Int32Slots pairs, const std::int64_t& LX, const double* W, const int& L,
            const int& neqd, const int& first, const int& last);
