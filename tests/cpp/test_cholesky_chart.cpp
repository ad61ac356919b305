// The Cholesky chart of US matrices: the Jacobian and the score's
// second-order term against finite differences of known functions, the map
// back, and the floor of a singular matrix against the definiteness test and
// the eigenvalues of its correlation form.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <functional>
#include <random>
#include <vector>

#include "core/base/packed_index.h"
#include "core/linalg/small_cholesky.h"
#include "core/update/cholesky_chart.h"
#include "core/update/em_update.h"
#include "core/update/us_definiteness.h"
#include "fixtures.h"

using fixtures::Dense;

namespace {

using Vec = std::vector<double>;

// A lower factor with positive diagonal of order d, entries drawn from seed.
Vec random_factor(int d, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Vec L(std::size_t(packed::size(d)));
  for (int i = 1; i <= d; ++i)
    for (int j = 1; j <= i; ++j) L[std::size_t(packed::pos(i, j))] = i == j ? 0.5 + std::fabs(u(rng)) : u(rng);
  return L;
}

Vec product(const Vec& L, int d) {
  Vec g(L.size());
  upd::chart_product(L.data(), d, g.data());
  return g;
}

// log det G - tr(W G), with its gradient in G's packed elements and minus
// its Hessian there, in closed form: d logdet / dg_p = tr(G^-1 E_p),
// d^2 logdet / dg_p dg_q = -tr(G^-1 E_p G^-1 E_q), E_p the symmetric unit
// matrix of element p.
struct LogdetTrace {
  int d;
  Dense W;
  double value(const Vec& g) const {
    const Dense G = fixtures::unpack(g.data(), d);
    // Cholesky for the log-determinant.
    Dense L(d);
    double logdet = 0.0;
    for (int j = 1; j <= d; ++j) {
      double v = G(j, j);
      for (int t = 1; t < j; ++t) v -= L(j, t) * L(j, t);
      if (!(v > 0.0)) return -1e300;
      L(j, j) = std::sqrt(v);
      logdet += 2.0 * std::log(L(j, j));
      for (int i = j + 1; i <= d; ++i) {
        double x = G(i, j);
        for (int t = 1; t < j; ++t) x -= L(i, t) * L(j, t);
        L(i, j) = x / L(j, j);
      }
    }
    double tr = 0.0;
    for (int i = 1; i <= d; ++i)
      for (int j = 1; j <= d; ++j) tr += W(i, j) * G(j, i);
    return logdet - tr;
  }
};

// The gradient (packed elements) and minus the Hessian of LogdetTrace at g.
void closed_form(const LogdetTrace& f, const Vec& g, Vec& s, Dense& A) {
  const int d = f.d, np = packed::size(d);
  const Dense Gi = fixtures::inverse(fixtures::unpack(g.data(), d));
  std::vector<std::pair<int, int>> el;
  for (int i = 1; i <= d; ++i)
    for (int j = 1; j <= i; ++j) el.push_back({i, j});
  s.assign(std::size_t(np), 0.0);
  A = Dense(np);
  for (int p = 0; p < np; ++p) {
    const auto [i, j] = el[std::size_t(p)];
    const double w = i == j ? 1.0 : 2.0;
    s[std::size_t(p)] = w * (Gi(i, j) - f.W(i, j));
    for (int q = 0; q < np; ++q) {
      const auto [k, l] = el[std::size_t(q)];
      // tr(Gi E_ij Gi E_kl) summed over the symmetric units.
      double t = 0.0;
      const std::pair<int, int> P[2] = {{i, j}, {j, i}}, Q[2] = {{k, l}, {l, k}};
      for (int a = 0; a < (i == j ? 1 : 2); ++a)
        for (int b = 0; b < (k == l ? 1 : 2); ++b) t += Gi(P[a].second, Q[b].first) * Gi(Q[b].second, P[a].first);
      A(p + 1, q + 1) = t;
    }
  }
}

TEST(CholeskyChart, JacobianAgainstFiniteDifferences) {
  for (const int d : {2, 3, 4}) {
    const int np = packed::size(d);
    const Vec L = random_factor(d, 11u + unsigned(d));
    Vec J(std::size_t(np * np));
    upd::chart_jacobian(L.data(), d, J.data());
    const double h = 1e-6;
    for (int c = 0; c < np; ++c) {
      Vec up = L, dn = L;
      up[std::size_t(c)] += h;
      dn[std::size_t(c)] -= h;
      const Vec gu = product(up, d), gd = product(dn, d);
      for (int r = 0; r < np; ++r)
        EXPECT_NEAR(J[std::size_t(r * np + c)], (gu[std::size_t(r)] - gd[std::size_t(r)]) / (2 * h), 1e-8)
            << "d " << d << " g " << r << " L " << c;
    }
  }
}

// Minus the Hessian in L of f(G(L)) is J'AJ + C, A minus f's Hessian in G
// and C from its gradient: checked by second differences in L, for a
// linear f (where J'AJ vanishes and C is all of it) and for log det G -
// tr(W G), away from and near a singular G (a factor column near 0).
TEST(CholeskyChart, CurvatureAgainstFiniteDifferences) {
  struct Case {
    int d;
    double last_column;  // scale of the factor's last column
    bool linear;
  };
  for (const Case cs : {Case{2, 1.0, true}, Case{3, 1.0, true}, Case{2, 1.0, false}, Case{3, 1.0, false},
                        Case{3, 1e-3, false}, Case{4, 1.0, false}}) {
    const int d = cs.d, np = packed::size(d);
    Vec L = random_factor(d, 5u + unsigned(d));
    L[std::size_t(packed::pos(d, d))] *= cs.last_column;
    LogdetTrace f{d, Dense(d)};
    std::mt19937 rng(3u);
    std::uniform_real_distribution<double> u(-0.3, 0.3);
    for (int i = 1; i <= d; ++i)
      for (int j = 1; j <= i; ++j) f.W(i, j) = f.W(j, i) = (i == j ? 1.0 : 0.0) + u(rng);
    Vec s0(static_cast<std::size_t>(np));
    for (int p = 0; p < np; ++p) s0[std::size_t(p)] = u(rng);
    const Vec g = product(L, d);
    Vec s;
    Dense A(np);
    std::function<double(const Vec&)> F;
    if (cs.linear) {
      s = s0;
      F = [&](const Vec& l) {
        const Vec gg = product(l, d);
        double v = 0.0;
        for (int p = 0; p < np; ++p) v += s0[std::size_t(p)] * gg[std::size_t(p)];
        return v;
      };
    } else {
      closed_form(f, g, s, A);
      F = [&](const Vec& l) { return f.value(product(l, d)); };
    }
    Vec J(std::size_t(np * np)), C(std::size_t(np * np));
    upd::chart_jacobian(L.data(), d, J.data());
    upd::chart_curvature(s.data(), d, C.data());
    const double h = 1e-4 * std::min(1.0, cs.last_column * 10.0);
    double worst = 0.0, top = 0.0;
    for (int a = 0; a < np; ++a)
      for (int b = 0; b < np; ++b) {
        auto at = [&](double da, double db) {
          Vec l = L;
          l[std::size_t(a)] += da;
          l[std::size_t(b)] += db;
          return F(l);
        };
        const double fd = -(at(h, h) - at(h, -h) - at(-h, h) + at(-h, -h)) / (4 * h * h);
        double model = C[std::size_t(a * np + b)];
        for (int p = 0; p < np; ++p)
          for (int q = 0; q < np; ++q)
            model += J[std::size_t(p * np + a)] * A(p + 1, q + 1) * J[std::size_t(q * np + b)];
        worst = std::max(worst, std::fabs(fd - model));
        top = std::max(top, std::fabs(model));
      }
    EXPECT_LT(worst, 1e-5 * std::max(1.0, top)) << "d " << d << " column " << cs.last_column << " linear "
                                                << cs.linear;
  }
}

// The factor and its product: G back to rounding, the 2 x 2 factor in
// closed form, and no factor of a matrix that is not positive definite.
TEST(CholeskyChart, FactorAndMapBack) {
  const Vec g2 = {4.0, 1.2, 2.5};
  Vec L(3);
  ASSERT_TRUE(upd::chart_factor(g2.data(), 2, L.data()));
  EXPECT_DOUBLE_EQ(L[0], 2.0);
  EXPECT_DOUBLE_EQ(L[1], 0.6);
  EXPECT_DOUBLE_EQ(L[2], std::sqrt(2.5 - 0.36));
  for (const int d : {2, 3, 5}) {
    const Vec g = product(random_factor(d, 40u + unsigned(d)), d);
    Vec l(g.size());
    ASSERT_TRUE(upd::chart_factor(g.data(), d, l.data()));
    const Vec back = product(l, d);
    for (std::size_t p = 0; p < g.size(); ++p) EXPECT_NEAR(back[p], g[p], 1e-14 * 8.0);
  }
  const Vec indefinite = {1.0, 2.0, 1.0}, singular = {1.0, 1.0, 1.0};
  Vec keep = {7.0, 7.0, 7.0};
  EXPECT_FALSE(upd::chart_factor(indefinite.data(), 2, keep.data()));
  EXPECT_FALSE(upd::chart_factor(singular.data(), 2, keep.data()));
  EXPECT_EQ(keep[0], 7.0);
}

// A singular G (a factor with a zero column) is raised to the floor of the
// correlation form's least eigenvalue: sqrt(8 epsilon) where the
// definiteness test takes it, more where the test's absolute pivot
// tolerance (1e-12) meets variances of 1e-6; a matrix inside is left as it
// is to the bit.
TEST(CholeskyChart, FloorOfASingularMatrix) {
  struct Case {
    int d;
    double scale;
    bool at_start;  // the floor is kChartFloorStart
  };
  for (const Case cs : {Case{2, 1.0, true}, Case{2, 1e-6, false}, Case{2, 1e5, true}, Case{3, 1e-3, true},
                        Case{3, 1.0, true}, Case{4, 10.0, true}}) {
    const int d = cs.d;
    Vec L = random_factor(d, 70u + unsigned(d));
    for (int i = 1; i <= d; ++i)
      for (int j = 1; j <= i; ++j) L[std::size_t(packed::pos(i, j))] *= std::sqrt(cs.scale);
    L[std::size_t(packed::pos(d, d))] = 0.0;
    Vec g = product(L, d);
    const Vec before = g;
    EXPECT_FALSE(upd::definiteness(g.data(), d).positive_definite());
    const double f = upd::chart_floor(g.data(), d);
    ASSERT_GT(f, 0.0) << d << " " << cs.scale;
    if (cs.at_start)
      EXPECT_EQ(f, upd::kChartFloorStart);
    else
      EXPECT_GT(f, upd::kChartFloorStart);
    EXPECT_LE(f, 1e-4);
    EXPECT_TRUE(upd::definiteness(g.data(), d).positive_definite());
    // The correlation form's least eigenvalue is the floor; every element
    // moved by about the floor of its variances.
    EXPECT_NEAR(upd::correlation_least(g.data(), d), f, 1e-3 * f);
    for (int i = 1; i <= d; ++i)
      for (int j = 1; j <= i; ++j) {
        const std::size_t p = std::size_t(packed::pos(i, j));
        const double sc = std::sqrt(before[std::size_t(packed::pos(i, i))] * before[std::size_t(packed::pos(j, j))]);
        EXPECT_LE(std::fabs(g[p] - before[p]), 2.0 * f * sc);
      }
    Vec inside = product(random_factor(d, 90u), d);
    const Vec kept = inside;
    EXPECT_EQ(upd::chart_floor(inside.data(), d), 0.0);
    EXPECT_EQ(inside, kept);
  }
}

// C's convex part: each column block positive semi-definite, C less it
// negative semi-definite, and C itself where it was convex already.
TEST(CholeskyChart, ConvexPartOfTheCurvature) {
  const int d = 3, np = packed::size(d);
  const std::vector<Vec> scores = {{-1.0, 0.4, -0.7, -0.2, 0.5, 0.3},
                                   {1.0, 0.4, 0.7, -0.2, 0.5, 0.3},
                                   {-1.0, 0.1, -2.0, 0.2, 0.1, -0.5}};  // M negative definite: C convex
  for (std::size_t c = 0; c < scores.size(); ++c) {
    Vec C(std::size_t(np * np));
    upd::chart_curvature(scores[c].data(), d, C.data());
    Vec P = C;
    ASSERT_TRUE(upd::chart_convex_part(d, P.data()));
    for (int k = 1; k <= d; ++k) {
      const int b = d - k + 1;
      Vec blk(std::size_t(packed::size(b))), rest(blk.size()), w, V;
      for (int a = 1; a <= b; ++a)
        for (int e = 1; e <= a; ++e) {
          const std::size_t i = std::size_t(packed::pos(a + k - 1, k)), j = std::size_t(packed::pos(e + k - 1, k));
          blk[std::size_t(packed::pos(a, e))] = P[i * std::size_t(np) + j];
          rest[std::size_t(packed::pos(a, e))] = C[i * std::size_t(np) + j] - P[i * std::size_t(np) + j];
        }
      ASSERT_TRUE(upd::packed_eigen(blk.data(), b, w, V));
      EXPECT_GE(w[0], -1e-12) << c << " " << k;
      ASSERT_TRUE(upd::packed_eigen(rest.data(), b, w, V));
      EXPECT_LE(w.back(), 1e-12) << c << " " << k;
    }
    if (c == 2) {
      for (std::size_t t = 0; t < C.size(); ++t) EXPECT_NEAR(P[t], C[t], 1e-12);
    }
  }
}

// The dense inverse against the product with the matrix.
TEST(CholeskyChart, DenseInverse) {
  for (const int d : {2, 3, 4}) {
    const int np = packed::size(d);
    Vec J(std::size_t(np * np)), Ji(J.size());
    upd::chart_jacobian(random_factor(d, 20u + unsigned(d)).data(), d, J.data());
    ASSERT_TRUE(upd::dense_inverse(J.data(), np, Ji.data()));
    for (int i = 0; i < np; ++i)
      for (int j = 0; j < np; ++j) {
        double v = 0.0;
        for (int t = 0; t < np; ++t) v += J[std::size_t(i * np + t)] * Ji[std::size_t(t * np + j)];
        EXPECT_NEAR(v, i == j ? 1.0 : 0.0, 1e-12);
      }
  }
  const Vec singular = {1.0, 2.0, 2.0, 4.0};
  Vec out(4);
  EXPECT_FALSE(upd::dense_inverse(singular.data(), 2, out.data()));
}

// The chart's model of one US block of order d at rows row.. of a solve of
// R rows, its factor L.
upd::ChartModel block_model(int R, const Vec& A, const Vec& s, int row, int d, const Vec& L) {
  upd::ChartBlock b;
  b.row = row;
  b.d = d;
  b.L = L;
  upd::ChartModel cm;
  EXPECT_TRUE(upd::chart_model(R, A.data(), s.data(), {b}, cm));
  return cm;
}

}  // namespace

