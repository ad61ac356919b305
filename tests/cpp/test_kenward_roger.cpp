#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/base/messages.h"
#include "core/wald/ddf_support.h"
#include "core/wald/kenward_roger.h"
#include "core/wald/stratum_variance.h"
#include "fixtures.h"

using fixtures::Dense;

namespace {

// A rectangular matrix by rows.
struct Mat {
  int r = 0, c = 0;
  std::vector<double> v;
  Mat(int rows, int cols) : r(rows), c(cols), v(std::size_t(rows) * cols, 0.0) {}
  double& operator()(int i, int j) { return v[std::size_t(i - 1) * c + (j - 1)]; }
  double operator()(int i, int j) const { return v[std::size_t(i - 1) * c + (j - 1)]; }
};

Mat mul(const Mat& a, const Mat& b) {
  Mat x(a.r, b.c);
  for (int i = 1; i <= a.r; ++i)
    for (int k = 1; k <= a.c; ++k)
      if (a(i, k) != 0.0)
        for (int j = 1; j <= b.c; ++j) x(i, j) += a(i, k) * b(k, j);
  return x;
}
Mat tr(const Mat& a) {
  Mat x(a.c, a.r);
  for (int i = 1; i <= a.r; ++i)
    for (int j = 1; j <= a.c; ++j) x(j, i) = a(i, j);
  return x;
}
Mat inv(const Mat& a) {
  Dense d(a.r);
  for (int i = 1; i <= a.r; ++i)
    for (int j = 1; j <= a.c; ++j) d(i, j) = a(i, j);
  const Dense e = fixtures::inverse(d);
  Mat x(a.r, a.r);
  for (int i = 1; i <= a.r; ++i)
    for (int j = 1; j <= a.r; ++j) x(i, j) = e(i, j);
  return x;
}
Mat cols(const Mat& a, const std::vector<int>& keep) {
  Mat x(a.r, int(keep.size()));
  for (int i = 1; i <= a.r; ++i)
    for (std::size_t j = 0; j < keep.size(); ++j) x(i, int(j) + 1) = a(i, keep[j]);
  return x;
}
double trace(const Mat& a) {
  double s = 0.0;
  for (int i = 1; i <= a.r; ++i) s += a(i, i);
  return s;
}

// The published Kenward-Roger scale and df from A1 and A2.
void published(double A1, double A2, int l, double& lambda, double& m) {
  const double B = (A1 + 6 * A2) / (2 * l);
  const double g = ((l + 1) * A1 - (l + 4) * A2) / ((l + 2) * A2);
  const double den = 3 * l + 2 * (1 - g);
  const double c1 = g / den, c2 = (l - g) / den, c3 = (l + 2 - g) / den;
  const double E = 1 / (1 - A2 / l);
  const double V = 2.0 / l * (1 + c1 * B) / ((1 - c2 * B) * (1 - c2 * B) * (1 - c3 * B));
  const double rho = V / (2 * E * E);
  m = 4 + (l + 2) / (l * rho - 1);
  lambda = m / (E * (m - 2));
}

// y = X b + Z u + e with V = sigma2 (gamma Z Z' + I); fixed terms: an
// intercept and two covariates; the variance parameters gamma and sigma2
// (the scale, candidate 2).
// Mt = M - M(., S) C(S, S)^-1 M(S, .) for the columns 1..d, S the sparse
// equations d+1..C.n of the coefficient matrix C (M may have more rows).
Dense absorbed(const Dense& M, const Dense& C, int d) {
  std::vector<int> S;
  for (int e = d + 1; e <= C.n; ++e) S.push_back(e);
  const Dense Ci = fixtures::inverse(fixtures::submatrix(C, S));
  Dense Mt(M.n);
  for (int r = 1; r <= M.n; ++r)
    for (int i = 1; i <= d; ++i) {
      double v = M(r, i);
      for (std::size_t p = 0; p < S.size(); ++p)
        for (std::size_t q = 0; q < S.size(); ++q) v -= M(r, S[p]) * Ci(int(p) + 1, int(q) + 1) * M(S[q], i);
      Mt(r, i) = v;
    }
  return Mt;
}

struct Model {
  int nrec, ngroup;
  double gamma, sigma2;
  Mat X, Z, V, Vi;
  std::vector<Mat> dV;  // dV/dgamma, dV/dsigma2
  Mat Winv;             // inverse REML information of (gamma, sigma2)

