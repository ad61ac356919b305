// Gauss-Hermite rules, the product-rule set-up of the quadrature and the
// variance terms of threshold models.
// Routines: quadaw, quadrature_layout, quinit, quiniw, thrvar.
#include "glmm/quadrature.h"

#include <algorithm>

#include "core/base/bridge.h"

namespace glm {

// Four runs share one array: 10 nodes from index 0, 20 nodes from 10, 10 weights from 30, 20
// weights from 40. The weights of each rule sum to 1, so they average over a standard normal
// variable with no further scaling.
const double quadaw[60] = {
    // 10 nodes
   -4.8594628283323109, -3.5818234835519238, -2.4843258416389498, -1.465989094391158, -0.48493570751549919, 0.48493570751549919, 1.465989094391158, 2.4843258416389498, 3.5818234835519238, 4.8594628283323109,
    // 20 nodes
   -7.6190485416797573, -6.5105901570136506, -5.5787388058932015, -4.7345813340460507, -3.9439673506573119, -3.1890148165533883, -2.4586636111723652, -1.7452473208141273, -1.0429453488027529, -0.34696415708135708, 0.34696415708135708, 1.0429453488027529, 1.7452473208141273, 2.4586636111723652, 3.1890148165533883, 3.9439673506573119, 4.7345813340460507, 5.5787388058932015, 6.5105901570136506, 7.6190485416797573,
    // 10 weights
   4.3106526307182479e-06, 0.00075807093431221268, 0.019111580500770359, 0.13548370298026802, 0.34464233493201873, 0.34464233493201873, 0.13548370298026802, 0.019111580500770359, 0.00075807093431221268, 4.3106526307182479e-06,
    // 20 weights
   1.2578006724378992e-13, 2.4820623623152009e-10, 6.1274902599827864e-08, 4.4021210902309272e-06, 0.00012882627996193131, 0.0018301031310804928, 0.013997837447101025, 0.061506372063977327, 0.16173933398399906, 0.26079306344955533, 0.26079306344955533, 0.16173933398399906, 0.061506372063977327, 0.013997837447101025, 0.0018301031310804928, 0.00012882627996193131, 4.4021210902309272e-06, 6.1274902599827864e-08, 2.4820623623152009e-10, 1.2578006724378992e-13
};

// Cuts consecutive blocks from one work array and returns the first offset after them. With d = 2
// and S = 100, zqw lies 200 past zqa, zwrk 300, zwz 400, qzz 500 and zval 528. The 28 reals of qzz
// are a packed triangle of order 7: the working variate and up to six elements of L.
std::int64_t quadrature_layout(Quadrature& q, std::int64_t K, std::int64_t L, std::int64_t nrows) {
  const std::int64_t S = q.S, d = q.d;
  const std::int64_t R = K + (S + 1) * L / 2;
  q.zqa = R + 2;
  q.zqw = q.zqa + d * S;
  q.zwrk = q.zqw + S;
  q.zwz = q.zwrk + S;
  q.qzz = q.zwz + S;
  q.zval = q.qzz + 28;
  q.actrow = int(d * (d + 1) / 2);
  return q.zval + d * nrows;
}

}  // namespace glm

