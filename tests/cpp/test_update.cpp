// The parameter update q7vupd, its restraints, its step-size control and the
// packed kernels, checked against dense solves and products done here and
// against the worked values of the rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/messages.h"
#include "core/base/packed_index.h"
#include "core/update/packed_kernels.h"
#include "core/update/restraints.h"
#include "core/update/step_control.h"
#include "core/update/update.h"
#include "core/update/vcm.h"
#include "eigen_reference.h"
#include "fixtures.h"

using fixtures::Dense;

namespace {

constexpr double kRoot250 = 15.81138801574707;

Dense from_rows(const std::vector<std::vector<double>>& rows) {
  Dense a(static_cast<int>(rows.size()));
  for (int i = 1; i <= a.n; ++i)
    for (int j = 1; j <= a.n; ++j) a(i, j) = rows[i - 1][j - 1];
  return a;
}

std::vector<double> times(const Dense& a, const std::vector<double>& x) {
  std::vector<double> y(static_cast<std::size_t>(a.n), 0.0);
  for (int i = 1; i <= a.n; ++i)
    for (int j = 1; j <= a.n; ++j) y[i - 1] += a(i, j) * x[j - 1];
  return y;
}

// Every argument of one q7vupd call, with the AI rows numbered as the
// parameters unless a test maps them otherwise.
struct UpdateCall {
  int ngamma, n;
  std::vector<double> gamma, pgamma, ai, ai_copy, ai_room, work_ai, saved_ai, update, score, score_room,
      structure_work, entry, start, tolerance, gmcon, lower;
  std::vector<int> map, struc, tgamma, rgmstr, gequal, slots{0, 0, 0, 0}, nlfact{0}, tyfact{0}, nrsect{0, 0, 0};
  int nstruc = 0, lstruc = 16, us_modified = 0, em_control = 0, spare = 0, structure_count = 0;
  double delta_ll = 1.0, stepsz = 1.0, estimated = 0.0, sigma2 = 1.0, solution = 0.0, inverse_values = 0.0;
  double em_work = 0.0;
  int inverse_pairs[2] = {0, 0};
  int slow = 0, score_request = 0, percent = -99, skip = 0, restrained = -99, iteration = 3, ifail = 0;
  int debug = 0, unit = 0;

  UpdateCall(const Dense& a, std::vector<double> g, std::vector<double> s)
      : ngamma(static_cast<int>(g.size())), n(a.n), gamma(std::move(g)), score(std::move(s)) {
    const std::size_t G = static_cast<std::size_t>(ngamma), m = static_cast<std::size_t>(n) * (n + 1) / 2;
    ai = fixtures::pack(a);
    ai_copy.assign(m + 1, -7.0);
    ai_room.assign(m + 1, -7.0);
    work_ai.assign(m + 1, -7.0);
    saved_ai.assign(m + 1, -7.0);
    update.assign(static_cast<std::size_t>(n) + 1, -7.0);
    score.resize(static_cast<std::size_t>(n) + 1);
    score_room.assign(2 * G + 1, -7.0);
    entry.assign(G + 1, -7.0);
    start.assign(G + 1, -7.0);
    tolerance.assign(3 * static_cast<std::size_t>(n) + 1, -7.0);
    pgamma = gamma;
    gmcon.assign(G + 1, 1.0);
    lower.assign(G + 1, 0.0);
    tgamma.assign(G, 1);
    rgmstr.assign(G, 1);
    gequal.assign(G, 0);
    map.assign(2 * std::max<std::size_t>(G, static_cast<std::size_t>(n)) + 2, 0);
    for (int k = 1; k <= n; ++k) link(k, k);
  }
  // AI row k belongs to parameter p.
  void link(int k, int p) {
    map[2 * static_cast<std::size_t>(k) - 1] = p;
    map[2 * static_cast<std::size_t>(p) - 2] = k;
  }
  int run() {
    return q7vupd(gamma.data(), ngamma, velmor::Int32Slots(map.data()), n, ai.data(), ai_copy.data(),
                  ai_room.data(), work_ai.data(), saved_ai.data(), update.data(), score.data(), score_room.data(),
                  nstruc, struc.data(), lstruc, spare, us_modified, em_control, slots.data(), delta_ll,
                  structure_work.data(), 1, nrsect.data(), spare, spare, &solution, &inverse_values, &em_work,
                  velmor::Int32Slots(inverse_pairs), spare, spare, nlfact.data(), spare, tyfact.data(), estimated,
                  structure_count, entry.data(), start.data(), tolerance.data(), sigma2, pgamma.data(),
                  tgamma.data(), rgmstr.data(), gequal.data(), gmcon.data(), ngamma, spare, lower.data(), slow,
                  stepsz, score_request, spare, percent, skip, restrained, iteration, ifail, debug, unit);
  }
  Dense inverse() const { return fixtures::unpack(ai.data(), n); }
};

class Update : public ::testing::Test {
 protected:
  void SetUp() override {
    q7vupd_reset();
    q7vxer_reset();
  }
};

// A well-conditioned AI matrix and parameters large against their steps, so
// that no restraint acts.
Dense ai4() {
  return from_rows({{4.0, 1.0, 0.5, 0.2}, {1.0, 3.0, 0.4, 0.3}, {0.5, 0.4, 2.0, 0.6}, {0.2, 0.3, 0.6, 5.0}});
}

// The Newton step without restraints is gamma + s AI^-1 score, s the step of
// the solve, and the inverse returned is that of the AI matrix; a fall of
// the log-likelihood on iteration 3 halves a full step, and a step size of 2
// acts as 0.5 and is handed on as sqrt(2).
TEST_F(Update, NewtonStepIsTheDenseSolve) {
  struct Case {
    double stepsz, delta_ll, s, stepsz_out;
    int thousandths, xfaif_out;
  };
  const double r2 = 1.0 / std::sqrt(0.5);
  for (const Case& c : {Case{1.0, 1.0, 1.0, 1.0, 1000, 0}, Case{2.0, 1.0, 0.5, r2, 500, 0},
                        Case{1.0, -10.0, 0.5, std::sqrt(0.5), 500, 5}}) {
    q7vupd_reset();
    SCOPED_TRACE(c.stepsz + 10 * c.delta_ll);
    const Dense a = ai4();
    const std::vector<double> g0{10.0, 8.0, 12.0, 9.0}, sc{1.5, -2.0, 1.0, 3.0};
    UpdateCall u(a, g0, sc);
    u.stepsz = c.stepsz;
    u.delta_ll = c.delta_ll;
    u.slots[3] = 0;
    u.pgamma = {10.5, 8.5, 11.0, 9.5};
    ASSERT_EQ(u.run(), 0);
    std::vector<double> rhs = sc;
    for (double& v : rhs) v *= c.s;
    const std::vector<double> x = fixtures::lu_solve(a, rhs).x;
    for (int i = 0; i < 4; ++i) {
      EXPECT_NEAR(u.gamma[i], g0[i] + x[i], 1e-12 * g0[i]);
      EXPECT_NEAR(u.update[i], x[i], 1e-12);
      EXPECT_EQ(u.pgamma[i], g0[i]);
    }
    EXPECT_LT(fixtures::max_abs_diff(u.inverse(), fixtures::inverse(a)), 1e-12);
    EXPECT_EQ(std::vector<double>(u.ai_copy.begin(), u.ai_copy.end() - 1), fixtures::pack(a));
    EXPECT_EQ(u.ifail, 0);
    EXPECT_EQ(u.restrained, 0);
    EXPECT_EQ(u.slots[1], c.thousandths);
    EXPECT_EQ(u.slots[3], c.xfaif_out);
    EXPECT_DOUBLE_EQ(u.stepsz, c.stepsz_out);
    EXPECT_EQ(u.estimated, 4.0);
    // The change measure: the largest change in units of its standard
    // error (the parameters are far above their standard errors).
    const Dense inv = fixtures::inverse(a);
    int change = 0;
    for (int i = 1; i <= 4; ++i)
      change = std::max(change, int(std::lround(std::fabs(x[i - 1]) * 100.0 / std::sqrt(inv(i, i)))));
    EXPECT_EQ(u.percent, change);
  }
}

// XFA(1) structure of two variables (psi 1, psi 2, then the loadings of type
// code 6). IF 10 falls to 5 at entry (F 1.05); loading steps far beyond their
// values raise it to 15 at the end of the first solve, which is repeated with
// the loadings' pivots inflated by F = 1.15. The repeated solve is not
// checked again: IF leaves the call at 15, not 25. Without inflation in use
// (IF 0 at entry) nothing is raised and the step is the plain solve. The two
// loadings are not coupled in the AI matrix, so that the pivots inflated in
// the backward elimination are their diagonal elements and the step is the
// dense solve with those elements times F.
TEST_F(Update, XfaStructureCheckInflatesTheLoadingPivots) {
  struct Case {
    int xfaif_in, xfaif_out;
    double F;
  };
  // F = 1.15 in single precision.
  for (const Case& c : {Case{10, 15, double(float(115) * 0.01f)}, Case{0, 0, 1.0}}) {
    q7vupd_reset();
    SCOPED_TRACE(c.xfaif_in);
    Dense a = ai4();
    a(3, 4) = a(4, 3) = 0.0;
    const std::vector<double> g0{10.0, 8.0, 0.2, 0.1}, sc{1.5, -2.0, 3.0, 4.0};
    UpdateCall u(a, g0, sc);
    u.nstruc = 1;
    u.struc.assign(16, 0);
    u.struc[0] = 3, u.struc[1] = 4, u.struc[2] = 15, u.struc[3] = 1, u.struc[5] = 1;
    u.structure_work.assign(1, 0.0);
    u.tgamma = {1, 1, 6, 6};
    u.slots[3] = c.xfaif_in;
    ASSERT_EQ(u.run(), 0);
    Dense inflated = a;
    inflated(3, 3) *= c.F;
    inflated(4, 4) *= c.F;
    const std::vector<double> x = fixtures::lu_solve(inflated, sc).x;
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(u.gamma[i], g0[i] + x[i], 1e-12 * std::max(1.0, g0[i]));
    EXPECT_EQ(u.slots[3], c.xfaif_out);
  }
}

// The skip parameter keeps its value while the others take their part of
// the joint solution.
TEST_F(Update, SkipParameterKeepsItsValue) {
  const Dense a = ai4();
  const std::vector<double> g0{10.0, 8.0, 12.0, 9.0}, sc{1.5, 0.0, 1.0, 3.0};
  UpdateCall u(a, g0, sc);
  u.skip = 2;
  ASSERT_EQ(u.run(), 0);
  const std::vector<double> x = fixtures::lu_solve(a, sc).x;
  EXPECT_EQ(u.gamma[1], 8.0);
  for (int i : {0, 2, 3}) EXPECT_NEAR(u.gamma[i], g0[i] + x[i], 1e-12 * g0[i]);
}

// The step a call takes is kept as its slope s'u and curvature u'Au on the
// AI model profiled over the skip row (the Schur complement, formed
// densely here); the next call, told the gain the step made, raises its
// Newton decrement by the curvature the log-likelihood showed along the
// step: a gain that puts half the model's curvature along u doubles it.
TEST_F(Update, LastStepJudgesTheGainLeft) {
  const Dense a = ai4();
  const std::vector<double> g0{10.0, 8.0, 12.0, 9.0}, sc{1.5, 0.4, 1.0, 3.0};
  UpdateCall u(a, g0, sc);
  u.skip = 2;
  ASSERT_EQ(u.run(), 0);
  const int rows[3] = {1, 3, 4};
  double slope = 0.0, curvature = 0.0;
  for (int i : rows) {
    const double ui = u.gamma[std::size_t(i - 1)] - g0[std::size_t(i - 1)];
    slope += (sc[std::size_t(i - 1)] - a(i, 2) * sc[1] / a(2, 2)) * ui;
    for (int j : rows)
      curvature += ui * (a(i, j) - a(i, 2) * a(2, j) / a(2, 2)) * (u.gamma[std::size_t(j - 1)] - g0[std::size_t(j - 1)]);
  }
  const upd::KeptSteps& kept = upd::kept_steps();
  EXPECT_NEAR(kept.step_slope, slope, 1e-12);
  EXPECT_NEAR(kept.step_curvature, curvature, 1e-12);

  const std::vector<double> s2{0.02, 0.0, -0.01, 0.03};
  const Dense b = from_rows({{2.0, 0.3, 0.1}, {0.3, 1.5, 0.2}, {0.1, 0.2, 3.0}});
  const double decrement = [&] {
    const std::vector<double> r{s2[0], s2[2], s2[3]};
    const std::vector<double> x = fixtures::lu_solve(b, r).x;
    return 0.5 * (r[0] * x[0] + r[1] * x[1] + r[2] * x[2]);
  }();
  for (const double kappa : {0.5, 1.0, 2.0}) {
    SCOPED_TRACE(kappa);
    // The next call at another point (skip row 2 with no link to the
    // others, so that its decrement is that of b); the step before gained
    // slope - kappa curvature / 2.
    upd::KeptSteps& k = upd::kept_steps();
    k.step_iteration = 3;
    k.step_slope = slope;
    k.step_curvature = curvature;
    Dense c(4);
    for (int i = 1; i <= 4; ++i)
      for (int j = 1; j <= 4; ++j) c(i, j) = 0.0;
    c(2, 2) = 1.0;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) c(rows[i], rows[j]) = b(i + 1, j + 1);
    UpdateCall v(c, g0, s2);
    v.skip = 2;
    v.iteration = 4;
    v.delta_ll = slope - 0.5 * kappa * curvature;
    ASSERT_EQ(v.run(), 0);
    EXPECT_NEAR(upd::kept_steps().predicted_gain, decrement * std::max(1.0, 1.0 / kappa), 1e-12 * decrement);
  }
}

