// Working variates of structures: the elementary derivative products
// (unstructured, diagonal, antedependence, the second-half switch) and the
// direct-product and multivariate-residual blocks, every list against
// (I x .. x dV(sk)/dtheta V(sk)^-1 x .. x I) v computed densely here, with
// the room and shape faults.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/ai/wv_lists.h"
#include "core/ai/wv_structures.h"
#include "fixtures.h"

using fixtures::along;
using fixtures::Dense;
using fixtures::HandStructures;
using fixtures::random_vector;
using fixtures::WvLists;

namespace {

using i64 = std::int64_t;

// E_hj + E_jh (E_hh once) of order n.
Dense unit_pair(int n, int h, int j) {
  Dense e(n);
  e(h, j) = 1.0;
  e(j, h) = 1.0;
  return e;
}

Dense mul(const Dense& a, const Dense& b) { return fixtures::multiply(a, b); }

// Every list o+1..o+N under key against the expected block (absent = 0).
void expect_lists(WvLists& L, i64 o, int key, const std::vector<double>& want, double tol,
                  const char* what) {
  for (std::size_t x = 0; x < want.size(); ++x)
    EXPECT_NEAR(L.at(o + 1 + static_cast<i64>(x), key), want[x], tol) << what << " key " << key << " at " << x + 1;
}

// One q7vwvu call over a fresh set of lists.
struct Elementary {
  WvLists L;
  std::vector<std::int32_t> map;
  std::vector<double> q;
  int ifault = 0;
  Elementary(int N, const std::vector<int>& keys, i64 capacity = 400) : L(N, capacity), map(fixtures::wv_map(keys)) {}
  int run(i64 inner, int c, i64 outer, std::vector<double>& U, int model, const double* W = nullptr,
          i64 address = 0, int sw = 0) {
    q.assign(static_cast<std::size_t>(c) + 1, 0.0);
    const i64 o = 0, maxnode = L.capacity;
    return q7vwvu(L.nodes(), o, L.last, maxnode, velmor::Int32Slots(map.data()), inner, c, outer, U.data(), model,
                  W, address, q.data(), sw, ifault);
  }
};

// One q7vwvr call with its scratch.
struct Block {
  WvLists L;
  std::vector<std::int32_t> map;
  std::vector<double> row, B1, B2;
  std::vector<int> cols, slice;
  i64 row_room, block_room;
  int ifault = 0;
  Block(i64 o, int N, const std::vector<int>& keys, i64 capacity = 600, i64 rows = 16)
      : L(o + N, capacity), map(fixtures::wv_map(keys)), row(static_cast<std::size_t>(rows)),
        B1(static_cast<std::size_t>(N)), B2(static_cast<std::size_t>(N)), cols(static_cast<std::size_t>(rows)),
        slice(static_cast<std::size_t>(rows)), row_room(rows), block_room(N) {}
  int run(i64 o, const std::vector<double>& v, int s1, int X, const std::vector<int>& struc, const double* W,
          const std::vector<double>& gamma, const std::vector<std::int64_t>& pmap,
          const std::vector<std::int64_t>& smap, int w = -1, int rebuild = 0, int mode = 0, int ntrt = 1,
          velmor::Int64Slots pattab = {}, velmor::Int32Slots patidx = {},
          const fixtures::KnownStore& known = fixtures::KnownStore()) {
    const i64 N = static_cast<i64>(v.size()), maxnode = L.capacity;
    const int lstruc = 16;
    return q7vwvr(L.nodes(), o, L.last, maxnode, N, s1, v.data(), rebuild, gamma.data(), pmap.data(),
                  smap.data(), velmor::Int32Slots(map.data()), X, struc.data(), lstruc, W, row.data(),
                  B1.data(), B2.data(), cols.data(), row_room, block_room, ntrt, mode, pattab, patidx, w,
                  known.lcainv.data(), known.ainv.data(), known.llainv.data(), slice.data(), ifault);
  }
};

}  // namespace

