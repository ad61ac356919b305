// The time-series correlation models through the formation step and the
// row server: the worked values, the parameter repairs, the faults of
// processes that are not stationary or do not fit, subsections of AR(1)
// against dense block matrices, the scale parts linked into every triple,
// the downgrades, and moving-average inverses where a closed form in powers
// of 1/theta would overflow. The matrices of every model and order against
// R's ARMAacf are checked by the R tests (test-series.R).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/varstruct/formation.h"
#include "fixtures.h"

using fixtures::Dense;
using fixtures::Formation;
using fixtures::serve_dense;

namespace {

using i64 = std::int64_t;

// The function f receives row and column counted from 1, as Dense does.
Dense make(int n, const std::function<double(int, int)>& f) {
  Dense m(n);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) m(i, j) = f(i, j);
  return m;
}
Dense scaled(const Dense& a, double f) {
  Dense c = a;
  for (double& x : c.v) x *= f;
  return c;
}

// The served matrix of structure-map triple t (1 or 2) of record s, and of
// parameter-map triple t of parameter k.
Dense smat(const Formation& F, int s, int t, int n) {
  // Records lie 16 entries apart in struc and s counts from 1, so this index picks the third entry
  // of record s.
  return serve_dense(F.smap(s, t), n, F.record(s), F.work.data(), 0, F.struc[(s - 1) * 16 + 2], &F.known);
}
Dense pmat(const Formation& F, int s, int k, int t, int n) {
  return serve_dense(F.pmap(k, t), n, F.record(s), F.work.data(), 0, F.struc[(s - 1) * 16 + 2], &F.known);
}

// Central difference of a matrix function of one parameter.
Dense fd(const std::function<Dense(double)>& f, double x, double h = 1e-6) {
  // The truncation error is of order h^2, about 1e-12, while rounding contributes roughly 1e-16 /
  // h = 1e-10. Comparisons with these derivatives therefore use a tolerance of 1e-8 and cannot be
  // much tighter.
  const Dense up = f(x + h), dn = f(x - h);
  Dense d(up.n);
  for (std::size_t q = 0; q < d.v.size(); ++q) d.v[q] = (up.v[q] - dn.v[q]) / (2 * h);
  return d;
}

// Block-diagonal AR(1) of the given block sizes: rho^|i-j| within a block
// (divided by 1 - rho^2 in the stationary form).
Dense ar1_blocks(const std::vector<int>& sizes, double rho, bool corr) {
  int n = 0;
  for (int b : sizes) n += b;
  // Elements between blocks are not assigned below, so they rely on a new Dense starting at zero.
  Dense m(n);
  int first = 1;
  for (int b : sizes) {
    for (int i = first; i < first + b; ++i)
      for (int j = first; j < first + b; ++j)
        m(i, j) = std::pow(rho, std::abs(i - j)) / (corr ? 1.0 : 1.0 - rho * rho);
    // For sizes 3, 1, 3 the blocks start at rows 1, 4 and 5.
    first += b;
  }
  return m;
}

// A known structure of type 10 with one (subsection code, first row of
// block) pair per row; returns its entry number.
int add_subsections(Formation& F, const std::vector<int>& codes) {
  const int n = static_cast<int>(codes.size());
  // A lone entry of five integers with dimension 0 stands for an empty table. It is dropped so
  // that the entry added below gets number 1.
  if (F.known.lcainv.size() == 5 && F.known.lcainv[0] == 0) F.known.lcainv.clear();
  // The start is taken before the pairs are pushed, and counts from 1.
  const int start = static_cast<int>(F.known.llainv.size()) + 1;
  for (int r = 1, first = 1; r <= n; ++r) {
    // Only a change of code opens a block, so a code that comes back later starts a new one. Codes
    // 1, 1, 2, 2 give the pairs (1,1), (1,1), (2,3), (2,3).
    if (r > 1 && codes[r - 1] != codes[r - 2]) first = r;
    F.known.llainv.push_back(codes[r - 1]);
    F.known.llainv.push_back(first);
  }
  F.known.lcainv.insert(F.known.lcainv.end(), {n, 10, 1, start, 0});
  return F.known.count();
}

}  // namespace