// The chart's model of a quadratic in G (score s, curvature A over a US
// matrix of order 2 in rows 1..3 and one other parameter in row 0): the
// quadratic composed with G = L L' has, at L, the gradient and minus the
// Hessian that chart_model gives (central differences), the model's
// inverse in G's elements is T A_chart^-1 T', and its Newton step maximises
// the composed function's second-order model.
TEST(CholeskyChart, ModelOfAQuadraticInG) {
  const int d = 2, np = 3, R = 4;
  const Vec L0 = {1.1, -0.7, 0.4};  // G nearly singular: correlation -0.87
  const Vec g0 = product(L0, d);
  const Vec s = {0.3, 0.2, 0.1, -0.1};
  // A symmetric positive-definite A, row-major.
  const Vec A = {2.0, 0.3, -0.2, 0.1, 0.3, 3.0, 0.5, -0.4, -0.2, 0.5, 4.0, 0.7, 0.1, -0.4, 0.7, 2.5};
  auto q = [&](const Vec& th) {  // th: row 0 as it is, rows 1..3 the factor
    Vec gv(R);
    gv[0] = th[0];
    const Vec g = product(Vec(th.begin() + 1, th.end()), d);
    for (int i = 0; i < np; ++i) gv[std::size_t(i + 1)] = g[std::size_t(i)] - g0[std::size_t(i)];
    double v = 0.0;
    for (int i = 0; i < R; ++i) {
      v += s[std::size_t(i)] * gv[std::size_t(i)];
      for (int j = 0; j < R; ++j) v -= 0.5 * gv[std::size_t(i)] * A[std::size_t(i * R + j)] * gv[std::size_t(j)];
    }
    return v;
  };
  const upd::ChartModel cm = block_model(R, A, s, 1, d, L0);
  ASSERT_EQ(cm.x.size(), std::size_t(R));
  EXPECT_FALSE(cm.convex);
  Vec th0 = {0.0, L0[0], L0[1], L0[2]};
  const double h = 1e-4;
  for (int i = 0; i < R; ++i) {
    Vec p = th0, m = th0;
    p[std::size_t(i)] += h;
    m[std::size_t(i)] -= h;
    EXPECT_NEAR(cm.s[std::size_t(i)], (q(p) - q(m)) / (2 * h), 1e-7) << i;
    for (int j = 0; j < R; ++j) {
      Vec pp = th0, pm = th0, mp = th0, mm = th0;
      pp[std::size_t(i)] += h, pp[std::size_t(j)] += h;
      pm[std::size_t(i)] += h, pm[std::size_t(j)] -= h;
      mp[std::size_t(i)] -= h, mp[std::size_t(j)] += h;
      mm[std::size_t(i)] -= h, mm[std::size_t(j)] -= h;
      const double hess = (q(pp) - q(pm) - q(mp) + q(mm)) / (4 * h * h);
      EXPECT_NEAR(cm.A[std::size_t(i * R + j)], -hess, 1e-5) << i << " " << j;
    }
  }
  // The Newton step: A_chart x = s_chart, and the decrement s'x / 2.
  double dec = 0.0;
  for (int i = 0; i < R; ++i) {
    double r = 0.0;
    for (int j = 0; j < R; ++j) r += cm.A[std::size_t(i * R + j)] * cm.x[std::size_t(j)];
    EXPECT_NEAR(r, cm.s[std::size_t(i)], 1e-12);
    dec += 0.5 * cm.s[std::size_t(i)] * cm.x[std::size_t(i)];
  }
  EXPECT_NEAR(cm.decrement, dec, 1e-12);
  // The inverse in G's elements against T (from the Jacobian) and the dense
  // inverse of A_chart.
  Vec J(std::size_t(np * np)), inv(std::size_t(R * R));
  upd::chart_jacobian(L0.data(), d, J.data());
  ASSERT_TRUE(upd::dense_inverse(cm.A.data(), R, inv.data()));
  Vec T(std::size_t(R * R), 0.0);
  T[0] = 1.0;
  for (int i = 0; i < np; ++i)
    for (int j = 0; j < np; ++j) T[std::size_t((i + 1) * R + j + 1)] = J[std::size_t(i * np + j)];
  for (int i = 0; i < R; ++i)
    for (int j = 0; j < R; ++j) {
      double v = 0.0;
      for (int k = 0; k < R; ++k)
        for (int l = 0; l < R; ++l) v += T[std::size_t(i * R + k)] * inv[std::size_t(k * R + l)] * T[std::size_t(j * R + l)];
      EXPECT_NEAR(cm.inverse[std::size_t(i * R + j)], v, 1e-12);
    }
}

