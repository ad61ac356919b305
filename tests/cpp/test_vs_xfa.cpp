// Extended factor-analytic structures through the formation step: the
// joint matrix [L L' + Psi, L; L', I] and its inverse served row by row
// against dense matrices built here, derivative forms against central
// differences; the stages of the loadings' fit (free, rotation, held), the
// rotation itself, vanishing specific variances and the faults.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "core/varstruct/xfa.h"
#include "core/varstruct/xfa_rotation.h"
#include "fixtures.h"

using fixtures::Dense;
using fixtures::Formation;

namespace {

constexpr int kXfa = 15;

// The joint matrix of the parameters (psi, then the loadings by vector).
std::function<Dense(const std::vector<double>&)> dense_xfa(int p, int k) {
  return [=](const std::vector<double>& t) {
    Dense g(p + k);
    auto lam = [&](int i, int v) { return t[static_cast<std::size_t>(v * p + i - 1)]; };
    for (int i = 1; i <= p; ++i) {
      for (int j = 1; j <= p; ++j) {
        double s = i == j ? t[static_cast<std::size_t>(i - 1)] : 0.0;
        for (int v = 1; v <= k; ++v) s += lam(i, v) * lam(j, v);
        g(i, j) = s;
      }
      for (int v = 1; v <= k; ++v) g(i, p + v) = g(p + v, i) = lam(i, v);
    }
    for (int v = 1; v <= k; ++v) g(p + v, p + v) = 1.0;
    return g;
  };
}

std::vector<double> xfa_values(int p, int k) {
  std::vector<double> t;
  for (int i = 1; i <= p; ++i) t.push_back(0.3 + 0.2 * (i % 3));
  for (int v = 1; v <= k; ++v)
    for (int i = 1; i <= p; ++i) t.push_back(0.8 * std::cos(1.1 * i + 0.7 * v * v) + 0.1 * v);
  return t;
}

int add_xfa(Formation& F, int p, int k, const std::vector<double>& t) {
  const int s = F.add(p + k, kXfa, t);
  F.field(s, 6) = k;
  return s;
}

// L L' of the loadings in t.
Dense covariance_part(const std::vector<double>& t, int p, int k) {
  Dense c(p);
  for (int i = 1; i <= p; ++i)
    for (int j = 1; j <= p; ++j)
      for (int v = 1; v <= k; ++v)
        c(i, j) += t[static_cast<std::size_t>(v * p + i - 1)] * t[static_cast<std::size_t>(v * p + j - 1)];
  return c;
}

double column_dot(const std::vector<double>& t, int p, int a, int b) {
  double s = 0.0;
  for (int i = 1; i <= p; ++i) s += t[static_cast<std::size_t>(a * p + i - 1)] * t[static_cast<std::size_t>(b * p + i - 1)];
  return s;
}

}  // namespace

TEST(VsXfa, FormsAgainstDenseMatrices) {
  struct Case {
    int p, k;
  };
  for (const Case& c : std::vector<Case>{{2, 1}, {5, 1}, {5, 2}, {8, 3}}) {
    const std::string name = "p " + std::to_string(c.p) + ", k " + std::to_string(c.k);
    Formation F;
    const std::vector<double> t = xfa_values(c.p, c.k);
    const int s = add_xfa(F, c.p, c.k, t);
    F.iter = 2;  // no set-up: every loading free, no rotation
    F.run();
    ASSERT_EQ(F.ifault, 0) << name;
    EXPECT_EQ(F.gamma, t) << name;
    EXPECT_EQ(F.field(s, 7), 0) << name;
    EXPECT_EQ(F.nrotcon, c.k * (c.k - 1) / 2) << name;
    // log|G| = log|Psi|; the loadings' traces are 0.
    fixtures::expect_formed_as(F, s, dense_xfa(c.p, c.k), {}, 1e-10, 1e-6, name);
  }
}

