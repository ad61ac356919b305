// Step-size control of the parameter update.
#include "core/update/step_control.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "core/base/messages.h"
#include "core/linalg/node_view.h"
#include "core/linalg/small_cholesky.h"

namespace upd {

KeptSteps& kept_steps() {
  static KeptSteps kept;
  return kept;
}

namespace {

int clamp_to_int(std::int64_t v) { return int(std::min<std::int64_t>(std::max<std::int64_t>(v, INT_MIN), INT_MAX)); }

// The inflation percentage after the last change of the log-likelihood
// (iteration above 1), and whether the step size is cut.
int adapted_inflation(std::int64_t IF, double delta_ll, bool& cut) {
  cut = false;
  if (delta_ll < -5.0) {
    cut = true;
    return clamp_to_int(std::min<std::int64_t>(IF + 5, 50));
  }
  if (delta_ll < -0.5) {
    cut = true;
    return clamp_to_int(IF + 3 <= 10 ? IF + 3 : IF + 2);
  }
  if (delta_ll <= 0.0) return clamp_to_int(IF + 7);
  if (delta_ll <= 5.0) return clamp_to_int((IF + 1) / 2);
  if (delta_ll > 5.0) return clamp_to_int((3 * IF + 1) / 4);
  return int(IF);  // a change that is not a number leaves IF alone
}

}  // namespace

double entry_step_control(int iteration, double delta_ll, double& stepsz, int& xfaif, KeptSteps& kept) {
  const int before = xfaif;
  if (iteration == 1) {
    // A fit starts without inflation memory, so that its loadings' pivots
    // do not depend on an earlier fit (nor are halved on the first one).
    kept.prevstepsz = stepsz;
    kept.prevmaxif = 1.0;
  } else if (iteration > 1) {
    bool cut = false;
    xfaif = adapted_inflation(xfaif, delta_ll, cut);
    if (cut) stepsz = std::min(kStepCut * stepsz, 0.5);
  }
  if (xfaif <= 0) return 1.0;
  if (xfaif == before && xfaif == 1) {
    return kept.prevmaxif <= double(1.002f) ? (kept.prevmaxif + double(1.0001f)) / 2
                                            : (kept.prevmaxif + double(1.001f)) / 2;
  }
  return double(1.0f + 0.01f * float(xfaif));
}

int raised_inflation(double F, int xfaif) {
  if (xfaif <= 0) return 15;
  const double v = (F - 1.0) * 100.0999984741211 + 10.0;
  if (!(v > double(INT_MIN) && v < double(INT_MAX))) return xfaif;
  return int(v);
}

double solve_step(double stepsz) { return std::min(stepsz, 1.0 / stepsz); }

int step_thousandths(double s) {
  if (!(s >= 0.0 && s < 1.0)) return 1000;
  return int(1000.0 * s);
}

void limits_before_second_pass(double max_loading_ratio, int xfaif, bool em_made, int restrained,
                               double delta_ll, double& F, double& stepsz) {
  if (max_loading_ratio > 3.0 && xfaif > 0) {
    F = std::max(F, 1.1);
    stepsz = std::min(stepsz, 0.75);
  }
  if (!em_made && restrained > 2 && delta_ll > 1.0) stepsz = std::min(stepsz, 0.74);
}

bool centre_oscillations(int n, velmor::Int32Slots wvmap, const double* entry, const double* pgamma,
                         double* gamma, const int* gequal, const int* rgmstr, int iteration,
                         double prevstepsz_at_entry, int restraint_count, double& stepsz, int unit) {
  if (!(stepsz == 1.0 && prevstepsz_at_entry == 1.0 && iteration % 2 == 0 && n > 0)) return false;
  const store::Pairs map(wvmap);
  const bool ch19 = unit == kTraceChannel;
  int oscillating = 0, centred = 0;
  for (int k = 1; k <= n; ++k) {
    const int p = map.second(k);
    const double e = entry[p - 1], pg = pgamma[p - 1];
    double& g = gamma[p - 1];
    if (e <= 0.0) continue;
    if (gequal[p - 1] != 0) return false;
    bool centre = false;
    if (pg > e && g > double(1.01f) * e) {
      ++oscillating;
      centre = g - e > pg - e;
    } else if (pg < e && g < double(0.99f) * e) {
      ++oscillating;
      centre = e - g > e - pg;
    }
    if (!centre) continue;
    if (++centred == 1 && ch19) {
      q7vchan_line(unit, "Oscillating and diverging variance parameters centred");
      q7vchan_line(unit, "Previous Current Next  ");
    }
    g = (e + g) / 2;
    if (ch19) TraceLine().I(6, p).I(4, rgmstr[p - 1]).G(14, 6, pg).G(14, 6, e).G(14, 6, g).put(unit);
  }
  if (centred <= 1) return false;
  if (ch19)
    TraceLine().text(" Reset StepSz in AISCOR/q7vupd ").I(6, oscillating).I(6, centred).I(6, n).put(unit);
  if (restraint_count == 0) {
    stepsz = 0.5;
    return true;
  }
  if (oscillating > centred) stepsz = 0.25;
  return false;
}

namespace {

// The eigenvalues (values) and eigenvectors (columns of vectors, by
// columns) of the symmetric matrix A of order N (by columns), by cyclic
// Jacobi rotations.
void symmetric_eigen(std::vector<double> A, std::size_t N, std::vector<double>& values, std::vector<double>& V) {
  V.assign(N * N, 0.0);
  for (std::size_t i = 0; i < N; ++i) V[i * N + i] = 1.0;
  auto a = [&A, N](std::size_t i, std::size_t j) -> double& { return A[j * N + i]; };
  for (int sweep = 0; sweep < 60; ++sweep) {
    double off = 0.0, all = 0.0;
    for (std::size_t j = 0; j < N; ++j)
      for (std::size_t i = 0; i < N; ++i) {
        all += a(i, j) * a(i, j);
        if (i != j) off += a(i, j) * a(i, j);
      }
    if (!(off > 1e-30 * all)) break;
    for (std::size_t p = 0; p + 1 < N; ++p)
      for (std::size_t q = p + 1; q < N; ++q) {
        const double apq = a(p, q);
        if (apq == 0.0) continue;
        const double theta = (a(q, q) - a(p, p)) / (2.0 * apq);
        const double t = (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
        const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
        for (std::size_t k = 0; k < N; ++k) {
          const double akp = a(k, p), akq = a(k, q);
          a(k, p) = c * akp - s * akq;
          a(k, q) = s * akp + c * akq;
        }
        for (std::size_t k = 0; k < N; ++k) {
          const double apk = a(p, k), aqk = a(q, k);
          a(p, k) = c * apk - s * aqk;
          a(q, k) = s * apk + c * aqk;
        }
        for (std::size_t k = 0; k < N; ++k) {
          const double vkp = V[p * N + k], vkq = V[q * N + k];
          V[p * N + k] = c * vkp - s * vkq;
          V[q * N + k] = s * vkp + c * vkq;
        }
      }
  }
  values.assign(N, 0.0);
  for (std::size_t e = 0; e < N; ++e) values[e] = a(e, e);
}

// D (order N, by columns, symmetric) replaced by its positive part: the
// eigenvalues below 0 set to 0.
void keep_semidefinite(std::vector<double>& D, std::size_t N) {
  std::vector<double> values, V;
  symmetric_eigen(D, N, values, V);
  std::fill(D.begin(), D.end(), 0.0);
  for (std::size_t e = 0; e < N; ++e) {
    const double lambda = values[e];
    if (!(lambda > 0.0)) continue;
    for (std::size_t j = 0; j < N; ++j)
      for (std::size_t i = 0; i < N; ++i) D[j * N + i] += lambda * V[e * N + i] * V[e * N + j];
  }
}

// shift = D x, x = (A + D)^-1 score over the free rows (ai: packed, order
// n; D: cc.D), by a Cholesky factor; *used set. When A + D is not positive
// definite both corrections are dropped and shift stays 0.
bool corrected_shift(int n, const double* ai, const bool* free_row, const double* score, CurvatureCorrection& cc,
                     double* shift, bool* used) {
  auto a = [ai](std::int64_t i, std::int64_t j) {
    if (i < j) std::swap(i, j);
    return ai[i * (i - 1) / 2 + j - 1];
  };
  const std::size_t N = std::size_t(n);
  auto D = [&cc, N](std::int64_t i, std::int64_t j) { return cc.D[std::size_t(j - 1) * N + std::size_t(i - 1)]; };
  std::vector<std::int64_t> rows;
  for (std::int64_t i = 1; i <= n; ++i)
    if (free_row[i - 1]) rows.push_back(i);
  const std::size_t F = rows.size();
  std::vector<double> L(F * F, 0.0), x(F, 0.0);
  for (std::size_t j = 0; j < F; ++j) {
    for (std::size_t i = j; i < F; ++i) {
      double v = a(rows[i], rows[j]) + D(rows[i], rows[j]);
      for (std::size_t k = 0; k < j; ++k) v -= L[k * F + i] * L[k * F + j];
      if (i == j) {
        if (!(v > 1e-12 * std::fabs(a(rows[j], rows[j])) && v > 0.0)) {
          cc.on = false;
          cc.ridge = false;
          cc.mu = 0.0;
          std::fill(cc.D.begin(), cc.D.end(), 0.0);
          return false;
        }
        L[j * F + j] = std::sqrt(v);
      } else {
        L[j * F + i] = v / L[j * F + j];
      }
    }
  }
  for (std::size_t i = 0; i < F; ++i) {
    double v = score[rows[i] - 1];
    for (std::size_t k = 0; k < i; ++k) v -= L[k * F + i] * x[k];
    x[i] = v / L[i * F + i];
  }
  for (std::size_t i = F; i-- > 0;) {
    double v = x[i];
    for (std::size_t k = i + 1; k < F; ++k) v -= L[i * F + k] * x[k];
    x[i] = v / L[i * F + i];
  }
  for (std::size_t i = 0; i < F; ++i) {
    double v = 0.0;
    for (std::size_t j = 0; j < F; ++j) v += D(rows[i], rows[j]) * x[j];
    shift[rows[i] - 1] = v;
  }
  *used = true;
  return true;
}

// False when the symmetric matrix C of order F (by columns, unit diagonal)
// has no ridge for certain, so that its eigenvalues need not be found: its
// smallest eigenvalue is at least 1 / trace(C^-1) and its largest at most
// trace(C) = F. O(F^3 / 3) by a Cholesky factor; true when C is not
// positive definite.
bool ridge_possible(const std::vector<double>& C, std::size_t F) {
  std::vector<double> L(F * F, 0.0);
  for (std::size_t j = 0; j < F; ++j)
    for (std::size_t i = j; i < F; ++i) {
      double v = C[j * F + i];
      for (std::size_t k = 0; k < j; ++k) v -= L[k * F + i] * L[k * F + j];
      if (i == j) {
        if (!(v > 0.0)) return true;
        L[j * F + j] = std::sqrt(v);
      } else {
        L[j * F + i] = v / L[j * F + j];
      }
    }
  // trace(C^-1) = the sum of squares of L^-1, column by column.
  double trace = 0.0;
  std::vector<double> z(F);
  for (std::size_t c = 0; c < F; ++c) {
    for (std::size_t i = 0; i < F; ++i) {
      double v = i == c ? 1.0 : 0.0;
      for (std::size_t k = c; k < i; ++k) v -= L[k * F + i] * z[k];
      z[i] = i < c ? 0.0 : v / L[i * F + i];
      if (i >= c) trace += z[i] * z[i];
    }
  }
  return !(1.0 / trace >= kRidgeCondition * double(F));
}

// The ridge correction (step_control.h) of the call: on a ridge of the AI
// matrix ai (packed, order n) over the free rows less the skip row, updates
// cc.mu from the last step (score_change y; w = S delta profiled as in
// curvature_shift, q = delta' w; measured: the step can be told), bounds
// the step along the ridge from score and value (the parameters; null: no
// bound) and writes D. Returns false, with cc.ridge cleared, when there is
// no ridge; true otherwise (D acts when cc.ridge is on or cc.bound above 0).
bool ridge_correction(int n, const double* ai, const bool* free_row, const double* score_change,
                      const std::vector<double>& w, double q, bool measured, int skip_row, CurvatureCorrection& cc,
                      const double* score, const double* value, double gain_ratio, double kappa) {
  auto a = [ai](std::int64_t i, std::int64_t j) {
    if (i < j) std::swap(i, j);
    return ai[i * (i - 1) / 2 + j - 1];
  };
  const std::size_t N = std::size_t(n);
  const bool skip = skip_row >= 1 && skip_row <= n;
  std::vector<std::int64_t> rows;
  for (std::int64_t i = 1; i <= n; ++i)
    if (free_row[i - 1] && !(skip && i == skip_row)) rows.push_back(i);
  const std::size_t F = rows.size();
  cc.condition = 0.0;
  cc.bound = 0.0;
  const auto none = [&cc]() {
    cc.ridge = false;
    cc.mu = 0.0;
    return false;
  };
  if (F < 2) return none();
  // P: the AI matrix of those rows profiled over the skip row; C: P scaled
  // to unit diagonal.
  const bool profile = skip && free_row[skip_row - 1] && a(skip_row, skip_row) > 0.0;
  std::vector<double> P(F * F), C(F * F), scale(F), values, vectors;
  for (std::size_t j = 0; j < F; ++j)
    for (std::size_t i = 0; i < F; ++i) {
      double v = a(rows[i], rows[j]);
      if (profile) v -= a(rows[i], skip_row) * a(rows[j], skip_row) / a(skip_row, skip_row);
      P[j * F + i] = v;
    }
  for (std::size_t i = 0; i < F; ++i) {
    if (!(P[i * F + i] > 0.0)) return none();
    scale[i] = std::sqrt(P[i * F + i]);
  }
  for (std::size_t j = 0; j < F; ++j)
    for (std::size_t i = 0; i < F; ++i) C[j * F + i] = P[j * F + i] / (scale[i] * scale[j]);
  if (!ridge_possible(C, F)) return none();
  symmetric_eigen(C, F, values, vectors);
  std::size_t low = 0, high = 0;
  for (std::size_t e = 1; e < F; ++e) {
    if (values[e] < values[low]) low = e;
    if (values[e] > values[high]) high = e;
  }
  if (!(values[high] > 0.0)) return none();
  cc.condition = values[low] / values[high];
  if (!(cc.condition < kRidgeCondition)) return none();
  std::vector<double> u(F), Pu(F, 0.0);
  double uPu = 0.0;
  for (std::size_t i = 0; i < F; ++i) u[i] = vectors[low * F + i] / scale[i];
  for (std::size_t i = 0; i < F; ++i) {
    for (std::size_t j = 0; j < F; ++j) Pu[i] += P[j * F + i] * u[j];
    uPu += u[i] * Pu[i];
  }
  if (!(uPu > 0.0)) return none();
  // The deficit along u from the last step: u'y = (1 + mu) u'S delta when
  // the log-likelihood's curvature is S + mu (S u)(S u)' / u'Su.
  bool got = false;
  double m = 0.0;
  if (measured && q < kSecantStart) {
    double uy = 0.0, uw = 0.0;
    for (std::size_t i = 0; i < F; ++i) {
      uy += u[i] * score_change[rows[i] - 1];
      uw += u[i] * w[std::size_t(rows[i] - 1)];
    }
    const double length = std::sqrt(uPu * q);
    if (std::fabs(uw) > (cc.ridge ? kRidgeCosine : kRidgeWeakCosine) * length && uw != 0.0) {
      m = (uy - uw) / uw;
      got = std::isfinite(m);
      // Before the correction starts, a step partly across the ridge counts
      // only for a large deficit.
      if (!cc.ridge && !(std::fabs(uw) > kRidgeStartCosine * length) && !(m > kRidgeWeakStart)) got = false;
    }
  }
  if (cc.ridge) {
    const double last = cc.mu;
    if (got) cc.mu = std::max({kRidgeFloor, kRidgeMemory * cc.mu, m});
    // The log-likelihood judges the corrected model along the step it
    // took: a step that gained more than 1 + kPoorGain times what the
    // model predicted (the mirror of the poor step's test) found kappa
    // times the model's curvature there, kappa below 1, and the correction
    // along the ridge is then at most 1 + mu times kappa, so that the next
    // step is lengthened rather than held short by the deficit's floor or
    // memory.
    if (gain_ratio > 1.0 + kPoorGain && std::isfinite(kappa) && kappa > 0.0 && kappa < 1.0)
      cc.mu = std::min(cc.mu, std::max(0.0, (1.0 + last) * kappa - 1.0));
  } else {
    if (!(got && m > kRidgeStart)) {
      cc.mu = 0.0;
    } else {
      cc.ridge = true;
      cc.on = false;
      cc.mu = m;
    }
  }
  // Near the maximum the step along u is bounded by the parameters' own
  // size.
  double mu = cc.ridge ? cc.mu : 0.0;
  if (score != nullptr && value != nullptr) {
    double us = 0.0, largest = 0.0;
    for (std::size_t i = 0; i < F; ++i) {
      us += u[i] * score[rows[i] - 1];
      largest = std::max(largest, std::fabs(u[i]) * scale[i]);
    }
    // The Newton step's part along u is (u's / u'Au) u, its gain on the AI
    // model (u's)^2 / 2 u'Au. The rows compared are those that carry the
    // ridge and whose values are not small beside the others' (a covariance
    // near 0 changes by many times its value on any step).
    const double along = us / uPu;
    double sized = 0.0, change = 0.0;
    for (std::size_t i = 0; i < F; ++i) sized = std::max(sized, std::fabs(value[rows[i] - 1]) * scale[i]);
    if (us * us / (2.0 * uPu) < kRidgeTrustGain)
      for (std::size_t i = 0; i < F; ++i) {
        const double v = value[rows[i] - 1];
        if (std::fabs(u[i]) * scale[i] >= kRidgeTrustRows * largest &&
            std::fabs(v) * scale[i] >= kRidgeTrustValues * sized && v != 0.0)
          change = std::max(change, std::fabs(along * u[i] / v));
      }
    // A deficit mu shortens the step along u by 1 + mu.
    const double need = change / (cc.ridge ? kRidgeTrustOn : kRidgeTrust) - 1.0;
    if (std::isfinite(need) && need > mu) {
      mu = need;
      cc.bound = need;
    }
  }
  if (!(mu > 0.0)) return true;
  std::fill(cc.D.begin(), cc.D.end(), 0.0);
  for (std::size_t j = 0; j < F; ++j)
    for (std::size_t i = 0; i < F; ++i)
      cc.D[std::size_t(rows[j] - 1) * N + std::size_t(rows[i] - 1)] = mu * Pu[i] * Pu[j] / uPu;
  return true;
}

}  // namespace

double curvature_shift(int n, const double* ai, const double* ai_before, const bool* free_row, const double* delta,
                       const double* score_change, const double* score, int skip_row, CurvatureCorrection& cc,
                       double* shift, bool* used, const double* value, double gain_ratio, double step_kappa) {
  *used = false;
  if (n <= 0) return 0.0;
  const std::size_t N = std::size_t(n);
  if (cc.D.size() != N * N) cc.D.assign(N * N, 0.0);
  auto D = [&cc, N](std::int64_t i, std::int64_t j) -> double& { return cc.D[std::size_t(j - 1) * N + std::size_t(i - 1)]; };
  // w = S delta, the mean of both ends' AI matrices times delta with the
  // skip row projected out of each.
  std::vector<double> w(N, 0.0), v(N, 0.0);
  auto profiled = [&](const double* A, std::vector<double>& out) {
    auto at = [A](std::int64_t i, std::int64_t j) {
      if (i < j) std::swap(i, j);
      return A[i * (i - 1) / 2 + j - 1];
    };
    for (std::int64_t i = 1; i <= n; ++i) {
      double x = 0.0;
      if (free_row[i - 1])
        for (std::int64_t j = 1; j <= n; ++j)
          if (free_row[j - 1]) x += at(i, j) * delta[j - 1];
      out[std::size_t(i - 1)] = x;
    }
    if (skip_row >= 1 && skip_row <= n && free_row[skip_row - 1] && at(skip_row, skip_row) > 0.0) {
      const double f = out[std::size_t(skip_row - 1)] / at(skip_row, skip_row);
      for (std::int64_t i = 1; i <= n; ++i)
        if (free_row[i - 1]) out[std::size_t(i - 1)] -= f * at(i, skip_row);
    }
    if (skip_row >= 1 && skip_row <= n) out[std::size_t(skip_row - 1)] = 0.0;
  };
  profiled(ai, w);
  profiled(ai_before, v);
  for (std::size_t i = 0; i < N; ++i) w[i] = 0.5 * (w[i] + v[i]);
  const bool skip = skip_row >= 1 && skip_row <= n;
  double q = 0.0, c = 0.0;
  for (std::size_t i = 0; i < N; ++i) {
    q += delta[i] * w[i];
    c += delta[i] * score_change[i];
  }
  const bool measured = q > kSecantFloor && std::isfinite(c);
  const double ratio = measured ? c / q : 0.0;
  std::fill(shift, shift + n, 0.0);
  const bool was_ridge = cc.ridge;
  if (ridge_correction(n, ai, free_row, score_change, w, q, measured, skip_row, cc, score, value, gain_ratio, step_kappa)) {
    cc.on = false;
    if (!cc.ridge && !(cc.bound > 0.0)) return ratio;
    corrected_shift(n, ai, free_row, score, cc, shift, used);
    return ratio;
  }
  // Off the ridge the secant correction starts afresh.
  if (was_ridge) {
    cc.on = false;
    std::fill(cc.D.begin(), cc.D.end(), 0.0);
  }
  // A step whose curvature the AI matrix alone does not underestimate ends
  // the correction; a new one starts only from a step short enough for the
  // log-likelihood to be near its quadratic model.
  if (!measured || !(ratio > 1.0)) {
    cc.on = false;
    return ratio;
  }
  if (!cc.on) {
    if (!(gain_ratio < kPoorGain && q < kSecantStart)) return ratio;
    cc.on = true;
    std::fill(cc.D.begin(), cc.D.end(), 0.0);
  }
  // The rank-one update r = y - (S + D) delta, D + r r' / r' delta, with
  // the negative part of D dropped after it: the correction only adds
  // curvature, so that the corrected step is never longer than the AI step
  // in the AI matrix's metric, and it follows the log-likelihood where its
  // curvature falls again.
  {
    std::vector<double> r(N, 0.0);
    double rd = 0.0, rr = 0.0, dd = 0.0;
    for (std::int64_t i = 1; i <= n; ++i) {
      if (!free_row[i - 1] || (skip && i == skip_row)) continue;
      double v = score_change[i - 1] - w[std::size_t(i - 1)];
      for (std::int64_t j = 1; j <= n; ++j) v -= D(i, j) * delta[j - 1];
      r[std::size_t(i - 1)] = v;
      rd += v * delta[i - 1];
      rr += v * v;
      dd += delta[i - 1] * delta[i - 1];
    }
    if (std::fabs(rd) > 1e-8 * std::sqrt(rr * dd) && rd != 0.0) {
      for (std::size_t j = 0; j < N; ++j)
        for (std::size_t i = 0; i < N; ++i) cc.D[j * N + i] += r[i] * r[j] / rd;
      keep_semidefinite(cc.D, N);
    }
  }
  corrected_shift(n, ai, free_row, score, cc, shift, used);
  return ratio;
}

double gain_left(double decrement, double slope, double curvature, double delta_ll) {
  if (!std::isfinite(decrement) || !std::isfinite(delta_ll) || !(slope > 0.0) || !(curvature > 0.0))
    return decrement;
  // A step much shorter than the model's best along it (cut by a bound or
  // the step size) has a quadratic term too small beside its linear one to
  // tell the log-likelihood's curvature from rounding: it measures nothing.
  if (curvature < kMeasuredStep * slope) return decrement;
  const double kappa = 2.0 * (slope - delta_ll) / curvature;
  if (!(kappa > 0.0)) return std::max(decrement, delta_ll);
  return kappa < 1.0 ? decrement / kappa : decrement;
}

double newton_decrement(int n, const double* ai, const double* score, const bool* rows) {
  return model_decrement(n, ai, score, nullptr, rows);
}

double model_decrement(int n, const double* ai, const double* score, const double* shift, const bool* rows) {
  if (n <= 0) return 0.0;
  auto a = [ai](std::int64_t i, std::int64_t j) {
    if (i < j) std::swap(i, j);
    return ai[i * (i - 1) / 2 + j - 1];
  };
  std::vector<std::int64_t> r;
  for (std::int64_t i = 1; i <= n; ++i)
    if (rows[i - 1]) r.push_back(i);
  const std::size_t F = r.size();
  std::vector<double> L(F * F, 0.0);
  for (std::size_t i = 0; i < F; ++i)
    for (std::size_t j = 0; j <= i; ++j) L[i * F + j] = a(r[i], r[j]);
  if (linalg::cholesky_factor(L.data(), F, 1e-12) >= 0) return std::numeric_limits<double>::infinity();
  // s' A^-1 (s - shift) = (L^-1 s)' (L^-1 (s - shift)).
  std::vector<double> z(F), y(F);
  for (std::size_t i = 0; i < F; ++i) {
    z[i] = score[r[i] - 1];
    y[i] = score[r[i] - 1] - (shift != nullptr ? shift[r[i] - 1] : 0.0);
  }
  linalg::forward_solve(L.data(), F, z.data());
  linalg::forward_solve(L.data(), F, y.data());
  double d = 0.0;
  for (std::size_t i = 0; i < F; ++i) d += z[i] * y[i];
  return 0.5 * d;
}

double exit_step(double stepsz, int slow, int restraint_count, int percent_change) {
  double s = solve_step(stepsz);
  if (slow >= 1) {
    s = std::min(1.0, s + double(0.1f / float(slow)));
  } else if (s > double(0.7f) ||
             (s >= double(0.51f) && restraint_count < 2 && percent_change <= 100)) {
    s = 1.0;
  } else {
    s = std::sqrt(s);
  }
  return stepsz > 1.0 ? 1.0 / s : s;
}

}  // namespace upd

void q7vupd_reset() { upd::kept_steps() = upd::KeptSteps(); }
