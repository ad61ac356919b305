// The working-variable step of the GLM iteration and its per-record
// arithmetic.
// Routines: glmmcm, aiglmm, aiglms.
#include "glmm/aiglmm.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "core/base/bridge.h"
#include "core/base/messages.h"
#include "core/design/row_product.h"
#include "core/special/special.h"
#include "glmm/families.h"

namespace glm {

// Computes the working responses and weights of one GLM iteration, so that a weighted linear fit
// can supply the next solution. aiglmm rereads the records, forms a linear predictor for each row
// and passes it to aiglms, which applies the link and variance of the family. The two communicate
// through the single object returned here: aiglmm sets y and n before a call and reads mu, d and
// the possibly replaced y after it. This object and the trait tables outlive a call, so the call
// with glmiter 1 has to come first, and two fits cannot be interleaved.
Glmmcm& glmmcm() {
  static Glmmcm c;
  return c;
}

namespace {

// Per-trait tables, kept between calls and sized by the trait count.
struct TraitTables {
  // One entry per trait or threshold: the level a response is matched with, its data column, the
  // weight column, the family and the link. Family and link are filled when glmiter is 1 and
  // reused on later calls.
  std::vector<int> ylev, yc, wc, id, lnk;
  // Start value of the linear predictor on the first pass; later passes store the latest predictor
  // of the trait here.
  std::vector<double> yb;
  std::vector<double> eta;  // linear predictor of each design row on the pass before
  // Grows the tables but does not shrink them. The length of ylev stands for all six, so they must
  // be resized together; eta is sized by rows in aiglmm instead.
  void size(int n) {
    const size_t m = static_cast<size_t>(std::max(n, 1));
    if (ylev.size() >= m) return;
    ylev.resize(m, 0);
    yc.resize(m, 0);
    wc.resize(m, 0);
    id.resize(m, 1);
    lnk.resize(m, 1);
    yb.resize(m, 0.0);
  }
};
TraitTables& tables() {
  static TraitTables t;
  return t;
}

// Multinomial thresholds of the current record: the mass not yet assigned.
double remaining = 1.0;

constexpr double kInvSqrt2Pi = 0.3989422917366028;

double sign(double x) { return x < 0 ? -1.0 : 1.0; }

// Links 1 or less (identity) and 2 to 5 (log) of the Normal, Gamma and
// negative binomial families; false for the other codes.
bool identity_or_log(int link, double xb, double& mu, double& d) {
  // d is the derivative of mu with respect to xb. When the result is false, mu and d are left as
  // they were and the caller has to work out its own link.
  if (link <= 1) {
    mu = xb;
    d = 1.0;
  } else if (link <= 5) {
    mu = std::exp(xb);
    d = mu;
  } else {
    return false;
  }
  return true;
}

// Counts predictors beyond the lower bound and sums them, so that the warning at the end of the
// pass can print their mean. aiglmm clears the counters at the start of each pass.
void low_hit(double xb) {
  Glmmcm& c = glmmcm();
  ++c.low;
  c.low_sum += xb;
}
void high_hit(double xb) {
  Glmmcm& c = glmmcm();
  ++c.high;
  c.high_sum += xb;
}

// Cumulative multinomial, threshold k of T of one record.
void multinomial(const int link, double& xb, double* wrow, const int k, const int T, const double o, double& devsum) {
  // Must be called for k = 1 to T in order within a record: thr_prev, remaining and the pairs in
  // wrow carry over from one threshold to the next.
  Glmmcm& c = glmmcm();
  const double y = c.y, N = c.n;
  // Keeps the thresholds increasing by at least 0.01, since mu - prev is a category probability
  // and divides below. With predictors 0.5 and 0.3, the second is raised to 0.51.
  if (k > 1 && xb < c.thr_prev) xb = c.thr_prev;
  c.thr_prev = xb + double(0.01f);
  double mu, d;
  if (link == kLogit) {
    // The limit widens with k, 9.25 for the first threshold and 9.5 for the second, so neighbours
    // cut at the upper end do not coincide.
    const double b = (k + 36) / 4.0;
    if (std::fabs(xb) > b) xb = sign(xb) * b;
    mu = 1.0 / (1.0 + std::exp(-xb));
    d = mu * (1 - mu);
  } else if (link == kProbit) {
    if (std::fabs(xb) > 4.5 + k / 10) xb = sign(xb) * (k + 45) / 10.0;
    mu = velmor::alnorm(xb, 0);
    d = kInvSqrt2Pi * std::exp(-xb * xb / 2);
  } else {
    if (std::fabs(xb) > 10) xb = sign(xb) * 10;
    mu = 1 - std::exp(-std::exp(xb));
    d = std::exp(xb) * (1 - mu);
  }
  if (k == 1) remaining = 1.0;
  // mu is cumulative, so the probability of category k is its difference from the mu stored for
  // threshold k - 1.
  const double prev = k > 1 ? wrow[2 * (k - 2)] : 0.0;
  if (y > 0) {
    remaining -= y;
    devsum += N * y * std::log(y / (mu - prev));
  }
  // The last category has no threshold of its own. With proportions 0.2 and 0.5 for T = 2, the
  // remaining 0.3 is compared with 1 - mu.
  if (k == T && remaining > 0) devsum += N * remaining * std::log(remaining / (1 - mu));
  wrow[2 * (k - 1)] = mu;
  wrow[2 * (k - 1) + 1] = d;
  c.mu = mu;
  c.d = d;
  // The working residual needs the observed cumulative proportion to match the cumulative mu:
  // proportions 0.2 and 0.5 give 0.2, then 0.7.
  c.y = 1 - remaining;
  if (k != T) return;
  // The (Mu, D) pairs become the record's tridiagonal weights, threshold by
  // threshold, each pair read before it is overwritten.
  const double sq = std::sqrt(N);
  // The previous mu is held in a local because its place in wrow already contains a weight when
  // the next threshold is handled.
  double mu_prev = 0.0;
  for (int j = 1; j <= T; ++j) {
    const double mu_j = wrow[2 * (j - 1)], g_j = wrow[2 * (j - 1) + 1] * sq;
    const double mu_next = j < T ? wrow[2 * j] : 1.0, g_next = j < T ? wrow[2 * j + 1] * sq : 0.0;
    const double a = mu_j - mu_prev, b = mu_next - mu_j;
    // Diagonal weight first, then the link to the next threshold, which is 0 for the last. With N
    // = o = 1, mu 0.3 and 0.7 and d 0.21 for both, each diagonal is 0.0441 * 0.7 / 0.12 = 0.257
    // and the link is -0.0441 / 0.4 = -0.110.
    wrow[2 * (j - 1)] = g_j * g_j * (a + b) / (a * b) / o;
    wrow[2 * (j - 1) + 1] = j < T ? -g_j * g_next / b / o : 0.0;
    mu_prev = mu_j;
  }
}

}  // namespace
}  // namespace glm