// More than 1000 traits: the parameter-map triples carry the trait count
// as their auxiliary value, which must not be read as the address of a
// vector of standard deviations. 1250 traits and one factor: the most whose
// 2500 parameters all have request codes. Against the closed forms of the joint
// matrix G = [L L' + Psi, L; L', 1]: G^-1 = [Psi^-1, -Psi^-1 L; -L' Psi^-1,
// 1 + L' Psi^-1 L], log|G| = log|Psi|; the derivative of psi_i is E_ii with
// sandwich g_i g_i' (g_i column i of G^-1); that of the loading of trait t is
// e_t a' + a e_t' with a = G e_{p+1}, so its sandwich is g_t e_{p+1}' +
// e_{p+1} g_t'.
TEST(VsXfa, MoreThanAThousandTraits) {
  const int p = 1250, k = 1, n = p + k;
  const std::vector<double> t = xfa_values(p, k);
  Formation F(2 * static_cast<std::size_t>(n) * (n + 1) / 2 + 4000);
  const int s = add_xfa(F, p, k, t);
  F.iter = 2;
  F.run();
  ASSERT_EQ(F.ifault, 0);
  auto psi = [&](int i) { return t[static_cast<std::size_t>(i - 1)]; };
  auto lam = [&](int i) { return t[static_cast<std::size_t>(p + i - 1)]; };
  Dense gi(n);
  double q = 1.0, logpsi = 0.0;
  for (int i = 1; i <= p; ++i) {
    gi(i, i) = 1.0 / psi(i);
    gi(i, n) = gi(n, i) = -lam(i) / psi(i);
    q += lam(i) * lam(i) / psi(i);
    logpsi += std::log(psi(i));
  }
  gi(n, n) = q;
  const std::vector<int> rec = F.record(s);
  EXPECT_LT(fixtures::max_abs_diff(fixtures::serve_dense(F.smap(s, 1), n, rec, F.work.data(), 0, kXfa),
                                   dense_xfa(p, k)(t)),
            1e-12);
  EXPECT_LT(fixtures::max_abs_diff(fixtures::serve_dense(F.smap(s, 2), n, rec, F.work.data(), 0, kXfa), gi),
            1e-10 * fixtures::magnitude(gi));
  EXPECT_NEAR(F.strucld[static_cast<std::size_t>(s - 1)], logpsi, 1e-10 * p);

  // Parameter g's derivative and sandwich forms against d and sw.
  auto derivative_forms = [&](int g, const Dense& d, const Dense& sw) {
    EXPECT_LT(fixtures::max_abs_diff(fixtures::serve_dense(F.pmap(g, 1), n, rec, F.work.data(), 0, kXfa), d),
              1e-12)
        << g;
    EXPECT_LT(fixtures::max_abs_diff(fixtures::serve_dense(F.pmap(g, 2), n, rec, F.work.data(), 0, kXfa), sw),
              1e-10 * fixtures::magnitude(sw))
        << g;
  };
  // Specific variances either side of the single-element codes (up to 900)
  // and the last, loadings of a low and of the last trait.
  for (int i : {5, 900, 901, p}) {
    EXPECT_EQ(F.pmap(i, 2)[1], p) << i;
    Dense d(n), sw(n);
    d(i, i) = 1.0;
    for (int r = 1; r <= n; ++r)
      for (int c = 1; c <= n; ++c) sw(r, c) = gi(r, i) * gi(c, i);
    derivative_forms(i, d, sw);
    EXPECT_NEAR(F.trace[static_cast<std::size_t>(i - 1)], 1.0 / psi(i), 1e-12) << i;
  }
  for (int tr : {3, p}) {
    const int g = p + tr;
    EXPECT_EQ(F.pmap(g, 1)[1], p) << tr;
    Dense d(n), sw(n);
    for (int c = 1; c <= p; ++c) {
      d(tr, c) += lam(c);
      d(c, tr) += lam(c);
    }
    d(tr, n) = d(n, tr) = 1.0;
    for (int r = 1; r <= n; ++r) {
      sw(r, n) += gi(r, tr);
      sw(n, r) += gi(r, tr);
    }
    derivative_forms(g, d, sw);
  }
}