// The gain left from the decrement and the last step, against a quadratic
// log-likelihood whose curvature is c times the model's: the gain made
// along any step u gives kappa = c, and the true gain left is decrement / c
// where c < 1; a model that is too flat (c > 1) keeps its decrement, a step
// that showed no curvature leaves at least its own gain, and no step to
// judge leaves the decrement.
TEST(GainLeft, TheCurvatureAlongTheLastStep) {
  const double decrement = 3e-6, g = 0.02, q = 0.03;
  for (const double c : {0.25, 0.8, 1.0, 1.5, 4.0}) {
    const double gained = g - 0.5 * c * q;
    EXPECT_NEAR(upd::gain_left(decrement, g, q, gained), decrement / std::min(c, 1.0), 1e-15) << c;
  }
  EXPECT_EQ(upd::gain_left(decrement, g, q, g + 1e-4), g + 1e-4);
  EXPECT_EQ(upd::gain_left(decrement, g, q, std::nan("")), decrement);
  EXPECT_EQ(upd::gain_left(decrement, 0.0, q, 0.01), decrement);
  EXPECT_EQ(upd::gain_left(decrement, g, 0.0, 0.01), decrement);
  // A step cut to a small fraction of the model's best along it (q much
  // below g) gains its linear term up to rounding: whatever the change, it
  // measures no curvature (a US step held near its face gained 2.7e-5 on
  // q 4.4e-9, and the fit never converged).
  EXPECT_EQ(upd::gain_left(6.4e-11, 2.665e-5, 4.391e-9, 2.665e-5 + 1e-12), 6.4e-11);
  EXPECT_EQ(upd::gain_left(decrement, g, 0.2 * g, g - 0.05 * g), decrement);
  EXPECT_EQ(upd::gain_left(std::numeric_limits<double>::infinity(), g, q, 0.01),
            std::numeric_limits<double>::infinity());
}

// Structure 1 a 2 x 2 US matrix on parameters 2..4 (record fields 1..4),
// structure 2 a one-parameter record; their structure work unset.
void us_on_parameters_2_to_4(UpdateCall& u) {
  u.nstruc = 2;
  u.struc.assign(32, 0);
  u.struc[0] = 2, u.struc[1] = 3, u.struc[2] = 9, u.struc[3] = 2;
  u.struc[16] = 1, u.struc[17] = 1, u.struc[18] = 1, u.struc[19] = 1;
  u.structure_work.assign(2, -1.0);
}

// On iteration 1 an unstructured matrix gets half the quadratic form of its
// scores over its block of the inverse AI matrix.
TEST_F(Update, StructureWorkOfAnUnstructuredMatrix) {
  const Dense a = ai4();
  const std::vector<double> sc{1.5, -2.0, 1.0, 3.0};
  UpdateCall u(a, {10.0, 8.0, 12.0, 9.0}, sc);
  u.iteration = 1;
  us_on_parameters_2_to_4(u);
  ASSERT_EQ(u.run(), 0);
  const Dense inv = fixtures::inverse(a);
  double q = 0.0;
  for (int i = 2; i <= 4; ++i)
    for (int j = 2; j <= 4; ++j) q += 0.5 * sc[i - 1] * inv(i, j) * sc[j - 1];
  EXPECT_NEAR(u.structure_work[0], q, 1e-12);
  EXPECT_EQ(u.structure_work[1], 0.0);
}

// A US matrix (parameters 2..4) with a variance held at its bound, so that
// it takes no cone step, whose Newton step ends outside the positive-definite
// cone, half of it inside, no parameter restrained: the step is halved for
// every parameter and solved again before any EM update, and the halved
// step, inside the cone, is taken as it is.
TEST_F(Update, UnstructuredStepLeavingTheConeIsHalved) {
  const Dense a = ai4();
  const std::vector<double> g0{10.0, 1.0, 0.5, 1.0}, x{0.3, 0.0, 0.8, 0.0};
  UpdateCall u(a, g0, times(a, x));
  u.tgamma[2] = 4;
  u.rgmstr[3] = 7;
  us_on_parameters_2_to_4(u);
  ASSERT_EQ(u.run(), 0);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(u.gamma[i], g0[i] + 0.5 * x[i], 1e-12);
  EXPECT_EQ(u.us_modified, 0);
  EXPECT_DOUBLE_EQ(u.stepsz, std::sqrt(0.5));
}

// A US matrix (parameters 2..4, its second variance held for this call at
// status 77) whose step leaves the cone, and half of it too, beside a
// correlation (parameter 1) whose step changes its sign beyond half: the
// first check halves the step, the correlation's restraint restores the
// last call's step in the repeated pass, and the check must not halve it
// again (the call used to repeat the pass without end); it falls back
// instead, and the matrix it returns is inside the cone.
TEST_F(Update, UsStepHalvedOnceWhenARestraintRestoresTheStep) {
  const Dense a = ai4();
  const std::vector<double> g0{0.1, 1.0, 0.5, 1.0}, x{-1.0, 0.0, 1.6, 0.0};
  UpdateCall u(a, g0, times(a, x));
  u.tgamma[0] = 3;
  u.tgamma[2] = 4;
  u.rgmstr[3] = 77;
  us_on_parameters_2_to_4(u);
  upd::kept_steps().prevstepsz = 1.0;
  ASSERT_EQ(u.run(), 0);
  const double g11 = u.gamma[1], g21 = u.gamma[2], g22 = u.gamma[3];
  EXPECT_GT(g11, 0.0);
  EXPECT_GT(g11 * g22 - g21 * g21, 0.0);
}

// Structure 1 a US matrix of order d on parameters 2 .. 1 + d(d+1)/2,
// structure 2 a one-parameter record.
void us_of_order(UpdateCall& u, int d) {
  u.nstruc = 2;
  u.struc.assign(32, 0);
  u.struc[0] = d, u.struc[1] = d * (d + 1) / 2, u.struc[2] = 9, u.struc[3] = 2;
  u.struc[16] = 1, u.struc[17] = 1, u.struc[18] = 1, u.struc[19] = 1;
  u.structure_work.assign(2, -1.0);
}

// The symmetric matrix of order d of packed values p[first .. first + np).
Dense packed_block(const std::vector<double>& p, int first, int d) {
  Dense m(d);
  int k = first;
  for (int i = 1; i <= d; ++i)
    for (int j = 1; j <= i; ++j) m(i, j) = m(j, i) = p[static_cast<std::size_t>(k++)];
  return m;
}

