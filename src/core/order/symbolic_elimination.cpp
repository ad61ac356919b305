// Symbolic elimination on the row lists of the ordering: absorbing a pivot
// (its columns become fill in every neighbour row), merging a sorted column
// list into one row, and dropping a pivot without fill.
// Routines: q7veabb, q7vellb, q7vedrb.
//
// A row is explicit (ascending columns, the diagonal included) or, once it
// is dense over the equations still active, in complement form (first key
// <= 0: the negated absent columns, ascending, closed by -(NEQ+1)).

#include <algorithm>
#include <vector>

#include "core/base/messages.h"
#include "core/order/order.h"
#include "core/order/row_lists.h"

using eqorder::RowNodes;
using store::Pairs;

namespace {

// The weight of column c: a group leader stands for its followers too.
inline int weight(const Pairs& Z, int c) { return 1 + std::max(0, Z.second(c)); }

}  // namespace

int q7vellb(velmor::Int32Slots LNODE, velmor::Int32Slots source, const int& count, const int& head, int& LX,
            int& freehead, int& rowlen, const int& K, velmor::Int32Slots ISZ, const int& /*unit*/,
            int& IFAIL) {
  const RowNodes L(LNODE);
  const Pairs S(source), Z(ISZ);

  if (L.key(head) <= 0) {
    // Complement row: each merged column that is listed as absent becomes
    // present. The pivot's entry is left alone.
    int cur = head;
    for (int i = 1; i <= count; ++i) {
      const int s = S.second(i);
      while (-L.key(cur) < s) {
        const int nx = L.next(cur);
        if (nx <= 0) {
          IFAIL = eqorder::kBrokenList;
          return 1;
        }
        cur = nx;
      }
      if (-L.key(cur) == s) {
        const int nx = L.next(cur);
        if (nx <= 0) {  // the closing entry is missing
          IFAIL = eqorder::kBrokenList;
          return 1;
        }
        L.copy_links(cur, nx);
        L.release(nx, freehead);
        rowlen += weight(Z, s);
      }
    }
    return 0;
  }

  // Explicit row: merge the two ascending lists in one pass, removing the
  // pivot's entry on the way.
  int cur = head, prev = 0;
  for (int i = 1; i <= count; ++i) {
    const int s = S.second(i);
    for (;;) {
      const int key = L.key(cur);
      if (key == s) break;
      if (key > s) {
        const int nw = L.take(LX, freehead);
        if (cur == head) {
          // The first node stays in place: it takes s and its old content
          // moves to the new node behind it.
          L.set(nw, key, L.next(cur));
          L.set(cur, s, nw);
        } else {
          L.set(nw, s, cur);
          L.set_next(prev, nw);
          prev = nw;
        }
        rowlen += weight(Z, s);
        break;
      }
      if (key == K) {
        const int nx = L.next(cur);
        if (nx > 0) {
          L.copy_links(cur, nx);
          L.release(nx, freehead);
          continue;
        }
        L.set_key(cur, s);
        rowlen += weight(Z, s);
        break;
      }
      const int nx = L.next(cur);
      if (nx <= 0) {
        const int nw = L.take(LX, freehead);
        L.set(nw, s, nx);
        L.set_next(cur, nw);
        prev = cur;
        cur = nw;
        rowlen += weight(Z, s);
        break;
      }
      prev = cur;
      cur = nx;
    }
  }
  // The pivot's entry may still stand further on.
  for (;;) {
    const int key = L.key(cur);
    if (key > K) break;
    const int nx = L.next(cur);
    if (key == K) {
      if (nx > 0) {
        L.copy_links(cur, nx);
        L.release(nx, freehead);
      } else if (prev > 0) {
        L.set_next(prev, nx);
        L.release(cur, freehead);
      }
      break;
    }
    if (nx <= 0) break;
    prev = cur;
    cur = nx;
  }
  return 0;
}

