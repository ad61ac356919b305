// The update of the variance parameters: q7vupd. One call folds the equality
// constraints into the AI matrix and the score, solves AI x = step * score by
// eliminating the AI matrix from its last row to its first and then forming
// the updates in AI order, each restrained to its parameter space before it
// enters the updates of the rows after it, repeats the solve once with the
// restrained parameters held, and returns the inverse AI matrix, the new
// values and the change measure.
#include "core/update/update.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/base/fault_codes.h"
#include "core/base/messages.h"
#include "core/base/packed_index.h"
#include "core/base/struc_records.h"
#include "core/linalg/node_view.h"
#include "core/linalg/packed.h"
#include "core/linalg/small_cholesky.h"
#include "core/update/cholesky_chart.h"
#include "core/update/packed_kernels.h"
#include "core/update/restraints.h"
#include "core/update/step_control.h"
#include "core/update/us_definiteness.h"
#include "core/update/vcm.h"

namespace {

using i64 = std::int64_t;
using packed::row_start;
using packed::sym_pos;

constexpr int kFixedStatus = 4;        // fixed: no update
constexpr int kConstrainedStatus = 5;  // equal to another parameter
constexpr int kSingularStatus = 6;     // AI pivot below its tolerance
constexpr int kHeldLoadingStatus = 11; // factor-analytic loading held until its release
constexpr int kRestrainedMark = 50;    // restrained in this call
constexpr double kMissingValue = -1e-37;
constexpr int kFactorAnalyticCode = 15;

void copy_n(const double* from, i64 count, double* to) {
  for (i64 t = 0; t < count; ++t) to[t] = from[t];
}

// Row k of a packed matrix (elements (k, 1) .. (k, k)) set to 0.
void clear_row(double* a, i64 k) { std::fill(a + row_start(k), a + row_start(k) + k, 0.0); }

// Row k of the eliminated matrix a replaced by row k of the inverse, the
// rows before k holding theirs already: with the multipliers m(i) =
// a(k, i) / d, inverse(k, j) = -sum over i < k of m(i) inverse(i, j), and the
// diagonal 1/d less the sum of m(i) inverse(k, i). mult: k - 1 reals.
void complete_inverse_row(double* a, i64 k, double d, double* mult) {
  double* rowk = a + row_start(k);
  for (i64 i = 1; i < k; ++i) {
    mult[i - 1] = rowk[i - 1] / d;
    rowk[i - 1] = 0.0;
  }
  for (i64 i = 1; i < k; ++i) {
    const double* rowi = a + row_start(i);
    packed::sub_scaled(rowk, rowi, mult[i - 1], i);
    double inner = 0.0;
    for (i64 j = 1; j < i; ++j) inner += mult[j - 1] * rowi[j - 1];
    rowk[i - 1] -= inner;
  }
  double diag = 1.0 / d;
  for (i64 i = 1; i < k; ++i) diag -= mult[i - 1] * rowk[i - 1];
  rowk[k - 1] = diag;
}

bool is_pivot(double d, double tol) { return std::fabs(d) >= tol && d != 0.0; }

// Everything one call works on: the arguments and the call's own state.
struct Update {
  double* gamma;
  int ngamma;
  store::Pairs map;
  int n;
  double* AveInfm;
  double* ai_copy;
  double* ai_room;
  double* work_ai;
  double* saved_ai;
  double* update;
  double* score;
  double* score_room;
  int nstruc;
  const int* struc;
  int lstruc;
  int* slots;  // control slots 36 .. 39
  double delta_ll;
  double* structure_work;
  double& estimated;
  int structure_count;
  double* entry;
  double* start;
  double* tolerance;
  double* pgamma;
  const int* tgamma;
  int* rgmstr;
  const int* gequal;
  const double* gmcon;
  const double* lower_bounds;
  int SLOW;
  double& stepsz;
  int score_request;
  int& percent_change;  // during the passes: parameters restrained in the pass
  int skip;
  int& restraint_count;
  int iteration;
  int& IFAIL;
  bool debug;
  int unit;

  // The EM updates of unstructured matrices and the linear models of
  // variance parameters.
  int* us_modified = nullptr;
  int em_control = 0;
  const int* tyfact = nullptr;
  int nfact = 0;
  int lgmcon = 0;
  upd::EmCall em{};
  std::vector<int> types{};  // the type codes, shifted for a linear model
  std::vector<char> em_done{};  // per structure: updated by EM in this call
  double halved_from = 0.0;     // the step size the first US check last halved
  std::vector<upd::ConeShift> cone{};  // per structure: shift of its scores by cone steps
  upd::VcmBlock vcm{};
  bool has_vcm = false;
  std::vector<double> score_at_entry{};  // the score as the call received it
  std::vector<double> rhs_shift{};  // taken from the score of every solve pass; empty: none
  double decrement = 0.0;  // the Newton decrement at the call's point, for the convergence test
  // The last call's step, s'u and u'Bu, as this call judges it (0: none:
  // no step kept, or its pass fell and was repeated at another point).
  double last_slope = 0.0, last_curvature = 0.0;
  // The Newton step of the free rows (A^-1 (s - shift), 0 elsewhere) and
  // the share of it that ends a parameter where its restraint would cut it
  // alone (newton_line; 1: none would be cut).
  std::vector<double> newton_x{};
  double line_share = 1.0;
  int us_modified_at_entry = 0;
  std::vector<int> status_at_entry{};
  // The Cholesky chart: the step size and the fall at entry, per structure
  // whether the update in G fell back (a cone step, EM, a restraint or a
  // pull-back) and whether this call stepped it in its chart, and the
  // chart step's slope and curvature on its model.
  double stepsz_at_entry = 1.0;
  double fall_at_entry = 0.0;
  std::vector<char> fell_back{};
  std::vector<char> charted{};
  double chart_slope = 0.0, chart_curvature = 0.0;
  std::vector<char> kept_fell_back{};  // per structure, for the next call
  int fault = 0;

  upd::KeptSteps& kept = upd::kept_steps();
  i64 m = 0;
  double F = 1.0;                  // loading inflation factor
  double prevstepsz_at_entry = 0;  // step size of the last call's final solve
  double max_loading_ratio = 0.0;
  double penalty_guard = upd::kPenaltyStart;
  double last_P = 1.0;  // 1/c + 1 of the pass's last condition test, F when none ran
  bool folded = false;
  bool structure_repeat = false;  // the solve is the repeat asked by the structure checks
  bool inverse_formed = false;
  bool smod_heading = false;
  int release_iteration = 1;  // local copy of slot 38

  enum class PassEnd { again, final };

  int param(i64 k) const { return map.second(k); }
  int row_of(int p) const { return map.first(p); }
  int& status(int p) const { return rgmstr[p - 1]; }
  double& at(double* a, i64 i, i64 j) const { return a[sym_pos(i, j)]; }
  double tol(i64 k) const { return tolerance[k - 1]; }
  double ai_diagonal(i64 k) const { return tolerance[n + k - 1]; }
  double* multipliers() const { return tolerance + 2 * i64(n); }

