// Dense packed kernels q7vsmi, q7vsmige and q7vsmp, checked against dense
// computations in the test (products, a plain Cholesky, known eigenvalues);
// the blocked updates of dense_tail against plain loops.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/linalg/dense_kernels.h"
#include "core/linalg/dense_tail.h"
#include "core/linalg/packed.h"
#include "core/linalg/small_cholesky.h"
#include "fixtures.h"

using fixtures::Dense;

namespace {

// A packed matrix followed by a work area, as the callers lay them out.
struct Smi {
  int n;
  std::vector<double> store;
  std::vector<int> pivot, rowlist;
  double logdet = -99.0;
  int mode = 0, order = 0, negpiv = -99;

  Smi(const Dense& a, int m) : n(a.n), pivot(a.n + 1, -7), rowlist(a.n + 1, -7), mode(m), order(a.n) {
    store = fixtures::pack(a);
    store.resize(store.size() + 2 * n + static_cast<std::size_t>(n) * n, -5.0);
  }
  void run() {
    q7vsmi(store.data(), 0, packed_size(), logdet, velmor::Int32Slots(pivot.data()),
           velmor::Int32Slots(rowlist.data()), mode, order, negpiv);
  }
  std::int64_t packed_size() const { return static_cast<std::int64_t>(n) * (n + 1) / 2; }
  Dense result() const { return fixtures::unpack(store.data(), n); }
  double work(int p) const { return store[packed_size() + p - 1]; }
};

struct Smige {
  int n;
  std::vector<double> store;
  std::vector<int> special;
  double logdet = -99.0;
  int nsing = -99, nneg = -99;

  explicit Smige(const Dense& a) : n(a.n), special(a.n + 1, 0) {
    store = fixtures::pack(a);
    store.resize(store.size() + 2 * n, -5.0);
  }
  void run() {
    const std::int64_t nn = static_cast<std::int64_t>(n) * (n + 1) / 2;
    q7vsmige(store.data(), 0, nn, logdet, special.data(), nsing, n, nneg);
  }
  Dense result() const { return fixtures::unpack(store.data(), n); }
};

Dense from_rows(const std::vector<std::vector<double>>& rows) {
  Dense a(static_cast<int>(rows.size()));
  for (int i = 1; i <= a.n; ++i)
    for (int j = 1; j <= a.n; ++j) a(i, j) = rows[i - 1][j - 1];
  return a;
}

void expect_matrix(const Dense& got, const std::vector<std::vector<double>>& want, double tol) {
  ASSERT_EQ(got.n, static_cast<int>(want.size()));
  for (int i = 1; i <= got.n; ++i)
    for (int j = 1; j <= got.n; ++j) EXPECT_NEAR(got(i, j), want[i - 1][j - 1], tol) << i << "," << j;
}

}  // namespace

// The two kernels choose pivots differently on [[4, 2], [2, 1]].
TEST(DenseKernels, PivotChoiceOfBothKernels) {
  const Dense a = from_rows({{4, 2}, {2, 1}});
  Smi smi(a, kSmiGeneralized);
  smi.run();
  expect_matrix(smi.result(), {{0.25, 0}, {0, 0}}, 1e-15);
  EXPECT_EQ(smi.mode, 1);
  EXPECT_EQ(smi.order, 2);
  EXPECT_EQ(smi.rowlist[0], 2);
  EXPECT_EQ(smi.rowlist[1], 1);
  EXPECT_DOUBLE_EQ(smi.logdet, std::log(4.0));
  EXPECT_EQ(smi.negpiv, 0);

  Smige ge(a);
  ge.run();
  expect_matrix(ge.result(), {{0, 0}, {0, 1}}, 1e-15);
  EXPECT_EQ(ge.nsing, 1);
  EXPECT_EQ(ge.nneg, 0);
  EXPECT_EQ(ge.special[0], 1);
  EXPECT_DOUBLE_EQ(ge.logdet, 0.0);
}