// A Newton step that takes a US matrix out of the positive-definite cone
// (or most of the way to its boundary) is the Newton step of the AI model
// constrained to the cone of the update, N - 0.1 E positive semi-definite
// (E the matrix at entry, N the new one), the other parameter solved with
// it. Checked by the conditions of that constrained maximum, worked out
// here from the dense AI matrix: with b the US elements and o the other
// parameter, M = A_bb - A_bo A_oo^-1 A_ob and x0 the block of A^-1 s,
// (1) N - 0.1 E is singular and positive semi-definite, (2) M (x_b - x0)
// = nu c(v) with nu > 0, v its null vector and c(v) the coefficients of
// v'Xv in the packed elements, (3) x_o = A_oo^-1 (s_o - A_ob x_b). The step
// is taken in one call, without EM and without restraint. A step that
// stays inside is the plain Newton step.
TEST_F(Update, UnstructuredStepOutOfTheConeIsTheNewtonStepConstrainedToIt) {
  struct Case {
    const char* name;
    int d;
    std::vector<double> g0, x;  // parameter 1 free, then the US matrix
    bool inside;
  };
  const std::vector<Case> cases{
      {"order 2, correlation 0.97 pushed past 1", 2, {10.0, 1.0, 0.97, 1.0}, {0.3, 0.0, 0.2, 0.0}, false},
      {"order 2, correlation pushed past 1 with a variance shrinking", 2, {10.0, 1.0, 0.3, 2.0}, {-0.5, -0.8, 0.9, 0.4},
       false},
      {"order 3, one direction out", 3, {10.0, 1.0, 0.5, 1.0, 0.2, 0.3, 1.0}, {0.2, 0.1, 0.6, 0.1, 0.0, 0.0, 0.0},
       false},
      {"order 3, all of it shrunk to 0.08 of itself", 3, {10.0, 1.0, 0.2, 1.5, 0.1, 0.3, 2.0},
       {0.0, -0.92, -0.184, -1.38, -0.092, -0.276, -1.84}, false},
      {"order 2, inside", 2, {10.0, 1.0, 0.5, 1.0}, {0.3, 0.1, 0.1, 0.1}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    q7vupd_reset();
    const int n = static_cast<int>(c.g0.size()), np = n - 1;
    // A well-conditioned AI matrix coupling every parameter.
    Dense a(n);
    for (int i = 1; i <= n; ++i)
      for (int j = 1; j <= n; ++j) a(i, j) = (i == j ? 3.0 + i : 0.0) + 0.3 / (1.0 + std::abs(i - j));
    UpdateCall u(a, c.g0, times(a, c.x));
    for (int i = 1; i <= c.d; ++i)
      for (int j = 1; j < i; ++j) {
        const int p = 1 + i * (i - 1) / 2 + j;
        u.tgamma[p - 1] = 4;
        u.rgmstr[p - 1] = 3;
      }
    us_of_order(u, c.d);
    ASSERT_EQ(u.run(), 0);
    EXPECT_EQ(u.us_modified, 0);
    EXPECT_EQ(u.restrained, 0);
    if (c.inside) {
      for (int i = 0; i < n; ++i) EXPECT_NEAR(u.gamma[i], c.g0[i] + c.x[i], 1e-12);
      continue;
    }
    const Dense E = packed_block(c.g0, 1, c.d), N = packed_block(u.gamma, 1, c.d);
    Dense Z(c.d), Nf(c.d);
    for (int i = 1; i <= c.d; ++i)
      for (int j = 1; j <= c.d; ++j) Z(i, j) = N(i, j) - 0.1 * E(i, j);
    const fixtures::JacobiEigen ez = fixtures::jacobi_eigen(Z);
    const double top = fixtures::jacobi_eigen(E).values.back();
    EXPECT_GT(ez.values[0], -1e-10 * top);
    EXPECT_LT(ez.values[0], 1e-7 * top);
    // (2): the loss gradient of the block along c(v) alone, pointing in.
    std::vector<int> b, o{1};
    for (int k = 2; k <= n; ++k) b.push_back(k);
    const Dense Abb = fixtures::submatrix(a, b), Aoo = fixtures::submatrix(a, o);
    Dense M = Abb;
    for (int i = 1; i <= np; ++i)
      for (int j = 1; j <= np; ++j) M(i, j) -= a(b[i - 1], 1) * a(1, b[j - 1]) / Aoo(1, 1);
    std::vector<double> xb(np), x0(np), g(np, 0.0);
    for (int i = 0; i < np; ++i) xb[i] = u.gamma[i + 1] - c.g0[i + 1], x0[i] = c.x[i + 1];
    for (int i = 0; i < np; ++i)
      for (int j = 0; j < np; ++j) g[i] += M(i + 1, j + 1) * (x0[j] - xb[j]);
    // The null vectors V of N - 0.1 E; g must be the coefficients of
    // tr(S V'XV) for a symmetric S <= 0 (the normal cone of the face).
    std::vector<int> null;
    for (int j = 1; j <= c.d; ++j)
      if (ez.values[j - 1] < 1e-7 * top) null.push_back(j);
    const int q = static_cast<int>(null.size());
    std::vector<std::vector<double>> basis;
    std::vector<std::pair<int, int>> pairs;
    for (int s1 = 0; s1 < q; ++s1)
      for (int s2 = 0; s2 <= s1; ++s2) {
        std::vector<double> cv(np);
        int k = 0;
        for (int i = 1; i <= c.d; ++i)
          for (int j = 1; j <= i; ++j, ++k) {
            const double vi = ez.vectors(i, null[s1]), vj = ez.vectors(j, null[s1]);
            const double wi = ez.vectors(i, null[s2]), wj = ez.vectors(j, null[s2]);
            cv[k] = (i == j ? 1.0 : 2.0) * (s1 == s2 ? vi * vj : 0.5 * (vi * wj + wi * vj));
          }
        basis.push_back(cv);
        pairs.emplace_back(s1, s2);
      }
    const int nb = static_cast<int>(basis.size());
    Dense BtB(nb);
    std::vector<double> Btg(nb, 0.0);
    for (int r = 0; r < nb; ++r) {
      for (int t = 0; t < np; ++t) Btg[r] += basis[r][t] * g[t];
      for (int r2 = 0; r2 < nb; ++r2)
        for (int t = 0; t < np; ++t) BtB(r + 1, r2 + 1) += basis[r][t] * basis[r2][t];
    }
    const std::vector<double> coef = fixtures::lu_solve(BtB, Btg).x;
    double res = 0.0, gg = 0.0;
    for (int t = 0; t < np; ++t) {
      double fit = 0.0;
      for (int r = 0; r < nb; ++r) fit += coef[r] * basis[r][t];
      res += (g[t] - fit) * (g[t] - fit);
      gg += g[t] * g[t];
    }
    EXPECT_LT(std::sqrt(res), 1e-6 * std::sqrt(gg));
    Dense S(q);
    for (int r = 0; r < nb; ++r) S(pairs[r].first + 1, pairs[r].second + 1) = S(pairs[r].second + 1, pairs[r].first + 1) = coef[r];
    EXPECT_LT(fixtures::jacobi_eigen(S).values.back(), 1e-8 * std::sqrt(gg));
    EXPECT_LT(fixtures::jacobi_eigen(S).values.front(), 0.0);
    // (3): the other parameter solved with the block.
    double so = times(a, c.x)[0];
    for (int i = 0; i < np; ++i) so -= a(1, i + 2) * xb[i];
    EXPECT_NEAR(u.gamma[0] - c.g0[0], so / a(1, 1), 1e-9);
  }
}

// Two perfectly correlated AI rows: the second is singular (status 6, IFAIL
// -1 once), the first and the third are updated from the matrix without
// the second, whose inverse row is zero.
TEST_F(Update, PerfectlyCorrelatedRows) {
  const Dense a = from_rows({{1.0, 2.0, 0.3}, {2.0, 4.0, 0.6}, {0.3, 0.6, 3.0}});
  const std::vector<double> g0{10.0, 10.0, 10.0}, sc{0.5, 1.0, -0.4};
  UpdateCall u(a, g0, sc);
  ASSERT_EQ(u.run(), 0);
  EXPECT_EQ(u.ifail, -1);
  EXPECT_EQ(u.rgmstr[1], 6);
  EXPECT_EQ(u.slots[0], 1);
  EXPECT_EQ(u.gamma[1], 10.0);
  const Dense sub = fixtures::submatrix(a, {1, 3});
  const std::vector<double> x = fixtures::lu_solve(sub, {sc[0], sc[2]}).x;
  EXPECT_NEAR(u.gamma[0], 10.0 + x[0], 1e-12);
  EXPECT_NEAR(u.gamma[2], 10.0 + x[1], 1e-12);
  const Dense inv = u.inverse(), subinv = fixtures::inverse(sub);
  for (int j = 1; j <= 3; ++j) EXPECT_EQ(inv(2, j), 0.0);
  EXPECT_NEAR(inv(1, 1), subinv(1, 1), 1e-12);
  EXPECT_NEAR(inv(3, 1), subinv(2, 1), 1e-12);
  EXPECT_NEAR(inv(3, 3), subinv(2, 2), 1e-12);
}

// A parameter's units do not decide whether its AI row is singular: the
// parameter 3 measured in units 2^-m times as large (value 2^-m gamma, AI
// row and column 2^m times, diagonal 2^2m times, score 2^m times) gets the
// same step in its units, exactly (powers of 2 scale without rounding),
// and the rows stay free. At m = -35 and -45 the diagonal (1.7e-21 and
// 1.6e-27) was below the absolute singularity level 1e-18.
TEST_F(Update, TheUnitsOfAParameterDoNotMakeItsRowSingular) {
  const Dense a = ai4();
  const std::vector<double> g0{10.0, 8.0, 12.0, 9.0}, sc{1.5, -2.0, 1.0, 3.0};
  UpdateCall base(a, g0, sc);
  base.pgamma = {10.5, 8.5, 11.0, 9.5};
  ASSERT_EQ(base.run(), 0);
  for (const int m : {-20, -35, -45}) {
    SCOPED_TRACE(m);
    q7vupd_reset();
    Dense b = a;
    for (int j = 1; j <= 4; ++j) {
      b(3, j) = std::ldexp(b(3, j), m);
      b(j, 3) = std::ldexp(b(j, 3), m);
    }
    std::vector<double> g = g0, s = sc;
    g[2] = std::ldexp(g[2], -m);
    s[2] = std::ldexp(s[2], m);
    UpdateCall u(b, g, s);
    u.pgamma = {10.5, 8.5, std::ldexp(11.0, -m), 9.5};
    ASSERT_EQ(u.run(), 0);
    EXPECT_EQ(u.ifail, 0);
    EXPECT_EQ(u.rgmstr, std::vector<int>(4, 1));
    for (int i = 0; i < 4; ++i) {
      const int e = i == 2 ? -m : 0;
      EXPECT_EQ(u.gamma[i], std::ldexp(base.gamma[i], e));
      EXPECT_EQ(u.update[i], std::ldexp(base.update[i], e));
    }
    const Dense inv = u.inverse(), inv0 = base.inverse();
    for (int i = 1; i <= 4; ++i)
      for (int j = 1; j <= 4; ++j) EXPECT_EQ(inv(i, j), std::ldexp(inv0(i, j), -m * ((i == 3) + (j == 3))));
    EXPECT_EQ(u.percent, base.percent);
  }
}

// p = c q: the step is taken in q alone (the AI matrix J'AJ and score J's
// of the map J from (gamma1, q) to all three), p follows as c q, and the
// inverse AI matrix is J (J'AJ)^-1 J', so the row of p is c times that of q.
TEST_F(Update, EqualityGroupFoldsIntoItsRepresentative) {
  const double c = 0.5;
  const Dense a = from_rows({{3.0, 0.4, 0.2}, {0.4, 2.0, 0.7}, {0.2, 0.7, 4.0}});
  const std::vector<double> g0{10.0, c * 10.0, 10.0}, sc{1.0, 0.6, -0.8};
  UpdateCall u(a, g0, sc);
  u.gequal = {0, 3, 3};
  u.gmcon = {1.0, c, 1.0, 0.0};
  ASSERT_EQ(u.run(), 0);
  Dense J(3);  // 3 x 2 in a 3 x 3 frame: columns (gamma1, q)
  J(1, 1) = 1.0, J(2, 2) = c, J(3, 2) = 1.0;
  Dense R(2);
  std::vector<double> rs(2, 0.0);
  for (int i = 1; i <= 2; ++i) {
    for (int r = 1; r <= 3; ++r) rs[i - 1] += J(r, i) * sc[r - 1];
    for (int j = 1; j <= 2; ++j)
      for (int r = 1; r <= 3; ++r)
        for (int s = 1; s <= 3; ++s) R(i, j) += J(r, i) * a(r, s) * J(s, j);
  }
  const std::vector<double> x = fixtures::lu_solve(R, rs).x;
  EXPECT_NEAR(u.gamma[0], 10.0 + x[0], 1e-12);
  EXPECT_NEAR(u.gamma[2], 10.0 + x[1], 1e-12);
  EXPECT_NEAR(u.gamma[1], c * u.gamma[2], 1e-12);
  EXPECT_EQ(u.rgmstr[1], 5);
  const Dense Rinv = fixtures::inverse(R), inv = u.inverse();
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) {
      double v = 0.0;
      for (int r = 1; r <= 2; ++r)
        for (int s = 1; s <= 2; ++s) v += J(i, r) * Rinv(r, s) * J(j, s);
      EXPECT_NEAR(inv(i, j), v, 1e-12) << i << "," << j;
    }
  for (int j = 1; j <= 3; ++j) EXPECT_NEAR(inv(2, j), c * inv(3, j), 1e-12);
  // The score of q takes c times that of p.
  EXPECT_NEAR(u.score[2], sc[2] + c * sc[1], 1e-15);
}