  int check_tables() const;
  int run();
  void start_values();
  void curvature_correction();
  void newton_line();
  void ascent_or_line();
  bool keep_us_definite(std::vector<char>* moved = nullptr);
  bool chart_eligible(int s, int& f, int& d) const;
  bool chart_step();
  void keep_secant_point();
  void exit_decrement();
  void keep_step();
  PassEnd solve_pass();
  void start_pass();
  void fold_constraints();
  void fold_row(i64 k, i64 r, double c) const;
  void scale_step();
  void pivot_tolerances();
  void eliminate_backward() const;
  void caller_inverse();
  bool forward_pass();
  bool penalty_restart(i64 k);
  void raise_inflation_after_first_pass();
  int raise_inflation_for_xfa(int s);
  PassEnd end_of_pass();
  void restore_entry_values() const;
  void bookkeeping();
  void release_held_loadings() const;
  void trace_entry() const;
  upd::UsScope us_scope();
  upd::VcmScope vcm_scope();
};

// The map and the equality codes name parameters inside 1..ngamma.
int Update::check_tables() const {
  for (i64 k = 1; k <= n; ++k)
    if (param(k) < 1 || param(k) > ngamma) return fault::kBadPosition;
  for (int p = 1; p <= ngamma; ++p) {
    if (row_of(p) < 0 || row_of(p) > n || gequal[p - 1] > ngamma || gequal[p - 1] < -ngamma)
      return fault::kBadPosition;
  }
  return 0;
}

upd::UsScope Update::us_scope() {
  em.score = score;
  em.ai = saved_ai;
  em.rgmstr = rgmstr;
  return upd::UsScope{gamma, pgamma, entry, start, score, saved_ai, saved_ai, rgmstr, map.slots(), n, ngamma,
                      nstruc, struc, lstruc, tyfact, nfact, em_control, iteration, stepsz, *us_modified, debug, unit, em,
                      em_done.data(), cone.data(), halved_from};
}

upd::VcmScope Update::vcm_scope() {
  return upd::VcmScope{gamma, pgamma, entry, update, score, work_ai, saved_ai, types.data(), rgmstr, n, iteration,
                       debug, unit};
}

int Update::run() {
  if (n < 0 || ngamma < 0) return fault::kBadPosition;
  if (const int f = check_tables()) return f;
  types.assign(tgamma, tgamma + std::max(ngamma, 0));
  em_done.assign(std::size_t(std::max(nstruc, 0)) + 1, 0);
  halved_from = 0.0;
  cone.assign(std::size_t(std::max(nstruc, 0)) + 1, upd::ConeShift());
  tgamma = types.data();
  has_vcm = std::any_of(gequal, gequal + std::max(ngamma, 0), [](int g) { return g < 0; });
  if (has_vcm) {
    if (const int f = upd::vcm_read(vcm, gmcon, lgmcon, ngamma, gequal, map.slots(), n)) return f;
  }
  m = packed::size(n);
  score_at_entry.assign(score, score + n);
  fall_at_entry = kept.fall;
  // A pass repeated after a fall evaluated another point than the step's.
  if (kept.step_iteration == iteration - 1 && iteration > 1 && !(kept.fall > 0.0)) {
    last_slope = kept.step_slope;
    last_curvature = kept.step_curvature;
  }
  kept.step_iteration = 0;
  F = upd::entry_step_control(iteration, delta_ll, stepsz, slots[3], kept);
  stepsz_at_entry = stepsz;
  prevstepsz_at_entry = kept.prevstepsz;
  if (debug) trace_entry();
  start_values();
  curvature_correction();
  newton_line();
  keep_secant_point();
  restraint_count = 0;
  percent_change = 0;
  for (;;) {
    if (solve_pass() == PassEnd::again) continue;
    if (fault != 0) {
      kept.secant_iteration = 0;
      return fault;
    }
    if (upd::centre_oscillations(n, map.slots(), entry, pgamma, gamma, gequal, rgmstr, iteration,
                                 prevstepsz_at_entry, restraint_count, stepsz, unit)) {
      restore_entry_values();
      continue;
    }
    break;
  }
  ascent_or_line();
  // Whatever path the solve took, no US matrix held positive leaves the call
  // outside the positive-definite cone.
  fell_back.assign(std::size_t(std::max(nstruc, 0)) + 1, 0);
  keep_us_definite(&fell_back);
  const bool chart = chart_step();
  kept.prevstepsz = stepsz;
  bookkeeping();
  keep_step();
  if (chart) {
    kept.step_slope = chart_slope;
    kept.step_curvature = chart_curvature;
  }
  kept.step_predicted = kept.step_slope - 0.5 * kept.step_curvature;
  kept.chart_iteration = iteration;
  kept.charted = charted;
  kept.fell_back = kept_fell_back;
  release_held_loadings();
  stepsz = upd::exit_step(stepsz, SLOW, restraint_count, percent_change);
  return 0;
}

// The copies of the AI matrix, the start and entry values, parameters that
// reached 0 held, and a previous value for a parameter that had none.
void Update::start_values() {
  copy_n(AveInfm, m, work_ai);
  copy_n(AveInfm, m, saved_ai);
  copy_n(AveInfm, m, ai_copy);
  for (int i = 1; i <= ngamma; ++i) {
    const double g = gamma[i - 1];
    if (status(i) == 1 && iteration > 1 && std::fabs(g) < 1e-9) status(i) = upd::kHeldStatus;
    start[i - 1] = entry[i - 1] = g;
    if (pgamma[i - 1] == 0.0 && g != 0.0) pgamma[i - 1] = double(0.975f) * g;
  }
}

// Where the AI matrix has much less curvature than the log-likelihood along
// a direction (a ridge between variance parameters that the AI matrix sees
// flatter than it is), every Newton step overshoots the maximum along it and
// the iterations zig-zag. The scores at the last point and at this one give
// the curvature along the step between them, from which the correction of
// upd::curvature_shift learns what the AI matrix misses (along a ridge of
// the AI matrix itself, the deficit along the ridge, and near the maximum a
// bound of the step along it by the parameters' size; elsewhere a secant
// correction); the solve passes then take its shift from the score. Only between consecutive iterations
// on one working variate (the log-likelihood change is a number), with the
// same parameters in the AI rows, no equality groups or linear models and
// no factor-analytic loadings; the inverse AI matrix returned, and the
// score the EM updates use, are the AI matrix's and the score's own.
void Update::curvature_correction() {
  rhs_shift.clear();
  const double fall = kept.fall;
  kept.fall = 0.0;
  upd::CurvatureCorrection& cc = kept.curvature;
  if (iteration < 2 || kept.secant_iteration != iteration - 1 || !std::isfinite(delta_ll) || n < 2 ||
      kept.secant_params.size() != std::size_t(n) || kept.secant_gamma.size() != std::size_t(ngamma) ||
      kept.secant_ai.size() != std::size_t(m)) {
    cc = upd::CurvatureCorrection();
    return;
  }
  std::vector<double> delta(std::size_t(n), 0.0), change(std::size_t(n), 0.0);
  std::unique_ptr<bool[]> free_row(new bool[std::size_t(n)]);
  for (i64 k = 1; k <= n; ++k) {
    const int p = param(k);
    if (kept.secant_params[std::size_t(k - 1)] != p || gequal[p - 1] != 0 || tgamma[p - 1] == upd::kLoadingType) {
      cc = upd::CurvatureCorrection();
      return;
    }
    free_row[std::size_t(k - 1)] = status(p) < 4;
    if (status(p) >= 4 || p == skip) continue;
    delta[std::size_t(k - 1)] = gamma[p - 1] - kept.secant_gamma[std::size_t(p - 1)];
    change[std::size_t(k - 1)] = kept.secant_score[std::size_t(k - 1)] - score[k - 1];
  }
  // A parameter that left or joined the free ones makes the correction
  // learnt so far belong to another set.
  if (cc.on && kept.secant_free != std::vector<char>(free_row.get(), free_row.get() + n))
    cc = upd::CurvatureCorrection();
  kept.secant_free.assign(free_row.get(), free_row.get() + n);
  const int skip_row = skip >= 1 && skip <= ngamma ? row_of(skip) : 0;
  std::vector<double> shift(std::size_t(n), 0.0);
  bool used = false;
  const double mu_before = cc.ridge ? cc.mu : 0.0;
  std::vector<double> value(std::size_t(n), 0.0);
  for (i64 k = 1; k <= n; ++k) value[std::size_t(k - 1)] = gamma[param(k) - 1];
  // The gain the last step made over the gain its model predicted (s'u -
  // u'Bu / 2 for the step u on the model B it was taken on).
  const double predicted = last_slope - 0.5 * last_curvature;
  const double gain_ratio = last_curvature > 0.0 && predicted > 0.0 ? delta_ll / predicted
                                                                   : std::numeric_limits<double>::quiet_NaN();
  // The log-likelihood's curvature along that step over the model's,
  // from a step long enough to show it (upd::gain_left).
  const double kappa = last_curvature > 0.0 && last_slope > 0.0 && last_curvature >= upd::kMeasuredStep * last_slope
                           ? 2.0 * (last_slope - delta_ll) / last_curvature
                           : std::numeric_limits<double>::quiet_NaN();
  const double ratio = upd::curvature_shift(n, AveInfm, kept.secant_ai.data(), free_row.get(), delta.data(),
                                            change.data(), score, skip_row, cc, shift.data(), &used, value.data(),
                                            gain_ratio, kappa);
  // A small fall that the ridge correction now accounts for (the repeated
  // pass measured a larger deficit along the ridge) needs no shorter step.
  if (fall > 0.0 && fall < upd::kRidgeFallLimit && used && cc.ridge && cc.mu > mu_before && stepsz < 1.0)
    stepsz = 1.0;
  if (unit == kTraceChannel)
    TraceLine().text(" Curvature along the last step / AI").G(14, 6, ratio).I(4, used ? 1 : 0).text(" ridge")
        .G(14, 6, cc.condition).G(14, 6, cc.mu).G(14, 6, cc.bound).text(" gain ratio").G(14, 6, gain_ratio)
        .put(unit);
  if (used) rhs_shift = std::move(shift);
}

// The Newton step of the model the passes solve (the AI matrix with the
// curvature correction in use) over the free rows, and the least share of
// it, as the step size scales it, that ends a positive parameter where its
// restraint cuts it (upd::shrink_share), for ascent_or_line. Not for
// equality groups or linear models, whose rows the passes fold first.
void Update::newton_line() {
  newton_x.clear();
  line_share = 1.0;
  us_modified_at_entry = *us_modified;
  status_at_entry.assign(rgmstr, rgmstr + std::max(ngamma, 0));
  if (n < 1 || has_vcm) return;
  std::vector<i64> rows;
  for (i64 k = 1; k <= n; ++k) {
    const int p = param(k);
    if (gequal[p - 1] != 0) return;
    if (status(p) < 4) rows.push_back(k);
  }
  const std::size_t R = rows.size();
  if (R == 0) return;
  std::vector<double> L(R * R), x(R);
  for (std::size_t i = 0; i < R; ++i)
    for (std::size_t j = 0; j <= i; ++j) L[i * R + j] = at(AveInfm, rows[i], rows[j]);
  if (linalg::cholesky_factor(L.data(), R, 1e-12) >= 0) return;
  for (std::size_t i = 0; i < R; ++i)
    x[i] = score[rows[i] - 1] - (rhs_shift.empty() ? 0.0 : rhs_shift[std::size_t(rows[i] - 1)]);
  linalg::cholesky_solve(L.data(), R, x.data());
  const double s = upd::solve_step(stepsz);
  double share = s;
  for (std::size_t i = 0; i < R; ++i) {
    const int p = param(rows[i]);
    if (p == skip) continue;
    const double d = s * x[i];
    share = std::min(share, s * upd::shrink_share(tgamma[p - 1], gamma[p - 1], d));
  }
  if (!(share < s)) return;
  newton_x.assign(std::size_t(n), 0.0);
  for (std::size_t i = 0; i < R; ++i) newton_x[std::size_t(rows[i] - 1)] = x[i];
  line_share = share;
}

// A step that its restraints made a direction of descent (slope s'u below
// 0 at the call's point: the log-likelihood falls along it however short
// it is taken, so the fall guard's shorter repeats fall too and measure
// nothing) is replaced by the Newton step cut along itself to end the
// positive parameter whose restraint cut it at the value that restraint
// gave (an ascent direction of the model: slope share * s'x > 0), when
// only the plain restraints acted (no EM update, no US matrix modified,
// no parameter newly held) and the line stays inside every US matrix's
// positive-definite cone. Parameters cut and marked by their restraints
// get back their entry status.
void Update::ascent_or_line() {
  if (newton_x.empty() || *us_modified != us_modified_at_entry) return;
  if (std::any_of(em_done.begin(), em_done.end(), [](int e) { return e != 0; })) return;
  double slope = 0.0;
  for (i64 k = 1; k <= n; ++k) {
    const int p = param(k);
    if (p == skip) continue;
    const int code = status(p);
    if (code >= 4 && code / 10 != 5 && code != upd::kBoundaryCandidate) {
      if (code != status_at_entry[std::size_t(p - 1)]) return;
      continue;
    }
    slope += score_at_entry[std::size_t(k - 1)] * (gamma[p - 1] - start[p - 1]);
  }
  if (!(slope < 0.0)) return;
  const std::vector<double> gamma_passes(gamma, gamma + ngamma), entry_passes(entry, entry + ngamma);
  const std::vector<int> status_passes(rgmstr, rgmstr + ngamma);
  const int restraints_passes = restraint_count, modified_passes = *us_modified;
  for (i64 k = 1; k <= n; ++k) {
    const int p = param(k);
    if (p == skip) continue;
    if (status(p) / 10 == 5 || status(p) == upd::kBoundaryCandidate) status(p) = status_at_entry[std::size_t(p - 1)];
    if (status(p) >= 4) continue;
    gamma[p - 1] = start[p - 1] + line_share * newton_x[std::size_t(k - 1)];
    entry[p - 1] = start[p - 1];
  }
  restraint_count = 0;
  // A line that leaves the positive-definite cone of a US matrix is not
  // taken: the passes' step stands.
  if (keep_us_definite()) {
    std::copy(gamma_passes.begin(), gamma_passes.end(), gamma);
    std::copy(entry_passes.begin(), entry_passes.end(), entry);
    std::copy(status_passes.begin(), status_passes.end(), rgmstr);
    restraint_count = restraints_passes;
    *us_modified = modified_passes;
    return;
  }
  if (unit == kTraceChannel)
    TraceLine().text(" Restrained step of descent").G(14, 6, slope).text(" cut along the Newton step")
        .G(14, 6, line_share).put(unit);
}

// Every US matrix kept inside its positive-definite cone
// (upd::keep_definite); true when one had left it.
bool Update::keep_us_definite(std::vector<char>* moved) {
  bool left = false;
  for (int s = 1; s <= nstruc; ++s) {
    if (field(struc, lstruc, s, 3) != kUnstructuredCode) continue;
    upd::UsScope us = us_scope();
    const bool m = upd::keep_definite(us, s);
    if (m && moved) (*moved)[std::size_t(s)] = 1;
    left = m || left;
  }
  return left;
}

// US structure s can be stepped in its Cholesky chart: an unstructured
// matrix of order 2 or more, all of its parameters free at entry, in
// consecutive AI rows, none the skip parameter or in an equality group,
// positive definite at entry (its factor exists), after the iterations of
// forced EM. f: its first parameter, d: its order.
bool Update::chart_eligible(int s, int& f, int& d) const {
  if (field(struc, lstruc, s, 3) != kUnstructuredCode || field(struc, lstruc, s, 15) == 2) return false;
  if (iteration <= em_control / 10) return false;
  d = field(struc, lstruc, s, 1);
  f = field(struc, lstruc, s, 4);
  const int np = field(struc, lstruc, s, 2);
  if (d < 2 || np != packed::size(d) || f < 1 || i64(f) + np - 1 > ngamma) return false;
  const int r = row_of(f);
  if (r < 1 || i64(r) + np - 1 > n) return false;
  for (int j = 0; j < np; ++j) {
    const int p = f + j, e = status_at_entry[std::size_t(p - 1)];
    if (e < 1 || e > 3 || p == skip || gequal[p - 1] != 0 || row_of(p) != r + j) return false;
  }
  std::vector<double> L(static_cast<std::size_t>(np), 0.0);
  return upd::chart_factor(start + f - 1, d, L.data());
}

// The update in the Cholesky chart (upd::chart_model): where the update in
// G fell back for an all-free US matrix, or the last call stepped it in its
// chart, the call may start again from its entry state with that matrix in
// L = chol(G). Each model's step is judged by the gain its own model
// predicts: the model the last call followed stands unless the other one
// predicts more by a margin above the error the last step showed (its gain
// on the log-likelihood against its model's prediction, plus the fall of a
// repeated pass). The chart's step is the Newton step at the entry step
// size, shortened so that every column of L keeps a tenth of its length
// and no positive parameter is cut by its restraint; the new G = (L + dL)
// (L + dL)' is raised to the floor its inverse can be formed at
// (upd::chart_floor). The inverse returned is the chart model's, in G's
// elements, and the convergence test reads the chart's decrement. Returns
// true when the chart's step was taken.
bool Update::chart_step() {
  charted.assign(std::size_t(std::max(nstruc, 0)) + 1, 0);
  if (n < 1 || has_vcm || fault != 0) return false;
  for (i64 k = 1; k <= n; ++k)
    if (gequal[param(k) - 1] != 0) return false;
  const bool last_chart = iteration > 1 && kept.chart_iteration == iteration - 1 &&
                          kept.charted.size() == std::size_t(nstruc) + 1;
  kept_fell_back.assign(std::size_t(std::max(nstruc, 0)) + 1, 0);
  struct Candidate {
    int s, f, d;
  };
  std::vector<Candidate> cands;
  bool last_followed_chart = false;
  for (int s = 1; s <= nstruc; ++s) {
    int f = 0, d = 0;
    if (!chart_eligible(s, f, d)) continue;
    bool fb = fell_back[std::size_t(s)] != 0 || em_done[std::size_t(s)] != 0 || cone[std::size_t(s)].rounds > 0;
    for (int j = 0; j < packed::size(d); ++j) {
      const int p = f + j;
      if (status(p) != status_at_entry[std::size_t(p - 1)]) fb = true;
    }
    const bool lc = last_chart && kept.charted[std::size_t(s)] != 0;
    const bool fell_before = last_chart && kept.fell_back.size() == kept.charted.size() &&
                             kept.fell_back[std::size_t(s)] != 0;
    kept_fell_back[std::size_t(s)] = fb ? 1 : 0;
    last_followed_chart = last_followed_chart || lc;
    // A fall-back of one call (a first step from a poor start) is left to
    // the update in G; one that repeats, or a matrix the last call stepped
    // in its chart, is considered for the chart.
    if ((fb && (fell_before || lc)) || lc) cands.push_back(Candidate{s, f, d});
  }
  if (cands.empty()) return false;

  // The rows of the solve: free at entry and not found singular.
  std::vector<i64> rows;
  std::vector<int> pos(std::size_t(n) + 1, -1);
  for (i64 k = 1; k <= n; ++k) {
    const int p = param(k);
    if (status_at_entry[std::size_t(p - 1)] < 4 && status(p) != kSingularStatus) {
      pos[std::size_t(k)] = int(rows.size());
      rows.push_back(k);
    }
  }
  const int R = int(rows.size());
  std::vector<upd::ChartBlock> blocks;
  std::vector<char> in_block(std::size_t(R), 0);
  for (const Candidate& c : cands) {
    const int np = packed::size(c.d);
    const i64 r = row_of(c.f);
    upd::ChartBlock b;
    b.row = pos[std::size_t(r)];
    b.d = c.d;
    b.L.assign(std::size_t(np), 0.0);
    if (b.row < 0) return false;
    for (int j = 0; j < np; ++j) {
      if (pos[std::size_t(r + j)] != b.row + j) return false;
      in_block[std::size_t(b.row + j)] = 1;
    }
    if (!upd::chart_factor(start + c.f - 1, c.d, b.L.data())) return false;
    blocks.push_back(std::move(b));
  }
  const std::size_t N = std::size_t(R);
  std::vector<double> A(N * N), sv(N);
  for (std::size_t i = 0; i < N; ++i) {
    sv[i] = score_at_entry[std::size_t(rows[i] - 1)];
    for (std::size_t j = 0; j < N; ++j) A[i * N + j] = at(ai_copy, rows[i], rows[j]);
  }
  upd::ChartModel cm;
  if (!upd::chart_model(R, A.data(), sv.data(), blocks, cm)) return false;

  // The chart's step: the entry step size, each column of L kept, no
  // positive parameter past its restraint's floor.
  const double s_step = upd::solve_step(stepsz_at_entry);
  std::vector<double> dx(N);
  for (std::size_t i = 0; i < N; ++i) dx[i] = s_step * cm.x[i];
  double share = 1.0;
  for (const upd::ChartBlock& b : blocks)
    share = std::min(share, upd::chart_column_share(b.L.data(), dx.data() + b.row, b.d));
  for (std::size_t i = 0; i < N; ++i) {
    const int p = param(rows[i]);
    if (in_block[i] || p == skip) continue;
    share = std::min(share, upd::shrink_share(tgamma[p - 1], start[p - 1], dx[i]));
  }
  if (!(share > 0.0)) return false;
  for (double& v : dx) v *= share;
  double slope = 0.0, curvature = 0.0;
  for (std::size_t i = 0; i < N; ++i) {
    slope += cm.s[i] * dx[i];
    for (std::size_t j = 0; j < N; ++j) curvature += dx[i] * cm.A[i * N + j] * dx[j];
  }
  const double chart_gain = slope - 0.5 * curvature;

  // The update in G as the passes left it, on its own model.
  keep_step();
  const double g_gain = kept.step_slope - 0.5 * kept.step_curvature;
  kept.step_iteration = 0;
  double margin = 0.0;
  if (iteration > 1 && std::isfinite(delta_ll) && kept.chart_iteration == iteration - 1)
    margin = std::fabs(delta_ll - kept.step_predicted) + std::max(fall_at_entry, 0.0);
  if (!std::isfinite(margin)) margin = 0.0;
  const bool take = last_followed_chart ? !(g_gain > chart_gain + margin) : chart_gain > g_gain + margin;
  if (unit == kTraceChannel)
    TraceLine().text(" Cholesky chart: gain").G(14, 6, chart_gain).text(" in G").G(14, 6, g_gain).text(" margin")
        .G(14, 6, margin).I(4, take ? 1 : 0).put(unit);
  if (!take) return false;

  // The new values: the other rows restrained as the passes would.
  std::vector<double> value(start, start + ngamma);
  std::vector<int> status_here(status_at_entry);
  int restrained_here = 0;
  for (std::size_t i = 0; i < N; ++i) {
    const int p = param(rows[i]);
    if (in_block[i] || p == skip) continue;
    upd::ParameterStep st;
    st.p = p;
    st.type = tgamma[p - 1];
    st.gequal = gequal[p - 1];
    st.cur = start[p - 1];
    st.d = dx[i];
    st.entry = start[p - 1];
    st.pgamma = pgamma[p - 1];
    st.se = std::sqrt(std::fabs(cm.inverse[i * N + i]));
    st.lower_bound = lower_bounds[p - 1];
    st.status = status_at_entry[std::size_t(p - 1)];
    upd::StepState state;
    state.stepsz = stepsz_at_entry;
    state.prevstepsz = prevstepsz_at_entry;
    const double t = st.cur + st.d;
    const double g = upd::restrain(st, state);
    // A restrained parameter takes its restrained value, as in the passes,
    // and the step counts as restrained.
    if (std::fabs(g - t) > 1e-10) ++restrained_here;
    value[std::size_t(p - 1)] = g;
    status_here[std::size_t(p - 1)] = st.status;
  }
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    const upd::ChartBlock& c = blocks[b];
    const int np = packed::size(c.d);
    std::vector<double> L(c.L);
    for (int j = 0; j < np; ++j) L[std::size_t(j)] += dx[std::size_t(c.row + j)];
    double* g = value.data() + (cands[b].f - 1);
    upd::chart_product(L.data(), c.d, g);
    if (upd::chart_floor(g, c.d) < 0.0) return false;
  }

