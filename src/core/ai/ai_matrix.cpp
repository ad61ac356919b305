// The average-information matrix: the cross-product lists renumbered to
// order positions and absorbed through the factored equations, then the
// inverse elements of the equations.
// Routines: q7vwva.
#include "core/ai/ai_matrix.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/ai/crossproduct_store.h"
#include "core/ai/inverse_elements.h"
#include "core/ai/spill_file.h"
#include "core/base/fault_codes.h"
#include "core/base/messages.h"
#include "core/base/struc_records.h"
#include "core/linalg/node_view.h"
#include "core/linalg/packed.h"

namespace {

using store::Pairs;
using wv::i64;

int raise(int& ifault, int code) { return q7vflt(ifault, code); }

// Adds lambda times the list of equation `from` into the list of equation
// `to`, merging the two key-sorted lists in one walk. New nodes are LX + 1.
// False when the store is full.
bool merge_scaled(const wv::Nodes& xp, i64& LX, const i64& MAXLX, i64 from, i64 to, double lambda) {
  if (xp.key(from) == 0) return true;
  i64 c = to;
  for (i64 s = from; s > 0; s = xp.next(s)) {
    const int key = xp.key(s);
    const double v = lambda * xp.value(s);
    for (;;) {
      if (xp.key(c) == 0) {
        xp.set_key(c, key);
        xp.set_value(c, v);
        break;
      }
      if (xp.key(c) == key) {
        xp.add_value(c, v);
        break;
      }
      if (xp.key(c) > key) {
        xp.copy(++LX, c);
        xp.set(c, key, LX, v);
        if (LX >= MAXLX) return false;
        break;
      }
      if (xp.next(c) == 0) {
        xp.set_next(c, ++LX);
        xp.set(LX, key, 0, v);
        if (LX >= MAXLX) return false;
        c = LX;
        break;
      }
      c = xp.next(c);
    }
  }
  return true;
}

}  // namespace

int q7vwvb(double* nodes, std::int64_t& LX, const std::int64_t& MAXLX, const int& E, const int& A, const int& B,
           const int& mode, const int& k, const double* xfapar, const int& p) {
  const wv::Nodes xp(nodes);
  const i64 d = i64(p) + k;
  const i64 L = mode == 1 ? B : A;
  for (i64 i = 1; i <= p; ++i) {
    if (xfapar[i - 1] != 0.0) continue;
    for (i64 j = 1; j <= L; ++j)
      for (i64 m = 1; m <= k; ++m) {
        const double lambda = xfapar[p + (m - 1) * p + i - 1];
        const i64 src = mode == 1 ? E + (i - 1) * L + j : E + (j - 1) * d + i;
        const i64 dst = mode == 1 ? E + (p + m - 1) * L + j : E + (j - 1) * d + p + m;
        if (!merge_scaled(xp, LX, MAXLX, src, dst, lambda)) return 1;
      }
  }
  return 0;
}