// Where the score's second-order term makes the chart's curvature
// indefinite (a score pulling a variance strongly up), the model takes C's
// convex part and stays positive definite.
TEST(CholeskyChart, ModelTakesTheConvexPartWhereIndefinite) {
  const int d = 2, R = 3;
  const Vec L0 = {1.0, 0.5, 0.8};
  const Vec s = {50.0, 0.0, 50.0};
  const Vec A = {1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
  const upd::ChartModel cm = block_model(R, A, s, 0, d, L0);
  ASSERT_EQ(cm.x.size(), std::size_t(R));
  EXPECT_TRUE(cm.convex);
  Vec F(cm.A);
  EXPECT_LT(linalg::cholesky_factor(F.data(), R, 1e-12), 0);
}

// Each column of L keeps a tenth of its length: the share against the
// closed form of the column that a step sends furthest toward 0.
TEST(CholeskyChart, ColumnShare) {
  const Vec L = {2.0, 1.0, 0.5};  // columns: (2, 1) length sqrt 5, (0.5)
  struct Case {
    Vec dL;
    double share;
  };
  const std::vector<Case> cases = {
      {{0.1, 0.1, 0.1}, 1.0},                                 // small step
      {{0.0, 0.0, -0.5}, 0.9},                                // second column sent to 0
      {{-4.0, -2.0, 0.0}, 0.9 * std::sqrt(5.0) / std::sqrt(20.0)},  // first column past 0
      {{0.0, 0.0, 1.0}, 0.45},                                // second column doubled: length counts, not sign
  };
  for (const Case& c : cases) EXPECT_NEAR(upd::chart_column_share(L.data(), c.dL.data(), 2), c.share, 1e-14);
}
