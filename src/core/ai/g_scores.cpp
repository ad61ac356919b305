// Scores of the variance parameters of the random terms.
// Routines: q7vscg, makescore, q7vsca, q7vscb.
#include "core/ai/g_scores.h"

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "core/ai/score_kernels.h"
#include "core/base/fault_codes.h"
#include "core/base/messages.h"
#include "core/base/packed_index.h"
#include "core/base/struc_records.h"
#include "core/varstruct/row_server.h"

namespace {

using i64 = std::int64_t;
using scores::InverseRows;

const char* const kScoreContact = "the velmor maintainers";

// The structures of a direct product from record strec: dimension, model
// code, record and triples of structure m (0-based).
struct Product {
  const int* strec;
  int lstruc;
  const std::int64_t* smap;
  int nstr;
  const int* rec(int m) const { return strec + i64(m) * lstruc; }
  int dim(int m) const { return rec(m)[0]; }
  const std::int64_t* inverse(int m) const { return smap + 6 * i64(m) + 3; }
};

// The level counters and row slots of the structures of a product: row m's
// columns and values (by column) from slot start[m] of rowcol / rowval, its
// row-server cursors from cur[m].
struct Odometer {
  int lev[kMaxProductStructures] = {0, 0, 0, 0, 0};
  i64 start[kMaxProductStructures] = {0, 0, 0, 0, 0};
  i64 cur[kMaxProductStructures] = {0, 0, 0, 0, 0};
  int len[kMaxProductStructures] = {0, 0, 0, 0, 0};
  i64 N = 1;

  void lay_out(const Product& P) {
    N = 1;
    for (int m = 0; m < P.nstr; ++m) N *= P.dim(m);
    i64 s = N, c = 0;
    for (int m = 0; m < P.nstr; ++m) {
      start[m] = s;
      cur[m] = c;
      s += P.dim(m);
      c += P.dim(m);
    }
  }
};

// Row `level` of structure m of the product from triple (the row server's
// cursors of m), columns sorted. Returns 1 after a fault of the server.
int fetch_row(const Product& P, Odometer& od, int m, const std::int64_t* triple, int deriv,
              const double* WK, double* rowval, int* rowcol, int* cursor, const int* lcainv,
              const double* ainv, const int* llainv, int& ifault) {
  const int* rec = P.rec(m);
  int count = 0, row = od.lev[m] - 1;
  const int n = rec[0], model = rec[2];
  int* cols = rowcol + od.start[m];
  if (q7vvrw(rowval + od.start[m], cols, count, row, n, triple, rec, WK, deriv, model, lcainv, ainv,
             llainv, cursor + od.cur[m], ifault) != 0)
    return 1;
  // Distinct columns of 1..n: no more than n of them, so that the product
  // row stays within its N slots.
  if (count > n) return q7vflt(ifault, kFaultScoreRoom);
  if (!std::is_sorted(cols, cols + count)) std::sort(cols, cols + count);
  od.len[m] = count;
  return 0;
}

// Replaces the product row in slots 0 .. count-1 (columns ascending, values
// by entry) by its product with row m's entries, stride the product of the
// dimensions after m: column (c_m - 1) stride + c, value v_m v.
void expand_row(const Odometer& od, int m, i64 stride, double* rowval, int* rowcol, int& count) {
  const int* mc = rowcol + od.start[m];
  const double* mv = rowval + od.start[m];
  const int lm = od.len[m];
  for (int a = lm - 1; a >= 0; --a) {
    const i64 ca = mc[a];
    const double va = mv[ca - 1];
    for (int b = count - 1; b >= 0; --b) {
      const i64 q = i64(a) * count + b;
      const i64 col = (ca - 1) * stride + rowcol[b];
      rowval[q] = va * rowval[b];
      rowcol[q] = static_cast<int>(col);
    }
  }
  count *= lm;
}

// The current row of the product of the structures other than `skip` (-1:
// none) into slots 0 .. count-1, from their current rows; returns count.
int product_row(const Product& P, const Odometer& od, int skip, double* rowval, int* rowcol) {
  int count = 1;
  rowcol[0] = 1;
  rowval[0] = 1.0;
  i64 stride = 1;
  for (int m = P.nstr - 1; m >= 0; --m) {
    if (m == skip) continue;
    expand_row(od, m, stride, rowval, rowcol, count);
    stride *= P.dim(m);
  }
  return count;
}

// Scratch of q7vscg: rows of the structures and products, their cursors, and
// the work of the sandwich.
struct Scratch {
  std::vector<double> rowval, w, D;
  std::vector<int> rowcol, cursor;
  bool fit(i64 rows, i64 d) {
    try {
      if (i64(rowval.size()) < rows) rowval.resize(std::size_t(rows));
      if (i64(rowcol.size()) < rows) rowcol.resize(std::size_t(rows));
      if (i64(cursor.size()) < rows) cursor.resize(std::size_t(rows));
      if (i64(w.size()) < d) w.resize(std::size_t(d));
      if (i64(D.size()) < d * d) D.resize(std::size_t(d * d));
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }
};

// What q7vscg passes to makescore about the term and the scored structure.
struct Term {
  int i = 0;         // term number
  int s = 0;         // first structure of the term
  i64 N = 0;         // levels of the term
  int B = 0;         // the other structure of a two-structure term (else st)
  int A = 0;         // the structure folded away in a two-structure term (else 0)
  int mcA = 0;       // the term's known matrix (negative), 0 for none
};

struct Context {
  velmor::Int32Slots wvmap;
  double* score;
  const double* gamma;
  const std::int64_t* parmap;
  const std::int64_t* strucmap;
  const int* struc;
  int lstruc, nstruc;
  const double* WK;
  const double* y;
  double* W;
  double* X;
  i64 LWK;
  int nainv;
  const int* lcainv;
  const double* ainv;
  const int* llainv;
  int progress;
  int& IFAIL;
  int unit;
  Scratch sc;
  // The rounding errors of the folded matrix of an unstructured structure
  // (q7vscf's compensated sums), when `folded_lo` is set.
  std::vector<double> wlo;
  bool folded_lo = false;

