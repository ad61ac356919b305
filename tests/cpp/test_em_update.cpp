// The EM updates of unstructured matrices: the single-step update against a
// dense product, and q7vemu on a residual section with its marking of the
// block and the first-order correction of the other scores.
#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

#include "core/base/fault_codes.h"
#include "core/base/packed_index.h"
#include "core/update/em_update.h"
#include "core/update/us_definiteness.h"
#include "fixtures.h"

namespace {

using fixtures::Dense;

// G + G S G / d with S the symmetric score matrix, its diagonal doubled.
Dense dense_single_step(const Dense& G, const Dense& S, double d) {
  Dense S2 = S;
  for (int i = 1; i <= S.n; ++i) S2(i, i) *= 2.0;
  Dense out(G.n);
  for (int i = 1; i <= G.n; ++i)
    for (int j = 1; j <= G.n; ++j) {
      double x = 0.0;
      for (int k = 1; k <= G.n; ++k)
        for (int l = 1; l <= G.n; ++l) x += G(i, k) * S2(k, l) * G(l, j);
      out(i, j) = G(i, j) + x / d;
    }
  return out;
}

Dense symmetric(int n, const std::vector<double>& lower) {
  Dense a(n);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= i; ++j) a(i, j) = a(j, i) = lower[std::size_t(packed::pos(i, j))];
  return a;
}

TEST(EmUpdate, SingleStepIsTheDenseProduct) {
  const std::vector<double> g{2.0, 0.5, 1.5, 0.2, -0.3, 1.0}, s{0.3, -0.1, 0.2, 0.05, 0.4, -0.25};
  std::vector<double> S = s, out(6);
  upd::single_step_em(out.data(), g.data(), S.data(), 3, 7.0);
  const Dense want = dense_single_step(symmetric(3, g), symmetric(3, s), 7.0);
  EXPECT_LT(fixtures::max_abs_diff(symmetric(3, out), want), 1e-13);
  // Order 1: the EM step g + (2/d) g^2 dL/dg.
  double one = 0.0, G1 = 0.8, S1 = 0.5;
  upd::single_step_em(&one, &G1, &S1, 1, 4.0);
  EXPECT_DOUBLE_EQ(one, 0.8 + 2.0 / 4.0 * 0.64 * 0.5);
}

// A residual section of an identity over 10 units and a US(2) trait matrix
// (parameters 2..4); parameter 1 is a random-term variance outside it.
struct SectionCall {
  std::vector<int> struc = std::vector<int>(2 * 16, 0), rgmstr{1, 1, 3, 1}, nrsect{0, 0, 1}, map;
  std::vector<double> ai, score{0.7, 0.3, -0.1, 0.2}, current{1.0, 2.0, 0.5, 1.5}, fresh{1.0, 2.0, 0.5, 1.5};
  upd::EmCall c;
  SectionCall() {
    struc[0] = 10;           // structure 1: identity of 10 units
    struc[16] = 2;           // structure 2: US(2)
    struc[16 + 1] = 3;
    struc[16 + 2] = 9;
    struc[16 + 3] = 2;
    struc[16 + 14] = 1;
    map.assign(2 * 4 + 2, 0);
    for (int k = 1; k <= 4; ++k) map[2 * k - 1] = map[2 * k - 2] = k;
    const Dense a = symmetric(4, {4.0, 1.0, 3.0, 0.5, 0.4, 2.0, 0.2, 0.3, 0.6, 5.0});
    ai = fixtures::pack(a);
    c.nstruc = 2;
    c.struc = struc.data();
    c.lstruc = 16;
    c.rgmstr = rgmstr.data();
    c.nwv = 4;
    c.nsect = 1;
    c.nspat = 2;
    c.nrsect = nrsect.data();
    c.wvmap = velmor::Int32Slots(map.data());
    c.ngamma = 4;
    c.ai = ai.data();
    c.score = score.data();
    c.new_values = fresh.data();
    c.current = current.data();
  }
};

TEST(EmUpdate, ResidualSectionGetsTheSingleStepAndCorrectsTheOtherScores) {
  SectionCall t;
  ASSERT_EQ(upd::q7vemu(t.c), 0);
  const Dense want = dense_single_step(symmetric(2, {2.0, 0.5, 1.5}), symmetric(2, {0.3, -0.1, 0.2}), 10.0);
  EXPECT_NEAR(t.fresh[1], want(1, 1), 1e-13);
  EXPECT_NEAR(t.fresh[2], want(2, 1), 1e-13);
  EXPECT_NEAR(t.fresh[3], want(2, 2), 1e-13);
  EXPECT_EQ(t.fresh[0], 1.0);
  EXPECT_EQ(t.rgmstr, (std::vector<int>{1, 61, 63, 61}));
  EXPECT_EQ(t.c.em_count, 1);
  EXPECT_EQ(t.c.em_updated, 3);
  // The score of parameter 1 predicted at the EM values; the block's own
  // scores are left as they were.
  const double d2 = t.fresh[1] - 2.0, d3 = t.fresh[2] - 0.5, d4 = t.fresh[3] - 1.5;
  EXPECT_NEAR(t.score[0], 0.7 - (1.0 * d2 + 0.5 * d3 + 0.2 * d4), 1e-13);
  EXPECT_EQ(t.score[1], 0.3);

  // A target outside the block leaves everything; a structure record that
  // names parameters beyond ngamma is a fault.
  SectionCall u;
  u.c.target = 1;
  ASSERT_EQ(upd::q7vemu(u.c), 0);
  EXPECT_EQ(u.rgmstr, (std::vector<int>{1, 1, 3, 1}));
  SectionCall v;
  v.struc[16 + 3] = 3;
  EXPECT_EQ(upd::q7vemu(v.c), fault::kBadPosition);
  EXPECT_EQ(v.rgmstr, (std::vector<int>{1, 1, 3, 1}));
}

}  // namespace

