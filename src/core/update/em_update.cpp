// EM and PX-EM updates of unstructured variance matrices: q7vemu, with the
// single-step update and the marking of the treated blocks (adjscr).
#include "core/update/em_update.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/ai/score_kernels.h"
#include "core/base/fault_codes.h"
#include "core/base/messages.h"
#include "core/base/packed_index.h"
#include "core/base/struc_records.h"
#include "core/linalg/dense_kernels.h"
#include "core/linalg/node_view.h"
#include "core/update/packed_kernels.h"

namespace upd {

namespace {

using i64 = std::int64_t;
using packed::sym_pos;
using Vec = std::vector<double>;

constexpr int kIdentityCode = 0;
constexpr int kMultiStructureTerm = 20000;

}  // namespace

Definiteness definiteness(const double* G, int d, double* ginv) {
  Definiteness r;
  if (d < 1) return r;
  const i64 np = packed::size(d);
  Vec work(std::size_t(np + 2 * i64(d) + 1));
  std::copy(G, G + np, work.begin());
  std::vector<int> special(std::size_t(d) + 1);
  q7vsmige(work.data(), 0, np, r.logdet, special.data(), r.singular, d, r.negative);
  r.first_inverse = work[0];
  if (ginv) std::copy(work.begin(), work.begin() + np, ginv);
  return r;
}

void single_step_em(double* out, const double* G, double* S, int d, double divisor) {
  for (int i = 1; i <= d; ++i) S[packed::pos(i, i)] *= 2.0;
  Vec w(std::size_t(d) + 1);
  q7vemp(out, G, S, w.data(), d);
  const i64 np = packed::size(d);
  for (i64 t = 0; t < np; ++t) out[t] = out[t] / divisor + G[t];
}

namespace {

// One unstructured block: its structure, order, parameters and partner.
struct Block {
  int s = 0;        // the US structure
  int partner = 0;  // the other structure of the term (0 for none)
  int d = 0;        // order
  int np = 0;       // parameters d(d+1)/2
  int f = 0;        // first parameter
  int row = 0;      // AI row of f
  int divisor = 0;  // dimension of the partner: the replication of the matrix
};

struct Emu {
  EmCall& c;
  store::Pairs map{c.wvmap};

  int code(int s) const { return field(c.struc, c.lstruc, s, 3); }
  int& status(int p) const { return c.rgmstr[p - 1]; }
  int param(i64 k) const { return map.second(k); }