TEST(WvStructures, UnstructuredAgainstDense) {
  // 2 x 2 over 3 levels (keys 4, 5, 6 for s11, s21, s22), and 3 x 3 between
  // an inner size 2 and an outer size 2.
  struct Case {
    int c, inner, outer;
  };
  for (const Case k : {Case{2, 1, 3}, Case{3, 2, 2}}) {
    const int N = k.c * k.inner * k.outer, np = k.c * (k.c + 1) / 2;
    std::vector<int> keys;
    for (int a = 0; a < np; ++a) keys.push_back(4 + a);
    Elementary E(N, keys);
    const std::vector<double> U0 = random_vector(N, 3u + static_cast<std::uint32_t>(k.c));
    std::vector<double> U = U0;
    ASSERT_EQ(E.run(k.inner, k.c, k.outer, U, 9), 0);
    EXPECT_EQ(E.ifault, 0);
    int a = 0;
    for (int h = 1; h <= k.c; ++h)
      for (int j = 1; j <= h; ++j, ++a)
        expect_lists(E.L, 0, 4 + a, along(unit_pair(k.c, h, j), U0, k.inner, k.outer), 1e-14, "unstructured");
    if (k.c == 2)  // s21 at (1,1,l) is u(1,2,l) and at (1,2,l) u(1,1,l)
      for (int l = 0; l < 3; ++l) {
        EXPECT_EQ(E.L.at(1 + 2 * l, 5), U0[static_cast<std::size_t>(2 * l + 1)]);
        EXPECT_EQ(E.L.at(2 + 2 * l, 5), U0[static_cast<std::size_t>(2 * l)]);
      }
  }
}

TEST(WvStructures, DiagonalAndScaleInsertOnlyNonzeros) {
  Elementary E(6, {2, 3, 7});
  std::vector<double> U = {1.0, 0.0, -2.0, 0.5, 3.0, 0.0};  // inner 1, c 3, outer 2
  const std::vector<double> U0 = U;
  ASSERT_EQ(E.run(1, 3, 2, U, 8), 0);
  const int key[3] = {2, 3, 7};
  for (int h = 1; h <= 3; ++h) expect_lists(E.L, 0, key[h - 1], along(unit_pair(3, h, h), U0, 1, 2), 0.0, "diagonal");
  EXPECT_FALSE(E.L.has(2, 3));
  EXPECT_FALSE(E.L.has(6, 7));
  EXPECT_EQ(E.L.last, 6);  // one key per list: the heads hold them

  // A scale (c = 1): every nonzero element under the one key.
  Elementary S(6, {5});
  std::vector<double> V = U0;
  ASSERT_EQ(S.run(1, 1, 6, V, 0), 0);
  expect_lists(S.L, 0, 5, U0, 0.0, "scale");
  EXPECT_FALSE(S.L.has(2, 5));
}

TEST(WvStructures, AntedependenceAgainstFiniteDifferences) {
  // V = L D L' from the packed A (D on the diagonal, L strictly below).
  const int c = 3;
  const std::vector<double> A0 = {2.0, 0.3, 1.5, -0.4, 0.7, 0.8};
  auto V = [&](const std::vector<double>& A) {
    Dense L = fixtures::identity(c), D(c);
    std::size_t p = 0;
    for (int i = 1; i <= c; ++i)
      for (int j = 1; j <= i; ++j, ++p) (i == j ? D(i, i) : L(i, j)) = A[p];
    Dense Lt(c);
    for (int i = 1; i <= c; ++i)
      for (int j = 1; j <= c; ++j) Lt(i, j) = L(j, i);
    return mul(mul(L, D), Lt);
  };
  fixtures::FormStore W;
  const i64 addr = W.put(A0);
  const int inner = 2, outer = 2, N = c * inner * outer;
  Elementary E(N, {2, 3, 4, 5, 6, 7});
  const std::vector<double> U0 = random_vector(N, 21);
  std::vector<double> U = U0;
  ASSERT_EQ(E.run(inner, c, outer, U, 11, W.data(), addr), 0);
  for (int a = 0; a < 6; ++a) {
    // V is quadratic in A: the central difference is exact up to rounding.
    std::vector<double> up = A0, dn = A0;
    const double h = 0.25;
    up[static_cast<std::size_t>(a)] += h;
    dn[static_cast<std::size_t>(a)] -= h;
    const Dense vu = V(up), vd = V(dn);
    Dense dV(c);
    for (std::size_t q = 0; q < dV.v.size(); ++q) dV.v[q] = (vu.v[q] - vd.v[q]) / (2 * h);
    expect_lists(E.L, 0, 2 + a, along(dV, U0, inner, outer), 1e-12, "antedependence");
  }
}

