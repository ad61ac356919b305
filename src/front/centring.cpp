// The response centred by trait for the sums of a normal fit, and the
// results put back in the user's units.
// Routines: centre_response, centred_sums_of_squares, uncentre_solutions.
#include "front/centring.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "front/Cxx.h"

namespace velmor {

namespace {

// Object code of the intercept (and of the trait factor of a multi-trait
// fit) in the model's interaction table.
constexpr int kInterceptCode = -8;

// The response is centred when the square of some trait's mean exceeds this
// multiple of its variance: the uncentred sums would then spend more than 4
// of their 16 digits on the mean (100 standard deviations from 0).
constexpr double kMeanToVariance = 1e4;

// Lower Cholesky factor of the symmetric n x n matrix A (full storage, row
// major) in place; false when a pivot is not positive.
bool cholesky(std::vector<double>& A, int n) {
  for (int j = 0; j < n; ++j) {
    double* rj = &A[static_cast<size_t>(j) * n];
    double s = rj[j];
    for (int k = 0; k < j; ++k) s -= rj[k] * rj[k];
    if (!(s > 0)) return false;
    rj[j] = std::sqrt(s);
    for (int i = j + 1; i < n; ++i) {
      double* ri = &A[static_cast<size_t>(i) * n];
      double t = ri[j];
      for (int k = 0; k < j; ++k) t -= ri[k] * rj[k];
      ri[j] = t / rj[j];
    }
  }
  return true;
}

// Solves L z = b in place (L from cholesky).
void forward(const std::vector<double>& L, int n, double* b) {
  for (int i = 0; i < n; ++i) {
    const double* ri = &L[static_cast<size_t>(i) * n];
    double s = b[i];
    for (int k = 0; k < i; ++k) s -= ri[k] * b[k];
    b[i] = s / ri[i];
  }
}

// Solves L' x = z in place.
void backward(const std::vector<double>& L, int n, double* z) {
  for (int i = n - 1; i >= 0; --i) {
    double s = z[i];
    for (int k = i + 1; k < n; ++k) s -= L[static_cast<size_t>(k) * n + i] * z[k];
    z[i] = s / L[static_cast<size_t>(i) * n + i];
  }
}

// True when term t (0-based) is a fixed term: it has no G structure.
bool fixed_term(const VSTRUCT& vs, int t) {
  return t >= 0 && t < static_cast<int>(vs.tyfact.size()) && vs.tyfact[static_cast<size_t>(t)] == 0;
}

// The number of equations (from equation 2 on) of the terms of the dense
// block, or -1 when a fixed term lies outside it.
int fixed_equations(const MODEL& model, const VSTRUCT& vs) {
  if (static_cast<int>(model.term_sizes.size()) < model.nfactp) return -1;
  long long p = 0;
  for (int t = 0; t < model.nfactd; ++t) p += model.term_sizes[static_cast<size_t>(t)];
  for (int t = model.nfactd; t < model.nfactp; ++t)
    if (fixed_term(vs, t)) return -1;
  return 1 + p <= model.neqd ? static_cast<int>(p) : -1;
}

// The response entry of design row i (0-based) as the fit reads it: the
// first entry of the row, column 1. moved: the equation numbers already
// follow the values.
double* response_entry(WORK& work, std::int64_t i, bool moved) {
  const std::int64_t a = work.iview.get(work.key + i);
  const int col = moved ? work.iview.get(work.kfbase + a) : work.isection.get(work.kyxz + a);
  return col == 1 ? &work.block[static_cast<size_t>(work.kyxz + a)] : nullptr;
}

}  // namespace

void centre_response(DriverState& d) {
  d.centre.clear();
  d.shift.clear();
  const MODEL& model = d.model;
  const OPTIONS& opt = d.opt;
  WORK& work = d.work;
  const int ntrt = std::max(1, model.ntrt);
  // VELMOR_CENTRE=0 leaves the response as it is, VELMOR_CENTRE=1 centres
  // it whatever its mean, for comparing the two.
  const char* env = std::getenv("VELMOR_CENTRE");
  const std::string forced = env == nullptr ? std::string() : std::string(env);
  if (forced == "0") return;
  if (model.distbn * model.link != 1 || model.mvmeth >= 0 || d.pred.npred > 0 || opt.denDF > 0 || opt.ssType > 0 ||
      opt.aodev != 0 || d.data.is_glm() || model.nfactp < 1 || model.nfactd < 1)
    return;
  const int first = model.neword[0];
  if (first < 1 || first > model.nfact || model.inter_of(first, 1) != kInterceptCode ||
      model.flev[static_cast<size_t>(first - 1)] != ntrt || fixed_equations(model, d.vs) < ntrt)
    return;
  // Terms eliminated last change the order of the dense block.
  if (std::any_of(model.last.begin(), model.last.end(), [](int v) { return v != 0; })) return;
  const std::int64_t n = work.nrows;
  if (n < 1 || n % ntrt != 0) return;
  std::vector<double> sum(static_cast<size_t>(ntrt), 0.0), ss(static_cast<size_t>(ntrt), 0.0);
  std::vector<std::int64_t> count(static_cast<size_t>(ntrt), 0);
  for (int pass = 0; pass < 2; ++pass) {
    for (std::int64_t i = 0; i < n; ++i) {
      const double* y = response_entry(work, i, false);
      if (y == nullptr || *y == work.dpmv || !std::isfinite(*y)) continue;
      const size_t t = static_cast<size_t>(i % ntrt);
      if (pass == 0) {
        sum[t] += *y;
        ++count[t];
      } else {
        const double e = *y - sum[t];
        ss[t] += e * e;
      }
    }
    if (pass == 0)
      for (int t = 0; t < ntrt; ++t) sum[static_cast<size_t>(t)] /= std::max<std::int64_t>(1, count[t]);
  }
  bool far = false;
  for (int t = 0; t < ntrt; ++t) {
    const size_t k = static_cast<size_t>(t);
    if (count[k] < 2) return;
    if (forced == "1" || sum[k] * sum[k] > kMeanToVariance * ss[k] / static_cast<double>(count[k] - 1)) far = true;
  }
  if (!far) return;
  for (std::int64_t i = 0; i < n; ++i) {
    double* y = response_entry(work, i, false);
    if (y != nullptr && *y != work.dpmv && std::isfinite(*y)) *y -= sum[static_cast<size_t>(i % ntrt)];
  }
  d.centre = sum;
}

namespace {

// The shift of every equation's solution (equation e at e - 1): the
// coefficients of the constants' representation times the centres.
const std::vector<double>& solution_shift(DriverState& d) {
  if (!d.shift.empty() || d.centre.empty()) return d.shift;
  const MODEL& model = d.model;
  WORK& work = d.work;
  const FIT& fit = d.fit;
  const int ntrt = static_cast<int>(d.centre.size());
  d.shift.assign(static_cast<size_t>(model.neq), 0.0);
  // The fixed equations that are not singular (a singular one has a zero
  // inverse element).
  std::vector<int> S;
  int e = 2;
  for (int t = 0; t < model.nfactd; ++t)
    for (int k = 0; k < model.term_sizes[static_cast<size_t>(t)]; ++k, ++e)
      if (fixed_term(d.vs, t) && fit.vcoeff[e - 1] > 0) S.push_back(e);
  bool levels = true;
  for (int t = 0; t < ntrt; ++t) levels = levels && fit.vcoeff[t + 1] > 0;
  if (levels) {
    for (int t = 0; t < ntrt; ++t) d.shift[static_cast<size_t>(t + 1)] = d.centre[static_cast<size_t>(t)];
    return d.shift;
  }
  // The constant of trait t as a combination of the non-singular fixed
  // columns, by least squares over the rows that take part (their response
  // present, their weight positive): it is exact, as the fixed model spans
  // it. X_S'X_S a = X_S'(c(t) of each row's trait t).
  const std::vector<double>& store = d.fixed.rstore;
  const std::int64_t w0 = d.fixed.weights_base;
  const int m = static_cast<int>(S.size());
  std::vector<int> at(static_cast<size_t>(model.neq + 1), -1);
  for (int k = 0; k < m; ++k) at[static_cast<size_t>(S[static_cast<size_t>(k)])] = k;
  std::vector<double> A(static_cast<size_t>(m) * m, 0.0), b(static_cast<size_t>(m), 0.0);
  std::vector<int> cols;
  std::vector<double> vals;
  const std::int64_t n = work.nrows, entries = work.lyxz;
  for (std::int64_t i = 0; i < n; ++i) {
    const double* y = response_entry(work, i, true);
    if (y == nullptr || *y == work.dpmv) continue;
    if (w0 > 0 && w0 + i < static_cast<std::int64_t>(store.size()) && !(store[static_cast<size_t>(w0 + i)] > 0))
      continue;
    const std::int64_t a0 = work.iview.get(work.key + i);
    const std::int64_t a1 = i + 1 < n ? std::int64_t(work.iview.get(work.key + i + 1)) : entries;
    cols.clear();
    vals.clear();
    for (std::int64_t a = a0 + 1; a < a1; ++a) {
      const int c = work.iview.get(work.kfbase + a);
      if (c >= 1 && c <= model.neq && at[static_cast<size_t>(c)] >= 0) {
        cols.push_back(at[static_cast<size_t>(c)]);
        vals.push_back(work.block[static_cast<size_t>(work.kyxz + a)]);
      }
    }
    const double target = d.centre[static_cast<size_t>(i % ntrt)];
    for (size_t u = 0; u < cols.size(); ++u) {
      b[static_cast<size_t>(cols[u])] += vals[u] * target;
      for (size_t v = 0; v < cols.size(); ++v)
        A[static_cast<size_t>(cols[u]) * m + cols[v]] += vals[u] * vals[v];
    }
  }
  if (!cholesky(A, m)) {
    d.shift.assign(static_cast<size_t>(model.neq), NA_REAL);
    return d.shift;
  }
  forward(A, m, b.data());
  backward(A, m, b.data());
  for (int k = 0; k < m; ++k) d.shift[static_cast<size_t>(S[static_cast<size_t>(k)] - 1)] = b[static_cast<size_t>(k)];
  return d.shift;
}

}  // namespace

void centred_sums_of_squares(DriverState& d) {
  if (d.centre.empty()) return;
  const MODEL& model = d.model;
  FIT& fit = d.fit;
  const std::vector<double>& shift = solution_shift(d);
  const InverseView C(d.work, model, d.opt, fit);
  const int p = fixed_equations(model, d.vs);
  // With the dense block last in the absorption (in reverse order), the
  // sums of squares of its first k terms together are b'(C_kk)^-1 b over
  // their non-singular equations, C_kk the block of the inverse: with
  // C_kk = L L', the squares of L^-1 b summed term by term.
  std::vector<int> S, term;
  int e = 2;
  for (int t = 0; t < model.nfactd; ++t)
    for (int k = 0; k < model.term_sizes[static_cast<size_t>(t)]; ++k, ++e)
      if (fit.vcoeff[e - 1] > 0) {
        S.push_back(e);
        term.push_back(t);
      }
  if (e != p + 2) return;
  const int m = static_cast<int>(S.size());
  if (!C.dense_ok()) {
    for (int t = 0; t < model.nfactd; ++t) fit.yssqu[t] = NA_REAL;
    return;
  }
  std::vector<double> L(static_cast<size_t>(m) * m);
  std::vector<double> z(static_cast<size_t>(m));
  for (int i = 0; i < m; ++i) {
    const int ei = S[static_cast<size_t>(i)];
    z[static_cast<size_t>(i)] = fit.coefficients[ei - 1] + shift[static_cast<size_t>(ei - 1)];
    for (int j = 0; j <= i; ++j) {
      const double v = C.dense(ei, S[static_cast<size_t>(j)]);
      L[static_cast<size_t>(i) * m + j] = L[static_cast<size_t>(j) * m + i] = v;
    }
  }
  for (int t = 0; t < model.nfactd; ++t) fit.yssqu[t] = 0.0;
  if (!cholesky(L, m)) {
    for (int t = 0; t < model.nfactd; ++t) fit.yssqu[t] = NA_REAL;
    return;
  }
  forward(L, m, z.data());
  for (int i = 0; i < m; ++i) {
    const double v = z[static_cast<size_t>(i)];
    fit.yssqu[term[static_cast<size_t>(i)]] += v * v;
  }
}

void uncentre_solutions(DriverState& d) {
  if (d.centre.empty()) return;
  const std::vector<double>& shift = solution_shift(d);
  for (size_t e = 0; e < shift.size(); ++e)
    if (shift[e] != 0.0) d.fit.coefficients[e] += shift[e];
  d.centre.clear();
}

}  // namespace velmor
