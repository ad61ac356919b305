// Correlation models on coordinates, the Matern correlation and OWN
// structures through the formation step: small layouts with closed forms,
// the block tables, the faults, and OWN matrices against dense inverses.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/base/messages.h"
#include "core/linalg/packed.h"
#include "core/varstruct/matern.h"
#include "fixtures.h"

using fixtures::Dense;
using fixtures::Formation;

namespace {

// A coordinate list for record 1: points (d each), sub-code, block starts
// (the first point of each point's block; empty: one block).
void add_coordinates(Formation& f, const std::vector<double>& xy, int d, int code, std::vector<int> first = {}) {
  const int n = static_cast<int>(xy.size()) / d;
  if (first.empty()) first.assign(static_cast<std::size_t>(n), 1);
  std::vector<int> sizes, block;
  for (int p = 0; p < n; ++p) {
    if (first[static_cast<std::size_t>(p)] == p + 1) sizes.push_back(0);
    ++sizes.back();
    block.push_back(static_cast<int>(sizes.size()));
  }
  auto& k = f.known;
  k.lcainv.clear();
  k.ainv = {0.0};
  k.ainv.insert(k.ainv.end(), xy.begin(), xy.end());
  k.llainv = {code, d, 1, static_cast<int>(sizes.size())};
  for (int p = 0; p < n; ++p) {
    k.llainv.push_back(block[static_cast<std::size_t>(p)]);
    k.llainv.push_back(first[static_cast<std::size_t>(p)]);
  }
  const int bt = static_cast<int>(k.llainv.size()) + 1;
  for (int s = 0, off = 0; s < static_cast<int>(sizes.size()); ++s) {
    k.llainv.push_back(sizes[static_cast<std::size_t>(s)]);
    k.llainv.push_back(off);
    off += sizes[static_cast<std::size_t>(s)] * (sizes[static_cast<std::size_t>(s)] + 1) / 2;
  }
  k.lcainv = {n, 6001, 2, 1, bt};
  if (sizes.size() > 1) f.field(1, 9) = -1;
}

Dense served(const Formation& f, const std::int64_t* t, int n) {
  return fixtures::serve_dense(t, n, f.record(1), f.work.data(), 0, f.struc[2], &f.known);
}

TEST(Coordinates, ExponentialOnALineHasItsPowers) {
  Formation f;
  f.add(3, 6, {0.5});
  add_coordinates(f, {0.0, 1.0, 3.0}, 1, 1);
  f.run();
  ASSERT_EQ(f.ifault, 0);
  const Dense C = served(f, f.smap(1, 1), 3);
  EXPECT_DOUBLE_EQ(C(2, 1), 0.5);
  EXPECT_DOUBLE_EQ(C(3, 2), 0.25);
  EXPECT_DOUBLE_EQ(C(3, 1), 0.125);
  EXPECT_DOUBLE_EQ(C(1, 1), 1.0);
  EXPECT_EQ(f.tgamma[0], 5);
  // The inverse of the AR(1)-like matrix and its log-determinant.
  const Dense Ci = served(f, f.smap(1, 2), 3);
  const Dense I = fixtures::multiply(C, Ci);
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) EXPECT_NEAR(I(i, j), i == j ? 1.0 : 0.0, 1e-14);
  EXPECT_NEAR(f.strucld[0], std::log(0.75) + std::log(1.0 - 0.0625), 1e-14);
}