TEST(DenseKernels, OrderZeroTouchesNothing) {
  double store[2] = {3.0, 4.0};
  int pivot[1] = {-7}, rowlist[1] = {-7};
  double logdet = 5.0;
  int mode = kSmiGeneralized, order = 0, negpiv = 9;
  q7vsmi(store, 0, 0, logdet, velmor::Int32Slots(pivot), velmor::Int32Slots(rowlist), mode, order,
         negpiv);
  EXPECT_EQ(logdet, 0.0);
  EXPECT_EQ(mode, 0);
  EXPECT_EQ(order, 0);
  EXPECT_EQ(negpiv, 0);
  EXPECT_EQ(pivot[0], -7);

  int special[1] = {-7}, nsing = 9, nneg = 9;
  q7vsmige(store, 0, 0, logdet, special, nsing, 0, nneg);
  EXPECT_EQ(logdet, 0.0);
  EXPECT_EQ(nsing, 0);
  EXPECT_EQ(nneg, 0);
  EXPECT_EQ(store[0], 3.0);
  EXPECT_EQ(store[1], 4.0);
  EXPECT_EQ(special[0], -7);
}

// Order 1, positive and negative, through both kernels and the matrix offset.
TEST(DenseKernels, OrderOne) {
  for (double v : {2.5, -0.5}) {
    std::vector<double> store = {7.0, v, 0.0, 0.0};
    int pivot[1], rowlist[1];
    double logdet;
    int mode = 0, order = 1, negpiv;
    q7vsmi(store.data(), 1, 2, logdet, velmor::Int32Slots(pivot), velmor::Int32Slots(rowlist), mode,
           order, negpiv);
    EXPECT_EQ(store[0], 7.0);
    EXPECT_DOUBLE_EQ(store[1], 1.0 / v);
    EXPECT_DOUBLE_EQ(logdet, std::log(std::fabs(v)));
    EXPECT_EQ(negpiv, v < 0 ? 1 : 0);
    EXPECT_EQ(mode, 0);
    EXPECT_EQ(order, 1);

    store = {7.0, v, 0.0, 0.0};
    int special[1] = {0}, nsing, nneg;
    q7vsmige(store.data(), 1, 2, logdet, special, nsing, 1, nneg);
    EXPECT_DOUBLE_EQ(store[1], 1.0 / v);
    EXPECT_DOUBLE_EQ(logdet, std::log(std::fabs(v)));
    EXPECT_EQ(nsing, 0);
    EXPECT_EQ(nneg, v < 0 ? 1 : 0);
    EXPECT_EQ(special[0], v < 0 ? -1 : 0);
  }
}

// No diagonal above the tolerance: nothing is accepted. The inverse modes
// return zero rows and columns; the factor modes leave the matrix.
TEST(DenseKernels, NoAcceptedPivot) {
  const Dense a = from_rows({{0, 1}, {1, 0}});
  struct Case {
    int mode, order;
    bool zero;
  };
  for (const Case c : {Case{0, 0, true}, Case{kSmiGeneralized, 2, true},
                       Case{kSmiFactorOnly, 0, false}, Case{kSmiInverseFactor, 0, false}}) {
    Smi smi(a, c.mode);
    smi.run();
    EXPECT_EQ(smi.mode, 2) << c.mode;
    EXPECT_EQ(smi.order, c.order) << c.mode;
    EXPECT_EQ(smi.negpiv, 0) << c.mode;
    EXPECT_EQ(smi.logdet, 0.0) << c.mode;
    if (c.zero) {
      expect_matrix(smi.result(), {{0, 0}, {0, 0}}, 0.0);
      std::vector<int> rows(smi.rowlist.begin(), smi.rowlist.begin() + 2);
      std::sort(rows.begin(), rows.end());
      EXPECT_EQ(rows, (std::vector<int>{1, 2})) << c.mode;
    } else {
      expect_matrix(smi.result(), {{0, 1}, {1, 0}}, 0.0);
    }
  }
}