  Model(int nrec_, int ngroup_, double gamma_, double sigma2_, std::uint32_t seed)
      : nrec(nrec_), ngroup(ngroup_), gamma(gamma_), sigma2(sigma2_), X(nrec_, 3), Z(nrec_, ngroup_),
        V(nrec_, nrec_), Vi(1, 1), Winv(2, 2) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> unif(-1.0, 1.0);
    for (int i = 1; i <= nrec; ++i) {
      X(i, 1) = 1.0;
      X(i, 2) = unif(gen);
      X(i, 3) = unif(gen) + 0.5 * X(i, 2);
      Z(i, (i - 1) % ngroup + 1) = 1.0;
    }
    const Mat ZZ = mul(Z, tr(Z));
    Mat dg(nrec, nrec), ds(nrec, nrec);
    for (int i = 1; i <= nrec; ++i)
      for (int j = 1; j <= nrec; ++j) {
        dg(i, j) = sigma2 * ZZ(i, j);
        ds(i, j) = gamma * ZZ(i, j) + (i == j);
        V(i, j) = sigma2 * ds(i, j);
      }
    dV = {dg, ds};
    Vi = inv(V);
    const Mat phi = inv(mul(mul(tr(X), Vi), X));
    Mat Pm = mul(mul(mul(Vi, X), phi), mul(tr(X), Vi));
    for (std::size_t k = 0; k < Pm.v.size(); ++k) Pm.v[k] = Vi.v[k] - Pm.v[k];
    Mat I(2, 2);
    for (int a = 0; a < 2; ++a)
      for (int b = 0; b < 2; ++b) I(a + 1, b + 1) = 0.5 * trace(mul(mul(Pm, dV[std::size_t(a)]), mul(Pm, dV[std::size_t(b)])));
    Winv = inv(I);
  }

  // Phi of the model with the columns keep, and X'V^-1 dV V^-1 X there.
  Mat phi(const std::vector<int>& keep) const {
    const Mat x = cols(X, keep);
    return inv(mul(mul(tr(x), Vi), x));
  }
  Mat deriv(int p, const std::vector<int>& keep) const {
    const Mat x = cols(X, keep);
    return mul(mul(mul(tr(x), Vi), dV[std::size_t(p)]), mul(Vi, x));
  }

  // The published method for the columns test inside the model keep.
  void kr(const std::vector<int>& keep, const std::vector<int>& test, double& lambda, double& m) const {
    const Mat ph = phi(keep);
    const int n = int(keep.size()), l = int(test.size());
    Mat Lm(n, l);
    for (int j = 0; j < l; ++j)
      for (int i = 0; i < n; ++i)
        if (keep[std::size_t(i)] == test[std::size_t(j)]) Lm(i + 1, j + 1) = 1.0;
    const Mat theta = mul(mul(Lm, inv(mul(mul(tr(Lm), ph), Lm))), tr(Lm));
    std::vector<Mat> TP;
    for (int p = 0; p < 2; ++p) TP.push_back(mul(mul(mul(theta, ph), deriv(p, keep)), ph));
    double A1 = 0.0, A2 = 0.0;
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j) {
        A1 += Winv(i + 1, j + 1) * trace(TP[std::size_t(i)]) * trace(TP[std::size_t(j)]);
        A2 += Winv(i + 1, j + 1) * trace(mul(TP[std::size_t(i)], TP[std::size_t(j)]));
      }
    published(A1, A2, l, lambda, m);
  }

  // The dense block of order 4 of a matrix K over the response and X:
  // (1, 1) scale, (i, 1) 0, the rest K.
  static std::vector<double> with_response(const Mat& K, double scale) {
    Dense d(4);
    d(1, 1) = scale;
    for (int i = 1; i <= 3; ++i)
      for (int j = 1; j <= 3; ++j) d(i + 1, j + 1) = K(i, j);
    return fixtures::pack(d);
  }
};

// The stored form of a dense block: row i holds its values in the Schur
// complement left once rows i+1..c are eliminated.
std::vector<double> stored_form(std::vector<double> a, int c) {
  Dense s = fixtures::unpack(a.data(), c);
  Dense out(c);
  for (int i = c; i >= 1; --i) {
    for (int j = 1; j <= i; ++j) out(i, j) = out(j, i) = s(i, j);
    const double d = s(i, i);
    if (i > 1 && d != 0.0)
      for (int a2 = 1; a2 < i; ++a2)
        for (int b = 1; b < i; ++b) s(a2, b) -= s(a2, i) * s(i, b) / d;
  }
  return fixtures::pack(out);
}

// One call of q7vkwd on the model: the Wald matrix, the derivative blocks
// (method 6) or the stored matrices of the runs (method 1).
struct Call {
  static constexpr int c = 4, L = 10, q = 3, r = 2, nfactd = 2, nfact = 3;
  std::vector<double> D, A, work, P, rwork, waldF, pairs, ddf, strat, W, gamma;
  std::vector<int> iwork, pattern, ndf{1, 2}, nlfact{1, 2, 6}, nameidx{1, 2}, submds{0, 0, 0};
  std::string names;
  int denDF;