namespace {

// Gaussian elimination with partial pivoting of the dense system M z = b
// (order m, row-major).
std::vector<double> dense_solve(std::vector<double> M, std::vector<double> b) {
  const std::size_t m = b.size();
  for (std::size_t k = 0; k < m; ++k) {
    std::size_t piv = k;
    for (std::size_t i = k + 1; i < m; ++i)
      if (std::fabs(M[i * m + k]) > std::fabs(M[piv * m + k])) piv = i;
    for (std::size_t j = 0; j < m; ++j) std::swap(M[k * m + j], M[piv * m + j]);
    std::swap(b[k], b[piv]);
    for (std::size_t i = k + 1; i < m; ++i) {
      const double f = M[i * m + k] / M[k * m + k];
      for (std::size_t j = k; j < m; ++j) M[i * m + j] -= f * M[k * m + j];
      b[i] -= f * b[k];
    }
  }
  for (std::size_t k = m; k-- > 0;) {
    for (std::size_t j = k + 1; j < m; ++j) b[k] -= M[k * m + j] * b[j];
    b[k] /= M[k * m + k];
  }
  return b;
}

// A US 2 x 2 matrix (parameters 1..3, AI rows 1..3) beside one more
// parameter (4), with G = 2 u u' + mu w w', u = (0.6, 0.8), w = (0.8, -0.6).
struct FaceCase {
  std::vector<int> struc = std::vector<int>(16, 0), map = std::vector<int>(10, 0);
  std::vector<double> gamma;
  fixtures::Dense A = fixtures::Dense(4);
  explicit FaceCase(double mu) {
    struc[0] = 2, struc[1] = 3, struc[2] = 9, struc[3] = 1;
    for (int k = 1; k <= 4; ++k) map[2 * std::size_t(k) - 1] = k, map[2 * std::size_t(k) - 2] = k;
    const double u[2] = {0.6, 0.8}, w[2] = {0.8, -0.6};
    auto g = [&](int i, int j) { return 2.0 * u[i] * u[j] + mu * w[i] * w[j]; };
    gamma = {g(0, 0), g(1, 0), g(1, 1), 0.7};
    const double rows[4][4] = {{5, 1, 0.5, 0.3}, {1, 4, 1, 0.2}, {0.5, 1, 6, 0.4}, {0.3, 0.2, 0.4, 3}};
    for (int i = 1; i <= 4; ++i)
      for (int j = 1; j <= 4; ++j) A(i, j) = rows[i - 1][j - 1];
  }
  double gain(const std::vector<double>& s) const {
    const std::vector<double> ai = fixtures::pack(A);
    const bool rows[4] = {true, true, true, true};
    return upd::face_gain(4, ai.data(), s.data(), rows, gamma.data(), 4, velmor::Int32Slots(const_cast<int*>(map.data())),
                          1, struc.data(), 16);
  }
  // The maximum of s'd - d'Ad/2, with c'd = 0 when constrained (c the
  // coefficients of w'dGw), by the dense KKT system.
  double reference(const std::vector<double>& s, bool constrained) const {
    const std::size_t m = constrained ? 5 : 4;
    std::vector<double> M(m * m, 0.0), b(m, 0.0);
    for (std::size_t i = 0; i < 4; ++i) {
      b[i] = s[i];
      for (std::size_t j = 0; j < 4; ++j) M[i * m + j] = A(int(i) + 1, int(j) + 1);
    }
    const double c[4] = {0.64, 2 * 0.8 * -0.6, 0.36, 0.0};
    if (constrained)
      for (std::size_t i = 0; i < 4; ++i) M[i * m + 4] = M[4 * m + i] = c[i];
    const std::vector<double> z = dense_solve(M, b);
    double v = 0.0;
    for (std::size_t i = 0; i < 4; ++i) v += 0.5 * s[i] * z[i];
    return v;
  }
};

}  // namespace

// On the face of a singular US matrix, a score whose Newton step lowers the
// null eigenvalue does not count along that direction: the gain is the
// Newton gain under w'dGw = 0; a score whose step raises it, or a matrix
// inside the cone, gives the whole Newton gain.
TEST(FaceGain, ScoreOutOfTheConeDoesNotCount) {
  // The Newton step d = A^-1 s with w'dGw = 0.64 d1 - 0.96 d2 + 0.36 d3.
  FaceCase singular(1e-9), inside(0.5);
  const std::vector<double> down = [&] {
    std::vector<double> d{-0.2, 0.3, -0.1, 0.05}, s(4, 0.0);
    for (int i = 1; i <= 4; ++i)
      for (int j = 1; j <= 4; ++j) s[std::size_t(i - 1)] += singular.A(i, j) * d[std::size_t(j - 1)];
    return s;
  }();
  std::vector<double> up(down);
  for (double& x : up) x = -x;
  EXPECT_NEAR(singular.gain(down), singular.reference(down, true), 1e-12);
  EXPECT_LT(singular.gain(down), 0.5 * singular.reference(down, false));
  EXPECT_NEAR(singular.gain(up), singular.reference(up, false), 1e-12);
  EXPECT_NEAR(inside.gain(down), inside.reference(down, false), 1e-12);
}

TEST(FaceGain, SingularStructuresAreNamed) {
  FaceCase singular(1e-9), inside(1e-5);
  EXPECT_EQ(upd::singular_us_structures(singular.gamma.data(), 4, 1, singular.struc.data(), 16), std::vector<int>{1});
  EXPECT_TRUE(upd::singular_us_structures(inside.gamma.data(), 4, 1, inside.struc.data(), 16).empty());
}
