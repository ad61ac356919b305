// Diagonal and unstructured structures through the formation step: the
// forms served row by row against dense matrices and central differences,
// log-determinants and traces, the repairs of matrices that are not
// positive definite, and the trait-pattern inverses of multivariate
// residuals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/mme/data_part.h"
#include "fixtures.h"

using fixtures::Dense;
using fixtures::Formation;
using fixtures::serve_dense;

namespace {

using i64 = std::int64_t;

Dense diag(const std::vector<double>& v) {
  Dense d(static_cast<int>(v.size()));
  for (int i = 1; i <= d.n; ++i) d(i, i) = v[static_cast<std::size_t>(i - 1)];
  return d;
}
// Element (i, j), j <= i, of packed position e.
void split(int e, int& i, int& j) {
  i = 1;
  while (i * (i + 1) / 2 < e) ++i;
  j = e - i * (i - 1) / 2;
}
// dG/dg_e of a matrix whose packed lower triangle is its parameters.
Dense unit_pattern(int n, int e) {
  int i = 0, j = 0;
  split(e, i, j);
  Dense d(n);
  d(i, j) = d(j, i) = 1.0;
  return d;
}
// Type codes of the elements of an unstructured matrix: 1 for a variance, 4
// for a covariance (counted twice in the trace).
std::vector<int> element_types(int n) {
  std::vector<int> t;
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= i; ++j) t.push_back(i == j ? 1 : 4);
  return t;
}
// Central difference of a matrix function of one parameter.
Dense central(const std::function<Dense(double)>& f, double x, double h) {
  const Dense up = f(x + h), dn = f(x - h);
  Dense d(up.n);
  for (std::size_t q = 0; q < d.v.size(); ++q) d.v[q] = (up.v[q] - dn.v[q]) / (2 * h);
  return d;
}
Dense negated(Dense a) {
  for (double& x : a.v) x = -x;
  return a;
}
double trace_of(const Dense& a) {
  double t = 0.0;
  for (int i = 1; i <= a.n; ++i) t += a(i, i);
  return t;
}
double max_abs(const Dense& a) {
  double m = 0.0;
  for (double x : a.v) m = std::fmax(m, std::fabs(x));
  return m;
}
// The packed positions checked for an order: all of them up to order 7,
// a spread of them beyond.
std::vector<int> positions(int n) {
  const int m = n * (n + 1) / 2;
  if (n <= 7) {
    std::vector<int> all;
    for (int e = 1; e <= m; ++e) all.push_back(e);
    return all;
  }
  return {1, 2, 3, m / 3, m / 2 + 1, m - 1, m};
}

}  // namespace

