// Family set-up, the per-record GLM arithmetic, the quadrature rules and
// the quadrature likelihood step, against closed forms and a brute-force
// integration.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "bridge_stub.h"
#include "glmm/aiglmm.h"
#include "glmm/families.h"
#include "glmm/quadrature.h"

namespace {

struct FamilySetUp {
  int link;
  double xb, phi, over;
  int counts;
  std::string out;
};

FamilySetUp run_initql(int family, int link, double mean, double total, int print = 1, double over = 1.0,
                 double phi = 0.0) {
  testbridge::clear_console();
  FamilySetUp s{link, 0.0, phi, over, 0, ""};
  const int points = 0;
  initql(family, s.link, mean, total, s.xb, print, s.over, s.phi, points, s.counts);
  s.out = testbridge::console();
  return s;
}

TEST(Families, StartValuesAndDefaultLinks) {
  // Binomial 0.99 is a proportion: 0.6 x 0.99 + 0.2 with widened constants.
  FamilySetUp s = run_initql(2, 2, 0.99, 1.0);
  const double m = double(0.6f) * 0.99 + double(0.2f);
  EXPECT_DOUBLE_EQ(s.xb, std::log(m / (1 - m)));
  EXPECT_EQ(s.counts, 0);
  // A mean above 0.99 shows counts: 3.5 of 10 becomes 0.35, then 0.41.
  s = run_initql(2, 2, 3.5, 10.0);
  EXPECT_EQ(s.counts, -1);
  const double m2 = double(0.6f) * 0.35 + double(0.2f);
  EXPECT_DOUBLE_EQ(s.xb, std::log(m2 / (1 - m2)));
  // Poisson with a tiny mean: log link by default, start log(0.1).
  s = run_initql(3, 0, 0.005, 1.0);
  EXPECT_EQ(s.link, 5);
  EXPECT_DOUBLE_EQ(s.xb, std::log(double(0.1f)));
  // Negative binomial with a link it does not allow: INR, 1/(m+1).
  s = run_initql(5, 9, 2.0, 1.0);
  EXPECT_EQ(s.link, 17);
  EXPECT_DOUBLE_EQ(s.xb, 1.0 / 3.0);
  EXPECT_DOUBLE_EQ(s.phi, 1.0);
  EXPECT_EQ(glm::family_text().substr(0, 46), "Negative Binomial; INR   Mu=1/XB-1=PHI(1-P)/P ");
  // Gamma keeps an allowed log link; an unknown family leaves link and start.
  s = run_initql(4, 5, 2.0, 1.0);
  EXPECT_EQ(s.link, 5);
  EXPECT_DOUBLE_EQ(s.xb, std::log(2.0));
  s = run_initql(7, 3, 2.5, 1.0);
  EXPECT_EQ(s.link, 3);
  EXPECT_DOUBLE_EQ(s.xb, 2.5);
}

TEST(Families, PrintedLines) {
  FamilySetUp s = run_initql(2, 3, 0.4, 1.0, 1, 0.05);
  EXPECT_EQ(s.out,
            "Binomial; Probit Mu=P=Normal Integral(XB);                  V=Mu(1-Mu)/N\n"
            "Using Overdispersion factor of 0.100000\n"
            "Note: The LogLik value is unsuitable for comparing GLM models\n\n");
  EXPECT_DOUBLE_EQ(s.over, double(0.1f));
  s = run_initql(1, 1, 2.0, 1.0, 1, 1.0);
  EXPECT_EQ(s.out, "Normal; Identity  Mu=XB, V=S2; \nNote: The LogLik value is unsuitable for comparing GLM models\n\n");
  // Print flag 2: nothing printed, the factor not floored.
  s = run_initql(2, 2, 0.4, 1.0, 2, 0.05);
  EXPECT_EQ(s.out, "");
  EXPECT_DOUBLE_EQ(s.over, 0.05);
}

TEST(WorkingVariable, BoundsOfPoissonAndProbit) {
  glm::Glmmcm& c = glm::glmmcm();
  c = glm::Glmmcm();
  c.y = 3.0;
  c.n = 1.0;
  c.floor = 0.01;
  double xb = 20.0, dev = 0.0, w[1] = {0.0};
  aiglms(3, 5, xb, w, 1, 1, 0, 0, 1.0, dev, 1.0, 1.0, 0);
  EXPECT_DOUBLE_EQ(c.mu, 3269017.3724721107);
  EXPECT_EQ(c.high, 1);
  EXPECT_DOUBLE_EQ(c.high_sum, 20.0);
  EXPECT_DOUBLE_EQ(w[0], c.mu);  // N D^2 / Mu with D = Mu
  // Probit below -5: held at -5, mean and response at the bound.
  c = glm::Glmmcm();
  c.y = 0.0;
  c.n = 4.0;
  xb = -6.0;
  dev = 0.0;
  aiglms(2, 3, xb, w, 1, 1, 0, 0, 1.0, dev, 1.0, 1.0, 0);
  EXPECT_EQ(xb, -5.0);
  EXPECT_EQ(c.mu, 1e-4);
  EXPECT_EQ(c.y, 1e-4);
  EXPECT_EQ(c.low, 1);
  EXPECT_DOUBLE_EQ(xb + (c.y - c.mu) / c.d, -5.0);
  // The deviance of a Poisson record carries its prior weight.
  c = glm::Glmmcm();
  c.y = 2.0;
  c.n = 3.0;
  xb = std::log(1.5);
  dev = 0.0;
  aiglms(3, 5, xb, w, 1, 1, 0, 0, 1.0, dev, 1.0, 1.0, 0);
  EXPECT_NEAR(dev, 3.0 * (1.5 - 2.0 + 2.0 * std::log(2.0 / 1.5)), 1e-14);
  EXPECT_NEAR(w[0], 3.0 * 1.5, 1e-14);
}

// E[Z^k] of the standard normal.
double normal_moment(int k) {
  if (k % 2 == 1) return 0.0;
  double m = 1.0;
  for (int j = k - 1; j > 0; j -= 2) m *= j;
  return m;
}

TEST(Quadrature, RulesIntegratePolynomialsExactly) {
  std::vector<double> yxz(8, 0.0), zval(8, 0.0);
  std::vector<int> cols(8, 0), key(4, 0);
  for (int m : {10, 20}) {
    std::vector<double> x(m), w(m);
    int ok = 0;
    testbridge::clear_console();
    ASSERT_EQ(quiniw(1, 0, zval.data(), yxz.data(), velmor::Int32Slots(cols.data()), velmor::Int32Slots(key.data()),
                     x.data(), w.data(), m, m, ok),
              0);
    EXPECT_EQ(ok, 0);
    double sum = 0.0;
    for (double v : w) sum += v;
    EXPECT_NEAR(sum, 1.0, 1e-14);
    // Exact up to rounding, measured against the sum of the terms' sizes.
    for (int k = 0; k <= 2 * m - 1; ++k) {
      double s = 0.0, size = 0.0;
      for (int p = 0; p < m; ++p) {
        s += w[p] * std::pow(x[p], k);
        size += w[p] * std::pow(std::fabs(x[p]), k);
      }
      EXPECT_NEAR(s, normal_moment(k), 1e-13 * size) << "m " << m << " degree " << k;
    }
  }
  // The product rule of two dimensions integrates x^a y^b for a, b < 2m.
  const int m = 10, S = 100;
  std::vector<double> x(2 * S), w(S);
  ASSERT_EQ(quinit(2, 0, zval.data(), yxz.data(), velmor::Int32Slots(cols.data()), velmor::Int32Slots(key.data()),
                   x.data(), w.data(), S, m),
            0);
  for (int a = 0; a < 2 * m; a += 3)
    for (int b = 0; b < 2 * m; b += 4) {
      double s = 0.0, size = 0.0;
      for (int p = 0; p < S; ++p) {
        const double t = w[p] * std::pow(x[2 * p], a) * std::pow(x[2 * p + 1], b);
        s += t;
        size += std::fabs(t);
      }
      EXPECT_NEAR(s, normal_moment(a) * normal_moment(b), 1e-13 * size) << a << " " << b;
    }
  // 15 points is no stored rule; a dimension of 4 is refused.
  int ok = 0;
  EXPECT_EQ(quiniw(1, 0, zval.data(), yxz.data(), velmor::Int32Slots(cols.data()), velmor::Int32Slots(key.data()),
                   x.data(), w.data(), 15, 15, ok),
            1);
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(quinit(4, 0, zval.data(), yxz.data(), velmor::Int32Slots(cols.data()), velmor::Int32Slots(key.data()),
                   x.data(), w.data(), 10000, 10),
            1);
}

TEST(Quadrature, LayoutGivesEachAreaItsOwnRoom) {
  glm::Quadrature q;
  q.d = 2;
  q.m = 10;
  q.S = 100;
  const std::int64_t end = glm::quadrature_layout(q, 1000, 7, 50);
  EXPECT_EQ(q.zqw - q.zqa, 200);
  EXPECT_EQ(q.zwrk - q.zqw, 100);
  EXPECT_EQ(q.zwz - q.zwrk, 100);
  EXPECT_EQ(q.qzz - q.zwz, 100);
  EXPECT_EQ(q.zval - q.qzz, 28);
  EXPECT_EQ(end - q.zval, 100);
  EXPECT_EQ(q.actrow, 3);
}

// A one-factor binomial model: records (y, N, group) with design rows of the
// intercept; returns aiquad's log-likelihood.
struct QuadModel {
  std::vector<std::vector<double>> recs;
  std::vector<double> yxz, zval, nodes, weights, work, record, weight, dcols, qzz, theta;
  std::vector<int> cols, key;
  glm::Quadrature q;
  AiquadArgs a;
  QuadModel(double beta0, double th) {
    recs = {{0.2, 5, 1}, {0.6, 5, 1}, {0.4, 5, 1}, {0.8, 5, 2}, {1.0, 4, 2}, {0.0, 6, 3}, {0.5, 2, 3}, {0.25, 4, 3}};
    const int n = int(recs.size());
    for (int r = 0; r < n; ++r) {
      yxz.insert(yxz.end(), {recs[r][0], 1.0});
      cols.insert(cols.end(), {1, 2});
      key.push_back(2 * r);
    }
    cols.push_back(0);
    yxz.push_back(0.0);
    zval.assign(n, 1.0);
    q.d = 1;
    q.m = q.S = 20;
    q.actrow = 1;
    nodes.assign(20, 0.0);
    weights.assign(20, 0.0);
    work.assign(20, 0.0);
    record.assign(8, 0.0);
    weight.assign(n, 0.0);
    dcols.assign(n, 0.0);
    qzz.assign(28, 0.0);
    theta = {th};
    quinit(1, 0, zval.data(), yxz.data(), velmor::Int32Slots(cols.data()), velmor::Int32Slots(key.data()),
           nodes.data(), weights.data(), 20, 20);
    static std::vector<double> sol;
    sol = {0.0, beta0};
    a.record = record.data();
    a.nrec = n;
    a.ycol = 1;
    a.wcol = 2;
    a.gcol = 3;
    a.nlev = 3;
    a.yxz = yxz.data();
    a.cols = velmor::Int32Slots(cols.data());
    a.key = velmor::Int32Slots(key.data());
    a.solution = sol.data();
    a.neq_fixed = 2;
    a.iter = 2;
    a.family = 2;
    a.link = 2;
    a.q = &q;
    a.zval = zval.data();
    a.zqa = nodes.data();
    a.zqw = weights.data();
    a.zwrk = work.data();
    a.theta = theta.data();
    a.weight = weight.data();
    a.dcols = dcols.data();
    a.qzz = qzz.data();
    testbridge::records() = recs;
  }
};

TEST(Quadrature, LikelihoodEqualsBruteForceIntegration) {
  const double beta0 = -0.3, th = 0.5;
  QuadModel qm(beta0, th);
  double dev = 0.0;
  ASSERT_EQ(aiquad(qm.a, dev), 0);
  // The marginal log-likelihood by the trapezoidal rule on a fine grid.
  double ll = 0.0;
  for (int g = 1; g <= 3; ++g) {
    double integral = 0.0;
    const int n = 48001;
    const double lo = -12.0, h = 24.0 / (n - 1);
    for (int i = 0; i < n; ++i) {
      const double u = lo + i * h;
      double lik = std::exp(-u * u / 2) / std::sqrt(2 * M_PI);
      for (const auto& r : qm.recs) {
        if (r[2] != g) continue;
        const double mu = 1 / (1 + std::exp(-(beta0 + th * u)));
        lik *= std::pow(mu, r[0] * r[1]) * std::pow(1 - mu, (1 - r[0]) * r[1]);
      }
      integral += (i == 0 || i == n - 1 ? 0.5 : 1.0) * h * lik;
    }
    ll += std::log(integral);
  }
  // The 20-point rule integrates these smooth likelihoods to about 1e-7.
  EXPECT_NEAR(dev, -2 * ll, 1e-7 * std::fabs(ll));
  // More groups than the factor has levels is a fault.
  qm.a.nlev = 2;
  EXPECT_NE(aiquad(qm.a, dev), 0);
}

// The m-point Gauss-Hermite rule for the standard normal density, computed
// here by Newton's method on the orthonormal Hermite recurrence.
void hermite_rule(int m, std::vector<double>& x, std::vector<double>& w) {
  x.assign(m, 0.0);
  w.assign(m, 0.0);
  const double pim4 = std::pow(M_PI, -0.25);
  double z = 0.0;
  for (int i = 0; i < (m + 1) / 2; ++i) {
    if (i == 0) z = std::sqrt(2.0 * m + 1) - 1.85575 * std::pow(2.0 * m + 1, -0.16667);
    else if (i == 1) z -= 1.14 * std::pow(m, 0.426) / z;
    else if (i == 2) z = 1.86 * z - 0.86 * x[0];
    else if (i == 3) z = 1.91 * z - 0.91 * x[1];
    else z = 2.0 * z - x[i - 2];
    double pp = 0.0;
    for (int it = 0; it < 100; ++it) {
      double p1 = pim4, p2 = 0.0;
      for (int j = 1; j <= m; ++j) {
        const double p3 = p2;
        p2 = p1;
        p1 = z * std::sqrt(2.0 / j) * p2 - std::sqrt((j - 1.0) / j) * p3;
      }
      pp = std::sqrt(2.0 * m) * p2;
      const double z1 = z;
      z = z1 - p1 / pp;
      if (std::fabs(z - z1) <= 1e-15) break;
    }
    x[i] = z;
    x[m - 1 - i] = -z;
    w[i] = w[m - 1 - i] = 2.0 / (pp * pp);
  }
  for (int i = 0; i < m; ++i) {
    x[i] *= std::sqrt(2.0);
    w[i] /= std::sqrt(M_PI);
  }
}

TEST(Quadrature, LikelihoodEqualsTheDenseGaussHermiteSum) {
  // The rule is not adaptive: the log-likelihood is the plain 20-point
  // Gauss-Hermite sum over each group's random effect.
  for (const double th : {0.2, 0.5, 1.3}) {
    const double beta0 = 0.35;
    QuadModel qm(beta0, th);
    double dev = 0.0;
    ASSERT_EQ(aiquad(qm.a, dev), 0);
    std::vector<double> x, w;
    hermite_rule(20, x, w);
    double ll = 0.0;
    for (int g = 1; g <= 3; ++g) {
      double sum = 0.0;
      for (int k = 0; k < 20; ++k) {
        double lik = w[k];
        for (const auto& r : qm.recs) {
          if (r[2] != g) continue;
          const double mu = 1 / (1 + std::exp(-(beta0 + th * x[k])));
          lik *= std::pow(mu, r[0] * r[1]) * std::pow(1 - mu, (1 - r[0]) * r[1]);
        }
        sum += lik;
      }
      ll += std::log(sum);
    }
    EXPECT_NEAR(dev, -2 * ll, 1e-12 * std::fabs(ll)) << "theta " << th;
  }
}

TEST(Quadrature, NoVarianceGivesThePlainWorkingVariates) {
  const double beta0 = 0.4;
  QuadModel qm(beta0, 0.0);
  double dev = 0.0;
  ASSERT_EQ(aiquad(qm.a, dev), 0);
  const double mu = 1 / (1 + std::exp(-beta0));
  for (size_t r = 0; r < qm.recs.size(); ++r) {
    const double N = qm.recs[r][1], y = qm.recs[r][0];
    EXPECT_NEAR(qm.weight[r], N * mu * (1 - mu), 1e-12);
    EXPECT_NEAR(qm.yxz[qm.key[r]], beta0 + (y - mu) / (mu * (1 - mu)), 1e-12);
  }
}

TEST(Quadrature, ThresholdVarianceTerms) {
  const double M[4] = {0.2, 0.5, 0.9, 1.0}, D[3] = {0.3, 0.4, 0.2};
  double out[5];
  thrvar(3, M, D, 2.0, out);
  EXPECT_DOUBLE_EQ(out[0], 2 * 0.09 / 0.5);
  EXPECT_DOUBLE_EQ(out[1], 2 * 0.16 / (0.9 - 0.2));
  EXPECT_DOUBLE_EQ(out[2], 2 * 0.04 / (1.0 - 0.5));
  EXPECT_DOUBLE_EQ(out[3], -2 * 0.3 * 0.4 / (0.5 - 0.2));
  EXPECT_DOUBLE_EQ(out[4], -2 * 0.4 * 0.2 / (0.9 - 0.5));
}

}  // namespace