  Call(const Model& md, int method, double h = 1e-4)
      : D(std::size_t(L) * q, 0.0), work(L + c, 0.0), P(std::size_t(L) * q, 0.0), rwork(2000, 0.0),
        waldF(4 * nfactd, 0.0), pairs(2 * nfactd, -1.0), ddf(2 * nfactd, -1.0), strat(r * (r + 3), 0.0),
        gamma{md.gamma, 1.0}, iwork(64, 0), pattern(nfactd * nfactd, 1), names(96, ' '), denDF(method) {
    names.replace(0, 9, "intercept");
    names.replace(48, 10, "covariates");
    const std::vector<int> all{1, 2, 3};
    const Mat ph = md.phi(all);
    A = Model::with_response(ph, md.sigma2);
    for (int i = 2; i <= c; ++i) A[std::size_t(i * (i - 1) / 2)] = 0.1 * i;  // estimates
    W = {md.Winv(1, 1), md.Winv(2, 1), md.Winv(2, 2)};
    if (method == 6) {
      const std::vector<double> d = Model::with_response(md.deriv(0, all), 0.0);
      std::copy(d.begin(), d.end(), D.begin());
    } else {
      // Coefficient matrices C = X'H^-1 X (V = sigma2 H) at the fitted gamma
      // and at gamma (1 + h); the scale's run is the fitted one.
      auto coef = [&](double g) {
        Mat H(md.nrec, md.nrec);
        const Mat ZZ = mul(md.Z, tr(md.Z));
        for (int i = 1; i <= md.nrec; ++i)
          for (int j = 1; j <= md.nrec; ++j) H(i, j) = g * ZZ(i, j) + (i == j);
        return stored_form(Model::with_response(mul(mul(tr(md.X), inv(H)), md.X), 1.0), c);
      };
      const std::vector<double> base = coef(md.gamma), up = coef(md.gamma * (1 + h));
      std::copy(up.begin(), up.end(), D.begin());
      std::copy(base.begin(), base.end(), D.begin() + L);
      std::copy(base.begin(), base.end(), D.begin() + 2 * L);
    }
  }

  void run(int mode, double h = 1e-4) {
    const double dpmv = -1e37;
    const std::int64_t N = std::int64_t(rwork.size());
    q7vkwd(nullptr, D.data(), L, q, gamma.data(), waldF.data(), mode, pairs.data(), A.data(), work.data(),
           P.data(), rwork.data(), N, nullptr, ndf.data(), 21, nfact, nfactd, submds.data(), 0, nameidx.data(),
           nlfact.data(), c, c, W.data(), r, A[0], names.data(), iwork.data(), 0, 19, 0, nullptr, denDF, nullptr,
           0, nullptr, ddf.data(), dpmv, 2, pattern.data(), nullptr, nfactd, h, strat.data(), 48);
  }
};

}  // namespace

// Derivative blocks (method 6): incremental tests (each term in the model
// of the terms from it on), conditional tests (pattern 1: every other term
// kept; pattern 0: the other term left out) against the published method
// computed densely from V.
TEST(KenwardRoger, AlgebraicAgainstDenseModel) {
  for (const double gamma : {0.4, 2.5}) {
    SCOPED_TRACE(gamma);
    const Model md(24, 6, gamma, 1.7, 11);
    double lam, m;
    {
      Call call(md, 6);
      call.run(2);
      ASSERT_EQ(call.denDF, 6);
      md.kr({1, 2, 3}, {1}, lam, m);
      EXPECT_NEAR(call.ddf[0], lam, 1e-8);
      EXPECT_NEAR(call.ddf[1], m, 1e-6 * m);
      md.kr({2, 3}, {2, 3}, lam, m);
      EXPECT_NEAR(call.ddf[2], lam, 1e-8);
      EXPECT_NEAR(call.ddf[3], m, 1e-6 * m);
      EXPECT_EQ(call.waldF[3 * 2 + 1], call.ddf[3]);
    }
    for (const int keep_other : {1, 0}) {
      SCOPED_TRACE(keep_other);
      Call call(md, 6);
      call.pattern = {1, keep_other, keep_other, 1};  // (u, t) at (t-1)*2 + u-1
      call.run(1);
      md.kr(keep_other ? std::vector<int>{1, 2, 3} : std::vector<int>{1}, {1}, lam, m);
      EXPECT_NEAR(call.ddf[1], m, 1e-6 * m);
      md.kr(keep_other ? std::vector<int>{1, 2, 3} : std::vector<int>{2, 3}, {2, 3}, lam, m);
      EXPECT_NEAR(call.ddf[2], lam, 1e-8);
      EXPECT_NEAR(call.ddf[3], m, 1e-6 * m);
      EXPECT_EQ(call.waldF[2 * 2 + 1], call.ddf[3]);
    }
  }
}

// Difference quotients of re-run coefficient matrices (method 1) agree with
// the derivative blocks.
TEST(KenwardRoger, NumericalAgreesWithAlgebraic) {
  const Model md(30, 5, 0.8, 2.0, 5);
  Call alg(md, 6), num(md, 1);
  alg.run(2);
  num.run(2);
  ASSERT_EQ(num.denDF, 1);
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(num.ddf[std::size_t(k)], alg.ddf[std::size_t(k)], 1e-3 * alg.ddf[std::size_t(k)]);
}

