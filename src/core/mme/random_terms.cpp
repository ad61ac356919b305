// The inverse variance structures of the random terms.
// Routines: q7vxxg, q7vxxf, q7vxxp.
#include "core/mme/random_terms.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>
#include <vector>

#include "core/base/messages.h"
#include "core/base/struc_records.h"
#include "core/linalg/packed.h"
#include "core/linalg/sparse_store.h"
#include "core/mme/data_part.h"

namespace {

using i64 = std::int64_t;

constexpr int kFaultTermSize = fault::kStructureMismatch;

// The store as the random terms fill it: the dense block in packed form from
// W, the nodes with their values from W + L.
struct TermStore {
  double* W;
  store::Nodes nodes;
  const std::int64_t& MAXLX;
  std::int64_t& LX;
  int neqd, L, neq;
  int& IFAIL;

  bool full() const { return LX + neq > MAXLX; }
  // Fault 6 when the store is full: it needs room for the rows so far and
  // the free pairs of a row of every equation.
  int no_room() const {
    return q7vshort(IFAIL, "the equations of the random terms", LX + neq + 1 - MAXLX, ShortUnit::store_nodes);
  }

  // Gives an empty sparse row e its diagonal node (value v).
  void ensure_diagonal(int e, double v) {
    const i64 h = e - neqd;
    if (nodes.next(h) == -1) q7vlld(nodes.values(), nodes.pairs(), LX, h, e, v);
  }