TEST(VsTimeSeries, Ar1WorkedValuesAndStackLayout) {
  Formation F;
  const int s = F.add(3, 1, {0.5});
  F.field(s, 6) = 1;
  F.run();
  ASSERT_EQ(F.ifault, 0);
  const i64 top0 = static_cast<i64>(F.work.size());
  // Pushed top down: R row, dR row, R^-1 band, sandwich band.
  EXPECT_EQ(F.smap(s, 1)[0], 2);
  // The starts count words from 1. The two rows take n = 3 words each and the two bands 2n - 1 = 5
  // each, so 16 words are used in all, and top ends at top0 - 16.
  EXPECT_EQ(F.smap(s, 1)[2], top0 - 2);
  EXPECT_EQ(F.pmap(1, 1)[2], top0 - 5);
  EXPECT_EQ(F.smap(s, 2)[0], 3);
  EXPECT_EQ(F.smap(s, 2)[2], top0 - 10);
  EXPECT_EQ(F.pmap(1, 2)[0], 3);
  EXPECT_EQ(F.pmap(1, 2)[2], top0 - 15);
  EXPECT_EQ(F.top, top0 - 16);
  EXPECT_EQ(F.tgamma[0], 3);
  const Dense R = smat(F, s, 1, 3), Ri = smat(F, s, 2, 3);
  EXPECT_EQ(R(1, 1), 1.0);
  EXPECT_EQ(R(1, 2), 0.5);
  EXPECT_EQ(R(1, 3), 0.25);
  // With rho = 0.5 and 1 - rho^2 = 0.75 the corners are 1 / 0.75 = 4/3, the middle is 1.25 / 0.75
  // = 5/3 and the neighbours are -0.5 / 0.75 = -2/3.
  const Dense want = make(3, [](int i, int j) {
    return i == j ? (i == 2 ? 5.0 / 3 : 4.0 / 3) : (std::abs(i - j) == 1 ? -2.0 / 3 : 0.0);
  });
  EXPECT_LT(fixtures::max_abs_diff(Ri, want), 1e-15);
  // The determinant of an AR(1) correlation matrix is (1 - rho^2)^(n - 1), here 0.75^2.
  EXPECT_NEAR(F.strucld[s - 1], 2 * std::log(0.75), 1e-15);
}