namespace {

// The transfer of the lists of XFA variables with zero specific variance
// onto their factor equations, term by term (lists still by equation).
// Only when the factor row of position NEQ is empty. False after fault 6.
bool xfa_transfer(const store::Nodes& fac, const Pairs& places, const wv::Nodes& xp, i64& LX, const i64& MAXLX,
                  int neqd, int NEQ, int nfact, const int* nlfact, const int* tyfact, const int* struc, int lstruc,
                  const double* gamma, int& ifault) {
  if (NEQ <= neqd || nfact < 1 || !tyfact || !struc || !gamma || !nlfact || lstruc < 7) return true;
  const i64 end = places.second(NEQ);
  if (end < 1 || fac.key(end) != 0) return true;
  auto field = [&](i64 s, int f) { return struc[(s - 1) * lstruc + f - 1]; };
  int E = 1;
  for (int t = 1; t <= nfact; E += nlfact[t - 1], ++t) {
    const int code = tyfact[t - 1];
    if (code < 10000) continue;
    if (MAXLX <= LX) return !q7vshort(ifault, "the AI matrix", LX + 1 - MAXLX, ShortUnit::wv_nodes);
    const int X = code / 10000, s1 = code % 10000;
    if (s1 < 1) continue;
    i64 N = 1;
    for (int s = s1; s < s1 + X; ++s) N *= field(s, 1);
    int s = 0, mode = 0, A = 0, B = 0;
    if (X >= 2 && field(s1, 3) == kXfaCode) {
      s = s1;
      mode = 1;
      A = field(s, 1);
      B = int(N / A);
    } else if (field(s1 + X - 1, 3) == kXfaCode) {
      s = s1 + X - 1;
      mode = 2;
      B = field(s, 1);
      A = int(N / B);
    }
    if (s == 0) continue;
    const int k = field(s, 6), g = field(s, 4), p = field(s, 1) - k;
    if (k < 1 || g < 1 || p < 1) continue;
    if (q7vwvb(xp.words(), LX, MAXLX, E, A, B, mode, k, gamma + g - 1, p) != 0)
      return !q7vshort(ifault, "the AI matrix", std::max<i64>(LX + 1 - MAXLX, i64(A) * B), ShortUnit::wv_nodes);
  }
  return true;
}

// Puts the list of equation order(p) at head p for every position p by
// following the cycles of the order. False (fault 104) when the order is
// not a permutation of 1..NEQ.
bool renumber(const wv::Nodes& xp, const Pairs& ord, int NEQ, int* seen, int& ifault) {
  for (i64 p = 1; p <= NEQ; ++p) seen[p - 1] = 0;
  for (i64 p = 1; p <= NEQ; ++p) {
    const i64 e = ord.second(p);
    if (e < 1 || e > NEQ || seen[e - 1]) return !raise(ifault, wv::kStoreFault);
    seen[e - 1] = 1;
  }
  for (i64 p = 1; p <= NEQ; ++p) seen[p - 1] = 0;
  for (i64 e = 1; e <= NEQ; ++e) {
    if (seen[e - 1] || ord.second(e) == e) continue;
    const std::int32_t key = xp.key(e), next = xp.next(e);
    const double val = xp.value(e);
    i64 j = e;
    for (;;) {
      seen[j - 1] = 1;
      const i64 from = ord.second(j);
      if (from == e) break;
      xp.copy(j, from);
      j = from;
    }
    xp.set(j, key, next, val);
  }
  return true;
}

// What the absorption of the lists reads and the record of TEMPWV last read
// into the spill buffer.
struct Lists {
  wv::Nodes xp;
  i64& LX;
  i64& IFREE;
  i64& NFREE;
  const i64 MAXLX;
  const int NWV, neqd, NEQ;
  velmor::Int32Slots order;
  int& channel;
  int& records;
  double* sv;
  std::int32_t* si;
  double* rv;
  std::int32_t* ri;
  velmor::Int32Slots inv;
  const int NN;
  const bool debug;
  int& ifault;
  i64 cached = 0;        // record in the spill buffer, 0 none
  i64 cached_at = -1;    // writes of the file when it was read

  // The record into the spill buffer, unless it is there and nothing was
  // written since.
  bool read(i64 r) {
    const wv::SpillFile& f = wv::tempwv();
    if (r == cached && f.writes() == cached_at) return true;
    cached = 0;
    if (!f.read_record(r, sv, si)) return false;
    cached = r;
    cached_at = f.writes();
    return true;
  }

  // Adds the moved part of list p into z. False after a fault.
  bool expand_moved(i64 p, i64 eq, double* z) {
    const i64 r = -i64(xp.key(p));
    const i64 s = wv::spill_position(xp.value(p)), n = wv::spill_count(xp.value(p));
    if (channel <= 0 || r > records || s < 1 || s > NN || n < 1 || n > NN - s + 1) {
      if (debug && q7vchan_on(kTraceChannel))
        TraceLine().text("Q7VWVA 562 overflow").I(10, p).I(12, xp.key(p)).G(14, 6, xp.value(p)).I(10, r).I(8, s).put(kTraceChannel);
      return !raise(ifault, wv::kReadBackFault);
    }
    if (!read(r)) return !raise(ifault, wv::kReadBackFault);
    const std::int32_t marker = si[s - 1];
    if (debug && q7vchan_on(kTraceChannel)) {
      if (marker != -eq && marker != -p) {
        TraceLine t;
        t.text("Q7VWVA 554 Error EQN ").I(10, p).I(12, xp.key(p)).I(12, xp.next(p)).G(14, 6, xp.value(p));
        t.I(10, r).I(8, s).I(10, marker).I(10, eq);
        for (i64 q = s + 1; q <= NN; ++q)
          if (si[q - 1] < 0) {
            t.I(8, q);
            break;
          }
        t.put(kTraceChannel);
      }
      if (s + n <= NN && si[s + n - 1] > 0)
        TraceLine().text("WVAerr").I(10, r).I(8, s).I(6, n).I(10, p).I(12, xp.key(p)).I(10, marker).I(10, si[s + n - 1]).put(kTraceChannel);
    }
    z[0] += sv[s - 1];
    for (i64 j = 1; j < n; ++j) {
      const std::int32_t i = si[s - 1 + j];
      if (i < 2 || i > NWV) return !raise(ifault, wv::kReadBackFault);
      z[i - 1] += sv[s - 1 + j];
    }
    return true;
  }