// Fills zval first, then the points and weights. The return value is 1 for a rule it does not
// take; zval is written by then, but zqa and zqw are untouched.
int quinit(const int& d, const int& actrow, double* zval, const double* yxz, velmor::Int32Slots cols,
           velmor::Int32Slots key, double* zqa, double* zqw, const int& S, const int& m) {
  using glm::quadaw;
  int holes = 0;
  for (int r = 1; r <= actrow; ++r) {
    std::int64_t j = std::int64_t(key.get(r - 1)) + 1;  // the row's first entry after the response
    for (int k = 1; k <= d; ++k) {
      double v = 0.0;
      // Entries must follow the response in rising column order, from column 2. On a mismatch j
      // stays put, so the entry can still match a later k: with d = 2 and a first entry in column
      // 3, k = 1 stores 0 and counts a hole, and k = 2 takes the value.
      if (cols.get(j) == k + 1) {
        v = yxz[j];
        ++j;
      } else {
        ++holes;
      }
      zval[std::int64_t(d) * (r - 1) + (k - 1)] = v;
    }
  }
  if (holes > 0) vprt_("%d Quadrature holes in design to fix\n", holes);
  // Only the 10 and 20 point rules pass. S must then equal m to the power d, such as 1000 for m =
  // 10 and d = 3.
  if (m % 5 != 0 || (m != 10 && m != 20)) return 1;
  const double* x = quadaw + (m == 10 ? 0 : 10);
  const double* w = quadaw + (m == 10 ? 30 : 40);
  if (d == 1) {
    if (S != m) return 1;
    for (int p = 0; p < m; ++p) {
      zqa[p] = x[p];
      zqw[p] = w[p];
    }
  } else if (d == 2) {
    if (S != m * m) return 1;
    int p = 0;
    // The last coordinate runs fastest. With m = 10, a = 2 and b = 3 give p = 23, whose
    // coordinates go to zqa[46] and zqa[47]; aiquad steps through zqa by d in the same way.
    for (int a = 0; a < m; ++a)
      for (int b = 0; b < m; ++b, ++p) {
        zqa[2 * p] = x[a];
        zqa[2 * p + 1] = x[b];
        zqw[p] = w[a] * w[b];
      }
  } else if (d == 3) {
    if (S != m * m * m) return 1;
    int p = 0;
    for (int a = 0; a < m; ++a)
      for (int b = 0; b < m; ++b)
        for (int c = 0; c < m; ++c, ++p) {
          zqa[3 * p] = x[a];
          zqa[3 * p + 1] = x[b];
          zqa[3 * p + 2] = x[c];
          zqw[p] = w[a] * w[b] * w[c];
        }
  } else {
    return 1;
  }
  vprt_("W ");
  for (int p = 0; p < std::min(8, S); ++p) vprt_(" %f", zqw[p]);
  vprt_("\n");
  return 0;
}

int quiniw(const int& d, const int& actrow, double* zval, const double* yxz, velmor::Int32Slots cols,
           velmor::Int32Slots key, double* zqa, double* zqw, const int& S, const int& m, int& ok) {
  const int r = quinit(d, actrow, zval, yxz, cols, key, zqa, zqw, S, m);
  // ok repeats the return code: 1 when quinit refuses the rule, 0 when the points are set.
  ok = r == 1 ? 1 : 0;
  return r;
}

// Writes 2n - 1 values: n diagonal terms, then the n - 1 products of neighbours from out[n]. M is
// read up to M[n]. The floors 2e-4 (two steps of M) and 1e-4 (one step) bound the divisors when
// neighbouring M values coincide.
void thrvar(const int& n, const double* M, const double* D, const double& b, double* out) {
  out[0] = b * D[0] * D[0] / M[1];
  for (int i = 1; i <= n - 1; ++i) {
    out[i] = b * D[i] * D[i] / std::max(M[i + 1] - M[i - 1], 2e-4);
    out[n + i - 1] = -b * D[i - 1] * D[i] / std::max(M[i] - M[i - 1], 1e-4);
  }
}

#include <cmath>
#include <cstdio>
#include <string>

#include "core/base/messages.h"
#include "core/design/row_product.h"
#include "core/special/special.h"
#include "glmm/aiglmm.h"
#include "glmm/families.h"

