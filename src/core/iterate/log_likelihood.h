// Log-likelihood, residual scale, the shrink-and-repeat guard and the
// treatment of the scale parameter in the AI matrix and the scores.
// Arrays are counted from one: element k of a pointer argument is p[k-1].
#pragma once

#include <cstdint>

#include "core/base/words.h"

namespace itr {

// gamma position of the scale parameter: the first section's residual
// parameter; with several sections the first per-term parameter (1..nfact)
// of type 0 and value exactly 0, whose constraint code becomes 5.
int scale_parameter(int nsect, const int* nrsect, int nfact, const int* tgamma, const double* gamma,
                    int* rgmstr);

// The working-variate map (pair i: first integer the number of parameter
// i, 0 for none; second integer of pair n: the parameter of number n) and
// the count nwv. A parameter at the missing code, or a per-term parameter
// of value exactly 0 other than K, gets none.
int wv_map(int ngamma, const double* gamma, double dpmv, int nfact, int K, velmor::Int32Slots map);

// A residual sum of squares y'Py at or below this fraction of y'R^-1 y is
// rounding error of an exact fit (or worse): there is no residual variation.
// Rounding of the absorption leaves a few units of 1e-16 relative to y'R^-1 y.
constexpr double kResidualSSTolerance = 1e-12;

// Terms of the log-likelihood of one pass.
struct LoglikIn {
  double L = 0;     // log-determinant terms including det
  double ypy = 0;   // y'Py
  double yy = 0;    // y'R^-1 y before the absorption
  int nedf = 0;
  int nsect = 1, ntrt = 1;
  bool fixed_scale = false;  // first section's residual parameter fixed
};
// What the assembly found: the log-likelihood, or no residual variation
// (a fault for the caller) because sigma2 would be estimated from a
// non-positive nedf, or because y'Py is at or below kResidualSSTolerance
// y'R^-1 y.
enum class Loglik { formed, no_df, no_variation };
// loglik and (when estimated) sigma2 from the parts. Without residual
// variation both are left alone, so that a log-likelihood never comes from
// a residual scale that is not positive.
Loglik assemble_loglik(const LoglikIn& in, double& loglik, double& sigma2);

// Falls of the log-likelihood below this fraction of its size are rounding.
constexpr double kLoglikRounding = 1e-12;

// The guard: true when the pass is accepted. Accepted are iteration 1, a
// pass without a previous one on the same working variate (previous NaN),
// a fall of at least 10 + 2 nwv when slow is 0 (the fit driver's retry
// takes it), a rise or a fall within rounding (kLoglikRounding), and any
// pass after two repeats in the call (shrinks has risen by more than 1.5
// since its entry value); any other fall repeats the pass, with stepsz
// quartered.
bool guard_accepts(int iter, int slow, int nwv, double previous, double current, double shrinks_at_entry,
                   double shrinks, double& stepsz);
// Shrinks every changed parameter towards its previous value.
void shrink(int ngamma, double* gamma, const double* pgamma);

// AI matrix scaling: 0.5 (fixed scale) or 0.5/sigma2.
void scale_ai(double* ai, int nwv, bool fixed_scale, double sigma2);
// Row and column k multiplied by s.
void scale_ai_row(double* ai, int nwv, int k, double s);
// Folds the scale parameter's row K of the AI matrix into the scores and
// divides it by sigma2; the score of K becomes 0.
void fold_scale_row(double* ai, double* score, int nwv, int K, double sigma2);
// Removes row and column K of the packed matrix of order nwv (nwv - 1 on
// return).
void remove_row(double* ai, int& nwv, int K);

}  // namespace itr