TEST(VsXfa, FirstIterationStages) {
  // k = 2, A38 = 0, free loadings: rotation mode from the first iteration.
  {
    const int p = 6, k = 2;
    const std::vector<double> t = xfa_values(p, k);
    Formation F;
    const int s = add_xfa(F, p, k, t);
    F.aiopt[1] = 10;
    const auto stored = fixtures::messages_of([&] { F.run(); });
    ASSERT_EQ(F.ifault, 0);
    EXPECT_EQ(F.field(s, 12), 1);
    EXPECT_EQ(F.rgmstr[static_cast<std::size_t>(p)], 4);  // loading 1 of vector 1
    for (int q = p + 2; q <= 3 * p; ++q) EXPECT_EQ(F.rgmstr[static_cast<std::size_t>(q - 1)], 1) << q;
    EXPECT_EQ(F.aiopt[1], 15);
    EXPECT_TRUE(fixtures::holds(stored, 1, "XFA model fitted with rotation."));
    for (int q = 1; q <= 3 * p; ++q) EXPECT_EQ(F.tgamma[static_cast<std::size_t>(q - 1)], q <= p ? 1 : 6);
    // The rotation: orthogonal loading columns, L L' unchanged.
    EXPECT_LT(std::fabs(column_dot(F.gamma, p, 1, 2)), 1e-12);
    EXPECT_LT(fixtures::max_abs_diff(covariance_part(F.gamma, p, k), covariance_part(t, p, k)), 1e-12);
    fixtures::expect_formed_as(F, s, dense_xfa(p, k), {0, 7, 13}, 1e-10, 1e-6, "rotated");
  }
  // k = 3, p = 40, A38 = 20: held mode; vectors 1 and 2 wait.
  {
    const int p = 40, k = 3;
    Formation F(20000);
    const int s = add_xfa(F, p, k, xfa_values(p, k));
    F.aiopt[0] = 20;
    const auto stored = fixtures::messages_of([&] { F.run(); });
    ASSERT_EQ(F.ifault, 0);
    EXPECT_EQ(F.field(s, 12), 1);
    EXPECT_EQ(F.aiopt[1], 0);  // not in use: never raised
    EXPECT_TRUE(fixtures::holds(stored, 1, " XFA model: lower loadings initially held fixed."));
    for (int q = p + 1; q <= 4 * p; ++q) EXPECT_EQ(F.rgmstr[static_cast<std::size_t>(q - 1)], q <= 3 * p ? 11 : 1) << q;
  }
  // A fixed loading or one held at zero: no rotation, the free stage.
  for (int code : {4, 2}) {
    const int p = 5, k = 2;
    std::vector<double> t = xfa_values(p, k);
    Formation F;
    const int s = add_xfa(F, p, k, t);
    F.rgmstr[static_cast<std::size_t>(p + 2)] = code;
    F.run();
    ASSERT_EQ(F.ifault, 0);
    EXPECT_EQ(F.field(s, 12), 0) << code;
    EXPECT_EQ(F.rgmstr[static_cast<std::size_t>(p)], 1) << code;
    EXPECT_EQ(F.rgmstr[static_cast<std::size_t>(p + 2)], 4) << code;
    EXPECT_EQ(F.gamma[static_cast<std::size_t>(p + 2)], code == 2 ? 0.0 : t[static_cast<std::size_t>(p + 2)]) << code;
    // A fixed loading has no derivative forms.
    EXPECT_EQ(F.pmap(p + 3, 1)[0], -1);
    EXPECT_EQ(F.pmap(p + 3, 2)[0], -1);
  }
  // Iteration 2000 of a rotated structure: the loadings are left alone.
  {
    const int p = 5, k = 2;
    const std::vector<double> t = xfa_values(p, k);
    Formation F;
    const int s = add_xfa(F, p, k, t);
    F.field(s, 12) = 1;
    F.iter = 2000;
    F.dloglik = 5.0;
    F.run();
    ASSERT_EQ(F.ifault, 0);
    EXPECT_EQ(F.gamma, t);
  }
}

