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
#include "core/linalg/small_cholesky.h"
#include "core/update/restraints.h"
#include "core/update/step_control.h"
#include "core/varstruct/eigen.h"

namespace upd {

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

bool correlation_form(const double* g, int d, std::vector<double>& r, std::vector<double>& sd) {
  sd.assign(std::size_t(d), 0.0);
  for (int i = 1; i <= d; ++i) {
    const double v = g[packed::sym_pos(i, i)];
    if (!(v > 0.0) || !std::isfinite(v)) return false;
    sd[std::size_t(i - 1)] = std::sqrt(v);
  }
  r.assign(std::size_t(packed::size(d)), 0.0);
  for (int i = 1; i <= d; ++i)
    for (int j = 1; j <= i; ++j)
      r[std::size_t(packed::sym_pos(i, j))] = g[packed::sym_pos(i, j)] / (sd[std::size_t(i - 1)] * sd[std::size_t(j - 1)]);
  return true;
}

namespace {

using i64 = std::int64_t;

constexpr int kMultiStructureTerm = 20000;
// Halvings of a step that left the positive-definite cone (2^-40 of it is
// the entry value to the precision of the arithmetic).
constexpr int kMaxStepHalvings = 40;
// The share of the way to the cone's boundary that one update may go along
// any direction of a US matrix: with E the matrix at the call's entry, the
// new matrix N keeps u'Nu >= (1 - share) u'Eu for every vector u (N is at
// least (1 - share) E), so a maximum on the boundary (a singular matrix, or
// a matrix that vanishes) is approached geometrically, a factor 10 per
// iteration, whatever the scales of the variances.
constexpr double kConeShare = 0.9;
// The smallest eigenvalue, relative to the largest, of the correlation form
// in E's scale (D^-1/2 N D^-1/2, D the diagonal of E) that a cone step
// lowers a direction to: a matrix held there is singular to the precision of
// the fit, yet its pivots pass the test of the inverse the structures form
// from it. Measured in E's own scale, the floor does not depend on the units
// of the variables (a slope's variance in years or in days). A direction at
// or below it keeps its value: the matrix is held on its face.
constexpr double kConeFloor = 5e-8;
// Constrained solves of one US matrix per call: the first meets the cone
// when the solve's response is linear, later ones correct the shift where a
// repeated solve held other parameters.
constexpr int kConeRounds = 3;
// Relative slack of the cone test, for rounding in the constrained solves.
constexpr double kConeSlack = 1e-9;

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

// Solves the symmetric positive-definite B (k x k, full) x = b in place of b.
bool solve_small(std::vector<double> B, std::vector<double>& b, std::size_t k) {
  if (linalg::cholesky_factor(B.data(), k, 0.0) >= 0) return false;
  linalg::cholesky_solve(B.data(), k, b.data());
  return true;
}

// The symmetric matrix of order d (full, column-major) of the packed g.
std::vector<double> full_matrix(const double* g, int d) {
  const std::size_t D = std::size_t(d);
  std::vector<double> A(D * D);
  for (int i = 1; i <= d; ++i)
    for (int j = 1; j <= d; ++j) A[std::size_t(j - 1) * D + std::size_t(i - 1)] = g[packed::sym_pos(i, j)];
  return A;
}

// The packed g of order d scaled to s^-1 g s^-1 (s the vector sd).
std::vector<double> scaled(const double* g, const std::vector<double>& sd, int d) {
  std::vector<double> out(std::size_t(packed::size(d)));
  for (int i = 1; i <= d; ++i)
    for (int j = 1; j <= i; ++j)
      out[packed::sym_pos(i, j)] = g[packed::sym_pos(i, j)] / (sd[std::size_t(i - 1)] * sd[std::size_t(j - 1)]);
  return out;
}

// The eigenvalues (ascending) and eigenvectors of the correlation form of
// the packed g in its own scale; false when g has a variance that is not
// positive or the solver fails.
bool correlation_eigen(const double* g, int d, std::vector<double>& w, std::vector<double>& V,
                       std::vector<double>& sd) {
  std::vector<double> c;
  return upd::correlation_form(g, d, c, sd) && upd::packed_eigen(c.data(), d, w, V);
}

// The geometry of a step X (packed) from the positive-definite E (packed),
// both of order d: L the Cholesky factor of E (row-major lower triangle),
// sd the square roots of E's diagonal, the eigenvalues of E's correlation
// form, and the eigen-decomposition of L^-1 X L^-T (its eigenvalues mu
// ascending, eigenvectors W by column): E + t X keeps (1 - share) E while
// t mu_min >= -share.
struct StepGeometry {
  std::vector<double> L, sd, eig_e, mu, W;
  bool ok = false;
};

StepGeometry step_geometry(const double* e, const double* x, int d) {
  StepGeometry g;
  const std::size_t D = std::size_t(d);
  std::vector<double> E = full_matrix(e, d), V;
  if (!correlation_eigen(e, d, g.eig_e, V, g.sd) || !(g.eig_e[0] > 0.0)) return g;
  g.L = E;
  if (linalg::cholesky_factor(g.L.data(), D, 1e-14) >= 0) return g;
  // Y = L^-1 X L^-T by two triangular solves.
  std::vector<double> Y = full_matrix(x, d);
  for (std::size_t c = 0; c < D; ++c)  // columns of L^-1 X
    for (std::size_t i = 0; i < D; ++i) {
      double v = Y[c * D + i];
      for (std::size_t t = 0; t < i; ++t) v -= g.L[i * D + t] * Y[c * D + t];
      Y[c * D + i] = v / g.L[i * D + i];
    }
  for (std::size_t r = 0; r < D; ++r)  // rows of (L^-1 X) L^-T
    for (std::size_t j = 0; j < D; ++j) {
      double v = Y[j * D + r];
      for (std::size_t t = 0; t < j; ++t) v -= g.L[j * D + t] * Y[t * D + r];
      Y[j * D + r] = v / g.L[j * D + j];
    }
  std::vector<double> y(std::size_t(packed::size(d)));
  for (int i = 1; i <= d; ++i)
    for (int j = 1; j <= i; ++j)
      y[packed::sym_pos(i, j)] = 0.5 * (Y[std::size_t(j - 1) * D + std::size_t(i - 1)] +
                                        Y[std::size_t(i - 1) * D + std::size_t(j - 1)]);
  g.ok = packed_eigen(y.data(), d, g.mu, g.W);
  return g;
}

// The least eigenvalue of the correlation form in E's scale that a cone step
// leaves of a US matrix: the floor share of the largest of E's, or, where
// E's least is there already, that least (to 1e-6 of it): the matrix is
// held on its face.
double cone_floor(const StepGeometry& g) {
  const double top = g.eig_e.back(), least = g.eig_e[0];
  return least > kConeFloor * top ? kConeFloor * top : least * (1.0 - 1e-6);
}

// The largest t in [0, 1] with E + t X inside the cone of the cone steps:
// every generalised eigenvalue of t X over E at least -share, and no
// eigenvalue below cone_floor (both hold on an interval of t from 0: the
// least eigenvalue is concave in t).
double cone_fraction(const double* e, const double* x, int d, const StepGeometry& g) {
  double t = 1.0;
  if (g.mu[0] < -kConeShare * (1.0 + kConeSlack)) t = kConeShare / -g.mu[0];
  const std::size_t np = std::size_t(packed::size(d));
  const double least = cone_floor(g) * (1.0 - kConeSlack);
  std::vector<double> h(np), w, V;
  auto inside = [&](double s) {
    for (std::size_t j = 0; j < np; ++j) h[j] = e[j] + s * x[j];
    const std::vector<double> c = scaled(h.data(), g.sd, d);
    return packed_eigen(c.data(), d, w, V) && w[0] >= least;
  };
  if (inside(t)) return t;
  double lo = 0.0, hi = t;
  for (int r = 0; r < 60 && hi - lo > 1e-12 * t; ++r) {
    const double s = 0.5 * (lo + hi);
    (inside(s) ? lo : hi) = s;
  }
  return lo;
}

// J = the parameters of a US matrix (AI rows row .. row + np - 1) that the
// last pass updated (status 3 or below; the others are held in this call),
// and H = their block of the inverse of the solve's matrix over all the AI
// rows that pass updated: the change of their step per unit change of their
// scores, the other parameters solved with them. False when there is none
// or that matrix is not positive definite.
bool block_response(const UsScope& u, int row, std::size_t np, std::vector<std::size_t>& J, std::vector<double>& H) {
  store::Pairs map(u.wvmap);
  std::vector<int> rows;
  std::vector<int> pos(std::size_t(u.n) + 1, -1);
  for (int i = 1; i <= u.n; ++i) {
    const int q = map.second(i);
    if (q >= 1 && q <= u.ngamma && u.rgmstr[q - 1] <= 3) {
      pos[std::size_t(i)] = int(rows.size());
      rows.push_back(i);
    }
  }
  J.clear();
  for (std::size_t j = 0; j < np; ++j)
    if (pos[std::size_t(row) + j] >= 0) J.push_back(j);
  const std::size_t F = rows.size(), nj = J.size();
  if (nj == 0) return false;
  std::vector<double> A(F * F);
  for (std::size_t i = 0; i < F; ++i)
    for (std::size_t j = 0; j < F; ++j) A[i * F + j] = u.solve_ai[packed::sym_pos(rows[i], rows[j])];
  if (linalg::cholesky_factor(A.data(), F, 1e-12) >= 0) return false;
  H.assign(nj * nj, 0.0);
  std::vector<double> z(F);
  for (std::size_t j = 0; j < nj; ++j) {
    std::fill(z.begin(), z.end(), 0.0);
    z[std::size_t(pos[std::size_t(row) + J[j]])] = 1.0;
    linalg::cholesky_solve(A.data(), F, z.data());
    for (std::size_t i = 0; i < nj; ++i) H[i * nj + j] = z[std::size_t(pos[std::size_t(row) + J[i]])];
  }
  return true;
}

// The symmetric matrix W (full, order d) of the packed position p, as the
// pairs (i, j) of the unit matrix D_p (one pair on the diagonal, two off it).
struct Position {
  int i, j;
};
std::vector<Position> positions(int d) {
  std::vector<Position> out;
  for (int i = 1; i <= d; ++i)
    for (int j = 1; j <= i; ++j) out.push_back({i - 1, j - 1});
  return out;
}

// The inverse (full, order d) of the symmetric packed z when it is positive
// definite, and its log-determinant; false otherwise.
bool inverse_and_logdet(const std::vector<double>& z, int d, std::vector<double>& W, double& logdet) {
  const std::size_t D = std::size_t(d);
  std::vector<double> L = full_matrix(z.data(), d);
  if (linalg::cholesky_factor(L.data(), D, 1e-15) >= 0) return false;
  logdet = 0.0;
  for (std::size_t i = 0; i < D; ++i) logdet += 2.0 * std::log(L[i * D + i]);
  W.assign(D * D, 0.0);
  std::vector<double> col(D);
  for (std::size_t j = 0; j < D; ++j) {
    std::fill(col.begin(), col.end(), 0.0);
    col[j] = 1.0;
    linalg::cholesky_solve(L.data(), D, col.data());
    for (std::size_t i = 0; i < D; ++i) W[i * D + j] = col[i];
  }
  return true;
}

// The step x (packed, order d) of a US matrix that minimises
// (x - x0)'M(x - x0)/2 over its free elements J (the others keep x0), the
// loss of the AI model against its unconstrained Newton step x0 (M the AI
// matrix of the free elements with the other parameters solved, divided by
// the step), over the cone of the cone steps:
// E + X - (1 - share) E and E + X - phi D positive definite (D the
// diagonal of E: phi bounds the correlation form in E's scale). A barrier
// method: Newton steps on the loss less mu times the log-determinants, mu
// falling by 10 to 1e-13 of the loss at x = 0 (where the loss of the
// solution exceeds the least by at most 2 d mu). False when it fails.
bool cone_qp(const double* e, int d, double phi, const std::vector<std::size_t>& J, const std::vector<double>& M,
             const std::vector<double>& x0, std::vector<double>& x) {
  const std::size_t D = std::size_t(d), np = x0.size(), nj = J.size();
  const std::vector<Position> pos = positions(d);
  std::vector<double> z1(np), z2(np), W1, W2, grad(nj), hess(nj * nj), dx(nj), trial(np);
  auto loss = [&](const std::vector<double>& v) {
    double f = 0.0;
    for (std::size_t p = 0; p < nj; ++p)
      for (std::size_t q = 0; q < nj; ++q) f += 0.5 * (v[J[p]] - x0[J[p]]) * M[p * nj + q] * (v[J[q]] - x0[J[q]]);
    return f;
  };
  // The barrier at v: false outside.
  auto barrier = [&](const std::vector<double>& v, double& b) {
    for (std::size_t p = 0; p < np; ++p) {
      z1[p] = kConeShare * e[p] + v[p];
      z2[p] = e[p] + v[p] - (pos[p].i == pos[p].j ? phi * e[p] : 0.0);
    }
    double l1 = 0.0, l2 = 0.0;
    if (!inverse_and_logdet(z1, d, W1, l1) || !inverse_and_logdet(z2, d, W2, l2)) return false;
    b = -(l1 + l2);
    return true;
  };
  // From the held elements' step with the free ones at 0, shortened toward
  // 0 until inside (the held elements' step came from the restraints).
  x.assign(np, 0.0);
  double b = 0.0;
  std::vector<char> free(np, 0);
  for (std::size_t j : J) free[j] = 1;
  for (double t = 1.0; t > 1e-12; t *= 0.5) {
    for (std::size_t p = 0; p < np; ++p) x[p] = free[p] ? 0.0 : t * x0[p];
    if (barrier(x, b)) break;
  }
  if (!barrier(x, b)) return false;
  const double scale = std::max(loss(x), 1e-300);
  for (double mu = scale / double(2 * d); mu > 1e-13 * scale; mu /= 10.0) {
    for (int it = 0; it < 50; ++it) {
      double bx = 0.0;
      barrier(x, bx);
      for (std::size_t a = 0; a < nj; ++a) {
        const std::size_t p = J[a];
        double g = 0.0;
        for (std::size_t c = 0; c < nj; ++c) g += M[a * nj + c] * (x[J[c]] - x0[J[c]]);
        const double w = pos[p].i == pos[p].j ? 1.0 : 2.0;
        g -= mu * w * (W1[std::size_t(pos[p].i) * D + std::size_t(pos[p].j)] +
                       W2[std::size_t(pos[p].i) * D + std::size_t(pos[p].j)]);
        grad[a] = g;
      }
      // tr(W D_p W D_q) over both barriers.
      for (std::size_t a = 0; a < nj; ++a)
        for (std::size_t c = 0; c < nj; ++c) {
          const std::size_t p = J[a], q = J[c];
          double h = 0.0;
          const Position P[2] = {pos[p], {pos[p].j, pos[p].i}}, Q[2] = {pos[q], {pos[q].j, pos[q].i}};
          const int n1 = pos[p].i == pos[p].j ? 1 : 2, n2 = pos[q].i == pos[q].j ? 1 : 2;
          for (const std::vector<double>* W : {&W1, &W2})
            for (int i = 0; i < n1; ++i)
              for (int j = 0; j < n2; ++j)
                h += (*W)[std::size_t(Q[j].j) * D + std::size_t(P[i].i)] * (*W)[std::size_t(P[i].j) * D + std::size_t(Q[j].i)];
          hess[a * nj + c] = M[a * nj + c] + mu * h;
        }
      dx = grad;
      if (!solve_small(hess, dx, nj)) return false;
      double decrement = 0.0;
      for (std::size_t a = 0; a < nj; ++a) decrement += grad[a] * dx[a];
      if (!(decrement > 1e-14 * scale)) break;
      const double f0 = loss(x) + mu * bx;
      double alpha = 1.0, bt = 0.0;
      bool moved = false;
      for (int r = 0; r < 60; ++r, alpha *= 0.5) {
        trial = x;
        for (std::size_t a = 0; a < nj; ++a) trial[J[a]] = x[J[a]] - alpha * dx[a];
        if (barrier(trial, bt) && loss(trial) + mu * bt <= f0 - 0.25 * alpha * decrement) {
          moved = true;
          break;
        }
      }
      if (!moved) break;
      x = trial;
    }
  }
  return barrier(x, b);
}

// The cone step's shift of the scores of US matrix m (rows row ..): with H
// the block response of its free elements J and x the step of the last
// solve, which took the shift delta already in k, the unconstrained step is
// x0 = x - step H delta over J; the constrained step x* (cone_qp, M = H^-1 /
// step) needs the shift H^-1 (x* - x0) / step, and the scores take what it
// adds. False when nothing can be solved or nothing changes.
bool shift_scores(UsScope& u, const UsMatrix& m, int row, const double* e, const std::vector<double>& x,
                  const std::vector<std::size_t>& J, const std::vector<double>& H, double phi, ConeShift& k) {
  const std::size_t np = x.size(), nj = J.size();
  const double step = solve_step(u.stepsz);
  if (k.nu.size() != np) k.nu.assign(np, 0.0);
  std::vector<double> x0(x), M(nj * nj), col(nj);
  for (std::size_t i = 0; i < nj; ++i)
    for (std::size_t j = 0; j < nj; ++j) x0[J[i]] -= step * H[i * nj + j] * k.nu[J[j]];
  std::vector<double> L(H);
  if (linalg::cholesky_factor(L.data(), nj, 1e-14) >= 0) return false;
  for (std::size_t j = 0; j < nj; ++j) {
    std::fill(col.begin(), col.end(), 0.0);
    col[j] = 1.0;
    linalg::cholesky_solve(L.data(), nj, col.data());
    for (std::size_t i = 0; i < nj; ++i) M[i * nj + j] = col[i] / step;
  }
  std::vector<double> xs;
  if (!cone_qp(e, m.d, phi, J, M, x0, xs)) return false;
  double moved = 0.0;
  for (std::size_t i = 0; i < nj; ++i) {
    double delta = 0.0;
    for (std::size_t j = 0; j < nj; ++j) delta += M[i * nj + j] * (xs[J[j]] - x0[J[j]]);
    u.score[row - 1 + i64(J[i])] += delta - k.nu[J[i]];
    moved = std::max(moved, std::fabs(delta - k.nu[J[i]]));
    k.nu[J[i]] = delta;
  }
  return moved > 0.0;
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

// A cone step of US matrix m, whose Newton step X from its values at the
// call's entry E (positive definite) goes beyond the cone of the cone
// steps (N = E + X not at least (1 - share) E, or an eigenvalue below the
// floor). While constraints are added (at most one round per parameter),
// the scores are shifted so that the repeated solve takes the Newton step
// of the AI model under them, the other parameters with it (restart). Then
// what the first-order constraints leave outside is moved back along the
// step to the farthest point inside and held there (the count of parameters
// held is returned in counted). Returns false when the step is inside.
bool cone_step(UsScope& u, const UsMatrix& m, EndUsCheck& out) {
  const int row = ai_rows(u, m);
  const double* e = u.start + m.f - 1;
  double* g = u.gamma + m.f - 1;
  const std::size_t np = std::size_t(m.np);
  std::vector<double> x(np);
  for (std::size_t j = 0; j < np; ++j) x[j] = g[j] - e[j];
  const StepGeometry geo = step_geometry(e, x.data(), m.d);
  if (!geo.ok) return false;
  const double t = cone_fraction(e, x.data(), m.d, geo);
  if (t >= 1.0) return false;
  ConeShift& k = u.cone[m.s];
  std::vector<double> H;
  std::vector<std::size_t> J;
  const double phi = cone_floor(geo);
  if (row >= 1 && k.rounds < kConeRounds && block_response(u, row, np, J, H) &&
      shift_scores(u, m, row, e, x, J, H, phi, k)) {
    ++k.rounds;
    if (u.debug) TraceLine().text(" US step constrained to the cone").I(6, m.s).I(4, k.rounds).put(u.unit);
    out.restart = true;
    return true;
  }
  for (std::size_t j = 0; j < np; ++j) g[j] = e[j] + t * x[j];
  if (u.debug) TraceLine().text(" US step shortened to the cone").I(6, m.s).G(14, 6, t).put(u.unit);
  u.em_done[m.s - 1] = 1;
  if (row >= 1) {
    hold_block(u, m, row);
    out.counted = m.np;
  }
  return true;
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

bool cone_kept(const UsScope& u, int s) {
  if (s < 1 || s > u.nstruc || field(u.struc, u.lstruc, s, 3) != kUnstructuredCode) return false;
  if (u.iteration <= forced_until(u)) return false;
  const UsMatrix m = us_matrix(u, s);
  if (!m.valid || m.d < 2 || ai_rows(u, m) < 1) return false;
  for (int j = 0; j < m.np; ++j) {
    const int r = u.rgmstr[m.f - 1 + j];
    if (r < 1 || r > 3) return false;
  }
  return definiteness(u.start + m.f - 1, m.d).positive_definite();
}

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
      // A matrix kept by cone steps is checked at the end of the solve.
      if (cone_kept(u, s)) continue;
      const Definiteness t = definiteness(u.gamma + m.f - 1, m.d);
      if (u.debug) trace_check(u, " Check ", m, t);
      const bool ok = (t.positive_definite() && (u.em_control == 0 || t.first_inverse * u.gamma[m.f - 1] < 1000.0)) ||
                      (t.negative == 0 && m.half == 2);
      if (ok) continue;
      // A step halved here that the passes brought back (a correlation's
      // restraint restores the last call's step) is not halved again: the
      // solve would repeat itself without end.
      if (!(u.stepsz <= double(0.8f)) && u.stepsz != u.halved_from) {
        u.halved_from = u.stepsz;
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
    // A Newton step that leaves the cone from a matrix inside it, or goes
    // most of the way to its boundary, is constrained to the cone and solved
    // again, the other parameters with it (cone_step): a maximum on the
    // boundary is approached, where EM updates would move the matrix by a
    // small fraction of the way, iteration after iteration.
    if (cone_kept(u, s)) {
      cone_step(u, m, out);
      return out;
    }
    if (accepted(t, m)) return out;
    // A full step that leaves the cone, and whose half stays inside, is
    // halved for every parameter and solved again, as after a first pass.
    if (solve_step(u.stepsz) > double(0.8f) && u.em_done[s - 1] == 0 &&
        accepted(definiteness(u.start + m.f - 1, m.d), m) && half_step_inside(u, m)) {
      u.stepsz = u.stepsz > 1.0 ? 2.0 * u.stepsz : u.stepsz / 2.0;
      if (u.debug) TraceLine().text(" US step halved").I(6, s).G(14, 6, u.stepsz).put(u.unit);
      out.restart = true;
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
    std::vector<double> w, V, sd;
    if (!correlation_eigen(gamma + f - 1, d, w, V, sd) || !(w[std::size_t(d) - 1] > 0.0)) continue;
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
  if (linalg::cholesky_factor(L.data(), F, 1e-12) >= 0) return 0.0;
  auto solve = [&](std::vector<double> y) {
    linalg::cholesky_solve(L.data(), F, y.data());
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
    std::vector<double> w, V, sd, c(static_cast<std::size_t>(np));
    if (!correlation_eigen(gamma + f - 1, d, w, V, sd) || !(w[std::size_t(d) - 1] > 0.0)) continue;
    for (std::size_t j = 0; j < std::size_t(d); ++j) {
      if (w[j] > kSingularShare * w[std::size_t(d) - 1]) break;
      // The null direction of G itself: u = D^-1/2 v for v of the correlation form.
      std::vector<double> u(V.begin() + std::ptrdiff_t(j) * d, V.begin() + std::ptrdiff_t(j + 1) * d);
      for (int t = 0; t < d; ++t) u[std::size_t(t)] /= sd[std::size_t(t)];
      quadratic_coefficients(u.data(), d, c.data());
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