  // The chart's step replaces the passes': values, statuses and counts
  // as at entry, then the step.
  std::copy(value.begin(), value.end(), gamma);
  std::copy(start, start + ngamma, entry);
  for (int p = 1; p <= ngamma; ++p)
    if (status(p) != kSingularStatus) status(p) = status_here[std::size_t(p - 1)];
  // A matrix whose Newton step in G the passes had to modify still counts
  // as modified: the step taken is not that Newton step.
  std::fill(em_done.begin(), em_done.end(), 0);
  restraint_count = restrained_here;
  stepsz = stepsz_at_entry;
  slots[1] = s_step < 1.0 ? upd::step_thousandths(s_step) : 1000;
  for (const Candidate& c : cands) charted[std::size_t(c.s)] = 1;
  // Any other US matrix kept inside the cone as before.
  keep_us_definite();

  // The inverse of the chart's model, in G's elements, for the caller and
  // for the change measure.
  std::fill(AveInfm, AveInfm + m, 0.0);
  for (std::size_t i = 0; i < N; ++i)
    for (std::size_t j = 0; j <= i; ++j) at(AveInfm, rows[i], rows[j]) = cm.inverse[i * N + j];
  copy_n(AveInfm, m, work_ai);
  decrement = upd::gain_left(cm.decrement, last_slope, last_curvature, delta_ll);
  chart_slope = slope;
  chart_curvature = curvature;
  if (unit == kTraceChannel)
    TraceLine().text(" US step in the Cholesky chart; share").G(14, 6, share).text(" decrement")
        .G(14, 6, cm.decrement).I(4, cm.convex ? 1 : 0).put(unit);
  return true;
}