  const int* rec(int t) const { return struc_record(struc, lstruc, t); }
  int term_fault(int i) { return q7vflt(IFAIL, kGScoreTermFault + i); }
  // Room for the rounding errors of a fold of `words` words (0: a plain fold).
  bool fold_room(i64 words) {
    folded_lo = words > 0;
    if (!folded_lo) return true;
    try {
      if (i64(wlo.size()) < words) wlo.resize(std::size_t(words));
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }
  double* lo() { return folded_lo ? wlo.data() : nullptr; }
};

// The scores of all parameters of structure st from the folded matrix at W
// (order d), scored with model code mc over the N levels of the term.
int makescore(Context& cx, const Term& tm, int st, int mc, int d) {
  const int* R = cx.rec(st);
  const int k = R[3];
  int pos = store::Pairs(cx.wvmap).first(k);
  const i64 dd = d;
  // Copies of st, less the rank deficiency of the term's known matrix.
  auto copies = [&](bool identity_rule) {
    i64 r = tm.N / dd;
    if (tm.mcA < 0 && -tm.mcA <= cx.nainv) {
      const int* ent = cx.lcainv + 5 * i64(-i64(tm.mcA) - 1);
      if (ent[4] > 0 && ent[0] > 0) r = (r / ent[0]) * (ent[0] - ent[4]);
    }
    if (identity_rule && mc == 0 && tm.mcA == 0 && st == tm.A) r = tm.N / cx.rec(tm.A)[0];
    return r;
  };
  double* M = cx.W;
  if (mc == 0) {
    i64 r = copies(true);
    // A known matrix scored as an identity: its trace term is per level.
    if (R[2] < 0) r *= dd;
    const std::int64_t vaddr = cx.strucmap[6 * i64(st - 1) + 5];
    const double v = vaddr >= 1 ? cx.WK[vaddr - 1] : 1.0;
    double tr = 0.0;
    for (i64 a = 1; a <= dd; ++a) tr += M[packed::pos(a, a)];
    scores::add_score(cx.score, cx.wvmap, k, 0.5 * (tr * v * v - double(r) * cx.y[k - 1]));
    return 0;
  }
  if (!cx.sc.fit(dd, dd)) return q7vflt(cx.IFAIL, fault::kShortOfSpace);
  double* rowval = cx.sc.rowval.data();
  int* rowcol = cx.sc.rowcol.data();
  int* cursor = cx.sc.cursor.data();
  const bool second = cx.parmap[6 * i64(k - 1) + 5] != 0;
  const bool path_a = mc != 8 && mc != 9 && mc != 10 && mc != 13 && (mc == kXfaCode || second) && R[14] != 2;
  const double one = 1.0;
  if (path_a) {
    const i64 r = copies(true);
    for (i64 a = 1; a <= dd; ++a) M[packed::pos(a, a)] *= 0.5;
    int kk = k;
    const int sel = 4;
    if (q7vsce(mc, r, d, cx.wvmap, cx.score, st, tm.B, one, tm.s, cx.parmap, cx.strucmap, sel, cx.struc,
               cx.lstruc, cx.nstruc, cx.WK, cx.y, pos, kk, rowval, M, rowcol, cx.nainv, cx.lcainv, cx.ainv,
               cx.llainv, cursor, cx.progress, cx.IFAIL, cx.unit) != 0)
      return 1;
    for (i64 a = 1; a <= dd; ++a) M[packed::pos(a, a)] *= 2.0;
    return 0;
  }
  const i64 p = packed::size(dd);
  if (p > cx.LWK) return cx.term_fault(tm.i);
  double* X = cx.X;
  std::fill(X, X + p, 0.0);
  if (pos != store::Pairs(cx.wvmap).first(k)) {
    if (cx.progress & 1)
      TraceLine().text("WR overflowed in Q7VSCG: ").I(8, d).I(10, p).I(8, pos).I(8, store::Pairs(cx.wvmap).first(k))
          .put(cx.unit);
    return cx.term_fault(tm.i);
  }
  if (R[14] != 2) {
    double tau = 0.0;
    if (q7vscm(M, cx.sc.w.data(), rowcol, cx.sc.D.data(), d, cx.WK, cx.strucmap + 6 * i64(st - 1) + 3, R, tau, X,
               cx.nainv, cx.lcainv, cx.ainv, cx.llainv, cursor, cx.IFAIL, nullptr) != 0)
      return cx.term_fault(tm.i);
    // An unstructured matrix: its trace part in its inverse's factor
    // (us_trace_gamma), q7vscm having left the inverse in D; the trace
    // term N/2 y(e) is the formation's, taken as it is.
    if (mc == kUnstructuredCode && p <= R[1]) {
      std::vector<double> gam(static_cast<std::size_t>(p));
      const double r = double(copies(false));
      const double* lo = cx.folded_lo && i64(cx.wlo.size()) >= p ? cx.wlo.data() : nullptr;
      if (scores::us_trace_gamma(M, lo, cx.sc.D.data(), d, r, 1.0, gam.data())) {
        // The trace sums are D's elements, packed.
        std::vector<double> inv(static_cast<std::size_t>(p));
        for (i64 a = 1; a <= dd; ++a)
          for (i64 b = 1; b <= a; ++b) inv[std::size_t(packed::pos(a, b))] = cx.sc.D[std::size_t((a - 1) * dd + b - 1)];
        scores::add_us_scores(cx.score, cx.wvmap, k, d, gam.data(), inv.data(), r, cx.y);
        return 0;
      }
    }
  } else {
    std::copy(M, M + p, X);
  }
  for (i64 a = 1; a <= dd; ++a) X[packed::pos(a, a)] *= 0.5;
  const i64 r = copies(false);
  int kk = k;
  const int sel = 1;
  return q7vsce(mc, r, d, cx.wvmap, cx.score, st, tm.B, one, tm.s, cx.parmap, cx.strucmap, sel, cx.struc,
                cx.lstruc, cx.nstruc, cx.WK, cx.y, pos, kk, rowval, X, rowcol, cx.nainv, cx.lcainv, cx.ainv,
                cx.llainv, cursor, cx.progress, cx.IFAIL, cx.unit);
}

}  // namespace

int q7vsca(const int& j, const int& nstr, const int& off, const void* /*W*/, const double* WK,
           const int& neqd, const std::int64_t& NDENSE, const std::int64_t& /*nodestart*/,
           const double& /*scale*/, double& S, const int* strec, const int& lstruc,
           const std::int64_t* smap, const std::int64_t* pmap, const int& aux, double* rowval,
           int* rowcol, const int& /*nainv*/, int* cursor, const std::int64_t& o,
           velmor::Int32Slots pairs, const int* lcainv, const double* ainv, const int* llainv,
           int& IFAIL, const int& /*progress*/, const int& /*unit*/) {
  S = 0.0;
  auto fail = [&]() {
    if (IFAIL == 0) q7vflt(IFAIL, kFaultScoreRoom);
    return 1;
  };
  if (nstr < 1 || nstr > kMaxProductStructures || j < 1 || j > nstr) return fail();
  const Product P{strec, lstruc, smap, nstr};
  Odometer od;
  od.lay_out(P);
  const InverseRows C(WK, NDENSE, pairs, o, neqd);
  const int jj = j - 1;
  for (i64 r = 1; r <= od.N; ++r) {
    for (int m = nstr - 1; m >= 0; --m) {
      od.lev[m] = od.lev[m] % P.dim(m) + 1;
      const std::int64_t* triple = m == jj ? pmap + 3 : P.inverse(m);
      const int deriv = m == jj ? -aux : 0;
      if (fetch_row(P, od, m, triple, deriv, WK, rowval, rowcol, cursor, lcainv, ainv, llainv, IFAIL) != 0)
        return fail();
      if (od.lev[m] != 1) break;
    }
    const int count = product_row(P, od, -1, rowval, rowcol);
    const i64 er = i64(off) + 1 + r;
    for (int q = 0; q < count; ++q) {
      const i64 c = rowcol[q];
      if (c > r) break;
      const double x = C.at(er, i64(off) + 1 + c, IFAIL);
      S += (c < r ? 1.0 : 0.5) * rowval[q] * x;
    }
  }
  return 0;
}

int q7vscb(const int& j, const int& nstr, const int& off, double* W, const double* WK,
           const int& neqd, const std::int64_t& NDENSE, const std::int64_t& /*nodestart*/,
           const double& /*scale*/, const int* strec, const int& lstruc, const std::int64_t* smap,
           double* rowval, int* rowcol, const int& /*nainv*/, int* cursor, const std::int64_t& o,
           velmor::Int32Slots pairs, const int* lcainv, const double* ainv, const int* llainv,
           velmor::Int32Slots wvmap, int& IFAIL, const int& progress, const int& unit) {
  const int dj = j >= 1 && j <= nstr && nstr <= kMaxProductStructures ? strec[i64(j - 1) * lstruc] : 0;
  auto fail = [&]() {
    if (IFAIL == 0) q7vflt(IFAIL, kGScoreFoldFault + dj);
    return 1;
  };
  if (nstr < 1 || nstr > kMaxProductStructures || j < 1 || j > nstr || dj < 1) return fail();
  const Product P{strec, lstruc, smap, nstr};
  Odometer od;
  od.lay_out(P);
  const int jj = j - 1;
  i64 nL = 1, nR = 1;
  for (int m = 0; m < nstr; ++m) {
    if (m < jj) nL *= P.dim(m);
    if (m > jj) nR *= P.dim(m);
  }
  const i64 p = packed::size(dj);
  std::fill(W, W + p, 0.0);
  const bool diagonal_only = P.rec(jj)[2] == 8;
  const int map_at_entry = store::Pairs(wvmap).first(1);
  const InverseRows C(WK, NDENSE, pairs, o, neqd);
  // Equation of level l of the other structures and level a of j.
  auto eq = [&](i64 l, i64 a) {
    const i64 lb = (l - 1) / nR, la = (l - 1) % nR + 1;
    return i64(off) + 1 + (lb * dj + a - 1) * nR + la;
  };
  const i64 NO = nL * nR;
  for (i64 l = 1; l <= NO; ++l) {
    for (int m = nstr - 1; m >= 0; --m) {
      if (m == jj) continue;
      od.lev[m] = od.lev[m] % P.dim(m) + 1;
      if (fetch_row(P, od, m, P.inverse(m), 0, WK, rowval, rowcol, cursor, lcainv, ainv, llainv, IFAIL) != 0)
        return fail();
      if (store::Pairs(wvmap).first(1) != map_at_entry) {
        q7verror("Workspace overflow in Q7VSCB", 3);
        return fail();
      }
      if (od.lev[m] != 1) break;
    }
    const int count = product_row(P, od, jj, rowval, rowcol);
    for (int q = 0; q < count; ++q) {
      const i64 l2 = rowcol[q];
      if (l2 > l) break;
      const double w = rowval[q];
      if (w == 0.0) continue;
      for (i64 a = 1; a <= dj; ++a) {
        const i64 ea = eq(l, a);
        if (l2 < l) {
          for (i64 b = 1; b <= dj; ++b) {
            if (diagonal_only && b != a) continue;
            const double v = w * C.at(ea, eq(l2, b), IFAIL);
            W[packed::sym_pos(a, b)] += a == b ? 2.0 * v : v;
          }
        } else {
          for (i64 b = 1; b <= a; ++b) {
            if (diagonal_only && b != a) continue;
            W[packed::pos(a, b)] += w * C.at(ea, eq(l, b), IFAIL);
          }
        }
      }
    }
  }
  if (progress & 1) {
    const int np = static_cast<int>(std::min<i64>(p, 0x7fffffff));
    q7vplt(" ex Q7VSCB", W, np, unit, 10);
  }
  return 0;
}

bool xfa_zero_psi(const int* rec, const double* gamma) {
  if (rec[2] != kXfaCode) return false;
  if (rec[6] > 0) return true;
  const int p = rec[0] - rec[5];
  if (rec[3] < 1) return false;
  for (int i = 0; i < p; ++i)
    if (gamma[rec[3] - 1 + i] == 0.0) return true;
  return false;
}

int q7vscg(double* W, velmor::Int32Slots wvmap, double* score, const int& nfact, const int* nlfact,
           const int* submds, const int& submod, const double* gamma, const int* tyfact,
           double* vcoeff, const int& neq, const std::int64_t* parmap,
           const std::int64_t* strucmap, const int* struc, const int& lstruc, const int& nstruc,
           velmor::Int32Slots order, double* WK, const int& neqd, const std::int64_t& NDENSE,
           const std::int64_t& /*nodestart*/, const std::int64_t& o, velmor::Int32Slots pairs,
           const double* y, double* X, const void* /*unused26*/, const std::int64_t& LWK,
           const void* /*unused28*/, const std::int64_t& wroom, const int& nainv, const int* lcainv,
           const double* ainv, const int* llainv, const void* /*unused34*/, const void* /*unused35*/,
           const int& progress, int& IFAIL, const int& unit) {
  Context cx{wvmap, score, gamma, parmap, strucmap, struc, lstruc, nstruc, WK, y, W, X, LWK,
             nainv, lcainv, ainv, llainv, progress, IFAIL, unit, {}, {}, false};
  const double one = 1.0;
  // Closed form of a scaled identity over the n levels from equation off + 2.
  auto scaled_identity = [&](int k, i64 off, i64 n) {
    const double g = gamma[k - 1];
    if (g == 0.0) return;
    double S = 0.0;
    for (i64 e = off + 2; e <= off + n + 1; ++e) S += vcoeff[e - 1];
    scores::add_score(score, wvmap, k, -0.5 * (double(n) - S / g) / g);
  };
  // The zero-psi pieces of XFA structure st scored over the term from
  // equation off + 2: the folded matrix corrected, then the inverse rows of
  // the zero-psi variables rebuilt from the factors'. mode 1: XFA index
  // slowest; q the levels of the other structures; dd its dimension.
  auto xfacalcxy = [&](int st, int mode, i64 q, int dd, i64 off) {
    const int p = dd - field(struc, lstruc, st, 6);
    const double* psi = gamma + field(struc, lstruc, st, 4) - 1;
    const i64 qq = q;
    const int pp = p;
    if (q7vscx(mode, qq, dd, off, W, WK, NDENSE, order, psi, pp, neq, o, pairs, neqd, IFAIL) != 0) {
      if (IFAIL == 0) q7vflt(IFAIL, kGScoreXfaZeroPsi);
      return 1;
    }
    if (progress & 1) {
      const int np = static_cast<int>(std::min<i64>(28, packed::size(dd)));
      q7vplt(" Q7VSCXa", W, np, unit, 8);
    }
    bool any = false;
    for (int i = 1; i <= p; ++i) any = any || psi[i - 1] == 0.0;
    if (!any || neq < off + 2) return 0;
    return q7vscy(mode, qq, dd, off, WK, NDENSE, pairs, o, psi, pp, vcoeff, neq, neqd);
  };
  i64 off = 0;
  for (int i = 1; i <= nfact; ++i) {
    cx.folded_lo = false;
    const int ty = tyfact[i - 1];
    const i64 nl = nlfact[i - 1];
    const bool other_submodel = submds != nullptr && submds[i - 1] > 0 && submds[i - 1] != submod;
    if (ty < 1 || other_submodel) {
      off += nl;
      continue;
    }
    i64 n = nl;
    for (int c = i + 1; c <= nfact && tyfact[c - 1] < 0; ++c) n += nlfact[c - 1];
    if (n <= 0) {
      off += nl;
      continue;
    }
    if (off + n + 1 > neq) return cx.term_fault(i);
    if (ty <= 10000) {
      scaled_identity(ty, off, n);
      off += nl;
      continue;
    }
    const int nstr = ty / 10000, s = ty % 10000;
    if (s < 1 || s + nstr - 1 > nstruc) return cx.term_fault(i);
    i64 N = 1;
    for (int t = s; t < s + nstr; ++t) N *= std::max(0, field(struc, lstruc, t, 1));
    if (N != n) return cx.term_fault(i);
    const int ioff = static_cast<int>(off);
    auto d = [&](int t) { return field(struc, lstruc, t, 1); };
    auto mcode = [&](int t) { return field(struc, lstruc, t, 3); };
    auto f4 = [&](int t) { return field(struc, lstruc, t, 4); };

    int st = 0, mc = 0, dim = 0;
    Term tm;
    tm.i = i;
    tm.s = s;
    tm.N = n;
    if (nstr == 1) {
      const int m0 = mcode(s);
      if (m0 == 0) {
        if (f4(s) < 1) {
          q7verror("Scaling parameter is expected for Identity matrix", 1);
        } else {
          scaled_identity(f4(s), off, n);
        }
        off += nl;
        continue;
      }
      const int mfold = m0 < 0 ? m0 : 0;
      const int nL = 1, nn = m0 < 0 ? d(s) : 1, nR = m0 < 0 ? 1 : d(s);
      if (!cx.sc.fit(std::max(nn, 1), 1)) return q7vflt(IFAIL, fault::kShortOfSpace);
      if (!cx.fold_room(m0 == kUnstructuredCode ? packed::size(d(s)) : 0)) return q7vflt(IFAIL, fault::kShortOfSpace);
      if (q7vscf(mfold, nL, nn, nR, ioff, W, WK, neqd, NDENSE, wroom, one, cx.rec(s), nullptr,
                 strucmap + 6 * i64(s - 1), cx.sc.rowval.data(), cx.sc.rowcol.data(), nainv,
                 cx.sc.cursor.data(), o, pairs, lcainv, ainv, llainv, IFAIL, cx.lo()) != 0)
        return 1;
      st = s;
      if (m0 < 0) {
        mc = 0;
        dim = 1;
        tm.mcA = m0;
      } else {
        mc = m0;
        dim = d(s);
      }
      tm.B = s;
    } else if (nstr == 2 && (f4(s) == 0 || f4(s + 1) == 0)) {
      const int A = (mcode(s + 1) <= 0 && (d(s) < d(s + 1) || mcode(s) > 0)) ? s + 1 : s;
      const int B = A == s ? s + 1 : s;
      st = f4(s) == 0 ? s + 1 : s;
      // A structure of a family with its own forms cannot be scored through
      // the other's model code once it is folded away.
      if (st == A && mcode(A) > 0) return cx.term_fault(i);
      mc = mcode(B);
      dim = d(B);
      tm.A = A;
      tm.B = B;
      tm.mcA = mcode(A) < 0 ? mcode(A) : 0;
      const int nL = A == s ? 1 : d(B), nR = A == s ? d(B) : 1;
      if (!cx.sc.fit(std::max(d(A), 1), 1)) return q7vflt(IFAIL, fault::kShortOfSpace);
      const bool us = mc == kUnstructuredCode && field(struc, lstruc, B, 15) != 2;
      if (!cx.fold_room(us ? packed::size(d(B)) : 0)) return q7vflt(IFAIL, fault::kShortOfSpace);
      if (q7vscf(mcode(A), nL, d(A), nR, ioff, W, WK, neqd, NDENSE, wroom, one, cx.rec(A), nullptr,
                 strucmap + 6 * i64(A - 1), cx.sc.rowval.data(), cx.sc.rowcol.data(), nainv,
                 cx.sc.cursor.data(), o, pairs, lcainv, ainv, llainv, IFAIL, cx.lo()) != 0)
        return 1;
      if (mcode(st) == kXfaCode && xfacalcxy(st, A == s ? 2 : 1, d(A), d(B), off) != 0) return 1;
      if (IFAIL > 0) return 1;
      if (progress & 1) {
        const int np = static_cast<int>(std::min<i64>(packed::size(dim), 0x7fffffff));
        q7vpll(" Q7VSCF-210", W, np, velmor::Int32Slots(), 1, 1, -1, unit, 11);
      }
    } else {
      // The general product path.
      auto general_failure = [&]() {
        q7verror("Failed in New (June 2012) routine calculating Scores", 3);
        q7verror(std::string("Please report this model to ") + kScoreContact, 2);
        return 1;
      };
      if (nstr > kMaxProductStructures) {
        cx.term_fault(i);
        return general_failure();
      }
      int xf = 0;
      for (int t = s; t < s + nstr; ++t) {
        if (mcode(t) < 0) tm.mcA = mcode(t);
        if (xfa_zero_psi(cx.rec(t), gamma)) {
          if (xf != 0) q7verror("Only one XFA term with zero PSIs is permitted", 3);
          xf = t;
          if (t != s && t != s + nstr - 1) q7verror("XFA term with Zero PSIs must be first or last in direct product", 3);
        }
      }
      // The known matrix whose rank deficiency reduces the copies of the others.
      int Y = 0;
      i64 rankY = 0;
      for (int t = s; t < s + nstr; ++t)
        if (mcode(t) < 0) {
          const i64 rk = scores::known_rank(mcode(t), d(t), nainv, lcainv);
          if (rk < d(t)) {
            Y = t;
            rankY = rk;
          }
        }
      i64 sumd = 0;
      for (int t = s; t < s + nstr; ++t) sumd += d(t);
      if (!cx.sc.fit(n + sumd, 1)) return q7vflt(IFAIL, fault::kShortOfSpace);
      for (int jj = 1; jj <= nstr; ++jj) {
        const int t = s + jj - 1;
        const int np = field(struc, lstruc, t, 2);
        if (np == 0) continue;
        const std::int64_t* smap_s = strucmap + 6 * i64(s - 1);
        if (np == 1) {
          const int k = f4(t);
          if (k < 1) continue;
          const int aux = field(struc, lstruc, t, 5) == 0 ? 1 : 0;
          double S = 0.0;
          if (q7vsca(jj, nstr, ioff, W, WK, neqd, NDENSE, 0, one, S, cx.rec(s), lstruc, smap_s,
                     parmap + 6 * i64(k - 1), aux, cx.sc.rowval.data(), cx.sc.rowcol.data(), nainv,
                     cx.sc.cursor.data(), o, pairs, lcainv, ainv, llainv, IFAIL, progress, unit) != 0 ||
              IFAIL > 0)
            return general_failure();
          i64 cp = n / d(t);
          if (xf != 0) cp = ((d(xf) - field(struc, lstruc, xf, 7)) * n / d(xf)) / d(t);
          if (Y != 0 && Y != t) cp = ((n / d(Y)) * rankY) / d(t);
          if (mcode(t) < 0) cp *= scores::known_rank(mcode(t), d(t), nainv, lcainv);
          scores::add_score(score, wvmap, k, S / one - 0.5 * y[k - 1] * double(cp));
          continue;
        }
        if (packed::size(d(t)) > wroom) {
          cx.term_fault(i);
          return general_failure();
        }
        if (q7vscb(jj, nstr, ioff, W, WK, neqd, NDENSE, 0, one, cx.rec(s), lstruc, smap_s, cx.sc.rowval.data(),
                   cx.sc.rowcol.data(), nainv, cx.sc.cursor.data(), o, pairs, lcainv, ainv, llainv, wvmap, IFAIL,
                   progress, unit) != 0 ||
            IFAIL > 0)
          return general_failure();
        Term tg = tm;
        tg.B = t;
        if (f4(t) == 0) {
          cx.term_fault(i);
          return general_failure();
        }
        const int xfa_failed = t == xf ? xfacalcxy(t, jj == 1 ? 1 : 2, n / d(t), d(t), off) : 0;
        if (makescore(cx, tg, t, mcode(t), d(t)) != 0 || IFAIL > 0 || xfa_failed != 0) return general_failure();
      }
      off += nl;
      continue;
    }
    // Common tail of the one- and two-structure paths.
    if (f4(st) == 0) return cx.term_fault(i);
    if (makescore(cx, tm, st, mc, dim) != 0 || IFAIL > 0) return 1;
    off += nl;
  }
  return 0;
}