  // List p into z (cleared by the caller); its nodes after the head go back
  // to the free chain and the head is marked consumed. False after a fault.
  bool expand(i64 p, i64 eq, double* z) {
    i64 c = p;
    if (xp.key(p) < 0) {
      if (!expand_moved(p, eq, z)) return false;
      c = xp.next(p);
    }
    const i64 first = xp.next(p);
    i64 last = 0, count = 0;
    int prev = 0;
    for (; c > 0; c = xp.next(c)) {
      if (c > MAXLX) return !raise(ifault, wv::kStoreFault);
      const int i = xp.key(c);
      if (i <= prev || i > NWV) return !raise(ifault, wv::kStoreFault);
      prev = i;
      z[i - 1] += xp.value(c);
      if (c != p) {
        last = c;
        ++count;
      }
    }
    if (c < 0) return !raise(ifault, wv::kStoreFault);
    if (count > 0) {
      xp.set_next(last, IFREE);
      IFREE = first;
      NFREE += count;
    }
    xp.set_next(p, -1);
    return true;
  }

  // scale * z into list k in place when the list holds a node for every
  // variate, keys 1..NWV in turn, and the store is not near its end (where
  // q7vwvv would spill first): the additions q7vwvv makes to such a list,
  // without its searches. False when the list is of another form (nothing
  // is changed then).
  static constexpr int kInPlaceVariates = 8;
  bool add_in_place(int k, double scale, const double* z) {
    if (NWV < 1 || NWV > kInPlaceVariates || k < 1 || k > MAXLX || LX > MAXLX) return false;
    if (LX > MAXLX - 2 * i64(NWV) && NFREE < NWV) return false;
    i64 at[kInPlaceVariates];
    i64 c = k;
    for (int i = 1; i <= NWV; ++i) {
      if (c < 1 || c > MAXLX || xp.key(c) != i) return false;
      at[i - 1] = c;
      c = xp.next(c);
    }
    if (std::fabs(scale) < wv::kNegligible) return true;
    for (int i = 1; i <= NWV; ++i) {
      const double e = z[i - 1] * scale;
      if (std::fabs(e) <= wv::kNegligible) continue;
      xp.add_value(at[i - 1], e);
    }
    return true;
  }

