// Iterative solution of the mixed-model equations.
// Routines: q7vslv, q7vslv_cycles.
#include "core/mme/iterative_solver.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "core/base/messages.h"
#include "core/linalg/node_view.h"

namespace {

using i64 = std::int64_t;

constexpr int kCycleLimit = 12000;
constexpr const char* kAbortFile = "ABORTQEL.NOW";

int last_cycles = 0;

// log10(a / b) with the empty cases decided: 0/0 counts as converged.
double log_ratio(double a, double b) {
  // The result is the power of ten of the ratio: a = 4e-10 against b = 4 gives -10.
  if (b > 0.0 && a > 0.0) return std::log10(a / b);
  // -99 lies below both stopping thresholds, so a zero change ends the cycles, while 99 lies above
  // the divergence threshold. A NaN in either argument with a not zero or negative also comes out
  // as 99.
  if (a <= 0.0) return -99.0;
  return 99.0;
}

// True when the abort file is present; it is then removed. The file is
// only opened for reading, so looking for it never creates it.
bool abort_requested() {
  std::FILE* f = std::fopen(kAbortFile, "r");
  if (f == nullptr) return false;
  // Closed before the removal, because some systems refuse to remove a file that is still open.
  std::fclose(f);
  (void)std::remove(kAbortFile);
  return true;
}

// The store read as built: dense element A(i, j), j <= i, and the sparse
// rows from their headers.
struct StoreView {
  const double* value;
  store::Nodes nodes;
  int neqd;
  i64 L;
  // Packed lower triangle with 1-based indices: A(3, 2) is value[3 * 2 / 2 + 2 - 1] = value[4].
  // The product is formed in 64 bits so that a large i does not overflow.
  double A(int i, int j) const { return value[i64(i) * (i - 1) / 2 + j - 1]; }
  i64 header(int e) const { return e - neqd; }
  // Equation 1 stands for the right-hand side: a dense equation has it in column 1, a sparse one
  // in the value of its header node.
  double b(int e) const { return e <= neqd ? A(e, 1) : nodes.value(header(e)); }
  // First node after the header, 0 for a row without entries.
  i64 first(int e) const {
    const i64 n = nodes.next(header(e));
    return n > 0 ? n : 0;
  }
};

}  // namespace

int q7vslv_cycles() { return last_cycles; }