  // Adds v at (e, c), c <= e, walking a sparse row from k (the row's header
  // for the first column). Returns 1 when the walk left the row.
  int add(int e, int c, double v, std::int64_t& k) {
    if (e <= neqd) {
      packed::Packed(W).at(e, c) += v;
      return 0;
    }
    return q7vlli(nodes.values(), nodes.pairs(), LX, k, c, v);
  }
};

// Equation of trait or factor x (1..n+k) of the structure and level l of
// the other one, XFA structure first (traits slowest) or last.
inline i64 xfa_equation(i64 b, int xfapos, int size2, i64 x, i64 l) {
  return xfapos == 1 ? b + (x - 1) * size2 + l : b + (l - 1) * size2 + x;
}

// Folds every equation E of a trait j with psi_j = 0 into the factor
// equations F_i of its level: with u_E = sum_i lambda(j, i) u_{F_i} the
// coefficient matrix becomes T'CT. Every stored element (a, b) that touches
// a folded equation stands for the entries (a, b) and (b, a) of C; each
// entry (x, y) adds weight(x) weight(y) c at (T(x), T(y)) when that lies in
// the lower triangle, T mapping a folded equation to its factor equations
// with the loadings and any other equation to itself. The folded rows keep
// their entries and their headers get key 0, so that the absorption drops
// them. Returns 1 after a fault.
int xfa_fold(TermStore& st, i64 b, const double* par, int xfapos, int k, int n, int size1, int size2) {
  const int levels = xfapos == 1 ? size2 : size1;
  struct Add {
    i64 row, col;
    double v;
  };
  std::vector<int> fold;  // per equation: 0, or the trait j of a folded one
  std::vector<Add> adds;
  try {
    fold.assign(std::size_t(st.neq) + 1, 0);
  } catch (const std::bad_alloc&) {
    return q7vflt(st.IFAIL, kFaultNoRoom);
  }
  i64 lowest = st.neq + 1;
  for (int j = 1; j <= n; ++j) {
    if (par[j - 1] != 0.0) continue;
    for (i64 l = 1; l <= levels; ++l) {
      const i64 e = xfa_equation(b, xfapos, size2, j, l);
      if (e <= st.neqd) {
        // The dense block has no row header to mark, and its elimination
        // keeps every equation: a folded equation there cannot be dropped.
        q7verror("XFA structures with zero specific variances need their equations outside the dense block", 3);
        return q7vflt(st.IFAIL, kFaultXfa);
      }
      fold[std::size_t(e)] = j;
      lowest = std::min(lowest, e);
    }
  }
  // Level of a folded equation.
  auto level = [&](i64 e) {
    const i64 r = e - b - 1;
    return xfapos == 1 ? r % size2 + 1 : r / size2 + 1;
  };
  auto targets = [&](i64 x, i64* eq, double* w) {
    const int j = fold[std::size_t(x)];
    if (j == 0) {
      eq[0] = x;
      w[0] = 1.0;
      return 1;
    }
    const i64 l = level(x);
    for (int i = 1; i <= k; ++i) {
      eq[i - 1] = xfa_equation(b, xfapos, size2, n + i, l);
      w[i - 1] = par[i64(n) * i + j - 1];
    }
    return k;
  };
  i64 px[100], qx[100];
  double pw[100], qw[100];
  try {
    auto entry = [&](i64 x, i64 y, double c) {
      const int np = targets(x, px, pw), nq = targets(y, qx, qw);
      for (int u = 0; u < np; ++u)
        for (int v = 0; v < nq; ++v)
          if (px[u] >= qx[v]) adds.push_back({px[u], qx[v], c * pw[u] * qw[v]});
    };
    for (i64 r = std::max<i64>(lowest, st.neqd + 1); r <= st.neq; ++r) {
      const i64 h = r - st.neqd;
      const bool fr = fold[std::size_t(r)] != 0;
      if (fr) entry(r, 1, st.nodes.value(h));
      if (st.nodes.next(h) == -1) continue;
      i64 guard = 0;
      for (i64 node = st.nodes.next(h); node > 0 && guard <= r; node = st.nodes.next(node), ++guard) {
        const i64 c = st.nodes.key(node);
        if (c < 1 || c > r) continue;
        if (!fr && fold[std::size_t(c)] == 0) continue;
        const double v = st.nodes.value(node);
        entry(r, c, v);
        if (c != r) entry(c, r, v);
      }
    }
  } catch (const std::bad_alloc&) {
    return q7vflt(st.IFAIL, kFaultNoRoom);
  }
  std::sort(adds.begin(), adds.end(), [](const Add& x, const Add& y) {
    return x.row != y.row ? x.row < y.row : x.col < y.col;
  });
  // One addition per element, so that a row is walked once.
  std::size_t kept = 0;
  for (std::size_t q = 0; q < adds.size(); ++q) {
    if (kept > 0 && adds[kept - 1].row == adds[q].row && adds[kept - 1].col == adds[q].col)
      adds[kept - 1].v += adds[q].v;
    else
      adds[kept++] = adds[q];
  }
  adds.resize(kept);
  std::int64_t k0 = 0;
  for (std::size_t q = 0; q < adds.size(); ++q) {
    const Add& a = adds[q];
    const int e = static_cast<int>(a.row), c = static_cast<int>(a.col);
    if (e > st.neqd && (q == 0 || adds[q - 1].row != a.row)) {
      if (st.full()) return st.no_room();
      st.ensure_diagonal(e, 0.0);
      k0 = e - st.neqd;
    }
    if (st.add(e, c, a.v, k0) != 0) return q7vflt(st.IFAIL, kFaultXfa);
    if (st.full()) return st.no_room();
  }
  for (i64 e = lowest; e <= st.neq; ++e)
    if (fold[std::size_t(e)] != 0) st.nodes.set_key(e - st.neqd, 0);
  return 0;
}

}  // namespace

int q7vxxf(double* W, velmor::Int32Slots pairs, const std::int64_t& MAXLX, std::int64_t& LX,
           const int& neqd, const int& L, const int& neq, const int& b, const double* xfapar,
           const int& xfapos, const int& nfac, const int& size1, const int& size2, int& ntraits,
           int& xfaflag, int& IFAIL, const int& /*debug*/, const int& /*trchan*/) {
  TermStore st{W, store::Nodes(W + L, pairs), MAXLX, LX, neqd, L, neq, IFAIL};
  const i64 D = i64(size1) * size2;
  for (i64 e = i64(b) + 1; e <= b + D; ++e) {
    if (e <= neqd) continue;
    if (LX >= MAXLX) return st.no_room();
    st.ensure_diagonal(static_cast<int>(e), 0.0);
  }
  const int dimx = xfapos == 1 ? size1 : size2;
  const int n = dimx - nfac;
  bool zero = false;
  for (int j = 1; j <= n; ++j) zero = zero || xfapar[j - 1] == 0.0;
  if (!zero) return 0;
  // The fold holds k factor targets per equation; the traits are not limited.
  if (nfac > 100) return q7vflt(IFAIL, kFaultXfa);
  xfaflag = -1;
  ntraits = n;
  if (xfapos != 1 && xfapos != 2) return 0;
  return xfa_fold(st, b, xfapar, xfapos, nfac, n, size1, size2);
}