TEST(VsUnstructured, DiagonalFormsAgainstDenseMatrices) {
  for (int n : {1, 2, 3, 7, 200}) {
    std::vector<double> v;
    for (int L = 1; L <= n; ++L) v.push_back(0.3 + 0.71 * ((L * 37) % 11));
    if (n == 2) v = {2.0, 0.5};  // log-determinant 0, traces (0.5, 2)
    Formation F(static_cast<std::size_t>(4 * n + 50));
    const int s = F.add(n, 8, v);
    F.run();
    ASSERT_EQ(F.ifault, 0) << n;
    const std::string at = "order " + std::to_string(n);
    double ld = 0.0;
    for (double x : v) ld += std::log(x);
    EXPECT_NEAR(F.strucld[s - 1], ld, 1e-12 * std::fmax(1.0, std::fabs(ld))) << at;
    if (n == 2) {
      EXPECT_NEAR(F.strucld[s - 1], 0.0, 1e-15);
    }
    const Dense G = diag(v), Gi = fixtures::inverse(G);
    const std::vector<int> rec = F.record(s);
    EXPECT_LT(fixtures::max_abs_diff(serve_dense(F.smap(s, 1), n, rec, F.work.data()), G), 1e-12) << at;
    EXPECT_LT(fixtures::max_abs_diff(serve_dense(F.smap(s, 2), n, rec, F.work.data()), Gi), 1e-12) << at;
    const std::vector<int> levels = n <= 7 ? std::vector<int>{1, 2, 3, 4, 5, 6, 7} : std::vector<int>{1, 100, 200};
    for (int L : levels) {
      if (L > n) break;
      const std::size_t q = static_cast<std::size_t>(L - 1);
      EXPECT_DOUBLE_EQ(F.trace[q], 1.0 / v[q]) << at;
      auto with = [&](double x) {
        std::vector<double> u = v;
        u[q] = x;
        return diag(u);
      };
      const Dense dG = central(with, v[q], 1e-6);
      const Dense dGi = central([&](double x) { return fixtures::inverse(with(x)); }, v[q], 1e-6);
      EXPECT_LT(fixtures::max_abs_diff(serve_dense(F.pmap(L, 1), n, rec, F.work.data()), dG), 1e-7) << at << " " << L;
      EXPECT_LT(fixtures::max_abs_diff(serve_dense(F.pmap(L, 2), n, rec, F.work.data()), negated(dGi)),
                1e-7 * std::fmax(1.0, max_abs(dGi)))
          << at << " " << L;
    }
    if (n == 2) {
      EXPECT_DOUBLE_EQ(F.trace[0], 0.5);
      EXPECT_DOUBLE_EQ(F.trace[1], 2.0);
    }
  }
}

TEST(VsUnstructured, DiagonalFaultsAndAugmentedForm) {
  struct Case {
    std::string name;
    int n;
    std::vector<double> v;
    std::int64_t top;
    int fault;
  };
  const std::vector<Case> cases = {
      {"two variances for three levels", 3, {1.0, 2.0}, 0, 1008},
      {"a zero variance", 2, {1.0, 0.0}, 0, 1008},
      {"a negative variance", 2, {-1.0, 2.0}, 0, 1008},
      {"a variance that is not a number", 2, {1.0, std::nan("")}, 0, 1008},
      {"no room for the two vectors", 3, {1.0, 2.0, 3.0}, 5, 6},
      {"901 levels: beyond the single-element codes", 901, std::vector<double>(901, 1.0), 0, 1008},
  };
  for (const Case& c : cases) {
    Formation F(static_cast<std::size_t>(4 * c.n + 50));
    F.add(c.n, 8, c.v);
    F.top = c.top;
    F.run();
    EXPECT_EQ(F.ifault, c.fault) << c.name;
  }
  // 900 levels, the most the single-element codes name: the last level's
  // derivative is its unit element, served with G^-1 dG G^-1 = 1/v^2 there.
  {
    const int n = 900;
    std::vector<double> v;
    for (int L = 1; L <= n; ++L) v.push_back(0.3 + 0.71 * ((L * 37) % 11));
    Formation F(static_cast<std::size_t>(4 * n + 50));
    const int s = F.add(n, 8, v);
    F.run();
    ASSERT_EQ(F.ifault, 0);
    const std::vector<int> rec = F.record(s);
    std::vector<double> vi;
    for (double x : v) vi.push_back(1.0 / x);
    EXPECT_LT(fixtures::max_abs_diff(serve_dense(F.smap(s, 2), n, rec, F.work.data()), diag(vi)), 1e-15);
    Dense d(n), sw(n);
    d(n, n) = 1.0;
    sw(n, n) = 1.0 / (v[n - 1] * v[n - 1]);
    EXPECT_EQ(fixtures::max_abs_diff(serve_dense(F.pmap(n, 1), n, rec, F.work.data()), d), 0.0);
    EXPECT_LT(fixtures::max_abs_diff(serve_dense(F.pmap(n, 2), n, rec, F.work.data()), sw), 1e-15);
  }
  // Read as [[0, I], [I, -diag(v)]]: a variance held at zero (code 2) is
  // set to 0 and held by code 4; no log-determinant or trace terms.
  Formation F;
  const int s = F.add(4, 8, {2.0, 0.7}, false, 2);
  F.rgmstr[1] = 2;
  F.run();
  ASSERT_EQ(F.ifault, 0);
  EXPECT_EQ(F.gamma[1], 0.0);
  EXPECT_EQ(F.rgmstr[1], 4);
  EXPECT_EQ(F.strucld[s - 1], 0.0);
  EXPECT_EQ(F.trace[0], 0.0);
  EXPECT_EQ(F.trace[1], 0.0);
  Dense aug(4);
  aug(1, 3) = aug(3, 1) = aug(2, 4) = aug(4, 2) = 1.0;
  aug(3, 3) = -2.0;
  EXPECT_EQ(fixtures::max_abs_diff(serve_dense(F.smap(s, 2), 4, F.record(s), F.work.data()), aug), 0.0);
}