TEST(VsTimeSeries, ParameterRepairs) {
  // These are single-precision constants widened to double, which differ from the double literals
  // 0.99 and 0.01 in about the eighth or later digit. The expected repairs need the widened values
  // to agree to the last digits.
  const double s099 = double(0.99f), s001 = double(0.01f);
  struct Case {
    std::string name;
    int n, m;
    std::vector<double> params;
    std::vector<double> repaired;
    std::vector<int> rgmstr;  // after the call (all start at 1, or as given)
    std::vector<int> rgmstr_in = {};
    bool own = false;
  };
  // For AR(2) both parameters are divided by their sum plus about 0.01: 0.6 and 0.5 add up to 1.1,
  // and after division by 1.11 to about 0.991. For MA(1) the limit and the replacement differ: a
  // value at 0.99 stays, but -1.2 becomes -0.995. The second SAR2 value is 0.49 in single
  // precision.
  const std::vector<Case> cases = {
      // Moved to the bound, and left free.
      {"AR(1) at the bound", 4, 1, {0.995}, {0.99}, {1}},
      {"AR(1) beyond the bound, negative", 4, 1, {-1.5}, {-0.99}, {1}},
      {"AR(1) whose scale is held at its bound", 4, 1, {0.3, 2.0}, {0.3, 2.0}, {4, 7}, {1, 7}, true},
      {"AR(2) with phi1 + phi2 above 0.99", 4, 1, {0.6, 0.5}, {0.6 / (1.1 + s001), 0.5 / (1.1 + s001)}, {1, 1}},
      {"AR(2) with phi2 - phi1 above 0.99", 4, 1, {-0.6, 0.5}, {-0.6 / (1.1 + s001), 0.5 / (1.1 + s001)}, {1, 1}},
      {"SAR above 0.995", 4, 14, {-0.998}, {-0.998 / (0.998 + s001)}, {1}},
      {"SAR2 with a double root equal to its single root", 5, 14, {0.5, 0.5}, {0.5, 0.49000000953674316}, {1, 1}},
      {"MA(1) beyond 0.99", 4, 2, {-1.2}, {-0.995}, {1}},
      {"MA(1) at 0.99 is kept", 4, 2, {s099}, {s099}, {1}},
      {"MA(2) with a zero first and equal second parameter", 4, 2, {0.0, s001}, {s001, double(0.9f) * s001}, {1, 1}},
      {"ARMA(1,1) beyond its bounds", 4, 3, {1.2, -2.0}, {0.999, -0.995}, {1, 1}},
  };
  for (const Case& c : cases) {
    Formation F;
    F.add(c.n, c.m, c.params, c.own);
    // The incoming states overwrite those set by add, so this must stand between add and run. In
    // the one case that uses it, the state 7 of the scale turns the state of the correlation from
    // 1 into 4 while both values stay as they are.
    for (std::size_t q = 0; q < c.rgmstr_in.size(); ++q) F.rgmstr[q] = c.rgmstr_in[q];
    F.run();
    ASSERT_EQ(F.ifault, 0) << c.name;
    // The loop also indexes rgmstr, so each case must list as many states as repaired values.
    for (std::size_t q = 0; q < c.repaired.size(); ++q) {
      EXPECT_DOUBLE_EQ(F.gamma[q], c.repaired[q]) << c.name << " " << q;
      EXPECT_EQ(F.rgmstr[q], c.rgmstr[q]) << c.name << " " << q;
    }
  }
}

TEST(VsTimeSeries, FaultsOfProcessesThatCannotBeFormed) {
  struct Case {
    std::string name;
    int n, m;
    std::vector<double> params;
    // The expected code is 1000 plus the model number m for a process that cannot be formed, and 6
    // when the work stack is too small.
    int fault;
    std::size_t words;
    double bound;
  };
  const double nan = std::nan("");
  // A bound of 1.5 lets the AR(1) value 1.2 through the repair, so the fault has to come from the
  // process itself. In the last size, 820 = 40 * 41 / 2 is a packed triangle of order 40: two rows
  // and two triangles leave 50 words over.
  const std::vector<Case> cases = {
      {"AR(3) that is not stationary", 5, 1, {0.5, 0.5, 0.5}, 1001, 4000, 0.99},
      {"AR(3) with a unit root", 5, 1, {1.0, 0.0, 0.0}, 1001, 4000, 0.99},
      {"SAR2 with a root outside", 5, 14, {1.2, 0.3}, 1014, 4000, 0.99},
      {"AR(1) beyond 1 under a bound above 1", 4, 1, {1.2}, 1001, 4000, 1.5},
      {"AR(1) that is not a number", 4, 1, {nan}, 1001, 4000, 0.99},
      {"MA(2) that is not a number", 4, 2, {0.3, nan}, 1002, 4000, 0.99},
      {"ARMA(1,1) that is not a number", 4, 3, {nan, 0.3}, 1003, 4000, 0.99},
      {"AR(2) without stack room", 50, 1, {0.3, 0.2}, 6, 300, 0.99},
      // The packed forms fit, the factorization scratch below them does not.
      {"MA(1) without scratch room", 40, 2, {0.3}, 6, 2 * 40 + 2 * 820 + 50, 0.99},
  };
  for (const Case& c : cases) {
    Formation F(c.words);
    const int s = F.add(c.n, c.m, c.params);
    // The bound must be set before run, which applies it while repairing the parameters.
    F.ar1bound = c.bound;
    F.run();
    EXPECT_EQ(F.ifault, c.fault) << c.name;
    // Even after a fault the log determinant must not be left as NaN.
    EXPECT_FALSE(std::isnan(F.strucld[s - 1])) << c.name;
  }
}

