// Inversion of dense relationship matrices (q7vsmisg), checked against dense
// computations in the test.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/messages.h"
#include "core/varstruct/relationship_inverse.h"
#include "fixtures.h"

using fixtures::Dense;

namespace {

constexpr int kUnset = -555;

// The call as the callers make it: a store of 2n(n+1) reals whose start holds
// the packed matrix, 2n integers, no trace, tolerance 1e-7.
struct Smisg {
  int n0, n;
  std::vector<double> store;
  std::vector<int> iw;
  double logdet = -99.0;
  int nneg = kUnset, ngroups, nextra = kUnset, nneg2 = kUnset;
  int nempty;

  Smisg(const Dense& a, int empty = 0, int groups = kUnset)
      : n0(a.n), n(a.n), iw(2 * a.n + 1, 0), ngroups(groups), nempty(empty) {
    store = fixtures::pack(a);
    store.resize(2 * static_cast<std::size_t>(a.n) * (a.n + 1), 0.0);
  }
  // Marks row i (one-based) empty, as the front does for an all-zero row.
  void mark_empty(int i) { store[static_cast<std::size_t>(i) * (i + 1) / 2 - 1] = -1e-37; }
  void run(int trace = 99) {
    const std::size_t behind = static_cast<std::size_t>(n0) * (2 * n0 + 1);
    q7vsmisg(store.data(), n, store.data() + behind, iw.data(), logdet, nneg, trace, ngroups,
             nempty, 1e-7, nextra, nneg2);
  }
  Dense result() const { return fixtures::unpack(store.data(), n); }
  // The leading n0 x n0 block of the result.
  Dense leading() const { return fixtures::unpack(store.data(), n0); }
};

void expect_matrix(const Dense& got, const std::vector<std::vector<double>>& want, double tol) {
  ASSERT_EQ(got.n, static_cast<int>(want.size()));
  for (int i = 1; i <= got.n; ++i)
    for (int j = 1; j <= got.n; ++j) EXPECT_NEAR(got(i, j), want[i - 1][j - 1], tol) << i << "," << j;
}

Dense from_rows(const std::vector<std::vector<double>>& rows) {
  Dense a(static_cast<int>(rows.size()));
  for (int i = 1; i <= a.n; ++i)
    for (int j = 1; j <= a.n; ++j) a(i, j) = rows[i - 1][j - 1];
  return a;
}

}  // namespace

TEST(Smisg, PositiveDefiniteTwoByTwo) {
  Smisg s(from_rows({{2, 1}, {1, 2}}));
  s.run();
  EXPECT_EQ(s.n, 2);
  expect_matrix(s.result(), {{2.0 / 3, -1.0 / 3}, {-1.0 / 3, 2.0 / 3}}, 1e-15);
  EXPECT_DOUBLE_EQ(s.logdet, std::log(3.0));
  EXPECT_EQ(s.nneg, 0);
  EXPECT_EQ(s.nextra, kUnset);
  EXPECT_EQ(s.nneg2, kUnset);
  EXPECT_EQ(s.ngroups, kUnset);
}

TEST(Smisg, NegativePivotIsCountedAndUsed) {
  Smisg s(from_rows({{1, 0}, {0, -1}}));
  s.run();
  EXPECT_EQ(s.n, 2);
  expect_matrix(s.result(), {{1, 0}, {0, -1}}, 0.0);
  EXPECT_EQ(s.nneg, 1);
  EXPECT_EQ(s.nextra, 0);
  EXPECT_EQ(s.nneg2, 1);
  EXPECT_DOUBLE_EQ(s.logdet, 0.0);
}

// [[1, 1], [1, 1]]: the second pivot is singular and retained as a border row.
TEST(Smisg, SingularPivotIsRetained) {
  Smisg s(from_rows({{1, 1}, {1, 1}}));
  s.run();
  EXPECT_EQ(s.n, 3);
  EXPECT_EQ(s.nextra, 1);
  EXPECT_EQ(s.nneg2, 0);
  EXPECT_DOUBLE_EQ(s.logdet, 0.0);
  // Row 2 was eliminated: the leading block is its inverse at (2, 2); the
  // retained row is the identity row of input row 1 less its dependence on
  // row 2, and its own pivot is (numerically) zero.
  expect_matrix(s.result(), {{0, 0, 1}, {0, 1, -1}, {1, -1, 0}}, 1e-15);
}