// Row 2 fails, row 3 is exchanged in, the deferred row fails again.
TEST(DenseKernels, DeferredRowThatStaysSingular) {
  const Dense a = from_rows({{1, 1, 0}, {1, 1, 0}, {0, 0, 2}});

  Smi plain(a, 0);
  plain.run();
  EXPECT_EQ(plain.mode, 1);
  EXPECT_EQ(plain.order, 2);
  EXPECT_EQ(plain.negpiv, -1);
  EXPECT_DOUBLE_EQ(plain.logdet, std::log(2.0));
  // Leading block: inverse of rows 1 and 3, in input order; row 3 of the
  // pivoted matrix (input row 2) is zero.
  expect_matrix(plain.result(), {{1, 0, 0}, {0, 0.5, 0}, {0, 0, 0}}, 1e-15);
  EXPECT_EQ(plain.rowlist[0], 2);
  EXPECT_EQ(plain.rowlist[1], 1);
  EXPECT_EQ(plain.rowlist[2], 3);
  EXPECT_EQ(plain.pivot[0], 1);
  EXPECT_EQ(plain.pivot[1], 3);
  EXPECT_EQ(plain.pivot[2], 2);
  // Input row 2 equals 1 x input row 1 + 0 x input row 3.
  EXPECT_DOUBLE_EQ(plain.work(1), 1.0);
  EXPECT_DOUBLE_EQ(plain.work(2), 0.0);

  Smi gen(a, kSmiGeneralized);
  gen.run();
  EXPECT_EQ(gen.mode, 1);
  EXPECT_EQ(gen.order, 3);
  EXPECT_EQ(gen.negpiv, -1);
  expect_matrix(gen.result(), {{1, 0, 0}, {0, 0, 0}, {0, 0, 0.5}}, 1e-15);
  EXPECT_EQ(gen.pivot[0], 1);
  EXPECT_EQ(gen.pivot[1], 2);
  EXPECT_EQ(gen.pivot[2], 3);

  // Factor only: pivoted order, the failed row holds its exchanged input
  // values, the row list is untouched.
  Smi fac(a, kSmiFactorOnly);
  fac.run();
  EXPECT_EQ(fac.mode, 1);
  EXPECT_EQ(fac.order, 2);
  expect_matrix(fac.result(), {{1, 0, 1}, {0, 2, 0}, {1, 0, 1}}, 0.0);
  EXPECT_EQ(fac.rowlist[0], -7);
}

// Factor and inverse factor of a positive definite matrix: L D L' = A and
// the inverse factor times L is the identity.
TEST(DenseKernels, FactorModes) {
  const Dense a = fixtures::random_gram(6, 6, 0.5, 11);
  Smi fac(a, kSmiFactorOnly);
  fac.run();
  Smi inv(a, kSmiInverseFactor);
  inv.run();
  EXPECT_EQ(fac.negpiv, 0);
  EXPECT_EQ(fac.order, 6);
  EXPECT_EQ(inv.rowlist[0], 1);
  EXPECT_EQ(inv.rowlist[5], 6);

  const Dense f = fac.result(), g = inv.result();
  Dense l = fixtures::identity(6), x = fixtures::identity(6), ldl(6);
  for (int i = 1; i <= 6; ++i)
    for (int j = 1; j < i; ++j) {
      l(i, j) = f(i, j);
      x(i, j) = g(i, j);
    }
  for (int i = 1; i <= 6; ++i) {
    EXPECT_NEAR(g(i, i) * f(i, i), 1.0, 1e-14);
    for (int j = 1; j <= 6; ++j)
      for (int k = 1; k <= 6; ++k) ldl(i, j) += l(i, k) * f(k, k) * l(j, k);
  }
  EXPECT_LT(fixtures::max_abs_diff(ldl, a), 1e-12);
  EXPECT_LT(fixtures::max_abs_diff(fixtures::multiply(x, l), fixtures::identity(6)), 1e-12);
  double ld = 0.0;
  for (int i = 1; i <= 6; ++i) ld += std::log(f(i, i));
  EXPECT_NEAR(fac.logdet, ld, 1e-12);
}