// This call's point and score, for the curvature of the next call.
void Update::keep_secant_point() {
  kept.secant_iteration = iteration;
  kept.secant_params.resize(std::size_t(std::max(n, 0)));
  for (i64 k = 1; k <= n; ++k) kept.secant_params[std::size_t(k - 1)] = param(k);
  kept.secant_gamma.assign(start, start + std::max(ngamma, 0));
  kept.secant_score = score_at_entry;
  kept.secant_ai.assign(AveInfm, AveInfm + m);
}

Update::PassEnd Update::solve_pass() {
  start_pass();
  if (!folded) {
    fold_constraints();
    folded = true;
  }
  scale_step();
  pivot_tolerances();
  eliminate_backward();
  if (!inverse_formed) {
    caller_inverse();
    inverse_formed = true;
    exit_decrement();
  }
  if (!forward_pass()) return PassEnd::again;
  return end_of_pass();
}

void Update::start_pass() {
  copy_n(score, n, update);
  last_P = F;
  slots[0] = 0;
  slots[1] = 1000;
  if (slots[2] >= 6 && slots[2] == iteration && delta_ll > 1.0) slots[2] += 1;
  release_iteration = slots[2] == 0 ? 1 : slots[2];
  percent_change = 0;
  estimated = -double(structure_count);
}

