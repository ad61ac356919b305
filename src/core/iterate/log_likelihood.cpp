// Log-likelihood of a pass, the shrink-and-repeat guard, and the scale
// parameter's place in the working variates, the AI matrix and the scores.
// Routines: scale_parameter, wv_map, assemble_loglik, guard_accepts, shrink,
// scale_ai, scale_ai_row, fold_scale_row, remove_row.
#include "core/iterate/log_likelihood.h"

#include <algorithm>
#include <cmath>

#include "core/base/packed_index.h"
#include "core/linalg/node_view.h"

namespace itr {

int scale_parameter(int nsect, const int* nrsect, int nfact, const int* tgamma, const double* gamma,
                    int* rgmstr) {
  int K = nsect >= 1 ? nrsect[1] : 0;
  if (nsect > 1) {
    for (int i = 1; i <= nfact; ++i) {
      if (tgamma[i - 1] == 0 && gamma[i - 1] == 0.0) {
        K = i;
        rgmstr[i - 1] = 5;
        break;
      }
    }
  }
  return K;
}

int wv_map(int ngamma, const double* gamma, double dpmv, int nfact, int K, velmor::Int32Slots map) {
  for (std::int64_t q = 0; q < 2 * std::int64_t(ngamma); ++q) map.set(q, 0);
  int nwv = 0;
  for (int i = 1; i <= ngamma; ++i) {
    const double g = gamma[i - 1];
    if (g == dpmv || (g == 0.0 && i <= nfact && i != K)) continue;
    ++nwv;
    store::Pairs(map).set_first(i, nwv);
    store::Pairs(map).set_second(nwv, i);
  }
  return nwv;
}

Loglik assemble_loglik(const LoglikIn& in, double& loglik, double& sigma2) {
  const bool estimated = in.nsect + in.ntrt < 3 && !in.fixed_scale;
  if (estimated && in.nedf <= 0) return Loglik::no_df;
  if (!(in.ypy > kResidualSSTolerance * in.yy)) return Loglik::no_variation;
  if (estimated) {
    sigma2 = in.ypy / in.nedf;
    loglik = -0.5 * (in.L + in.nedf * std::log(sigma2) + in.nedf);
  } else {
    loglik = -0.5 * (in.L + in.ypy);
  }
  return Loglik::formed;
}

bool guard_accepts(int iter, int slow, int nwv, double P, double N, double shrinks_at_entry, double shrinks,
                   double& stepsz) {
  if (iter <= 1) return true;
  // Without a pass on the same working variate there is nothing to compare.
  if (std::isnan(P)) return true;
  // A large fall is left to the fit driver, which retries the iteration.
  if (slow == 0 && N + 10 + 2.0 * nwv <= P) return true;
  // A rise, or a fall within the rounding of the log-likelihood.
  if (N >= P - kLoglikRounding * std::max(1.0, std::fabs(P))) return true;
  // At most two repeats in one call.
  if (shrinks > shrinks_at_entry + 1.5) return true;
  stepsz *= 0.25;
  return false;
}

void shrink(int ngamma, double* gamma, const double* pgamma) {
  for (int i = 0; i < ngamma; ++i)
    if (pgamma[i] != gamma[i]) gamma[i] = double(0.9f) * pgamma[i] + double(0.1f) * gamma[i];
}

void scale_ai(double* ai, int nwv, bool fixed_scale, double sigma2) {
  const double f = fixed_scale ? 0.5 : 0.5 / sigma2;
  const std::int64_t n = std::int64_t(nwv) * (nwv + 1) / 2;
  for (std::int64_t q = 0; q < n; ++q) ai[q] *= f;
}

void scale_ai_row(double* ai, int nwv, int k, double s) {
  if (k < 1 || k > nwv || !(s > 0)) return;
  for (int j = 1; j <= k; ++j) ai[packed::pos(k, j)] *= s;
  for (int i = k; i <= nwv; ++i) ai[packed::pos(i, k)] *= s;
}

void fold_scale_row(double* ai, double* score, int nwv, int K, double sigma2) {
  if (K < 1 || K > nwv) return;
  ai[packed::pos(K, K)] /= sigma2;
  for (int j = 1; j <= K - 1; ++j) {
    score[j - 1] += ai[packed::pos(K, j)];
    ai[packed::pos(K, j)] /= sigma2;
  }
  for (int i = K; i <= nwv; ++i) {
    score[i - 1] += ai[packed::pos(i, K)];
    ai[packed::pos(i, K)] /= sigma2;
  }
  score[K - 1] = 0.0;
}

void remove_row(double* ai, int& nwv, int K) {
  if (K < 1 || K > nwv) return;
  std::int64_t out = 0;
  for (int i = 1; i <= nwv; ++i) {
    if (i == K) continue;
    for (int j = 1; j <= i; ++j) {
      if (j == K) continue;
      ai[out++] = ai[packed::pos(i, j)];
    }
  }
  --nwv;
}

}  // namespace itr
