// Step-size control of the parameter update: the step size and the loading
// inflation factor at entry, the step of a solve pass, the limits before a
// second pass, the penalty of an ill-conditioned restrained parameter, the
// centring of oscillating parameters and the step handed to the next
// iteration. Vectors are counted from one: element k of a pointer argument
// is p[k-1].
#pragma once

#include <limits>
#include <vector>

#include "core/base/words.h"

namespace upd {

// A correction of the AI matrix learnt from the scores of successive
// iterations. Where the AI matrix has much less curvature than the
// log-likelihood along some direction (a ridge between variance parameters
// that it sees flatter than it is), every Newton step overshoots the maximum
// along it and the iterations zig-zag. With delta the step from the last
// point to this one and y the score there less the score here, the
// log-likelihood's curvature along delta is delta' y; the AI matrix A
// (profiled over a parameter that is solved for but keeps its value, the
// residual scale of the ratio form) has delta' S delta. The correction D is
// a symmetric matrix kept from call to call: a symmetric rank-one update
// makes (S + D) delta = y for each new step, so that D learns the missing
// curvature of the directions the iterations explore; the Newton step is
// then (A + D)^-1 score. S is the mean of the AI matrices at both ends of
// the step, so that a curvature that changes along the step, which the AI
// matrices follow, is not taken for a deficit. The correction starts after
// a poor step: one short enough for the quadratic model (AI curvature at
// most kSecantStart) whose gain on the log-likelihood was less than
// kPoorGain of the gain its model predicted, the trust-region test of a
// poor step. On a quadratic the Newton step's gain ratio is 2 - r for a
// curvature r times the AI's along it, so that is r above 1.75: steps that
// overshoot the maximum along them by more than three quarters of the way
// back, where the plain steps zig-zag slowly (r below 2) or diverge. The
// test reads the log-likelihood, not the AI matrix's conditioning, so it
// does not depend on the covariates' origin or scale. The correction ends at
// the first step whose curvature the AI matrix does not underestimate: fits
// whose AI matrix models the log-likelihood well take the plain AI steps.
//
// A ridge of the AI matrix itself takes a correction of its own. Where the
// AI matrix, profiled over the skip row and scaled to unit diagonal, has a
// smallest eigenvalue below kRidgeCondition times its largest, its
// eigenvector u (in the parameters' units) is a direction that the AI matrix
// sees almost flat (growth curves whose AR(1) correlation near 1 makes the
// residual nearly a random intercept: the ridge is close to the residual
// scale's own direction). Along such a ridge the log-likelihood has several
// times the AI curvature, at every point of the ridge, and the Newton steps
// overshoot along it by that factor: steps that cross a bound and are
// restrained there leave the ridge and the iterations zig-zag. The ridge
// correction D = mu (A u)(A u)' / u'Au adds the curvature mu u'Au along u
// alone; mu is the deficit the last step measured along u,
// u'(y - S delta) / u'S delta, from a step short enough for the quadratic
// model whose A-component along u is at least kRidgeCosine of its A-length.
// It starts at a deficit above kRidgeStart measured by a step that runs
// along the ridge (kRidgeStartCosine; a step across it measures curvature
// that lies elsewhere, as where the maximum lies on the edge of the
// positive-definite cone of a US matrix), or at a deficit above
// kRidgeWeakStart measured by a step with a smaller component along u (at
// least kRidgeWeakCosine: steps restrained at the bound of a variance run
// partly across the ridge, and only a large deficit tells there), and then
// stays on while the ridge lasts, mu never below kRidgeFloor nor below
// kRidgeMemory times its last value, since a ridge step that overshoots
// costs more (the log-likelihood falls and the step is shrunk) than one
// that falls short. The log-likelihood itself overrules the floor and the
// memory: where the last step, taken on the corrected model, gained more
// than 1 + kPoorGain times the gain that model predicted (the mirror of a
// poor step), the log-likelihood had kappa < 1 times the model's curvature
// along it, and mu is at most (1 + mu) kappa - 1 (at least 0), so that the
// steps along the ridge are lengthened instead of staying short while the
// fit crawls along it.
//
// Near the maximum (the AI model's gain of the Newton step's part along u
// below kRidgeTrustGain) that part is also bounded by the size of the
// parameters it moves: no parameter whose scaled component of u is at least
// kRidgeTrustRows of the largest, and whose scaled value is at least
// kRidgeTrustValues of the largest, changes along u by more than
// kRidgeTrust times its value before a deficit is measured (a variance at
// most doubles), nor by more than kRidgeTrustOn times once the correction
// is on (scaled: times the square root of the profiled AI diagonal).
// The bound acts as the least deficit that shortens the step so far, for
// the call alone. The curvature along a ridge of variance ratios falls
// steeply as they grow, so a Newton step that multiplies them overshoots
// the maximum far, and the steps that follow, measuring the curvature from
// it, start from a point that is far from the maximum again.
constexpr double kPoorGain = 0.25;
constexpr double kSecantStart = 1.0;
constexpr double kSecantFloor = 1e-8;  // AI curvature along a step below it: too small a step to tell
constexpr double kRidgeCondition = 1e-3;
constexpr double kRidgeCosine = 0.1;
constexpr double kRidgeStartCosine = 0.3;
constexpr double kRidgeStart = 0.5;
constexpr double kRidgeWeakCosine = 0.2;
constexpr double kRidgeWeakStart = 10.0;
constexpr double kRidgeFloor = 2.0;
constexpr double kRidgeMemory = 0.7;
constexpr double kRidgeTrustGain = 0.2;
constexpr double kRidgeTrustRows = 0.1;
constexpr double kRidgeTrustValues = 0.3;
constexpr double kRidgeTrust = 1.0;
constexpr double kRidgeTrustOn = 0.5;
struct CurvatureCorrection {
  bool on = false;     // the secant correction
  bool ridge = false;  // the ridge correction
  double mu = 0.0;     // deficit along the ridge
  double condition = 0.0;  // smallest over largest eigenvalue of the scaled, profiled AI matrix
  double bound = 0.0;  // deficit of this call's trust bound along the ridge (0: none)
  std::vector<double> D{};  // n x n, by columns
};
// The convergence tolerance in log-likelihood units on the Newton decrement
// s'A^-1 s / 2 at the evaluated point over the free parameters
// (newton_decrement): on the AI model it is the gain left to the maximum,
// the accuracy a converged fit claims for the log-likelihood it returns.
constexpr double kDecrementTolerance = 1e-6;

// Values the update keeps from one call to the next within a fit.
struct KeptSteps {
  double prevstepsz = 0.0;  // PREVSTEPSZ: step size of the last call's final solve
  double prevmaxif = 0.0;   // PREVMAXIF: loading inflation factor of the last solve pass (1 at a fit's start)
  // The point and the score of the last call, for the curvature along the
  // step that led from it to the point of this call.
  int secant_iteration = 0;          // iteration of the last call; 0: none kept
  std::vector<int> secant_params{};  // parameter of each AI row
  std::vector<double> secant_gamma{};  // parameters evaluated by the last call
  std::vector<double> secant_score{};  // their scores, in AI order
  std::vector<double> secant_ai{};     // its AI matrix, packed
  std::vector<char> secant_free{};     // the rows the correction was learnt on
  CurvatureCorrection curvature{};
  // The Newton decrement at the point of the last call, for the
  // convergence test.
  double predicted_gain = 0.0;
  // The step the last call took, u, on the model it was solved on (B: the
  // AI matrix, with the correction when one was used): s'u and u'Bu, for
  // the curvature the log-likelihood showed along it.
  int step_iteration = 0;  // iteration of that call; 0: none
  double step_slope = 0.0;
  double step_curvature = 0.0;
  // The largest fall of the log-likelihood for which the pass before this
  // call was repeated (0: none); read and cleared by the next call.
  double fall = 0.0;
  // The model the last call's step followed: per structure (counted from
  // one), 1 where a US matrix was stepped in its Cholesky chart; and the
  // gain that step's model predicted.
  int chart_iteration = 0;  // iteration of that call; 0: none
  std::vector<char> charted{};
  std::vector<char> fell_back{};  // per structure: the update in G fell back
  double step_predicted = 0.0;
};
KeptSteps& kept_steps();

// A fall of the log-likelihood below kRidgeFallLimit, after which the
// ridge correction measured a larger deficit along the ridge, came from a
// ridge step that overshot: the corrected step that follows is taken whole
// (the fall quartered the step size).
constexpr double kRidgeFallLimit = 0.01;

// The gain left to the maximum for the convergence test, from the
// model's Newton decrement and the last step u (slope g = s'u, curvature
// q = u'Bu on the model B it was taken on, gain made delta_ll). Along u the
// log-likelihood had kappa = 2 (g - delta_ll) / q times the model's
// curvature; a model with kappa times its curvature would see decrement /
// kappa left. So the decrement is raised to that where the log-likelihood
// proved flatter than the model (kappa < 1), and to the last gain where it
// showed no curvature at all; it is never lowered. With no step to judge
// (q or g not positive, delta_ll not a number) the decrement stands.
// The shortest step that measures curvature: a quarter of the model's best
// step along it (q >= g / 4; a full Newton step has q = g).
constexpr double kMeasuredStep = 0.25;
double gain_left(double decrement, double slope, double curvature, double delta_ll);

// Single-precision constants of the step rules, widened to double.
constexpr double kStepCut = double(0.6f);   // fall of the log-likelihood, penalty restart
constexpr double kRoot250 = 15.81138801574707;  // sqrt(250) in single precision

// Entry control: from the iteration number and the last change of the
// log-likelihood, adapts stepsz and the inflation percentage xfaif (IF),
// sets the kept step size on iteration 1 and returns the loading inflation
// factor F. A change that is not a number (no comparable pass) leaves
// stepsz and IF as they are.
double entry_step_control(int iteration, double delta_ll, double& stepsz, int& xfaif, KeptSteps& kept);

// The step of a solve: min(stepsz, 1/stepsz).
double solve_step(double stepsz);
// 1000 s as an integer, s a solve step; a value that is not a finite number
// in [0, 1) gives 1000 (a full step), so no conversion sees a NaN or an
// infinity.
int step_thousandths(double s);

// The limits before a second pass (and before every other restart from the
// end of a pass): an inflation of at least 1.1 and stepsz at most 0.75 when
// loadings moved by more than 3 standard errors; stepsz at most 0.74 when
// more than two parameters were restrained without an EM update while the
// log-likelihood still rose by more than 1.
void limits_before_second_pass(double max_loading_ratio, int xfaif, bool em_made, int restrained,
                               double delta_ll, double& F, double& stepsz);

// Guard of the penalty of ill-conditioned restrained parameters: the test
// runs while the guard is below kPenaltyOpen and fires when the product of
// the AI diagonal element and the inverse diagonal element exceeds it.
constexpr double kPenaltyStart = 1000.0;
constexpr double kPenaltyOpen = 10000000.0;
constexpr double kPenaltySpent = 100000000.0;

// The oscillation scan over the AI rows after the final solve. n: AI order;
// wvmap: working-variate map (second integer of pair k: parameter of AI row
// k); entry, pgamma, gamma: per parameter; gequal: equality codes. Centres
// every parameter whose step overshoots the last one by going back past it,
// counting oscillating and centred parameters, and returns true when the
// solve must be repeated from the entry values with stepsz 0.5 (more than
// one centred parameter, no restraint in the call); with restraints and more
// oscillating than centred parameters stepsz becomes 0.25. Runs only when
// stepsz and the step size of the last call's final solve are both 1, the
// iteration is even and n > 0; a parameter of an equality group or linear
// model ends the scan without any step change.
bool centre_oscillations(int n, velmor::Int32Slots wvmap, const double* entry, const double* pgamma,
                         double* gamma, const int* gequal, const int* rgmstr, int iteration,
                         double prevstepsz_at_entry, int restraint_count, double& stepsz, int unit);

// One call: ai the packed AI matrix of order n and ai_before the last
// call's; free_row[k-1] true for the
// rows updated by the solve (the skip row included); delta and score_change
// per AI row (0 in rows that are not free or are the skip row); score the
// score here; skip_row the AI row of the skipped parameter, 0 for none.
// Updates cc and writes shift = D x, x = (A + D)^-1 score over the free rows,
// so that A^-1 (score - shift) is the corrected step. On a ridge of A (above)
// D is the ridge correction, else the secant correction; value, the
// parameter of each AI row (null: none), bounds the step along the ridge.
// gain_ratio is the gain the log-likelihood made over the gain the model
// predicted for the step delta, and step_kappa the log-likelihood's
// curvature along the step over that model's, 2 (s'u - gain) / u'Bu for
// the step u taken on the model B (both NaN: not known). Returns the ratio of the
// curvatures along delta (0 when the step was too small to tell), and
// false in *used when no correction applies (shift cleared; the correction
// is dropped when A + D is not positive definite).
double curvature_shift(int n, const double* ai, const double* ai_before, const bool* free_row, const double* delta,
                       const double* score_change, const double* score, int skip_row, CurvatureCorrection& cc,
                       double* shift, bool* used, const double* value = nullptr,
                       double gain_ratio = std::numeric_limits<double>::quiet_NaN(),
                       double step_kappa = std::numeric_limits<double>::quiet_NaN());
// Half the quadratic form s' A^-1 s over the AI rows marked in rows (ai:
// packed, order n): the gain of the Newton step of those rows on the AI
// model; infinite when that block is not positive definite (the model has
// no maximum there).
double newton_decrement(int n, const double* ai, const double* score, const bool* rows);
// The gain of the Newton step of the corrected model A + D over the AI rows
// marked in rows, s' (A + D)^-1 s / 2, from shift = D (A + D)^-1 s (as
// curvature_shift gives it; null: no correction): s' A^-1 (s - shift) / 2;
// infinite when that block of A is not positive definite.
double model_decrement(int n, const double* ai, const double* score, const double* shift, const bool* rows);
// The step handed to the next iteration: from s = min(stepsz, 1/stepsz), with
// SLOW at least 1 s + 0.1/SLOW (at most 1); otherwise 1 for s above 0.7, or
// at least 0.51 with fewer than two restraints and a change measure at most
// 100, else sqrt(s). Returned as 1/s when stepsz was above 1.
double exit_step(double stepsz, int slow, int restraint_count, int percent_change);

// The loading inflation factor of percentage IF: (IF + 100) / 100 in single
// precision.
inline double inflation_factor(int xfaif) { return double(float(xfaif + 100) * 0.01f); }

// The raised inflation percentage of the structure check from the factor F
// in use: about 10 more than F's, or 15 when IF is not positive.
int raised_inflation(double F, int xfaif);

}  // namespace upd

// Resets the kept step size and inflation factor; the fit entry calls it at
// the start of every fit, so that no fit depends on an earlier one.
void q7vupd_reset();