  // scale * z into list t (a position). False after a fault, 6 when the
  // store has no room.
  bool add(i64 t, double scale, const double* z) {
    const int list = int(t);
    if (add_in_place(list, scale, z)) return true;
    if (q7vwvv(xp.words(), LX, IFREE, NFREE, MAXLX, list, scale, z, NWV, neqd, NEQ, order, 1, channel, records,
               sv, si, rv, ri, inv, NN, 0, ifault) != 0)
      return false;
    if (NFREE < 0) return !q7vshort(ifault, "the AI matrix", NWV, ShortUnit::wv_nodes);
    return true;
  }
};


// Values on the trace channel after a label, ten to a line.
void trace_values(int unit, const char* label, const double* x, i64 n) {
  if (!q7vchan_on(unit)) return;
  TraceLine t;
  t.text(label);
  for (i64 k = 0; k < n; ++k) {
    if (k > 0 && k % 10 == 0) t.put(unit);
    t.G(14, 6, x[k]);
  }
  t.put(unit);
}

// The dense-block output of the extended matrix: the inverse of the AI
// matrix (rows 1..n) joined with the response row n+1 (zero) and the factor
// rows n+p of the dense positions p = 2..F, whose working-variate part is
// the whole absorbed list of p (saved, F-1 rows of n) over the pivot d_p.
// Its dense block goes to out (packed, order F); column 1 is the absorbed
// column-1 element. M lies in the free top words of the cross-product
// store, room_words of them: S = (n+F)(n+F+1)/2 words, or false (no room).
bool extended_dense_output(double* out, const double* value, velmor::Int32Slots order, double* top,
                           i64 room_words, int n, int F, const double* AveInfm, const double* saved,
                           double* w, bool dbg, int unit) {
  const i64 N = i64(n) + F, S = packed::size(N);
  if (S > room_words) return false;
  double* base = top + room_words - S;
  const packed::Packed M(base);
  const Pairs ord(order);
  const i64 NDENSE = packed::size(F);
  std::fill(out, out + NDENSE, 0.0);
  std::copy(AveInfm, AveInfm + packed::size(n), base);
  std::fill(base + packed::row_start(n + 1), base + S, 0.0);
  for (i64 p = 2; p <= F; ++p) {
    const double d = value[packed::pos(p, p)];
    // A position with a singular mark took no part in the absorption of the
    // lists; its row stays zero as for a small pivot.
    if (!(d > 1e-10) || ord.first(ord.second(p)) < 0) continue;
    const packed::Row r = M.row(n + p);
    for (i64 k = 1; k <= n; ++k) r[k] = saved[(p - 2) * n + k - 1] / d;
    for (i64 t = 2; t < p; ++t) r[n + t] = value[packed::pos(p, t)] / d;
    r[n + p] = 1.0 / d;
    if (dbg && n + p < 10) trace_values(unit, " AIi ", &r[1], n + p);
  }
  // Reverse factorization of the AI block; a parameter whose pivot is small
  // against its own diagonal drops out.
  for (i64 k = n; k >= 2; --k) {
    const double tol = std::max(1e-8 * AveInfm[packed::pos(k, k)], 1e-12);
    const packed::Row rk = M.row(k);
    const double piv = rk[k];
    if (!(piv >= tol)) {
      std::fill(&rk[1], &rk[1] + k, 0.0);
      continue;
    }
    for (i64 j = 1; j < k; ++j) w[j - 1] = rk[j] / piv;
    for (i64 i = 1; i < k; ++i) {
      const double a = rk[i];
      if (a != 0.0) packed::sub_scaled(&M.row(i)[1], w, a, i);
    }
    for (i64 j = 1; j < k; ++j) rk[j] = w[j - 1];
    rk[k] = 1.0 / piv;
  }
  if (n >= 1) M.at(1, 1) = M.at(1, 1) > 1e-12 ? 1.0 / M.at(1, 1) : 0.0;
  // Inverse from the factor, one row at a time on the inverted leading
  // block: v = Minv l, M(i, i) += l'v, row i := -v.
  for (i64 i = 2; i <= N; ++i) {
    const packed::Row ri = M.row(i);
    for (i64 j = 1; j < i; ++j) {
      w[j - 1] = ri[j];
      ri[j] = 0.0;
    }
    for (i64 k = 1; k < i; ++k) {
      const double lk = w[k - 1];
      const packed::Row rk = M.row(k);
      double s = 0.0;
      for (i64 j = 1; j < k; ++j) s += rk[j] * w[j - 1];
      ri[k] += s + rk[k] * lk;
      if (lk != 0.0) packed::add_scaled(&ri[1], &rk[1], lk, k - 1);
    }
    double q = 0.0;
    for (i64 j = 1; j < i; ++j) {
      q += w[j - 1] * ri[j];
      ri[j] = -ri[j];
    }
    ri[i] += q;
    if (dbg && i <= 9) trace_values(unit, " AIi ", &ri[1], i);
  }
  for (i64 p = 1; p <= F; ++p) {
    out[packed::pos(p, 1)] = value[packed::pos(p, 1)];
    for (i64 t = 2; t <= p; ++t) out[packed::pos(p, t)] = M.at(n + p, n + t);
  }
  if (dbg) {
    for (i64 i = 1; i <= N; ++i) trace_values(unit, " AIi ", &M.row(i)[1], i);
    for (i64 p = 1; p <= F; ++p) trace_values(unit, " AIi ", out + packed::row_start(p), p);
  }
  return true;
}

}  // namespace