// One variance parameter: lambda 1 and the residual df; more than 100:
// no df. A2 of 0 (no parameter moves the term) is a rounding failure with
// lambda 1 and m = residual df less the parameters, stored as a warning.
TEST(KenwardRoger, EdgeCases) {
  const Model md(24, 6, 0.4, 1.7, 11);
  {
    Call call(md, 6);
    q7vkwd(nullptr, call.D.data(), call.L, call.q, call.gamma.data(), call.waldF.data(), 2, call.pairs.data(),
           call.A.data(), call.work.data(), call.P.data(), call.rwork.data(), 2000, nullptr, call.ndf.data(), 21,
           3, 2, call.submds.data(), 0, call.nameidx.data(), call.nlfact.data(), 4, 4, call.W.data(), 1, 1.7,
           call.names.data(), call.iwork.data(), 0, 19, 0, nullptr, call.denDF, nullptr, 0, nullptr, call.ddf.data(),
           -1e37, 2, call.pattern.data(), nullptr, 2, 1e-4, call.strat.data(), 48);
    EXPECT_EQ(call.ddf, (std::vector<double>{1.0, 21.0, 1.0, 21.0}));
    int dd = 6;
    q7vkwd(nullptr, call.D.data(), call.L, call.q, call.gamma.data(), call.waldF.data(), 2, call.pairs.data(),
           call.A.data(), call.work.data(), call.P.data(), call.rwork.data(), 2000, nullptr, call.ndf.data(), 21,
           3, 2, call.submds.data(), 0, call.nameidx.data(), call.nlfact.data(), 4, 4, call.W.data(), 101, 1.7,
           call.names.data(), call.iwork.data(), 0, 19, 0, nullptr, dd, nullptr, 0, nullptr, call.ddf.data(),
           -1e37, 2, call.pattern.data(), nullptr, 2, 1e-4, call.strat.data(), 48);
    EXPECT_EQ(dd, 0);
  }
  {
    Call call(md, 6);
    std::fill(call.D.begin(), call.D.end(), 0.0);
    call.W = {1.0, 0.0, 0.0};  // only gamma varies, and it moves nothing
    q7vxer_reset();
    call.run(2);
    EXPECT_EQ(call.ddf, (std::vector<double>{1.0, 19.0, 1.0, 19.0}));
    EXPECT_EQ(q7verrlev(3), 2);  // one warning per term
    EXPECT_NE(std::string(q7vxer().text[0], 128).find("Rounding errors calculating DenDF for intercept"), std::string::npos);
    EXPECT_NE(std::string(q7vxer().text[1], 128).find("Rounding errors calculating DenDF for covariates"), std::string::npos);
    q7vxer_reset();
  }
  // The closed-form rules of the scale and df.
  double lam, m;
  EXPECT_FALSE(kr_scale_df(1.0, 0.0, 1, 20, 18, lam, m));
  EXPECT_EQ(lam, 1.0);
  EXPECT_EQ(m, 18.0);
  double A1 = 0.3, A2 = 0.2, plam, pm;
  ASSERT_TRUE(kr_scale_df(A1, A2, 2, 1e6, 18, lam, m));
  published(A1, A2, 2, plam, pm);
  EXPECT_NEAR(lam, plam, 1e-12);
  EXPECT_NEAR(m, pm, 1e-9);
}

// The block helpers: kenext, incrki against S D S, q7vkaxp, q7vkzr.
TEST(KenwardRoger, BlockHelpers) {
  const Dense M = fixtures::random_gram(5, 7, 0.5, 3), Dd = fixtures::random_gram(5, 6, 0.2, 4);
  const std::vector<double> pm = fixtures::pack(M), pd = fixtures::pack(Dd);
  std::vector<double> B(6);
  kenext(pm.data(), 2, 3, B.data());
  EXPECT_EQ(B, (std::vector<double>{M(3, 3), M(4, 3), M(4, 4), M(5, 3), M(5, 4), M(5, 5)}));
  // S with row and column 3 swept to zero: the block of rows 3..4 starts
  // at row 4.
  Dense S = M;
  for (int i = 1; i <= 5; ++i) S(3, i) = S(i, 3) = 0.0;
  const std::vector<double> ps = fixtures::pack(S);
  std::vector<double> P(15, 9.0), V(10);
  incrki(P.data(), pd.data(), 2, 5, 2, V.data(), ps.data());
  const Dense SDS = fixtures::multiply(fixtures::multiply(S, Dd), S);
  EXPECT_EQ(P[3], 0.0);  // (3,1) .. (4,4) rewritten
  EXPECT_EQ(P[5], 0.0);  // (3,3)
  EXPECT_NEAR(P[9], SDS(4, 4), 1e-12);
  EXPECT_EQ(P[6], 0.0);  // (4,1): rows of the block before f are 0 and f's own run starts at f
  EXPECT_EQ(P[10], 9.0);  // row 5 untouched
  std::vector<double> a{1, 2, 3, 4, 5, 6}, b{1, 0, 1, 2, 1, 0}, cm(6, 7.0);
  q7vkaxp(cm.data(), a.data(), b.data(), 3, 2);
  // C(i, j) = sum_k A(i, k) B(j, k): (2,2) 2*0+5*1, (3,2) 3*0+6*1, (3,3) 3*1+6*0.
  EXPECT_EQ(cm, (std::vector<double>{7, 7, 5, 7, 6, 3}));
  std::vector<double> blocks(12, 1.0), R{1, 1, 0};
  q7vkzr(R.data(), blocks.data(), 6, 1, 3);
  EXPECT_EQ(blocks, (std::vector<double>{0, 1, 1, 0, 0, 0, 0, 1, 1, 0, 0, 0}));
}

