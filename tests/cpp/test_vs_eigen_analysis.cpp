// Factor-analytic loadings from leading eigenvectors and the printed eigen
// analysis, against Jacobi rotations of the same matrices.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "bridge_stub.h"
#include "core/varstruct/eigen_analysis.h"
#include "eigen_reference.h"
#include "fixtures.h"

using fixtures::Dense;

namespace {

// The result holds n specific variances first, then n loadings per factor, so the loading of trait
// i on factor f sits at n * f + i - 1. For k = 0 it still has n entries, enough to show whether
// the call wrote anything. Entries the routine leaves alone keep the value of fill.
std::vector<double> loadings(const Dense& v, int k, double fill = 0.0, int n_arg = 0) {
  const int n = n_arg > 0 ? n_arg : v.n;
  std::vector<double> V = fixtures::pack(v);
  // NaN workspace makes a read of a word the routine never set show up in the results.
  std::vector<double> W(static_cast<size_t>(us2xfa_work_words(n)), std::nan(""));
  std::vector<double> out(static_cast<size_t>(n) * (k > 0 ? k + 1 : 1), fill);
  us2xfa(V.data(), n, W.data(), out.data(), k);
  return out;
}

// Runs the printed analysis on v with scale s and returns the console text as lines, a blank line
// counting as an empty string. The console is cleared before and after, so the text of one call
// cannot reach the next.
std::vector<std::string> printout(const Dense& v, std::string_view model, std::string_view label, double s) {
  const int n = v.n;
  std::vector<double> V = fixtures::pack(v);
  std::vector<double> W(static_cast<size_t>(q7veig_work_words(n, n)), std::nan(""));
  testbridge::clear_console();
  q7veig(V.data(), n, W.data(), kConsoleChannel, model, label, s);
  std::vector<std::string> lines;
  std::istringstream in(testbridge::console());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  testbridge::clear_console();
  return lines;
}

// Numbers in fields of width w from position `from` of a line.
std::vector<double> fields(const std::string& line, size_t from, size_t w) {
  std::vector<double> x;
  for (size_t p = from; p + w <= line.size(); p += w) x.push_back(std::stod(line.substr(p, w)));
  // A remainder means that the line is not made of whole fields, which the loop alone would pass
  // over.
  EXPECT_EQ((line.size() - from) % w, 0u) << line;
  return x;
}

// The upper left n by n block, with 1-based indices: what remains of a matrix when its last rows
// and columns are dropped.
Dense leading(const Dense& a, int n) {
  Dense b(n);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) b(i, j) = a(i, j);
  return b;
}

}  // namespace

TEST(EigenLoadings, LoadingsAreScaledLeadingEigenvectors) {
  // All factors: the loadings reproduce V and leave no specific variance.
  const Dense v = fixtures::random_gram(6, 6, 0.3, 21);
  const std::vector<double> all = loadings(v, 6);
  for (int i = 1; i <= 6; ++i) {
    EXPECT_NEAR(all[i - 1], 0.0, 1e-12);
    // Both sides are symmetric, so the lower triangle is enough.
    for (int j = 1; j <= i; ++j) {
      double s = 0.0;
      for (int f = 1; f <= 6; ++f) s += all[6 * f + i - 1] * all[6 * f + j - 1];
      EXPECT_NEAR(s, v(i, j), 1e-12);
    }
  }
  // Two factors of a matrix with known eigenvalues: loading j is
  // sqrt(lambda_j) times the j-th eigenvector.
  const Dense u = fixtures::with_eigenvalues({0.2, 5, 1, 3, 0.5}, 22);
  const auto ref = fixtures::jacobi_eigen(u);
  const std::vector<double> two = loadings(u, 2);
  for (int j = 1; j <= 2; ++j) {
    const int col = 5 - j + 1;  // Jacobi vectors ascend
    double dot = 0.0, len = 0.0;
    for (int i = 1; i <= 5; ++i) {
      dot += two[5 * j + i - 1] * ref.vectors(i, col);
      len += two[5 * j + i - 1] * two[5 * j + i - 1];
    }
    // An eigenvector of length 1 times sqrt(lambda) has squared length lambda: 5 for the first
    // factor, 3 for the second.
    EXPECT_NEAR(len, ref.values[col - 1], 1e-12);
    // The sign of an eigenvector is arbitrary, hence the absolute value. Together with the squared
    // length above, a product of sqrt(lambda) leaves no room for a component in another direction.
    EXPECT_NEAR(std::fabs(dot), std::sqrt(ref.values[col - 1]), 1e-12);
  }
  for (int i = 1; i <= 5; ++i) {
    const double l1 = two[5 + i - 1], l2 = two[10 + i - 1];
    EXPECT_NEAR(two[i - 1], u(i, i) - l1 * l1 - l2 * l2, 1e-15);
  }
}