TEST(WvStructures, SecondHalfSwitch) {
  // c = 4: only rows 3..4 take part, as a 2 x 2 unstructured structure of
  // their own, from the negated block.
  const int c = 4, outer = 2, N = c * outer;
  Elementary E(N, {3, 4, 5});
  const std::vector<double> U0 = random_vector(N, 8);
  std::vector<double> U = U0;
  ASSERT_EQ(E.run(1, c, outer, U, 9, nullptr, 0, 1), 0);
  std::vector<double> neg = U0;
  for (double& x : neg) x = -x;
  EXPECT_EQ(U, neg);
  int a = 0;
  for (int h = 1; h <= 2; ++h)
    for (int j = 1; j <= h; ++j, ++a) {
      Dense e(c);
      e(2 + h, 2 + j) = e(2 + j, 2 + h) = 1.0;
      expect_lists(E.L, 0, 3 + a, along(e, neg, 1, outer), 1e-15, "second half");
    }
  for (int l = 0; l < outer; ++l)
    for (int r = 1; r <= 2; ++r) EXPECT_TRUE(E.L.list(l * c + r).empty());
}

TEST(WvStructures, SecondHalfTakesTheNeighboursInverse) {
  // An unstructured structure of order 4 marked for its second half (field
  // 15 = 2) next to an unstructured V of order 2, on either side: its block
  // is v times V^-1 along V's index, then its own derivatives of rows 3..4
  // from the negated block.
  const Dense V = fixtures::random_gram(2, 2, 0.5, 12);
  const std::vector<double> v = random_vector(8, 13);
  for (bool half_last : {true, false}) {
    HandStructures hs;
    const int a = hs.add(half_last ? 2 : 4, 9, 3), b = hs.add(half_last ? 4 : 2, 9, 3);
    const int sv = half_last ? a : b, sh = half_last ? b : a;
    hs.field(sh, 15) = 2;
    hs.form(sv, 2, fixtures::inverse(V));
    Block B(0, 8, {2, 3, 4, 5, 6, 7});
    ASSERT_EQ(B.run(0, v, 1, 2, hs.struc, hs.W.data(), hs.gamma, hs.pmap, hs.smap), 0);
    const int vin = half_last ? 4 : 1, vout = half_last ? 1 : 4;  // V's index
    const int hin = half_last ? 1 : 2, hout = half_last ? 2 : 1;  // the marked one's index
    std::vector<double> neg = along(fixtures::inverse(V), v, vin, vout);
    for (double& x : neg) x = -x;
    for (int p = 0; p < 3; ++p) {
      const int h = p == 0 ? 1 : 2, j = p == 1 ? 1 : h;
      Dense e(4);
      e(2 + h, 2 + j) = e(2 + j, 2 + h) = 1.0;
      expect_lists(B.L, 0, 2 + hs.field(sh, 4) - 1 + p, along(e, neg, hin, hout), 1e-13, "marked");
      expect_lists(B.L, 0, 2 + hs.field(sv, 4) - 1 + p,
                   along(mul(unit_pair(2, h, j), fixtures::inverse(V)), v, vin, vout), 1e-13, "neighbour");
    }
  }
}

TEST(WvStructures, ElementaryProductsCheckTheirRoom) {
  // Every list already holds key 1, so every insertion takes a node. The
  // first antedependence parameter of a 3 x 3 structure over 2 levels touches
  // all 6 lists: a capacity that holds 2 inner x outer nodes must refuse it
  // before writing.
  fixtures::FormStore W;
  const i64 addr = W.put({2.0, 0.3, 1.5, -0.4, 0.7, 0.8});
  for (i64 spare : {4, 5, 6}) {
    Elementary E(6, {2, 3, 4, 5, 6, 7}, 6 + spare);
    i64 none = 0;
    for (i64 h = 1; h <= 6; ++h) q7vwvs(E.L.nodes(), E.L.last, none, nullptr, h, 1, 1.0);
    std::vector<double> U = random_vector(6, 2);
    const int res = E.run(2, 3, 1, U, 11, W.data(), addr);
    EXPECT_EQ(res, 1) << spare;
    EXPECT_EQ(E.ifault, 6);
    EXPECT_LE(E.L.last, E.L.capacity);
    EXPECT_TRUE(E.L.guard_intact());
  }
  // Unstructured 2 x 2 at one level needs 4 nodes: reaching the capacity
  // exactly is a fault, one more node of room is not.
  for (i64 spare : {4, 5}) {
    Elementary E(2, {2, 3, 4}, 2 + spare);
    i64 none = 0;
    for (i64 h = 1; h <= 2; ++h) q7vwvs(E.L.nodes(), E.L.last, none, nullptr, h, 1, 1.0);
    std::vector<double> U = {1.0, 2.0};
    EXPECT_EQ(E.run(1, 2, 1, U, 9), spare == 4 ? 1 : 0);
    EXPECT_EQ(E.ifault, spare == 4 ? 6 : 0);
    EXPECT_TRUE(E.L.guard_intact());
  }
}