namespace {

constexpr int kQuadratureFault = 2141;  // quadrature step failed (message stored)

int quad_fault(const char* text) {
  q7verror(text, 3);
  return kQuadratureFault;
}

// Mean and derivative at linear predictor eta; y may be replaced by a probit
// bound value.
void mean_at(int family, int link, double& eta, double& mu, double& delta, double& y) {
  glm::Glmmcm& c = glm::glmmcm();
  if (family == glm::kBinomial) {
    if (link == glm::kIdentity) {
      mu = eta;
      delta = 1;
    } else if (link == glm::kLogit) {
      // eta is a reference, so the bounded value also enters the caller's working variate.
      // Bounding mu keeps delta above zero: eta = 12 becomes 10, mu becomes 0.9999 and delta about
      // 0.0001.
      eta = std::min(10.0, std::max(-10.0, eta));
      mu = std::min(0.9999, std::max(0.0001, 1 / (1 + std::exp(-eta))));
      delta = mu * (1 - mu);
    } else if (link == glm::kProbit) {
      if (eta < -5 || eta > 5) {
        // The sums take eta before it is bounded, so this must precede the assignment below.
        // aiquad evaluates a valid record twice at each point, so one such eta counts twice per
        // call.
        if (eta < -5) {
          ++c.low;
          c.low_sum += eta;
        } else {
          ++c.high;
          c.high_sum += eta;
        }
        eta = eta < -5 ? -5.0 : 5.0;
        // Replacing y as well makes the residual zero when y is a proportion, so the working
        // variate is just the bounded eta. The change ends in point_value, which holds its own
        // copy of y.
        mu = y = eta < 0 ? 0.0001 : 0.9999;
      } else {
        mu = std::min(0.9999, std::max(0.0001, velmor::alnorm(eta, 0)));
      }
      delta = 0.3989422917366028 * std::exp(-eta * eta / 2);
    } else if (link == glm::kCloglog) {
      eta = std::min(10.0, std::max(-10.0, eta));
      mu = 1 - std::exp(-std::exp(eta));
      delta = std::exp(eta) * std::exp(-std::exp(eta));
    } else {
      mu = c.mu;
      delta = c.d;
    }
  } else {
    if (link == glm::kIdentity) {
      mu = eta;
      delta = 1;
    } else if (link <= glm::kLog) {
      eta = std::min(15.0, std::max(-15.0, eta));
      mu = delta = std::exp(eta);
    } else {
      mu = eta * eta;
      delta = 2 * eta;
    }
  }
}

// Point values of one record: working weight wk, working variate zk and the
// log of the record's likelihood term.
struct PointValue {
  double w, z, loglik;
};

// Both binomial forms lead to the same result: with N = 10 and mu = 0.4, a count of 3 (counts =
// -1) and a proportion of 0.3 each give res = -1 and s = 3. With the logit link dd is 2.4 and w is
// 2.4. The log-likelihood leaves out the terms free of mu, the binomial coefficient and log y!.
PointValue point_value(const AiquadArgs& a, double eta, double y, double N) {
  double mu, delta;
  mean_at(a.family, a.link, eta, mu, delta, y);
  PointValue v;
  if (a.family == glm::kBinomial) {
    // The identity and complementary log-log branches leave mu unbounded; this keeps both
    // logarithms and the division by mu (1 - mu) finite.
    mu = std::min(0.999999, std::max(1e-6, mu));
    const double res = a.counts == -1 ? y - N * mu : (y - mu) * N;
    const double dd = delta * N;
    v.z = eta + res / dd;
    v.w = dd * dd / (mu * (1 - mu) * N);
    const double s = a.counts == -1 ? y : y * N;
    v.loglik = s * std::log(mu) + (N - s) * std::log(1 - mu);
  } else {
    v.z = eta + (y - mu) / delta;
    v.w = delta * delta / mu;
    // A zero count skips the logarithm, as 0 times log(0) would give NaN.
    v.loglik = (y > 0 ? y * std::log(mu) : 0.0) - mu;
  }
  return v;
}

// eta at point k: eta0 + z' L x_k.
double eta_at(int d, const double* th, const double* z, const double* x, double eta0) {
  if (d == 1) return eta0 + th[0] * z[0] * x[0];
  if (d == 2) return eta0 + (th[0] * z[0] + th[1] * z[1]) * x[0] + th[2] * z[1] * x[1];
  return eta0 + (th[0] * z[0] + th[1] * z[1] + th[3] * z[2]) * x[0] + (th[2] * z[1] + th[4] * z[2]) * x[1] +
         th[5] * z[2] * x[2];
}

}  // namespace

