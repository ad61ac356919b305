// Minimum-fill ordering, variant B.
// Routines: q7veorb, order_equations.
//
// The sparse equations are eliminated symbolically on row lists, one pivot
// at a time, and the elimination sequence is recorded in EQPOS. Positions
// fall into four ranges:
//   neqd+1 .. NEBOT-1   the low end: equations eliminated last, dropped rows;
//   NEBOT  .. NEMID     the rows still active;
//   NEMID+1 .. NETOP    group followers parked above the active range;
//   NETOP+1 .. NEQ      rows already taken (the highest is eliminated first).
// A user interrupt, asked for as pivots are taken, stops the ordering with
// the interrupt fault in IFAIL.

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "core/base/control_slots.h"
#include "core/base/interrupt.h"
#include "core/base/messages.h"
#include "core/base/struc_records.h"
#include "core/order/order.h"
#include "core/order/order_frame.h"
#include "core/order/row_lists.h"

using eqorder::RowNodes;
using eqorder::swap_positions;
using store::Pairs;


namespace eqorder {

// ---------------------------------------------------------------------------
// Phase 1: terms with an extended factor-analytic structure.
// ---------------------------------------------------------------------------
bool OrderB::term_scan() {
  int s = 1;
  for (int i = 0; i < nterms_ && termeqs_ && termstruc_; ++i) {
    const int N = termeqs_[i];
    const int sc = termstruc_[i];
    if (sc > 20000 && struc_ && lstruc_ >= 6 && xfa_.size() < xfa_cap_) {
      const int count = sc / 10000, firstrec = sc % 10000, lastrec = firstrec + count - 1;
      if (firstrec >= 1 && lastrec <= nstruc_) {
        int rec = 0;
        bool first = false;
        if (field(struc_, lstruc_, firstrec, 3) == 15) {
          rec = firstrec;
          first = true;
        } else if (field(struc_, lstruc_, lastrec, 3) == 15) {
          rec = lastrec;
        }
        const int d = rec ? field(struc_, lstruc_, rec, 1) : 0;
        if (rec && d > 0) {
          const int k = field(struc_, lstruc_, rec, 6);
          xfa_.push_back({first, s, N, d, N / d, k});
        }
      }
    }
    if (N > 0) s += N;
  }
  if (tracing19())
    for (const XfaTerm& x : xfa_)
      TraceLine().text("EOR ").I(8, x.first ? -x.s : x.s).I(8, x.first ? x.d : x.n).I(8, x.first ? x.n : x.d)
          .I(8, x.k).put(kTraceChannel);
  return true;
}

// ---------------------------------------------------------------------------
// Phase 2: initial placement and the equations eliminated last.
// ---------------------------------------------------------------------------
bool OrderB::initial_placement() {
  if (trace_) TraceLine().text("EOR ").I(6, c_).I(8, neqd_).I(8, neqd_).put(unit_);
  for (int e = 1; e <= neqd_; ++e) {
    E_.set_first(e, e);
    E_.set_second(e, e);
    W_.set_first(e, 0);
    W_.set_second(e, e - neqd_);
  }
  for (int e = 1; e <= NEQ_; ++e) {
    Z_.set_first(e, 1);
    Z_.set_second(e, 0);
  }
  {
    int s = 1;
    for (int i = 0; i < nterms_ && termeqs_; ++i) {
      const int N = termeqs_[i];
      if (N <= 0) continue;
      for (int e = s + 1; e <= s + N && e <= NEQ_; ++e) Z_.set_first(e, N);
      s += N;
    }
  }
  int lo = neqd_, hi = NEQ_ + 1;
  for (int e = neqd_ + 1; e <= NEQ_; ++e) {
    const int h = head(e);
    const bool none = S_.key(h) < 1 || S_.next(h) < 1;
    const int p = none ? --hi : ++lo;
    E_.set_first(e, p);
    E_.set_second(p, e);
    W_.set_first(e, 0);
    W_.set_second(e, e - neqd_);
  }
  top_ = lo;

  NEBOT_ = neqd_ + 1;
  if (neqhigh_ > 0 && eqhigh_) {
    if (trace_)
      TraceLine().text(" Notice: ").I(8, neqhigh_).text(" sparse equations explicitly absorbed LAST").put(unit_);
    for (int i = 0; i < neqhigh_; ++i) {
      const int e = eqhigh_[i];
      if (!is_sparse(e)) continue;  // not a sparse equation: nothing to place
      const int p = E_.first(e);
      if (p >= top_ || p < NEBOT_) continue;  // at or above top, or listed twice
      if (p > NEBOT_) swap_positions(E_, p, NEBOT_);
      ++NEBOT_;
    }
  }
  if (c_ < 0) return false;

  // The rows without off-diagonal entries: first equation lowest.
  for (int a = top_ + 1, b = NEQ_; a < b; ++a, --b) swap_positions(E_, a, b);
  return true;
}

// ---------------------------------------------------------------------------
// Phase 3: the row lists, each row's whole symmetric pattern.
// ---------------------------------------------------------------------------
// 0 done; 1 a row of the store is broken; 2 the lists do not fit.
int OrderB::build_rows() {
  const int lx0 = LX_;
  // Check the store's rows and count the nodes the upper parts need.
  long long extra = 1;
  for (int e = neqd_ + 1; e <= NEQ_; ++e) {
    int n = head(e);
    if (S_.key(n) < 1 || S_.next(n) < 1) continue;
    int steps = 0;
    while (n > 0) {
      if (n > lx0 || ++steps > lx0) return 1;
      const int c = S_.key(n);
      if (c > e) break;
      if (c > neqd_ && c < e) ++extra;
      n = S_.next(n);
    }
  }
  if (lx0 + extra > MAXLX_) return 2;

  for (int k = 1; k <= lx0; ++k) {
    L_.set(k, S_.key(k), S_.next(k));
    if (S_.next(k) == 0 && is_sparse(S_.key(k))) W_.set_second(S_.key(k), k);
  }
  freehead_ = ++LX_;
  L_.set(freehead_, 0, 0);

  int emptied = 0, single = 0;
  for (int e = NEQ_; e > neqd_; --e) {
    const int h = head(e);
    if (L_.key(h) == 0) {
      const int anchor = W_.second(e);
      int t = L_.next(h);
      if (t > 0) {
        const int first = t;
        while (t != anchor && L_.next(t) > 0) t = L_.next(t);
        L_.release_chain(first, t, freehead_);
      }
      L_.set(h, 0, 0);
      W_.set_first(e, 1);
      ++emptied;
      continue;
    }
    if (L_.next(h) == -1) {
      W_.set_first(e, W_.first(e) + 1);
      ++single;
      continue;
    }
    if (L_.key(h) < 1 || L_.next(h) < 1) {
      W_.set_first(e, W_.first(e) + 1);
      continue;
    }
    for (int n = h; n > 0; n = L_.next(n)) {
      const int c = L_.key(n);
      if (c > e) break;
      if (c < 1) continue;
      if (c <= neqd_) {
        W_.set_first(c, W_.first(c) + 1);
        W_.set_first(e, W_.first(e) + 1);
      } else if (c == e) {
        W_.set_first(e, W_.first(e) + 1);
      } else {
        const int anchor = W_.second(c);
        const int nw = ++LX_;
        L_.set(nw, e, L_.next(anchor));
        L_.set_next(anchor, nw);
        W_.set_first(c, W_.first(c) + 1);
        W_.set_first(e, W_.first(e) + 1);
      }
    }
  }
  rows_emptied_ = emptied;
  rows_single_ = single;
  if (trace_) TraceLine().I(8, emptied).I(8, single).text(" rows emptied, rows with only their diagonal").put(unit_);

  for (int e = 1; e <= NEQ_; ++e) {
    M_.set_first(e, 0);
    M_.set_second(e, 0);
  }
  if (trace_) {
    TraceLine t;
    t.text("Q7Veor row lists built ").I(8, neqd_).I(8, NEQ_).I(10, MAXLX_).I(10, LX_);
    for (int k = 28; k <= 39; ++k) t.I(6, slot(k));
    t.I(2, 0).I(2, 0).I(2, 0).put(unit_);
  }
  return load_rows() ? 0 : 1;
}

// Copies every sparse row's list into the key runs and counts the free
// chain. False when a list or the chain does not end.
bool OrderB::load_rows() {
  rows_.reset(NEQ_ - neqd_);
  for (int e = neqd_ + 1; e <= NEQ_; ++e) {
    out_.clear();
    for (int n = head(e); n > 0; n = L_.next(n)) {
      if (n > LX_ || static_cast<int>(out_.size()) >= LX_) return false;
      out_.push_back(L_.key(n));
    }
    rows_.assign(head(e), out_.data(), static_cast<int>(out_.size()));
  }
  nodes_.free = 1;
  for (int n = freehead_; L_.next(n) != 0; n = L_.next(n))
    if (n < 1 || n > LX_ || ++nodes_.free > LX_) return false;
  return true;
}

// Absorbs the pivot at position q with NETOP as the top of the active
// range: q7veabb on the key runs, with the same keys, lengths, gather list
// and node counts.
int OrderB::absorb(int q, int DEC, int parked, int NETOP) {
  // 1. The pivot goes to position NETOP.
  const int piv = E_.second(q);
  swap_positions(E_, q, NETOP);

  // 2. Nothing but the diagonal.
  if (W_.first(piv) <= 1) return 0;

  auto active = [&](int c) {
    if (c < 1 || c > NEQ_) return false;
    const int p = E_.first(c);
    return p <= neqd_ || (p >= NEBOT_ && p <= NEMID_);
  };

  // 3. Gather the active columns into IW(2,1..count).
  const int hp = head(piv);
  const int* pk = rows_.keys(hp);
  const int pn = rows_.size(hp);
  const bool explicit_row = rows_.first(hp) > 0;
  int count = 0;
  gcols_.clear();
  gwts_.clear();
  auto gather = [&](int c) {
    if (count >= NEQ_) return;  // a row holds each column once
    W_.set_second(++count, c);
    gcols_.push_back(c);
    gwts_.push_back(1 + std::max(0, Z_.second(c)));
    if (E_.first(c) > neqd_) W_.set_first(c, W_.first(c) - DEC);
  };
  if (explicit_row) {
    for (int i = 0; i < pn; ++i)
      if (active(pk[i])) gather(pk[i]);
  } else {
    int i = 0;
    for (int j = 1; j <= NEQ_; ++j) {
      while (i + 1 < pn && -pk[i] < j) ++i;
      if (pn > 0 && -pk[i] == j) continue;
      if (active(j)) gather(j);
    }
  }
  if (unit_ == 119 && NEQ_ < 30000 && count > 2) {
    TraceLine line;
    line.text("DG");
    for (int k = 2; k <= std::min(count, 16); ++k) line.I(7, W_.second(k));
    line.put(kTraceChannel);
  }

  // 4. Costs cached for the gathered rows are stale.
  if (explicit_row)
    for (const int c : gcols_)
      if (c > count) W_.set_second(c, 0);

  // 5. The pivot's row is no longer needed.
  nodes_.release(pn);
  rows_.clear(hp);

  // 6. Room for the fill of one neighbour at a time.
  if (static_cast<long long>(count) + LX_ >= MAXLX_) return 1;

  // 7. Merge the gathered columns into every sparse neighbour row.
  bool open_listed = false, open_sorted = false;
  for (int k = 0; k < count; ++k) {
    const int c = gcols_[k];
    if (c <= neqd_) continue;
    const int hc = head(c);
    if (k + 1 < count && gcols_[k + 1] > neqd_) rows_.prefetch(head(gcols_[k + 1]));
    if (2 * static_cast<long long>(W_.first(c)) > static_cast<long long>(NETOP) + parked && rows_.first(hc) > 0) {
      // Rewrite row c in complement form over the positions that can still
      // take part: below NETOP, and dense or from NEBOT on. Its first node
      // stays; every further node is a new one.
      const int* ok = rows_.keys(hc);
      const int on = rows_.size(hc);
      int oi = 0;
      auto absent = [&](int j) {
        while (ok[oi] < j && oi + 1 < on) ++oi;
        return ok[oi] != j;
      };
      out_.clear();
      auto record = [&](int key) {
        if (!out_.empty()) {
          if (LX_ >= MAXLX_) return false;
          ++LX_;
        }
        out_.push_back(key);
        return true;
      };
      if (!open_listed) {
        open_listed = true;
        open_sorted = eqorder::open_equations(E_, neqd_, NEBOT_, NETOP, NEQ_, open_eqs_);
      }
      if (open_sorted) {
        for (const int j : open_eqs_)
          if (absent(j) && !record(-j)) return 1;
      } else {
        for (int j = 1; j <= NEQ_; ++j) {
          if (!absent(j)) continue;
          const int p = E_.first(j);
          if (p < NETOP && (p <= neqd_ || p >= NEBOT_))
            if (!record(-j)) return 1;
        }
      }
      if (!record(-(NEQ_ + 1))) return 1;
      nodes_.release(on - 1);
      rows_.assign(hc, out_.data(), static_cast<int>(out_.size()));
    }
    if (static_cast<long long>(count) + LX_ >= MAXLX_) return 1;
    int rowlen = W_.first(c);
    const int r = merge_row(hc, piv, rowlen);
    W_.set_first(c, rowlen);
    if (r != 0) return 1;
  }

  // 8 to 10. The neighbour hint and the stale costs.
  if (hint_) eqorder::after_gather(W_, M_, count, neqd_, NEQ_);
  return 0;
}

// Merges the gathered columns into row h for pivot K: q7vellb on the key
// runs. An explicit row becomes the union without K; the new columns take
// nodes in ascending order, and K's node is given back where the merge
// passes it, or holds the first column beyond it when K ends the row.
int OrderB::merge_row(int h, int K, int& rowlen) {
  const int m = rows_.size(h);
  const int count = static_cast<int>(gcols_.size());
  if (rows_.first(h) <= 0) {
    // Complement row: each merged column listed as absent becomes present.
    int* R = rows_.keys(h);
    int i = 0, kept = 0, fault = 0;
    long long removed = 0;
    if (m > 0 && -R[m - 1] > NEQ_) {
      // The closing entry is in place: it stops every scan, as the merged
      // columns are at most NEQ, so the scans need no bound. Nothing moves
      // before the first removal.
      int k = 0;
      for (; k < count; ++k) {
        const int s = gcols_[k];
        while (-R[i] < s) ++i;
        if (-R[i] == s) break;
      }
      kept = i;
      for (; k < count; ++k) {
        const int s = gcols_[k];
        while (-R[i] < s) R[kept++] = R[i++];
        if (-R[i] == s) {
          ++i;
          ++removed;
          rowlen += gwts_[k];
        }
      }
      if (kept < i) std::copy(R + i, R + m, R + kept);
      rows_.truncate(h, kept + (m - i));
      nodes_.release(removed);
      return 0;
    }
    for (int k = 0; k < count && !fault; ++k) {
      const int s = gcols_[k];
      while (-R[i] < s) {
        if (i + 1 >= m) {
          fault = 1;
          break;
        }
        if (kept != i) R[kept] = R[i];  // nothing moves before the first removal
        ++kept;
        ++i;
      }
      if (fault) break;
      if (-R[i] == s) {
        if (i + 1 >= m) {  // the closing entry is missing
          fault = 1;
          break;
        }
        ++i;
        ++removed;
        rowlen += gwts_[k];
      }
    }
    if (kept < i) std::copy(R + i, R + m, R + kept);
    rows_.truncate(h, kept + (m - i));
    nodes_.release(removed);
    if (fault) IFAIL_ = eqorder::kBrokenList;
    return fault;
  }

  // Only the keys up to the last merged column or K change. Up to the
  // first new column the merge writes the row in place (K's removal only
  // moves keys down), from there on into out_; plain pointers held in
  // registers.
  int* const row = rows_.keys(h);
  const int lim = count > 0 ? std::max(gcols_[count - 1], K) : K;
  const int t = static_cast<int>(std::upper_bound(row, row + m, lim) - row);
  const int* r = row;
  const int* const re = row + t;
  if (out_.size() < static_cast<std::size_t>(t) + count) out_.resize(static_cast<std::size_t>(t) + count);
  const int* const cols = gcols_.data();
  const int* const wts = gwts_.data();
  const bool k_last = row[m - 1] == K;
  const bool keep_k = count == 0 && m == 1;  // a lone K with nothing merged stays
  bool has_k = false;
  int add = 0;
  long long below = 0, above = 0;  // new columns below and above K
  int* o = row;
  // The row's keys below s go out, K left out.
  auto pass_below = [&](int s) {
    while (r < re && *r < s) {
      const int v = *r++;
      *o = v;
      o += v != K;
      has_k |= v == K;
    }
  };
  // Up to the first new column; the cursor over the columns and the
  // flag are kept local so that they stay in registers.
  const int* c = cols;
  const int* const ce = cols + count;
  {
    bool hk = false;
    for (; c < ce; ++c) {
      const int s = *c;
      while (r < re && *r < s) {
        const int v = *r++;
        *o = v;
        o += v != K;
        hk |= v == K;
      }
      if (r < re && *r == s) {
        *o++ = *r++;
        continue;
      }
      break;
    }
    has_k = hk;
  }
  int k = static_cast<int>(c - cols);
  const int in_place = static_cast<int>(o - row);
  const bool fresh = k < count;
  int* const o0 = out_.data();
  if (fresh) o = o0;
  for (; k < count; ++k) {
    const int s = cols[k];
    pass_below(s);
    if (r < re && *r == s) {
      ++r;
    } else {
      add += wts[k];
      ++(s < K ? below : above);
    }
    *o++ = s;
  }
  for (; r < re; ++r) {
    const int v = *r;
    *o = v;
    o += v != K || keep_k;
    has_k |= v == K && !keep_k;
  }
  rowlen += add;
  if (!has_k) {
    nodes_.take(below + above);
  } else if (k_last && above > 0) {
    nodes_.take(below + above - 1);
  } else {
    nodes_.take(below);
    nodes_.release(1);
    nodes_.take(above);
  }
  if (fresh)
    rows_.replace(h, in_place, t, o0, static_cast<int>(o - o0));
  else
    rows_.replace(h, static_cast<int>(o - row), t, nullptr, 0);  // the merged keys stand in place
  return 0;
}

// Drops the pivot at position q: q7vedrb on the key runs.
void OrderB::drop_row(int q, int DEC) {
  const int piv = E_.second(q);
  swap_positions(E_, q, NEBOT_);
  ++NEBOT_;
  if (W_.first(piv) <= 1) return;
  for (int p = E_.first(piv) + 1; p <= NEMID_; ++p) {
    const int e = E_.second(p);
    const int h = head(e);
    if (h < 1 || rows_.first(h) <= 0) continue;  // complement rows keep the entry
    const int* k = rows_.keys(h);
    const int n = rows_.size(h);
    const int i = static_cast<int>(std::lower_bound(k, k + n, piv) - k);
    if (i >= n || k[i] != piv) continue;
    W_.set_first(e, W_.first(e) - DEC);
    if (i > 0 || n > 1) {
      rows_.erase(h, i);
      nodes_.release(1);
    }
  }
}

// ---------------------------------------------------------------------------
// Nested block, groups, dropped rows.
// ---------------------------------------------------------------------------

// Absorbs equation e at top when it stands at an active position.
// Returns false when the node store is full.
bool OrderB::nest_absorb(int e) {
  if (!is_sparse(e)) return true;
  const int p = E_.first(e);
  if (p < NEBOT_ || p > top_) return true;
  NEMID_ = top_ - 1;  // the pivot's own column must not be gathered
  kk_ = e;
  if (absorb(p, 1, 0, top_) != 0) {
    nest_failed_ = true;
    return false;
  }
  M_.set_first(e, -1);
  --top_;
  return true;
}

int OrderB::setnest() {
  const int f = slot(ctl::nest_first), Pn = slot(ctl::nest_rows), Q = slot(ctl::nest_cols);
  if (Pn < 1 || Q < 1 || static_cast<long long>(f) + static_cast<long long>(Pn) * Q > NEQ_) return 1;
  const int mx = std::max(Pn, Q), mn = std::min(Pn, Q);
  const bool firstmajor = Pn > Q;
  if (trace_) TraceLine().text("EORnest ").I(8, NEBOT_).I(8, top_).I(8, f + 1).I(8, f + Pn * Q).put(unit_);
  auto level_of = [&](int e) {
    const int o = e - (f + 1);
    return firstmajor ? o / Q + 1 : o % Q + 1;
  };
  auto in_block = [&](int e) { return e >= f + 1 && e <= f + Pn * Q; };
  // The slice of level L, from its last equation to its first.
  auto slice = [&](int L, auto&& each) -> bool {
    if (firstmajor) {
      for (int e = f + L * Q; e > f + (L - 1) * Q; --e)
        if (!each(e)) return false;
    } else {
      for (int e = f + (Pn - 1) * Q + L; e >= f + L; e -= Q)
        if (!each(e)) return false;
    }
    return true;
  };
  auto absorb = [&](int e) { return nest_absorb(e); };

  if (c_ == 0 || c_ == 1) {
    std::vector<long long> sums(static_cast<std::size_t>(mx) + 1, 0);
    for (int p = NEBOT_; p <= top_; ++p) {
      const int e = row_at(p);
      if (in_block(e)) sums[level_of(e)] += W_.first(e);
    }
    std::vector<long long> order(sums.begin() + 1, sums.end());
    std::sort(order.begin(), order.end());
    order.erase(std::unique(order.begin(), order.end()), order.end());
    std::vector<char> pending(static_cast<std::size_t>(mx) + 1, 0);
    for (int L = 1; L <= mx; ++L) pending[L] = sums[L] != 0;
    for (long long s : order) {
      if (s == 0) continue;
      int left = 0;  // levels of this sum still to be met
      for (int L = 1; L <= mx; ++L) left += pending[L] && sums[L] <= s;
      for (int p = top_; p >= NEBOT_ && left > 0; --p) {
        const int e = row_at(p);
        if (!in_block(e)) continue;
        const int L = level_of(e);
        if (!pending[L] || sums[L] > s) continue;
        pending[L] = 0;
        --left;
        if (!slice(L, absorb)) return 0;
        if (p > top_) p = top_ + 1;
      }
    }
    for (int L = 1; L <= mx; ++L)
      if (pending[L])
        TraceLine().text("NESTEQ Error ").I(8, NEQ_ - mx + L).I(12, clamp_int(sums[L])).put(unit_);
    return 0;
  }
  if (c_ == 2 || c_ == 5) {
    const int top0 = top_;
    for (int i = mx; i >= 1; --i)
      for (int k = mn; k >= 1; --k) {
        const int e = firstmajor ? f + (i - 1) * mn + k : f + i + (k - 1) * mx;
        const int p = E_.first(e);
        if (p < NEBOT_ || p > top0 || p > top_) continue;
        if (c_ == 2 || M_.first(e) > 0)
          if (!nest_absorb(e)) return 0;
      }
    if (trace_)
      TraceLine().text("EORnest fixed order absorbed: NEBOT,TOP,%LX").I(8, NEBOT_).I(8, top_)
          .F(8, 2, double(100.0f * float(LX_) / float(MAXLX_))).put(unit_);
    return 1;
  }
  if (c_ == 3) {
    for (;;) {
      int best = 0, blen = NEQ_;
      for (int e = f + 1; e <= f + Pn * Q; ++e) {
        const int p = E_.first(e);
        if (p < NEBOT_ || p > top_) continue;
        if (best && W_.first(e) <= blen) {
          best = e;
          break;
        }
        if (!best || W_.first(e) < blen) {
          best = e;
          blen = W_.first(e);
        }
      }
      if (!best) return 1;
      if (!slice(level_of(best), absorb)) return 0;
    }
  }
  if (c_ == 4) {
    nestflag_ = true;
    return 1;
  }
  return 1;
}

void OrderB::grpfac(int start, int n, int stride) {
  Z_.set_first(start, start + (n - 1) * stride);
  Z_.set_second(start, n - 1);
  for (int i = 1; i <= n - 1; ++i) {
    const int m = start + i * stride;
    Z_.set_first(m, start + (i - 1) * stride);
    Z_.set_second(m, -start);
  }
}

// Drops the rows at the first `full` active positions (those connected to
// every remaining row, which the sort by key put at the low end), the list of
// them taken before any is dropped.
void OrderB::drop_full_rows(int full) {
  scratch_.clear();
  for (int p = NEBOT_; p < NEBOT_ + full && p <= NEMID_; ++p) scratch_.push_back(row_at(p));
  for (int e : scratch_) {
    const int p = E_.first(e);
    if (active_pos(p)) drop(p);
  }
}

void OrderB::drop(int k) {
  const int e = row_at(k);
  const int DEC = 1 + std::max(0, Z_.second(e));
  kk_ = e;
  drop_row(k, DEC);
  int m = e;
  while (Z_.second(e) > 0) {
    m = std::abs(Z_.first(m));
    if (!is_sparse(m) || Z_.second(m) != -e) {
      Z_.set_second(e, 0);  // broken chain: the rest stays where it is
      break;
    }
    const int pm = E_.first(m);
    if (pm > NEMID_ && pm <= NETOP_) {
      ++NEMID_;
      if (pm == NEMID_) {
        swap_positions(E_, pm, NEBOT_);
      } else {
        swap_positions(E_, NEBOT_, NEMID_);
        swap_positions(E_, NEBOT_, pm);
      }
      --P_;
      ++NEBOT_;
    } else if (pm >= NEBOT_ && pm <= NEMID_) {
      swap_positions(E_, pm, NEBOT_);
      ++NEBOT_;
    }
    Z_.set_second(e, Z_.second(e) - 1);
  }
}

// ---------------------------------------------------------------------------
// Phases 5 and 6.
// ---------------------------------------------------------------------------
void OrderB::short_rows() {
  LIM_ = NEBOT_ + std::max(100, std::min(500, (top_ - NEBOT_) / 10));
  int moved = 0;
  for (int p = top_; p >= NEBOT_; --p) {
    if (W_.first(row_at(p)) <= 2) {
      swap_positions(E_, p, top_);
      --top_;
      ++moved;
    }
  }
  if (trace_ && moved > 0) TraceLine().I(8, moved).text(" short rows absorbed").put(unit_);
  NETOP_ = NEMID_ = top_;
}

void OrderB::xfa_delays() {
  int linked = 0;
  for (const XfaTerm& x : xfa_) {
    if (x.d <= 0 || x.n <= 0 || x.k < 0 || x.k > x.d) continue;
    const int stride = x.first ? x.n : 1;
    for (int j = 1; j <= x.n; ++j) {
      const int e = x.first ? x.s + x.n * (x.d - x.k) + j : x.s + (x.n - j + 1) * x.d - x.k + 1;
      const long long lastm = static_cast<long long>(e) + static_cast<long long>(std::max(x.k - 1, 0)) * stride;
      if (!is_sparse(e) || lastm > NEQ_ || lastm > static_cast<long long>(x.s) + x.N) continue;
      if (W_.first(e) < 4 || Z_.second(e) != 0) continue;
      M_.set_second(e, 1);
      if (x.k >= 2) {
        bool free_members = true;
        for (int i = 1; i < x.k; ++i) free_members = free_members && Z_.second(e + i * stride) == 0;
        if (free_members) {
          grpfac(e, x.k, stride);
          linked += x.k - 1;
        }
      }
    }
  }
  xfa_linked_ = linked;
}

// ---------------------------------------------------------------------------
// Phase 7: sweeps.
// ---------------------------------------------------------------------------

// Step 2: a delayed factor equation is released once fewer than two of its
// level's other equations are still to be eliminated.
void OrderB::release_xfa() {
  if (xfa_.empty()) return;
  if (xfa_.size() >= 5) {
    for (std::size_t r = 4; r < xfa_.size(); ++r)
      for (int e = xfa_[r].s + 1; e <= xfa_[r].s + xfa_[r].N && e <= NEQ_; ++e)
        if (!(M_.second(e) > 0 || E_.first(e) >= NETOP_)) return;
  }
  for (const XfaTerm& x : xfa_) {
    if (x.d <= 0 || x.n <= 0 || x.k < 0 || x.k > x.d) continue;
    const int stride = x.first ? x.n : 1;
    for (int j = 1; j <= x.n; ++j) {
      const int e = x.first ? x.s + x.n * (x.d - x.k) + j : x.s + (x.n - j + 1) * x.d - x.k + 1;
      if (!is_sparse(e) || M_.second(e) <= 0) continue;
      int found = 0;
      for (int i = x.d - x.k; i >= 1 && found < 2; --i) {
        const long long o = static_cast<long long>(e) - static_cast<long long>(i) * stride;
        if (o < 1) continue;
        const int p = E_.first(static_cast<int>(o));
        if (p > NEBOT_ && p <= NETOP_) ++found;
      }
      if (found < 2) M_.set_second(e, 0);
    }
  }
  if (trace_) {
    int delayed = 0;
    for (int e = 1; e <= NEQ_; ++e) delayed += M_.second(e) > 0;
    if (delayed > 0) TraceLine().I(8, delayed).text(" delayed").put(unit_);
  }
}

// True when the lists of rows r and s hold the same keys, each row's own
// diagonal skipped when asked.
bool OrderB::lists_agree(int r, int s, bool skip_diagonals) const {
  const int *A = rows_.keys(head(r)), *B = rows_.keys(head(s));
  const int na = rows_.size(head(r)), nb = rows_.size(head(s));
  if (rows_.first(head(r)) <= 0 || rows_.first(head(s)) <= 0) return false;
  for (int i = 0, j = 0;; ++i, ++j) {
    if (skip_diagonals) {
      while (i < na && A[i] == r) ++i;
      while (j < nb && B[j] == s) ++j;
    }
    if (i >= na || j >= nb) return i >= na && j >= nb;
    if (A[i] != B[j]) return false;
  }
}

// Removes the followers' columns from row e (behind its first node); the
// leaders' weights stand for them.
void OrderB::drop_follower_nodes(int e) {
  const int h = head(e);
  if (rows_.first(h) <= 0) return;
  int* k = rows_.keys(h);
  const int n = rows_.size(h);
  int kept = 1;
  for (int i = 1; i < n; ++i)
    if (!(is_sparse(k[i]) && follower(k[i]))) k[kept++] = k[i];
  nodes_.release(n - kept);
  rows_.truncate(h, kept);
}

// Step 3: groups of rows with identical patterns.
void OrderB::form_groups() {
  int groups1 = 0, groups2 = 0;
  P_ = xfa_linked_;
  for (int p = NEMID_; p >= NEBOT_; --p) {
    const int r = row_at(p);
    W_.set_second(r, r);
    if (Z_.second(r) != 0 || M_.second(r) > 0) continue;
    Z_.set_first(r, r);
    if (W_.first(r) < 3) continue;
    int size = 1;
    W_.set_second(1, r);
    int shortest = 0, least = NEQ_;
    // First comparison: neighbours with the same list (adjacent rows).
    const int* rk = rows_.keys(head(r));
    for (int i = 0, rn = rows_.size(head(r)); i < rn; ++i) {
      const int s = rk[i];
      if (!is_sparse(s) || s == r || Z_.second(s) != 0 || !active_pos(E_.first(s))) continue;
      if (W_.first(s) < least) {
        least = W_.first(s);
        shortest = s;
      }
      if (W_.first(s) == W_.first(r) && lists_agree(r, s, false)) {
        W_.set_second(++size, s);
        if (size == 2) ++groups1;
        ++P_;
        Z_.set_second(r, Z_.second(r) + 1);
        Z_.set_second(s, -r);
        Z_.set_first(s, Z_.first(r));
        Z_.set_first(r, s);
        const int hs = head(s);
        if (rows_.size(hs) > 1) {
          nodes_.release(rows_.size(hs) - 1);
          rows_.truncate(hs, 1);
        }
      }
    }
    // Second comparison: rows with the same neighbours that are not
    // neighbours of each other, found through the shortest neighbour.
    if (size == 1 && shortest && shortest <= r && W_.first(shortest) <= NETOP_ / 2 && Z_.second(shortest) >= 0) {
      const int* sk = rows_.keys(head(shortest));
      for (int i = 0, sn = rows_.size(head(shortest)); i < sn; ++i) {
        const int t = sk[i];
        if (!is_sparse(t) || t == r || W_.first(t) != W_.first(r) || Z_.second(t) != 0 || M_.second(t) > 0 ||
            !active_pos(E_.first(t)))
          continue;
        if (!lists_agree(r, t, true)) continue;
        W_.set_second(++size, t);
        if (size == 2) ++groups2;
        ++P_;
        Z_.set_second(r, Z_.second(r) + 1);
        Z_.set_second(t, -r);
        Z_.set_first(t, Z_.first(r));
        Z_.set_first(r, -t);
      }
    }
  }

  if (P_ > 0) {
    // Park the followers at the top of the active range.
    NEMID_ = std::max(NETOP_ - P_, NEBOT_ - 1);
    int down = NEMID_;
    for (int pos = NETOP_; pos > NEMID_; --pos) {
      if (follower(row_at(pos))) continue;
      while (down >= NEBOT_ && !follower(row_at(down))) --down;
      if (down >= NEBOT_) {
        swap_positions(E_, pos, down);
        --down;
        continue;
      }
      int up = NEMID_ + 1;
      while (up < pos && !follower(row_at(up))) ++up;
      if (up < pos) follower_from_above(pos, up);
      if (up < pos) {
        swap_positions(E_, pos, up);
        continue;
      }
      NEMID_ = pos;
      if (tracing19()) TraceLine().text("Reset NEMID").I(8, NEMID_).I(8, NETOP_).put(kTraceChannel);
      break;
    }
    P_ = NETOP_ - NEMID_;
    for (int pos = NETOP_; pos >= NEBOT_; --pos) {
      const int e = row_at(pos);
      if (!follower(e) && Z_.first(e) >= 0) drop_follower_nodes(e);
    }
    for (int pos = NEMID_; pos >= NEBOT_; --pos) {
      const int e = row_at(pos);
      if (!follower(e) && W_.second(e) == 0) drop_follower_nodes(e);
    }
  }
  if (trace_ && groups2 > 0) TraceLine().I(8, groups1).I(8, groups2).I(8, P_).text(" groups").put(unit_);
  THRESH_ = 0;
  G_ = 0;
}

// Step 4: the length of row e from its list: one for each key from the
// third on, one more for those at positions NEBOT..NETOP; a complement row
// counts NETOP.
int OrderB::recount_row(int e, int old) {
  int len;
  const int h = head(e);
  const bool complement = rows_.first(h) <= 0;
  if (complement) {
    len = NETOP_;
  } else {
    len = 1;
    const int* k = rows_.keys(h);
    for (int i = 2, n = rows_.size(h); i < n; ++i) {
      const int c = k[i];
      len += 1;
      if (is_eq(c) && E_.first(c) >= NEBOT_ && E_.first(c) <= NETOP_) len += 1;
    }
  }
  len = std::min(len, NETOP_);
  if (tracing19() && (!complement || old > NETOP_ + 10))
    TraceLine().text("Length of row").I(8, e).text(" adjusted:").I(8, old).I(8, len).put(kTraceChannel);
  return len;
}

// Step 4: recount the lengths that are out of range and sort the active
// rows by key, the least keys at the top.
Flow OrderB::recount_and_sort() {
  for (int k = 1; k <= NETOP_; ++k) W_.set_second(k, 0);
  INN_ = 0;
  minlen_ = NEMID_;
  auto key_of = [&](int e) {
    int key;
    if (M_.second(e) > 0) {
      key = NETOP_ - M_.second(e);
    } else if (Z_.second(e) > 0) {
      key = leader_key(e);
    } else if (Z_.second(e) < 0) {
      key = NETOP_ - 1;
    } else {
      key = W_.first(e);
    }
    return std::min(std::max(key, 1), NETOP_);
  };
  for (int p = NEBOT_; p <= NEMID_; ++p) {
    const int e = row_at(p);
    const int old = W_.first(e);
    if (old < 2 || old > NETOP_) W_.set_first(e, recount_row(e, old));
    if (groups_first_pass() && Z_.second(e) > 0 && M_.second(e) <= 0 && Z_.first(e) > 0 &&
        2 * Z_.second(e) > W_.first(e))
      groupsfirst_ = true;
    const int key = key_of(e);
    W_.set_second(key, W_.second(key) + 1);
    if (M_.first(e) == 0) {
      ++INN_;
      minlen_ = std::min(minlen_, key);
    }
  }
  const int full = W_.second(NETOP_);
  if (full == NETOP_ - NEBOT_ + 1) return Flow::Finish;

  if (!place_by_key(key_of)) {
    if (trace_)
      TraceLine().text("Q7VEOR sort not ending at NEBOT: END,NEBOT,NETOP").I(8, sort_end_).I(8, NEBOT_).I(8, NETOP_)
          .put(unit_);
    return fault(eqorder::kPlacement);
  }

  // Step 5: rows connected to every remaining row go to the low end.
  drop_full_rows(full);
  return Flow::Go;
}

// Step 8: G one above the length near the top of the window, THRESH
// raised at least by one.
void OrderB::set_bounds(int IN) {
  const int P1 = std::min(std::max(std::max(NEMID_ - 25, (NEMID_ + IN) / 2), NEBOT_), NEMID_);
  const int L1 = W_.first(row_at(P1));
  G_ = L1 + 1;
  const float root = std::sqrt(0.9f * static_cast<float>(minlen_));
  const long long nint = std::lround(root);
  THRESH_ = clamp_int(std::max<long long>({static_cast<long long>(L1) + 3, static_cast<long long>(THRESH_) + 1,
                                          W_.first(row_at(IN)), minlen_ + nint + 1}));
  for (int p = NEBOT_; p <= NETOP_; ++p) W_.set_second(row_at(p), 0);
  if (trace_) {
    TraceLine().I(8, minlen_).I(8, INN_).I(8, NEBOT_).I(8, IN).I(8, NEMID_).I(8, G_).I(8, W_.first(row_at(IN)))
        .put(kTraceChannel);
    TraceLine().text("EORl").I(8, NEBOT_).I(8, NEMID_).I(8, NETOP_).I(8, G_).I(8, THRESH_).I(8, P_)
        .I(8, pivots_).I(12, A_).put(unit_);
  }
}

Flow OrderB::sweep_once() {
  // 1. Room for the next elimination.
  if (static_cast<long long>(LX_) + NETOP_ > MAXLX_) return Flow::Finish;
  release_xfa();
  if (P_ == -1) form_groups();
  for (;;) {
    const Flow f = recount_and_sort();
    if (f != Flow::Go) return f;
    // 6. Short rows at the top of the active range.
    while (NEMID_ > NEBOT_) {
      const int e = row_at(NEMID_);
      if (W_.first(e) > 2 || Z_.second(e) != 0) break;
      swap_positions(E_, NEMID_, NETOP_);
      --NEMID_;
      --NETOP_;
      --INN_;
    }
    // 7. Few rows left.
    if (NEMID_ == NETOP_ && NETOP_ < LIM_) return Flow::Finish;
    if (NEMID_ < NEBOT_) return Flow::Finish;
    // 8. Window and bounds.
    const int Wn = std::min(INN_ / 2, std::max(INN_ / 10, 200));
    const int IN = std::max(NEMID_ - Wn, NEBOT_);
    set_bounds(IN);
    // 9. Density stop.
    if (static_cast<float>(G_) > static_cast<float>(NEMID_) / 3.5f || G_ > 1000) {
      int released = 0;
      for (int p = NEBOT_; p <= NEMID_; ++p) {
        const int e = row_at(p);
        if (M_.second(e) != 0) {
          M_.set_second(e, 0);
          ++released;
        }
      }
      if (released > 0) continue;
      if (!scan_after_density_stop()) return Flow::Finish;
    }
    break;
  }
  // 10. Candidate scan.
  return scan();
}

void OrderB::sweeps() {
  // Every sweep takes a pivot, drops a row or raises its bounds; the cap
  // only guards against a sweep that could do none of these.
  const long long cap = 8LL * NEQ_ + 1000;
  for (long long i = 0; i < cap; ++i) {
    const Flow f = sweep_once();
    if (f == Flow::Fault) return;
    if (f == Flow::Finish) break;
  }
  finish();
}

void OrderB::finish() {
  if (tracing19() && NEQ_ <= 240) {
    TraceLine t;
    t.text("EQPOS");
    for (int p = neqd_ + 1; p <= NEQ_; ++p) {
      t.I(6, row_at(p));
      if ((p - neqd_) % 20 == 0) {
        t.put(kTraceChannel);
        t.text("     ");
      }
    }
    t.put(kTraceChannel);
  }
}

Flow OrderB::fault(int amount, bool lines) {
  if (IFAIL_ == eqorder::kBrokenList) IFAIL_ = eqorder::kBrokenListOut;
  if (lines) {
    const int k = is_eq(kk_) ? kk_ : 0;
    TraceLine().text(" Ordering fault").I(8, IFAIL_ + amount).I(8, kk_).I(10, k ? W_.first(k) : 0)
        .I(10, k ? W_.second(k) : 0).put(unit_);
    TraceLine().I(10, NEBOT_).I(10, NEMID_).I(10, NETOP_).I(10, NEQ_).I(12, LX_).I(12, MAXLX_).put(unit_);
  }
  IFAIL_ += amount;
  if (trace_ && lines) {
    const int k = is_eq(kk_) ? kk_ : 0;
    TraceLine().text("EQABORT,NEBOT,IN,INN,NEMID,KK, IW(1:2,KK),ISZ(1:2,KK),FAULT").put(unit_);
    TraceLine().I(8, NEBOT_).I(8, 0).I(8, INN_).I(8, NEMID_).I(8, kk_).I(10, k ? W_.first(k) : 0)
        .I(10, k ? W_.second(k) : 0).I(8, k ? Z_.first(k) : 0).I(8, k ? Z_.second(k) : 0).I(8, IFAIL_).put(unit_);
  }
  return Flow::Fault;
}

// ---------------------------------------------------------------------------
// Candidate scan.
// ---------------------------------------------------------------------------

// Fill cost of row t: its sparse columns times its length (0 for a row in
// complement form).
int OrderB::cost(int t) const {
  const int h = head(t);
  if (rows_.first(h) <= 0) return 0;
  // The keys ascend: those of the sparse columns are the last ones.
  const int* k = rows_.keys(h);
  const long long nodes = k + rows_.size(h) - std::upper_bound(k, k + rows_.size(h), neqd_);
  return clamp_int(nodes * W_.first(t));
}

int OrderB::cached_cost(int t) {
  int c = W_.second(t);
  if (c == 0) {
    c = cost(t);
    W_.set_second(t, c);
  }
  return c;
}

int OrderB::fresh_cost(int t) {
  const int c = cost(t);
  W_.set_second(t, c);
  return c;
}

// The least fill cost, searched from the top of the active range.
int OrderB::cost_search() {
  int Ecount = 1;
  const int K0 = (SL_ - q_) / 20;
  int best, cbest;
  auto keep = [&](int t) {
    const int c = W_.second(t);
    if (c > 0) A_ = c;
    return t;
  };
  auto second_stage = [&](int p, int K, bool examine_first) {
    for (bool lower = !examine_first;; lower = true) {
      if (lower) {
        --K;
        --p;
        SL_ = p;
        if (K <= 1 || p <= NEMID_ / 5 + NEBOT_) return keep(best);
      }
      if (!active_pos(p)) return keep(best);
      const int t = row_at(p);
      if (follower(t)) {
        W_.set_second(t, clamp_int(static_cast<long long>(W_.first(t)) * W_.first(t)));
        continue;
      }
      const int ct = fresh_cost(t);
      if (ct == 0) {
        if (t != best) A_ = std::min(A_, cbest);
        return keep(t);
      }
      if (ct <= A_) return keep(t);
      if (t == best) continue;
      if (ct < cbest) {
        best = t;
        cbest = ct;
        Ecount = (Ecount + 1) / 2;
      } else if (ct == cbest) {
        if (W_.first(t) < W_.first(best)) best = t;
        if (++Ecount > 10) return keep(best);
      }
    }
  };

  int x = NEMID_;
  if (SL_ >= NEMID_) {
    const int t = row_at(NEMID_);
    const int ct = fresh_cost(t);
    if (ct <= A_) {
      A_ = ct;
      return t;
    }
    best = t;
    cbest = ct;
    return second_stage(NEMID_, 10, false);
  }
  best = row_at(NEMID_);
  cbest = cached_cost(best);
  int last = best, clast = cbest;
  for (;;) {
    if (clast <= A_) return keep(last);
    --x;
    if (x <= SL_ || x < NEBOT_) return second_stage(std::max(SL_, NEBOT_), K0, true);
    const int t = row_at(x);
    if (follower(t)) continue;
    const int ct = cached_cost(t);
    last = t;
    clast = ct;
    if (W_.first(t) < W_.first(best)) return keep(t);
    if (ct < cbest) {
      best = t;
      cbest = ct;
      Ecount = (Ecount + 1) / 2;
    } else if (ct == cbest) {
      if (++Ecount == 10) return keep(best);
    }
  }
}

// The row at the current position or the one five below it.
int OrderB::five_back(int e, int f) const {
  if (follower(f)) return e;
  const bool ge = Z_.second(e) != 0, gf = Z_.second(f) != 0;
  auto reduced = [&](int x) { return Z_.first(x) > 0 ? W_.first(x) - Z_.second(x) : W_.first(x); };
  bool takef;
  if (!ge && !gf) {
    takef = W_.first(e) > W_.first(f) || (W_.first(e) == W_.first(f) && f < e);
  } else if (!ge) {
    takef = reduced(f) < W_.first(e);
  } else if (!gf) {
    takef = reduced(e) > W_.first(f);
  } else if (Z_.first(e) > 0) {
    takef = W_.first(e) - Z_.second(e) > W_.first(f) - Z_.second(f);
  } else {
    takef = W_.first(e) > W_.first(f) || (W_.first(e) == W_.first(f) && Z_.second(e) < Z_.second(f));
  }
  return takef ? f : e;
}

Flow OrderB::after_absorption() {
  if (static_cast<long long>(LX_) + NETOP_ > MAXLX_) return fault(eqorder::kNodeStore);
  --NETOP_;
  q_ = NEBOT_;
  if (NEMID_ <= NEBOT_ + 1) return Flow::Finish;
  return Flow::Go;
}

// Places the followers of leader r at NETOP downwards, in chain order,
// without list work.
void OrderB::place_followers(int r) {
  int m = r;
  while (Z_.second(r) > 0) {
    m = std::abs(Z_.first(m));
    if (!is_sparse(m) || Z_.second(m) != -r) {
      Z_.set_second(r, 0);
      break;
    }
    const int pm = E_.first(m);
    if (pm >= NEBOT_ && pm <= NETOP_) {
      if (pm <= NEMID_) {
        swap_positions(E_, pm, NEMID_);
        --NEMID_;
      } else {
        --P_;
      }
      swap_positions(E_, E_.first(m), NETOP_);
      --NETOP_;
      M_.set_first(m, -1);
    }
    Z_.set_second(r, Z_.second(r) - 1);
  }
}

// A row met by a pass: a full row is dropped, a row longer than G is
// counted (the pass ends past the examination limit, or at 100 while G is
// below THRESH; past 150 the sweep starts again), any other row qualifies
// and raises the limit.
Seen OrderB::examine(int p, int e, long long& n, long long& exlim, long long& sum) {
  if (W_.first(e) >= NETOP_) {
    drop(p);
    return Seen::Dropped;
  }
  if (W_.first(e) > G_) {
    ++n;
    m_ = std::min<long long>(m_, W_.first(e));
    sum += W_.first(e);
    if (n > exlim || (n == 100 && G_ < THRESH_)) return Seen::EndPass;
    if (n > 150) return Seen::Sweep;
    return Seen::Counted;
  }
  exlim = n + 12;
  m_ = static_cast<long long>(THRESH_) + 1;
  return Seen::Qualifies;
}

// The abort of variants A and C: IFAIL 7 whatever an inner routine set,
// with the line label and the state when tracing.
Flow OrderB::abort_seven(std::string_view label) {
  IFAIL_ = eqorder::kAfterNest;
  if (trace_) {
    const int k = is_eq(kk_) ? kk_ : 0;
    TraceLine t;
    t.text(label);
    t.I(8, NEBOT_).I(8, 0).I(8, INN_).I(8, NEMID_).I(8, kk_).I(10, k ? W_.first(k) : 0)
        .I(10, k ? W_.second(k) : 0).I(8, k ? Z_.first(k) : 0).I(8, k ? Z_.second(k) : 0).put(unit_);
  }
  return Flow::Fault;
}

// Takes pivot r (and, through the chain step, the neighbours that follow
// it). Go: the pass goes on.
Flow OrderB::take(int r, bool counted) {
  for (;;) {
    const long long work = is_sparse(r) ? static_cast<long long>(W_.first(r)) * W_.first(r) : 1;
    if (velmor::interrupt_poll(work)) {
      IFAIL_ = velmor::kInterruptedFault;
      return Flow::Fault;
    }
    if (counted) ++cnts_[4];
    ++pivots_;
    kk_ = r;
    if (!active_pos(E_.first(r))) return Flow::Go;  // only active rows are pivots
    swap_positions(E_, E_.first(r), NEMID_);
    --NEMID_;
    M_.set_first(r, -1);
    const int pos = NEMID_ + 1;
    const int parked = std::max(P_, 0);
    if (Z_.first(r) > 0) {
      const int DEC = 1 + std::max(0, Z_.second(r));
      if (absorb(pos, DEC, parked, NETOP_) != 0)
        return fault(eqorder::kPivot);
      const Flow f = after_absorption();
      if (f != Flow::Go) return f;
      if (Z_.second(r) > 0) {
        place_followers(r);
        return Flow::Go;
      }
    } else {
      const int one = 1;
      if (absorb(pos, one, parked, NETOP_) != 0)
        return fault(eqorder::kSecondLeader);
      int f = r;
      bool firstf = true;
      while (Z_.second(r) > 0) {
        f = firstf ? -Z_.first(r) : std::abs(Z_.first(f));
        firstf = false;
        if (!is_sparse(f) || Z_.second(f) != -r) {
          Z_.set_second(r, 0);
          break;
        }
        const int pf = E_.first(f);
        if (pf >= NEBOT_ && pf < NETOP_) {
          if (pf <= NEMID_) {
            swap_positions(E_, pf, NEMID_);
            --NEMID_;
          } else {
            --P_;
          }
          --NETOP_;
          kk_ = f;
          if (absorb(E_.first(f), one, std::max(P_, 0), NETOP_) != 0)
            return fault(eqorder::kSecondFollower);
          M_.set_first(f, -1);
        }
        Z_.set_second(r, Z_.second(r) - 1);
      }
      const Flow fl = after_absorption();
      if (fl != Flow::Go) return fl;
    }

    // Chain step: go on with a neighbour that is no longer than the pivot.
    if (P_ != 0 || W_.first(r) <= 3) return Flow::Go;
    int shorter = 0, equal = 0;
    for (int k = std::min(W_.first(r) - 1, NEQ_); k >= 2; --k) {
      const int y = W_.second(k);
      if (y <= neqd_ || y > NEQ_ || !active_pos(E_.first(y)) || follower(y)) break;
      if (W_.first(y) < W_.first(r)) {
        shorter = y;
        break;
      }
      if (W_.first(y) == W_.first(r) && M_.second(y) == 0) equal = y;
    }
    const int next = shorter ? shorter : equal;
    if (!next) return Flow::Go;
    r = next;
    counted = false;
  }
}

Flow OrderB::scan() {
new_scan:
  for (long long& c : cnts_) c = 0;
  {
    int start = NEMID_;
  new_pass:
    while (NEBOT_ <= NEMID_ && W_.first(row_at(NEBOT_)) >= NETOP_) {
      drop(NEBOT_);
      if (NEBOT_ >= NETOP_) return Flow::Finish;
    }
    if (NEBOT_ > NEMID_) return Flow::Finish;
    W_.set_second(1, 1);
    long long n = groupsfirst_ ? NETOP_ : 0;
    long long exlim = 12, sum = 0;
    q_ = NEBOT_;
    bool gfpass = groupsfirst_;
    if (NEMID_ > NETOP_) NEMID_ = NETOP_;
    int p = std::min(start, NEMID_);
    SL_ = p;
    int T = p;

    for (;;) {
      // Visit the positions downwards.
      while (p >= NEBOT_) {
        const int e = row_at(p);
        if (follower(e)) {
          if (tracing19())
            TraceLine().text("EQN ORDER").I(8, p).I(8, Z_.first(e)).I(8, Z_.second(e)).I(8, W_.first(e))
                .put(kTraceChannel);
          --p;
          continue;
        }
        int r = 0;
        const int h = W_.second(1);
        if (h > neqd_ && h <= NEQ_) {
          if (gfpass) {
            W_.set_second(1, 1);
          } else {
            const int len = W_.first(h) - (Z_.first(h) > 0 ? Z_.second(h) : 0);
            if (len <= G_ && active_pos(E_.first(h)) && !follower(h)) {
              ++cnts_[2];
              r = h;
            } else {
              W_.set_second(1, 1);
            }
          }
        }
        if (!r && gfpass) {
          if (Z_.first(e) >= 0 && W_.first(e) / 2 <= Z_.second(e)) {
            ++cnts_[1];
            r = e;
          } else {
            --p;
            continue;
          }
        }
        if (!r) {
          const Seen seen = examine(p, e, n, exlim, sum);
          if (seen == Seen::Dropped) {
            start = std::min(p, NEMID_);
            goto new_pass;
          }
          if (seen == Seen::EndPass) break;
          if (seen == Seen::Sweep) return Flow::Sweep;
          if (seen == Seen::Counted) {
            --p;
            continue;
          }
          if (code_now_ == 2) {
            ++cnts_[1];
            r = e;
          } else if (W_.first(e) < G_) {
            ++cnts_[3];
            r = e;
          } else if (W_.first(e) == G_ && W_.first(e) > std::min({neqd_ + 10, 40, THRESH_})) {
            ++cnts_[5];
            q_ = std::max(q_, p - 5);
            r = p <= q_ ? e : five_back(e, row_at(q_));
          } else {
            r = cost_search();
          }
        }
        const Flow f = take(r, true);
        if (f != Flow::Go) return f;
        T = std::min(p, NEMID_);
        p = std::min(p - 1, NEMID_);
      }

      // End of a pass.
      if (tracing19())
        TraceLine().text("CNTS").I(10, cnts_[1]).I(10, cnts_[2]).I(10, cnts_[3]).I(10, cnts_[4]).I(10, cnts_[5])
            .put(kTraceChannel);
      if (gfpass) {
        groupsfirst_ = false;
        gfpass = false;
        if (trace_) TraceLine().text("GRPSFIRST").I(10, cnts_[1]).I(10, cnts_[4]).put(unit_);
        if (NEMID_ > NETOP_) NEMID_ = NETOP_;
        p = NEMID_;
        T = p;
        continue;
      }
      if (code_now_ == 2 && T == NEMID_) {
        code_now_ = 1;
        if (trace_) TraceLine().text("EOR SKIP ").I(8, NEMID_).put(unit_);
        goto new_scan;
      }
      const long long a = n > 1 ? sum / n : sum;
      if (trace_)
        TraceLine().text("Eorv").I(8, n).I(10, a).I(10, m_).I(8, G_).I(8, THRESH_).I(8, NEBOT_).I(8, NEMID_)
            .put(unit_);
      if (THRESH_ < m_) return Flow::Sweep;
      if (G_ < THRESH_ && n > 10) {
        G_ = clamp_int(std::max<long long>({m_, 2 * a - m_, static_cast<long long>(G_) + G_ / 20 + 2}));
        start = NEMID_;
        goto new_pass;
      }
      if (NEBOT_ + 10 < NEMID_) return Flow::Sweep;
      return Flow::Finish;
    }
  }
}

// ---------------------------------------------------------------------------
// The whole ordering.
// ---------------------------------------------------------------------------
void OrderB::run() {
  c_ = code_ % 10 - 1;
  code_now_ = code_;
  term_scan();
  if (!initial_placement()) return;
  const int built = build_rows();
  if (built == 1) fault(eqorder::kBadStore, false);
  if (built == 2) fault(eqorder::kNoRoomForRows, false);
  if (built != 0) return;
  scratch_.reserve(static_cast<std::size_t>(NEQ_));
  P_ = (c_ >= 2 && slot(ctl::nest_first) == 0) ? -1 : 0;

  NEMID_ = top_ - 1;
  NETOP_ = top_;
  if (neqd_ <= slot(ctl::nest_first) && slot(ctl::nest_rows) != slot(ctl::nest_cols)) {
    if (setnest() == 0) {
      if (IFAIL_ != 0) {
        fault(eqorder::kAfterNest, false);
        return;
      }
      // The node store filled up inside the block: the lists are no longer
      // whole, so the order reached so far is the result.
      if (nest_failed_) return;
    }
  }
  short_rows();
  xfa_delays();
  sweeps();
}

}  // namespace eqorder