TEST(WvStructures, FormedIdentityAndKnownProducts) {
  // 2 I x 0.8 K (K known, dense) and 1.5 A x I2 (no parameter) x 3 I2 (A a
  // pedigree, sparse): for a scale sigma of V(sk) = sigma M,
  // dV/dsigma V^-1 = M (sigma M)^-1 along sk's index.
  fixtures::Formation F;
  const Dense K = fixtures::random_gram(3, 3, 0.5, 4);
  F.known = fixtures::dense_and_pedigree(K);
  const int s1 = F.add(2, 0, {2.0});
  F.add(3, -1, {0.8});
  const int s3 = F.add(3, -2, {1.5});
  F.add(2, 0, {});
  F.add(2, 0, {3.0});
  F.run();
  ASSERT_EQ(F.ifault, 0);
  const Dense Aped = fixtures::inverse(fixtures::unpack(fixtures::pedigree_inverse_values().data(), 3));

  struct Case {
    int s1, X;
    std::vector<Dense> M;  // the matrices the scales multiply (order of the product)
    std::vector<double> sigma;
  };
  const std::vector<Case> cases = {{s1, 2, {fixtures::identity(2), K}, {2.0, 0.8}},
                                   {s3, 3, {Aped, fixtures::identity(2), fixtures::identity(2)}, {1.5, 0.0, 3.0}}};
  for (const Case& cs : cases) {
    int N = 1;
    for (const Dense& m : cs.M) N *= m.n;
    const std::vector<double> v = random_vector(N, 5u + static_cast<std::uint32_t>(N));
    const i64 o = 3;
    Block B(o, N, {2, 3, 4, 5, 6});
    ASSERT_EQ(B.run(o, v, cs.s1, cs.X, F.struc, F.work.data(), F.gamma, F.parmap, F.strucmap, -1, 0, 0, 1, {}, {},
                    F.known),
              0);
    ASSERT_EQ(B.ifault, 0);
    int inner = N, outer = 1, written = 0;
    for (int k = 0; k < cs.X; ++k) {
      const Dense& m = cs.M[static_cast<std::size_t>(k)];
      inner /= m.n;
      if (cs.sigma[static_cast<std::size_t>(k)] > 0) {
        Dense s = m;
        for (double& x : s.v) x *= cs.sigma[static_cast<std::size_t>(k)];
        const int g = F.field(cs.s1 + k, 4);
        expect_lists(B.L, o, 2 + g - 1, along(mul(m, fixtures::inverse(s)), v, inner, outer), 1e-12, "formed");
        ++written;
      }
      outer *= m.n;
    }
    // One node per list and parameter; the heads hold the first.
    EXPECT_EQ(B.L.last, o + N + (written - 1) * N);
    for (i64 h = 1; h <= o; ++h) EXPECT_TRUE(B.L.list(h).empty());
  }
}

TEST(WvStructures, UnstructuredTimesGeneralStructure) {
  // V1 unstructured 2 x 2 (keys of s11, s21, s22) times V2 = t1 I + t2 T of
  // order 3 served through its packed inverse and derivative forms.
  HandStructures hs;
  const Dense V1 = fixtures::unpack(std::vector<double>{2.0, 0.5, 1.0}.data(), 2);
  Dense T(3);
  T(1, 2) = T(2, 1) = T(2, 3) = T(3, 2) = 1.0;
  const double t1 = 1.5, t2 = 0.4;
  Dense V2 = fixtures::identity(3);
  for (std::size_t q = 0; q < V2.v.size(); ++q) V2.v[q] = t1 * V2.v[q] + t2 * T.v[q];
  const int s1 = hs.add(2, 9, 3);
  const int s2 = hs.add(3, 2, 2);
  hs.form(s1, 2, fixtures::inverse(V1));
  hs.form(s2, 2, fixtures::inverse(V2));
  hs.derivative(4, fixtures::identity(3));
  hs.derivative(5, T);
  const std::vector<double> v = random_vector(6, 77);
  const i64 o = 2;
  Block B(o, 6, {2, 3, 4, 5, 6});
  ASSERT_EQ(B.run(o, v, s1, 2, hs.struc, hs.W.data(), hs.gamma, hs.pmap, hs.smap), 0);
  ASSERT_EQ(B.ifault, 0);
  int a = 0;
  for (int h = 1; h <= 2; ++h)
    for (int j = 1; j <= h; ++j, ++a)
      expect_lists(B.L, o, 2 + a, along(mul(unit_pair(2, h, j), fixtures::inverse(V1)), v, 3, 1), 1e-13, "V1");
  expect_lists(B.L, o, 5, along(fixtures::inverse(V2), v, 1, 2), 1e-13, "t1");
  expect_lists(B.L, o, 6, along(mul(T, fixtures::inverse(V2)), v, 1, 2), 1e-13, "t2");
}