TEST(VsUnstructured, UnstructuredFormsAgainstDenseMatrices) {
  for (int n : {1, 2, 3, 7, 88}) {
    const Dense G = fixtures::random_gram(n, n, 0.5, 40u + static_cast<unsigned>(n));
    const std::vector<double> g = fixtures::pack(G);
    const int m = static_cast<int>(g.size());
    Formation F(static_cast<std::size_t>(3 * m + n * n + 4 * n + 50));
    const int s = F.add(n, 9, g);
    F.tgamma = element_types(n);
    F.run();
    ASSERT_EQ(F.ifault, 0) << n;
    const std::string at = "order " + std::to_string(n);
    const Dense Gi = fixtures::inverse(G);
    const double tol = 1e-12 * std::fmax(1.0, max_abs(Gi));
    const std::vector<int> rec = F.record(s);
    EXPECT_LT(fixtures::max_abs_diff(serve_dense(F.smap(s, 1), n, rec, F.work.data()), G), 1e-12) << at;
    EXPECT_LT(fixtures::max_abs_diff(serve_dense(F.smap(s, 2), n, rec, F.work.data()), Gi), tol) << at;
    const double ld = fixtures::cholesky_logdet(G);
    EXPECT_NEAR(F.strucld[s - 1], ld, 1e-12 * std::fmax(1.0, std::fabs(ld))) << at;
    EXPECT_EQ(F.uscount, 0) << at;
    for (int e : positions(n)) {
      const std::size_t q = static_cast<std::size_t>(e - 1);
      auto with = [&](double x) {
        std::vector<double> u = g;
        u[q] = x;
        return fixtures::unpack(u.data(), n);
      };
      const Dense dG = central(with, g[q], 1e-6);
      const Dense dGi = central([&](double x) { return fixtures::inverse(with(x)); }, g[q], 1e-6);
      const Dense sandwich = fixtures::multiply(fixtures::multiply(Gi, unit_pattern(n, e)), Gi);
      const Dense served = serve_dense(F.pmap(e, 2), n, rec, F.work.data());
      EXPECT_LT(fixtures::max_abs_diff(serve_dense(F.pmap(e, 1), n, rec, F.work.data()), dG), 1e-7) << at << " " << e;
      EXPECT_LT(fixtures::max_abs_diff(served, negated(dGi)), 1e-7 * std::fmax(1.0, max_abs(dGi))) << at << " " << e;
      EXPECT_LT(fixtures::max_abs_diff(served, sandwich), tol * std::fmax(1.0, max_abs(Gi))) << at << " " << e;
      EXPECT_NEAR(F.trace[q], trace_of(fixtures::multiply(Gi, unit_pattern(n, e))), tol) << at << " " << e;
    }
  }
  // Order 89 has more elements than the element codes can name.
  Formation F(40000);
  F.add(89, 9, fixtures::pack(fixtures::identity(89)));
  F.run();
  EXPECT_EQ(F.ifault, 1009);
}