TEST(VsTimeSeries, Ar1SubsectionsAgainstDenseBlocks) {
  const double rho = 0.6, h = 1e-6;
  // Blocks of 3, 1 and 3 rows: the single row is both the first and the last
  // of its block.
  const std::vector<int> codes = {4, 4, 4, 9, 2, 2, 2};
  const std::vector<int> sizes = {3, 1, 3};
  for (bool corr : {true, false}) {
    Formation F;
    const int e = add_subsections(F, codes);
    const int s = F.add(7, 1, {rho});
    F.field(s, 6) = corr ? 1 : 0;
    // A negative value in field 9 links the record to the known structure with that entry number.
    F.field(s, 9) = -e;
    const auto stored = fixtures::messages_of([&] { F.run(); });
    ASSERT_EQ(F.ifault, 0);
    // Three blocks in seven rows are fewer than half, so the warning about the order of the data
    // must not appear.
    EXPECT_TRUE(stored.empty());
    const Dense V = ar1_blocks(sizes, rho, corr);
    const Dense dV = fd([&](double x) { return ar1_blocks(sizes, x, corr); }, rho);
    // The second triple of a parameter holds V^-1 dV V^-1. As the derivative of V^-1 is minus that
    // product, the difference quotient is multiplied by -1.
    const Dense dVi = scaled(fd([&](double x) { return fixtures::inverse(ar1_blocks(sizes, x, corr)); }, rho), -1.0);
    EXPECT_LT(fixtures::max_abs_diff(smat(F, s, 1, 7), V), 1e-15) << corr;
    EXPECT_LT(fixtures::max_abs_diff(smat(F, s, 2, 7), fixtures::inverse(V)), 1e-14) << corr;
    EXPECT_LT(fixtures::max_abs_diff(pmat(F, s, 1, 1, 7), dV), 1e-8) << corr;
    EXPECT_LT(fixtures::max_abs_diff(pmat(F, s, 1, 2, 7), dVi), 1e-8) << corr;
    const double ld = fixtures::cholesky_logdet(V);
    EXPECT_NEAR(F.strucld[s - 1], ld, 1e-14) << corr;
    // The trace of V^-1 dV equals the derivative of log|V|, so it can be checked without forming
    // the product.
    const double dld = (fixtures::cholesky_logdet(ar1_blocks(sizes, rho + h, corr)) -
                        fixtures::cholesky_logdet(ar1_blocks(sizes, rho - h, corr))) /
                       (2 * h);
    EXPECT_NEAR(F.trace[0], dld, 1e-8) << corr;
  }
}

