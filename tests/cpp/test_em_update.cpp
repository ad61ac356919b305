// The EM updates of unstructured matrices: the single-step update against a
// dense product, and q7vemu on a residual section with its marking of the
// block and the first-order correction of the other scores.
#include <gtest/gtest.h>

#include <vector>

#include "core/base/fault_codes.h"
#include "core/base/packed_index.h"
#include "core/update/em_update.h"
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