TEST(VsUnstructured, UnstructuredRepairs) {
  const double raised8 = 2.1435891816883177;
  struct Case {
    std::string name;
    int iter, code;
    std::vector<double> g, pg;
    int fault;
    std::vector<double> after;  // the parameters afterwards (empty: unchanged)
    int field12 = 0, uscount = 0;
    std::string message;  // stored as a Warning (3) or a Notice (2)
    int level = 0;
    double logdet = 0.0;
  };
  const std::string notpd = "US matrix is not positive definite! Modified";
  const std::string averaged = "NonPosDef US matrix modified";
  const std::vector<Case> cases = {
      {"first iteration, code 1: eight raises", 1, 1, {1, 2, 1}, {}, 0, {raised8, 2, raised8}, 0, 1, notpd, 3,
       std::log(raised8 * raised8 - 4)},
      {"first iteration, code 3: accepted after the message", 1, 3, {1, 2, 1}, {}, 0, {}, 0, 0, notpd, 3, std::log(3.0)},
      {"a small variance raised to 0.5 first", 1, 1, {0.0005, 0.1, 1}, {}, 0,
       {0.5 * double(1.1f), 0.1, double(1.1f)}, 0, 1, notpd, 3, std::log(0.5 * double(1.1f) * double(1.1f) - 0.01)},
      {"first iteration, singular, code 3: raised", 1, 3, {1, 1, 1}, {}, 0, {double(1.1f), 1, double(1.1f)}, 0, 1,
       notpd, 3, std::log(double(1.1f) * double(1.1f) - 1)},
      {"later iteration, code 1: two averaging passes", 2, 1, {1, 2, 1}, {1, 0, 1}, 0, {1, 0.5, 1}, 2, 1, averaged, 2,
       std::log(0.75)},
      {"later iteration, code 3: one averaging pass, accepted", 2, 3, {1, 2, 1}, {1, 0.2, 1}, 0, {1, 1.1, 1}, 1, 1,
       averaged, 2, std::log(0.21)},
      {"iteration 5, code 3, negative pivot: accepted unchanged", 5, 3, {1, 2, 1}, {1, 0, 1}, 0, {}, 0, 0, "", 0,
       std::log(3.0)},
      {"iteration 5, code 3, singular", 5, 3, {1, 1, 1}, {1, 0, 1}, 1009, {}, 0, 0, "", 0, 0.0},
      {"iteration 2001, singular", 2001, 1, {1, 1, 1}, {1, 0, 1}, 1009, {}, 0, 0, "", 0, 0.0},
      {"iteration 2001, negative pivot: averaged", 2001, 1, {1, 2, 1}, {1, 0.5, 1}, 0, {1, 0.875, 1}, 2, 1, averaged,
       2, std::log(1 - 0.875 * 0.875)},
      // A correlation of -(1 - 2^-26) (pivot 2^-25 - 2^-52): the pivot test
      // (1e-10 of the row's diagonal) passes it, and so does the inverse,
      // taken of the matrix scaled to variances of 1024 (its tolerance 1e-7
      // there, 1e-10 of the variances): accepted unchanged. At -(1 - 2^-36)
      // both find it singular, and it is averaged. (The pivots 1 - r^2 are
      // exact.)
      {"later iteration, code 1, a hair from singular: accepted unchanged", 5, 1, {1, -(1 - std::ldexp(1.0, -26)), 1},
       {1, -0.5, 1}, 0, {}, 0, 0, "", 0, std::log(std::ldexp(1.0, -25) - std::ldexp(1.0, -52))},
      {"later iteration, code 1, singular to 1e-10: averaged", 5, 1, {1, -(1 - std::ldexp(1.0, -36)), 1},
       {1, -0.5, 1}, 0, {1, -0.75 + std::ldexp(1.0, -37), 1}, 1, 1, averaged, 2,
       std::log(1 - std::pow(0.75 - std::ldexp(1.0, -37), 2))},
      {"later iteration, code 1, near singular: accepted unchanged", 5, 1, {1, -(1 - std::ldexp(1.0, -20)), 1},
       {1, -0.5, 1}, 0, {}, 0, 0, "", 0, std::log(std::ldexp(1.0, -19) - std::ldexp(1.0, -40))},
      // The previous values on the boundary as well: ten averaging passes
      // change nothing, and the variances are raised by the least relative
      // amount (from 1e-7, doubling) that the pivot test and the inverse
      // accept: 1e-7 here (pivot 2e-7 + 2^-35 against 1e-10).
      {"averaging on the boundary: variances raised just inside", 5, 1, {1, -(1 - std::ldexp(1.0, -36)), 1},
       {1, -(1 - std::ldexp(1.0, -36)), 1}, 0, {1 + 1e-7, -(1 - std::ldexp(1.0, -36)), 1 + 1e-7}, 10, 1, averaged, 2,
       std::log((1 + 1e-7) * (1 + 1e-7) - std::pow(1 - std::ldexp(1.0, -36), 2))},
      {"ten averaging passes that change nothing", 2, 1, {1, 2, 1}, {1, 2, 1}, 1009, {}, 0, 0, averaged, 2, 0.0},
      {"a parameter that is not a number", 1, 1, {std::nan(""), 0, 1}, {}, 1009, {}, 0, 0, "", 0, 0.0},
      {"dimension 3 with five parameters", 1, 1, {1, 0, 1, 0, 1}, {}, 1009, {}, 0, 0, "", 0, 0.0},
  };
  for (const Case& c : cases) {
    Formation F;
    const int n = c.g.size() == 5 ? 3 : 2;
    const int s = F.add(n, 9, c.g);
    F.iter = c.iter;
    F.rgmstr[0] = c.code;
    F.pgamma = c.pg;
    const auto stored = fixtures::messages_of([&] { F.run(); });
    EXPECT_EQ(F.ifault, c.fault) << c.name;
    if (c.message.empty()) {
      EXPECT_TRUE(stored.empty()) << c.name;
    } else {
      EXPECT_TRUE(fixtures::holds(stored, c.level, c.message)) << c.name;
    }
    if (c.fault != 0) continue;
    const std::vector<double> want = c.after.empty() ? c.g : c.after;
    for (std::size_t q = 0; q < want.size(); ++q) EXPECT_DOUBLE_EQ(F.gamma[q], want[q]) << c.name << " " << q;
    EXPECT_EQ(F.field(s, 12), c.field12) << c.name;
    EXPECT_EQ(F.uscount, c.uscount) << c.name;
    // The forms are those of the repaired matrix; rounding grows with the
    // size of its inverse (4e6 for the matrices a hair from singular).
    const Dense G = fixtures::unpack(F.gamma.data(), n);
    const Dense Gi = fixtures::inverse(G);
    const double tol = 1e-12 * std::fmax(1.0, max_abs(Gi));
    EXPECT_NEAR(F.strucld[s - 1], c.logdet, tol) << c.name;
    EXPECT_LT(fixtures::max_abs_diff(serve_dense(F.smap(s, 2), n, F.record(s), F.work.data()), Gi), tol) << c.name;
  }
  // The eighth raise is the first whose matrix passes.
  double d = 1.0;
  for (int pass = 1; pass <= 7; ++pass) d *= double(1.1f);
  EXPECT_LT(d, 2.0);
  EXPECT_GT(d * double(1.1f), 2.0);

  // With three or more repairs behind it a structure stays free, whether the
  // repair leaves it inside the cone (covariance 2, then 1.1, then 0.65) or
  // on its boundary (covariance 1.002, then 1.0005, then 0.99975, a
  // correlation pivot of 5e-4): held there, its elements would stay where
  // the repair put them. A variance held at its bound (7) or restrained (51)
  // still has the matrix averaged until it is positive definite, not
  // accepted with a negative pivot.
  struct HoldCase {
    double cov, prev;
    int first_code;
    double repaired;
  };
  for (const HoldCase& c : {HoldCase{2, 0.2, 1, 0.65}, HoldCase{1.002, 0.999, 1, 0.99975}, HoldCase{2, 0.2, 7, 0.65},
                            HoldCase{2, 0.2, 51, 0.65}}) {
    Formation H;
    const int s = H.add(2, 9, {1, c.cov, 1});
    H.field(s, 12) = 3;
    H.iter = 4;
    H.pgamma = {1, c.prev, 1};
    H.rgmstr[0] = c.first_code;
    H.run();
    EXPECT_EQ(H.ifault, 0) << c.cov << " " << c.first_code;
    EXPECT_EQ(H.field(s, 12), 5) << c.cov << " " << c.first_code;
    EXPECT_DOUBLE_EQ(H.gamma[1], c.repaired) << c.cov << " " << c.first_code;
    EXPECT_EQ(H.rgmstr[1], 1) << c.cov << " " << c.first_code;
  }

  // Constraint codes below 2 become 1; no room for G, G^-1 and the scratch
  // is fault 6.
  Formation R;
  R.add(2, 9, {2, 0.5, 1});
  R.rgmstr = {0, 1, 5};
  R.run();
  EXPECT_EQ(R.ifault, 0);
  EXPECT_EQ(R.rgmstr, (std::vector<int>{1, 1, 5}));
  Formation Z;
  Z.add(2, 9, {2, 0.5, 1});
  Z.top = 12;
  Z.run();
  EXPECT_EQ(Z.ifault, 6);
}