TEST(VsTimeSeries, SubsectionFaultsAndTheOrderWarning) {
  {
    // A new subsection at every row: more blocks than half the rows.
    Formation F;
    const int e = add_subsections(F, {1, 2, 3, 4});
    const int s = F.add(4, 1, {0.4});
    F.field(s, 9) = -e;
    const auto stored = fixtures::messages_of([&] { F.run(); });
    // The message is only a warning: the fault code stays 0 and the structure is still formed.
    EXPECT_EQ(F.ifault, 0);
    EXPECT_TRUE(fixtures::holds(stored, 3, "Possible !SUBSECTION error: Check order of data"));
    // Each single-row block is the scalar 1 / (1 - 0.4^2) in the stationary form, so four of them
    // add up to -4 log(1 - 0.16).
    EXPECT_NEAR(F.strucld[s - 1], -4 * std::log(1 - 0.16), 1e-15);
  }
  struct Case {
    std::string name;
    int n, m;
    std::vector<double> params;
    int fault;
    bool message;
  };
  // A model other than AR(1) gives both the fault and the message. Subsection data that contradict
  // themselves or the dimension give the fault code alone.
  const std::vector<Case> cases = {
      {"AR(2) with subsections", 4, 1, {0.3, 0.2}, 1001, true},
      {"MA(1) with subsections", 4, 2, {0.3}, 1002, true},
      {"first rows that do not match the codes", 4, 1, {0.3}, 1001, false},
      {"fewer subsection rows than levels", 5, 1, {0.3}, 1001, false},
  };
  for (const Case& c : cases) {
    Formation F;
    const int e = add_subsections(F, {1, 1, 2, 2});
    // The last pair changes from (2,3) to (2,4), so row 4 claims to open a block although its code
    // equals that of row 3. The case is picked by its name, so the text here must match the table.
    if (c.name == "first rows that do not match the codes") F.known.llainv[F.known.llainv.size() - 1] = 4;
    const int s = F.add(c.n, c.m, c.params);
    F.field(s, 9) = -e;
    const auto stored = fixtures::messages_of([&] { F.run(); });
    EXPECT_EQ(F.ifault, c.fault) << c.name;
    EXPECT_EQ(fixtures::holds(stored, 4, "Subsections are available for AR(1) structures only"), c.message)
        << c.name;
  }
}

TEST(VsTimeSeries, ScalePartsReachEveryTriple) {
  // ARMA(1,1) formed alone gives R; with an own scale and with one variance
  // per level the same forms are served scaled: sigma R and S R S.
  const std::vector<double> th = {0.6, 0.3}, v = {2.0, 0.5, 4.0};
  Formation plain;
  plain.add(3, 3, th);
  // Field 6 = 1 asks for the correlation form, which makes the served matrix R itself, without a
  // variance factor.
  plain.field(1, 6) = 1;
  plain.run();
  ASSERT_EQ(plain.ifault, 0);
  const Dense R = smat(plain, 1, 1, 3), Ri = smat(plain, 1, 2, 3);
  std::vector<Dense> dR, sR;
  for (int k = 1; k <= 2; ++k) {
    dR.push_back(pmat(plain, 1, k, 1, 3));
    sR.push_back(pmat(plain, 1, k, 2, 3));
  }
  const double ldR = plain.strucld[0];

  Formation own;
  // The scale follows the two correlation parameters as the last value, and the flag marks it as
  // the structure's own.
  own.add(3, 3, {th[0], th[1], 2.5}, true);
  own.field(1, 6) = 1;
  own.run();
  ASSERT_EQ(own.ifault, 0);
  EXPECT_LT(fixtures::max_abs_diff(smat(own, 1, 1, 3), scaled(R, 2.5)), 1e-15);
  EXPECT_LT(fixtures::max_abs_diff(smat(own, 1, 2, 3), scaled(Ri, 1 / 2.5)), 1e-15);
  for (int k = 1; k <= 2; ++k) {
    EXPECT_LT(fixtures::max_abs_diff(pmat(own, 1, k, 1, 3), scaled(dR[k - 1], 2.5)), 1e-15);
    // In (sigma R)^-1 (sigma dR) (sigma R)^-1 one factor sigma cancels, so the sandwich is divided
    // by 2.5 once and not twice.
    EXPECT_LT(fixtures::max_abs_diff(pmat(own, 1, k, 2, 3), scaled(sR[k - 1], 1 / 2.5)), 1e-15);
    // In the trace of (sigma R)^-1 (sigma dR) the scale cancels completely, so the two runs must
    // agree exactly.
    EXPECT_EQ(own.trace[k - 1], plain.trace[k - 1]);
  }
  // Scaling a matrix of order 3 by 2.5 multiplies its determinant by 2.5^3.
  EXPECT_NEAR(own.strucld[0], ldR + 3 * std::log(2.5), 1e-14);

  Formation lev;
  // Five values without the flag are read as two correlation parameters and one variance for each
  // of the three levels.
  lev.add(3, 3, {th[0], th[1], v[0], v[1], v[2]});
  lev.field(1, 6) = 1;
  lev.run();
  ASSERT_EQ(lev.ifault, 0);
  auto sandwich = [&](const Dense& a, bool inverse) {
    return make(3, [&](int i, int j) {
      // S is diagonal with the square roots of the variances, so element (1,3) is multiplied by
      // sqrt(2 * 4), about 2.83, and in an inverse or a sandwich divided by it.
      const double f = std::sqrt(v[i - 1] * v[j - 1]);
      return inverse ? a(i, j) / f : a(i, j) * f;
    });
  };
  EXPECT_LT(fixtures::max_abs_diff(smat(lev, 1, 1, 3), sandwich(R, false)), 1e-15);
  EXPECT_LT(fixtures::max_abs_diff(smat(lev, 1, 2, 3), sandwich(Ri, true)), 1e-15);
  for (int k = 1; k <= 2; ++k) {
    EXPECT_LT(fixtures::max_abs_diff(pmat(lev, 1, k, 1, 3), sandwich(dR[k - 1], false)), 1e-15);
    EXPECT_LT(fixtures::max_abs_diff(pmat(lev, 1, k, 2, 3), sandwich(sR[k - 1], true)), 1e-15);
  }
  // The determinant gains the product of the variances, 2 * 0.5 * 4 = 4.
  EXPECT_NEAR(lev.strucld[0], ldR + std::log(2.0 * 0.5 * 4.0), 1e-14);
}

