// The working-variable step of a generalized linear (mixed) model: before
// each pass of the core iteration it forms, for every data record and GLM
// trait, the linear predictor, the mean and its derivative, the iterative
// weight and the working variate, writes the working variates into the
// response slots of the design store and the weights into the GLM weight
// store, and accumulates the deviance. Arrays are passed by their first
// element and counted from one where the text says so.
#pragma once

#include <cstdint>

#include "core/base/words.h"

namespace glm {

// The record the step, its per-record arithmetic and the quadrature step
// share.
struct Glmmcm {
  double mu = 0.0;        // mean of the current record and trait
  double d = 0.0;         // derivative dMu/dXB
  double y = 0.0;         // response used (after coding, scaling, bounding)
  double n = 0.0;         // binomial total of the record
  double low_sum = 0.0;   // linear predictors held at a lower bound
  double high_sum = 0.0;  // linear predictors held at an upper bound
  double floor = 0.0;     // Poisson floor of the mean
  double thr_prev = 0.0;  // multinomial: previous threshold's XB + 0.01
  std::int32_t low = 0;   // lower-bound hits in this pass
  std::int32_t high = 0;  // upper-bound hits in this pass
  std::int32_t row = 0;   // current design row (from the row map)
  // Largest change of a design row's linear predictor from the pass before,
  // relative to 1 + its size: infinite on the first pass of a fit, when
  // there is no pass before.
  double eta_change = 0.0;
};
Glmmcm& glmmcm();

// The missing-value code of the data records.
constexpr double kMissing = -1e-37;

}  // namespace glm

// The step. Arguments in order (all by reference):
//   w, iw        workspace references handed to the record call-back
//   record       record buffer: record[0] = 1, record[c] = data column c
//   unused4/5    not read
//   ycol         data column of trait 1's response
//   yfac         response factor (1)
//   terms        factor numbers of the response terms (terms[1] = 0: one term)
//   thr          threshold count T
//   nrows        design rows (records x traits)
//   ntrt, ntrt2  traits
//   wcol         binomial-total column (0 none)
//   yxz, cols, key   design store values, equation numbers, row starts
//   rowmap       row number of each stored row over records x traits
//   weights      GLM weight store (L reals per design row), length L nrows
//   L            reals per design row in the weight store
//   ocol         offset column (0 none)
//   offsets      offset per design row (written), length nrows
//   ccol         censoring column (0: the constant 1)
//   solution     solutions of the last pass
//   unused24     not read
//   neq          equation bound of the linear predictor
//   glmiter      GLM iteration (1 on the first)
//   family, link family and link codes of trait 1
//   deviance     start mean on the first iteration; minus the deviance out
//   fixed_disp   cleared on the first iteration
//   overdisp     overdispersion factor
//   unused32     not read
//   phi          dispersion of the family
//   counts       -1 when binomial/multinomial responses are counts
//   summary, inter, nlev  column summary, term table, columns per factor
//   debug, unit  debug flag (lowest bit) and trace channel
//   nerr         errors found (0 on success)
void aiglmm(double* w, velmor::Int32Slots iw, double* record, int& unused4, int& unused5, int& ycol, int& yfac,
            const int* terms, int& thr, int& nrows, int& ntrt, int& ntrt2, int& wcol, double* yxz,
            velmor::Int32Slots cols, velmor::Int32Slots key, velmor::Int32Slots rowmap, double* weights, int& L,
            int& ocol, double* offsets, int& ccol, const double* solution, int& unused24, int& neq, int& glmiter,
            int& family, int& link, double& deviance, double& fixed_disp, double& overdisp, int& unused32,
            double& phi, int& counts, const double* summary, const int* inter, const int* nlev, int& debug,
            int& unit, int& nerr);

// Per record and trait: mean, derivative (left in glmmcm), the weight of the
// trait's design row (wrow points to the record's first row; trait k's
// weights are at wrow[L (k - 1)]) and the deviance contribution added to
// devsum. xb is bounded in place where the link bounds it.
void aiglms(const int& family, const int& link, double& xb, double* wrow, const int& L, const int& k, const int& thr,
            const int& counts, const double& overdisp, double& devsum, const double& phi, const double& cens,
            const int& debug);