TEST(VsUnstructured, AugmentedUnstructuredForm) {
  // Doubled: G itself in the inverse form, read as [[0, I], [I, -G]]; no
  // inversion, so a singular G is formed as it stands.
  Formation F;
  const int s = F.add(4, 9, {1, 1, 1}, false, 2);
  F.run();
  ASSERT_EQ(F.ifault, 0);
  EXPECT_EQ(F.strucld[s - 1], 0.0);
  Dense aug(4);
  aug(1, 3) = aug(3, 1) = aug(2, 4) = aug(4, 2) = 1.0;
  aug(3, 3) = aug(3, 4) = aug(4, 3) = aug(4, 4) = -1.0;
  EXPECT_EQ(fixtures::max_abs_diff(serve_dense(F.smap(s, 2), 4, F.record(s), F.work.data()), aug), 0.0);
  for (int e = 1; e <= 3; ++e) EXPECT_EQ(F.pmap(e, 2)[2], 0) << e;
}

TEST(VsUnstructured, ResidualAdjustment) {
  const Dense G = fixtures::random_gram(2, 2, 0.5, 3);
  auto run = [&](int nsect) {
    Formation F;
    F.add(4, 0, {});
    const int s = F.add(2, 9, fixtures::pack(G));
    F.tgamma = {1, 4, 1};
    F.nresid = 2;
    F.nsect = nsect;
    F.ctl25 = 0.5;
    F.ctl27 = 3.0;
    const auto stored = fixtures::messages_of([&] { F.run(); });
    EXPECT_EQ(F.ifault, 0);
    return std::make_pair(std::vector<double>{F.strucld[s - 1], F.trace[0], F.trace[1], F.trace[2]}, stored);
  };
  const Dense Gi = fixtures::inverse(G);
  const std::vector<double> plain = {fixtures::cholesky_logdet(G), Gi(1, 1), 2 * Gi(2, 1), Gi(2, 2)};
  // (weight sum / w + term) / field 1 of the first record = (3/2 + 0.5)/4.
  const auto one = run(1);
  for (int q = 0; q < 4; ++q) EXPECT_NEAR(one.first[static_cast<std::size_t>(q)], 0.5 * plain[std::size_t(q)], 1e-12);
  const auto two = run(2);
  for (int q = 0; q < 4; ++q) EXPECT_NEAR(two.first[static_cast<std::size_t>(q)], plain[std::size_t(q)], 1e-12);
  EXPECT_TRUE(fixtures::holds(two.second, 4, " You may not use !ADJUST with !ASUV"));
}