// Random positive definite matrices of order 1 to 30: inverse times matrix is
// the identity and the log-determinant matches a plain Cholesky.
TEST(DenseKernels, RandomPositiveDefinite) {
  for (int n = 1; n <= 30; ++n) {
    const Dense a = fixtures::random_gram(n, n, 0.1 * n, 100 + n);
    const double ld = fixtures::cholesky_logdet(a);
    for (int mode : {0, kSmiGeneralized}) {
      Smi smi(a, mode);
      smi.run();
      EXPECT_EQ(smi.mode, 0);
      EXPECT_EQ(smi.order, n);
      EXPECT_EQ(smi.negpiv, 0);
      EXPECT_NEAR(smi.logdet, ld, 1e-10 * std::max(1.0, std::fabs(ld)));
      for (int p = 1; p <= n; ++p) EXPECT_EQ(smi.pivot[p - 1], p);
      EXPECT_LT(fixtures::max_abs_diff(fixtures::multiply(smi.result(), a), fixtures::identity(n)),
                1e-10)
          << "n " << n << " mode " << mode;
    }
    Smige ge(a);
    ge.run();
    EXPECT_EQ(ge.nsing, 0);
    EXPECT_EQ(ge.nneg, 0);
    EXPECT_NEAR(ge.logdet, ld, 1e-10 * std::max(1.0, std::fabs(ld)));
    EXPECT_LT(fixtures::max_abs_diff(fixtures::multiply(ge.result(), a), fixtures::identity(n)), 1e-10)
        << "n " << n;
  }
}

// Sparse (banded) matrices take the bordering path that skips zero weights.
TEST(DenseKernels, SparseMatrixThroughGeneralizedInverse) {
  const int n = 25;
  Dense a(n);
  for (int i = 1; i <= n; ++i) {
    a(i, i) = 4.0;
    if (i > 1) a(i, i - 1) = a(i - 1, i) = -1.0;
  }
  Smige ge(a);
  ge.run();
  EXPECT_EQ(ge.nsing + ge.nneg, 0);
  EXPECT_LT(fixtures::max_abs_diff(fixtures::multiply(ge.result(), a), fixtures::identity(n)), 1e-12);
  EXPECT_NEAR(ge.logdet, fixtures::cholesky_logdet(a), 1e-11);
}

// Indefinite matrices with known eigenvalues: the negative pivots count the
// negative eigenvalues (inertia), and the inverse is still exact.
TEST(DenseKernels, IndefiniteCountsNegativeEigenvalues) {
  struct Case {
    std::vector<double> lambda;
  };
  const std::vector<Case> cases = {{{-1.0}},
                                   {{2.0, -3.0}},
                                   {{1.0, -1.0, 0.5, -2.0, 3.0}},
                                   {{-0.2, -0.4, -0.8, -1.6, -3.2, -6.4, 1.0, 2.0}}};
  std::uint32_t seed = 7;
  for (const Case& c : cases) {
    const Dense a = fixtures::with_eigenvalues(c.lambda, seed++);
    const int n = a.n;
    const int negatives = static_cast<int>(std::count_if(c.lambda.begin(), c.lambda.end(),
                                                         [](double v) { return v < 0; }));
    double ld = 0.0;
    for (double v : c.lambda) ld += std::log(std::fabs(v));

    Smi smi(a, kSmiGeneralized);
    smi.run();
    EXPECT_EQ(smi.mode, 0);
    const int c_count = smi.negpiv < 0 ? -smi.negpiv - 1 : smi.negpiv;
    EXPECT_EQ(c_count, negatives) << "n " << n;
    EXPECT_NEAR(smi.logdet, ld, 1e-10);
    EXPECT_LT(fixtures::max_abs_diff(fixtures::multiply(smi.result(), a), fixtures::identity(n)), 1e-10);

    Smige ge(a);
    ge.run();
    EXPECT_EQ(ge.nsing, 0);
    EXPECT_EQ(ge.nneg, negatives) << "n " << n;
    EXPECT_NEAR(ge.logdet, ld, 1e-10);
    for (int q = 0; q < negatives; ++q) EXPECT_LT(ge.special[q], 0);
    EXPECT_LT(fixtures::max_abs_diff(fixtures::multiply(ge.result(), a), fixtures::identity(n)), 1e-10);
  }
}