// A first pass that restrains one parameter: the second pass holds it at its
// restrained value and solves the others with the score corrected by its
// AI column.
TEST_F(Update, SecondPassHoldsTheRestrainedParameter) {
  const Dense a = from_rows({{2.0, 0.3, 0.1}, {0.3, 1.0, 0.2}, {0.1, 0.2, 3.0}});
  const std::vector<double> g0{10.0, 0.5, 10.0};
  const std::vector<double> sc = times(a, {0.4, -2.0, 0.3});  // Newton step of 2 is -2
  UpdateCall u(a, g0, sc);
  ASSERT_EQ(u.run(), 0);
  const double held = 0.5 / kRoot250, change = held - 0.5;
  EXPECT_DOUBLE_EQ(u.gamma[1], held);
  EXPECT_EQ(u.rgmstr[1], 51);
  EXPECT_EQ(u.restrained, 1);
  EXPECT_GE(u.percent, 150);
  const Dense sub = fixtures::submatrix(a, {1, 3});
  const std::vector<double> rhs{sc[0] - a(1, 2) * change, sc[2] - a(3, 2) * change};
  const std::vector<double> x = fixtures::lu_solve(sub, rhs).x;
  EXPECT_NEAR(u.gamma[0], 10.0 + x[0], 1e-12);
  EXPECT_NEAR(u.gamma[2], 10.0 + x[1], 1e-12);
  EXPECT_NEAR(u.score[0], rhs[0], 1e-15);
  EXPECT_NEAR(u.score[2], rhs[1], 1e-15);
  // The inverse for the caller is that of the whole AI matrix.
  EXPECT_LT(fixtures::max_abs_diff(u.inverse(), fixtures::inverse(a)), 1e-12);
}

// On iteration 1 a first pass that restrains a parameter while a loading
// steps by more than five times the step size against max(0.3 se, |value|)
// raises IF to 40 and cuts the step to 0.3: the second pass holds the
// restrained variance and solves the others with the loading's pivot (the
// last row, so its diagonal element) times F = 1.4 and the score times 0.3.
TEST_F(Update, FirstIterationLoadingStepsRaiseTheInflation) {
  const Dense a = from_rows({{2.0, 0.3, 0.1}, {0.3, 1.0, 0.2}, {0.1, 0.2, 3.0}});
  const std::vector<double> g0{10.0, 0.5, 0.01};
  const std::vector<double> sc = times(a, {0.4, -2.0, 2.0});
  UpdateCall u(a, g0, sc);
  u.tgamma[2] = 6;
  u.rgmstr[2] = 3;
  u.iteration = 1;
  ASSERT_EQ(u.run(), 0);
  EXPECT_EQ(u.slots[3], 40);
  EXPECT_EQ(u.slots[1], 300);
  const double change = 0.5 / kRoot250 - 0.5, F = double(float(140) * 0.01f), s = double(0.3f);
  EXPECT_DOUBLE_EQ(u.gamma[1], 0.5 / kRoot250);
  Dense sub = fixtures::submatrix(a, {1, 3});
  sub(2, 2) *= F;
  const std::vector<double> rhs{s * (sc[0] - a(1, 2) * change), s * (sc[2] - a(3, 2) * change)};
  const std::vector<double> x = fixtures::lu_solve(sub, rhs).x;
  EXPECT_NEAR(u.gamma[0], 10.0 + x[0], 1e-12);
  EXPECT_NEAR(u.gamma[2], 0.01 + x[1], 1e-12);
}

// A variance heading for zero with a poorly determined value is shrunk by
// sqrt(250) and kept there as a boundary candidate, which leaves the call as
// status 2 with a change measure of at least 100; one whose entry value is
// negligible is held at the boundary (status 7).
TEST_F(Update, BoundaryCandidateAndHold) {
  for (double v : {1e-3, 5e-7}) {
    SCOPED_TRACE(v);
    UpdateCall u(from_rows({{1.0}}), {v}, {-1.0});
    u.pgamma = {1.1e-3};
    ASSERT_EQ(u.run(), 0);
    EXPECT_DOUBLE_EQ(u.gamma[0], v / kRoot250);
    EXPECT_EQ(u.rgmstr[0], v > 1e-6 ? 2 : 7);
    EXPECT_GE(u.percent, 150);
    EXPECT_EQ(u.restrained, 1);
  }
}

// A fixed parameter loses its score and keeps its value; it counts as
// estimated unless its value is 0 or 1.
TEST_F(Update, FixedParameter) {
  for (double fixed : {2.5, 1.0}) {
    const Dense a = from_rows({{2.0, 0.5}, {0.5, 4.0}});
    UpdateCall u(a, {fixed, 3.0}, {0.7, 0.8});
    u.rgmstr[0] = 4;
    u.structure_count = 1;
    ASSERT_EQ(u.run(), 0);
    EXPECT_EQ(u.gamma[0], fixed);
    EXPECT_EQ(u.score[0], 0.0);
    EXPECT_NEAR(u.gamma[1], 3.0 + 0.8 / 4.0, 1e-15);
    EXPECT_EQ(u.estimated, fixed == 1.0 ? 0.0 : 1.0);
  }
}

// No AI rows: only the bookkeeping, and the step size still gets its exit
// factor.
TEST_F(Update, NoAiRows) {
  UpdateCall u(Dense(0), {0.7}, {});
  u.stepsz = 2.0;
  ASSERT_EQ(u.run(), 0);
  EXPECT_EQ(u.gamma[0], 0.7);
  EXPECT_EQ(u.pgamma[0], 0.7);
  EXPECT_EQ(u.percent, 0);
  EXPECT_DOUBLE_EQ(u.stepsz, 1.0 / std::sqrt(0.5));
}

// Two oscillating parameters that overshoot their last step are centred and
// the solve is repeated with half steps; a parameter of an equality group in
// the first AI row ends the scan, so nothing changes.
TEST_F(Update, OscillationCentring) {
  for (int rep : {0, 1}) {
    SCOPED_TRACE(rep);
    q7vupd_reset();
    upd::kept_steps().prevstepsz = 1.0;
    UpdateCall u(fixtures::identity(3), {10.0, 10.0, 10.0}, {0.1, 2.0, 2.0});
    u.iteration = 4;
    u.pgamma = {10.0, 10.5, 10.5};
    u.gequal[0] = rep;
    ASSERT_EQ(u.run(), 0);
    const double s = rep == 0 ? 0.5 : 1.0;
    EXPECT_DOUBLE_EQ(u.gamma[0], 10.0 + s * 0.1);
    EXPECT_DOUBLE_EQ(u.gamma[1], 10.0 + s * 2.0);
    EXPECT_DOUBLE_EQ(u.gamma[2], 10.0 + s * 2.0);
    EXPECT_DOUBLE_EQ(u.stepsz, rep == 0 ? std::sqrt(0.5) : 1.0);
    EXPECT_EQ(upd::kept_steps().prevstepsz, s);
  }
}

// A restrained parameter of an ill-conditioned AI matrix penalises the AI
// diagonal by 1 + 1/c (c the AI diagonal element times the inverse one) and
// restarts the solve with 0.6 of the step.
TEST_F(Update, IllConditionedRestraintPenalisesTheDiagonal) {
  const double r = 0.99995;
  const Dense a = from_rows({{1.0, r}, {r, 1.0}});
  UpdateCall u(a, {0.5, 10.0}, times(a, {-2.0, 0.1}));
  ASSERT_EQ(u.run(), 0);
  const double c = 1.0 / (1.0 - r * r), P = 1.0 / c + 1.0;
  EXPECT_NEAR(u.saved_ai[0], P, 1e-12);
  EXPECT_NEAR(u.saved_ai[2], P, 1e-12);
  EXPECT_EQ(u.slots[1], int(1000.0 * double(0.6f)));
  EXPECT_GT(u.gamma[0], 0.0);
  // The inverse for the caller is that of the unpenalised matrix.
  EXPECT_LT(fixtures::max_abs_diff(u.inverse(), fixtures::inverse(a)), 1e-8 * c);
}