TEST(WvStructures, XfaSelectorAndFactorPositions) {
  // An XFA structure of 2 variables and 1 factor (d = 3) at either end of a
  // product with 2 I2. With factor equations (field 7 > 0) w selects it
  // alone or all the others; without, both are processed and the factor
  // positions of the block are cleared before any derivative.
  const Dense Vx = fixtures::random_gram(3, 3, 0.6, 9);
  const Dense Dx = fixtures::random_gram(3, 2, 0.0, 10);
  for (bool xfa_first : {true, false}) {
    for (int f7 : {0, 1}) {
      HandStructures hs;
      const int a = hs.add(xfa_first ? 3 : 2, xfa_first ? 15 : 0, xfa_first ? 1 : 1);
      const int b = hs.add(xfa_first ? 2 : 3, xfa_first ? 0 : 15, 1);
      const int sx = xfa_first ? a : b, si = xfa_first ? b : a;
      hs.field(sx, 6) = 1;
      hs.field(sx, 7) = f7;
      hs.form(sx, 2, fixtures::inverse(Vx));
      hs.derivative(hs.field(sx, 4), Dx);
      hs.scale(si, 2.0);
      hs.unit_derivative(hs.field(si, 4));
      const int kx = 2 + hs.field(sx, 4) - 1, ki = 2 + hs.field(si, 4) - 1;
      const std::vector<double> v = random_vector(6, 31);
      const int inner_x = xfa_first ? 2 : 1, outer_x = xfa_first ? 1 : 2;
      // Entries at the XFA index 3 (its factor) are cleared.
      auto clear = [&](std::vector<double> x) {
        for (int q = 0; q < 6; ++q) {
          const int index = xfa_first ? q / 2 + 1 : q % 3 + 1;
          if (index == 3) x[static_cast<std::size_t>(q)] = 0.0;
        }
        return x;
      };
      std::vector<double> by_i = v;
      for (double& x : by_i) x /= 2.0;
      by_i = clear(by_i);
      const std::vector<double> by_x = along(Dx, clear(along(fixtures::inverse(Vx), v, inner_x, outer_x)), inner_x, outer_x);
      for (int w : {-1, 0}) {
        Block B(0, 6, {2, 3});
        ASSERT_EQ(B.run(0, v, 1, 2, hs.struc, hs.W.data(), hs.gamma, hs.pmap, hs.smap, w), 0);
        const bool take_x = f7 == 0 ? w < 0 : w >= 0, take_i = w < 0;
        for (int q = 1; q <= 6; ++q) {
          EXPECT_EQ(B.L.has(q, kx), take_x && by_x[static_cast<std::size_t>(q - 1)] != 0.0) << q;
          EXPECT_EQ(B.L.has(q, ki), take_i && by_i[static_cast<std::size_t>(q - 1)] != 0.0) << q;
        }
        if (take_x) expect_lists(B.L, 0, kx, by_x, 1e-13, "xfa");
        if (take_i) expect_lists(B.L, 0, ki, by_i, 0.0, "identity");
      }
    }
  }
}