TEST(VsTimeSeries, RecordsTooSmallForTheirModelBecomeAr1) {
  struct Case {
    std::string name;
    int n, m;
    std::vector<double> params;
    // These are fields 2 to 4 of the record after run. Field 3 is the model, 1 for AR(1) and 0
    // when no correlation is left. Field 4 is the position in gamma, counted from 1, of the
    // parameter still in use, or 0 if there is none: with 0.5 and a variance of 3.0 at dimension 1
    // it becomes 2.
    int f2, f3, f4;
  };
  const std::vector<Case> cases = {
      {"AR(2) of dimension 2", 2, 1, {0.5, 0.2}, 1, 1, 1},
      {"AR(3) of dimension 3", 3, 1, {0.4, 0.2, 0.1}, 1, 1, 1},
      {"SAR of dimension 2", 2, 14, {0.5}, 1, 1, 1},
      {"SAR2 of dimension 3", 3, 14, {0.5, 0.2}, 1, 1, 1},
      {"MA(2) of dimension 2", 2, 2, {0.5, 0.2}, 1, 1, 1},
      {"ARMA(1,1) of dimension 2", 2, 3, {0.5, 0.2}, 1, 1, 1},
      {"MA(1) of dimension 1", 1, 2, {0.5}, 0, 0, 0},
      {"MA(1) of dimension 1 with a variance", 1, 2, {0.5, 3.0}, 1, 0, 2},
      {"ARMA(1,1) of dimension 1 with a variance", 1, 3, {0.5, 0.2, 3.0}, 1, 0, 3},
  };
  for (const Case& c : cases) {
    Formation F;
    const int s = F.add(c.n, c.m, c.params);
    F.field(s, 6) = 1;
    F.run();
    ASSERT_EQ(F.ifault, 0) << c.name;
    EXPECT_EQ(F.field(s, 2), c.f2) << c.name;
    EXPECT_EQ(F.field(s, 3), c.f3) << c.name;
    EXPECT_EQ(F.field(s, 4), c.f4) << c.name;
    const Dense G = smat(F, s, 1, c.n);
    if (c.f3 == 1) {
      // The value is read back from gamma after run, through the position the record now holds, so
      // the test also covers the link between them.
      const double rho = F.gamma[static_cast<std::size_t>(c.f4 - 1)];
      EXPECT_LT(fixtures::max_abs_diff(G, make(c.n, [&](int i, int j) { return std::pow(rho, std::abs(i - j)); })),
                1e-15)
          << c.name;
    } else {
      // With no parameter left the single element must be 1 and its logarithm 0.
      const double scale = c.f4 > 0 ? F.gamma[static_cast<std::size_t>(c.f4 - 1)] : 1.0;
      EXPECT_EQ(G(1, 1), scale) << c.name;
      EXPECT_NEAR(F.strucld[s - 1], std::log(scale), 1e-15) << c.name;
    }
  }
}