// Fixed parameters lose their score; every parameter equal to c times
// another is folded into the other's row and column, so that the Newton step
// is taken in the free parameter alone.
void Update::fold_constraints() {
  bool any = false;
  for (i64 k = 1; k <= n; ++k) {
    const int p = param(k);
    if (status(p) == kFixedStatus) update[k - 1] = 0.0;
    const int q = gequal[p - 1];
    if (q == -p && has_vcm) {
      upd::VcmScope vs = vcm_scope();
      upd::vcmcs(vcm, vs);
      any = true;
      continue;
    }
    if (q <= 0 || q == p) continue;
    if (iteration == 1 && tgamma[p - 1] != tgamma[q - 1])
      q7verror("Parameter constraints link parameters of different types!", 2);
    const i64 r = row_of(q);
    if (r < 1) continue;
    const double c = gmcon[p - 1];
    update[r - 1] += c * update[k - 1];
    fold_row(k, r, c);
    if (status(p) < 4) status(p) = kConstrainedStatus;
    any = true;
  }
  copy_n(update, n, score);
  if (any) {
    copy_n(work_ai, m, saved_ai);
    if (debug) {
      const int shown_ai = int(std::min<i64>(m, 91));
      q7vplt(" AIeq", saved_ai, shown_ai, unit, 5);
      const int shown = std::min(n, 24);
      q7vpdpv(" Score", update, shown, unit, shown, 6);
    }
  }
  if (score_request >= 1) {
    copy_n(update, n, score_room);
    copy_n(gamma, ngamma, score_room + ngamma);
    copy_n(saved_ai, m, ai_room);
  }
}

// Row and column k of the work AI matrix added into row and column r with
// factor c, then cleared.
void Update::fold_row(i64 k, i64 r, double c) const {
  const double akk = at(work_ai, k, k), ark = at(work_ai, r, k);
  for (i64 j = 1; j <= n; ++j) {
    if (j == k || j == r) continue;
    at(work_ai, r, j) += c * at(work_ai, k, j);
  }
  at(work_ai, r, r) += c * (c * akk + 2.0 * ark);
  for (i64 j = 1; j <= n; ++j) at(work_ai, k, j) = 0.0;
}

// The curvature correction, then the step size.
void Update::scale_step() {
  for (std::size_t k = 0; k < rhs_shift.size(); ++k) update[k] -= rhs_shift[k];
  const double s = upd::solve_step(stepsz);
  kept.prevmaxif = F;
  if (s < 1.0) {
    for (i64 k = 0; k < n; ++k) update[k] *= s;
    slots[1] = upd::step_thousandths(s);
  }
  if (unit == kTraceChannel)
    TraceLine().text("XFAIF ").G(14, 6, delta_ll).G(14, 6, s).G(14, 6, F).I(6, slots[3]).put(unit);
}

// Pivot tolerances, the AI diagonal, and the singularities: a diagonal
// element that is 0, or a row whose correlation with an earlier free row is
// perfect to 1e-9. A pivot is singular below upd::kSingularPivot of its row's
// diagonal before the elimination: a share, so that the test is the same
// in any units of the parameters (a parameter c times larger has its AI
// row and column 1/c times, its diagonal and its pivot 1/c^2 times). Where
// the information of a parameter is small but not 0 (an exponential
// correlation near 0 on distances above 1: the derivative D rho^(D - 1)
// vanishes with rho), the Newton step is taken and restrained.
void Update::pivot_tolerances() {
  for (i64 k = 1; k <= n; ++k) {
    const double akk = at(work_ai, k, k);
    tolerance[k - 1] = std::fabs(akk) * upd::kSingularPivot;
    tolerance[n + k - 1] = akk;
    const int p = param(k);
    if (akk == 0.0 && status(p) < 4) {
      status(p) = kSingularStatus;
      if (debug) TraceLine().text(" AI singularity").I(6, k).G(14, 6, akk).put(unit);
    }
  }
  for (i64 k = 2; k <= n; ++k) {
    const int pk = param(k);
    for (i64 j = 1; j < k && status(pk) < 4; ++j) {
      const int pj = param(j);
      if (status(pj) >= 4) continue;
      const double akj = at(work_ai, k, j);
      const double r = akj * akj / at(work_ai, k, k) / at(work_ai, j, j);
      if (std::fabs(r) > 0.999999999) {
        --IFAIL;
        status(pk) = kSingularStatus;
        if (debug && unit == kTraceChannel)
          TraceLine().text(" AI singularity").I(6, k).I(6, j).I(6, pk).I(6, pj).G(14, 6, akj).G(14, 6, r).put(unit);
      }
    }
  }
}

