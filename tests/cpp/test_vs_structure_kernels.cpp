// Packed-matrix kernels of the structure forms against dense products and
// inverses computed in the test.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/varstruct/structure_kernels.h"
#include "fixtures.h"

using fixtures::Dense;

namespace {

// Square array (by columns) of a dense matrix, and back.
std::vector<double> by_columns(const Dense& a) {
  // Element (r, c) counts from 1 and goes to (c - 1) * n + r - 1, so with n = 3 element (2, 3)
  // lands at index 7. The cast comes first so that n * n is not multiplied as int.
  std::vector<double> s(static_cast<std::size_t>(a.n) * a.n);
  for (int c = 1; c <= a.n; ++c)
    for (int r = 1; r <= a.n; ++r) s[static_cast<std::size_t>(c - 1) * a.n + r - 1] = a(r, c);
  return s;
}
Dense from_columns(const std::vector<double>& s, int n) {
  Dense a(n);
  for (int c = 1; c <= n; ++c)
    for (int r = 1; r <= n; ++r) a(r, c) = s[static_cast<std::size_t>(c - 1) * n + r - 1];
  return a;
}
// Elements above the diagonal of a are ignored, not averaged. That lets an unsymmetric product be
// compared with a kernel that only fills a packed lower triangle.
Dense lower_of(const Dense& a) {  // symmetric matrix from a's lower triangle
  Dense s(a.n);
  for (int i = 1; i <= a.n; ++i)
    for (int j = 1; j <= i; ++j) s(i, j) = s(j, i) = a(i, j);
  return s;
}
// The factor f applies to b alone. Both matrices must have the same order, because the loop runs
// over a's elements and indexes b with them.
Dense add(const Dense& a, const Dense& b, double f = 1.0) {
  Dense c(a.n);
  for (std::size_t q = 0; q < a.v.size(); ++q) c.v[q] = a.v[q] + f * b.v[q];
  return c;
}
Dense transpose(const Dense& a) {
  Dense t(a.n);
  for (int i = 1; i <= a.n; ++i)
    for (int j = 1; j <= a.n; ++j) t(i, j) = a(j, i);
  return t;
}
// The result is not symmetric, so a kernel that read R by rows instead of by columns would give a
// visibly different product.
Dense random_square(int n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Dense a(n);
  for (double& x : a.v) x = u(gen);
  return a;
}
// Symmetric matrix with some exact zeros, as the sparse structure forms have.
Dense sparse_symmetric(int n, std::uint32_t seed) {
  Dense a = fixtures::random_gram(n, 2, 0.5, seed);
  // The rule (i + 2j) % 3 == 0 holds exactly when i - j is a multiple of 3. For n = 6 it clears
  // (4,1), (5,2) and (6,3); for n below 4 it clears nothing. The diagonal is left alone because j
  // stops before i.
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j < i; ++j)
      if ((i + 2 * j) % 3 == 0) a(i, j) = a(j, i) = 0.0;
  return a;
}

}  // namespace

TEST(VsKernels, TraceOfPackedProduct) {
  const Dense a = sparse_symmetric(6, 1), b = fixtures::random_gram(6, 6, 0.1, 2);
  const std::vector<double> pa = fixtures::pack(a), pb = fixtures::pack(b);
  const Dense ab = fixtures::multiply(a, b);
  double expect = 0.0;
  for (int i = 1; i <= 6; ++i) expect += ab(i, i);
  EXPECT_NEAR(q7vvtr(pa.data(), pb.data(), 6), expect, 1e-12);
  const std::vector<double> id = fixtures::pack(fixtures::identity(5));
  EXPECT_DOUBLE_EQ(q7vvtr(id.data(), id.data(), 5), 5.0);
  EXPECT_EQ(q7vvtr(id.data(), id.data(), 0), 0.0);
}