// The absorption of q7veabb; without MARK (hint false) it ends after the
// merges, leaving the gather list in IW(2,1..count), as q7veab does.
int eqorder::absorb_pivot(velmor::Int32Slots LNODE, int& LX, velmor::Int32Slots ISZ, const int& MAXLX,
                          velmor::Int32Slots IW, velmor::Int32Slots EQPOS, velmor::Int32Slots MARK, bool hint,
                          const int& neqd, const int& NEBOT, const int& NEMID, const int& NEQ, const int& NETOP,
                          const int& q, const int& DEC, const int& parked, int& freehead, int& IFAIL,
                          const int& unit) {
  const RowNodes L(LNODE);
  const Pairs W(IW), E(EQPOS), M(MARK);

  // 1. The pivot goes to position NETOP.
  const int piv = E.second(q);
  eqorder::swap_positions(E, q, NETOP);

  // 2. Nothing but the diagonal.
  if (W.first(piv) <= 1) return 0;

  auto active = [&](int c) {
    if (c < 1 || c > NEQ) return false;
    const int p = E.first(c);
    return p <= neqd || (p >= NEBOT && p <= NEMID);
  };

  // 3. Gather the active columns into IW(2,1..count).
  const int head = piv - neqd;
  const bool explicit_row = L.key(head) > 0;
  int count = 0;
  int last = head;
  auto gather = [&](int c) {
    if (count >= NEQ) return;  // a row holds each column once
    W.set_second(++count, c);
    if (E.first(c) > neqd) W.set_first(c, W.first(c) - DEC);
  };
  if (explicit_row) {
    for (int n = head; n > 0; n = L.next(n)) {
      const int c = L.key(n);
      if (active(c)) gather(c);
      last = n;
    }
  } else {
    int cur = head;
    for (int j = 1; j <= NEQ; ++j) {
      while (-L.key(cur) < j && L.next(cur) > 0) cur = L.next(cur);
      if (-L.key(cur) == j) continue;
      if (active(j)) gather(j);
    }
    while (L.next(last) > 0) last = L.next(last);
  }
  if (unit == 119 && NEQ < 30000 && count > 2) {
    TraceLine line;
    line.text("DG");
    for (int k = 2; k <= std::min(count, 16); ++k) line.I(7, W.second(k));
    line.put(kTraceChannel);
  }

  // 4. Costs cached for the gathered rows are stale.
  if (explicit_row)
    for (int k = 1; k <= count; ++k) {
      const int c = W.second(k);
      if (c > count) W.set_second(c, 0);
    }

  // 5. The pivot's row is no longer needed.
  L.release_chain(head, last, freehead);

  // 6. Room for the fill of one neighbour at a time.
  if (static_cast<long long>(count) + LX >= MAXLX) return 1;

  // 7. Merge the gathered columns into every sparse neighbour row.
  bool open_listed = false, open_sorted = false;
  std::vector<int> open_eqs;
  for (int k = 1; k <= count; ++k) {
    const int c = W.second(k);
    if (c <= neqd) continue;
    const int hc = c - neqd;
    if (2 * static_cast<long long>(W.first(c)) > static_cast<long long>(NETOP) + parked && L.key(hc) > 0) {
      // Rewrite row c in complement form over the positions that can still
      // take part: below NETOP, and dense or from NEBOT on.
      if (!open_listed) {
        open_listed = true;
        open_sorted = eqorder::open_equations(E, neqd, NEBOT, NETOP, NEQ, open_eqs);
      }
      if (eqorder::complement_row(LNODE, LX, MAXLX, EQPOS, neqd, NEBOT, NEQ, NETOP, c, freehead,
                                  open_sorted ? &open_eqs : nullptr) != 0)
        return 1;
    }
    if (static_cast<long long>(count) + LX >= MAXLX) return 1;
    int rowlen = W.first(c);
    const int r = q7vellb(LNODE, IW, count, hc, LX, freehead, rowlen, piv, ISZ, unit, IFAIL);
    W.set_first(c, rowlen);
    if (r != 0) return 1;
  }

  // 8 to 10. The neighbour hint and the stale costs.
  if (hint) eqorder::after_gather(W, M, count, neqd, NEQ);
  return 0;
}

int q7veabb(velmor::Int32Slots LNODE, int& LX, velmor::Int32Slots ISZ, const int& MAXLX, velmor::Int32Slots IW,
            velmor::Int32Slots EQPOS, velmor::Int32Slots MARK, const int& neqd, const int& NEBOT, const int& NEMID,
            const int& /*NEQ_unused*/, const int& NEQ, const int& NETOP, const int& q, const int& DEC,
            const int& parked, int& freehead, int& IFAIL, const int& unit) {
  return eqorder::absorb_pivot(LNODE, LX, ISZ, MAXLX, IW, EQPOS, MARK, true, neqd, NEBOT, NEMID, NEQ, NETOP, q, DEC,
                               parked, freehead, IFAIL, unit);
}

void q7vedrb(velmor::Int32Slots LNODE, const int& /*MAXLX*/, velmor::Int32Slots IW, velmor::Int32Slots EQPOS,
             const int& neqd, int& NEBOT, const int& /*NEQ*/, const int& NEMID, const int& q, const int& DEC,
             int& freehead, const int& /*unit*/) {
  const RowNodes L(LNODE);
  const Pairs W(IW), E(EQPOS);

  const int piv = E.second(q);
  eqorder::swap_positions(E, q, NEBOT);
  ++NEBOT;
  if (W.first(piv) <= 1) return;

  for (int p = E.first(piv) + 1; p <= NEMID; ++p) {
    const int e = E.second(p);
    const int h = e - neqd;
    if (h < 1 || L.key(h) <= 0) continue;  // complement rows keep the entry
    int prev = 0, n = h;
    while (n > 0 && L.key(n) < piv) {
      prev = n;
      n = L.next(n);
    }
    if (n <= 0 || L.key(n) != piv) continue;
    W.set_first(e, W.first(e) - DEC);
    if (n != h) {
      L.set_next(prev, L.next(n));
      L.release(n, freehead);
    } else if (L.next(n) > 0) {
      const int nx = L.next(n);
      L.copy_links(n, nx);
      L.release(nx, freehead);
    }
  }
}