// A positive parameter whose Newton step (-2) goes below 0 is cut to
// 0.5 / sqrt(250). Poorly determined (AI correlation 0.999, standard error
// 22), it becomes a boundary candidate and the second parameter takes its
// own Newton step as though the first had not moved: with the Newton step
// (-2, 2.2) that step has s'u below 0, a direction of descent. It is
// replaced by the Newton step cut along itself to end the first parameter
// at 0.5 / sqrt(250), with the status it came in with; s'u is then
// positive. Well determined (correlation 0.9), the first parameter is
// restrained alone and the second takes its step given the first's: a
// direction of ascent, which stands.
TEST_F(Update, ARestrainedStepOfDescentIsCutAlongTheNewtonStep) {
  struct Case {
    double r;
    std::vector<double> x;
    bool replaced;
  };
  for (const Case& c : {Case{0.999, {-2.0, 2.2}, true}, Case{0.9, {-2.0, 0.1}, false}}) {
    SCOPED_TRACE(c.r);
    q7vupd_reset();
    const Dense a = from_rows({{1.0, c.r}, {c.r, 1.0}});
    const std::vector<double> sc = times(a, c.x);
    UpdateCall u(a, {0.5, 10.0}, sc);
    ASSERT_EQ(u.run(), 0);
    const double held = 0.5 / kRoot250, share = (0.5 - held) / 2.0;
    EXPECT_NEAR(u.gamma[0], held, 1e-15);
    EXPECT_GT(sc[0] * (u.gamma[0] - 0.5) + sc[1] * (u.gamma[1] - 10.0), 0.0);
    if (c.replaced) {
      EXPECT_LT(sc[0] * (held - 0.5) + sc[1] * sc[1], 0.0);  // the passes' step
      EXPECT_NEAR(u.gamma[1], 10.0 + share * c.x[1], 1e-12);
      EXPECT_EQ(u.rgmstr[0], 1);
    } else {
      EXPECT_NEAR(u.gamma[1], 10.0 + c.x[1] - c.r * (held - 0.5 - c.x[0]), 1e-12);
    }
  }
}

// Two parameters modelled by one underlying parameter, sigma = (1, 2)' theta,
// take the step of the equality constraint sigma_3 = 2 sigma_2 folded into
// the AI matrix: the same new values and the same inverse AI matrix. A model
// whose count word does not match the parameters that carry it is a fault
// with its message.
TEST_F(Update, LinearModelOfParametersIsTheEqualityConstraint) {
  const std::vector<double> g0{10.0, 8.0, 16.0, 9.0}, sc{1.0, 0.5, -0.4, 1.0};
  UpdateCall eq(ai4(), g0, sc);
  eq.gequal = {0, 2, 2, 0};
  eq.gmcon = {1.0, 1.0, 2.0, 1.0, 0.0};
  ASSERT_EQ(eq.run(), 0);
  UpdateCall vcm(ai4(), g0, sc);
  vcm.gequal = {0, -2, -2, 0};
  vcm.gmcon = {0.0, 0.0, 0.0, 0.0, 2.0 + 1000.0, 1.0, 2.0, 0.2, 0.4};
  ASSERT_EQ(vcm.run(), 0);
  for (int p = 0; p < 4; ++p) EXPECT_NEAR(vcm.gamma[p], eq.gamma[p], 1e-12) << p;
  EXPECT_NEAR(vcm.gamma[2], 2.0 * vcm.gamma[1], 1e-12);
  EXPECT_LT(fixtures::max_abs_diff(vcm.inverse(), eq.inverse()), 1e-12);

  UpdateCall bad(ai4(), g0, sc);
  bad.gequal = {0, -2, -2, 0};
  bad.gmcon = {0.0, 0.0, 0.0, 0.0, 3.0 + 1000.0, 1.0, 2.0, 1.0, 0.2, 0.4, 0.0};
  EXPECT_EQ(bad.run(), upd::kVcmTable);
  EXPECT_EQ(bad.gamma, g0);
  EXPECT_NE(std::string(q7vxer().text[0], 128).find("does not match"), std::string::npos);
}

// Non-finite values on the way to the integer outputs: a parameter that is
// not a number gives the largest change measure, a step that is not a finite
// number in [0, 1) a full step.
TEST_F(Update, NonFiniteValuesReachNoIntegerConversion) {
  UpdateCall u(from_rows({{2.0}}), {10.0, std::nan("")}, {1.0});
  ASSERT_EQ(u.run(), 0);
  EXPECT_EQ(u.percent, 10000);
  UpdateCall w(from_rows({{2.0}}), {10.0}, {1.0});
  w.stepsz = -1e-300;
  ASSERT_EQ(w.run(), 0);
  EXPECT_EQ(w.slots[1], 1000);
  EXPECT_EQ(upd::step_thousandths(std::nan("")), 1000);
  EXPECT_EQ(upd::step_thousandths(-HUGE_VAL), 1000);
  EXPECT_EQ(upd::step_thousandths(0.25), 250);
}

// The trace lines of the update on channel 19 with the trace bit.
TEST_F(Update, TraceLines) {
  const std::string dir = fixtures::unique_temp_dir();
  q7vchan_open(dir.c_str());
  {
    UpdateCall u(from_rows({{3.0, 0.4}, {0.4, 2.0}}), {10.0, 5.0}, {1.0, 0.6});
    u.gequal = {0, 1};
    u.gmcon = {1.0, 0.5, 0.0};
    u.debug = 1, u.unit = 19;
    ASSERT_EQ(u.run(), 0);
  }
  {
    const double r = 0.99995;
    const Dense a = from_rows({{1.0, r}, {r, 1.0}});
    UpdateCall u(a, {0.5, 10.0}, times(a, {-2.0, 0.1}));
    u.debug = 1, u.unit = 19;
    ASSERT_EQ(u.run(), 0);
  }
  q7vchan_close();
  std::ifstream in(dir + "/velmor-channel-19.txt");
  std::stringstream text;
  text << in.rdbuf();
  for (const char* label : {"StepSz", "; SLOW(Update)=", " Loadings IF%", "tgamma", "rgmstr", " AIeq", " Score",
                            "XFAIF ", " SMod", " Update Temp Fix", "XFA Condition ", " Applying AI matrix penalty"})
    EXPECT_NE(text.str().find(label), std::string::npos) << label;
}

// ---------------------------------------------------------------------------
// Restraints
// ---------------------------------------------------------------------------

struct RestraintCase {
  const char* what;
  int type, status;
  double cur, d, entry, pgamma, se, expected;
  int status_out;
};

TEST(Restraints, WorkedCases) {
  const double f01 = double(0.1f);
  const RestraintCase cases[] = {
      {"variance 0.5, update -2, se 0.1", 1, 1, 0.5, -2.0, 0.5, 0.5, 0.1, 0.5 / kRoot250, 1},
      {"variance 5e-7 held at the boundary", 1, 1, 5e-7, -1.0, 5e-7, 5e-7, 1.0, 5e-7 / kRoot250, 7},
      {"variance 1, update +100", 1, 1, 1.0, 100.0, 1.0, 1.0, 1.0, kRoot250, 1},
      {"variance 1, update -0.9", 1, 1, 1.0, -0.9, 1.0, 1.0, 1.0, 1.0 - 0.9, 1},
      {"variance 1, update -0.99", 1, 1, 1.0, -0.99, 1.0, 1.0, 1.0, 1.0 / kRoot250, 1},
      {"correlation 0.9 to 1.2", 3, 1, 0.9, 0.5, 0.9, 0.8, 1.0, (2.0 + 0.9) / 3.0, 1},
      {"correlation held near 1", 3, 1, 0.996, 0.5, 0.996, 0.995, 1.0, 0.996, 7},
      {"correlation 0.5, update -1.4", 3, 1, 0.5, -1.4, 0.5, 0.5, 1.0, 0.2, 1},
      // A covariance takes the same steps unbounded by 1.
      {"covariance 0.9 to 1.4", 4, 1, 0.9, 0.5, 0.9, 0.8, 1.0, 1.4, 1},
      {"covariance 0.996 moves past 1", 4, 1, 0.996, 0.5, 0.996, 0.995, 1.0, 1.496, 1},
      {"unit interval 0.99 + 0.1", 5, 1, 0.99, 0.1, 0.99, 0.99, 1.0, f01 * 0.99 + 0.8999099761605263, 1},
      {"unit interval below 0", 5, 1, 0.1, -0.3, 0.1, 0.1, 1.0, f01 * 0.1, 1},
      {"value 0: a third", 1, 1, 0.0, 0.9, 0.0, 0.0, 1.0, 0.3, 1},
      {"negative, update far below", 1, 1, -0.5, -1.0, -0.5, -0.5, 1.0, -0.99, 1},
      {"sign change allowed", 4, 1, 1.0, -2.0, 1.0, 1.0, 20.0, -double(0.3f), 1},
      {"poorly determined changes sign", 7, 1, 0.01, -1.0, 0.01, 0.01, 1.0, -0.01, 1},
      {"unrestricted status changes sign", 1, 3, 0.01, -1.0, 0.01, 0.01, 1.0, -0.01, 3},
      {"other type codes move a fifth", 9, 1, 0.01, -1.0, 0.01, 0.01, 1.0, 0.01 - double(0.2f) * 0.5, 1},
      {"boundary candidate", 1, 1, 1e-3, -1.0, 1e-3, 1.1e-3, 1.0, 1e-3 / kRoot250, 77},
      {"held after a shrink by sqrt(250)", 1, 1, 5e-6, -1.0, 5e-6, 5e-6 * kRoot250, 1.0, 5e-6 / kRoot250, 7},
      {"last candidate held below 1e-5", 1, 2, 5e-6, -1.0, 5e-6, 1.0, 1.0, 5e-6 / kRoot250, 7},
  };
  for (const RestraintCase& c : cases) {
    SCOPED_TRACE(c.what);
    upd::ParameterStep s;
    s.p = 1;
    s.type = c.type;
    s.status = c.status;
    s.cur = c.cur;
    s.d = c.d;
    s.entry = c.entry;
    s.pgamma = c.pgamma;
    s.se = c.se;
    upd::StepState state;
    EXPECT_DOUBLE_EQ(upd::restrain(s, state), c.expected);
    EXPECT_EQ(s.status, c.status_out);
    // A parameter held or left at the boundary keeps its shrunk value.
    if (c.status_out == 7 || c.status_out == 77) {
      EXPECT_EQ(s.entry, c.type == 1 ? c.expected : c.entry);
    }
  }
}

TEST(Restraints, CorrelationSignChangeResetsTheStep) {
  upd::ParameterStep s;
  s.p = 1, s.type = 3, s.cur = 0.1, s.d = -1.0, s.entry = 0.1, s.pgamma = 0.1, s.se = 1.0;
  upd::StepState state;
  state.stepsz = 1.0;
  state.prevstepsz = 0.7;
  EXPECT_DOUBLE_EQ(upd::restrain(s, state), -0.1);
  EXPECT_EQ(state.stepsz, 0.7);
}

TEST(Restraints, LowerBoundAndLoadingRatio) {
  upd::ParameterStep s;
  s.p = 1, s.type = 8, s.cur = 2.0, s.d = -1.5, s.lower_bound = 1.0;
  upd::StepState state;
  EXPECT_DOUBLE_EQ(upd::restrain(s, state), (2.0 * 1.0 + 2.0) / 3.0);
  s.d = -0.5;
  EXPECT_DOUBLE_EQ(upd::restrain(s, state), 1.5);
  upd::ParameterStep l;
  l.p = 2, l.type = 6, l.cur = 0.2, l.d = -3.0, l.se = 10.0;
  EXPECT_DOUBLE_EQ(upd::restrain(l, state), -2.8);
  EXPECT_DOUBLE_EQ(state.max_loading_ratio, 3.0 / (double(0.3f) * 10.0));
}