// The stratum table of a balanced one-way model: the within stratum has
// the residual variance with a(n-1) df, the between stratum the variance
// sigma2 + n sigma2_g (over n, the coefficient of the component being 1)
// with a-1 df, the variances being those the information matrix implies.
TEST(KenwardRoger, StrataOfABalancedOneWayModel) {
  const int a = 6, n = 4;
  const double sg = 0.9, s2 = 1.6;  // component and residual variances
  const double th1 = s2, th2 = s2 + n * sg, df1 = a * (n - 1), df2 = a - 1;
  // Information of (gamma, sigma2) with sigma2_g = gamma sigma2, from the
  // stratum information diag(df1/(2 th1^2), df2/(2 th2^2)).
  const double gam = sg / s2;
  // theta1 = s2, theta2 = s2 (1 + n gamma): derivatives by (gamma, s2).
  const double J[2][2] = {{0.0, 1.0}, {n * s2, 1.0 + n * gam}};
  const double w1 = df1 / (2 * th1 * th1), w2 = df2 / (2 * th2 * th2);
  double I[2][2];
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) I[i][j] = J[0][i] * w1 * J[0][j] + J[1][i] * w2 * J[1][j];
  const double det = I[0][0] * I[1][1] - I[0][1] * I[1][0];
  const std::vector<double> W{I[1][1] / det, -I[1][0] / det, I[0][0] / det};
  std::vector<int> list{1, 2}, iwork(8), submds{0, 0, 0};
  std::vector<double> gamma{gam, 1.0}, strat(10, 0.0), rwork(64, 0.0);
  stratumv(W.data(), 2, list.data(), gamma.data(), 2, s2, 1, 3, submds.data(), 0, strat.data(), rwork.data(),
           iwork.data(), 19, 0);
  // Row 1: the between stratum (pivot gamma first, its own coefficient 1,
  // sigma2's 1/n); row 2: the within stratum.
  EXPECT_EQ(strat[0], 2.0);  // the label: candidate 1 at position 1 + nfactd
  EXPECT_NEAR(strat[2], df2, 1e-8);
  EXPECT_NEAR(strat[3], df1, 1e-8);
  EXPECT_NEAR(strat[4], th2 / n, 1e-10);
  EXPECT_NEAR(strat[5], th1, 1e-10);
  EXPECT_NEAR(strat[6], 1.0, 1e-12);
  EXPECT_NEAR(strat[8], 1.0 / n, 1e-10);
}

// The adjusted covariance: one parameter with derivative block D and no
// second-derivative term gives Phi - 2 w Phi D Phi D Phi; the scale alone
// gives Phi - 2 w Phi / u^2; more than 100 parameters leave C0 with
// status 1.
TEST(KenwardRoger, AdjustedCovariance) {
  const int c = 4, L = 10;
  Dense phi = fixtures::random_gram(c, 6, 0.3, 8), Dd = fixtures::random_gram(c, 5, 0.1, 9);
  for (int i = 1; i <= c; ++i) Dd(1, i) = Dd(i, 1) = 0.0;
  Dense C0 = phi;
  for (int i = 1; i <= c; ++i) C0(1, i) = C0(i, 1) = 0.0;
  const std::vector<double> A = fixtures::pack(phi), D = fixtures::pack(Dd);
  const double w = 0.35, u = 1.9;
  for (const int which : {0, 1, 2}) {
    SCOPED_TRACE(which);
    std::vector<double> X(L, 0.0), Lam(L, -1.0), B = fixtures::pack(C0), P(2 * L, 0.0), W{w};
    B.resize(200, 0.0);
    int status = -1;
    const int s = which == 1 ? 1 : 5, r = which == 2 ? 101 : 1;
    const std::vector<double> g1{which == 1 ? 1.0 : 0.7};
    q7vkpa(X.data(), D.data(), L, 2, g1.data(), A.data(), Lam.data(), B.data(), P.data(), -1e37, 1, nullptr, c,
           W.data(), r, u, s, status);
    Dense want = C0;
    if (which == 0) {
      const Dense PDP = fixtures::multiply(fixtures::multiply(C0, Dd), C0);
      const Dense T = fixtures::multiply(fixtures::multiply(PDP, Dd), C0);
      for (int i = 2; i <= c; ++i)
        for (int j = 2; j <= c; ++j) want(i, j) = C0(i, j) - 2 * w * T(i, j);
    } else if (which == 1) {
      for (int i = 2; i <= c; ++i)
        for (int j = 2; j <= c; ++j) want(i, j) = C0(i, j) - 2 * w * C0(i, j) / (u * u);
    }
    EXPECT_EQ(status, which == 2 ? 1 : 0);
    const std::vector<double> pw = fixtures::pack(want);
    for (int k = 0; k < L; ++k) EXPECT_NEAR(Lam[std::size_t(k)], pw[std::size_t(k)], 1e-12) << k;
  }
}