// An exponential correlation outside [1e-7, 0.999] is formed at the nearer
// bound, and the parameter is moved there and held (a fixed one keeps its
// code), with a warning; one at the bound itself is left alone.
TEST(Coordinates, ACorrelationPastItsBoundIsHeldAtTheBound) {
  struct Case {
    const char* what;
    int code;
    std::vector<double> theta;
    std::vector<int> con;
    std::vector<double> want;
    std::vector<int> con_out;
  };
  const Case cases[] = {
      {"city block, above 0.999", 1, {0.9995}, {1}, {0.999}, {7}},
      {"Gaussian, the first above, the second inside", 2, {0.99999, 0.5}, {3, 1}, {0.999, 0.5}, {7, 1}},
      {"Gaussian, the second below 1e-7", 2, {0.5, 1e-9}, {1, 3}, {0.5, 1e-7}, {1, 7}},
      {"fixed above the bound", 1, {0.9999}, {4}, {0.999}, {4}},
      {"at the bound", 1, {0.999}, {1}, {0.999}, {1}},
  };
  const char* text = "Spatial correlation outside [1e-7, 0.999] held at its bound";
  const double xy[3][2] = {{0.0, 0.0}, {1.0, 0.5}, {3.0, 2.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Formation f;
    f.add(3, 6, c.theta);
    f.rgmstr = c.con;
    add_coordinates(f, {xy[0][0], xy[0][1], xy[1][0], xy[1][1], xy[2][0], xy[2][1]}, 2, c.code);
    const auto stored = fixtures::messages_of([&] { f.run(); });
    ASSERT_EQ(f.ifault, 0);
    EXPECT_EQ(f.gamma, c.want);
    EXPECT_EQ(f.rgmstr, c.con_out);
    EXPECT_EQ(fixtures::holds(stored, 3, text), c.want != c.theta);
    // The matrix belongs to the returned values.
    const Dense C = served(f, f.smap(1, 1), 3);
    for (int i = 2; i <= 3; ++i)
      for (int j = 1; j < i; ++j) {
        const double dx = std::fabs(xy[i - 1][0] - xy[j - 1][0]), dy = std::fabs(xy[i - 1][1] - xy[j - 1][1]);
        const double want = c.code == 1 ? std::pow(c.want[0], dx + dy)
                                        : std::pow(c.want[0], dx * dx) * std::pow(c.want[1], dy * dy);
        EXPECT_NEAR(C(i, j), want, 1e-15) << i << "," << j;
      }
  }
}

TEST(Coordinates, BlocksAreFormedAndInvertedByThemselves) {
  Formation f;
  f.add(5, 6, {0.4});
  add_coordinates(f, {0.0, 1.0, 0.0, 2.0, 5.0}, 1, 1, {1, 1, 3, 3, 3});
  f.run();
  ASSERT_EQ(f.ifault, 0);
  const Dense C = served(f, f.smap(1, 1), 5);
  EXPECT_DOUBLE_EQ(C(2, 1), 0.4);
  EXPECT_EQ(C(3, 1), 0.0);
  EXPECT_NEAR(C(5, 3), std::pow(0.4, 5.0), 1e-15);
  // Log-determinant: the sum of the blocks' (1 - 0.16) and that of the
  // 3-point block 0, 2, 5.
  const double r2 = 0.16;
  Dense B(3);
  const double x[3] = {0.0, 2.0, 5.0};
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) B(i, j) = std::pow(0.4, std::fabs(x[i - 1] - x[j - 1]));
  EXPECT_NEAR(f.strucld[0], std::log(1.0 - r2) + fixtures::lu_solve(B, {1, 0, 0}).logabsdet, 1e-13);
}

TEST(Coordinates, RoomForTheScratchIsCheckedFirst) {
  // Six points: G = 21; forms 2G(p + 1) = 84 words, and 9G = 189 below them.
  for (const std::size_t words : {std::size_t(84 + 188), std::size_t(84 + 189)}) {
    Formation f(words);
    f.add(6, 6, {0.5});
    add_coordinates(f, {0, 1, 2, 3, 4, 5}, 1, 1);
    f.run();
    EXPECT_EQ(f.ifault, words < 84 + 189 ? 6 : 0);
  }
}

TEST(Coordinates, AListThatDoesNotFitTheRecordIsRefused) {
  Formation f;
  f.add(3, 6, {0.5});
  add_coordinates(f, {0.0, 1.0, 3.0}, 1, 1, {1, 1, 3});
  f.known.llainv[static_cast<std::size_t>(f.known.lcainv[4]) - 1] = 3;  // block 1 said to hold 3 points
  f.run();
  EXPECT_EQ(f.ifault, 1006);
}

TEST(Matern, ClosedFormsAndTheMessagesOfItsOwnCalls) {
  const double xy[2] = {0.0, 2.0};
  std::vector<double> C(3 * 3, -1.0);
  const int con[2] = {1, 1};
  int fault = 7;
  q7vmat(xy, 1, 2, C.data(), 3, 2, con, 1.0, 2.5, 1.0, 0.0, 2.0, 1, 1, fault);
  EXPECT_EQ(fault, 0);
  EXPECT_NEAR(C[1], 0.5864529, 5e-8);
  q7vmat(xy, 1, 2, C.data(), 3, 2, con, 1.3, 0.5, 1.0, 0.0, 2.0, 1, 1, fault);
  EXPECT_NEAR(C[1], std::exp(-2.0 / 1.3), 1e-15);
  // A Warning stored before the call does not end it; one stored by its own
  // special-function calls does (a negative integer order of Gamma).
  q7vxer_reset();
  q7verror("An earlier warning", 2);
  q7vmat(xy, 1, 2, C.data(), 3, 2, con, 1.3, 0.5, 1.0, 0.0, 2.0, 1, 1, fault);
  EXPECT_EQ(fault, 0);
  q7vmat(xy, 1, 2, C.data(), 3, 2, con, 1.3, -2.0, 1.0, 0.0, 2.0, 1, 1, fault);
  EXPECT_NE(fault, 0);
  // Calling it again stores the same text again: still counted.
  int again = 0;
  q7vmat(xy, 1, 2, C.data(), 3, 2, con, 1.3, -2.0, 1.0, 0.0, 2.0, 1, 1, again);
  EXPECT_EQ(again, fault);
  q7vxer_reset();
}