// Elimination from the last row to the first: a free row with a pivot at its
// tolerance eliminates its column from the free rows above it and from the
// update vector; its links to the rows above that are not free are cleared.
// A loading's pivot is inflated by F first.
void Update::eliminate_backward() const {
  for (i64 k = n; k >= 1; --k) {
    const int p = param(k);
    double* rowk = work_ai + row_start(k);
    if (tgamma[p - 1] == upd::kLoadingType) rowk[k - 1] *= F;
    const double d = rowk[k - 1];
    if (!(is_pivot(d, tol(k)) && status(p) < 4)) continue;
    for (i64 j = k - 1; j >= 1; --j) {
      if (status(param(j)) >= 4) {
        rowk[j - 1] = 0.0;
        continue;
      }
      const double f = rowk[j - 1] / d;
      packed::sub_scaled(work_ai + row_start(j), rowk, f, j);
      update[j - 1] -= f * update[k - 1];
    }
  }
}

// The inverse AI matrix for the caller, from the first elimination of the
// call: rows that are not free or have no pivot are zero.
void Update::caller_inverse() {
  copy_n(work_ai, m, AveInfm);
  for (i64 k = 1; k <= n; ++k) {
    const int p = param(k);
    const double d = at(AveInfm, k, k);
    if (status(p) < 4 && is_pivot(d, tol(k))) {
      complete_inverse_row(AveInfm, k, d, multipliers());
      continue;
    }
    if (status(p) < 4) {
      --IFAIL;
      status(p) = kSingularStatus;
    }
    clear_row(AveInfm, k);
  }
}

// The updates in AI order, each restrained before it enters the rows after
// it, with the inverse formed row by row in the work AI matrix. Returns
// false when the penalty of an ill-conditioned restrained parameter restarts
// the solve.
bool Update::forward_pass() {
  if (debug && n > 0)
    TraceLine().text("  I II TGAM RGMSTR GAMMA_I    UPDATE    GAMMA_I+1    SQRT(AI(K+I))").put(unit);
  for (i64 k = 1; k <= n; ++k) {
    const int p = param(k);
    int code = status(p);
    const double cur = gamma[p - 1];
    if (code != kConstrainedStatus) {
      const bool counts = code == kFixedStatus ? tgamma[p - 1] != upd::kLoadingType && cur != 0.0 && cur != 1.0
                                               : cur != 0.0;
      if (counts) estimated += 1.0;
    }
    double* rowk = work_ai + row_start(k);
    const double d = rowk[k - 1];
    const bool pivot = is_pivot(d, tol(k));
    if (code < 4 && !pivot) {
      --IFAIL;
      status(p) = code = kSingularStatus;
    }
    double se = 0.0;
    if (code % 100 > 3 || !pivot) {
      update[k - 1] = 0.0;
      clear_row(work_ai, k);
    } else {
      double u = update[k - 1];
      for (i64 j = 1; j < k; ++j) u -= rowk[j - 1] * update[j - 1];
      update[k - 1] = u / d;
      complete_inverse_row(work_ai, k, d, multipliers());
      se = std::sqrt(std::fabs(rowk[k - 1]));
    }
    if (code > 3 || p == skip) continue;

    const double t = cur + update[k - 1];
    upd::ParameterStep step;
    step.p = p;
    step.type = tgamma[p - 1];
    step.gequal = gequal[p - 1];
    step.cur = cur;
    step.d = update[k - 1];
    step.entry = entry[p - 1];
    step.pgamma = pgamma[p - 1];
    step.se = se;
    step.lower_bound = lower_bounds[p - 1];
    step.status = code;
    upd::StepState state;
    state.stepsz = stepsz;
    state.prevstepsz = prevstepsz_at_entry;
    state.max_loading_ratio = max_loading_ratio;
    state.debug = debug;
    state.unit = unit;
    const double g = upd::restrain(step, state);
    stepsz = state.stepsz;
    max_loading_ratio = state.max_loading_ratio;
    entry[p - 1] = step.entry;
    status(p) = step.status;
    gamma[p - 1] = g;
    if (debug)
      TraceLine().I(4, k).I(4, p).I(5, step.type).I(7, code).G(14, 6, cur).G(14, 6, step.d).G(14, 6, t).G(14, 6, se).put(unit);

    if (std::fabs(g - t) > 1e-10) {
      ++percent_change;
      if (unit == kTraceChannel) {
        if (!smod_heading) {
          smod_heading = true;
          TraceLine().text(" SMOD II CH TG RG PrevG        Gamfix       Gamrej").G(14, 6, stepsz).I(6, iteration).put(unit);
          TraceLine().text("       Gammod       UPdate       ").put(unit);
          TraceLine().text("UPdate0      GammSE      AIMii      AIM1i").put(unit);
        }
        const double aii = ai_diagonal(k);
        TraceLine().text(" SMod").I(6, p).I(4, percent_change).I(4, step.type).I(4, status(p)).G(14, 6, step.pgamma)
            .G(14, 6, entry[p - 1]).G(14, 6, t).G(14, 6, g).G(14, 6, step.d).G(14, 6, step.d / aii).G(14, 6, se)
            .G(14, 6, aii).G(14, 6, aii * rowk[k - 1]).put(unit);
      }
      if (penalty_restart(k)) return false;
      if (status(p) < 4) status(p) += kRestrainedMark;
    }
    update[k - 1] = g - cur;
  }
  return true;
}

// A restrained parameter of an ill-conditioned AI matrix (the AI diagonal
// element times the inverse diagonal element above 1000) penalises the
// diagonal of the saved AI matrix by 1 + 1/c once per call and restarts the
// solve from the entry values with the step cut.
bool Update::penalty_restart(i64 k) {
  if (!(penalty_guard < upd::kPenaltyOpen)) return false;
  const double c = ai_diagonal(k) * at(work_ai, k, k);
  const double P = 1.0 / c + 1.0;
  last_P = P;
  if (!(c > penalty_guard)) return false;
  penalty_guard = upd::kPenaltySpent;
  if (unit == kTraceChannel) {
    TraceLine().text("XFA Condition ").I(6, iteration).G(14, 6, P).put(unit);
    TraceLine().text(" Applying AI matrix penalty").G(14, 6, P).text(" DeltaLL ").G(14, 6, delta_ll).put(unit);
  }
  for (i64 i = 1; i <= n; ++i) at(saved_ai, i, i) *= P;
  for (int i = 1; i <= ngamma; ++i)
    if (status(i) / 10 == 5) status(i) %= 10;
  percent_change = 0;
  stepsz *= upd::kStepCut;
  restraint_count = 0;
  structure_repeat = false;
  restore_entry_values();
  return true;
}

// On iteration 1, loading steps far beyond the step size raise the
// inflation to at least 40% and cut the step.
void Update::raise_inflation_after_first_pass() {
  if (iteration != 1 || !(5.0 * stepsz < max_loading_ratio)) return;
  slots[3] = std::max(slots[3] + 10, 40);
  F = upd::inflation_factor(slots[3]);
  stepsz *= double(0.3f);
}