// Singular positive semi-definite matrices B B' of rank k: n - k singular
// rows, a generalized inverse G with A G A = A, and the log-determinant of
// the accepted rows.
TEST(DenseKernels, SingularGramMatrices) {
  struct Case {
    int n, k;
  };
  for (const Case c : {Case{2, 1}, Case{5, 3}, Case{12, 7}, Case{20, 19}}) {
    const Dense a = fixtures::random_gram(c.n, c.k, 0.0, 31 * c.n + c.k);
    const double scale = *std::max_element(a.v.begin(), a.v.end());

    Smi smi(a, kSmiGeneralized);
    smi.run();
    EXPECT_EQ(smi.mode, c.n - c.k) << c.n;
    EXPECT_EQ(smi.order, c.n);
    const Dense g = smi.result();
    EXPECT_LT(fixtures::max_abs_diff(fixtures::multiply(fixtures::multiply(a, g), a), a), 1e-9 * scale)
        << c.n;
    std::vector<int> kept(smi.rowlist.begin() + smi.mode, smi.rowlist.begin() + c.n);
    EXPECT_NEAR(smi.logdet, fixtures::cholesky_logdet(fixtures::submatrix(a, kept)), 1e-8) << c.n;
    for (int u = 0; u < smi.mode; ++u) {  // singular rows and columns are zero
      const int row = smi.rowlist[u];
      for (int j = 1; j <= c.n; ++j) EXPECT_EQ(g(row, j), 0.0);
    }

    Smige ge(a);
    ge.run();
    EXPECT_EQ(ge.nsing, c.n - c.k) << c.n;
    EXPECT_EQ(ge.nneg, 0);
    const Dense h = ge.result();
    EXPECT_LT(fixtures::max_abs_diff(fixtures::multiply(fixtures::multiply(a, h), a), a), 1e-9 * scale)
        << c.n;
    std::vector<int> accepted;
    for (int r = 1; r <= c.n; ++r)
      if (std::find(ge.special.begin(), ge.special.begin() + ge.nsing, r) == ge.special.begin() + ge.nsing)
        accepted.push_back(r);
    EXPECT_NEAR(ge.logdet, fixtures::cholesky_logdet(fixtures::submatrix(a, accepted)), 1e-8) << c.n;
  }
}

// One exact dependence: q7vsmige eliminates upwards, so the topmost row of the
// dependent set is the singular one and the rest is inverted exactly.
TEST(DenseKernels, GeneralizedInverseDropsTopmostDependentRow) {
  // Row 2 = row 3 + row 4 in the matrix B B' below; row 1 is independent.
  const std::vector<std::vector<double>> b = {{1, 0, 0}, {0, 2, 1}, {0, 1, 0}, {0, 1, 1}};
  Dense a(4);
  for (int i = 1; i <= 4; ++i)
    for (int j = 1; j <= 4; ++j)
      for (int q = 0; q < 3; ++q) a(i, j) += b[i - 1][q] * b[j - 1][q];
  Smige ge(a);
  ge.run();
  EXPECT_EQ(ge.nsing, 1);
  EXPECT_EQ(ge.special[0], 2);
  const Dense g = ge.result();
  for (int j = 1; j <= 4; ++j) {
    EXPECT_EQ(g(2, j), 0.0);
    EXPECT_EQ(g(j, 2), 0.0);
  }
  const std::vector<int> rest = {1, 3, 4};
  const Dense sub = fixtures::submatrix(a, rest), gsub = fixtures::submatrix(g, rest);
  EXPECT_LT(fixtures::max_abs_diff(fixtures::multiply(gsub, sub), fixtures::identity(3)), 1e-13);
  EXPECT_NEAR(ge.logdet, fixtures::cholesky_logdet(sub), 1e-13);
}

TEST(DenseKernels, RowExchange) {
  Dense a(5);
  for (int i = 1; i <= 5; ++i)
    for (int j = 1; j <= i; ++j) a(i, j) = a(j, i) = 10 * i + j;
  const std::vector<double> orig = fixtures::pack(a);
  std::vector<double> p = orig;
  q7vsmp(p.data(), 0, 3, 3, 5);
  EXPECT_EQ(p, orig);
  q7vsmp(p.data(), 0, 4, 2, 5);
  // The exchange is the symmetric permutation of rows and columns 2 and 4.
  const int perm[6] = {0, 1, 4, 3, 2, 5};
  const Dense s = fixtures::unpack(p.data(), 5);
  for (int i = 1; i <= 5; ++i)
    for (int j = 1; j <= 5; ++j) EXPECT_EQ(s(i, j), a(perm[i], perm[j])) << i << "," << j;
  q7vsmp(p.data(), 0, 2, 4, 5);
  EXPECT_EQ(p, orig);
  q7vsmp(p.data(), 0, 0, 4, 5);  // a row outside the matrix changes nothing
  q7vsmp(p.data(), 0, 2, 6, 5);
  EXPECT_EQ(p, orig);
}