namespace {

// The padded inverse of G restricted to the traits of a pattern code (trait
// 1 the highest of the ntrt bits).
Dense restricted_inverse(const Dense& G, std::int64_t code) {
  std::vector<int> present;
  for (int t = 1; t <= G.n; ++t)
    if ((code >> (G.n - t)) & 1) present.push_back(t);
  const Dense sub = fixtures::inverse(fixtures::submatrix(G, present));
  Dense out(G.n);
  for (int i = 1; i <= sub.n; ++i)
    for (int j = 1; j <= sub.n; ++j) out(present[std::size_t(i - 1)], present[std::size_t(j - 1)]) = sub(i, j);
  return out;
}
double restricted_logdet(const Dense& G, std::int64_t code) {
  std::vector<int> present;
  for (int t = 1; t <= G.n; ++t)
    if ((code >> (G.n - t)) & 1) present.push_back(t);
  return fixtures::cholesky_logdet(fixtures::submatrix(G, present));
}

// Two residual sections of three traits: identity over units then US over
// traits; the pattern table has entries of both trait structures.
struct PatternCase {
  Formation F;
  Dense G1 = fixtures::random_gram(3, 3, 0.3, 11), G2 = fixtures::random_gram(3, 3, 0.3, 12);
  // (code, trait structure, groups)
  std::vector<std::vector<std::int64_t>> entries = {{7, 2, 3}, {5, 2, 2}, {2, 2, 1}, {6, 4, 2}, {1, 4, 4}};
  PatternCase() {
    F.add(6, 0, {});
    F.add(3, 9, fixtures::pack(G1));
    F.add(6, 0, {});
    F.add(3, 9, fixtures::pack(G2));
    F.tgamma = element_types(3);
    const std::vector<int> again = element_types(3);
    F.tgamma.insert(F.tgamma.end(), again.begin(), again.end());
    F.ntrt = 3;
    F.nsect = 2;
    F.nresid = 4;
    for (const auto& e : entries)
      F.pattab.insert(F.pattab.end(), {e[0], e[1] * 10000000 + e[2], -7, -7, -7});
    F.necode = static_cast<int>(entries.size());
  }
};

}  // namespace

