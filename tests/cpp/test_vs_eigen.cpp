// The symmetric eigen solver against Jacobi rotations and matrices of known
// spectrum built in the test, with repeated eigenvalues among them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/varstruct/eigen.h"
#include "eigen_reference.h"
#include "fixtures.h"

using fixtures::Dense;

namespace {

constexpr double kPad = 12345.0;  // rows beyond n in a leading dimension above n
const double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Decomp {
  int ifault = -1;
  int n = 0, mm = 0;
  std::vector<double> w;
  std::vector<std::vector<double>> vec, z;  // unit and scaled eigenvectors
  std::vector<double> d, e;
  bool padding_kept = true;
};

// q7vvev on the lower triangle of a; the strict upper triangle holds NaN to
// show that it is not read.
Decomp eigen(const Dense& a, int m, int extra_ld = 0) {
  const int n = a.n, ld = n + extra_ld, mm = std::abs(m);
  std::vector<double> A(static_cast<size_t>(ld) * n, kPad), Z(static_cast<size_t>(ld) * (mm > 0 ? mm : 1), kPad);
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= n; ++i) A[static_cast<size_t>(j - 1) * ld + i - 1] = i >= j ? a(i, j) : kNaN;
  Decomp r;
  r.n = n;
  r.mm = mm;
  r.w.assign(static_cast<size_t>(n), kNaN);
  r.d.assign(static_cast<size_t>(n), kNaN);
  r.e.assign(static_cast<size_t>(n) + 1, kNaN);
  std::vector<double> w1(static_cast<size_t>(n)), w2(static_cast<size_t>(n));
  q7vvev(n, ld, m, A.data(), r.w.data(), Z.data(), r.d.data(), r.e.data(), w1.data(), w2.data(), r.ifault);
  for (int j = 1; j <= mm; ++j) {
    std::vector<double> v, s;
    for (int i = 1; i <= n; ++i) {
      v.push_back(A[static_cast<size_t>(j - 1) * ld + i - 1]);
      s.push_back(Z[static_cast<size_t>(j - 1) * ld + i - 1]);
    }
    for (int i = n + 1; i <= ld; ++i)
      r.padding_kept = r.padding_kept && A[static_cast<size_t>(j - 1) * ld + i - 1] == kPad &&
                       Z[static_cast<size_t>(j - 1) * ld + i - 1] == kPad;
    r.vec.push_back(v);
    r.z.push_back(s);
  }
  return r;
}

double max_abs(const Dense& a) {
  double m = 0.0;
  for (double x : a.v) m = std::fmax(m, std::fabs(x));
  return m;
}

// Definition checks: eigenvalues sorted as asked, unit vectors orthonormal to
// 1e-12, A v = lambda v to 1e-10 relative to the largest element of A, the
// scaled vectors v sqrt|lambda|, and the sign rule (a vector with at most
// floor(n/2) components >= 0 is negated, which leaves at least n/2).
void expect_decomposition(const Dense& a, const Decomp& r, bool descending, const std::string& what) {
  SCOPED_TRACE(what);
  ASSERT_EQ(r.ifault, 0);
  const int n = r.n;
  for (int i = 1; i < n; ++i) {
    if (descending) EXPECT_GE(r.w[i - 1], r.w[i]);
    else EXPECT_LE(r.w[i - 1], r.w[i]);
  }
  const double scale = std::fmax(max_abs(a), 1e-300);
  double orth = 0.0, resid = 0.0, zerr = 0.0;
  for (int j = 0; j < r.mm; ++j) {
    for (int k = 0; k <= j; ++k) {
      double dot = 0.0;
      for (int i = 0; i < n; ++i) dot += r.vec[j][i] * r.vec[k][i];
      orth = std::fmax(orth, std::fabs(dot - (j == k ? 1.0 : 0.0)));
    }
    for (int i = 1; i <= n; ++i) {
      double av = 0.0;
      for (int c = 1; c <= n; ++c) av += a(i, c) * r.vec[j][c - 1];
      resid = std::fmax(resid, std::fabs(av - r.w[j] * r.vec[j][i - 1]) / scale);
      zerr = std::fmax(zerr, std::fabs(r.z[j][i - 1] - r.vec[j][i - 1] * std::sqrt(std::fabs(r.w[j]))));
    }
    int nonneg = 0;
    for (double x : r.vec[j]) nonneg += x >= 0;
    EXPECT_GE(2 * nonneg, n) << "vector " << j + 1;
  }
  EXPECT_LE(orth, 1e-12);
  EXPECT_LE(resid, 1e-10);
  EXPECT_LE(zerr, 1e-15 * std::sqrt(scale) * 4);
  EXPECT_TRUE(r.padding_kept);
}