// Packed positions are 64-bit: row starts of orders beyond 65535 do not wrap.
TEST(DenseKernels, PackedIndexIs64Bit) {
  EXPECT_EQ(packed::row_start(65537), std::int64_t{65537} * 65536 / 2);
  // The bordered matrix of q7vsmisg for n = 40000 has n(2n+1) places.
  const std::int64_t n = 40000;
  EXPECT_EQ(packed::row_start(2 * n + 1), n * (2 * n + 1));
}

// The blocked updates take columns in passes of 256, pivots in batches of 64,
// rows in fours and the rows of x in passes of 256; with registers of eight
// doubles, columns in strips of 16 and panels of 1,024, rows in groups of
// eight and pivots (rows of x) in passes of 64, and fewer than eight pivots
// as before. On sizes that cross each of these, with zero multipliers
// (single ones and whole groups of four and of eight), they leave what the
// plain loops leave in the same order of terms, exactly, with and without
// the wider vector registers.
TEST(DenseTail, BlockedUpdatesAreThePlainLoops) {
  std::mt19937 gen(5);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  auto multiplier = [&](std::int64_t k) {
    return k % 7 == 3 || (k / 4) % 9 == 5 || (k / 8) % 11 == 7 ? 0.0 : u(gen);
  };
  struct Rows {
    std::int64_t n, rlo, rhi, plo;  // triangle order, updated rows, first pivot (the last is n)
  };
  struct Sums {
    std::int64_t nr, ns, len;
  };
  for (bool wide : {true, false}) {
    const bool before = dense_tail::wide_kernels(wide);
    for (const Rows& c : {Rows{40, 3, 30, 31}, Rows{330, 2, 263, 264}, Rows{300, 250, 258, 259},
                          Rows{1100, 2, 1040, 1041}, Rows{60, 2, 50, 54}}) {
      SCOPED_TRACE("order " + std::to_string(c.n) + ", rows " + std::to_string(c.rlo) + ".." + std::to_string(c.rhi));
      std::vector<double> a(std::size_t(c.n * (c.n + 1) / 2));
      for (double& v : a) v = u(gen);
      const std::int64_t np = c.n - c.plo + 1, ldf = c.rhi + 3;
      std::vector<double> f(std::size_t(np * ldf));
      for (std::size_t k = 0; k < f.size(); ++k) f[k] = multiplier(std::int64_t(k));
      std::vector<double> want = a;
      for (std::int64_t K = c.n; K >= c.plo; --K)
        for (std::int64_t i = c.rlo; i <= c.rhi; ++i) {
          const double m = f[std::size_t((c.n - K) * ldf + i - 1)];
          if (m == 0.0) continue;
          for (std::int64_t j = 1; j <= i; ++j) want[std::size_t(packed::pos(i, j))] -= m * a[std::size_t(packed::pos(K, j))];
        }
      dense_tail::eliminate_rows(a.data(), c.rlo, c.rhi, c.plo, c.n, f.data(), ldf);
      ASSERT_EQ(a.size(), want.size());
      for (std::size_t k = 0; k < a.size(); ++k) ASSERT_EQ(a[k], want[k]) << "element " << k;
    }
    for (const Sums& c : {Sums{3, 20, 30}, Sums{11, 300, 530}, Sums{4, 257, 256}, Sums{13, 70, 1030},
                          Sums{5, 6, 40}}) {
      SCOPED_TRACE("vectors " + std::to_string(c.nr) + ", rows of x " + std::to_string(c.ns) + ", length " +
                   std::to_string(c.len));
      const std::int64_t ldy = c.len + 2, ldw = c.ns + 1, ldx = c.len + 5;
      std::vector<double> y(std::size_t(c.nr * ldy)), w(std::size_t(c.nr * ldw)), x(std::size_t(c.ns * ldx));
      for (double& v : y) v = u(gen);
      for (double& v : x) v = u(gen);
      for (std::int64_t r = 0; r < c.nr; ++r)
        for (std::int64_t s = 0; s < c.ns; ++s) w[std::size_t(r * ldw + s)] = multiplier(s + (r / 4) * 3);
      std::vector<double> want = y;
      for (std::int64_t r = 0; r < c.nr; ++r)
        for (std::int64_t s = 0; s < c.ns; ++s) {
          const double m = w[std::size_t(r * ldw + s)];
          if (m == 0.0) continue;
          for (std::int64_t t = 0; t < c.len; ++t) want[std::size_t(r * ldy + t)] -= m * x[std::size_t(s * ldx + t)];
        }
      dense_tail::subtract_combinations(y.data(), ldy, c.nr, w.data(), ldw, x.data(), ldx, c.ns, c.len);
      for (std::size_t k = 0; k < y.size(); ++k) ASSERT_EQ(y[k], want[k]) << "element " << k;
    }
    dense_tail::wide_kernels(before);
  }
}