int q7vxxg(double* W, velmor::Int32Slots pairs, velmor::Int32Slots /*pairs2*/,
           const std::int64_t& MAXLX, std::int64_t& LX, const int& neqd, const int& L,
           const int& neq, const int& nterms, const int* eqper, const int* submds,
           const int& submod, const double* gamma, const int& /*npar*/, const int* tyfact,
           const int* struc, const int& lstruc, const int& /*nstruc*/, const int& /*nainv*/,
           const int* lcainv, const double* ainv, const int* llainv, int* work,
           const std::int64_t* parmap, const std::int64_t* strucmap, double* scr26, double* scr27,
           int& xfaflag, const int& debug, int& IFAIL, const int& trchan) {
  TermStore st{W, store::Nodes(W + L, pairs), MAXLX, LX, neqd, L, neq, IFAIL};
  if (st.full()) return st.no_room();
  i64 btot = 1;
  for (int t = 1; t <= nterms; ++t) btot += std::max(0, eqper[t - 1]);
  i64 b = btot;
  std::vector<int> cols;
  for (int t = nterms; t >= 1; --t) {
    const int m = std::max(0, eqper[t - 1]);
    b -= m;
    const int ty = tyfact[t - 1];
    if (ty <= 0) continue;
    if (submds[t - 1] > 0 && submds[t - 1] != submod) continue;
    if (b + m > neq) return q7vflt(IFAIL, kFaultTermSize);

    if (ty <= 10000) {
      const double g = gamma[ty - 1];
      if (g == 0.0) continue;
      const double v = 1.0 / g;
      for (i64 e = b + 1; e <= b + m; ++e) {
        if (e <= neqd) {
          packed::Packed(W).at(e, e) += v;
        } else if (st.nodes.next(e - neqd) == -1) {
          st.ensure_diagonal(static_cast<int>(e), v);
        } else {
          // A row with nodes but no diagonal cannot take the value.
          const i64 at = q7vxii(static_cast<int>(e), pairs, nullptr, neqd, i64(L));
          if (at == 0) return q7vflt(IFAIL, kFaultBrokenGRow);
          W[at - 1] += v;
        }
        if (st.full()) return st.no_room();
      }
      continue;
    }

    const int C = ty / 10000;
    const int f = ty % 10000;
    const int l = f + C - 1;
    i64 D = 1;
    int maxdim = 0;
    for (int j = f; j <= l; ++j) {
      const int dj = std::max(0, field(struc, lstruc, j, 1));
      D *= dj;
      if (j < l) maxdim = std::max(maxdim, dj);
    }
    if (b + D > neq) return q7vflt(IFAIL, kFaultTermSize);
    const int mf = field(struc, lstruc, f, 3);
    const int ml = field(struc, lstruc, l, 3);

    // Extended factor-analytic terms first prepare their equations.
    const bool xfa_first = mf == kXfaCode && field(struc, lstruc, f, 7) > 0;
    if (xfa_first || ml == kXfaCode) {
      const int xs = xfa_first ? f : l;
      const int pos = xfa_first ? 1 : 2;
      const int f4 = field(struc, lstruc, xs, 4);
      const int nfac = field(struc, lstruc, xs, 6);
      const int size1 = field(struc, lstruc, f, 1);
      const int size2 = C >= 2 ? field(struc, lstruc, l, 1) : 1;
      int ntraits = 0;
      const int bb = static_cast<int>(b);
      if (q7vxxf(W, pairs, MAXLX, LX, neqd, L, neq, bb, gamma + (f4 > 0 ? f4 - 1 : 0), pos, nfac,
                 size1, size2, ntraits, xfaflag, IFAIL, debug, trchan) != 0)
        return 1;
    }

    // Route: the product of three or more structures, or of two with an
    // autoregressive-type member, leaves exact zeros out; the plain route
    // reports its progress on the trace channel; the known-matrix routes
    // give every sparse equation its diagonal node first.
    const bool product = C >= 3 || (C == 2 && ((mf >= 1 && mf <= 5) || (ml >= 1 && ml <= 5)));
    const bool known_route =
        !product && (ml < 0 || (C == 2 && ml > 5 && mf < 0 && field(struc, lstruc, f, 1) >
                                                                  field(struc, lstruc, l, 1)));
    const bool plain = !product && ml > 0 && !known_route &&
                       !(C == 2 && ml > 5 && mf == 0 &&
                         field(struc, lstruc, f, 1) > field(struc, lstruc, l, 1));
    if (known_route) {
      for (i64 e = b + 1; e <= b + D; ++e) {
        if (e > neqd) st.ensure_diagonal(static_cast<int>(e), 0.0);
        if (st.full()) return st.no_room();
      }
    }
    try {
      if (cols.size() < std::size_t(D) + std::size_t(maxdim))
        cols.resize(std::size_t(D) + std::size_t(maxdim));
    } catch (const std::bad_alloc&) {
      return q7vflt(IFAIL, kFaultNoRoom);
    }
    const int* frec = struc_record(struc, lstruc, f);
    const std::int64_t* fmap = strucmap + 6 * i64(f - 1);
    const double one = 1.0;
    const int d0 = 0, p0 = 0, S0 = 0;
    const std::int64_t O0 = 0;
    for (i64 r = 1; r <= D; ++r) {
      if (plain && r % 100000 == 0) TraceLine().I(12, r).I(14, LX).put(kTraceChannel);
      int count = 0;
      const int ri = static_cast<int>(r);
      if (q7vxxr(ri, C, frec, lstruc, scr27, cols.data(), count, nullptr, scr26, W, one, d0, p0,
                 parmap, fmap, O0, S0, lcainv, ainv, llainv, work, IFAIL) != 0)
        return 1;
      const int e = static_cast<int>(b + r);
      std::int64_t k = e - neqd;
      bool started = false;
      for (int q = 0; q < count && cols[q] <= r; ++q) {
        const double v = scr27[cols[q] - 1];
        if (product && v == 0.0) continue;
        if (e > neqd && !started) {
          st.ensure_diagonal(e, 0.0);
          started = true;
        }
        if (st.add(e, static_cast<int>(b + cols[q]), v, k) != 0)
          return q7vflt(IFAIL, kFaultBrokenGRow);
      }
      if (st.full()) return st.no_room();
    }
  }
  return 0;
}

void q7vxxp(velmor::Int32Slots pairs, const std::int64_t& LX, const double* W, const int& L,
            const int& neqd, const int& first, const int& last) {
  constexpr int kDumpChannel = 28;
  if (!q7vchan_on(kDumpChannel)) return;
  const store::Nodes nodes(pairs);
  for (i64 e = std::max(first, neqd + 1); e <= last; ++e) {
    const i64 h = e - neqd;
    TraceLine line;
    line.I(6, e).I(2, nodes.key(h)).G(12, 5, W[L + h - 1]);
    int on_line = 1;
    i64 guard = 0;
    for (i64 k = nodes.next(h); k > 0 && k <= LX && guard <= e; k = nodes.next(k), ++guard) {
      if (on_line == 5) {
        line.put(kDumpChannel);
        line.X(1);
        on_line = 0;
      }
      line.I(6, nodes.key(k)).G(12, 5, W[L + k - 1]);
      ++on_line;
    }
    line.put(kDumpChannel);
  }
}