// diag(1, 1, 0) without marking: the singular last row is exchanged with the
// first bordering row, retained, and met again at the last step.
TEST(Smisg, UnmarkedZeroRowIsRetained) {
  Smisg s(from_rows({{1, 0, 0}, {0, 1, 0}, {0, 0, 0}}));
  s.run();
  EXPECT_EQ(s.n, 4);
  EXPECT_EQ(s.nextra, 1);
  EXPECT_DOUBLE_EQ(s.logdet, 0.0);
  expect_matrix(s.result(), {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 0, 1}, {0, 0, 1, 0}}, 0.0);
}

// A marked empty last row is exchanged with the first bordering row and
// retained; a marked empty first row is never reached and stays an identity
// row, and the result keeps order n.
TEST(Smisg, MarkedEmptyRows) {
  const Dense last = from_rows({{2, 1, 0}, {1, 2, 0}, {0, 0, 0}});
  Smisg s(last, 1);
  s.mark_empty(3);
  s.run();
  EXPECT_EQ(s.n, 4);
  EXPECT_EQ(s.nextra, 1);
  EXPECT_EQ(s.ngroups, kUnset);
  EXPECT_DOUBLE_EQ(s.logdet, std::log(3.0));
  expect_matrix(s.result(),
                {{2.0 / 3, -1.0 / 3, 0, 0}, {-1.0 / 3, 2.0 / 3, 0, 0}, {0, 0, 1, 1}, {0, 0, 1, 0}},
                1e-15);

  const Dense firstrow = from_rows({{0, 0, 0}, {0, 2, 1}, {0, 1, 2}});
  Smisg t(firstrow, 1, 0);
  t.mark_empty(1);
  t.run();
  EXPECT_EQ(t.n, 3);
  EXPECT_EQ(t.nextra, kUnset);
  EXPECT_EQ(t.ngroups, 1);
  EXPECT_DOUBLE_EQ(t.logdet, std::log(3.0));
  expect_matrix(t.result(), {{1, 0, 0}, {0, 2.0 / 3, -1.0 / 3}, {0, -1.0 / 3, 2.0 / 3}}, 1e-15);
}

// A marked row whose row and column are not zero is still taken as empty.
TEST(Smisg, MarkedRowIgnoresStrayElements) {
  Smisg s(from_rows({{2, 5, 1}, {5, 0, 5}, {1, 5, 2}}), 1);
  s.mark_empty(2);
  s.run();
  EXPECT_EQ(s.n, 4);
  EXPECT_DOUBLE_EQ(s.logdet, std::log(3.0));
  expect_matrix(s.leading(), {{2.0 / 3, 0, -1.0 / 3}, {0, 1, 0}, {-1.0 / 3, 0, 2.0 / 3}}, 1e-15);
}

TEST(Smisg, OrderZero) {
  std::vector<double> store(1, 4.0);
  std::vector<int> iw(1, 0);
  int n = 0, nneg = kUnset, ngroups = kUnset, nextra = kUnset, nneg2 = kUnset;
  double logdet = 5.0;
  q7vsmisg(store.data(), n, nullptr, iw.data(), logdet, nneg, 99, ngroups, 0, 1e-7, nextra, nneg2);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(logdet, 0.0);
  EXPECT_EQ(nneg, 0);
  EXPECT_EQ(store[0], 4.0);
  EXPECT_EQ(nextra, kUnset);
}

// Random positive definite matrices of order 1 to 30: the result is the
// inverse and the log-determinant matches a plain Cholesky.
TEST(Smisg, RandomPositiveDefinite) {
  for (int n = 1; n <= 30; ++n) {
    const Dense a = fixtures::random_gram(n, n, 0.1 * n, 500 + n);
    Smisg s(a);
    s.run();
    EXPECT_EQ(s.n, n);
    EXPECT_EQ(s.nneg, 0);
    EXPECT_EQ(s.nextra, kUnset);
    const double ld = fixtures::cholesky_logdet(a);
    EXPECT_NEAR(s.logdet, ld, 1e-10 * std::max(1.0, std::fabs(ld)));
    EXPECT_LT(fixtures::max_abs_diff(fixtures::multiply(s.result(), a), fixtures::identity(n)), 1e-10)
        << "n " << n;
  }
}

