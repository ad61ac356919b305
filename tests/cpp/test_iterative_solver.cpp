#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/base/messages.h"
#include "core/linalg/sparse_store.h"
#include "core/mme/absorb.h"
#include "core/mme/iterative_solver.h"
#include "equation_systems.h"
#include "fixtures.h"

using fixtures::Dense;
using fixtures::System;
using fixtures::animal_system;
using fixtures::random_system;

namespace {

// One call of the solver on a store built from sys, every argument at hand.
struct Solve {
  const System& sys;
  std::vector<int> eqterm;
  fixtures::SparseStore st;
  std::vector<double> order_words, yssqu, coef, vcoeff, U, S, W;
  std::vector<int> noeff, tyfact, submds;
  double det = 0.0, sigma2 = 0.0;
  int nsing = 0, code = 4, nedf = 0, submod = 0, ifail = 0, debug = 0, unit = 19;
  std::int64_t lenwk;
  Solve(const System& s, std::vector<int> terms, std::vector<int> ty)
      : sys(s), eqterm(std::move(terms)), st(s.store(8LL * s.neq + 100)),
        order_words(static_cast<size_t>(s.neq) + 1, 0.0), yssqu(eqterm.size()), coef(s.neq), vcoeff(s.neq),
        U(s.neq), S(std::max<std::int64_t>(s.neq, std::int64_t(s.neqd) * (s.neqd + 1) / 2)), W(s.neq),
        noeff(eqterm.size()), tyfact(std::move(ty)), submds(eqterm.size(), 0), lenwk(std::int64_t(S.size())) {
    q7vmor(int(eqterm.size()), eqterm.data(), order(), nullptr, nullptr);
    std::fill(coef.begin(), coef.end(), 7.0);  // the solver starts from zero whatever it is handed
  }
  velmor::Int32Slots order() { return velmor::Int32Slots(order_words.data()); }
  int term(int e) { return order().get(2 * (e - 1)); }
  void run(int c, int df) {
    code = c;
    nedf = df;
    q7vslv(st.val.data(), st.pairs(), st.maxlx, st.lx, sys.neqd, st.L, sys.neq, int(eqterm.size()), eqterm.data(),
           order(), int(st.maxlx), det, yssqu.data(), noeff.data(), nsing, coef.data(), vcoeff.data(), U.data(),
           S.data(), W.data(), lenwk, sigma2, code, nedf, tyfact.data(), submds.data(), submod, ifail, debug, unit);
  }
};

// Largest |a - b| over equations 2 .. neq relative to the largest |b|.
double rel_diff(const std::vector<double>& a, const std::vector<double>& b) {
  double d = 0.0, m = 0.0;
  for (size_t i = 1; i < std::min(a.size(), b.size()); ++i) {
    d = std::max(d, std::fabs(a[i] - b[i]));
    m = std::max(m, std::fabs(b[i]));
  }
  return d / m;
}

}  // namespace

// Both methods reach the dense solution; the residual sum of squares, the
// per-term sums of squares and the degrees of freedom follow from it.
TEST(IterativeSolver, SmallSystemBothMethodsAgainstDenseSolve) {
  std::vector<double> xstar;
  const System sys = random_system(40, 4, 6, 3, xstar);
  const fixtures::MmeReference ref = fixtures::mme_reference(sys.dense());
  for (int code : {4, 0}) {
    SCOPED_TRACE("code " + std::to_string(code));
    Solve s(sys, {3, 36}, {0, 1});
    s.run(code, 100);
    EXPECT_LT(rel_diff(s.coef, ref.solution), 1e-5);
    EXPECT_LT(rel_diff(s.coef, xstar), 1e-5);
    EXPECT_EQ(s.nedf, 97);  // 100 less the 3 fixed equations
    EXPECT_EQ(s.code, code);
    double bx = 0.0, fixed = 0.0;
    for (int e = 2; e <= sys.neq; ++e) {
      bx += sys.rhs[e - 1] * s.coef[e - 1];
      if (e <= 4) fixed += sys.rhs[e - 1] * s.coef[e - 1];
    }
    EXPECT_NEAR(s.U[0], sys.yy - bx, 1e-12 * sys.yy);
    EXPECT_NEAR(s.U[0], ref.ypy, 1e-4 * ref.ypy);
    EXPECT_NEAR(s.yssqu[0], fixed, 1e-10 * std::fabs(fixed));
    EXPECT_NEAR(s.sigma2, s.U[0] / 97, 1e-14 * s.U[0]);
    EXPECT_GT(q7vslv_cycles(), 1);
  }
}