// Handles one row: from xb it gets mu and d, stores the weight N * d * d / (variance * overdisp)
// for most families, and adds half the row's deviance to devsum. The caller must have set c.y and
// c.n. xb is changed in place where it is clipped, and the caller builds the working value from
// the changed one.
void aiglms(const int& family, const int& link, double& xb, double* wrow, const int& L, const int& k, const int& thr,
            const int& counts, const double& overdisp, double& devsum, const double& phi, const double& cens,
            const int& debug) {
  using namespace glm;
  (void)counts;
  Glmmcm& c = glmmcm();
  const double N = c.n, o = overdisp;
  double& w = wrow[static_cast<std::int64_t>(L) * (k - 1)];
  double mu = xb, d = 1.0;
  const bool missing = c.y == kMissing;
  switch (family) {
    case kNormal: {
      double y = c.y;
      if (link == kCensored) {
        double wt;
        if (cens == 0) {
          mu = xb;
          wt = 1.0;
        } else if (phi == 1) {
          mu = xb;
          wt = 0.5;
        } else {
          // The standardised residual is held within 5 either way, which keeps the normal tail
          // area in the divisor of lam away from zero.
          const double t = std::min(5.0, std::max(-5.0, (y - xb) / phi));
          double lam;
          if (cens * t > 12)
            lam = cens * t + cens / t;
          else
            lam = kInvSqrt2Pi * std::exp(-t * t / 2) / velmor::alnorm(-cens * t, 0);
          mu = y + phi * (t - cens * lam);
          wt = (lam - cens * t) * lam;
        }
        w = wt;
        if (!missing) devsum += N * (y - mu) * (y - mu) / 2;
        break;
      }
      if (!identity_or_log(link, xb, mu, d)) {
        // Keeps the inverse link finite and positive: mu cannot exceed 10000.
        xb = std::max(xb, 1e-4);
        mu = 1 / xb;
        d = -mu * mu;
      }
      w = N * d * d / o;
      if (!missing) devsum += N * (y - mu) * (y - mu) / 2;
      break;
    }
    case kBinomial: {
      if (link == kLogit) {
        if (std::fabs(xb) > 10) xb = sign(xb) * 10;
        // At the clipped limit xb = -10 the logistic value is 4.5e-5, so the bound of 5e-5 still
        // takes effect there. mu * (1 - mu) divides the weight and must not reach 0.
        mu = std::min(0.99995, std::max(5e-5, 1 / (1 + std::exp(-xb))));
        d = mu * (1 - mu);
      } else if (link == kProbit) {
        if (xb < -5) {
          low_hit(xb);
          xb = -5;
          // Setting the response equal to mu makes both the working residual and the deviance of
          // this row zero; the working value is then just the bound less the offset.
          mu = c.y = 1e-4;
        } else if (xb > 5) {
          high_hit(xb);
          xb = 5;
          mu = c.y = 0.9999;
        } else {
          mu = std::min(0.9999, std::max(1e-4, velmor::alnorm(xb, 0)));
        }
        d = kInvSqrt2Pi * std::exp(-xb * xb / 2);
      } else if (link == kCloglog) {
        // At 2.3, exp(xb) is about 9.97 and 1 - mu about 4.7e-5, so the logarithm and the weight
        // stay finite.
        xb = std::min(2.3, std::max(-10.0, xb));
        mu = 1 - std::exp(-std::exp(xb));
        d = std::exp(xb) * (1 - mu);
      }
      w = N * d * d / (mu * (1 - mu)) / o;
      const double y = c.y;
      if (!missing) {
        // A term with y = 0 or y = 1 has the limit 0 but would evaluate log(0), hence the two
        // separate conditions.
        if (y > 0) devsum += N * y * std::log(y / mu);
        if (y < 1) devsum += N * (1 - y) * std::log((1 - y) / (1 - mu));
      }
      break;
    }
    case kPoisson: {
      const double fl = c.floor;
      if (link <= 1) {
        // The floor, set by aiglmm on the first iteration, replaces a zero or negative mean, which
        // would spoil the division by mu in the weight and the logarithm in the deviance. xb
        // itself is left unchanged.
        if (xb < fl) {
          low_hit(xb);
          mu = fl;
        } else {
          mu = xb;
        }
      } else if (link <= 5) {
        if (xb < -15) {
          low_hit(xb);
          mu = fl;
        } else if (xb > 15) {
          high_hit(xb);
          // This is exp(15), the mean at the upper bound.
          mu = 3269017.3724721107;
        } else {
          mu = std::exp(xb);
        }
        d = mu;
      } else {
        if (xb < std::sqrt(fl)) {
          low_hit(xb);
          mu = fl;
          d = 2 * std::sqrt(fl);
        } else {
          mu = xb * xb;
          d = 2 * xb;
        }
      }
      w = N * d * d / mu / o;
      const double y = c.y;
      if (!missing) {
        double dev = mu - y;
        if (y > 0) dev += y * std::log(y / mu);
        devsum += N * dev;
      }
      break;
    }
    case kGamma: {
      if (!identity_or_log(link, xb, mu, d)) {
        if (xb < 1e-4) {
          low_hit(xb);
          mu = 10000;
        } else {
          mu = 1 / xb;
        }
        d = -mu * mu;
      }
      // The variance is mu * mu / phi, so under the log link, where d equals mu, the weight
      // reduces to N * phi / o whatever the mean.
      w = N * d * d / (mu * mu / phi) / o;
      const double y = c.y;
      if (!missing && mu > 0) {
        devsum += phi * N * (y - mu) / mu;
        if (y > 0) devsum -= phi * N * std::log(y / mu);
      }
      if ((debug & 1) != 0 && mu < double(0.001f)) {
        char line[200];
        std::snprintf(line, sizeof line, "%8d %12.5g %12.5g %12.5g %12.5g %12.5g %12.5g", c.row, xb, mu, y, N, d, w);
        q7vchan_line(kTraceChannel, line);
      }
      break;
    }
    case kNegBinomial: {
      // The body is empty on purpose: a true result means that the call has already set mu and d.
      if (identity_or_log(link, xb, mu, d)) {
      } else if (link <= 7) {
        xb = std::max(xb, 1e-4);
        mu = 1 / xb;
        d = -mu * mu;
      } else if (link == kLNR || link > kINR) {
        // The set-up starts code 15 on the LNR scale, so the step keeps it there.
        const double e = std::exp(xb);
        // Here mu / (1 + mu) equals exp(xb), so xb has to be negative. An xb of log(0.5) gives mu
        // = 1 and d = 2.
        mu = e / (1 - e);
        d = mu / (1 - e);
      } else {
        mu = 1 / xb - 1;
        d = -1 / (xb * xb);
      }
      // The variance is mu + mu * mu / phi: mu = 2 and phi = 4 give 2 * 6 / 4 = 3.
      w = N * d * d / (mu * (mu + phi) / phi) / o;
      const double y = c.y;
      if (!missing) {
        double dev = (y + phi) * std::log((mu + phi) / (y + phi));
        if (y > 0) dev += y * std::log(y / mu);
        devsum += N * dev;
      }
      break;
    }
    case kMultinomial:
      multinomial(link, xb, wrow, k, thr, o, devsum);
      return;
    default:
      return;
  }
  c.mu = mu;
  c.d = d;
}