// An OWN record of order 3 with one parameter: V = a matrix times theta.
struct Own {
  Formation f;
  Dense V0{3};
  Own(int form, int flag, const std::vector<double>& blocks) {
    f.add(3, 7, {2.0});
    f.known.lcainv = {3, 7001, 2, 1, 0};
    f.known.ainv = {0.0};
    f.known.ainv.insert(f.known.ainv.end(), blocks.begin(), blocks.end());
    f.known.llainv = {form, flag};
  }
};

TEST(OwnStructures, DenseMatricesGiveTheirInversesAndSandwiches) {
  // A = [[2, .5, 0], [.5, 2, .5], [0, .5, 2]], V = theta A with theta = 2.
  const std::vector<double> A = {2, 0.5, 2, 0, 0.5, 2};
  std::vector<double> blocks;
  for (double a : A) blocks.push_back(2.0 * a);
  blocks.insert(blocks.end(), A.begin(), A.end());
  Own o(9, 0, blocks);
  o.f.run();
  ASSERT_EQ(o.f.ifault, 0);
  const Dense V = served(o.f, o.f.smap(1, 1), 3);
  const Dense Vi = served(o.f, o.f.smap(1, 2), 3);
  const Dense I = fixtures::multiply(V, Vi);
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) EXPECT_NEAR(I(i, j), i == j ? 1.0 : 0.0, 1e-14);
  // tr(V^-1 dV) = 3 / theta; the sandwich is V^-1 A V^-1 = Vi / theta.
  EXPECT_NEAR(o.f.trace[0], 1.5, 1e-14);
  const Dense S = served(o.f, o.f.pmap(1, 2), 3);
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) EXPECT_NEAR(S(i, j), Vi(i, j) / 2.0, 1e-14);
  EXPECT_EQ(o.f.strucmap[0], 9);

  // The same structure given by its inverse: V^-1 and V^-1 dV V^-1.
  std::vector<double> inv;
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= i; ++j) inv.push_back(Vi(i, j));
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= i; ++j) inv.push_back(S(i, j));
  Own q(9, -1, inv);
  q.f.run();
  ASSERT_EQ(q.f.ifault, 0);
  const Dense V2 = served(q.f, q.f.smap(1, 1), 3);
  const Dense dV2 = served(q.f, q.f.pmap(1, 1), 3);
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) {
      EXPECT_NEAR(V2(i, j), V(i, j), 1e-13);
      EXPECT_NEAR(dV2(i, j), V(i, j) / 2.0, 1e-13);
    }
  EXPECT_NEAR(q.f.strucld[0], o.f.strucld[0], 1e-13);
  EXPECT_NEAR(q.f.trace[0], 1.5, 1e-13);
}

TEST(OwnStructures, DiagonalsSingularAndNonFiniteMatrices) {
  Own d(8, 0, {1.0, 2.0, 4.0, 1.0, 1.0, 1.0});
  d.f.run();
  ASSERT_EQ(d.f.ifault, 0);
  EXPECT_EQ(d.f.strucmap[0], 8);
  EXPECT_NEAR(d.f.strucld[0], std::log(8.0), 1e-15);
  EXPECT_NEAR(d.f.trace[0], 1.0 + 0.5 + 0.25, 1e-15);
  Own s(9, 0, {1, 1, 1, 0, 0, 1, 1, 0, 1, 0, 0, 1});
  s.f.run();
  EXPECT_EQ(s.f.ifault, 1007);
  Own n(9, 0, {1, 0, 1, 0, 0, std::nan(""), 1, 0, 1, 0, 0, 1});
  n.f.run();
  EXPECT_EQ(n.f.ifault, 1007);
}

}  // namespace