// The structure check of XFA structure s at the end of the solve: while its
// loading steps are large (the largest loading ratio above 1, or the
// changes of the first factor's loadings above their values) and F has not
// passed the conditioning bound of the pass, the inflation is raised, once
// per factor; returns the number of raises, each a restraint that repeats
// the solve.
int Update::raise_inflation_for_xfa(int s) {
  const int d = field(struc, lstruc, s, 1), np = field(struc, lstruc, s, 2), f4 = field(struc, lstruc, s, 4);
  int k = 1;
  while (k < d && i64(k) * (d - k) < i64(np) - d + k) ++k;
  const int first = f4 + (d - k);
  if (f4 < 1 || d - k < 1 || first + (d - k) - 1 > ngamma) return 0;
  const int r = row_of(first);
  if (r < 1 || r + i64(d - k) - 1 > n) return 0;
  double U = 0.0, V = 0.0;
  for (int j = 0; j < d - k; ++j) {
    U += std::fabs(update[r - 1 + j]);
    V += std::fabs(entry[first - 1 + j]);
  }
  int raised = 0;
  for (int t = 0; t < k; ++t) {
    if (!((max_loading_ratio > 1.0 || V < U) && F <= last_P)) continue;
    slots[3] = upd::raised_inflation(F, slots[3]);
    F = upd::inflation_factor(slots[3]);
    ++raised;
    if (unit == kTraceChannel)
      TraceLine().text(" Increase XFAIF inflation factor ").G(14, 6, F).G(14, 6, U).G(14, 6, V).put(unit);
  }
  return raised;
}

// After a first pass that restrained parameters, they are held at their
// restrained values and the scores of the others corrected for the change,
// for a second pass; otherwise the structures are checked and the call goes
// to its final stage.
Update::PassEnd Update::end_of_pass() {
  if (restraint_count == 0 && percent_change > 0) {
    raise_inflation_after_first_pass();
    upd::UsScope us = us_scope();
    const upd::FirstUsCheck check = upd::first_us_check(us, fault);
    if (fault != 0) return PassEnd::final;
    if (check == upd::FirstUsCheck::restart) {
      for (int i = 1; i <= ngamma; ++i)
        if (status(i) / 10 == 5) status(i) %= 10;
      percent_change = 0;
      restore_entry_values();
      return PassEnd::again;
    }
    const bool em_made = check == upd::FirstUsCheck::em_made;
    for (i64 k = 1; k <= n && !em_made; ++k) {
      const int p = param(k);
      if (status(p) / 10 != 5) continue;
      const double change = gamma[p - 1] - entry[p - 1];
      entry[p - 1] = gamma[p - 1];
      for (i64 j = 1; j <= n; ++j)
        if (j != k && status(param(j)) < 10) score[j - 1] -= at(saved_ai, j, k) * change;
    }
    restraint_count += percent_change;
    upd::limits_before_second_pass(max_loading_ratio, slots[3], em_made, percent_change, delta_ll, F, stepsz);
    restore_entry_values();
    return PassEnd::again;
  }
  percent_change = 0;
  std::fill(structure_work, structure_work + std::max(nstruc, 0), 0.0);
  int counted = 0;
  for (int s = 1; s <= nstruc; ++s) {
    const int code = field(struc, lstruc, s, 3);
    // The solve these checks repeated runs with the raised F; checked again,
    // its loadings' step (where P is that F) would raise IF once more for
    // the next iteration, inflating the same step twice.
    if (code == kFactorAnalyticCode && F > 1.0 && !structure_repeat) counted += raise_inflation_for_xfa(s);
    if (code != kUnstructuredCode) continue;
    const int f = field(struc, lstruc, s, 4), np = field(struc, lstruc, s, 2);
    const int k1 = f >= 1 && f <= ngamma ? row_of(f) : 0;
    if (iteration == 1 && k1 >= 1 && np >= 1 && i64(k1) + np - 1 <= n)
      q7vsct(structure_work[s - 1], score, work_ai, k1, k1 + np - 1);
    upd::UsScope us = us_scope();
    const upd::EndUsCheck c = upd::us_check_at_end(us, s);
    if (c.fault != 0) {
      fault = c.fault;
      return PassEnd::final;
    }
    if (c.final_stage) return PassEnd::final;
    if (c.restart) {
      restore_entry_values();
      return PassEnd::again;
    }
    counted += c.counted;
  }
  if (restraint_count == 0 && counted > 0) {
    structure_repeat = true;
    restraint_count += counted;
    restore_entry_values();
    return PassEnd::again;
  }
  return PassEnd::final;
}

void Update::restore_entry_values() const {
  copy_n(saved_ai, m, work_ai);
  copy_n(entry, ngamma, gamma);
}

// The change measure, the previous values, the members of equality groups
// and their rows of the inverse AI matrix, the boundary candidates, the
// update vector and the count of singular parameters.
void Update::bookkeeping() {
  int change = restraint_count > 0 ? 150 : 0;
  for (int i = 1; i <= ngamma; ++i) {
    const double e = entry[i - 1], g = gamma[i - 1];
    if (e != 0.0 && e != kMissingValue) {
      const int k = row_of(i);
      const double d = k >= 1 ? at(work_ai, k, k) : 0.0;
      double c = -1.0;
      if (k < 1 || d <= 0.0) {
        c = std::fabs((e - g) * 100.0 / e);
      } else {
        const double se = std::sqrt(d);
        if (g / se > double(0.9f)) c = std::fabs((e - g) * 100.0 / se);
      }
      // A change that is not a finite number counts as the largest one.
      if (!(c <= 10000.0)) c = 10000.0;
      if (c >= 0.0) change = std::max(change, int(std::lround(c)));
    }
    pgamma[i - 1] = start[i - 1];
    const int q = gequal[i - 1];
    if (q > 0 && q != i) gamma[i - 1] = gamma[q - 1] * gmcon[i - 1];
    if (status(i) == upd::kWasCandidate) {
      status(i) = 1;
    } else if (status(i) == upd::kBoundaryCandidate) {
      status(i) = upd::kWasCandidate;
      change = std::max(change, 100);
    }
  }
  percent_change = change;
  upd::VcmScope vs = vcm_scope();
  if (has_vcm) upd::vcminv(vcm, vs, AveInfm);
  for (i64 k = 1; k <= n; ++k) {
    const int p = param(k);
    update[k - 1] = gamma[p - 1] - pgamma[p - 1];
    if (status(p) == kSingularStatus) slots[0] += 1;
    const int q = gequal[p - 1];
    if (q <= 0 || q == p) continue;
    const i64 r = row_of(q);
    if (r < 1) continue;
    const double c = gmcon[p - 1];
    for (i64 j = 1; j <= n; ++j)
      if (j != k) at(AveInfm, k, j) = c * at(AveInfm, r, j);
    at(AveInfm, k, k) = c * c * at(AveInfm, r, r);
  }
  if (has_vcm) restraint_count += upd::vcm_restrain(vcm, vs, gequal, map.slots());
  kept.predicted_gain = decrement;
}

// The Newton decrement at the call's point, over the rows left free once
// the singular ones are known, on the folded AI matrix and score: the gain
// the AI model sees left to the maximum (the corrected model's while the
// curvature correction is in use), with a US matrix on the boundary of the
// cone whose score points out of it held on its face (upd::face_gain).
// Infinite when the free rows' AI matrix is not positive definite.
void Update::exit_decrement() {
  decrement = 0.0;
  if (n < 1) return;
  std::unique_ptr<bool[]> rows(new bool[std::size_t(n)]);
  for (i64 k = 1; k <= n; ++k) rows[std::size_t(k - 1)] = status(param(k)) < 4;
  // With a curvature correction in use, the corrected model measures the
  // gain left.
  decrement = rhs_shift.size() == std::size_t(n)
                  ? upd::model_decrement(n, saved_ai, score, rhs_shift.data(), rows.get())
                  : upd::newton_decrement(n, saved_ai, score, rows.get());
  if (std::isfinite(decrement) && rhs_shift.empty())
    decrement = upd::face_gain(n, saved_ai, score, rows.get(), start, ngamma, map.slots(), nstruc, struc, lstruc);
  decrement = upd::gain_left(decrement, last_slope, last_curvature, delta_ll);
}

