// Evaluation of the prediction design through the absorbed equations: the
// predicted value of every cell and the covariances of the cells within
// their covariance blocks, without forming the inverse of the coefficient
// matrix. Runs once per fit, on the final pass of the iteration, between the
// absorption and the inverse step.
#pragma once

#include <cstdint>

#include "core/base/words.h"

namespace velmor {

// Fault of the evaluation: the node pool is too small, or a list names a
// cell beyond the last one. The first integer of the cell table then holds
// kEvaluationFailed.
constexpr int kEvaluationFault = 6;
constexpr std::int32_t kEvaluationFailed = -123456789;

// The factor-analytic expansion of one XFA term: for each component j whose
// specific variance psi(j) is 0, each level i of the other levels and each
// factor l, every (cell, a) of the component's list is added as
// (cell, a lambda(j, l)) to the factor's list, and the component's
// coefficient is then set to 0. first is the equation before the term's
// first; others the other levels count; stride the distance between the
// blocks (others in mode 1, p + k in mode 2); params the structure's
// parameters (p specific variances, then the p x k loadings by columns).
// keys and coefs are work vectors of nwork entries. Returns false when the
// pool is full.
bool q7vprb(double* pool, int& nused, int capacity, int first, int others, int stride, int mode, int k,
            const double* params, int p, int* keys, double* coefs, std::int64_t nwork);

// The evaluation. One-based positions as in the arguments' descriptions:
//   absorbed   real store of the absorbed equations: the dense packed block
//              (element (k, j) at k(k-1)/2 + j), the sparse rows' reals from
//              word sparse_off + 1 (node q at sparse_off + q)
//   pairs      (key, next) pairs of the sparse rows' nodes; the row of
//              position k occupies nodes end(k-1)+1 .. end(k), end(k) the
//              second integer of pair row_off + k
//   pool, nused, capacity   node pool of the design lists (heads 1 .. neq)
//   cells      cell table: per cell a word of two integers (row offset,
//              status); values, variances: the value region and the
//              variance store of lenvar reals
//   order      elimination records: first integer of pair e negative for a
//              singular equation, second integer of pair k the equation at
//              position k
//   rwork, iwork, nwork   work vectors of nwork entries (at least
//              max(neq, npv) + 1)
//   dinv       reciprocal pivots by position (0 for singular ones)
//   nfactp, term_sizes, nstruc, struc, lstruc, tyfact, gammas   the fitted
//              terms and their structures (XFA expansion)
// The first word of values must hold the evaluation sentinel, else nothing
// is done. On fault 6 ifault is set and the cell table is marked.
void q7vpra(const double* absorbed, Int32Slots pairs, double* pool, int& nused, int capacity, int npv,
            double* cells, double* values, double* variances, std::int64_t lenvar, int neqd,
            std::int64_t sparse_off, int neq, Int32Slots order, std::int64_t row_off, double* rwork, int* iwork,
            std::int64_t nwork, const double* dinv, int nfactp, const int* term_sizes, int nstruc, const int* struc,
            int lstruc, const int* tyfact, const double* gammas, int debug, int& ifault, int unit);

}  // namespace velmor