#include "fixtures.h"
#include "glmm/outliers.h"

namespace {

TEST(Outliers, RandomEffectsWithoutStructureRecords) {
  // Equations: 1 response, 2-3 a fixed term, 4-6 a random term (gamma 1)
  // with a following term of negative code (7-8) in its block, 9-10 a random
  // term of another submodel, 11-12 a random term with gamma 0.
  const int nfact = 5, nlfact[] = {2, 3, 2, 2, 2}, submds[] = {0, 0, 0, 2, 0}, tyfact[] = {0, 1, -1, 2, 3};
  const double gamma[] = {0.5, 0.7, 0.0};
  const int neq = 12, submod = 1;
  std::vector<double> coef(3 * neq, 9.0), vcoeff(neq);
  for (int k = 0; k < neq; ++k) {
    coef[k] = 0.1 * (k + 1);
    vcoeff[k] = 0.01 * (k + 1);
  }
  const double scale = 2.0;
  q7vgiud(nfact, nlfact, submds, submod, tyfact, gamma, 3, neq, coef.data(), vcoeff.data(), scale, 3);
  for (int k = 1; k <= neq; ++k) {
    const bool block = k >= 4 && k <= 8;
    const double c = scale * 0.5;
    EXPECT_DOUBLE_EQ(coef[neq + k - 1], block ? coef[k - 1] / c : 0.0) << k;
    EXPECT_DOUBLE_EQ(coef[2 * neq + k - 1], block ? (1 - vcoeff[k - 1] / 0.5) / c : 0.0) << k;
  }
  // Below 3 the statistics are not asked for: nothing is written.
  std::vector<double> again(3 * neq, 9.0);
  q7vgiud(nfact, nlfact, submds, submod, tyfact, gamma, 3, neq, again.data(), vcoeff.data(), scale, 2);
  EXPECT_EQ(again[neq], 9.0);
}

TEST(Outliers, RandomEffectsWithStructureRecordsEliminatedThroughTheFactor) {
  // Positions = equations 1..4 (1 the response), all in the dense block: a
  // fixed equation 2 and a random term 3-4 of code 1 (gamma 0.8). The factor
  // of M (over 2..4) eliminated from the last position: row 4 holds M(4, q),
  // row 3 the once-updated M(3, 2); the reciprocal pivots beside it.
  const double M[3][3] = {{4.0, 1.0, 0.5}, {1.0, 3.0, 0.7}, {0.5, 0.7, 2.5}};
  const int neq = 4;
  std::vector<double> packed(10, 0.0), recip(neq, 0.0);
  auto at = [&](int p, int q) -> double& { return packed[std::size_t(p * (p - 1) / 2 + q - 1)]; };
  const double D4 = M[2][2];
  at(4, 2) = M[2][0];
  at(4, 3) = M[2][1];
  const double m22 = M[0][0] - M[2][0] * M[2][0] / D4, m32 = M[1][0] - M[2][1] * M[2][0] / D4,
               m33 = M[1][1] - M[2][1] * M[2][1] / D4;
  at(3, 2) = m32;
  const double D3 = m33, D2 = m22 - m32 * m32 / D3;
  recip = {0.0, 1 / D2, 1 / D3, 1 / D4};
  std::vector<std::int32_t> order = {0, 1, 1, 2, 2, 3, 2, 4};  // (status, equation at position) pairs
  outl::Factor f;
  f.value = packed.data();
  f.ndense = 10;
  f.order = velmor::Int32Slots(order.data());
  f.recip = recip.data();
  f.neq = f.neqd = neq;
  // C = M^-1 by cofactors.
  const double det = M[0][0] * (M[1][1] * M[2][2] - M[1][2] * M[2][1]) -
                     M[0][1] * (M[1][0] * M[2][2] - M[1][2] * M[2][0]) +
                     M[0][2] * (M[1][0] * M[2][1] - M[1][1] * M[2][0]);
  const double C33 = (M[0][0] * M[2][2] - M[0][2] * M[2][0]) / det, C44 = (M[0][0] * M[1][1] - M[0][1] * M[1][0]) / det;
  const int nfact = 2, nlfact[] = {1, 2}, submds[] = {0, 0}, tyfact[] = {0, 1};
  const double gamma[] = {0.8}, scale = 1.5, c = scale * 0.8;
  outl::Structures gs;
  std::vector<double> coef = {0.0, 0.3, -0.4, 0.9, 7, 7, 7, 7, 7, 7, 7, 7};
  int outliers = 3, ifault = 0;
  ASSERT_EQ(q7vgiua(nfact, nlfact, submds, 0, tyfact, gamma, 1, gs, f, coef.data(), scale, 64, outliers, ifault), 0);
  EXPECT_EQ(outliers, 3);
  EXPECT_DOUBLE_EQ(coef[4 + 1], 0.0);
  EXPECT_NEAR(coef[4 + 2], -0.4 / c, 1e-14);
  EXPECT_NEAR(coef[4 + 3], 0.9 / c, 1e-14);
  EXPECT_NEAR(coef[8 + 2], 1 / c - scale * C33 / (c * c), 1e-12);
  EXPECT_NEAR(coef[8 + 3], 1 / c - scale * C44 / (c * c), 1e-12);
  // A pool of the heads alone has no room for a term's rows: two messages,
  // the statistics switched off.
  q7vxer_reset();
  std::vector<double> short_pool = {0.0, 0.3, -0.4, 0.9, 7, 7, 7, 7, 7, 7, 7, 7};
  ASSERT_EQ(q7vgiua(nfact, nlfact, submds, 0, tyfact, gamma, 1, gs, f, short_pool.data(), scale, neq, outliers,
                    ifault), 0);
  EXPECT_EQ(outliers, 1);
  const auto stored = fixtures::stored_messages();
  EXPECT_TRUE(fixtures::holds(stored, 2, "Out of memory calculating outlier statistics."));
  EXPECT_TRUE(fixtures::holds(stored, 2, "Increase workspace to get outlier statistics."));
  q7vxer_reset();
}

}  // namespace