// The updates by many pivots through the BLAS: against the plain loops to
// rounding, on bands of rows below, at and above the 128 rows of one product,
// rows past its 512 columns, and pivot counts from two to past a batch of 64,
// with zero multipliers; a single pivot stays with the built-in kernel,
// exactly.
TEST(DenseTail, BlasUpdatesMatchThePlainLoops) {
  std::mt19937 gen(6);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  struct Rows {
    std::int64_t n, rlo, rhi, plo;
  };
  const bool before = dense_tail::blas_kernels(true);
  for (const Rows& c : {Rows{40, 2, 30, 39}, Rows{200, 2, 128, 129}, Rows{300, 2, 129, 280}, Rows{400, 20, 330, 331},
                        Rows{150, 3, 100, 150}, Rows{600, 2, 530, 560}}) {
    SCOPED_TRACE("order " + std::to_string(c.n) + ", rows " + std::to_string(c.rlo) + ".." + std::to_string(c.rhi) +
                 ", pivots " + std::to_string(c.plo) + ".." + std::to_string(c.n));
    std::vector<double> a(std::size_t(c.n * (c.n + 1) / 2));
    for (double& v : a) v = u(gen);
    const std::int64_t np = c.n - c.plo + 1, ldf = c.rhi + 3;
    std::vector<double> f(std::size_t(np * ldf));
    for (std::size_t k = 0; k < f.size(); ++k) f[k] = k % 5 == 2 ? 0.0 : u(gen);
    std::vector<double> want = a;
    for (std::int64_t K = c.n; K >= c.plo; --K)
      for (std::int64_t i = c.rlo; i <= c.rhi; ++i) {
        const double m = f[std::size_t((c.n - K) * ldf + i - 1)];
        for (std::int64_t j = 1; j <= i; ++j) want[std::size_t(packed::pos(i, j))] -= m * a[std::size_t(packed::pos(K, j))];
      }
    std::vector<double> got = a;
    dense_tail::eliminate_rows(got.data(), c.rlo, c.rhi, c.plo, c.n, f.data(), ldf);
    for (std::size_t k = 0; k < a.size(); ++k) {
      // Rows outside the band and the pivot rows are left as they were.
      if (want[k] == a[k]) {
        ASSERT_EQ(got[k], a[k]) << "element " << k;
      } else {
        ASSERT_NEAR(got[k], want[k], 1e-12 * double(np)) << "element " << k;
      }
    }
  }
  // One pivot: the built-in kernel, the plain loops exactly.
  {
    const std::int64_t n = 50;
    std::vector<double> a(std::size_t(n * (n + 1) / 2));
    for (double& v : a) v = u(gen);
    std::vector<double> f(static_cast<std::size_t>(n));
    for (double& v : f) v = u(gen);
    std::vector<double> want = a;
    for (std::int64_t i = 2; i < n; ++i)
      for (std::int64_t j = 1; j <= i; ++j)
        want[std::size_t(packed::pos(i, j))] -= f[std::size_t(i - 1)] * a[std::size_t(packed::pos(n, j))];
    dense_tail::eliminate_rows(a.data(), 2, n - 1, n, n, f.data(), n);
    for (std::size_t k = 0; k < a.size(); ++k) ASSERT_EQ(a[k], want[k]) << "element " << k;
  }
  dense_tail::blas_kernels(before);
}