TEST(VsKernels, ProductsAgainstDense) {
  // Orders 1 and 2 are the edge cases without cleared elements; 5 and 9 contain zeros in A. Adding
  // n to the seeds gives each order its own matrices.
  for (int n : {1, 2, 5, 9}) {
    const Dense a = sparse_symmetric(n, 10 + n), b = fixtures::random_gram(n, n, 0.2, 20 + n);
    const Dense r = random_square(n, 30 + n);
    const std::vector<double> pa = fixtures::pack(a), pb = fixtures::pack(b);

    // C is filled with rubbish first: every element must be written.
    std::vector<double> c(static_cast<std::size_t>(n) * n, 77.0);
    q7vvab(c.data(), pa.data(), pb.data(), n);
    EXPECT_LT(fixtures::max_abs_diff(from_columns(c, n), fixtures::multiply(a, b)), 1e-12) << n;

    // The scratch square starts at 3.0 instead of 0, so a kernel that relied on cleared scratch
    // would fail here.
    std::vector<double> cp(pa.size(), 55.0), scratch(static_cast<std::size_t>(n) * n, 3.0);
    q7vvaa(cp.data(), pa.data(), pb.data(), scratch.data(), n);
    // A B A is symmetric when A and B are, which is why a packed triangle can hold the whole
    // result.
    const Dense aba = fixtures::multiply(fixtures::multiply(a, b), a);
    EXPECT_LT(fixtures::max_abs_diff(fixtures::unpack(cp.data(), n), lower_of(aba)), 1e-12) << n;

    const Dense p0 = fixtures::random_gram(n, 2, 1.0, 40 + n);
    std::vector<double> pp = fixtures::pack(p0);
    const std::vector<double> rs = by_columns(r);
    // This kernel accumulates: pp starts as P0 and must end as P0 + 0.75 (R A + (R A)'), so the
    // old contents count, unlike in the two products above.
    q7vvas(pp.data(), 0.75, pa.data(), rs.data(), n);
    const Dense ra = fixtures::multiply(r, a);
    const Dense expect_as = add(p0, add(ra, transpose(ra)), 0.75);
    EXPECT_LT(fixtures::max_abs_diff(fixtures::unpack(pp.data(), n), lower_of(expect_as)), 1e-12) << n;

    std::vector<double> pt = fixtures::pack(p0);
    // Here only R A is added, without its transpose. R A is not symmetric, so the expected matrix
    // is cut to its lower triangle before the comparison.
    q7vvast(pt.data(), -1.5, pa.data(), rs.data(), n);
    EXPECT_LT(fixtures::max_abs_diff(fixtures::unpack(pt.data(), n), lower_of(add(p0, ra, -1.5))), 1e-12) << n;
  }
}

TEST(VsKernels, OffDiagonalPatternAndSkipThresholds) {
  // A with a single element a(2,1) = 1 and B = I: ones at (1,2) and (2,1).
  std::vector<double> a = {0.0, 1.0, 0.0};
  const std::vector<double> id = fixtures::pack(fixtures::identity(2));
  std::vector<double> c(4, 9.0);
  q7vvab(c.data(), a.data(), id.data(), 2);
  EXPECT_EQ(c, (std::vector<double>{0.0, 1.0, 1.0, 0.0}));

  // 5e-13 is below both thresholds; 9.9999999e-13 only below 1e-12.
  for (double tiny : {5e-13, 9.9999999e-13}) {
    // The expectation follows the constant from the header, so the two values of tiny fall on
    // either side of it as long as it lies between them.
    const bool used_single = tiny >= kSkipSingle;
    a = {0.0, tiny, 0.0};
    q7vvab(c.data(), a.data(), id.data(), 2);
    EXPECT_EQ(c[1], used_single ? tiny : 0.0) << tiny;
    std::vector<double> p(3, 0.0);
    const std::vector<double> r = {1.0, 0.0, 0.0, 1.0};
    q7vvast(p.data(), 1.0, a.data(), r.data(), 2);
    EXPECT_EQ(p[1], 0.0) << tiny;
    // A B A with A = (tiny off-diagonal) + I: the tiny element enters the
    // first product (when above the single threshold) but not the second.
    a = {1.0, tiny, 1.0};
    std::vector<double> cp(3, 0.0), s(4, 0.0);
    // Exact arithmetic would give 1 * tiny + tiny * 1 = 2 * tiny off the diagonal. Expecting a
    // single tiny shows that just one of the two products took the element in.
    q7vvaa(cp.data(), a.data(), id.data(), s.data(), 2);
    EXPECT_EQ(cp[1], used_single ? tiny : 0.0) << tiny;
  }
}