TEST(VsUnstructured, TraitPatternInverses) {
  PatternCase P;
  Formation& F = P.F;
  F.run();
  ASSERT_EQ(F.ifault, 0);
  const std::vector<int> rec = F.record(2);
  for (int s : {2, 4}) {
    const Dense& G = s == 2 ? P.G1 : P.G2;
    double ld = 0.0;
    Dense tr(3);  // sum over groups of the padded inverses
    for (std::size_t p = 0; p < P.entries.size(); ++p) {
      const auto& e = P.entries[p];
      if (e[1] != s) continue;
      const std::int64_t* triple = F.pattab.data() + 5 * p + 2;
      EXPECT_EQ(triple[0], 9);
      EXPECT_EQ(triple[1], 0);
      const Dense want = restricted_inverse(G, e[0]);
      const Dense got = serve_dense(triple, 3, F.record(s), F.work.data());
      EXPECT_LT(fixtures::max_abs_diff(got, want), 1e-12 * std::fmax(1.0, max_abs(want))) << s << " " << e[0];
      ld += double(e[2]) * restricted_logdet(G, e[0]);
      for (std::size_t q = 0; q < tr.v.size(); ++q) tr.v[q] += double(e[2]) * want.v[q];
    }
    EXPECT_NEAR(F.strucld[s - 1], ld, 1e-12 * std::fmax(1.0, std::fabs(ld))) << s;
    // tr(R_p^-1 dR_p/dg_e) summed over the groups.
    const int k = F.field(s, 4);
    for (int e = 1; e <= 6; ++e)
      EXPECT_NEAR(F.trace[static_cast<std::size_t>(k + e - 2)], trace_of(fixtures::multiply(tr, unit_pattern(3, e))), 1e-12)
          << s << " " << e;
  }
  // The words of the entries other than the triples are left alone; the
  // section structures keep their full G^-1.
  for (std::size_t p = 0; p < P.entries.size(); ++p) {
    EXPECT_EQ(F.pattab[5 * p], P.entries[p][0]);
    EXPECT_EQ(F.pattab[5 * p + 1], P.entries[p][1] * 10000000 + P.entries[p][2]);
  }
  EXPECT_LT(fixtures::max_abs_diff(serve_dense(F.smap(2, 2), 3, rec, F.work.data()), fixtures::inverse(P.G1)), 1e-12);

  // The data part reads the rows of each group's pattern inverse through the
  // table: groups 1..4 of the first section with patterns 1, 2, 1, 3.
  const std::vector<std::int32_t> patidx = {1, 2, 1, 3};
  const Dense* want[] = {nullptr, nullptr, nullptr, nullptr};
  Dense w1 = restricted_inverse(P.G1, 7), w2 = restricted_inverse(P.G1, 5), w3 = restricted_inverse(P.G1, 2);
  want[0] = &w1, want[1] = &w2, want[2] = &w1, want[3] = &w3;
  for (int t = 1; t <= 3; ++t) {
    std::vector<double> rows(12, -1.0);
    std::vector<int> cols(3), work(8);
    int ifault = 0;
    const std::int64_t O = 0;
    const int G = 4, ntrt = 3, S = 0;
    ASSERT_EQ(q7vxxm(rows.data(), cols.data(), t, G, ntrt, nullptr, velmor::Int64Slots(F.pattab.data()),
                     velmor::Int32Slots(const_cast<std::int32_t*>(patidx.data())), F.struc.data(), F.work.data(), O,
                     S, nullptr, nullptr, nullptr, work.data(), ifault),
              0);
    for (int g = 0; g < 4; ++g)
      for (int u = 1; u <= 3; ++u)
        EXPECT_NEAR(rows[std::size_t(3 * g + u - 1)], (*want[g])(t, u), 1e-12) << t << " " << g << " " << u;
  }
}