// The step this call took, from its point to the values it returns, on
// the model it was solved on: s'u and u'Bu over the AI rows, B the AI
// matrix at entry plus the curvature correction when one was used, for the
// next call's convergence test (upd::gain_left). The skip row (the
// parameter solved for but keeping its value) is profiled out: its own
// step is the one that maximises the model given the others.
void Update::keep_step() {
  if (n < 1) return;
  const int skip_row = skip >= 1 && skip <= ngamma ? row_of(skip) : 0;
  const std::size_t N = std::size_t(n);
  const std::vector<double>& D = kept.curvature.D;
  const bool corrected = !rhs_shift.empty() && D.size() == N * N;
  auto b = [this, &D, N, corrected](i64 i, i64 j) {
    return at(ai_copy, i, j) + (corrected ? D[std::size_t(j - 1) * N + std::size_t(i - 1)] : 0.0);
  };
  std::vector<double> u(N, 0.0);
  for (i64 k = 1; k <= n; ++k)
    if (k != skip_row) u[std::size_t(k - 1)] = gamma[param(k) - 1] - start[param(k) - 1];
  double g = 0.0, q = 0.0, cross = 0.0;
  for (i64 i = 1; i <= n; ++i) {
    const double ui = u[std::size_t(i - 1)];
    if (ui == 0.0) continue;
    g += score_at_entry[std::size_t(i - 1)] * ui;
    for (i64 j = 1; j <= n; ++j) q += ui * b(i, j) * u[std::size_t(j - 1)];
    if (skip_row >= 1) cross += b(skip_row, i) * ui;
  }
  if (skip_row >= 1) {
    const double d = b(skip_row, skip_row);
    if (d > 0.0) {
      // Profiled: the skip row's best step (s_k - cross) / d adds
      // ((s_k - cross)^2 - s_k^2) / (2 d) to the gain, and -cross^2 / d to
      // the curvature, of which the slope takes -s_k cross / d.
      const double sk = score_at_entry[std::size_t(skip_row - 1)];
      g -= sk * cross / d;
      q -= cross * cross / d;
    }
  }
  kept.step_iteration = iteration;
  kept.step_slope = g;
  kept.step_curvature = q;
}

// Held factor-analytic loadings are released at their iteration.
void Update::release_held_loadings() const {
  if (release_iteration != iteration) return;
  bool any = false;
  for (int i = 1; i <= ngamma; ++i) {
    if (status(i) != kHeldLoadingStatus) continue;
    status(i) = 1;
    any = true;
  }
  if (any) q7vcormsg("XFA model; all loadings now updated each iteration.", 1);
}

void Update::trace_entry() const {
  TraceLine().text("StepSz").G(14, 6, stepsz).text("; SLOW(Update)=").I(4, SLOW).text(" Loadings IF%").I(6, slots[3])
      .G(14, 6, F).put(unit);
  q7vpiv("tgamma", tgamma, ngamma, unit, ngamma, 6);
  q7vpiv("rgmstr", rgmstr, ngamma, unit, ngamma, 6);
  if (iteration == 1 && std::any_of(gequal, gequal + std::max(ngamma, 0), [](int g) { return g != 0; })) {
    q7vpiv("  GEQUAL ", gequal, ngamma, unit, ngamma, 9);
    q7vpdpv(" Constrnt", gmcon, ngamma, unit, ngamma, 9);
  }
  if (unit != kTraceChannel) return;
  // The parameters, scores and AI matrix as R commands.
  auto values = [this](TraceLine& t, const double* x, i64 count) {
    for (i64 k = 0; k < count; ++k) {
      if (k > 0) t.text(",");
      t.G(14, 6, x[k]);
    }
  };
  std::vector<double> g(static_cast<std::size_t>(std::max(n, 0)));
  for (i64 k = 1; k <= n; ++k) g[std::size_t(k - 1)] = gamma[param(k) - 1];
  TraceLine t;
  t.text("GAM <- c(");
  values(t, g.data(), n);
  t.text("); SCR <- c(");
  values(t, score, n);
  if (n < 100) {
    t.text("); AIV <- c(");
    values(t, AveInfm, m);
  }
  t.text(");AIM <- matrix(0,").I(6, n).text(",").I(6, n).text(")").put(unit);
  TraceLine().text(";AIM[t(lower.tri(AIM,T))] <- AIV ; AIM <- AIM+t(AIM)-diag(diag(AIM))").put(unit);
  TraceLine().text("CN").text(std::to_string(iteration)).text(" <- diag(AIM)*diag(solve(AIM))").put(unit);
}

}  // namespace

int q7vupd(double* gamma, const int& ngamma, velmor::Int32Slots wvmap, const int& nwv, double* AveInfm,
           double* ai_copy, double* ai_room, double* work_ai, double* saved_ai, double* update, double* score,
           double* score_room, const int& nstruc, const int* struc, const int& lstruc, const int& spare16,
           int& us_modified, const int& em_control, int* update_slots, const double& delta_ll,
           double* structure_work, const int& nsect, const int* nrsect, const int& nspat, const int& em_trace,
           const double* solution, const double* inverse_values, double* em_work,
           velmor::Int32Slots inverse_pairs, const int& dense_equations, const int& equation_offset, const int* nlfact,
           const int& nfact, const int* tyfact, double& estimated, const int& structure_count,
           double* entry_values, double* start_values, double* tolerance, const double& sigma2, double* pgamma,
           const int* tgamma, int* rgmstr, const int* gequal, const double* gmcon, const int& lgmcon,
           const int& ngmcon, const double* lower_bounds, const int& SLOW, double& stepsz,
           const int& score_request, const int& spare52, int& percent_change, const int& skip,
           int& restraint_count, const int& iteration, int& IFAIL, const int& debug_flags,
           const int& trace_channel) {
  // Not read; the EM updates have scratch of their own.
  (void)spare16, (void)em_work, (void)ngmcon, (void)spare52;
  Update u{gamma,          ngamma,          store::Pairs(wvmap), nwv,        AveInfm,        ai_copy,
           ai_room,        work_ai,         saved_ai,            update,     score,          score_room,
           nstruc,         struc,           lstruc,              update_slots, delta_ll,     structure_work,
           estimated,      structure_count, entry_values,        start_values, tolerance,    pgamma,
           tgamma,         rgmstr,          gequal,              gmcon,      lower_bounds,   SLOW,
           stepsz,         score_request,   percent_change,      skip,       restraint_count, iteration,
           IFAIL,          (debug_flags & 1) != 0, trace_channel};
  u.us_modified = &us_modified;
  u.em_control = em_control;
  u.tyfact = tyfact;
  u.nfact = nfact;
  u.lgmcon = lgmcon;
  upd::EmCall& e = u.em;
  e.inverse_values = inverse_values;
  e.inverse_pairs = inverse_pairs;
  e.equation_offset = equation_offset;
  e.dense_equations = dense_equations;
  e.nstruc = nstruc;
  e.struc = struc;
  e.lstruc = lstruc;
  e.solution = solution;
  e.nwv = nwv;
  e.nsect = nsect;
  e.nspat = nspat;
  e.nrsect = nrsect;
  e.wvmap = wvmap;
  e.ngamma = ngamma;
  e.nfact = nfact;
  e.nlfact = nlfact;
  e.tyfact = tyfact;
  e.sigma2 = sigma2;
  e.debug = u.debug;
  e.unit = trace_channel;
  e.em_trace = em_trace;
  return u.run();
}