// Takes each group of records in two passes: the first turns the point weights into posterior
// weights, the second averages the working values over them. It replaces the responses in yxz and
// the weights, and adds to qzz. deviance is set only on success.
int aiquad(AiquadArgs& a, double& deviance) {
  using namespace glm;
  Glmmcm& c = glmmcm();
  Quadrature& q = *a.q;
  const int d = q.d, S = q.S, nth = q.actrow;
  if (a.family == kNormal) return quad_fault("LogNormal Quadrature not enabled");
  if (a.family == kGamma) return quad_fault("Gamma Quadrature not enabled");
  if (a.family == kNegBinomial) return quad_fault("Negative Quadrature not enabled");
  if (a.family == kMultinomial) return quad_fault("Threshold Quadrature not enabled");
  if (a.family != kBinomial && a.family != kPoisson) return quad_fault("Quadrature family not enabled");
  if (d < 1 || d > 3 || nth != d * (d + 1) / 2) return quad_fault("Error setting up quadrature points");
  if (a.iter == 1) {
    double m = 0.5, xb = 0.0, over = 1.0, phi = a.phi, N = 1.0;
    const int print = 1;
    initql(a.family, a.link, m, N, xb, print, over, phi, S, a.counts);
    for (int j = 0; j < nth; ++j) a.theta[j] = double(0.13f);
  }
  c.low = c.high = 0;
  c.low_sum = c.high_sum = 0.0;
  for (int j = 0; j < 28; ++j) a.qzz[j] = 0.0;
  // One-based access to the packed symmetric matrix: Q(1,1) is qzz[0], Q(3,2) is qzz[4]. Index 1
  // is the working variate, index 2 + u element u of theta.
  auto Q = [&](int i, int j) -> double& { return i >= j ? a.qzz[i * (i - 1) / 2 + j - 1] : a.qzz[j * (j - 1) / 2 + i - 1]; };

  // The record's response, total, eta0 and design values.
  auto read = [&](int r, double& y, double& N, double& eta0, double& g) {
    int k = r;
    // Values are stored from record[1], so the column numbers index the record directly. y comes
    // from this store and not from yxz, whose response slot the second pass overwrites.
    rstore_(a.w, static_cast<int*>(a.iw.data()), a.record + 1, &k);
    a.record[0] = 1.0;
    y = a.record[a.ycol];
    N = a.wcol > 0 ? a.record[a.wcol] : 1.0;
    g = a.record[a.gcol];
    const double off = a.ocol > 0 ? a.record[a.ocol] : 0.0;
    const int s = a.key.get(r - 1) + 1;
    // In the first iteration the solution is not used and eta0 is the offset alone.
    eta0 = (a.iter == 1 ? 0.0 : q7vybr(a.yxz, a.cols, a.solution, a.neq_fixed, s)) + off;
  };

  double loglik = 0.0;
  int groups = 0, invalid = 0;
  // Groups are runs of equal grouping values, so the records must be sorted by them: 1, 1, 2, 1
  // makes three groups, which is a fault when nlev is 2.
  for (int first = 1; first <= a.nrec;) {
    // The group: records first .. last with one grouping value.
    double y, N, eta0, g0, g;
    read(first, y, N, eta0, g0);
    int last = first;
    while (last < a.nrec) {
      read(last + 1, y, N, eta0, g);
      if (g != g0) break;
      ++last;
    }
    if (++groups > a.nlev) return quad_fault("Quadrature grouping factor invalid");
    // Log point weights: the rule's weight times the records' likelihoods.
    for (int k = 0; k < S; ++k) a.zwrk[k] = std::log(a.zqw[k]);
    for (int r = first; r <= last; ++r) {
      read(r, y, N, eta0, g);
      // A group with only missing responses keeps the rule's own weights and adds practically
      // nothing to the log-likelihood.
      if (y == kMissing) continue;
      if (a.iter == 1) {
        const double top = a.family == kBinomial ? (a.counts == -1 ? N : 1.0) : INFINITY;
        if (y < 0 || y > top) {
          char line[160];
          std::snprintf(line, sizeof line, " Invalid %s %g in record %d",
                        a.family == kBinomial ? "Binomial/Threshold proportion" : "Poisson count", y, r);
          q7vchan_line(kTraceChannel, line);
          // Counting instead of stopping lets one run report every bad record before the fault
          // after the loop.
          ++invalid;
          continue;
        }
      }
      const double* z = a.zval + std::int64_t(d) * (r - 1);
      for (int k = 0; k < S; ++k) {
        const double eta = eta_at(d, a.theta, z, a.zqa + std::int64_t(d) * k, eta0);
        a.zwrk[k] += point_value(a, eta, y, N).loglik;
      }
    }
    // Taking out the largest logarithm avoids underflow. For logs -1000 and -1001, exp alone would
    // give 0 twice; here sum = 1.368, the group adds -999.69, and the posterior weights are 0.731
    // and 0.269.
    double top = -INFINITY;
    for (int k = 0; k < S; ++k) top = std::max(top, a.zwrk[k]);
    double sum = 0.0;
    for (int k = 0; k < S; ++k) sum += std::exp(a.zwrk[k] - top);
    loglik += top + std::log(sum);
    for (int k = 0; k < S; ++k) a.zwrk[k] = std::exp(a.zwrk[k] - top) / sum;  // posterior weights

    // The group's records again: posterior-averaged weight and working
    // variate, the derivative columns and the sums of squares and products.
    for (int r = first; r <= last; ++r) {
      read(r, y, N, eta0, g);
      const std::int64_t slot = a.key.get(r - 1);
      if (y == kMissing) {
        // A missing record gets a zero response and weight 1, adds nothing to Q and leaves its row
        // of dcols unchanged.
        a.weight[r - 1] = 1.0;
        a.yxz[slot] = 0.0;
        continue;
      }
      const double* z = a.zval + std::int64_t(d) * (r - 1);
      double W = 0, WZ = 0, WZZ = 0, A[3] = {0, 0, 0}, B[3] = {0, 0, 0}, C[3][3] = {{0}};
      for (int k = 0; k < S; ++k) {
        const double* x = a.zqa + std::int64_t(d) * k;
        const PointValue v = point_value(a, eta_at(d, a.theta, z, x, eta0), y, N);
        const double pw = a.zwrk[k] * v.w;
        W += pw;
        WZ += pw * v.z;
        WZZ += pw * v.z * v.z;
        for (int b = 0; b < d; ++b) {
          A[b] += pw * x[b];
          B[b] += pw * v.z * x[b];
          for (int e = 0; e < d; ++e) C[b][e] += pw * x[b] * x[e];
        }
      }
      const double zbar = WZ / W;
      a.weight[r - 1] = W;
      a.yxz[slot] = zbar;
      // c_ab = z_a A_b / W for the packed elements (a, b), b <= a.
      double cab[6];
      int ia[6], ib[6], j = 0;
      for (int aa = 0; aa < d; ++aa)
        for (int bb = 0; bb <= aa; ++bb, ++j) {
          ia[j] = aa;
          ib[j] = bb;
          // The derivative of eta with respect to L_ab is z_a x_b, so this is its weighted mean
          // over the points.
          cab[j] = z[aa] * A[bb] / W;
          if (a.dcols != nullptr) a.dcols[std::int64_t(nth) * (r - 1) + j] = cab[j];
        }
      // Adds the spread of the working variate over the points within this record, a weighted sum
      // of squares about zbar. The lines below do the same for its products with the derivatives.
      Q(1, 1) += WZZ - WZ * WZ / W;
      for (int u = 0; u < nth; ++u) {
        Q(2 + u, 1) += z[ia[u]] * B[ib[u]] - W * zbar * cab[u];
        if (d <= 2)
          for (int v = 0; v <= u; ++v) Q(2 + u, 2 + v) += z[ia[u]] * z[ia[v]] * C[ib[u]][ib[v]] - W * cab[u] * cab[v];
      }
    }
    first = last + 1;
  }
  if (invalid > 0) {
    char line[120];
    std::snprintf(line, sizeof line, "%d INVALID data values for GLMM", invalid);
    q7vchan_line(7, line);
    q7vchan_line(7, " NB. Express binomial data as proportions.");
    return quad_fault(line);
  }
  deviance = -2 * loglik;
  return 0;
}