// Eigenvalues against a reference (ascending), to 1e-12 relative to the
// largest in magnitude; the first |m| only when m is negative.
void expect_values(const Decomp& r, std::vector<double> ref, bool descending) {
  double big = 1e-300;
  for (double x : ref) big = std::fmax(big, std::fabs(x));
  if (descending) std::reverse(ref.begin(), ref.end());
  for (size_t i = 0; i < ref.size(); ++i) EXPECT_NEAR(r.w[i], ref[i], 1e-12 * big) << "eigenvalue " << i + 1;
}

Dense random_symmetric(int n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> unif(-1.0, 1.0);
  Dense a(n);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= i; ++j) a(i, j) = a(j, i) = unif(gen);
  return a;
}

Dense diagonal(const std::vector<double>& v) {
  Dense a(static_cast<int>(v.size()));
  for (int i = 1; i <= a.n; ++i) a(i, i) = v[static_cast<size_t>(i - 1)];
  return a;
}

}  // namespace

TEST(EigenSolver, RandomSymmetricMatricesAgainstJacobi) {
  // Elements uniform on (-1, 1) against Jacobi rotations; at order 200 a
  // random orthogonal similarity of a random spectrum, whose eigenvalues are
  // known.
  for (int n : {1, 2, 3, 7, 50, 200}) {
    Dense a;
    std::vector<double> ref;
    if (n <= 50) {
      a = random_symmetric(n, 100u + static_cast<std::uint32_t>(n));
      ref = fixtures::jacobi_eigen(a).values;
    } else {
      std::mt19937 gen(17);
      std::uniform_real_distribution<double> unif(-3.0, 3.0);
      for (int i = 0; i < n; ++i) ref.push_back(unif(gen));
      a = fixtures::with_eigenvalues(ref, 18);
      std::sort(ref.begin(), ref.end());
    }
    const Decomp all = eigen(a, n);
    expect_decomposition(a, all, true, "order " + std::to_string(n) + ", descending");
    expect_values(all, ref, true);
    // The three smallest, ascending, with a leading dimension above n.
    const int k = std::min(n, 3);
    const Decomp few = eigen(a, -k, 2);
    expect_decomposition(a, few, false, "order " + std::to_string(n) + ", ascending");
    expect_values(few, ref, false);
  }
}

TEST(EigenSolver, RepeatedEigenvaluesGiveOrthonormalVectors) {
  struct Case {
    std::string what;
    std::vector<double> lambda;
  };
  std::vector<Case> cases = {
      {"order 2, equal", {1.5, 1.5}},
      {"order 3, a double root", {2, 2, -1}},
      {"order 7, triple and double roots", {3, 3, 3, 1, 1, -2, 0}},
  };
  std::vector<double> l50, l200;
  for (int i = 0; i < 50; ++i) l50.push_back(i < 20 ? 1.0 : i < 45 ? 2.0 : 5.0);
  for (int i = 0; i < 200; ++i) l200.push_back(i < 60 ? -1.0 : i < 100 ? 0.0 : 4.0);
  cases.push_back({"order 50, roots of multiplicity 20, 25, 5", l50});
  cases.push_back({"order 200, roots of multiplicity 60, 40, 100", l200});
  for (const Case& c : cases) {
    const int n = static_cast<int>(c.lambda.size());
    const Dense a = fixtures::with_eigenvalues(c.lambda, 7u + static_cast<std::uint32_t>(n));
    std::vector<double> ref = c.lambda;
    std::sort(ref.begin(), ref.end());
    const Decomp r = eigen(a, n);
    expect_decomposition(a, r, true, c.what);
    expect_values(r, ref, true);
  }
  // Exactly repeated roots that leave the tridiagonal form split: the
  // identity, the matrix of ones (0 six times) and two equal diagonal blocks.
  Dense ones(7);
  for (double& x : ones.v) x = 1.0;
  Dense blocks(6);
  const double blk[3][3] = {{2, 1, 0.5}, {1, 3, -1}, {0.5, -1, 1}};
  for (int b = 0; b < 2; ++b)
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) blocks(3 * b + i + 1, 3 * b + j + 1) = blk[i][j];
  const std::vector<std::pair<std::string, Dense>> exact = {
      {"identity of order 9", fixtures::identity(9)}, {"ones of order 7", ones}, {"two equal blocks", blocks}};
  for (const auto& [what, a] : exact) {
    const Decomp r = eigen(a, a.n);
    expect_decomposition(a, r, true, what);
    expect_values(r, fixtures::jacobi_eigen(a).values, true);
  }
}