TEST(EigenLoadings, FactorsWithoutVarianceAndOrdersOutsideTheLimits) {
  // Leading eigenvalue -0.5: nothing to load, the variances stay specific.
  const Dense neg = fixtures::with_eigenvalues({-0.5, -2, -3}, 23);
  const std::vector<double> out = loadings(neg, 1, 0.25);
  for (int i = 1; i <= 3; ++i) {
    // The fill was 0.25, so an exact 0 shows that the loadings were written, not skipped.
    EXPECT_EQ(out[3 + i - 1], 0.0);
    EXPECT_NEAR(out[i - 1], neg(i, i), 1e-15);
  }
  // Leading eigenvalue -1: the eigenvector of V + I is null, the loadings keep
  // what they held and enter the specific variances so.
  const Dense null = fixtures::with_eigenvalues({-1, -2, -3}, 24);
  const std::vector<double> kept = loadings(null, 1, 0.25);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(kept[3 + i - 1], 0.25);
    EXPECT_NEAR(kept[i - 1], null(i, i) - 0.0625, 1e-15);
  }
  // Order 21, no factor or more factors than the order: out untouched.
  const Dense big = fixtures::random_gram(21, 21, 0.1, 25);
  for (double x : loadings(big, 2, 7.0)) EXPECT_EQ(x, 7.0);
  const Dense small = fixtures::random_gram(3, 3, 0.1, 26);
  for (double x : loadings(small, 0, 7.0)) EXPECT_EQ(x, 7.0);
  // Four factors on order 3 would take 3 * (4 + 1) = 15 entries; the 20 given here keep even an
  // unwanted write inside the buffer.
  std::vector<double> V = fixtures::pack(small), W(static_cast<size_t>(us2xfa_work_words(3))), o(20, 7.0);
  us2xfa(V.data(), 3, W.data(), o.data(), 4);
  for (double x : o) EXPECT_EQ(x, 7.0);
}