  // The block of US structure s; false (fault set) when its record names
  // parameters or rows outside their ranges.
  bool block_of(int s, int partner, Block& b, int& fault) const;
  bool wanted(const Block& b) const;
  bool take(int s, int partner, Block& b, int& fault) const;
  // Updated by EM earlier in this call (a block shared by two terms is met
  // twice); 77 marks a boundary candidate, not an EM update.
  bool treated(const Block& b) const {
    for (int j = 0; j < b.np; ++j)
      if (status(b.f + j) >= kEmUpdated && status(b.f + j) != 77) return true;
    return false;
  }
  void single_step(const Block& b, double divisor);
  void mark(const Block& b, int block_status);
  int run();
  int iterate(const Block& b, i64 base, int q, bool us_first);
};

bool Emu::block_of(int s, int partner, Block& b, int& fault) const {
  if (s < 1 || s > c.nstruc) {
    fault = fault::kBadPosition;
    return false;
  }
  b.s = s;
  b.partner = partner;
  const int div = field(c.struc, c.lstruc, s, 15);
  const int dim = field(c.struc, c.lstruc, s, 1);
  b.d = div == 2 ? dim / 2 : dim;
  b.np = field(c.struc, c.lstruc, s, 2);
  b.f = field(c.struc, c.lstruc, s, 4);
  if (b.d < 1 || b.np != packed::size(b.d) || b.f < 1 || i64(b.f) + b.np - 1 > c.ngamma) {
    fault = fault::kBadPosition;
    return false;
  }
  b.row = map.first(b.f);
  // A block without consecutive AI rows has no score block to work from.
  if (b.row < 1 || i64(b.row) + b.np - 1 > c.nwv) return false;
  for (int j = 1; j < b.np; ++j)
    if (map.first(b.f + j) != b.row + j) return false;
  return true;
}

bool Emu::wanted(const Block& b) const {
  if (c.target <= 0 || c.mode == 3 || c.mode == 4) return true;
  return b.f <= c.target && c.target < b.f + b.np;
}

// The block of US structure s beside partner, when it is to be treated in
// this call: in range, asked for by the target, not yet updated, with a
// replication of at least 1.
bool Emu::take(int s, int partner, Block& b, int& fault) const {
  if (!block_of(s, partner, b, fault) || !wanted(b) || treated(b)) return false;
  b.divisor = field(c.struc, c.lstruc, partner, 1);
  return b.divisor >= 1;
}

// The single-step update into the new values, from the current values and
// the block's scores.
void Emu::single_step(const Block& b, double divisor) {
  Vec S(c.score + b.row - 1, c.score + b.row - 1 + b.np);
  single_step_em(c.new_values + b.f - 1, c.current + b.f - 1, S.data(), b.d, divisor);
  ++c.em_count;
  if (c.debug) {
    q7vplt(" USprev", c.current + b.f - 1, b.np, c.unit, 7);
    q7vplt(" USem00", c.new_values + b.f - 1, b.np, c.unit, 7);
  }
}

// adjscr: the block's parameters counted and marked with the block status,
// and the scores of the other free parameters corrected for the change to
// first order through the AI matrix.
void Emu::mark(const Block& b, int block_status) {
  for (int j = 0; j < b.np; ++j)
    if (status(b.f + j) <= 50) ++c.em_updated;
  for (int j = 0; j < b.np; ++j) status(b.f + j) += block_status - 1;
  for (int j = 0; j < b.np; ++j) {
    const int p = b.f + j;
    const double delta = c.new_values[p - 1] - c.current[p - 1];
    const i64 m = b.row + j;
    for (i64 r = 1; r <= c.nwv; ++r) {
      if (r == m) continue;
      const int q = param(r);
      if (q >= 1 && q <= c.ngamma && status(q) < 10) c.score[r - 1] -= c.ai[sym_pos(r, m)] * delta;
    }
    if (c.debug)
      TraceLine().text(" EM update of parameter").I(6, p).G(18, 10, c.current[p - 1]).G(18, 10, c.new_values[p - 1])
          .I(4, status(p)).put(c.unit);
  }
}

int Emu::run() {
  int fault = 0;
  if (c.mode == 0) c.mode = 5;
  if (c.mode < 0) c.mode = 1;
  if (c.debug) TraceLine().text("Q7VEMU ").I(4, c.mode).I(6, c.target).put(c.unit);

  // Residual sections whose structure is an identity beside a US matrix:
  // the single-step update only.
  if (c.nspat == 2) {
    for (int sec = 1; sec <= c.nsect; ++sec) {
      const int s = c.nrsect[3 * (sec - 1) + 2];
      if (s < 1 || s + 1 > c.nstruc) continue;
      if (code(s) != kIdentityCode || code(s + 1) != kUnstructuredCode) continue;
      Block b;
      if (!take(s + 1, s, b, fault)) {
        if (fault) return fault;
        continue;
      }
      single_step(b, b.divisor);
      if (c.debug) {
        TraceLine().text("Single step EM update of R structure done;").put(c.unit);
        TraceLine().text("Iterated (PX)EM is not available for R structures").put(c.unit);
      }
      mark(b, kEmUpdated);
      if (c.target > 0) return 0;
    }
  }

  // Random terms whose variance is a US matrix beside one other structure.
  i64 base = 1;
  for (int t = 1; t <= c.nfact; ++t) {
    const i64 here = base;
    base += c.nlfact[t - 1];
    const int ty = c.tyfact[t - 1];
    if (ty < kMultiStructureTerm) continue;
    const int f = ty % 10000;
    if (f < 1 || f + 1 > c.nstruc) return fault::kBadPosition;
    int us = 0, partner = 0;
    if (code(f) == kUnstructuredCode) {
      us = f;
      partner = f + 1;
    } else if (code(f + 1) == kUnstructuredCode) {
      us = f + 1;
      partner = f;
    } else {
      continue;
    }
    Block b;
    if (!take(us, partner, b, fault)) {
      if (fault) return fault;
      continue;
    }
    single_step(b, b.divisor);
    if (c.mode == 5) {
      mark(b, kEmUpdated);
      if (c.target > 0) return 0;
      continue;
    }
    if (code(partner) != kIdentityCode) {
      mark(b, kEmUpdated);
      continue;
    }
    mark(b, iterate(b, here, b.divisor, us == f));
    return 0;
  }
  return 0;
}

// Iterated EM or PX-EM of a G block on the local model of its q levels;
// returns the block status for the marking.
int Emu::iterate(const Block& b, i64 base, int q, bool us_first) {
  const int n = b.d;
  const i64 np = b.np;
  const i64 nn = i64(n) * n;
  double* G = c.new_values + b.f - 1;
  const double* G0 = c.current + b.f - 1;
  if (c.mode == 6) std::copy(G0, G0 + np, G);
  Vec G0inv(np);
  if (!definiteness(G0, n, G0inv.data()).positive_definite()) {
    q7verror("NonPosDef US matrix: EM update aborted", 2);
    return kEmUpdated;
  }
  const bool px = c.mode == 2 || c.mode == 4 || c.mode == 6 || c.mode == 8;
  const int limit = c.mode / 3 == 2 ? 1 : std::max(c.mode, 10);
  int block_status = kEmUpdated;

  // Per level: r_k = T_k^-1 u_k and D_k = T_k^-1 - G0^-1, T_k the level's
  // block of the inverse coefficient matrix and u_k its solutions.
  i64 neq = 1;
  for (int t = 1; t <= c.nfact; ++t) neq += c.nlfact[t - 1];
  const i64 ndense = packed::size(c.dense_equations);
  scores::InverseRows inv(c.inverse_values - ndense, ndense, c.inverse_pairs, c.equation_offset, c.dense_equations);
  Vec r(std::size_t(q) * n), D(std::size_t(q) * np);
  bool levels_ok = base + i64(n) * q <= neq && c.inverse_values != nullptr && c.sigma2 > 0.0;
  const double root = std::sqrt(c.sigma2);
  std::vector<i64> eq(std::size_t(n) + 1);
  for (int k = 1; k <= q && levels_ok; ++k) {
    for (int i = 1; i <= n; ++i) eq[i] = base + (us_first ? i64(i - 1) * q + k : i64(k - 1) * n + i);
    Vec T(np), u(n);
    int ifault = 0;
    for (int i = 1; i <= n; ++i) {
      u[i - 1] = c.solution[eq[i] - 1] / root;
      for (int j = 1; j <= i; ++j) T[packed::pos(i, j)] = inv.at(eq[i], eq[j], ifault);
    }
    Vec Tinv(np);
    const Definiteness dt = definiteness(T.data(), n, Tinv.data());
    if (ifault != 0 || !dt.positive_definite()) {
      if (c.debug) TraceLine().text(" SINGULARITY CII").I(6, dt.singular).I(6, dt.negative).put(c.unit);
      levels_ok = false;
      break;
    }
    q7vems(Tinv.data(), u.data(), r.data() + std::size_t(k - 1) * n, n);
    for (i64 t = 0; t < np; ++t) D[std::size_t(k - 1) * np + t] = Tinv[t] - G0inv[t];
  }

  if (levels_ok) {
    Vec restore(G, G + np), Ginv(np), A(np), C(np), Cinv(np), v(n), Msys, bsys;
    if (px) {
      Msys.resize(std::size_t(packed::size(nn)));
      bsys.resize(std::size_t(nn));
    }
    for (int it = 1; it <= limit; ++it) {
      const Definiteness dg = definiteness(G, n, Ginv.data());
      if (it >= 3 && G[0] * dg.first_inverse > 1e7) break;
      if (!dg.positive_definite()) {
        std::copy(restore.begin(), restore.end(), G);
        block_status = kEmHeld;
        break;
      }
      ++c.em_count;
      std::copy(G, G + np, restore.begin());
      double L = q * dg.logdet;
      std::fill(A.begin(), A.end(), 0.0);
      if (px) {
        std::fill(Msys.begin(), Msys.end(), 0.0);
        std::fill(bsys.begin(), bsys.end(), 0.0);
      }
      bool singular = false;
      for (int k = 1; k <= q; ++k) {
        const double* Dk = D.data() + std::size_t(k - 1) * np;
        const double* rk = r.data() + std::size_t(k - 1) * n;
        for (i64 t = 0; t < np; ++t) C[t] = Dk[t] + Ginv[t];
        const Definiteness dc = definiteness(C.data(), n, Cinv.data());
        if (dc.singular > 0) {
          if (c.debug) TraceLine().text(" SINGULARITY ").I(6, dc.singular).I(6, dc.negative).put(c.unit);
          singular = true;
          break;
        }
        q7vems(Cinv.data(), rk, v.data(), n);
        double rv = 0.0;
        for (int i = 0; i < n; ++i) rv += rk[i] * v[i];
        L += dc.logdet - rv;
        for (int i = 1; i <= n; ++i)
          for (int j = 1; j <= i; ++j) A[packed::pos(i, j)] += Cinv[packed::pos(i, j)] + v[i - 1] * v[j - 1];
        if (px) {
          // M += E_k (x) D_k over vec(alpha) by columns: unknown (a, b) at
          // (b-1) n + a; b += vec(r_k v_k').
          for (int bc = 1; bc <= n; ++bc)
            for (int a = 1; a <= n; ++a) {
              const i64 row = i64(bc - 1) * n + a;
              bsys[row - 1] += rk[a - 1] * v[bc - 1];
              for (int bd = 1; bd <= bc; ++bd)
                for (int a2 = 1; a2 <= n; ++a2) {
                  const i64 col = i64(bd - 1) * n + a2;
                  if (col > row) continue;
                  const double e = Cinv[sym_pos(bc, bd)] + v[bc - 1] * v[bd - 1];
                  Msys[packed::pos(row, col)] += e * Dk[sym_pos(a, a2)];
                }
            }
        }
      }
      if (singular) break;
      for (i64 t = 0; t < np; ++t) G[t] = A[t] / q;
      if (c.debug) q7vplt(" USnxtEM", G, int(np), c.unit, 8);
      if (px) {
        const int order = int(nn);
        q7vemb(bsys.data(), Msys.data(), order);
        Vec w(n), Tw(np);
        q7vemm(bsys.data(), G, w.data(), Tw.data(), n);
        if (c.debug) q7vplt(" USnxtPX", G, int(np), c.unit, 8);
      }
      if (c.debug) TraceLine().text(" EMLOGL= ").G(16, 8, double(float(-0.5 * L))).I(4, it).I(6, c.em_trace).put(c.unit);
      if (c.mode / 3 == 2) break;
    }
  }

  const Definiteness df = definiteness(G, n);
  if (G[0] * df.first_inverse > 1e8) {
    block_status = kEmHeld;
    q7verror("US structure fixed; almost SINGULAR", 1);
  }
  if (c.debug || c.unit == kTraceChannel) q7vplt(" USnxt", G, int(np), c.unit, 6);
  return block_status;
}

}  // namespace

int q7vemu(EmCall& c) {
  Emu e{c};
  return e.run();
}

}  // namespace upd