// ---------------------------------------------------------------------------
// Step-size control
// ---------------------------------------------------------------------------

TEST(StepControl, EntryRules) {
  struct Case {
    int iteration;
    double delta_ll, stepsz, prevmaxif;
    int xfaif;
    double stepsz_out;
    int xfaif_out;
    double F;
  };
  const double cut = double(0.6f);
  const Case cases[] = {
      {3, -10.0, 1.0, 0.0, 0, 0.5, 5, 1.0499999523162842},
      {3, -10.0, 0.5, 0.0, 48, cut * 0.5, 50, double(1.0f + 0.01f * 50.0f)},
      {3, -1.0, 0.5, 0.0, 8, cut * 0.5, 10, double(1.0f + 0.01f * 10.0f)},
      {3, -1.0, 1.0, 0.0, 6, 0.5, 9, double(1.0f + 0.01f * 9.0f)},
      {2, 0.0, 1.0, 0.0, 0, 1.0, 7, double(1.0f + 0.01f * 7.0f)},
      {2, 0.1, 1.0, 0.0, 7, 1.0, 4, double(1.0f + 0.01f * 4.0f)},
      {2, 10.0, 1.0, 0.0, 9, 1.0, 7, double(1.0f + 0.01f * 7.0f)},
      {2, 0.1, 1.0, 1.0, 1, 1.0, 1, (1.0 + 1.000100016593933) / 2},
      {2, 0.1, 1.0, 1.05, 1, 1.0, 1, (1.05 + 1.0010000467300415) / 2},
      // Iteration 1 starts the inflation memory afresh, whatever an earlier
      // fit left in it.
      {1, -10.0, 0.8, 0.0, 1, 0.8, 1, (1.0 + 1.000100016593933) / 2},
      {1, -10.0, 0.8, 1.3, 1, 0.8, 1, (1.0 + 1.000100016593933) / 2},
      {2, 10.0, 1.0, 0.0, 0, 1.0, 0, 1.0},
      // A change that is not comparable (not a number) cuts nothing and
      // leaves IF alone.
      {3, std::nan(""), 1.0, 0.0, 6, 1.0, 6, double(1.0f + 0.01f * 6.0f)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delta_ll + c.xfaif);
    upd::KeptSteps kept;
    kept.prevmaxif = c.prevmaxif;
    double stepsz = c.stepsz;
    int xfaif = c.xfaif;
    const double F = upd::entry_step_control(c.iteration, c.delta_ll, stepsz, xfaif, kept);
    EXPECT_EQ(stepsz, c.stepsz_out);
    EXPECT_EQ(xfaif, c.xfaif_out);
    EXPECT_EQ(F, c.F);
    if (c.iteration == 1) {
      EXPECT_EQ(kept.prevstepsz, c.stepsz);
    }
  }
}

TEST(StepControl, ExitFactor) {
  struct Case {
    double stepsz;
    int slow, restraints, change;
    double expected;
  };
  const Case cases[] = {
      {2.0, 0, 0, 0, 1.0 / std::sqrt(0.5)},
      {0.3, 4, 0, 0, 0.3 + double(0.1f / 4.0f)},
      {0.95, 1, 3, 500, 1.0},
      {0.75, 0, 5, 500, 1.0},
      {0.6, 0, 1, 100, 1.0},
      {0.6, 0, 2, 100, std::sqrt(0.6)},
      {0.6, 0, 0, 150, std::sqrt(0.6)},
      {0.5, 0, 0, 0, std::sqrt(0.5)},
      {1.25, 0, 0, 0, 1.0},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(upd::exit_step(c.stepsz, c.slow, c.restraints, c.change), c.expected);
}

TEST(StepControl, LimitsBeforeSecondPass) {
  double F = 1.05, stepsz = 1.0;
  upd::limits_before_second_pass(3.5, 5, false, 1, 0.0, F, stepsz);
  EXPECT_EQ(F, 1.1);
  EXPECT_EQ(stepsz, 0.75);
  upd::limits_before_second_pass(0.0, 5, false, 3, 2.0, F, stepsz);
  EXPECT_EQ(stepsz, 0.74);
  F = 1.0, stepsz = 1.0;
  upd::limits_before_second_pass(3.5, 0, true, 3, 2.0, F, stepsz);
  EXPECT_EQ(F, 1.0);
  EXPECT_EQ(stepsz, 1.0);
}

// ---------------------------------------------------------------------------
// Curvature correction learnt from successive scores
// ---------------------------------------------------------------------------

// A quadratic log-likelihood -(t - t*)' H (t - t*) / 2 whose AI matrix
// misses curvature c v v' (A = H - c v v'). With skip row 3 the third
// parameter is profiled out (its score is 0 and it does not move), so the
// scores are those of the Schur complement of H.
struct Quadratic {
  Dense H, A;
  std::vector<double> top{1.0, 2.0, 3.0};
  int skip = 0;
  std::vector<double> score(const std::vector<double>& t) const {
    std::vector<double> s(3, 0.0);
    if (skip == 0) {
      for (int i = 1; i <= 3; ++i)
        for (int j = 1; j <= 3; ++j) s[i - 1] += H(i, j) * (top[j - 1] - t[j - 1]);
      return s;
    }
    for (int i = 1; i <= 2; ++i)
      for (int j = 1; j <= 2; ++j)
        s[i - 1] += (H(i, j) - H(i, 3) * H(3, j) / H(3, 3)) * (top[j - 1] - t[j - 1]);
    return s;
  }
};

Quadratic ridge_quadratic(double c, int skip) {
  Quadratic q;
  q.H = from_rows({{4.0, 1.0, 0.5}, {1.0, 3.0, 0.4}, {0.5, 0.4, 2.0}});
  q.A = q.H;
  const double v[3] = {1.0, -0.5, 0.0};
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) q.A(i, j) -= c * v[i - 1] * v[j - 1];
  q.skip = skip;
  return q;
}

struct Secant {
  double ratio;
  double gain_ratio;  // of the step t0 -> t1 on the quadratic over the AI model
  bool used;
  std::vector<double> step;  // A^-1 (score - shift) at t1
};

Secant secant_call(const Quadratic& q, const std::vector<double>& t0, const std::vector<double>& t1,
                   upd::CurvatureCorrection& cc, const double* value = nullptr) {
  const std::vector<double> s0 = q.score(t0), s1 = q.score(t1);
  std::vector<double> delta(3), y(3), shift(3);
  for (int i = 0; i < 3; ++i) {
    delta[i] = i + 1 == q.skip ? 0.0 : t1[i] - t0[i];
    y[i] = s0[i] - s1[i];
  }
  const bool free_row[3] = {true, true, true};
  const std::vector<double> a = pack(q.A);
  // The gain ratio of the step: the quadratic's gain over the AI model's,
  // both profiled over the skip row (Schur complements of H and A).
  const int m = q.skip ? 2 : 3;
  auto profiled = [&q, m](const Dense& M, int i, int j) {
    return q.skip ? M(i, j) - M(i, 3) * M(3, j) / M(3, 3) : M(i, j);
  };
  double gain = 0.0, slope = 0.0, model = 0.0;
  for (int i = 1; i <= m; ++i)
    for (int j = 1; j <= m; ++j) {
      const double h = profiled(q.H, i, j);
      gain += 0.5 * h * ((t0[i - 1] - q.top[i - 1]) * (t0[j - 1] - q.top[j - 1]) -
                         (t1[i - 1] - q.top[i - 1]) * (t1[j - 1] - q.top[j - 1]));
      slope += h * (q.top[j - 1] - t0[j - 1]) * delta[i - 1];
      model += profiled(q.A, i, j) * delta[i - 1] * delta[j - 1];
    }
  const double predicted = slope - 0.5 * model;
  Secant out;
  out.used = false;
  out.gain_ratio = predicted > 0.0 ? gain / predicted : std::numeric_limits<double>::quiet_NaN();
  out.ratio = upd::curvature_shift(3, a.data(), a.data(), free_row, delta.data(), y.data(), s1.data(), q.skip, cc,
                                   shift.data(), &out.used, value, out.gain_ratio);
  std::vector<double> rhs(3);
  for (int i = 0; i < 3; ++i) rhs[i] = s1[i] - shift[i];
  out.step = fixtures::lu_solve(q.A, rhs).x;
  return out;
}

TEST(CurvatureCorrection, LearnsTheMissingCurvatureAlongTheStep) {
  // After one step along v the correction is c v v' exactly, and the
  // corrected step from the second point is the Newton step of H: it ends
  // at the maximum, where the AI step overshoots it.
  for (int skip : {0, 3}) {
    SCOPED_TRACE(skip);
    const Quadratic q = ridge_quadratic(1.8, skip);
    // t1 - t0 = 0.5 v, a poor step: the log-likelihood falls (by 0.094)
    // where the AI model predicted a gain of 0.26.
    const std::vector<double> t0{0.8, 2.1, 3.0}, t1{1.3, 1.85, 3.0};
    upd::CurvatureCorrection cc;
    const Secant s = secant_call(q, t0, t1, cc);
    EXPECT_LT(s.gain_ratio, upd::kPoorGain);
    EXPECT_TRUE(s.used);
    EXPECT_TRUE(cc.on);
    const double v[3] = {1.0, -0.5, 0.0};
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) EXPECT_NEAR(cc.D[std::size_t(j) * 3 + i], 1.8 * v[i] * v[j], 1e-12);
    for (int i = 0; i < (skip ? 2 : 3); ++i) EXPECT_NEAR(t1[i] + s.step[i], q.top[i], 1e-12);
  }
}