void q7veorb(const void* /*sspval*/, velmor::Int32Slots ssp, velmor::Int32Slots LNODE, int& LX, const int& MAXLX,
             velmor::Int32Slots IW, velmor::Int32Slots ISZ, velmor::Int32Slots EQPOS, velmor::Int32Slots MARK,
             const int& neqd, const int& NEQ, const int* termeqs, const int& nterms, const int* termstruc,
             const int* struc, const int& lstruc, const int& nstruc, const int& neqhigh, const int* eqhigh,
             const int& code, const int* aiopt28, const bool& trace, const int& unit, int& IFAIL) {
  // Sizes the order cannot be built from: the identity order and a fault.
  if (eqorder::unorderable(EQPOS, NEQ, neqd, LX)) {
    IFAIL += eqorder::kBadStore;
    return;
  }
  eqorder::OrderB b(ssp, LNODE, LX, MAXLX, IW, ISZ, EQPOS, MARK, neqd, NEQ, termeqs, nterms, termstruc, struc, lstruc, nstruc,
           neqhigh, eqhigh, code, aiopt28, trace, unit, IFAIL);
  b.run();
}

void order_equations(const void* sspval, velmor::Int32Slots ssp, velmor::Int32Slots LNODE, int& LX,
                     const int& MAXLX, velmor::Int32Slots IW, velmor::Int32Slots ISZ, velmor::Int32Slots EQPOS,
                     velmor::Int32Slots MARK, const int& neqd, const int& NEQ, const int* termeqs,
                     const int& nterms, const int* termstruc, const int* struc, const int& lstruc,
                     const int& nstruc, const int& neqhigh, const int* eqhigh, const int& code,
                     const int* aiopt28, const bool& trace, const int& unit, int& IFAIL) {
  if (code >= 11) {
    const int mode = code % 10;
    q7veor(static_cast<const double*>(sspval), ssp, LNODE, LX, MAXLX, IW, ISZ, EQPOS, MARK, neqd, NEQ, termeqs, nterms,
           termstruc, struc, lstruc, nstruc, neqhigh, eqhigh, mode, aiopt28, trace, unit, IFAIL);
    return;
  }
  if (code >= 4 && code <= 6) {
    const int passed = code - 2;
    q7veora(sspval, ssp, LNODE, LX, MAXLX, IW, ISZ, EQPOS, MARK, neqd, NEQ, termeqs, nterms, termstruc, struc, lstruc,
            nstruc, neqhigh, eqhigh, passed, aiopt28, trace, unit, IFAIL);
    return;
  }
  if (code >= 7) {
    q7vmetis(sspval, ssp, LNODE, LX, MAXLX, IW, ISZ, EQPOS, MARK, neqd, NEQ, termeqs, nterms, termstruc, struc,
             lstruc, nstruc, neqhigh, eqhigh, code, aiopt28, trace, unit, IFAIL);
    return;
  }
  q7veorb(sspval, ssp, LNODE, LX, MAXLX, IW, ISZ, EQPOS, MARK, neqd, NEQ, termeqs, nterms, termstruc, struc, lstruc,
          nstruc, neqhigh, eqhigh, code, aiopt28, trace, unit, IFAIL);
}