TEST(VsXfa, VanishingSpecificVariances) {
  const int p = 5, k = 1;
  std::vector<double> t = xfa_values(p, k);
  t[2] = 1e-7;  // below 1e-5 of its trait's variance
  Formation F;
  const int s = add_xfa(F, p, k, t);
  F.iter = 2;
  F.run();
  ASSERT_EQ(F.ifault, 0);
  EXPECT_EQ(F.gamma[2], 0.0);
  EXPECT_EQ(F.rgmstr[2], 8);
  EXPECT_EQ(F.changed, -1);
  EXPECT_EQ(F.field(s, 7), 1);
  EXPECT_EQ(F.pmap(3, 1)[0], -1);
  EXPECT_EQ(F.pmap(3, 2)[0], -1);
  EXPECT_EQ(F.pmap(p + 3, 1)[1], -p);  // the loading of that trait
  EXPECT_EQ(F.pmap(p + 2, 1)[1], p);
  // The trait drops out of the inverse; the rest is the inverse of G.
  double logpsi = 0.0;
  for (int i = 1; i <= p; ++i)
    if (i != 3) logpsi += std::log(F.gamma[static_cast<std::size_t>(i - 1)]);
  EXPECT_NEAR(F.strucld[0], logpsi, 1e-12);
  const Dense gi = fixtures::serve_dense(F.smap(s, 2), p + k, F.record(s), F.work.data());
  const Dense g = dense_xfa(p, k)(F.gamma);
  // G^-1 G is the identity outside the dropped trait's row and column.
  const Dense prod = fixtures::multiply(gi, g);
  for (int i = 1; i <= p + k; ++i)
    for (int j = 1; j <= p + k; ++j)
      if (i != 3 && j != 3) {
        EXPECT_NEAR(prod(i, j), i == j ? 1.0 : 0.0, 1e-12) << i << "," << j;
      }

  // With the other rule the zero is reset.
  Formation G;
  add_xfa(G, p, k, F.gamma);
  G.rgmstr[2] = 8;
  G.aiopt55 = 2;
  G.iter = 2;
  G.run();
  ASSERT_EQ(G.ifault, 0);
  EXPECT_EQ(G.gamma[2], double(2e-5f));
  EXPECT_EQ(G.rgmstr[2], 1);
  EXPECT_EQ(G.changed, -1);
}

TEST(VsXfa, FaultsAndRoom) {
  Formation F;
  add_xfa(F, 4, 1, {1, 1, 1, 1, 0.5, 0.5, 0.5});  // 7 parameters, (k + 1) p = 8
  F.run();
  EXPECT_EQ(F.ifault, 1015);
  // 1251 traits and one factor: 2502 parameters, beyond the request codes.
  Formation W;
  add_xfa(W, 1251, 1, xfa_values(1251, 1));
  W.iter = 2;
  W.run();
  EXPECT_EQ(W.ifault, 1015);
  Formation G(60);
  add_xfa(G, 6, 2, xfa_values(6, 2));
  G.run();
  EXPECT_EQ(G.ifault, 6);
}

TEST(VsXfa, RotationOfLoadings) {
  const int p = 7;
  std::vector<double> work(static_cast<std::size_t>(xfa_rotation_room(4)), 0.0);
  std::vector<double> psi(p, 0.5);
  // k = 1 is left as it is; orthogonal columns in either order of length
  // keep their order and signs.
  {
    std::vector<double> lam = {0.3, -0.2, 0.5, 0.1, 0.4, 0.2, -0.6};
    const std::vector<double> before = lam;
    const int k = 1, mode = 1;
    q7vvxfar(psi.data(), lam.data(), p, k, work.data(), mode);
    EXPECT_EQ(lam, before);
  }
  for (double scale : {0.5, 2.0}) {
    std::vector<double> lam = {1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 1, -1, 0};
    for (int i = 7; i < 14; ++i) lam[static_cast<std::size_t>(i)] *= scale;
    const std::vector<double> before = lam;
    const int k = 2, mode = 1;
    q7vvxfar(psi.data(), lam.data(), p, k, work.data(), mode);
    for (std::size_t q = 0; q < lam.size(); ++q) EXPECT_NEAR(lam[q], before[q], 1e-14) << scale;
  }
  // General loadings: the columns come out orthogonal with L L' unchanged.
  for (int k : {2, 3, 4}) {
    std::vector<double> t(static_cast<std::size_t>(p), 0.5), lam;
    for (int v = 1; v <= k; ++v)
      for (int i = 1; i <= p; ++i) t.push_back(std::sin(0.9 * i * v + 0.3 * v) + 0.2);
    lam.assign(t.begin() + p, t.end());
    const int mode = 1;
    q7vvxfar(psi.data(), lam.data(), p, k, work.data(), mode);
    std::vector<double> r(t.begin(), t.begin() + p);
    r.insert(r.end(), lam.begin(), lam.end());
    for (int a = 1; a <= k; ++a)
      for (int b = a + 1; b <= k; ++b) EXPECT_LT(std::fabs(column_dot(r, p, a, b)), 1e-12) << k;
    EXPECT_LT(fixtures::max_abs_diff(covariance_part(r, p, k), covariance_part(t, p, k)), 1e-12) << k;
  }
}