TEST(WvStructures, MultivariateResidualBlocks) {
  // t = 2 traits, N = 10 values: 5 records; record 3 has trait 2 missing, so
  // its inverse block keeps only 1/s11. The trait structure follows the
  // section's identity and takes the derivatives.
  HandStructures hs;
  const Dense Sigma = fixtures::unpack(std::vector<double>{1.5, 0.4, 0.9}.data(), 2);
  const int s1 = hs.add(5, 0, 0);
  hs.add(2, 9, 3);
  Dense Rmiss(2);
  Rmiss(1, 1) = 1.0 / Sigma(1, 1);
  const i64 a1 = hs.W.put(fixtures::pack(fixtures::inverse(Sigma))), a2 = hs.W.put(fixtures::pack(Rmiss));
  std::vector<std::int64_t> pattab = {3, 4, 9, 0, a1, 2, 1, 9, 0, a2};
  std::vector<std::int32_t> patidx = {1, 1, 2, 1, 1};
  const std::vector<double> v = random_vector(10, 55);
  std::vector<double> B1(10);
  for (int r = 0; r < 5; ++r) {
    const Dense& Ri = r == 2 ? Rmiss : fixtures::inverse(Sigma);
    for (int y = 1; y <= 2; ++y)
      B1[static_cast<std::size_t>(2 * r + y - 1)] =
          Ri(y, 1) * v[static_cast<std::size_t>(2 * r)] + Ri(y, 2) * v[static_cast<std::size_t>(2 * r + 1)];
  }
  const i64 o = 4;
  auto run = [&](Block& B) {
    return B.run(o, v, s1, 2, hs.struc, hs.W.data(), hs.gamma, hs.pmap, hs.smap, -1, 0, 1, 2,
                 velmor::Int64Slots(pattab.data()), velmor::Int32Slots(patidx.data()));
  };
  Block B(o, 10, {2, 3, 4}, 600, 10);
  ASSERT_EQ(run(B), 0);
  ASSERT_EQ(B.ifault, 0);
  int a = 0;
  for (int h = 1; h <= 2; ++h)
    for (int j = 1; j <= h; ++j, ++a) expect_lists(B.L, o, 2 + a, along(unit_pair(2, h, j), B1, 1, 5), 1e-14, "mv");

  // A trait structure without parameters, and a row buffer shorter than the block.
  hs.field(2, 4) = 0;
  Block C(o, 10, {2, 3, 4}, 600, 10);
  EXPECT_EQ(run(C), 1);
  EXPECT_EQ(C.ifault, 2111);
  hs.field(2, 4) = 1;
  Block D(o, 10, {2, 3, 4}, 600, 9);
  EXPECT_EQ(run(D), 1);
  EXPECT_EQ(D.ifault, 6);
  // A trait structure of as many parameters that is not unstructured
  // (antedependence): these variates are not its derivatives.
  hs.field(2, 3) = 11;
  Block E(o, 10, {2, 3, 4}, 600, 10);
  EXPECT_EQ(run(E), 1);
  EXPECT_EQ(E.ifault, 2002);
}

TEST(WvStructures, BlockFaults) {
  HandStructures hs;
  const int s1 = hs.add(2, 0, 1);
  const int s2 = hs.add(3, 2, 1);
  hs.scale(s1, 2.0);
  hs.unit_derivative(1);
  hs.form(s2, 2, fixtures::identity(3));
  hs.derivative(2, fixtures::identity(3));
  const std::vector<double> v = random_vector(6, 1);
  // The block is not the product of the dimensions.
  {
    const std::vector<double> w5(v.begin(), v.begin() + 5);
    Block B(0, 5, {2, 3});
    EXPECT_EQ(B.run(0, w5, s1, 2, hs.struc, hs.W.data(), hs.gamma, hs.pmap, hs.smap), 1);
    EXPECT_EQ(B.ifault, 2000 + s1);
  }
  // Scratch shorter than the block, or a row buffer without room for the
  // largest dimension plus one.
  {
    Block B(0, 6, {2, 3});
    B.block_room = 5;
    EXPECT_EQ(B.run(0, v, s1, 2, hs.struc, hs.W.data(), hs.gamma, hs.pmap, hs.smap), 1);
    EXPECT_EQ(B.ifault, 6);
    Block C(0, 6, {2, 3});
    C.row_room = 3;
    EXPECT_EQ(C.run(0, v, s1, 2, hs.struc, hs.W.data(), hs.gamma, hs.pmap, hs.smap), 1);
    EXPECT_EQ(C.ifault, 6);
  }
  // Lists without room for N more nodes: fault 6 before writing them.
  {
    Block B(0, 6, {2, 3}, 6 + 5);
    EXPECT_EQ(B.run(0, v, s1, 2, hs.struc, hs.W.data(), hs.gamma, hs.pmap, hs.smap), 1);
    EXPECT_EQ(B.ifault, 6);
    EXPECT_TRUE(B.L.guard_intact());
  }
  // The XFA rebuild with no XFA structure at the other end.
  {
    Block B(0, 6, {2, 3});
    std::vector<fixtures::StoredMessage> stored = fixtures::messages_of(
        [&] { EXPECT_EQ(B.run(0, v, s1, 2, hs.struc, hs.W.data(), hs.gamma, hs.pmap, hs.smap, -1, 1), 1); });
    EXPECT_EQ(B.ifault, 2015);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].text, " XFA x G WV error in WVR");
  }
}