TEST(VsTimeSeries, MovingAverageInversesStayFinite) {
  // theta tiny or 0 (a closed form in powers of 1/theta overflows), and at
  // its bound; ARMA(1,1) with psi = 0 is AR(1).
  const int n = 300;
  // At 1e-300 the square underflows to 0 and 1/theta^2 would be infinite; at 0 the quotient does
  // not exist at all.
  for (double theta : {1e-300, 0.0, 0.995, -0.995}) {
    // A packed triangle of order 300 alone takes 45150 words, so this stack is made much larger
    // than those of the other tests.
    Formation F(200000);
    const int s = F.add(n, 2, {theta});
    F.field(s, 6) = 0;
    F.run();
    ASSERT_EQ(F.ifault, 0) << theta;
    const Dense Ri = smat(F, s, 2, n);
    // With unit innovation variance the MA(1) covariance matrix is tridiagonal: 1 + theta^2 on the
    // diagonal and -theta beside it. Multiplying the served inverse by it must give I, so no
    // reference inverse is needed.
    const double a = 1 + theta * theta, b = -theta;
    double err = 0.0;
    for (int i = 1; i <= n; ++i)
      for (int j = 1; j <= n; ++j) {
        // The conditions keep the neighbouring rows inside 1 to n, as the first and last row of
        // the tridiagonal matrix have only one neighbour.
        double x = a * Ri(i, j) + (i > 1 ? b * Ri(i - 1, j) : 0.0) + (i < n ? b * Ri(i + 1, j) : 0.0);
        err = std::fmax(err, std::fabs(x - (i == j ? 1.0 : 0.0)));
      }
    EXPECT_LT(err, 1e-12) << theta;
    EXPECT_TRUE(std::isfinite(F.strucld[s - 1])) << theta;
    EXPECT_TRUE(std::isfinite(F.trace[0])) << theta;
  }
  Formation arma, ar1;
  arma.add(6, 3, {0.7, 0.0});
  ar1.add(6, 1, {0.7});
  // The loop goes over pointers so that arma and ar1 themselves are run and can be compared
  // afterwards, not copies of them.
  for (Formation* F : {&arma, &ar1}) {
    F->field(1, 6) = 1;
    F->run();
    ASSERT_EQ(F->ifault, 0);
  }
  EXPECT_LT(fixtures::max_abs_diff(smat(arma, 1, 1, 6), smat(ar1, 1, 1, 6)), 1e-15);
  EXPECT_LT(fixtures::max_abs_diff(smat(arma, 1, 2, 6), smat(ar1, 1, 2, 6)), 1e-13);
  // Only the first parameter is compared, because the AR(1) structure has no counterpart to the
  // second one of ARMA(1,1).
  EXPECT_LT(fixtures::max_abs_diff(pmat(arma, 1, 1, 2, 6), pmat(ar1, 1, 1, 2, 6)), 1e-12);
  EXPECT_NEAR(arma.strucld[0], ar1.strucld[0], 1e-14);
  EXPECT_NEAR(arma.trace[0], ar1.trace[0], 1e-13);
}