// Runs one pass over the records. With glmiter 1 it fills the trait tables and start values and
// checks the responses; later it takes the predictors from the solution. Responses are fetched
// afresh through rstore_ each time, because the response slot in yxz is overwritten with the
// working value. nerr returns the number of problems found.
void aiglmm(double* w, velmor::Int32Slots iw, double* record, int&, int&, int& ycol, int& yfac, const int* terms,
            int& thr, int& nrows, int& ntrt, int&, int& wcol, double* yxz, velmor::Int32Slots cols,
            velmor::Int32Slots key, velmor::Int32Slots rowmap, double* weights, int& L, int& ocol, double* offsets,
            int& ccol, const double* solution, int&, int& neq, int& glmiter, int& family, int& link, double& deviance,
            double& fixed_disp, double& overdisp, int&, double& phi, int& counts, const double* summary,
            const int* inter, const int* nlev, int& debug, int& unit, int& nerr) {
  using namespace glm;
  Glmmcm& c = glmmcm();
  TraitTables& t = tables();
  const int n = std::max(ntrt, 1);
  const int T = thr;
  const int K = std::max(1, T);
  t.size(std::max(n, K));
  // Factors, columns and j count from 1. Each factor has four values in inter and each column four
  // in summary; a column below 1 has mean 1.
  auto inter_of = [&](int f, int j) { return inter[4 * (f - 1) + (j - 1)]; };
  auto mean_of = [&](int col) { return col >= 1 ? summary[4 * (col - 1) + 1] : 1.0; };
  const bool first = glmiter == 1;

  if ((debug & 1) != 0) {
    TraceLine line;
    line.text(" GLM iteration").I(6, glmiter);
    for (int e = 1; e <= std::min(8, neq); ++e) line.G(14, 6, solution[e - 1]);
    line.put(unit);
  }

  // Response coding modes, from the response factor.
  const int rcode = inter_of(yfac, 1);
  const bool level_mode = rcode == -15;
  const bool grouped_mode = rcode == -37;
  const bool single_term = terms[1] == 0;
  const int rlev = nlev[yfac - 1];
  // One column holds the category number, in contrast to count_columns, where each category has
  // its own column of counts and the record total is their sum.
  const bool category_mode = family == kMultinomial && single_term && rlev == 1;
  const bool count_columns = family == kMultinomial && single_term && rlev >= 2 && wcol == 0 && T < n;
  const bool indicator = level_mode || grouped_mode || category_mode;

  // A. Trait tables; B. start values on the first GLM iteration.
  double N0 = 1.0;
  if (first) {
    // A value of -1 makes the record pass divide each response by its total; 0 means that they are
    // taken as they stand until one above 1 turns up.
    counts = family == kMultinomial && !category_mode ? -1 : 0;
    fixed_disp = 0.0;
    N0 = wcol > 0 ? mean_of(wcol) : 1.0;
  }
  t.ylev[0] = inter_of(yfac, 4);
  t.yc[0] = ycol;
  t.wc[0] = wcol;
  if (first) {
    t.id[0] = family;
    t.lnk[0] = link;
  }
  double m = 0.0;
  if (first) {
    if (count_columns) {
      double S = 0.0;
      for (int j = 0; j < n; ++j) S += mean_of(t.yc[0] + j);
      // Column means of 2, 3 and 5 give S = 10 and a first proportion of 0.2; the loop below adds
      // 3 / 10 for the cumulative 0.5 of the second threshold.
      m = mean_of(t.yc[0]) / S;
      N0 = S;
    } else if (indicator) {
      // Indicator responses start from equally likely categories: T = 3 gives 0.25 here, then 0.5
      // and 0.75 in the loop.
      m = double(float(1.0 / (T + 1)));
    } else if (family == kMultinomial) {
      m = mean_of(t.yc[0]) / N0;
    } else {
      m = mean_of(t.yc[0]);
    }
    deviance = m;
    // Scales the Poisson floor to the data: a mean of 4 over 200 rows gives 0.02.
    if (family == kPoisson) c.floor = m / std::max(nrows, 1);
    const int print = 1, points = 0;
    initql(t.id[0], t.lnk[0], m, N0, t.yb[0], print, overdisp, phi, points, counts);
  }
  for (int k = 2; k <= std::max(n, K); ++k) {
    const size_t s = static_cast<size_t>(k - 1);
    if (category_mode) {
      t.ylev[s] = k;
      t.yc[s] = t.yc[s - 1];
    } else if (single_term) {
      t.ylev[s] = k;
      t.yc[s] = t.yc[s - 1] + 1;
    } else {
      const int f = k <= n ? terms[k - 1] : 0;
      // The third inter value counts columns from 0, while record is indexed from 1.
      t.yc[s] = f >= 1 ? inter_of(f, 3) + 1 : t.yc[s - 1];
      t.ylev[s] = f >= 1 ? inter_of(f, 4) : k;
    }
    t.wc[s] = t.wc[0];
    if (first) {
      t.id[s] = k <= T ? family : kNormal;
      t.lnk[s] = k <= T ? link : kIdentity;
      m = indicator ? double(float(double(k) / (T + 1))) : m + mean_of(t.yc[s]) / N0;
      const double one = 1.0;
      const int points = 0;
      initql(t.id[s], t.lnk[s], m, one, t.yb[s], k, overdisp, phi, points, counts);
    }
  }

  // C. The record pass.
  double devsum = 0.0;
  // The linear predictors of the pass before: none on the first pass.
  if (first || t.eta.size() != static_cast<size_t>(std::max(nrows, 0))) {
    // NaN marks a row without an earlier predictor; its change then counts as infinite.
    t.eta.assign(static_cast<size_t>(std::max(nrows, 0)), std::numeric_limits<double>::quiet_NaN());
  }
  c.eta_change = first ? std::numeric_limits<double>::infinity() : 0.0;
restart:
  // A restart has to clear everything the abandoned pass added up. The tallies of at_bound are
  // declared below the label and so begin at zero again.
  devsum = 0.0;
  nerr = 0;
  if (ocol > 0)
    for (int r = 0; r < nrows; ++r) offsets[r] = 0.0;
  c.low = c.high = 0;
  c.low_sum = c.high_sum = 0.0;
  bool heading = false;
  // Per trait of a binomial or Poisson family on the first pass: the records
  // that carry information, and those at the lower and the upper bound.
  std::vector<std::array<long long, 3>> at_bound(static_cast<size_t>(std::max(K, 0)), {0, 0, 0});
  for (int i = 1; i <= nrows; i += n) {
    int r = rowmap.get(i - 1);
    if (r < 1 || r > nrows) r = i;
    c.row = r;
    // Turns a row into its record number: with n = 3, rows 4 to 6 belong to record 2.
    int q = (r + n - 1) / n;
    rstore_(w, static_cast<int*>(iw.data()), record + 1, &q);
    record[0] = 1.0;
    // A missing weight becomes a total of 0, which gives the row no weight; the division by N
    // below is skipped for it.
    if (wcol > 0 && record[wcol] == kMissing) record[wcol] = 0.0;
    double N = wcol > 0 ? record[wcol] : 1.0;
    if (count_columns) {
      N = 0.0;
      for (int j = 0; j < n; ++j) N += record[t.yc[0] + j];
    }
    c.n = N;
    double* wrow = weights + static_cast<std::int64_t>(L) * (i - 1);
    for (int k = 1; k <= K && i + k - 1 <= nrows; ++k) {
      const size_t s = static_cast<size_t>(k - 1);
      const int row = i + k - 1;
      const std::int64_t slot = key.get(row - 1);
      const double raw = record[t.yc[s]];
      double y = raw;
      if (raw != kMissing) {
        if (grouped_mode) {
          y = k == std::max(2, n + 1) ? 1.0 : 0.0;
        } else if (level_mode) {
          // Gives 1 when the response equals the level of this trait and 0 otherwise: for level 3,
          // a response of 3 becomes 1 and a response of 2 becomes 0.
          y = y + 1 - t.ylev[s];
          if (std::fabs(y - 1) > 1e-8) y = 0.0;
        } else if (category_mode) {
          // With T = 3, category 2 becomes 0, 1, 0 and category 4 becomes 0, 0, 0, which leaves
          // its mass to the last category.
          y = y == k ? 1.0 : 0.0;
        }
      }
      const double o_r = ocol > 0 ? record[ocol] : 0.0;
      if (ocol > 0) offsets[q - 1] = o_r;
      if (raw == kMissing) {
        // A missing response leaves the row out: weight 1, and the working
        // value keeps the missing code, so that the iteration passes over
        // the row as it does for a normal response (a 0 there would be
        // fitted as an observation unless a missing-response factor takes
        // the row).
        wrow[static_cast<std::int64_t>(L) * (k - 1)] = 1.0;
        c.y = raw;
        yxz[slot] = kMissing;
        continue;
      }
      if (counts == -1 && N > 0) y /= N;
      double xb;
      if (first) {
        xb = t.yb[s];
        const int id = t.id[s];
        if (id == kBinomial || id == kMultinomial) {
          if (counts == 0 && y > 1) {
            y /= N;
            counts = -1;
            vprt_("Assuming binomial/multinomial dataexpressed as counts\n");
            // Responses already handled were taken as proportions, so the pass begins again.
            // counts is now -1, so this branch cannot be entered a second time.
            if (!(k == 1 && q == 1)) goto restart;
          }
          // Counts are proportions by now: a count above its total is one
          // above 1, which the comparison with the total alone lets pass.
          if (y > N || y < 0 || (counts == -1 && y > 1)) {
            vprt_("Invalid Binomial/mltinomial proportion ,%f/%f in record %d", y, N, q);
            ++nerr;
          }
          if (id == kBinomial && N > 0) {
            std::array<long long, 3>& b = at_bound[s];
            ++b[0];
            if (y == 0) ++b[1];
            if (y == 1) ++b[2];
          }
        } else if (id == kPoisson && y < 0) {
          vprt_("Invalid Poisson count %f in record %d", y, q);
          ++nerr;
        } else if (id == kPoisson && (wcol == 0 || N > 0)) {
          std::array<long long, 3>& b = at_bound[s];
          ++b[0];
          if (y == 0) ++b[1];
        } else if (id == kGamma && y < 0) {
          vprt_("Invalid Gamma data %f in record %d", y, q);
          ++nerr;
        } else if (id == kNegBinomial && y < 0) {
          vprt_("Invalid Negative Binomial count %fin record %d", y, q);
          ++nerr;
        }
      } else {
        const int s1 = static_cast<int>(slot + 1);
        // The offset is not part of the fitted solution, so it is added here and taken off again
        // in the working value.
        xb = q7vybr(yxz, cols, solution, neq, s1) + o_r;
        t.yb[s] = xb;
      }
      {
        double& before = t.eta[static_cast<size_t>(row - 1)];
        // Relative change, measured before aiglms clips xb: a move from 2.0 to 2.3 gives 0.3 / 3.3
        // = 0.09. The largest one over the rows is kept.
        const double change = std::isnan(before) ? std::numeric_limits<double>::infinity()
                                                 : std::fabs(xb - before) / (1.0 + std::fabs(xb));
        if (!(change <= c.eta_change)) c.eta_change = change;
        before = xb;
      }
      c.y = y;
      const double cens = ccol > 0 ? record[ccol] : 1.0;
      aiglms(t.id[s], t.lnk[s], xb, wrow, L, k, T, counts, overdisp, devsum, phi, cens, debug);
      // Uses c.y and not y, since aiglms may have replaced it. A logit row with xb = 0, y = 1 and
      // no offset has mu = 0.5 and d = 0.25, so z = 2.
      const double z = (xb - o_r) + (c.y - c.mu) / c.d;
      yxz[slot] = z;
      if (ocol > 0 && r >= 1 && r <= nrows) offsets[r - 1] = o_r;
      if ((debug & 1) != 0 && r <= 20) {
        if (!heading) {
          TraceLine h;
          h.text("     row           XB            Y           Mu         Yused            D            N"
                 "            Z       weight     deviance");
          h.put(unit);
          heading = true;
        }
        TraceLine line;
        line.I(8, row).G(13, 6, xb).G(13, 6, raw).G(13, 6, c.mu).G(13, 6, c.y).G(13, 6, c.d).G(13, 6, N).G(13, 6, z);
        line.G(13, 6, wrow[static_cast<std::int64_t>(L) * (k - 1)]).G(13, 6, devsum);
        line.put(unit);
      }
    }
  }
  // A response at one bound in every record leaves the linear predictor
  // without a finite estimate: the iteration would only drive the working
  // weights to zero.
  for (size_t s = 0; s < at_bound.size(); ++s) {
    const std::array<long long, 3>& b = at_bound[s];
    // Passes over traits with no informative record and those whose responses are not all at the
    // same bound. For Poisson only the lower bound is tallied.
    if (b[0] == 0 || (b[1] < b[0] && b[2] < b[0])) continue;
    const bool binomial = t.id[s] == kBinomial;
    vprt_("The %s response is %s in every record: the model has no finite estimates.\n",
          binomial ? "binomial" : "Poisson", b[1] == b[0] ? "0" : "at its total");
    ++nerr;
  }
  if (c.low + c.high >= 1) {
    vprt_("Warning: GLM bounds %4d, %6d %12.2f, %6d, %12.2f", glmiter, c.low, c.low_sum / std::max(1, c.low), c.high,
          c.high_sum / std::max(1, c.high));
    // Values out of bounds are tolerated with a warning for the first ten iterations. The return
    // here leaves deviance without the sum of this pass.
    if (glmiter >= 11) {
      vprt_("Aborting GLM fit because predicted values are out of bounds\n");
      vprt_("Try a more reasonable link function");
      ++nerr;
      return;
    }
  }
  // devsum is half the deviance, so the result is the deviance with its sign reversed: a sum of
  // 3.5 is returned as -7.
  deviance = -2 * devsum;
}