// The small Cholesky factor and its solves against the dense reference: L L'
// is the matrix (its strict upper triangle untouched) and the solve is the
// dense solve; a row that is a combination of the rows before it is
// reported, the rows before it factored; and the test is the same whatever
// the rows' scales (row and column 3 by 2^-60: the factor exactly scaled,
// the report unchanged).
TEST(SmallCholesky, FactorAndSolveInAnyScaleOfTheRows) {
  struct Case {
    const char* what;
    double scale;
    bool dependent;
  };
  const Dense plain = fixtures::random_gram(5, 5, 0.0, 7);
  Dense L0 = plain;
  ASSERT_EQ(linalg::cholesky_factor(L0.v.data(), 5, 1e-12), -1);
  for (const Case& c : {Case{"positive definite", 1.0, false}, Case{"scaled", std::ldexp(1.0, -60), false},
                        Case{"row 3 a combination", 1.0, true}, Case{"scaled combination", std::ldexp(1.0, -60), true}}) {
    SCOPED_TRACE(c.what);
    Dense a = plain;
    if (c.dependent) {
      for (int j = 1; j <= 5; ++j)
        if (j != 3) a(3, j) = a(j, 3) = 0.5 * a(1, j) - 0.25 * a(2, j);
      a(3, 3) = 0.5 * a(1, 3) - 0.25 * a(2, 3);
    }
    for (int j = 1; j <= 5; ++j) {
      a(3, j) *= c.scale;
      a(j, 3) *= c.scale;
    }
    Dense L = a;
    for (int i = 1; i <= 5; ++i)
      for (int j = i + 1; j <= 5; ++j) L(i, j) = -7.0;
    const long bad = linalg::cholesky_factor(L.v.data(), 5, 1e-12);
    EXPECT_EQ(bad, c.dependent ? 2 : -1);
    for (int i = 1; i <= 5; ++i)
      for (int j = i + 1; j <= 5; ++j) EXPECT_EQ(L(i, j), -7.0);
    if (bad >= 0) continue;
    Dense LLt(5);
    for (int i = 1; i <= 5; ++i)
      for (int j = 1; j <= 5; ++j)
        for (int k = 1; k <= std::min(i, j); ++k) LLt(i, j) += L(i, k) * L(j, k);
    for (int i = 1; i <= 5; ++i)
      for (int j = 1; j <= 5; ++j) EXPECT_NEAR(LLt(i, j), a(i, j), 1e-13 * std::sqrt(std::fabs(a(i, i) * a(j, j))));
    for (int i = 1; i <= 5; ++i)
      for (int j = 1; j <= i; ++j) EXPECT_EQ(L(i, j), L0(i, j) * (i == 3 ? c.scale : 1.0));
    std::vector<double> b{1.0, -2.0, 0.5, 3.0, -1.0};
    const std::vector<double> x = fixtures::lu_solve(a, b).x;
    linalg::cholesky_solve(L.v.data(), 5, b.data());
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(b[size_t(i)], x[size_t(i)], 1e-10 * std::fabs(x[size_t(i)]));
  }
}

// The pivot test is a share of the row's diagonal: [1, r; r, 1] with
// 1 - r^2 = 1e-10 has its second pivot 1e-10 of its diagonal, reported
// at a share of 1e-9 and not at 1e-11; a row whose diagonal is 0 is
// reported at any share.
TEST(SmallCholesky, PivotShareOfTheDiagonal) {
  struct Case {
    double d2, tol;
    long bad;
  };
  const double r = std::sqrt(1.0 - 1e-10);
  for (const Case& c : {Case{1.0, 1e-9, 1}, Case{1.0, 1e-11, -1}, Case{0.0, 0.0, 1}}) {
    std::vector<double> a{1.0, 0.0, c.d2 == 0.0 ? 0.0 : r, c.d2};
    EXPECT_EQ(linalg::cholesky_factor(a.data(), 2, c.tol), c.bad) << c.d2 << " " << c.tol;
  }
}