// The DDF copy from the equations before the inverse structures are added,
// and the derivative blocks after the absorption of the equations with
// them: block 0 and the scale's block (3) are zero, block b of a random term of one parameter is the sum over the
// term's rows r of Mt(r, i) Mt(r, j), Mt = M - M(., S) C(S, S)^-1 M(S, .)
// computed densely.
TEST(KenwardRoger, DerivativeBlocksInsideTheIteration) {
  const int neq = 13, d = 4, L = d * (d + 1) / 2;
  const std::vector<int> terms{3, 5, 4};
  const double g1 = 0.6, g2 = 1.8;
  for (const bool shuffle : {false, true}) {
    SCOPED_TRACE(shuffle);
    const Dense M = fixtures::random_gram(neq, 3 * neq, 0.0, 21);
    Dense C = M;
    for (int e = 5; e <= 9; ++e) C(e, e) += 1.0 / g1;
    for (int e = 10; e <= 13; ++e) C(e, e) += 1.0 / g2;
    // The copy.
    fixtures::SparseStore data(neq, d, 4000, true, neq + 1);
    data.load(M, 3);
    std::vector<double> copy(std::size_t(neq) * (neq + 1) / 2, 0.0);
    q7vkac(data.val.data(), data.pairs(), copy.data(), d, neq, neq, 0);
    for (int i = 1; i <= neq; ++i)
      for (int j = i <= d ? 1 : 2; j <= i; ++j)
        EXPECT_EQ(copy[std::size_t(i * (i - 1) / 2 + j - 1)], M(i, j)) << i << "," << j;
    // The absorption of C, then the blocks.
    fixtures::Absorption a(neq, d, terms, 4000);
    a.st.load(C, 7);
    if (shuffle) a.set_order(fixtures::sparse_order(neq, d, 5));
    a.run();
    ASSERT_EQ(a.ifail, 0);
    std::vector<double> list_words(2 * 2000, 0.0), ainv(4 * L + 3, -5.0), map_words(4, 0.0);
    velmor::Int32Slots map(map_words.data());
    for (int g = 1; g <= 3; ++g) map.set(2 * (g - 1), g);  // AI row of parameter g
    map.set(2 * 2 + 1, 3);                                  // the scale's row holds parameter 3
    const std::vector<int> nlfact{3, 5, 4}, tyfact{0, 1, 2}, submds{0, 0, 0};
    const std::vector<double> gamma{g1, g2, 1.0};
    int failed = 7;
    q7vkad(copy.data(), wv::Nodes(list_words.data()), 2000, a.st.val.data(), a.st.pairs(), a.bso, 1, neq, neq, d,
           3, nlfact.data(), a.order(), submds.data(), 0, tyfact.data(), 3, gamma.data(), nullptr, 0, nullptr, 16,
           map, 3, ainv.data(), std::int64_t(ainv.size()), failed, 0, 0, DdfForms{});
    ASSERT_EQ(failed, 0);
    const Dense Mt = absorbed(M, C, d);
    for (int b = 0; b <= 3; ++b) {
      for (int i = 1; i <= d; ++i)
        for (int j = 1; j <= i; ++j) {
          double want = 0.0;
          if ((b == 1 || b == 2) && j >= 2) {
            const int first = b == 1 ? 5 : 10, last = b == 1 ? 9 : 13;
            for (int r = first; r <= last; ++r) want += Mt(r, i) * Mt(r, j);
          }
          const double got = ainv[std::size_t(b * L + i * (i - 1) / 2 + j - 1)];
          EXPECT_NEAR(got, want, 1e-10 * (1.0 + std::fabs(want))) << b << ": " << i << "," << j;
        }
    }
    EXPECT_EQ(ainv[std::size_t(4 * L)], -5.0);  // past the blocks of the parameters
    // A direct-product term without structure records: the failure flag.
    const std::vector<int> kron{0, 10001, 2};
    q7vkad(copy.data(), wv::Nodes(list_words.data()), 2000, a.st.val.data(), a.st.pairs(), a.bso, 1, neq, neq, d,
           3, nlfact.data(), a.order(), submds.data(), 0, kron.data(), 3, gamma.data(), nullptr, 0, nullptr, 16,
           map, 3, ainv.data(), std::int64_t(ainv.size()), failed, 0, 0, DdfForms{});
    EXPECT_EQ(failed, -1);
  }
}