TEST(EigenPrintout, TwelveTraitsReportTenRootsAndTheUnreportedShare) {
  const Dense v = fixtures::random_gram(12, 12, 0.2, 31);
  const double s = 2.0;
  Dense sv = v;
  // Scaling by s multiplies the roots and the trace but leaves the eigenvectors and percentages as
  // they are.
  for (double& x : sv.v) x *= s;
  const auto ref = fixtures::jacobi_eigen(sv);
  double trace = 0.0, shown = 0.0;
  for (int i = 1; i <= 12; ++i) trace += sv(i, i);
  // The reference roots ascend, so values[11] down to values[2] are the ten largest, and values[0]
  // and values[1] make up the unreported share.
  for (int j = 0; j < 10; ++j) shown += ref.values[11 - j];

  const auto lines = printout(v, "US", "Trait.by.Env        ", s);
  // One blank line, the title, the unreported share, the roots, the percentages and twelve rows of
  // vectors.
  ASSERT_EQ(lines.size(), 17u);
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], " Eigen Analysis of US matrix for Trait.by.Env");
  const std::string head = "            2 root(s) explaining";
  const std::string tail = "% of the trace is/are not reported.";
  ASSERT_EQ(lines[2].size(), head.size() + 7 + tail.size());
  EXPECT_EQ(lines[2].substr(0, head.size()), head);
  EXPECT_EQ(lines[2].substr(head.size() + 7), tail);
  EXPECT_NEAR(std::stod(lines[2].substr(head.size(), 7)), 100 - 100 * shown / trace, 5e-4);
  EXPECT_EQ(lines[3].substr(0, 13), " Eigen values");
  EXPECT_EQ(lines[4].substr(0, 13), "   Percentage");
  const std::vector<double> values = fields(lines[3], 13, 10), pct = fields(lines[4], 13, 10);
  ASSERT_EQ(values.size(), 10u);
  ASSERT_EQ(pct.size(), 10u);
  for (int j = 0; j < 10; ++j) {
    // The tolerance is half a unit of the third decimal, as much as rounding in print can take
    // away.
    EXPECT_NEAR(values[j], ref.values[11 - j], 5e-4);
    EXPECT_NEAR(pct[j], 100 * ref.values[11 - j] / trace, 5e-4);
  }
  // Rows: the eigenvectors with at most half of the entries of each negative.
  for (int i = 1; i <= 12; ++i) {
    const std::string& row = lines[4 + i];
    char label[8];
    // A blank, six digits' width and the terminator fill the 8 characters exactly; six more blanks
    // bring the first number to column 13.
    std::snprintf(label, sizeof label, " %6d", i);
    EXPECT_EQ(row.substr(0, 13), std::string(label) + "      ");
    const std::vector<double> x = fields(row, 13, 10);
    ASSERT_EQ(x.size(), 10u);
    for (int j = 0; j < 10; ++j) {
      const int col = 12 - j;
      int neg = 0;
      for (int r = 1; r <= 12; ++r) neg += ref.vectors(r, col) < 0;
      // With 7 of 12 entries negative the reference vector is flipped, with 5 it is kept; at 6 the
      // first entry decides and must not come out negative.
      const double sign = (2 * neg > 12 || (2 * neg == 12 && ref.vectors(1, col) < 0)) ? -1.0 : 1.0;
      EXPECT_NEAR(x[j], sign * ref.vectors(i, col), 5e-5) << i << "," << j + 1;
    }
  }
}

TEST(EigenPrintout, FactorAnalyticMatricesDropTheirFactors) {
  const Dense v = fixtures::random_gram(8, 8, 0.2, 32);
  struct Case {
    const char* model;
    const char* label;
    int order;
  };
  // Order is what is left of 8 traits. The count dropped follows xfa directly (Gxfa3 leaves 5) or
  // stands after the comma in brackets (fa(Site,5) leaves 3); a label without a count drops one. A
  // model in lower case, or one other than XFA, drops none whatever its label says.
  const Case cases[] = {{"XFA", "Gxfa3", 5},        {"XFA         ", "xfa2,5)", 6}, {"XFA", "fa(Site,5)", 3},
                        {"XFA", "Site.xfa4", 4},    {"XFA", "xfa(Site,3)", 5},    {"XFA", "Site", 7},
                        {"xfa", "Gxfa3", 8},        {"US", "xfa5", 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " " + c.label);
    const auto lines = printout(v, c.model, c.label, 1.0);
    // With at most 8 roots there is no line on unreported ones, so four lines precede the rows and
    // the roots move up to lines[2].
    ASSERT_EQ(lines.size(), static_cast<size_t>(4 + c.order));
    const auto ref = fixtures::jacobi_eigen(leading(v, c.order));
    const std::vector<double> values = fields(lines[2], 13, 10);
    ASSERT_EQ(values.size(), static_cast<size_t>(c.order));
    for (int j = 0; j < c.order; ++j) EXPECT_NEAR(values[j], ref.values[c.order - 1 - j], 5e-4);
  }
  // Orders beyond 50, or with nothing left after the factors: nothing printed.
  EXPECT_TRUE(printout(fixtures::random_gram(51, 51, 0.1, 33), "US", "big", 1.0).empty());
  // Three factors from two traits leave a negative order, and not even the blank first line
  // appears.
  EXPECT_TRUE(printout(fixtures::random_gram(2, 2, 0.1, 34), "XFA", "xfa3", 1.0).empty());
}