TEST(CurvatureCorrection, StartsOnlyAfterAPoorStepAndEndsWithIt) {
  const std::vector<double> t0{0.8, 2.1, 3.0}, t1{1.3, 1.85, 3.0};
  // Along half the step, an AI matrix that models the curvature (gain
  // ratio 1) and one with half of it, whose step still gains 0.55 of what
  // its model predicted; and a step too long for the quadratic model.
  struct Case {
    double c;
    double scale;  // of the step
  };
  for (const Case k : {Case{0.0, 0.5}, Case{1.2, 0.5}, Case{1.8, 4.0}}) {
    SCOPED_TRACE(k.c + k.scale);
    const Quadratic q = ridge_quadratic(k.c, 0);
    std::vector<double> t1k(3);
    for (int i = 0; i < 3; ++i) t1k[i] = t0[i] + k.scale * (t1[i] - t0[i]);
    upd::CurvatureCorrection cc;
    const Secant s = secant_call(q, t0, t1k, cc);
    if (k.scale < 4.0) EXPECT_GE(s.gain_ratio, upd::kPoorGain);
    EXPECT_FALSE(s.used);
    EXPECT_FALSE(cc.on);
  }
  // The same AI matrix along the whole step, where the log-likelihood has
  // twice its curvature: the step falls, and the correction starts.
  {
    upd::CurvatureCorrection cc;
    const Secant s = secant_call(ridge_quadratic(1.2, 0), t0, t1, cc);
    EXPECT_NEAR(s.ratio, 2.0, 1e-12);
    EXPECT_LT(s.gain_ratio, 0.0);
    EXPECT_TRUE(s.used);
    EXPECT_TRUE(cc.on);
  }
  // Once on, a step whose curvature the AI matrix overestimates ends it.
  Quadratic q = ridge_quadratic(1.8, 0);
  upd::CurvatureCorrection cc;
  EXPECT_TRUE(secant_call(q, t0, t1, cc).used);
  q.A = q.H;
  for (int i = 1; i <= 3; ++i) q.A(i, i) += 0.5;
  const Secant s = secant_call(q, t0, t1, cc);
  EXPECT_LT(s.ratio, 1.0);
  EXPECT_FALSE(s.used);
  EXPECT_FALSE(cc.on);
}

// An AI matrix with a ridge: its first two rows are almost collinear, so
// that u = (1, -1, 0) / sqrt(2) is an eigenvector of eigenvalue lambda =
// 1e-4 against the others' 2 - 1e-4 and 1 (condition 5e-5). The
// log-likelihood has 1 + deficit times the AI curvature along u:
// H = A + deficit lambda u u'.
Quadratic ridge_of_ai(double deficit) {
  Quadratic q;
  const double r = 1.0 - 1e-4;
  q.A = from_rows({{1.0, r, 0.0}, {r, 1.0, 0.0}, {0.0, 0.0, 1.0}});
  q.H = q.A;
  const double lambda = 1e-4, u[3] = {std::sqrt(0.5), -std::sqrt(0.5), 0.0};
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) q.H(i, j) += deficit * lambda * u[i - 1] * u[j - 1];
  return q;
}

TEST(RidgeCorrection, LearnsTheDeficitAlongTheRidge) {
  // One step along the ridge measures the deficit 4 exactly; the correction
  // is then H - A, and the corrected step from the second point ends at the
  // maximum, where the AI step overshoots it fivefold along u.
  const Quadratic q = ridge_of_ai(4.0);
  const double h = 0.5 * std::sqrt(0.5);
  const std::vector<double> t0{0.2, 2.6, 2.5}, t1{0.2 + h, 2.6 - h, 2.5};
  upd::CurvatureCorrection cc;
  const Secant s = secant_call(q, t0, t1, cc);
  EXPECT_TRUE(s.used);
  EXPECT_TRUE(cc.ridge);
  EXPECT_FALSE(cc.on);
  EXPECT_NEAR(cc.mu, 4.0, 1e-6);
  EXPECT_NEAR(cc.condition, 1e-4 / (2.0 - 1e-4), 1e-12);
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j)
      EXPECT_NEAR(cc.D[std::size_t(j - 1) * 3 + std::size_t(i - 1)], q.H(i, j) - q.A(i, j), 1e-12);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(t1[i] + s.step[i], q.top[i], 1e-7);
  const std::vector<double> plain = fixtures::lu_solve(q.A, q.score(t1)).x;
  EXPECT_GT(std::fabs(t1[0] + plain[0] - q.top[0]), 1.0);
}

TEST(RidgeCorrection, StartsOnlyOnADeficitMeasuredAlongTheRidge) {
  const double h = 0.5 * std::sqrt(0.5);
  const std::vector<double> t0{0.2, 2.6, 2.5};
  struct Case {
    double deficit;
    std::vector<double> t1;
  };
  // A deficit below kRidgeStart; a step across the ridge (its A-component
  // along u below kRidgeStartCosine of its A-length), which sees none of it.
  for (const Case& k : {Case{0.3, {0.2 + h, 2.6 - h, 2.5}}, Case{4.0, {0.2 + h, 2.6 + h, 2.5}},
                        Case{4.0, {0.2 + 0.01 * h, 2.6 - 0.01 * h, 2.9}}}) {
    SCOPED_TRACE(k.deficit + k.t1[1]);
    const Quadratic q = ridge_of_ai(k.deficit);
    upd::CurvatureCorrection cc;
    const Secant s = secant_call(q, t0, k.t1, cc);
    EXPECT_FALSE(s.used);
    EXPECT_FALSE(cc.ridge);
    EXPECT_FALSE(cc.on);
  }
}

TEST(RidgeCorrection, AStepAcrossTheRidgeStartsItOnlyOnALargeDeficit) {
  // A step whose A-component along u is a quarter of its A-length (as a
  // step restrained at a variance's bound, which runs partly across the
  // ridge): the deficit it measures starts the correction only above
  // kRidgeWeakStart, and is then taken as it stands. At an eighth of its
  // length it starts none.
  const double h = 0.5 * std::sqrt(0.5);
  const std::vector<double> t0{0.2, 2.6, 2.5};
  struct Case {
    double cosine, deficit;
    bool starts;
  };
  for (const Case& k : {Case{0.25, 4.0, false}, Case{0.25, 15.0, true}, Case{0.125, 15.0, false}}) {
    SCOPED_TRACE(k.cosine + k.deficit);
    // The step 0.5 u has A-length 0.5 * 1e-2 (eigenvalue 1e-4); the third
    // parameter's part, A-orthogonal to u, sets the cosine.
    const double across = 0.5 * 1e-2 * std::sqrt((1.0 - k.cosine * k.cosine) / (k.cosine * k.cosine));
    const std::vector<double> t1{0.2 + h, 2.6 - h, 2.5 + across};
    upd::CurvatureCorrection cc;
    const Secant s = secant_call(ridge_of_ai(k.deficit), t0, t1, cc);
    EXPECT_EQ(s.used, k.starts);
    EXPECT_EQ(cc.ridge, k.starts);
    EXPECT_NEAR(cc.mu, k.starts ? k.deficit : 0.0, 1e-6);
  }
}

TEST(RidgeCorrection, KeepsItsDeficitWhileTheRidgeLasts) {
  // Once on, steps that measure no deficit lower it by kRidgeMemory per step
  // to kRidgeFloor; a larger one is taken at once. An AI matrix without a
  // ridge ends it.
  const double h = 0.5 * std::sqrt(0.5);
  const std::vector<double> t0{0.2, 2.6, 2.5}, t1{0.2 + h, 2.6 - h, 2.5};
  upd::CurvatureCorrection cc;
  EXPECT_TRUE(secant_call(ridge_of_ai(4.0), t0, t1, cc).used);
  const Quadratic exact = ridge_of_ai(0.0);
  for (const double expected : {0.7 * 4.0, upd::kRidgeFloor, upd::kRidgeFloor}) {
    EXPECT_TRUE(secant_call(exact, t0, t1, cc).used);
    EXPECT_NEAR(cc.mu, expected, 1e-6);
  }
  EXPECT_TRUE(secant_call(ridge_of_ai(6.0), t0, t1, cc).used);
  EXPECT_NEAR(cc.mu, 6.0, 1e-6);
  Quadratic plain = ridge_quadratic(0.0, 0);
  const Secant s = secant_call(plain, t0, t1, cc);
  EXPECT_FALSE(s.used);
  EXPECT_FALSE(cc.ridge);
  EXPECT_EQ(cc.mu, 0.0);
}

TEST(RidgeCorrection, AStepThatGainedMoreThanItsModelLowersTheDeficit) {
  // The correction learnt a deficit of 4 along u. The next step is the
  // Newton step along u of the corrected model B = A + D from t1, on a
  // log-likelihood whose deficit along u is d: its curvature along the
  // step is kappa = (1 + d) / 5 times B's, its gain ratio 2 - kappa. A
  // ratio above 1 + kPoorGain caps the deficit at 5 kappa - 1 = d; within
  // the band (gain ratio 1.244 at d = 2.78; or unjudged) the floor and
  // memory stand (0.7 * 4), and a step that gained less than predicted
  // takes the deficit it measured.
  const double h = 0.5 * std::sqrt(0.5);
  const std::vector<double> t0{0.2, 2.6, 2.5}, t1{0.2 + h, 2.6 - h, 2.5};
  const double u[3] = {std::sqrt(0.5), -std::sqrt(0.5), 0.0};
  struct Case {
    double deficit;
    bool judged;
    double expected;
  };
  for (const Case& k : {Case{0.0, true, 0.0}, Case{1.5, true, 1.5}, Case{0.0, false, 2.8}, Case{2.78, true, 2.8},
                        Case{9.0, true, 9.0}}) {
    SCOPED_TRACE(k.deficit + (k.judged ? 0.5 : 0.0));
    upd::CurvatureCorrection cc;
    ASSERT_TRUE(secant_call(ridge_of_ai(4.0), t0, t1, cc).used);
    ASSERT_NEAR(cc.mu, 4.0, 1e-6);
    const Quadratic q = ridge_of_ai(k.deficit);
    Dense B = q.A;
    for (int i = 1; i <= 3; ++i)
      for (int j = 1; j <= 3; ++j) B(i, j) += cc.D[std::size_t(j - 1) * 3 + std::size_t(i - 1)];
    const std::vector<double> s1 = q.score(t1);
    double us = 0.0, uBu = 0.0;
    for (int i = 1; i <= 3; ++i) {
      us += u[i - 1] * s1[i - 1];
      for (int j = 1; j <= 3; ++j) uBu += u[i - 1] * B(i, j) * u[j - 1];
    }
    std::vector<double> t2(3), delta(3), y(3), shift(3);
    for (int i = 0; i < 3; ++i) t2[i] = t1[i] + us / uBu * u[i];
    const std::vector<double> s2 = q.score(t2);
    for (int i = 0; i < 3; ++i) {
      delta[i] = t2[i] - t1[i];
      y[i] = s1[i] - s2[i];
    }
    double slope = 0.0, model = 0.0, exact = 0.0;
    for (int i = 1; i <= 3; ++i) {
      slope += s1[i - 1] * delta[i - 1];
      for (int j = 1; j <= 3; ++j) {
        model += delta[i - 1] * B(i, j) * delta[j - 1];
        exact += delta[i - 1] * q.H(i, j) * delta[j - 1];
      }
    }
    const double gain = slope - 0.5 * exact, kappa = exact / model;
    EXPECT_NEAR(kappa, (1.0 + k.deficit) / 5.0, 1e-9);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const bool free_row[3] = {true, true, true};
    const std::vector<double> a = pack(q.A);
    bool used = false;
    upd::curvature_shift(3, a.data(), a.data(), free_row, delta.data(), y.data(), s2.data(), 0, cc, shift.data(),
                         &used, nullptr, k.judged ? gain / (slope - 0.5 * model) : nan, k.judged ? kappa : nan);
    EXPECT_NEAR(cc.mu, k.expected, 1e-6);
    EXPECT_TRUE(cc.ridge);
  }
}