// Works in three stages: a solve of the dense block for starting values, cycles over all
// equations, then sums of squares from the solutions. Row and column 1 hold the right-hand side,
// so loops over unknowns start at 2.
void q7vslv(double* value, velmor::Int32Slots pairs, const std::int64_t&, const std::int64_t&, const int& neqd,
            const std::int64_t& L, const int& neq, const int& nterms, const int* eqterm, velmor::Int32Slots order,
            const int&, double&, double* yssqu, int* noeff, int&, double* coefficients, double* vcoeff, double* U,
            double* S, double* W, const std::int64_t& LENWK, double& sigma2, int& code, int& nedf,
            const int* tyfact, const int* submds, const int& submod, int&, const int& debug, const int& unit) {
  last_cycles = 0;
  const store::Pairs codes(order);
  const StoreView sv{value, store::Nodes(value + L, pairs), neqd, L};
  double* x = coefficients;

  // 1. Method and cycle limit.
  const int limit = code > 100 ? code : kCycleLimit;
  // The remainder keeps the sign of code, so adding 10 brings it into 0..9: -3 gives 7. A code of
  // 504 means method 4 with at most 504 cycles, which is why the limit is read before code is
  // overwritten.
  const int method = ((code % 10) + 10) % 10;
  code = method;
  const bool pcg = method == 4;
  const double relax = 1.0 + double(0.1f) * method;

  // 2. Solutions and accumulators cleared; every equation of a term counts.
  std::fill(x, x + neq, 0.0);
  std::fill(vcoeff, vcoeff + neq, 0.0);
  for (int t = 0; t < nterms; ++t) noeff[t] = eqterm[t];
  std::vector<char> live(static_cast<size_t>(neq) + 1, 1);  // dense equations kept by the starting solve
  // Takes equation k out of the system. The term code is read before it is cleared, since it tells
  // which count in noeff to lower; code 0 later keeps the equation out of the sums of squares.
  auto drop = [&](int k) {
    const int t = codes.first(k);
    if (t >= 1 && t <= nterms) noeff[t - 1] -= 1;
    codes.set_first(k, 0);
    live[k] = 0;
  };

  // 3. Starting values: the dense block solved alone.
  if (neqd >= 2 && L <= LENWK) {
    // The elimination overwrites its matrix, and the cycles still need the original block, so it
    // works on a copy.
    std::copy(value, value + L, S);
    auto a = [&](int i, int j) -> double& { return S[i64(i) * (i - 1) / 2 + j - 1]; };
    // Eliminates from the last equation upwards, carrying column 1 along, so that row k ends up
    // with unknowns 2..k only. With rows (4, 2) and (2, 3) and right sides 8 and 7, row 2 becomes
    // 8/3 and 10/3.
    for (int k = neqd; k >= 2; --k) {
      const double piv = a(k, k);
      if (std::fabs(piv) <= 1e-9) {
        drop(k);
        continue;
      }
      for (int i = 2; i < k; ++i) {
        const double f = a(k, i) / piv;
        if (f == 0.0) continue;
        for (int c = 1; c <= i; ++c) a(i, c) -= f * a(k, c);
      }
    }
    // Substitution runs upwards because row k now needs only lower unknowns. In the example x2 =
    // 1.25, then x3 = (7 - 2 * 1.25) / 3 = 1.5. Dropped equations keep the solution 0.
    for (int k = 2; k <= neqd; ++k) {
      if (!live[k] || codes.first(k) <= 0) continue;
      double s = a(k, 1);
      for (int c = 2; c < k; ++c) s -= a(k, c) * x[c - 1];
      x[k - 1] = s / a(k, k);
    }
  } else {
    // When the block does not fit in S, one downward sweep gives approximate starting values: each
    // solution takes account only of the higher equations, whose effects are gathered in vcoeff.
    for (int k = neqd; k >= 2; --k) {
      const double d = sv.A(k, k);
      if (!(d > 0.0)) {
        drop(k);
        continue;
      }
      x[k - 1] = (sv.A(k, 1) + vcoeff[k - 1]) / d;
      for (int c = 2; c < k; ++c) vcoeff[c - 1] -= sv.A(k, c) * x[k - 1];
    }
  }

  // 4. Residual degrees of freedom less the fixed equations.
  for (int t = 0; t < nterms; ++t)
    if ((submds[t] < 1 || submds[t] == submod) && tyfact[t] == 0) nedf -= noeff[t];

  // Off-diagonal entries (c, v) and the diagonal of sparse row e.
  auto sparse_row = [&](int e, auto&& off, double& diag) {
    diag = 0.0;
    for (i64 n = sv.first(e); n > 0; n = sv.nodes.next(n)) {
      const int c = sv.nodes.key(n);
      // The walk stops at the diagonal, so off-diagonal entries must be linked before it. A row
      // without a diagonal leaves diag at 0, which callers test.
      if (c == e) {
        diag = sv.nodes.value(n);
        break;
      }
      if (c >= 2 && c < e) off(c, sv.nodes.value(n));
    }
  };

  // Without sparse equations the starting values stand as the solutions; with nedf below 1 no
  // cycle runs either.
  if (neq > neqd && nedf >= 1) {
    // 6. What the store is told.
    if (pcg) {
      q7vcormsg(" Solving mixed model equations by PCG iteration method", 2);
    } else {
      q7vcormsg(" Solving mixed model equations by Gauss Seidel iteration", 2);
      if (method != 0) q7vcormsg("   with relaxation factor" + fmt_F(4, 1, relax), 2);
    }
    if (!pcg) {
      // Gauss-Seidel: S the current change, U the previous one.
      std::fill(S, S + neq, 0.0);
      std::fill(U, U + neq, 0.0);
      for (int cycle = 1;; ++cycle) {
        last_cycles = cycle;
        // Only the lower triangle is stored, so a row cannot see its entries in higher equations.
        // Those equations are solved first and push their share into vcoeff, which must therefore
        // start each cycle at zero.
        std::fill(vcoeff, vcoeff + neq, 0.0);
        double sdx = 0.0, sx = 0.0;
        auto slvup = [&](int i, double v) {
          U[i - 1] = S[i - 1];
          S[i - 1] = v - x[i - 1];
          x[i - 1] = v;
          sdx += S[i - 1] * S[i - 1];
          sx += v * v;
        };
        for (int k = neq; k > neqd; --k) {
          if (sv.first(k) == 0) continue;
          double s = vcoeff[k - 1] + sv.b(k), d = 0.0;
          sparse_row(k, [&](int c, double v) { s -= v * x[c - 1]; }, d);
          if (d == 0.0) continue;  // no diagonal: the solution keeps its value
          if (s == 0.0) {
            x[k - 1] = 0.0;
            continue;
          }
          slvup(k, s / d);
          const double xk = x[k - 1];
          // The second walk over the row has to follow slvup, since it passes the new solution
          // down to the lower equations.
          sparse_row(k, [&](int c, double v) { vcoeff[c - 1] -= v * xk; }, d);
        }
        for (int k = neqd; k >= 2; --k) {
          const double d = sv.A(k, k);
          if (!live[k] || d == 0.0) continue;
          double s = vcoeff[k - 1] + sv.A(k, 1);
          for (int c = 2; c < k; ++c) s -= sv.A(k, c) * x[c - 1];
          slvup(k, s / d);
          for (int c = 2; c < k; ++c) vcoeff[c - 1] -= sv.A(k, c) * x[k - 1];
        }
        if (abort_requested()) break;
        // Compares squared lengths, so the stop at -10 means a change of about 1e-5 relative to
        // the solutions.
        const double c = log_ratio(sdx, sx);
        const std::string round = " Round " + fmt_I(6, cycle) + fmt_F(10, 3, c);
        if ((cycle < 100 && cycle % 10 == 0) || (cycle >= 100 && cycle % 100 == 0)) q7vcormsg(round, 1);
        if (debug != 0) q7vchan_line(unit, round);
        // The first five cycles may swing freely; after them, a squared change over ten times the
        // squared solutions counts as divergence.
        if (c > 1.0 && cycle > 5) {
          q7vcormsg(" Convergence failure.", 4);
          if (relax > 1.0) q7vcormsg(" Try reducing the acceleration factor.", 2);
          break;
        }
        if (cycle >= limit || c <= -10.0) {
          q7vcormsg(round, 1);
          break;
        }
      }
    } else {
      // Conjugate gradients: U the direction p, S the residual r, W the
      // preconditioner, vcoeff the product q = A p.
      double* p = U;
      double* r = S;
      // The direction first holds the starting values, so that the first product yields A x for
      // the initial residual.
      std::copy(x, x + neq, p);
      std::fill(W, W + neq, 1.0);
      std::fill(r, r + neq, 0.0);
      for (int e = neqd + 1; e <= neq; ++e) {
        if (sv.first(e) == 0) continue;
        r[e - 1] = sv.b(e);
        double d = 0.0;
        sparse_row(e, [](int, double) {}, d);
        if (d != 0.0) W[e - 1] = 1.0 / d;
      }
      for (int k = 2; k <= neqd; ++k) {
        if (!live[k]) {
          // A zero weight keeps the direction at zero here, so the solution of a dropped equation
          // stays 0.
          W[k - 1] = 0.0;  // dropped by the starting solve: out of the system
          continue;
        }
        r[k - 1] = sv.A(k, 1);
        if (sv.A(k, k) != 0.0) W[k - 1] = 1.0 / sv.A(k, k);
      }
      auto product = [&]() {
        std::fill(vcoeff, vcoeff + neq, 0.0);
        for (int k = neqd + 1; k <= neq; ++k) {
          if (sv.first(k) == 0) continue;
          const double pk = p[k - 1];
          double d = 0.0, qk = 0.0;
          sparse_row(k, [&](int c, double v) {
            if (c <= neqd && !live[c]) return;
            // Each stored entry serves twice, for its own row and mirrored for column c, which
            // makes the product that of the full symmetric matrix.
            vcoeff[c - 1] += v * pk;
            qk += v * p[c - 1];
          }, d);
          vcoeff[k - 1] += qk + d * pk;
        }
        for (int k = 2; k <= neqd; ++k) {
          if (!live[k] || sv.A(k, k) == 0.0) continue;
          const double pk = p[k - 1];
          double qk = sv.A(k, k) * pk;
          for (int c = 2; c < k; ++c) {
            if (!live[c]) continue;
            const double v = sv.A(k, c);
            vcoeff[c - 1] += v * pk;
            qk += v * p[c - 1];
          }
          vcoeff[k - 1] += qk;
        }
      };
      double rho = 0.0;
      for (int cycle = 1;; ++cycle) {
        last_cycles = cycle;
        product();
        // The first cycle only forms the residual b - A x and the first direction; solutions move
        // from cycle 2 on.
        if (cycle == 1) {
          for (int i = 1; i < neq; ++i) {
            r[i] -= vcoeff[i];
            p[i] = W[i] * r[i];
          }
          continue;
        }
        rho = 0.0;
        double pq = 0.0;
        for (int i = 1; i < neq; ++i) {
          rho += r[i] * W[i] * r[i];
          pq += p[i] * vcoeff[i];
        }
        double m = -99.0, alpha = 0.0, beta = 0.0;
        // If either product is zero no step can be formed; m stays at -99 and the loop ends.
        if (rho != 0.0 && pq != 0.0) {
          alpha = rho / pq;
          double sp = 0.0, sx = 0.0, rz = 0.0;
          for (int i = 1; i < neq; ++i) {
            x[i] += alpha * p[i];
            sp += p[i] * p[i];
            sx += x[i] * x[i];
            r[i] -= alpha * vcoeff[i];
            rz += r[i] * W[i] * r[i];
          }
          m = log_ratio(alpha * alpha * sp, sx);
          beta = rz / rho;
          // Needs the updated residual and the old direction together, so it follows the loop that
          // finishes rz.
          for (int i = 1; i < neq; ++i) p[i] = W[i] * r[i] + beta * p[i];
        }
        const std::string round = " Round " + fmt_I(6, cycle) + fmt_F(10, 3, m);
        if (cycle < 10 || cycle % 10 == 0) q7vcormsg(round, 1);
        if (debug != 0) q7vchan_line(unit, round + fmt_F(10, 3, alpha) + fmt_F(10, 3, beta));
        if (m <= -9.0 || cycle >= limit) {
          q7vcormsg(round, 1);
          break;
        }
      }
    }
  }

  // The end: residual sum of squares, per-term sums of squares, sigma2.
  U[0] = sv.A(1, 1);
  for (int t = 0; t < nterms; ++t) yssqu[t] = 0.0;
  for (int k = 2; k <= neq; ++k) {
    const int t = codes.first(k);
    // An equation without a valid term code, such as a dropped one, adds to no term and takes
    // nothing off the residual.
    if (t < 1 || t > nterms) continue;
    // Each solution times its right side is its share of the total A(1, 1). With a total of 100
    // and the example above, 8 * 1.25 + 7 * 1.5 = 20.5 leaves 79.5.
    const double u = sv.b(k) * x[k - 1];
    U[0] -= u;
    yssqu[t - 1] += u;
  }
  // The divisor is at least 1, so with no degrees of freedom left sigma2 equals the residual sum
  // of squares.
  sigma2 = U[0] / std::max(nedf, 1);
  if (debug != 0) {
    TraceLine line;
    line.G(14, 6, U[0]).I(10, nedf).G(14, 6, sigma2);
    for (int t = 0; t < std::min(nterms, 44); ++t) line.I(8, noeff[t]).G(14, 6, yssqu[t]);
    line.put(unit);
  }
}