void q7vwva(double* ainv, int& dense_output, double* value, velmor::Int32Slots pairs, double* nodes,
            i64& LX, i64& IFREE, i64& NFREE, const i64& MAXLX, const int& NWV, double* AveInfm,
            double* /*extended*/, const void* /*unused*/, i64& LXSSP, const int& neqd, const int& NDENSE,
            const int& NEQ, velmor::Int32Slots order, const int& NOFF, double* dense, int* posflags,
            double* vcoeff, const int& nfact, const int* nlfact, const void* /*nstruc*/, const int* struc,
            const int& lstruc, const int* tyfact, const double* gamma, int& channel, int& records,
            double* spill_values, std::int32_t* spill_indices, double* read_values,
            std::int32_t* read_indices, velmor::Int32Slots inverse_order, const int& NN, const int& nswap,
            const int& debug, int& ifault, const int& unit) {
  const bool dbg = (debug & 1) != 0;
  const store::Nodes fac(value + NDENSE, pairs);
  const Pairs places = Pairs(pairs) + NOFF;
  const Pairs ord(order);
  const wv::Nodes xp(nodes);

  if (!xfa_transfer(fac, places, xp, LX, MAXLX, neqd, NEQ, nfact, nlfact, tyfact, struc, lstruc, gamma, ifault))
    return;
  if (!renumber(xp, ord, NEQ, posflags, ifault)) return;
  if (dbg && q7vchan_on(unit)) TraceLine().text("WVA 50 done").I(10, NEQ).I(12, LX).I(12, MAXLX).put(unit);

  Lists ls{xp, LX, IFREE, NFREE, MAXLX, NWV, neqd, NEQ, order, channel, records, spill_values, spill_indices,
           read_values, read_indices, inverse_order, NN, dbg, ifault};
  double* z = dense;
  // The absorbed lists of the dense positions 2..neqd, kept whole for the
  // dense-block output.
  std::vector<double> saved;
  if (dense_output > 0 && neqd > 1) saved.assign(std::size_t(neqd - 1) * std::size_t(NWV), 0.0);
  for (i64 p = NEQ; p >= 2; --p) {
    const i64 eq = ord.second(p);
    if (ord.first(eq) < 0 || xp.key(p) == 0) continue;
    for (int i = 0; i < NWV; ++i) z[i] = 0.0;
    if (!ls.expand(p, eq, z)) return;
    if (!saved.empty() && p <= neqd) std::copy(z, z + NWV, saved.begin() + (p - 2) * NWV);

    // AveInfm -= D z z', and z becomes D z.
    const double D = vcoeff[p - 1];
    for (i64 u = 1; u <= NWV; ++u) {
      const double w = z[u - 1];
      if (w == 0.0) continue;
      z[u - 1] = D * w;
      packed::sub_scaled(AveInfm + packed::row_start(u), z, w, u);
    }

    // D z into the lists of the positions eliminated later, through the
    // factor row of p.
    if (p > neqd) {
      const i64 top = places.second(p), bottom = places.second(p - 1);
      if (top <= bottom || fac.key(top) == 0) continue;
      for (i64 m = top; m >= bottom + 2; --m) {
        const i64 t = fac.key(m);
        if (t < 1 || t >= p) {
          if (t == 0 && q7vchan_on(kTraceChannel))
            TraceLine().text("aiwva WVA line 631 calling VWVV ").I(12, m).I(12, top).put(kTraceChannel);
          if (dbg && t > MAXLX && q7vchan_on(kTraceChannel))
            TraceLine().text(" DO 135 WVA").I(12, m).I(12, bottom).I(12, top).I(12, t).I(10, p).put(kTraceChannel);
          raise(ifault, wv::kStoreFault);
          return;
        }
        const double c = fac.value(m);
        if (c != 0.0 && !ls.add(t, -c, z)) return;
      }
    } else {
      for (i64 t = 2; t < p; ++t) {
        const double c = value[packed::pos(p, t)];
        if (c != 0.0 && !ls.add(t, -c, z)) return;
      }
    }
  }

  if (dense_output > 0 && !ainv) {
    raise(ifault, fault::kBadPosition);
    return;
  }
  if (dense_output > 0) {
    // M takes the words above the last node of the cross-product store.
    const i64 room = 2 * (MAXLX - LX);
    if (!extended_dense_output(ainv + (dense_output - 1), value, order, nodes + 2 * LX, room, NWV, neqd, AveInfm,
                               saved.data(), dense, dbg, unit)) {
      dense_output = 0;
      q7verror(" No room for the dense block of the extended matrix: it is not formed", 2);
    }
  }
  if (dbg) q7vtme(0, " AI formed");
  absorbed_inverse(value, pairs, LXSSP, neqd, NDENSE, NEQ, order, NOFF, vcoeff, dense, posflags, nswap, debug,
                   ifault, unit);
}
