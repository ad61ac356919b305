// Folder mme/: the mixed-model equations: the data part (sums of squares and
// products under the residual structures, and the sums of multivariate
// units' rows by trait pattern that it and the scores share), the rows of
// the random terms' inverse structures, the linear constraints of variance
// parameters, and the absorption that factors the equations and yields the
// solutions; the iterative solver belongs here too. It may use base/,
// linalg/, design/, order/, special/, varstruct/, and the term rank table of
// wald/ that the absorption fills.
//
// Absorption of the mixed-model equations: sparse elimination in the
// elimination order, the dense block last, the solutions and their return
// to equation order.
//
// The store is the one of core/linalg/sparse_store.h: the value array holds the dense
// packed block in elements 1..L and node k's value at element L+k; the pair
// array holds node k's (key, next) as 32-bit integers 2k-1, 2k (counted from
// one). The order area holds one pair of 32-bit integers per equation: the
// first integer of pair e is the term code of equation e (0 the response,
// negative once the equation is singular), the second integer of pair k the
// equation eliminated at position k. Eliminated sparse rows are left as
// contiguous blocks at the top of the node area (the factor region); the
// block-start table holds the highest node of each position's block.
#pragma once

#include <cstdint>

#include "core/base/words.h"

// Fault codes of the absorption.
constexpr int kAbsorbBadOrder = 489;         // order not a permutation / key out of range
constexpr int kAbsorbNoFillRoom = 495;       // no room for fill-in even after compaction
constexpr int kAbsorbGatherOffset = 497;     // added to the code of a failed gather
constexpr int kAbsorbStoreFull = 100000;     // + position; capped to stay below 100001 + 100000

// Absorbs the equations held in the store (see the file comment).
//
//   value     value array (dense block, then node values); element 1 ends as
//             y'Py
//   pairs     pair array of the nodes; the block-start table is the second
//             integers of pairs bso+1 .. bso+neq
//   MAXLX     nodes the store can hold; LX nodes in use (in/out)
//   neqd, L   dense equations and the packed length neqd(neqd+1)/2
//   neq       equations (equation 1 the response)
//   nterms, eqterm   model terms and the equations of each
//   order     order area (pair of equation 1 first)
//   det, yssqu, noeff, nsing   log-determinant, response sum of squares and
//             accepted pivots per term, singular positions (out)
//   coefficients   solutions by equation (out; the second block of neq
//             reals receives the sampled vector in sampling mode)
//   scratch   at least neq reals
//   vcoeff    reciprocal pivots by position (out; 0 for singular ones)
//   sigma2    variance of the sampling draws
//   samprange control slots 13 and 35: the sampling range of equations
//   ddf       DDF area: term rank table when its first integer is -113
//   iter      iteration number (1 the first)
//   ctl40     control slots 40 onward (40, 41 read)
//   nthreads  thread count (at most neqd are used); above 1 the dense block
//             is worked row by row
//   nswap     dense exchanges made (out)
//   newsing   non-zero when new singularities are expected
//   IFAIL     fault code (in/out)
//   debug, unit   debug flag and trace channel
//
// The caller leaves at least neq free pairs above LX. A fault returns at
// once, without solutions.
void q7vxxa(double* value, velmor::Int32Slots pairs, const std::int64_t& MAXLX,
            std::int64_t& LX, const int& neqd, const int& L, const int& neq,
            const int& nterms, const int* eqterm, velmor::Int32Slots order, const int& bso,
            double& det, double* yssqu, int* noeff, int& nsing, double* coefficients,
            double* scratch, double* vcoeff, const double& sigma2, const int* samprange,
            int* ddf, const int& iter, int* ctl40, const int& nthreads, int& nswap,
            const int& newsing, int& IFAIL, const int& debug, const int& unit);

// When q7vxxa finishes the sparse rows still to be eliminated as one dense
// block: once they are at least min_rows and their entries fill at least the
// share density of their lower triangle (columns 1 up to the row). A density
// above 1 keeps the row-by-row elimination to the end. The results are the
// same either way.
struct DenseTail {
  double density;
  int min_rows;
};
// Sets the rule and returns the one before.
DenseTail absorb_dense_tail(DenseTail rule);

// Fewest sparse equations (neq - neqd) for which q7vxxa works the sparse rows
// as contiguous runs; below it they stay the store's linked rows. Copying the
// rows in costs more than it saves on small problems, whose rows stay in cache
// and whose time is mostly in the dense tail (16384 at the start; 0 always,
// INT_MAX never). The results, the store's node use and the faults are the
// same either way. Sets the bound and returns the one before.
int absorb_contiguous_rows_from(int n);

// Whether q7vxxa defers the updates of linked rows, bringing each row up to
// date once when it is next read instead of merging every pivot into it as
// it comes (on at the start). The values, factor blocks and faults' kinds are
// the same either way; the nodes used differ. Sets the switch and returns the
// one before.
bool absorb_defer_merges(bool on);

// While on, the storage of the dense tail's triangle is kept from one call of
// q7vxxa to the next (the iterations of a fit); off releases it. Off at the
// start.
void absorb_keep_scratch(bool on);

// Terms of the term rank table that q7vxxa fills when its ddf area holds the
// marker -113: the terms left once those with equations past neqd are
// dropped (and a last term without equations). The table takes t x t
// integers and its second integer holds t, so the area needs max(t*t, 2).
// Returns t, or 0 when no table is filled; checkpoint gets the table's
// first checkpoint equation.
int rank_table_terms(int neq, int neqd, int nterms, const int* eqterm, std::int64_t& checkpoint);

// Puts v from position order into equation order: v(order(k)) := v(k) for
// k = 2..n, through scratch(2..n). v(1) is not touched; n < 2 does nothing;
// order entries outside 2..n are skipped.
void q7vxxi(double* v, double* scratch, velmor::Int32Slots order, const int& n);