// Derivative blocks of direct products and of a structured residual section,
// against B0 dV/dtheta B0' formed densely (B0 the term's rows of Mt):
//   term 2, random coefficients: I_4 x U, U unstructured 2 x 2 (parameters
//   1..3, derivatives E11, E12 + E21, E22);
//   term 3, A x B x g4 I_2 with A, B fixed: the parameter's block carries
//   both other components, A x B x I_2;
//   the residual section of 4 units, g6 Sigma(g5): block 5 is
//   g6 B0 dSigma B0', block 6 (the scale) B0 Sigma B0'.
TEST(KenwardRoger, DerivativeBlocksOfDirectProductsAndStructuredSections) {
  using fixtures::kron;
  using fixtures::identity;
  const int d = 3, neq = 19, U = 4, n = neq + U, L = d * (d + 1) / 2, ngamma = 6;
  auto sym = [](int m, std::vector<double> lower) {
    Dense a(m);
    std::size_t k = 0;
    for (int i = 1; i <= m; ++i)
      for (int j = 1; j <= i; ++j) a(i, j) = a(j, i) = lower[k++];
    return a;
  };
  const Dense Um = sym(2, {1.2, 0.3, 0.8}), Am = sym(2, {1.0, 0.4, 1.5}), Bm = sym(2, {0.9, -0.2, 1.1});
  const Dense Sig = sym(4, {1.0, 0.5, 1.0, 0.25, 0.5, 1.0, 0.125, 0.25, 0.5, 1.0});
  const Dense D5 = sym(4, {0.0, 1.0, 0.0, 0.5, 1.0, 0.0, 0.25, 0.5, 1.0, 0.0});
  fixtures::HandStructures hs;
  hs.add(4, 0, 0);                                 // 1: identity of the subjects
  hs.add(2, 9, 3, 0, {1.2, 0.3, 0.8});             // 2: U
  hs.add(2, 9, 0);                                 // 3: A
  hs.add(2, 9, 0);                                 // 4: B
  hs.add(2, 0, 1, 0, {0.7});                       // 5: g4 I_2
  hs.add(4, 9, 1, 0, {0.5});                       // 6: Sigma
  hs.gamma.push_back(1.7);                         // 6: the section scale
  hs.pmap.resize(6 * hs.gamma.size(), 0);
  hs.form(2, 1, Um);
  hs.form(3, 1, Am);
  hs.form(4, 1, Bm);
  hs.scale(5, 0.7);
  hs.form(6, 1, Sig);
  std::vector<Dense> dU;
  for (int g = 1; g <= 3; ++g) {
    Dense e(2);
    const int i = g == 3 ? 2 : (g == 2 ? 2 : 1), j = g == 3 ? 2 : 1;
    e(i, j) = e(j, i) = 1.0;
    dU.push_back(e);
    hs.derivative(g, e);
  }
  hs.unit_derivative(4);
  hs.derivative(5, D5);

  const Dense M = fixtures::random_gram(n, 3 * n, 0.0, 29);
  const Dense G2i = fixtures::inverse(kron(identity(4), Um));
  Dense G3 = kron(Am, kron(Bm, identity(2)));
  for (int i = 1; i <= 8; ++i)
    for (int j = 1; j <= 8; ++j) G3(i, j) *= 0.7;
  const Dense G3i = fixtures::inverse(G3);
  Dense C(neq);
  for (int i = 1; i <= neq; ++i)
    for (int j = 1; j <= neq; ++j) C(i, j) = M(i, j);
  for (int i = 1; i <= 8; ++i)
    for (int j = 1; j <= 8; ++j) {
      C(3 + i, 3 + j) += G2i(i, j);
      C(11 + i, 11 + j) += G3i(i, j);
    }
  fixtures::Absorption a(neq, d, {2, 8, 8}, 4000);
  a.st.load(C, 7);
  a.set_order(fixtures::sparse_order(neq, d, 3));
  a.run();
  ASSERT_EQ(a.ifail, 0);

  const Dense Mt = absorbed(M, C, d);
  // want(b): sum over rows r, r' from `first` of Mt(r, i) D(r, r') Mt(r', j) times f.
  std::vector<Dense> want(ngamma + 1, Dense(d));
  auto expect = [&](int b, int first, const Dense& D, double f) {
    for (int i = 2; i <= d; ++i)
      for (int j = 2; j <= i; ++j) {
        double v = 0.0;
        for (int r = 1; r <= D.n; ++r)
          for (int q = 1; q <= D.n; ++q) v += Mt(first + r, i) * D(r, q) * Mt(first + q, j);
        want[std::size_t(b)](i, j) = f * v;
      }
  };
  for (int g = 1; g <= 3; ++g) expect(g, 3, kron(identity(4), dU[std::size_t(g - 1)]), 1.0);
  expect(4, 11, kron(Am, kron(Bm, identity(2))), 1.0);
  expect(5, neq, D5, 1.7);
  expect(6, neq, Sig, 1.0);

  std::vector<double> copy = fixtures::pack(M), list_words(2 * 3000, 0.0), ainv((ngamma + 1) * L + 3, -5.0),
                      map_words(ngamma, 0.0);
  velmor::Int32Slots map(map_words.data());
  for (int g = 1; g <= ngamma; ++g) map.set(2 * (g - 1), g);
  map.set(2 * 5 + 1, 6);  // the scale's row holds parameter 6
  const std::vector<int> nlfact{2, 8, 8}, tyfact{0, 20001, 30003}, submds{0, 0, 0}, nrsect{U, 6, 6},
      rgmstr(ngamma, 0);
  const DdfForms forms{hs.W.data(), hs.pmap.data(), hs.smap.data(), rgmstr.data(), 1, hs.nstruc(), nullptr,
                       nullptr};
  int failed = 7;
  q7vkad(copy.data(), wv::Nodes(list_words.data()), 3000, a.st.val.data(), a.st.pairs(), a.bso, 1, n, neq, d, 3,
         nlfact.data(), a.order(), submds.data(), 0, tyfact.data(), ngamma, hs.gamma.data(), nrsect.data(), 1,
         hs.struc.data(), 16, map, 6, ainv.data(), std::int64_t(ainv.size()), failed, 0, 0, forms);
  ASSERT_EQ(failed, 0);
  for (int b = 0; b <= ngamma; ++b)
    for (int i = 1; i <= d; ++i)
      for (int j = 1; j <= i; ++j) {
        const double w = want[std::size_t(b)](i, j), got = ainv[std::size_t(b * L + i * (i - 1) / 2 + j - 1)];
        EXPECT_NEAR(got, w, 1e-10 * (1.0 + std::fabs(w))) << b << ": " << i << "," << j;
      }
  EXPECT_EQ(ainv[std::size_t((ngamma + 1) * L)], -5.0);

  // The random coefficients as two terms of 4 equations sharing one
  // structure (the second term's tyfact -1): the same blocks.
  const std::vector<int> split_sizes{2, 4, 4, 8}, split_types{0, 20001, -1, 30003}, split_sub{0, 0, 0, 0};
  std::vector<double> copy3 = fixtures::pack(M), ainv3(ainv.size(), -5.0);
  q7vkad(copy3.data(), wv::Nodes(list_words.data()), 3000, a.st.val.data(), a.st.pairs(), a.bso, 1, n, neq, d, 4,
         split_sizes.data(), a.order(), split_sub.data(), 0, split_types.data(), ngamma, hs.gamma.data(),
         nrsect.data(), 1, hs.struc.data(), 16, map, 6, ainv3.data(), std::int64_t(ainv3.size()), failed, 0, 0,
         forms);
  ASSERT_EQ(failed, 0);
  for (std::size_t k = 0; k < ainv.size(); ++k) EXPECT_EQ(ainv3[k], ainv[k]) << k;

  // A constrained parameter gets no block; a term whose size is not the
  // product of its dimensions fails.
  std::vector<int> fixed = rgmstr;
  fixed[1] = 4;
  const DdfForms forms4{hs.W.data(), hs.pmap.data(), hs.smap.data(), fixed.data(), 1, hs.nstruc(), nullptr, nullptr};
  std::vector<double> copy2 = fixtures::pack(M);
  q7vkad(copy2.data(), wv::Nodes(list_words.data()), 3000, a.st.val.data(), a.st.pairs(), a.bso, 1, n, neq, d, 3,
         nlfact.data(), a.order(), submds.data(), 0, tyfact.data(), ngamma, hs.gamma.data(), nrsect.data(), 1,
         hs.struc.data(), 16, map, 6, ainv.data(), std::int64_t(ainv.size()), failed, 0, 0, forms4);
  ASSERT_EQ(failed, 0);
  for (int k = 0; k < L; ++k) EXPECT_EQ(ainv[std::size_t(2 * L + k)], 0.0) << k;
  EXPECT_NEAR(ainv[std::size_t(L + 4)], want[1](3, 2), 1e-10 * (1.0 + std::fabs(want[1](3, 2))));
  const std::vector<int> misfit{0, 20001, 40002};
  copy2 = fixtures::pack(M);
  q7vkad(copy2.data(), wv::Nodes(list_words.data()), 3000, a.st.val.data(), a.st.pairs(), a.bso, 1, n, neq, d, 3,
         nlfact.data(), a.order(), submds.data(), 0, misfit.data(), ngamma, hs.gamma.data(), nrsect.data(), 1,
         hs.struc.data(), 16, map, 6, ainv.data(), std::int64_t(ainv.size()), failed, 0, 0, forms);
  EXPECT_EQ(failed, -1);
}
