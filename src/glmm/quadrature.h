// The quadrature path of GLMM likelihoods: the Gauss-Hermite rules, the
// nodes and weights of a grouping factor's correlated random effects (one to
// three per group), the likelihood step that integrates a binomial or
// Poisson model over them, and the variance terms of threshold models.
#pragma once

#include <cstdint>

#include "core/base/words.h"

namespace glm {

// The Gauss-Hermite rules for integration against the standard normal
// density: the 10 nodes, the 20 nodes, the 10 weights, the 20 weights; each
// node set from the most negative to the most positive, each weight set
// summing to 1.
extern const double quadaw[60];

// The quadrature settings: grouping factor (0 leaves quadrature off),
// dimension d, points per dimension m, total points S = m^d, the workspace
// positions of the node matrix, the weights, two work vectors of S reals,
// the work area of the sums of squares and products and the design values,
// and d(d+1)/2, the count of the quadrature variance parameters.
struct Quadrature {
  int group = 0;
  int d = 0;
  int m = 20;
  int S = 20;
  std::int64_t zqa = 0, zqw = 0, zwrk = 0, zwz = 0, qzz = 0, zval = 0;
  int actrow = 0;
};

// Workspace positions of the quadrature areas, given K, the start of the free
// space after the design store, and L, the levels of the grouping factor.
// Each area has a room of its own: the node matrix (d S reals), the weights
// and the two work vectors (S reals each), the 28 reals of the sums of
// squares and products, then the design values (d per design row, nrows
// rows). Returns the first free position after them.
std::int64_t quadrature_layout(Quadrature& q, std::int64_t K, std::int64_t L, std::int64_t nrows);

}  // namespace glm

// Nodes and weights of the product rule of dimension d with m points per
// dimension (S = m^d in all): node p's d coordinates at zqa[(p-1)d ..], its
// weight zqw[p-1]. Before that, the design values zval(k, r) (k = 1..d) of
// the first actrow rows: the value of column k + 1 of row r of the design
// store (values yxz, equation numbers cols, row starts key), 0 where the row
// has no such entry; holes are reported on the console. Returns 0, or 1 when
// m is not 10 or 20, d is not 1 to 3, or S differs from m^d.
int quinit(const int& d, const int& actrow, double* zval, const double* yxz, velmor::Int32Slots cols,
           velmor::Int32Slots key, double* zqa, double* zqw, const int& S, const int& m);
// quinit, with ok := 1 on failure and 0 on success.
int quiniw(const int& d, const int& actrow, double* zval, const double* yxz, velmor::Int32Slots cols,
           velmor::Int32Slots key, double* zqa, double* zqw, const int& S, const int& m, int& ok);

// Variance terms of a threshold model: for cumulative probabilities
// M(1..n+1) and densities D(1..n) and the scale b, the tridiagonal
// out(1..2n-1): the diagonal out(1..n), the off-diagonal out(n+1..2n-1).
void thrvar(const int& n, const double* M, const double* D, const double& b, double* out);

// The arguments of the quadrature likelihood step. Records are read through
// the record call-back (record[0] = 1, record[c] = data column c) in order;
// those that follow each other with one value of the grouping column form a
// group. Per design row r (one per record): the response slot yxz[key(r)],
// after it the row's entries, and d design values zval[d (r-1) ..] of the
// random effects.
struct AiquadArgs {
  double* w = nullptr;               // workspace references of the call-back
  velmor::Int32Slots iw;
  double* record = nullptr;          // record buffer
  int nrec = 0;                      // records (one design row each)
  int ycol = 0, wcol = 0, ocol = 0;  // response, binomial total, offset columns (0 none)
  int gcol = 0;                      // column of the grouping factor
  int nlev = 0;                      // levels of the grouping factor
  double* yxz = nullptr;             // design store values (response slots written)
  velmor::Int32Slots cols, key;      // its equation numbers and row starts
  const double* solution = nullptr;  // solutions of the last pass
  int neq_fixed = 0;                 // equation bound of the fixed-effects linear predictor
  int iter = 1;                      // iteration (1 on the first)
  int family = 2, link = 2;          // of trait 1
  double phi = 1.0;                  // dispersion
  int counts = 0;                    // -1: binomial responses are counts
  glm::Quadrature* q = nullptr;      // d, m, S and actrow
  const double* zval = nullptr;      // design values of the random effects
  const double* zqa = nullptr;       // nodes (d per point)
  const double* zqw = nullptr;       // weights
  double* zwrk = nullptr;            // S reals of work
  double* theta = nullptr;           // the packed Cholesky factor of one group's covariance (actrow values)
  double* weight = nullptr;          // record weights (written)
  double* dcols = nullptr;           // actrow derivative columns per record (written when given)
  double* qzz = nullptr;             // 28 reals: sums of squares and products (written)
  int debug = 0;
};

// Once per iteration: integrates the likelihood of each group over its
// random effects by the product rule, and gives every record its
// posterior-averaged weight and working variate and the derivative columns
// c_ab of the linear predictor with respect to the Cholesky factor (into
// dcols, actrow per record, packed order). deviance := -2 x the log-likelihood
// (sum over groups of the log of the integral of the product of the
// records' binomial mu^s (1-mu)^(N-s) or Poisson mu^y exp(-mu) terms).
// Returns 0, or a fault code with its message in the message store.
int aiquad(AiquadArgs& a, double& deviance);
