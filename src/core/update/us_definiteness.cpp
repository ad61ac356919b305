// Positive definiteness of unstructured matrices in the parameter update and
// the EM fall-back.
#include "core/update/us_definiteness.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/base/messages.h"
#include "core/base/packed_index.h"
#include "core/base/struc_records.h"
#include "core/linalg/node_view.h"
#include "core/update/restraints.h"
#include "core/update/step_control.h"
#include "core/varstruct/eigen.h"

namespace upd {

namespace {

using i64 = std::int64_t;

constexpr int kUnstructuredCode = 9;
constexpr int kMultiStructureTerm = 20000;
// Halvings of a step that left the positive-definite cone (2^-40 of it is
// the entry value to the precision of the arithmetic).
constexpr int kMaxStepHalvings = 40;
// The share of its distance to the cone's boundary that one update may take
// from an eigenvalue of a US matrix that the Newton step pushes out of the
// cone: the eigenvalue falls at most to (1 - share) of its value, so a
// maximum on the boundary (a singular matrix) is approached geometrically.
constexpr double kConeShare = 0.9;
// Solves with the step constrained to the cone before the step is shortened
// into it (the constraints are first-order; a step that turns the matrix's
// near-null directions leaves the cone at second order).
constexpr int kConeRounds = 2;
// The smallest eigenvalue, relative to the largest, that the update leaves
// in a US matrix: a matrix held there is singular to the precision of the
// fit (its log-likelihood short of the boundary's by the score along the
// null direction times 5e-8 of the largest eigenvalue), yet its pivots pass
// the test of the inverse the structures form from it (1e-7 of the smallest
// variance), which shorten_and_hold checks.
constexpr double kConeFloor = 5e-8;

// The eigenvalue an update may leave of eigenvalue lambda of a matrix whose
// largest is top.
double cone_target(double lambda, double top) {
  return std::min(lambda, std::max((1.0 - kConeShare) * lambda, kConeFloor * top));
}

struct UsMatrix {
  int s = 0, f = 0, np = 0, d = 0, half = 1;  // half: field 15, 2 for a matrix that may be singular
  bool valid = false;
};

UsMatrix us_matrix(const UsScope& u, int s) {
  UsMatrix m;
  m.s = s;
  m.f = field(u.struc, u.lstruc, s, 4);
  m.np = field(u.struc, u.lstruc, s, 2);
  m.half = field(u.struc, u.lstruc, s, 15);
  const int dim = field(u.struc, u.lstruc, s, 1);
  m.d = m.half == 2 ? dim / 2 : dim;
  m.valid = m.d >= 1 && m.np == packed::size(m.d) && m.f >= 1 && i64(m.f) + m.np - 1 <= u.ngamma;
  return m;
}

// The matrix is accepted when it is positive definite, or has no negative
// pivot while field 15 allows a singular matrix.
bool accepted(const Definiteness& t, const UsMatrix& m) {
  return t.positive_definite() || (t.negative == 0 && m.half == 2);
}

bool any_status(const UsScope& u, const UsMatrix& m, bool (*test)(int)) {
  for (int j = 0; j < m.np; ++j)
    if (test(u.rgmstr[m.f - 1 + j])) return true;
  return false;
}

// gamma = (2 pgamma + gamma) / 3 over the matrix; statuses below 10 gain 50
// when mark is set.
void pull_back(UsScope& u, const UsMatrix& m, bool mark) {
  for (int j = 0; j < m.np; ++j) {
    const int p = m.f + j;
    u.gamma[p - 1] = (2.0 * u.pgamma[p - 1] + u.gamma[p - 1]) / 3.0;
    if (mark && u.rgmstr[p - 1] < 10) u.rgmstr[p - 1] += 50;
  }
}

int em_mode(const UsScope& u) { return u.em_control % 10; }
int forced_until(const UsScope& u) { return u.em_control / 10; }
// Steps out of the cone are constrained to it after the first two
// iterations and those of forced EM; before, far from the maximum where the
// AI model may be poor, the EM updates replace them.
constexpr int kEmIterations = 2;
bool cone_steps(const UsScope& u) { return u.iteration > std::max(kEmIterations, forced_until(u)); }

// q7vemu on the block of f: the EM values go into the entry values.
int call_q7vemu(UsScope& u, int f) {
  u.em.mode = em_mode(u);
  u.em.target = f;
  u.em.new_values = u.entry;
  u.em.current = u.start;
  u.em.score = u.score;
  u.em.rgmstr = u.rgmstr;
  u.em.em_count = 0;
  u.em.em_updated = 0;
  return q7vemu(u.em);
}

// The companion structure's dimension: the structure after s when a term of
// several structures starts with s, else the one before it (none for the
// first structure).
int companion_size(const UsScope& u, int s) {
  for (int t = 1; t <= u.nfact; ++t) {
    const int ty = u.tyfact[t - 1];
    if (ty > kMultiStructureTerm && ty % 10000 == s)
      return s + 1 <= u.nstruc ? field(u.struc, u.lstruc, s + 1, 1) : 0;
  }
  return s >= 2 ? field(u.struc, u.lstruc, s - 1, 1) : 0;
}

// The block of US matrix m (AI rows from row) held at its new values: the
// scores of the free parameters corrected for its change, its entry values
// moved to the new ones (traced as EM updates when em).
void correct_for_held(UsScope& u, const UsMatrix& m, int row, bool em) {
  store::Pairs map(u.wvmap);
  for (int j = 0; j < m.np; ++j) {
    const int p = m.f + j;
    const double c = u.gamma[p - 1] - u.entry[p - 1];
    const i64 k = row + j;
    for (i64 i = 1; i <= u.n; ++i) {
      if (i == k) continue;
      const int q = map.second(i);
      if (q >= 1 && q <= u.ngamma && u.rgmstr[q - 1] < 10) u.score[i - 1] -= u.saved_ai[packed::sym_pos(i, k)] * c;
    }
    if (em && u.debug)
      TraceLine().text(" EM update of parameter").I(6, p).G(18, 10, u.entry[p - 1]).G(18, 10, u.gamma[p - 1])
          .I(4, u.rgmstr[p - 1]).put(u.unit);
    u.entry[p - 1] = u.gamma[p - 1];
  }
}

// The single-step EM update of US structure s formed in the update:
// gamma = G + G S G / N with G the entry values, halved back toward the start
// values at most four times until positive definite. Returns the parameters
// updated (0 when the structure has no companion or AI rows).
int single_step_in_update(UsScope& u, const UsMatrix& m) {
  store::Pairs map(u.wvmap);
  const int row = map.first(m.f);
  const int N = companion_size(u, m.s);
  if (row < 1 || i64(row) + m.np - 1 > u.n || N < 1) {
    pull_back(u, m, false);
    return 0;
  }
  if (u.debug) TraceLine().text("Single Step").put(u.unit);
  double* g = u.gamma + m.f - 1;
  const double* e = u.entry + m.f - 1;
  std::vector<double> S(u.score + row - 1, u.score + row - 1 + m.np);
  single_step_em(g, e, S.data(), m.d, N);
  if (u.unit == kTraceChannel) {
    TraceLine().text("Single step EM Update using Score ").I(8, N).I(6, row).I(6, m.s).put(u.unit);
    q7vplt(" UScore", u.score + row - 1, m.np, u.unit, 7);
    q7vplt(" USprev", e, m.np, u.unit, 7);
    q7vplt(" USEM  ", g, m.np, u.unit, 7);
  }
  for (int r = 0; r < 4; ++r) {
    if (definiteness(g, m.d).positive_definite()) break;
    if (u.unit == kTraceChannel) TraceLine().text("Regress back").put(u.unit);
    for (int j = 0; j < m.np; ++j) g[j] = (g[j] + u.start[m.f - 1 + j]) / 2.0;
  }
  if (u.debug) q7vplt(" USEMrb", g, m.np, u.unit, 7);
  for (int j = 0; j < m.np; ++j) u.rgmstr[m.f - 1 + j] += 50;
  correct_for_held(u, m, row, true);
  return m.np;
}

// Eigenvalues (ascending, w) and unit eigenvectors (column j at V[j d]) of
// the packed symmetric matrix g of order d; false on a fault of the solver.
bool packed_eigen(const double* g, int d, std::vector<double>& w, std::vector<double>& V) {
  const std::size_t D = std::size_t(d);
  std::vector<double> A(D * D, 0.0), Z(D * D), dd(D), e(D + 1), w1(D), w2(D);
  for (int i = 1; i <= d; ++i)
    for (int j = 1; j <= i; ++j) A[std::size_t(j - 1) * D + std::size_t(i - 1)] = g[packed::sym_pos(i, j)];
  w.assign(D, 0.0);
  int fault = 0;
  q7vvev(d, d, -d, A.data(), w.data(), Z.data(), dd.data(), e.data(), w1.data(), w2.data(), fault);
  if (fault != 0) return false;
  V.assign(A.begin(), A.begin() + std::ptrdiff_t(D * D));
  for (double x : w)
    if (!std::isfinite(x)) return false;
  return true;
}

// v' X v for the packed symmetric X, and the coefficients c of the packed
// elements in it (v_i^2 on the diagonal, 2 v_i v_j off it).
void quadratic_coefficients(const double* v, int d, double* c) {
  for (int i = 1; i <= d; ++i)
    for (int j = 1; j <= i; ++j) c[packed::sym_pos(i, j)] = (i == j ? 1.0 : 2.0) * v[i - 1] * v[j - 1];
}

// The rows of the AI matrix of US matrix m, or 0 when they are not all there.
int ai_rows(const UsScope& u, const UsMatrix& m) {
  store::Pairs map(u.wvmap);
  const int row = map.first(m.f);
  if (row < 1 || i64(row) + m.np - 1 > u.n) return 0;
  for (int j = 0; j < m.np; ++j)
    if (map.first(m.f + j) != row + j) return 0;
  return row;
}

// The Cholesky factor of the symmetric B (k x k, full) in its lower
// triangle, in place; false when a pivot is not above tol times its
// diagonal element (and above 0).
bool cholesky_in_place(std::vector<double>& B, std::size_t k, double tol) {
  for (std::size_t j = 0; j < k; ++j) {
    double v = B[j * k + j];
    for (std::size_t t = 0; t < j; ++t) v -= B[j * k + t] * B[j * k + t];
    if (!(v > tol * std::fabs(B[j * k + j]) && v > 0.0)) return false;
    B[j * k + j] = std::sqrt(v);
    for (std::size_t i = j + 1; i < k; ++i) {
      double x = B[i * k + j];
      for (std::size_t t = 0; t < j; ++t) x -= B[i * k + t] * B[j * k + t];
      B[i * k + j] = x / B[j * k + j];
    }
  }
  return true;
}

// Solves L L' x = b in place of b, L from cholesky_in_place.
void cholesky_solve(const std::vector<double>& L, std::size_t k, std::vector<double>& b) {
  for (std::size_t i = 0; i < k; ++i) {
    for (std::size_t t = 0; t < i; ++t) b[i] -= L[i * k + t] * b[t];
    b[i] /= L[i * k + i];
  }
  for (std::size_t i = k; i-- > 0;) {
    for (std::size_t t = i + 1; t < k; ++t) b[i] -= L[t * k + i] * b[t];
    b[i] /= L[i * k + i];
  }
}

// Solves the symmetric positive-definite B (k x k, full) x = b in place of b.
bool solve_small(std::vector<double> B, std::vector<double>& b, std::size_t k) {
  if (!cholesky_in_place(B, k, 0.0)) return false;
  cholesky_solve(B, k, b);
  return true;
}

// The Newton step of the pass took US matrix m (positive definite at its
// values E at the call's entry) out of the cone. Every eigen-direction v of E whose
// eigenvalue lambda the step X lowers by more than the share kConeShare
// (v'Xv < -share lambda) is constrained to v'Xv = -share lambda: the score
// of the matrix's rows is shifted by C nu, with C the constraints'
// coefficients and nu solving (C' A^-1 C) nu = (targets - C'X) / step, so
// that the repeated solve takes the Newton step of the AI model under those
// constraints (the other parameters with it). Returns false when no
// direction is pushed out at first order or the constraints cannot be
// solved.
bool cone_shift(UsScope& u, const UsMatrix& m) {
  const int row = ai_rows(u, m);
  if (row < 1 || u.ai_inverse == nullptr) return false;
  const double* e = u.start + m.f - 1;
  const double* g = u.gamma + m.f - 1;
  std::vector<double> w, V;
  if (!packed_eigen(e, m.d, w, V) || !(w[0] > 0.0)) return false;
  const std::size_t np = std::size_t(m.np), D = std::size_t(m.d);
  std::vector<double> X(np), c(np), C, rhs;
  for (std::size_t j = 0; j < np; ++j) X[j] = g[j] - e[j];
  for (std::size_t j = 0; j < D; ++j) {
    quadratic_coefficients(V.data() + j * D, m.d, c.data());
    double a = 0.0;
    for (std::size_t t = 0; t < np; ++t) a += c[t] * X[t];
    const double target = cone_target(w[j], w[D - 1]) - w[j];
    // Directions already held at their target in an earlier solve stay
    // constrained.
    if (!(a < target - 1e-6 * (w[j] - target) - 1e-12 * w[D - 1])) continue;
    C.insert(C.end(), c.begin(), c.end());
    rhs.push_back(target - a);
  }
  const std::size_t k = rhs.size();
  if (k == 0) return false;
  const double step = solve_step(u.stepsz);
  std::vector<double> B(k * k, 0.0), Ac(np);
  for (std::size_t a = 0; a < k; ++a) {
    for (std::size_t p = 0; p < np; ++p) {
      double v = 0.0;
      for (std::size_t q = 0; q < np; ++q)
        v += u.ai_inverse[packed::sym_pos(row + i64(p), row + i64(q))] * C[a * np + q];
      Ac[p] = v;
    }
    for (std::size_t b = 0; b < k; ++b) {
      double v = 0.0;
      for (std::size_t p = 0; p < np; ++p) v += C[b * np + p] * Ac[p];
      B[b * k + a] = v;
    }
    rhs[a] /= step;
  }
  if (!solve_small(B, rhs, k)) return false;
  for (std::size_t p = 0; p < np; ++p) {
    double v = 0.0;
    for (std::size_t a = 0; a < k; ++a) v += rhs[a] * C[a * np + p];
    u.score[row - 1 + i64(p)] += v;
  }
  if (u.debug) TraceLine().text(" US step constrained to the cone").I(6, m.s).I(4, int(k)).put(u.unit);
  return true;
}

// US matrix m is held at its new values for the rest of the call: its
// parameters are marked as updated in this call and their change from the
// entry values is taken out of the scores of the others (by the saved AI
// matrix), which a repeated solve then uses; the entry values become the new
// values.
void hold_block(UsScope& u, const UsMatrix& m, int row) {
  for (int j = 0; j < m.np; ++j)
    if (u.rgmstr[m.f - 1 + j] < 10) u.rgmstr[m.f - 1 + j] += 50;
  correct_for_held(u, m, row, false);
}

// The new values of US matrix m (positive definite at the call's entry, E)
// that the constrained solves left outside the cone (the constraints are
// first-order) are moved back along their step X from E to the farthest
// point E + t X whose smallest eigenvalue keeps the share the constraints
// asked for, (1 - kConeShare) lambda_min(E) or the floor, and the matrix is
// held there. lambda_min(E + t X) is concave in t, so bisection finds t.
// Returns the parameters held.
int shorten_and_hold(UsScope& u, const UsMatrix& m) {
  const int row = ai_rows(u, m);
  double* g = u.gamma + m.f - 1;
  const double* e = u.start + m.f - 1;
  std::vector<double> we, Ve, w, V;
  const std::size_t np = std::size_t(m.np);
  std::vector<double> X(np), h(np);
  for (std::size_t j = 0; j < np; ++j) X[j] = g[j] - e[j];
  double lo = 0.0;
  if (packed_eigen(e, m.d, we, Ve) && we[0] > 0.0) {
    const double floor = cone_target(we[0], we[std::size_t(m.d) - 1]);
    auto inside = [&](double t) {
      for (std::size_t j = 0; j < np; ++j) h[j] = e[j] + t * X[j];
      return packed_eigen(h.data(), m.d, w, V) && w[0] >= floor && definiteness(h.data(), m.d).positive_definite();
    };
    double hi = 1.0;
    for (int r = 0; r < 50 && hi - lo > 1e-12; ++r) {
      const double t = 0.5 * (lo + hi);
      (inside(t) ? lo : hi) = t;
    }
  }
  for (std::size_t j = 0; j < np; ++j) g[j] = e[j] + lo * X[j];
  if (u.debug) TraceLine().text(" US step shortened to the cone").I(6, m.s).G(14, 6, lo).put(u.unit);
  if (row < 1) return 0;
  hold_block(u, m, row);
  return m.np;
}

// True when the positive-definite matrix g (packed, order d) is near the
// boundary of the cone whatever the scales of its variances: the smallest
// pivot of the Cholesky factor of its correlation form (1 - r^2 for two
// traits) below kConeZone. Away from it the EM update keeps the
// log-likelihood rising where the AI model of a Newton step out of the cone
// is poor; near it the EM update hardly moves the matrix.
constexpr double kConeZone = 0.1;
bool near_boundary(const double* g, int d) {
  if (!definiteness(g, d).positive_definite()) return false;
  std::vector<double> c(g, g + packed::size(d));
  std::vector<double> s(static_cast<std::size_t>(d));
  for (int i = 1; i <= d; ++i) s[std::size_t(i - 1)] = 1.0 / std::sqrt(g[packed::sym_pos(i, i)]);
  for (int i = 1; i <= d; ++i)
    for (int j = 1; j <= i; ++j) c[packed::sym_pos(i, j)] *= s[std::size_t(i - 1)] * s[std::size_t(j - 1)];
  double smallest = 1.0;
  for (int k = d; k >= 1; --k) {
    const double p = c[packed::sym_pos(k, k)];
    if (!(p > 0.0)) return true;
    smallest = std::min(smallest, p);
    for (int i = 1; i < k; ++i) {
      const double f = c[packed::sym_pos(k, i)] / p;
      for (int j = 1; j <= i; ++j) c[packed::sym_pos(i, j)] -= f * c[packed::sym_pos(k, j)];
    }
  }
  return smallest < kConeZone;
}

// True when half the step of the pass from the entry values keeps US
// matrix m in the cone.
bool half_step_inside(const UsScope& u, const UsMatrix& m) {
  std::vector<double> h(std::size_t(m.np));
  for (int j = 0; j < m.np; ++j) h[std::size_t(j)] = 0.5 * (u.entry[m.f - 1 + j] + u.gamma[m.f - 1 + j]);
  return accepted(definiteness(h.data(), m.d), m);
}

void trace_check(const UsScope& u, const char* label, const UsMatrix& m, const Definiteness& t) {
  TraceLine().text(label).I(6, u.iteration).I(6, m.f).I(4, t.singular).I(4, t.negative).I(4, m.d)
      .G(14, 6, u.gamma[m.f - 1]).G(14, 6, t.first_inverse * u.gamma[m.f - 1]).put(u.unit);
}

bool fixed_or_constrained(int r) { return r == 4 || r == 5; }
bool singular_or_held(int r) { return r == 6 || r == 7; }
bool not_free(int r) { return r >= 4 && r <= 9; }
bool beyond_unrestricted(int r) { return r % 10 > 3; }

}  // namespace

FirstUsCheck first_us_check(UsScope& u, int& fault) {
  fault = 0;
  store::Pairs map(u.wvmap);
  FirstUsCheck result = FirstUsCheck::no_em;
  int passed_below = 0;
  for (i64 k = 1; k <= u.n; ++k) {
    const int p = map.second(k);
    if (p < 1 || p > u.ngamma || p < passed_below) continue;
    const int r = u.rgmstr[p - 1];
    const bool candidate = (r >= 51 && r <= 53) || r == 77 || u.iteration <= forced_until(u);
    if (!candidate || !(u.em_control != 0 || r > 50)) continue;
    for (int s = 1; s <= u.nstruc; ++s) {
      if (field(u.struc, u.lstruc, s, 3) != kUnstructuredCode) continue;
      const UsMatrix m = us_matrix(u, s);
      if (!m.valid || p < m.f || p >= m.f + m.np) continue;
      const int rf = u.rgmstr[m.f - 1];
      if (rf % 10 != 1 || rf >= 61) continue;
      passed_below = m.f + m.np;
      if (any_status(u, m, not_free)) {
        q7verror("No EM update of constrained US structure", 1);
        continue;
      }
      // After the forced EM iterations, a step out of the cone from a matrix
      // inside it is constrained at the end of the solve.
      if (cone_steps(u) && near_boundary(u.start + m.f - 1, m.d)) continue;
      const Definiteness t = definiteness(u.gamma + m.f - 1, m.d);
      if (u.debug) trace_check(u, " Check ", m, t);
      const bool ok = (t.positive_definite() && (u.em_control == 0 || t.first_inverse * u.gamma[m.f - 1] < 1000.0)) ||
                      (t.negative == 0 && m.half == 2);
      if (ok) continue;
      if (!(u.stepsz <= double(0.8f))) {
        u.stepsz /= 2.0;
        return FirstUsCheck::restart;
      }
      if (any_status(u, m, beyond_unrestricted)) {
        pull_back(u, m, true);
        continue;
      }
      if (u.debug)
        TraceLine().text("Calling EMU-A").I(6, p).G(14, 6, u.entry[p - 1]).G(14, 6, u.gamma[p - 1]).put(u.unit);
      if ((fault = call_q7vemu(u, m.f)) != 0) return result;
      u.us_modified += 1;
      if (u.em.em_count > 0) result = FirstUsCheck::em_made;
    }
  }
  return result;
}

EndUsCheck us_check_at_end(UsScope& u, int s) {
  EndUsCheck out;
  const UsMatrix m = us_matrix(u, s);
  if (!m.valid) return out;
  const int rf = u.rgmstr[m.f - 1];
  if (u.debug) {
    TraceLine t;
    t.text("Check ").I(4, s);
    for (int j = 1; j <= u.lstruc; ++j) t.I(6, field(u.struc, u.lstruc, s, j));
    t.I(6, rf).G(14, 6, u.gamma[m.f - 1]).put(u.unit);
  }
  if (!(rf < 61 && rf % 10 == 1 && m.d >= 2) || u.em_done[s - 1] == 1) return out;
  if (any_status(u, m, fixed_or_constrained)) return out;
  if (u.iteration > forced_until(u)) {
    const Definiteness t = definiteness(u.gamma + m.f - 1, m.d);
    if (u.debug) trace_check(u, "Check ", m, t);
    if (accepted(t, m)) return out;
    // A Newton step that leaves the cone from a matrix inside it is
    // constrained to the cone and solved again, the other parameters with
    // it, and where the constraints (first-order) leave it outside, moved
    // onto it and held: a maximum on the boundary is approached, and one
    // inside the cone along a ridge keeps its full step, where an EM
    // update would move the matrix by a small fraction of the way, iteration
    // after iteration.
    // A full step that leaves the cone from a matrix inside it, and whose
    // half stays inside, is halved for every parameter and solved again, as
    // after a first pass: near a maximum inside the cone along a ridge (AR(1)
    // correlations near 1 beside a random slope) that step is the better
    // one. A step that leaves it by more is constrained below.
    if (solve_step(u.stepsz) > double(0.8f) && u.em_done[s - 1] == 0 &&
        accepted(definiteness(u.start + m.f - 1, m.d), m) && half_step_inside(u, m)) {
      u.stepsz = u.stepsz > 1.0 ? 2.0 * u.stepsz : u.stepsz / 2.0;
      if (u.debug) TraceLine().text(" US step halved").I(6, s).G(14, 6, u.stepsz).put(u.unit);
      out.restart = true;
      return out;
    }
    if (cone_steps(u) && near_boundary(u.start + m.f - 1, m.d)) {
      const int rounds = u.em_done[s - 1] >= 10 ? u.em_done[s - 1] - 10 : 0;
      if (rounds < kConeRounds && cone_shift(u, m)) {
        u.em_done[s - 1] = char(10 + rounds + 1);
        out.restart = true;
        return out;
      }
      u.em_done[s - 1] = 1;
      out.counted = shorten_and_hold(u, m);
      return out;
    }
    if (u.debug) TraceLine().I(6, t.singular).I(6, t.negative).text(" negative roots").I(6, s).put(u.unit);
    u.us_modified += 1;
    if (any_status(u, m, singular_or_held)) {
      pull_back(u, m, false);
      if (u.debug) TraceLine().text(" US regressed back").I(6, s).put(u.unit);
      out.final_stage = true;
      return out;
    }
  }
  u.em_done[s - 1] = 1;
  if (em_mode(u) <= 0 && u.iteration <= 2) {
    out.counted = single_step_in_update(u, m);
    return out;
  }
  for (int j = 0; j < m.np; ++j)
    if (u.rgmstr[m.f - 1 + j] == 77) u.rgmstr[m.f - 1 + j] = 51;
  if (u.debug)
    TraceLine().text("CALLING EMU-B").I(6, m.f).G(14, 6, u.entry[m.f - 1]).G(14, 6, u.gamma[m.f - 1]).put(u.unit);
  if ((out.fault = call_q7vemu(u, m.f)) != 0) return out;
  if (u.em.em_count > 0) {
    // The EM values replace the Newton values of every block q7vemu
    // updated; a repeated solve then takes the other parameters with them
    // held.
    for (int p = 1; p <= u.ngamma; ++p)
      if (u.rgmstr[p - 1] >= kEmUpdated && u.rgmstr[p - 1] != 77) u.gamma[p - 1] = u.entry[p - 1];
    if (u.em_control < 11) out.counted = std::max(1, u.em.em_updated);
  }
  return out;
}

bool keep_definite(UsScope& u, int s) {
  const UsMatrix m = us_matrix(u, s);
  if (!m.valid) return false;
  // A variance left unconstrained by the user (code 3), fixed or equal to
  // another takes the matrix as it comes; 7 is a positive variance held at
  // its bound, 51 and 52 a positive one restrained in this call.
  const int rf = u.rgmstr[m.f - 1];
  const bool positive = rf == 1 || rf == 2 || rf == kHeldStatus || rf == 51 || rf == 52 || rf == kBoundaryCandidate;
  if (!positive) return false;
  double* g = u.gamma + m.f - 1;
  const double* e = u.start + m.f - 1;
  if (accepted(definiteness(g, m.d), m) || !accepted(definiteness(e, m.d), m)) return false;
  // The values at entry were formed and accepted: the segment between them
  // and the new values leaves the cone once, so halving the step finds a
  // point inside it.
  std::vector<double> d(g, g + m.np);
  for (int j = 0; j < m.np; ++j) d[std::size_t(j)] -= e[j];
  double t = 1.0;
  for (int r = 0; r < kMaxStepHalvings; ++r) {
    t *= 0.5;
    for (int j = 0; j < m.np; ++j) g[j] = e[j] + t * d[std::size_t(j)];
    if (accepted(definiteness(g, m.d), m)) break;
  }
  if (!accepted(definiteness(g, m.d), m))
    for (int j = 0; j < m.np; ++j) g[j] = e[j];
  u.us_modified += 1;
  if (u.debug) TraceLine().text(" US step shortened").I(6, s).G(14, 6, t).put(u.unit);
  return true;
}

}  // namespace upd