TEST(EigenSolver, SmallOrdersAndAlreadyReducedColumns) {
  // Order 1: the element, a unit vector and sqrt|a|.
  for (double x : {4.0, -9.0, 0.0}) {
    Dense a(1);
    a(1, 1) = x;
    const Decomp r = eigen(a, 1);
    ASSERT_EQ(r.ifault, 0);
    EXPECT_EQ(r.w[0], x);
    EXPECT_EQ(r.vec[0][0], 1.0);
    EXPECT_EQ(r.z[0][0], std::sqrt(std::fabs(x)));
  }
  // Diagonal matrices (nothing to reduce, or a zero off-diagonal of order 2):
  // the sorted diagonal and coordinate vectors.
  for (const std::vector<double>& v : std::vector<std::vector<double>>{{3, -1}, {1, 5, -2, 5}, {0, 0, 0}}) {
    const Dense a = diagonal(v);
    const Decomp r = eigen(a, a.n);
    expect_decomposition(a, r, true, "diagonal of order " + std::to_string(a.n));
    std::vector<double> ref = v;
    std::sort(ref.begin(), ref.end());
    expect_values(r, ref, true);
  }
  // Columns already zero below the diagonal among others that are not, and a
  // column whose element next to the diagonal is zero while those below are
  // not.
  Dense a(5);
  const double lower[5][5] = {{2, 0, 0, 0, 0}, {0, 1, 0, 0, 0}, {0, 0.5, 3, 0, 0}, {0, -1, 0, 1, 0}, {0, 2, 0.25, 1, -1}};
  for (int i = 1; i <= 5; ++i)
    for (int j = 1; j <= i; ++j) a(i, j) = a(j, i) = lower[i - 1][j - 1];
  Dense b = random_symmetric(6, 9);
  b(2, 1) = b(1, 2) = 0.0;
  b(4, 3) = b(3, 4) = 0.0;
  for (const Dense* m : {&a, &b}) {
    const Decomp r = eigen(*m, m->n);
    expect_decomposition(*m, r, true, "order " + std::to_string(m->n) + " with reduced columns");
    expect_values(r, fixtures::jacobi_eigen(*m).values, true);
  }
}

TEST(EigenSolver, TridiagonalFormIsSimilarAndScaleFree) {
  // d and e hold an orthogonally similar matrix: same trace and Frobenius norm.
  const Dense a = random_symmetric(12, 31);
  const Decomp r = eigen(a, 0);
  ASSERT_EQ(r.ifault, 0);
  double tr = 0.0, tt = 0.0, fa = 0.0, ft = 0.0;
  for (int i = 1; i <= a.n; ++i) {
    tr += a(i, i);
    tt += r.d[i - 1];
    ft += r.d[i - 1] * r.d[i - 1] + 2 * r.e[i - 1] * r.e[i - 1];
  }
  for (double x : a.v) fa += x * x;
  EXPECT_EQ(r.e[0], 0.0);
  EXPECT_NEAR(tt, tr, 1e-13);
  EXPECT_NEAR(ft, fa, 1e-12 * fa);
  // Matrices scaled far up and down give the scaled eigenvalues and the same
  // vectors, with nothing overflowing or underflowing on the way.
  for (double s : {1e150, 1e-150}) {
    Dense b = a;
    for (double& x : b.v) x *= s;
    const Decomp rb = eigen(b, b.n);
    expect_decomposition(b, rb, true, "scaled by " + std::to_string(std::log10(s)));
    const Decomp ra = eigen(a, a.n);
    for (int j = 0; j < a.n; ++j) {
      EXPECT_NEAR(rb.w[j] / s, ra.w[j], 1e-12);
      for (int i = 0; i < a.n; ++i) EXPECT_NEAR(rb.vec[j][i], ra.vec[j][i], 1e-9);
    }
  }
}

TEST(EigenSolver, FaultsOnValuesThatAreNotFiniteAndOnBadSizes) {
  Dense a = random_symmetric(4, 5);
  for (double bad : {kNaN, std::numeric_limits<double>::infinity()}) {
    for (auto [i, j] : {std::pair<int, int>{3, 2}, {4, 4}}) {
      Dense b = a;
      b(i, j) = b(j, i) = bad;
      EXPECT_EQ(eigen(b, 4).ifault, 1) << i << "," << j;
    }
  }
  // Sums that overflow during the reduction.
  Dense huge(3);
  for (double& x : huge.v) x = 1e308;
  EXPECT_EQ(eigen(huge, 3).ifault, 1);
  std::vector<double> A(16, 0.0), w(4), Z(16), d(4), e(5), w1(4), w2(4);
  int ifault = 0;
  q7vvev(4, 3, 4, A.data(), w.data(), Z.data(), d.data(), e.data(), w1.data(), w2.data(), ifault);
  EXPECT_EQ(ifault, 1);  // leading dimension below the order
  q7vvev(4, 4, -5, A.data(), w.data(), Z.data(), d.data(), e.data(), w1.data(), w2.data(), ifault);
  EXPECT_EQ(ifault, 1);  // more vectors than the order
  ifault = 7;
  q7vvev(0, 0, 0, A.data(), w.data(), Z.data(), d.data(), e.data(), w1.data(), w2.data(), ifault);
  EXPECT_EQ(ifault, 0);
}