TEST(VsKernels, FactorRebuildAndInverse) {
  const int n = 6;
  std::mt19937 gen(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Dense L = fixtures::identity(n), D(n);
  std::vector<double> factor;
  for (int i = 1; i <= n; ++i) {
    for (int j = 1; j < i; ++j) L(i, j) = u(gen);
    // The pivots are 1.5, 2.5, -3.5, 4.5, 5.5, -6.5, so V is indefinite and the log determinant
    // has to use absolute values.
    D(i, i) = (i % 3 == 0 ? -1.0 : 1.0) * (0.5 + i);
    // The factor is packed by rows with D in the diagonal places; the unit diagonal of L is
    // implied and not stored.
    for (int j = 1; j < i; ++j) factor.push_back(L(i, j));
    factor.push_back(D(i, i));
  }
  const Dense V = fixtures::multiply(fixtures::multiply(L, D), transpose(L));

  std::vector<double> rebuilt = factor;
  q7vldl(rebuilt.data(), n);
  EXPECT_LT(fixtures::max_abs_diff(fixtures::unpack(rebuilt.data(), n), V), 1e-12);

  std::vector<double> inv = factor;
  double logdet = 0.0;
  // The order matters: q7vldi replaces the factor by L^-1 and D^-1 in place, and q7vudu then
  // multiplies these out to V^-1 = L^-T D^-1 L^-1.
  q7vldi(inv.data(), logdet, n);
  q7vudu(inv.data(), n);
  double expect_ld = 0.0;
  for (int i = 1; i <= n; ++i) expect_ld += std::log(std::fabs(D(i, i)));
  EXPECT_NEAR(logdet, expect_ld, 1e-12);
  EXPECT_LT(fixtures::max_abs_diff(fixtures::multiply(fixtures::unpack(inv.data(), n), V),
                                   fixtures::identity(n)),
            1e-10);

  // A vanishing pivot stays and adds nothing: D = diag(4, 0, 2).
  std::vector<double> sing = {4.0, 0.3, 0.0, -0.2, 0.5, 2.0};
  // logdet still holds the value of the previous factor. Expecting log 4 + log 2 = log 8 shows
  // that the kernel sets it afresh instead of adding to it.
  q7vldi(sing.data(), logdet, 3);
  EXPECT_NEAR(logdet, std::log(8.0), 1e-15);
  EXPECT_EQ(sing[2], 0.0);
  EXPECT_EQ(sing[0], 0.25);
  EXPECT_EQ(sing[5], 0.5);
  // L^-1 of the unit factor: (2,1) -> -0.3, (3,2) -> -0.5, (3,1) -> 0.3*0.5 + 0.2.
  EXPECT_DOUBLE_EQ(sing[1], -0.3);
  EXPECT_DOUBLE_EQ(sing[4], -0.5);
  EXPECT_DOUBLE_EQ(sing[3], 0.35);
}

TEST(VsKernels, TridiagonalToeplitzInverse) {
  std::vector<double> p(3);
  // The matrix [2 1; 1 2] has determinant 3, so its inverse is [2 -1; -1 2] / 3.
  q7vvma(2.0, 1.0, p.data(), 2);
  EXPECT_NEAR(p[0], 2.0 / 3, 1e-15);
  EXPECT_NEAR(p[1], -1.0 / 3, 1e-15);
  EXPECT_NEAR(p[2], 2.0 / 3, 1e-15);

  struct Case {
    int n;
    double a, b;
  };
  // Order 1 must ignore b, and b = 0 must give a diagonal inverse. With a = 1, b = -0.6 and n = 8
  // the smallest eigenvalue, 1 - 1.2 cos(20 degrees), is about -0.13, so the matrix need not be
  // positive definite.
  for (const Case& k : {Case{1, 3.0, 0.7}, Case{3, 1.25, -0.5}, Case{7, 1.0, 0.45},
                        Case{8, 1.0, -0.6}, Case{5, 2.0, 0.0}}) {
    Dense t(k.n);
    for (int i = 1; i <= k.n; ++i) {
      t(i, i) = k.a;
      if (i > 1) t(i, i - 1) = t(i - 1, i) = k.b;
    }
    std::vector<double> inv(static_cast<std::size_t>(k.n) * (k.n + 1) / 2, 9.0);
    q7vvma(k.a, k.b, inv.data(), k.n);
    EXPECT_LT(fixtures::max_abs_diff(fixtures::multiply(fixtures::unpack(inv.data(), k.n), t),
                                     fixtures::identity(k.n)),
              1e-12)
        << k.n;
  }

  // A long MA(1)-type matrix whose recurrence overflows: T M = I still holds.
  const int n = 1500;
  // These are 1 + 0.5^2 and -0.5. One solution of the matching three-term recurrence grows like
  // 2^i, and 2^1500 lies far beyond the largest double, near 2^1024.
  const double a = 1.25, b = -0.5;
  std::vector<double> inv(static_cast<std::size_t>(n) * (n + 1) / 2);
  q7vvma(a, b, inv.data(), n);
  auto M = [&](int i, int j) { return i >= j ? inv[std::size_t(i) * (i - 1) / 2 + j - 1] : inv[std::size_t(j) * (j - 1) / 2 + i - 1]; };
  double worst = 0.0;
  // Each row of T M needs only three rows of M, so two rows at either end and one in the middle
  // are checked against all columns.
  for (int i : {1, 2, 750, 1499, 1500})
    for (int j = 1; j <= n; ++j) {
      double s = a * M(i, j);
      if (i > 1) s += b * M(i - 1, j);
      if (i < n) s += b * M(i + 1, j);
      worst = std::fmax(worst, std::fabs(s - (i == j ? 1.0 : 0.0)));
    }
  EXPECT_LT(worst, 1e-10);
}

TEST(VsKernels, PushOfAScalarPair) {
  std::vector<double> w(100, 0.0);
  std::int64_t rec[6] = {9, 9, 9, 9, 9, 9};
  std::int64_t top = 100;
  // The stack grows downward: 2.5 goes to the last word and 0.4 below it. The triples hold
  // positions counted from 1 (100 and 99), while top ends as the number of words still free.
  q7vva0(rec, w.data(), top, 2.5, 0.4);
  EXPECT_EQ(top, 98);
  EXPECT_EQ(w[99], 2.5);
  EXPECT_EQ(w[98], 0.4);
  EXPECT_EQ(std::vector<std::int64_t>(rec, rec + 6), (std::vector<std::int64_t>{0, 0, 100, 0, 0, 99}));
}