TEST(RidgeCorrection, BoundsTheStepAlongTheRidgeByTheParametersSize) {
  // The last step is 0.5 u, to t1, and the parameters at t1 are the values
  // the bound compares with. The AI step's part along u, (u's / u'Au) u,
  // would move the first two parameters by 1.5 times their values (no
  // deficit, so none measured) or by 5 times (deficit 4 measured, the
  // corrected step 1 times); the bound shortens it to kRidgeTrust, or once
  // on kRidgeTrustOn, times the values and leaves the step's part
  // A-orthogonal to u as it was. Not bounded: a part along u within those
  // limits; one that gains more than kRidgeTrustGain on the AI model (far
  // from the maximum); one that moves by 7.5 times its value only a
  // parameter whose value is small beside the others' (0.1 against 2.6).
  const double r = std::sqrt(0.5);
  const std::vector<double> u{r, -r, 0.0};
  struct Case {
    double deficit;
    std::vector<double> t1, top;
    double limit;  // the largest relative change along u; 0: not bounded
  };
  for (const Case& k : {Case{0.0, {0.5, 0.5, 0.5}, {1.0, 2.5, 3.0}, upd::kRidgeTrust},
                        Case{4.0, {1.5, 1.5, 1.5}, {0.0, 3.0, 3.0}, upd::kRidgeTrustOn},
                        Case{0.0, {1.5, 1.5, 1.5}, {1.0, 2.0, 3.0}, 0.0},
                        Case{0.0, {0.5, 0.5, 0.5}, {50.0, -47.0, 3.0}, 0.0},
                        Case{0.0, {0.1, 2.6, 2.5}, {1.0, 2.0, 3.0}, 0.0}}) {
    SCOPED_TRACE(k.deficit + k.t1[0] + k.top[0]);
    Quadratic q = ridge_of_ai(k.deficit);
    q.top = k.top;
    const std::vector<double> t0{k.t1[0] - 0.5 * u[0], k.t1[1] - 0.5 * u[1], k.t1[2]};
    upd::CurvatureCorrection cc;
    const Secant s = secant_call(q, t0, k.t1, cc, k.t1.data());
    // The step of the correction alone (no values, no bound).
    upd::CurvatureCorrection plain_cc;
    const Secant plain = secant_call(q, t0, k.t1, plain_cc);
    EXPECT_EQ(cc.ridge, k.deficit > 0.0);
    EXPECT_NEAR(cc.mu, k.deficit, 1e-6);
    EXPECT_EQ(s.used, k.limit > 0.0 || k.deficit > 0.0);
    const double along = u[0] * s.step[0] + u[1] * s.step[1];
    const double plain_along = u[0] * plain.step[0] + u[1] * plain.step[1];
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(s.step[i] - along * u[i], plain.step[i] - plain_along * u[i], 1e-9);
    if (k.limit > 0.0) {
      EXPECT_GT(cc.bound, k.deficit);
      for (int i = 0; i < 2; ++i) EXPECT_NEAR(std::fabs(along * u[i]), k.limit * k.t1[i], 1e-9);
      EXPECT_GT(std::fabs(plain_along * u[0]), k.limit * k.t1[0]);
    } else {
      EXPECT_EQ(cc.bound, 0.0);
      EXPECT_NEAR(along, plain_along, 1e-12);
    }
  }
}

TEST(NewtonDecrement, HalfTheQuadraticFormOverTheRowsKept) {
  const Dense A = from_rows({{4.0, 1.0, 0.5}, {1.0, 3.0, 0.4}, {0.5, 0.4, 2.0}});
  const std::vector<double> a = pack(A), s{0.3, -0.2, 0.7};
  const std::vector<double> x = fixtures::lu_solve(A, s).x;
  const bool all[3] = {true, true, true}, two[3] = {true, false, true};
  EXPECT_NEAR(upd::newton_decrement(3, a.data(), s.data(), all), 0.5 * (s[0] * x[0] + s[1] * x[1] + s[2] * x[2]),
              1e-15);
  const Dense B = from_rows({{4.0, 0.5}, {0.5, 2.0}});
  const std::vector<double> y = fixtures::lu_solve(B, {s[0], s[2]}).x;
  EXPECT_NEAR(upd::newton_decrement(3, a.data(), s.data(), two), 0.5 * (s[0] * y[0] + s[2] * y[1]), 1e-15);
  // A block that is not positive definite has no maximum: the decrement is
  // infinite, so that no convergence test passes there.
  const std::vector<double> bad = pack(from_rows({{1.0, 2.0, 0.0}, {2.0, 1.0, 0.0}, {0.0, 0.0, 1.0}}));
  EXPECT_EQ(upd::newton_decrement(3, bad.data(), s.data(), all), std::numeric_limits<double>::infinity());
}

// The corrected model's decrement from the shift D (A + D)^-1 s, against
// s' (A + D)^-1 s / 2 solved densely, for a positive semi-definite D of
// rank one and of full rank.
TEST(ModelDecrement, GainOfTheCorrectedNewtonStep) {
  const Dense A = ai4();
  const std::vector<double> a = pack(A), s{0.3, -0.2, 0.7, 0.4};
  const bool all[4] = {true, true, true, true};
  const std::vector<double> u{1.0, -2.0, 0.5, 0.0};
  Dense rank_one(4), full(4);
  for (int i = 1; i <= 4; ++i)
    for (int j = 1; j <= 4; ++j) {
      rank_one(i, j) = 3.0 * u[i - 1] * u[j - 1];
      full(i, j) = (i == j ? 2.0 : 0.0) + 0.5 * u[i - 1] * u[j - 1];
    }
  for (const Dense* D : {&rank_one, &full}) {
    Dense M(4);
    for (int i = 1; i <= 4; ++i)
      for (int j = 1; j <= 4; ++j) M(i, j) = A(i, j) + (*D)(i, j);
    const std::vector<double> x = fixtures::lu_solve(M, s).x;
    const std::vector<double> shift = times(*D, x);
    double expect = 0.0;
    for (int i = 0; i < 4; ++i) expect += 0.5 * s[i] * x[i];
    EXPECT_NEAR(upd::model_decrement(4, a.data(), s.data(), shift.data(), all), expect, 1e-14);
  }
  // Without a correction it is the Newton decrement.
  const std::vector<double> none(4, 0.0);
  EXPECT_NEAR(upd::model_decrement(4, a.data(), s.data(), none.data(), all),
              upd::newton_decrement(4, a.data(), s.data(), all), 1e-15);
}

// ---------------------------------------------------------------------------
// Packed kernels
// ---------------------------------------------------------------------------

Dense kernel_matrix(int n, std::uint32_t seed) { return fixtures::random_gram(n, n, 0.5, seed); }

TEST(PackedKernels, SymmetricProduct) {
  const Dense two = from_rows({{2.0, 1.0}, {1.0, 3.0}});
  std::vector<double> y(2);
  q7vems(fixtures::pack(two).data(), std::vector<double>{1.0, 1.0}.data(), y.data(), 2);
  EXPECT_EQ(y, (std::vector<double>{3.0, 4.0}));
  const Dense a = kernel_matrix(5, 11);
  const std::vector<double> x{0.3, -1.2, 2.0, 0.7, -0.4};
  std::vector<double> z(5);
  q7vems(fixtures::pack(a).data(), x.data(), z.data(), 5);
  const std::vector<double> ref = times(a, x);
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(z[i], ref[i], 1e-13);
}

TEST(PackedKernels, SandwichAndCongruence) {
  const int n = 4;
  const Dense G = kernel_matrix(n, 3), S = kernel_matrix(n, 4);
  std::vector<double> P(10, -1.0), w(n);
  q7vemp(P.data(), fixtures::pack(G).data(), fixtures::pack(S).data(), w.data(), n);
  EXPECT_LT(fixtures::max_abs_diff(fixtures::unpack(P.data(), n), fixtures::multiply(G, fixtures::multiply(S, G))),
            1e-12);
  q7vemp(P.data(), fixtures::pack(fixtures::identity(n)).data(), fixtures::pack(S).data(), w.data(), n);
  EXPECT_LT(fixtures::max_abs_diff(fixtures::unpack(P.data(), n), S), 1e-15);

  // L S L' with L dense, column by column.
  Dense L(n);
  std::vector<double> Lcol(static_cast<std::size_t>(n) * n);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) {
      L(i, j) = 0.1 * i - 0.3 * j + (i == j ? 1.0 : 0.0);
      Lcol[static_cast<std::size_t>(j - 1) * n + (i - 1)] = L(i, j);
    }
  Dense Lt(n);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) Lt(i, j) = L(j, i);
  std::vector<double> s = fixtures::pack(S), T(10);
  q7vemm(Lcol.data(), s.data(), w.data(), T.data(), n);
  EXPECT_LT(fixtures::max_abs_diff(fixtures::unpack(s.data(), n), fixtures::multiply(L, fixtures::multiply(S, Lt))),
            1e-12);
}

TEST(PackedKernels, HalfQuadraticFormOfABlock) {
  const Dense a = kernel_matrix(5, 7);
  const std::vector<double> x{0.3, -1.2, 2.0, 0.7, -0.4};
  const std::vector<double> p = fixtures::pack(a);
  double q = -1.0;
  q7vsct(q, x.data(), p.data(), 2, 4);
  double ref = 0.0;
  for (int i = 2; i <= 4; ++i)
    for (int j = 2; j <= 4; ++j) ref += 0.5 * x[i - 1] * a(i, j) * x[j - 1];
  EXPECT_NEAR(q, ref, 1e-13);
  q7vsct(q, x.data(), p.data(), 3, 3);
  EXPECT_DOUBLE_EQ(q, 0.5 * a(3, 3) * x[2] * x[2]);
  q7vsct(q, x.data(), p.data(), 3, 2);
  EXPECT_EQ(q, 0.0);
}

TEST(PackedKernels, SolveByEliminationFromTheLast) {
  const Dense a = kernel_matrix(5, 9);
  std::vector<double> b{1.0, -2.0, 0.5, 3.0, -1.0}, p = fixtures::pack(a);
  const std::vector<double> ref = fixtures::lu_solve(a, b).x;
  q7vemb(b.data(), p.data(), 5);
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(b[i], ref[i], 1e-12);
  std::vector<double> d{2.0, 0.0, 4.0}, bd{1.0, 5.0, 2.0};
  q7vemb(bd.data(), d.data(), 2);  // diagonal: each b divided by its element
  EXPECT_EQ(bd[0], 0.5);
  EXPECT_EQ(bd[1], 5.0 / 4.0);
}

}  // namespace