TEST(VsUnstructured, TraitPatternFaults) {
  {
    // The last pattern's push must leave the scratch at the bottom of the
    // workspace: the kernels' 6 + 6 + 9 words and the restricted matrix
    // with its inverse, 12 more.
    PatternCase P;
    P.F.run();
    ASSERT_EQ(P.F.ifault, 0);
    const std::int64_t used = static_cast<std::int64_t>(P.F.work.size()) - P.F.top;
    for (std::int64_t spare : {0, -1}) {
      PatternCase Q;
      Q.F.work.assign(static_cast<std::size_t>(used + 33 + spare), -555.0);
      Q.F.run();
      EXPECT_EQ(Q.F.ifault, spare == 0 ? 0 : 6) << spare;
    }
  }
  {
    // A trait structure whose order is not the number of traits.
    PatternCase P;
    P.F.ntrt = 2;
    P.F.run();
    EXPECT_EQ(P.F.ifault, 1009);
  }
  {
    // A restricted matrix that is singular although G passed: G has a
    // negative pivot (accepted under code 3) and a zero variance.
    Formation F;
    F.add(4, 0, {});
    F.add(2, 9, {0.0, 1.0, 1.0});
    F.rgmstr[0] = 3;
    F.ntrt = 2;
    F.nresid = 2;
    F.pattab = {2, 2 * 10000000 + 1, 0, 0, 0};
    F.necode = 1;
    F.run();
    EXPECT_EQ(F.ifault, 1009);
  }
}