namespace upd {

namespace {

// The order and first parameter of structure s when it is a US matrix
// whose parameters lie in gamma; order 0 otherwise.
std::pair<int, int> us_shape(int ngamma, const int* struc, int lstruc, int s) {
  if (field(struc, lstruc, s, 3) != kUnstructuredCode) return {0, 0};
  const int f = field(struc, lstruc, s, 4), np = field(struc, lstruc, s, 2), half = field(struc, lstruc, s, 15);
  const int dim = field(struc, lstruc, s, 1);
  const int d = half == 2 ? dim / 2 : dim;
  if (d < 1 || np != packed::size(d) || f < 1 || i64(f) + np - 1 > ngamma) return {0, 0};
  return {d, f};
}

}  // namespace

std::vector<int> singular_us_structures(const double* gamma, int ngamma, int nstruc, const int* struc, int lstruc) {
  std::vector<int> out;
  for (int s = 1; s <= nstruc; ++s) {
    const auto [d, f] = us_shape(ngamma, struc, lstruc, s);
    if (d < 2) continue;
    std::vector<double> w, V;
    if (!packed_eigen(gamma + f - 1, d, w, V) || !(w[std::size_t(d) - 1] > 0.0)) continue;
    if (w[0] <= kSingularShare * w[std::size_t(d) - 1]) out.push_back(s);
  }
  return out;
}

double face_gain(int n, const double* ai, const double* score, const bool* rows, const double* gamma, int ngamma,
                 velmor::Int32Slots wvmap, int nstruc, const int* struc, int lstruc) {
  if (n <= 0) return 0.0;
  std::vector<int> r;
  std::vector<int> pos(std::size_t(n) + 1, -1);
  for (int i = 1; i <= n; ++i)
    if (rows[i - 1]) {
      pos[std::size_t(i)] = int(r.size());
      r.push_back(i);
    }
  const std::size_t F = r.size();
  if (F == 0) return 0.0;
  std::vector<double> A(F * F);
  for (std::size_t i = 0; i < F; ++i)
    for (std::size_t j = 0; j < F; ++j) A[i * F + j] = ai[packed::sym_pos(r[i], r[j])];
  // A^-1 y for the kept rows, by a Cholesky factor kept in L.
  std::vector<double> L = A;
  if (!cholesky_in_place(L, F, 1e-12)) return 0.0;
  auto solve = [&](std::vector<double> y) {
    cholesky_solve(L, F, y);
    return y;
  };
  std::vector<double> s(F);
  for (std::size_t i = 0; i < F; ++i) s[i] = score[r[i] - 1];
  const std::vector<double> x = solve(s);
  double gain = 0.0;
  for (std::size_t i = 0; i < F; ++i) gain += s[i] * x[i];
  gain *= 0.5;
  // The constraints of the faces.
  store::Pairs map(wvmap);
  std::vector<std::vector<double>> C;
  for (int st = 1; st <= nstruc; ++st) {
    const auto [d, f] = us_shape(ngamma, struc, lstruc, st);
    if (d < 2) continue;
    const int np = packed::size(d);
    const int row = map.first(f);
    if (row < 1 || row + np - 1 > n) continue;
    bool kept = true;
    for (int j = 0; j < np; ++j) kept = kept && map.first(f + j) == row + j && pos[std::size_t(row + j)] >= 0;
    if (!kept) continue;
    std::vector<double> w, V, c(static_cast<std::size_t>(np));
    if (!packed_eigen(gamma + f - 1, d, w, V) || !(w[std::size_t(d) - 1] > 0.0)) continue;
    for (std::size_t j = 0; j < std::size_t(d); ++j) {
      if (w[j] > kSingularShare * w[std::size_t(d) - 1]) break;
      quadratic_coefficients(V.data() + j * std::size_t(d), d, c.data());
      std::vector<double> full(F, 0.0);
      double cx = 0.0;
      for (int t = 0; t < np; ++t) {
        full[std::size_t(pos[std::size_t(row + t)])] = c[std::size_t(t)];
        cx += c[std::size_t(t)] * x[std::size_t(pos[std::size_t(row + t)])];
      }
      if (cx < 0.0) C.push_back(std::move(full));
    }
  }
  const std::size_t k = C.size();
  if (k == 0) return gain;
  std::vector<double> B(k * k, 0.0), b(k, 0.0);
  for (std::size_t a = 0; a < k; ++a) {
    const std::vector<double> Ac = solve(C[a]);
    for (std::size_t i = 0; i < F; ++i) b[a] += Ac[i] * s[i];
    for (std::size_t c2 = 0; c2 < k; ++c2) {
      double v = 0.0;
      for (std::size_t i = 0; i < F; ++i) v += C[c2][i] * Ac[i];
      B[c2 * k + a] = v;
    }
  }
  std::vector<double> z = b;
  if (!solve_small(B, z, k)) return gain;
  double held = 0.0;
  for (std::size_t a = 0; a < k; ++a) held += b[a] * z[a];
  return std::max(0.0, gain - 0.5 * held);
}

}  // namespace upd