// The method code: mod 10 selects the method and is what slot 5 keeps;
// above 100 it is also the cycle limit; a relaxation factor is announced
// for Gauss-Seidel codes not ending in 0.
TEST(IterativeSolver, MethodCodesAndTheirMessages) {
  std::vector<double> xstar;
  const System sys = random_system(60, 3, 8, 5, xstar);
  struct Case {
    int code, kept;
    std::string first, second;
  };
  const std::vector<Case> cases{
      {4, 4, " Solving mixed model equations by PCG iteration method", ""},
      {5, 5, " Solving mixed model equations by Gauss Seidel iteration", "   with relaxation factor 1.5"},
      {10, 0, " Solving mixed model equations by Gauss Seidel iteration", ""},
      {104, 4, " Solving mixed model equations by PCG iteration method", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE("code " + std::to_string(c.code));
    Solve s(sys, {2, 57}, {0, 1});
    const auto stored = fixtures::messages_of([&] { s.run(c.code, 100); });
    EXPECT_EQ(s.code, c.kept);
    EXPECT_TRUE(fixtures::holds(stored, 2, c.first));
    bool relax = false;
    for (const auto& m : stored) relax = relax || m.text.find("relaxation") != std::string::npos;
    EXPECT_EQ(relax, !c.second.empty());
    if (!c.second.empty()) {
      EXPECT_TRUE(fixtures::holds(stored, 2, c.second));
    }
    EXPECT_LT(rel_diff(s.coef, xstar), 1e-5);
  }
  // A cycle limit of 102 ends the cycles there.
  Solve s(sys, {2, 57}, {0, 1});
  s.run(102, 100);
  EXPECT_LE(q7vslv_cycles(), 102);
}

// An aliased fixed equation is dropped by the starting solve: its solution
// stays 0, its term code becomes 0 and its term counts one equation less.
// Without sparse equations, or without degrees of freedom, no cycles run.
TEST(IterativeSolver, DroppedDenseEquationAndNoCycles) {
  // y, an intercept and two group indicators (aliased), and a covariate.
  const std::vector<double> g1{1, 1, 1, 1, 0, 0, 0, 0}, g2{0, 0, 0, 0, 1, 1, 1, 1}, one(8, 1.0);
  const std::vector<double> xv{1, 2, 3, 4, 1, 3, 5, 7}, y{3.1, 4.2, 5.0, 6.3, 7.5, 9.1, 12.2, 15.0};
  const std::vector<std::vector<double>> cols{y, one, g1, g2, xv};
  System sys(5, 5);
  auto dot = [](const std::vector<double>& a, const std::vector<double>& b) {
    double s = 0.0;
    for (size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
    return s;
  };
  sys.yy = dot(y, y);
  for (int e = 2; e <= 5; ++e) {
    sys.rhs[e - 1] = dot(cols[e - 1], y);
    sys.diag[e - 1] = dot(cols[e - 1], cols[e - 1]);
    for (int c = 2; c < e; ++c) sys.low[e - 1].push_back({c, dot(cols[e - 1], cols[c - 1])});
  }
  Solve s(sys, {1, 2, 1}, {0, 0, 0});
  s.run(4, 8);
  EXPECT_EQ(q7vslv_cycles(), 0);
  EXPECT_EQ(s.nedf, 5);  // 8 records, 3 fixed equations of full rank
  EXPECT_EQ(s.noeff[0] + s.noeff[1] + s.noeff[2], 3);
  int dropped = 0;
  for (int e = 2; e <= 5; ++e) dropped += s.term(e) == 0 ? 1 : 0;
  EXPECT_EQ(dropped, 1);
  // The least-squares fit of y on the groups and the covariate.
  const fixtures::MmeReference ref = fixtures::mme_reference(sys.dense(), {2});
  EXPECT_NEAR(s.U[0], ref.ypy, 1e-8 * ref.ypy);
  EXPECT_NEAR(s.sigma2, ref.ypy / 5, 1e-8 * ref.ypy);

  // No degrees of freedom left: the starting values only.
  std::vector<double> xstar;
  const System big = random_system(30, 3, 4, 9, xstar);
  Solve t(big, {2, 27}, {0, 1});
  t.run(4, 2);
  EXPECT_EQ(q7vslv_cycles(), 0);
  EXPECT_EQ(t.nedf, 0);
  for (int e = 4; e <= 30; ++e) EXPECT_EQ(t.coef[e - 1], 0.0);
}

// The abort file in the working directory ends the Gauss-Seidel cycles after
// the first and is removed; without it the solver creates no file.
TEST(IterativeSolver, AbortFileEndsTheCyclesAndIsRemoved) {
  char tmpl[] = "/tmp/velmor-slv-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(tmpl), 0);
  std::vector<double> xstar;
  const System sys = random_system(50, 3, 5, 11, xstar);
  {
    Solve s(sys, {2, 47}, {0, 1});
    s.run(0, 100);
    EXPECT_GT(q7vslv_cycles(), 1);
    EXPECT_EQ(std::fopen("ABORTQEL.NOW", "r"), nullptr);
  }
  std::FILE* f = std::fopen("ABORTQEL.NOW", "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  {
    Solve s(sys, {2, 47}, {0, 1});
    s.run(0, 100);
    EXPECT_EQ(q7vslv_cycles(), 1);
    EXPECT_EQ(std::fopen("ABORTQEL.NOW", "r"), nullptr);
  }
  ASSERT_EQ(chdir(old), 0);
  rmdir(tmpl);
}

// Large sparse equations: 10^5 equations with a few links each, and an
// animal model (pedigree inverse plus one record per animal); the iterative
// solutions against the absorption's. The stopping rules are fixed: they
// bound the last change of the solutions (relative 3.2e-5 for conjugate
// gradients, 1e-5 for Gauss-Seidel, in the 2-norm), and the cycle limit is
// the only control. The largest error ends at a few times that bound
// (1e-4 and 1.4e-5 on the random problem, 5e-6 and 9e-6 on the animal model).
TEST(IterativeSolver, LargeProblemsReachTheAbsorptionsSolutions) {
  auto absorb = [](const System& sys, std::vector<int> eqterm, std::int64_t nodes_per_equation) {
    fixtures::Absorption a(sys.neq, sys.neqd, std::move(eqterm), nodes_per_equation * sys.neq + 1000);
    a.st = sys.store(a.st.maxlx);
    a.run();
    EXPECT_EQ(a.ifail, 0);
    return a.coef;
  };
  {
    std::vector<double> xstar;
    const System sys = random_system(100000, 4, 10, 21, xstar);
    const std::vector<double> direct = absorb(sys, {3, 99996}, 30);
    EXPECT_LT(rel_diff(direct, xstar), 1e-12);
    for (int code : {4, 0}) {
      Solve s(sys, {3, 99996}, {0, 1});
      s.run(code, 200000);
      EXPECT_LT(rel_diff(s.coef, direct), code == 4 ? 3e-4 : 5e-5) << "code " << code << " cycles " << q7vslv_cycles();
    }
  }
  {
    // Animal model: parents among the last 60 animals, so that the
    // absorption in natural order meets little fill.
    const int nanimal = 20000;
    const System sys = animal_system(nanimal, 60, 7);
    const std::vector<double> direct = absorb(sys, {3, nanimal}, 200);
    for (int code : {4, 0}) {
      Solve s(sys, {3, nanimal}, {0, 1});
      s.run(code, nanimal);
      EXPECT_LT(rel_diff(s.coef, direct), 3e-5) << "code " << code << " cycles " << q7vslv_cycles();
    }
  }
}