// Indefinite matrices with known eigenvalues: negative pivots count the
// negative eigenvalues and the result is the inverse.
TEST(Smisg, IndefiniteCountsNegativeEigenvalues) {
  const std::vector<double> lambda = {1.0, -1.0, 0.5, -2.0, 3.0, -0.25};
  const Dense a = fixtures::with_eigenvalues(lambda, 3);
  Smisg s(a);
  s.run();
  EXPECT_EQ(s.n, 6);
  EXPECT_EQ(s.nneg, 3);
  EXPECT_EQ(s.nneg2, 3);
  EXPECT_EQ(s.nextra, 0);
  double ld = 0.0;
  for (double v : lambda) ld += std::log(std::fabs(v));
  EXPECT_NEAR(s.logdet, ld, 1e-10);
  EXPECT_LT(fixtures::max_abs_diff(fixtures::multiply(s.result(), a), fixtures::identity(6)), 1e-10);
}

// A relationship matrix of rank k < n (as from k markers): n - k rows are
// retained, the leading block is a generalized inverse (A G A = A), and the
// log-determinant is that of the eliminated rows.
TEST(Smisg, RankDeficientRelationshipMatrix) {
  struct Case {
    int n, k;
  };
  for (const Case c : {Case{3, 2}, Case{8, 5}, Case{15, 14}}) {
    const Dense a = fixtures::random_gram(c.n, c.k, 0.0, 77 * c.n + c.k);
    Smisg s(a);
    s.run();
    EXPECT_EQ(s.n, c.n + (c.n - c.k)) << c.n;
    EXPECT_EQ(s.nextra, c.n - c.k);
    EXPECT_EQ(s.nneg, 0);
    const Dense g = s.leading();
    const double scale = *std::max_element(a.v.begin(), a.v.end());
    EXPECT_LT(fixtures::max_abs_diff(fixtures::multiply(fixtures::multiply(a, g), a), a), 1e-9 * scale)
        << c.n;
    // The interchange record names the input row behind each bordering
    // position; rows n+1 .. m are the retained ones.
    std::vector<int> eliminated;
    for (int i = 1; i <= c.n; ++i) {
      const auto begin = s.iw.begin() + c.n, end = s.iw.begin() + c.n + (c.n - c.k);
      if (std::find(begin, end, i) == end) eliminated.push_back(i);
    }
    ASSERT_EQ(static_cast<int>(eliminated.size()), c.k);
    EXPECT_NEAR(s.logdet, fixtures::cholesky_logdet(fixtures::submatrix(a, eliminated)), 1e-8) << c.n;
  }
}

// Zero diagonals: the first pivot is taken from a later row, which leaves the
// rows passed over retained; one of them becomes usable through the
// elimination and is brought back, so the whole matrix is inverted. The trace
// channel shows the singular pivot, the row brought back and the result.
TEST(Smisg, RetainedRowIsBroughtBack) {
  const Dense a = from_rows({{0, 1, 1}, {1, 1, 0}, {1, 0, 0}});
  const std::string dir = fixtures::unique_temp_dir();
  ASSERT_FALSE(dir.empty());
  q7vchan_open(dir.c_str());
  Smisg s(a);
  s.run(kTraceChannel);
  const std::string path = q7vchan_path(kTraceChannel);
  q7vchan_close();

  EXPECT_EQ(s.n, 3);
  EXPECT_EQ(s.nneg, 1);  // det -1 with trace 1: one negative eigenvalue
  EXPECT_EQ(s.nextra, 0);
  EXPECT_EQ(s.nneg2, 1);
  EXPECT_NEAR(s.logdet, 0.0, 1e-15);
  EXPECT_LT(fixtures::max_abs_diff(fixtures::multiply(s.result(), a), fixtures::identity(3)), 1e-15);

  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  const std::string trace = text.str();
  EXPECT_NE(trace.find("SmiSGSpivot"), std::string::npos) << trace;
  EXPECT_NE(trace.find("SmiSG-9"), std::string::npos) << trace;
  EXPECT_NE(trace.find("SmiSGNpivot"), std::string::npos) << trace;
  unlink(path.c_str());
  rmdir(dir.c_str());
}
