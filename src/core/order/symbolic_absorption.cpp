// The list primitives of ordering variants A and C: the absorption without
// neighbour hint, the merge and the drop, and two exported helpers, the
// complement rewrite of one row and the block pattern of one row, each also
// built under a second name.
// Routines: q7veab, q7vell, q7vedr, q7veiv, q7veivb, q7veli, q7velib.

#include <limits>
#include <vector>

#include "core/order/order.h"
#include "core/order/row_lists.h"

using eqorder::RowNodes;
using store::Pairs;

int q7veab(velmor::Int32Slots LNODE, int& LX, velmor::Int32Slots ISZ, const int& MAXLX, velmor::Int32Slots IW,
           velmor::Int32Slots EQPOS, const int& neqd, const int& NEBOT, const int& NEMID, const int& /*NEQ_unused*/,
           const int& NEQ, const int& NETOP, const int& q, const int& DEC, const int& parked, int& freehead,
           int& IFAIL, const int& unit) {
  // Without a hint the MARK view is not read.
  return eqorder::absorb_pivot(LNODE, LX, ISZ, MAXLX, IW, EQPOS, IW, false, neqd, NEBOT, NEMID, NEQ, NETOP, q, DEC,
                               parked, freehead, IFAIL, unit);
}

int q7vell(velmor::Int32Slots LNODE, velmor::Int32Slots source, const int& count, const int& head, int& LX,
           int& freehead, int& rowlen, const int& K, velmor::Int32Slots ISZ, const int& unit, int& IFAIL) {
  return q7vellb(LNODE, source, count, head, LX, freehead, rowlen, K, ISZ, unit, IFAIL);
}

void q7vedr(velmor::Int32Slots LNODE, const int& MAXLX, velmor::Int32Slots IW, velmor::Int32Slots EQPOS,
            const int& neqd, int& NEBOT, const int& NEQ, const int& NEMID, const int& q, const int& DEC,
            const int& /*parked*/, int& freehead, const int& unit) {
  q7vedrb(LNODE, MAXLX, IW, EQPOS, neqd, NEBOT, NEQ, NEMID, q, DEC, freehead, unit);
}

int eqorder::complement_row(velmor::Int32Slots LNODE, int& LX, const int& MAXLX, velmor::Int32Slots EQPOS,
                            const int& neqd, const int& NEBOT, const int& NEQ, const int& NETOP, const int& e,
                            int& freehead, const std::vector<int>* open) {
  const RowNodes L(LNODE);
  const Pairs E(EQPOS);
  const int h = e - neqd;
  if (h < 1 || L.key(h) <= 0) return 0;  // a complement row stays as it is
  int okey = L.key(h), onext = L.next(h);
  const int oldtail = onext;
  int written = 0;  // last node written, 0 before the first
  auto record = [&](int key) {
    int node = h;
    if (written != 0) {
      if (LX >= MAXLX) return false;
      node = ++LX;
      L.set_next(written, node);
    }
    L.set(node, key, 0);
    written = node;
    return true;
  };
  // Each open equation that the row lacks is recorded as absent.
  auto absent = [&](int j) {
    while (okey < j && onext > 0) {
      okey = L.key(onext);
      onext = L.next(onext);
    }
    return okey != j;
  };
  if (open) {
    for (const int j : *open)
      if (absent(j) && !record(-j)) return 1;
  } else {
    for (int j = 1; j <= NEQ; ++j) {
      if (!absent(j)) continue;
      const int p = E.first(j);
      if (p < NETOP && (p <= neqd || p >= NEBOT) && !record(-j)) return 1;
    }
  }
  if (!record(-(NEQ + 1))) return 1;
  if (oldtail > 0) {
    int t = oldtail;
    while (L.next(t) > 0) t = L.next(t);
    L.release_chain(oldtail, t, freehead);
  }
  return 0;
}

int q7veiv(velmor::Int32Slots LNODE, int& LX, const int& MAXLX, velmor::Int32Slots EQPOS, const int& neqd,
           const int& NEBOT, const int& /*unused*/, const int& NEQ, const int& NETOP, const int& e, int& freehead) {
  return eqorder::complement_row(LNODE, LX, MAXLX, EQPOS, neqd, NEBOT, NEQ, NETOP, e, freehead, nullptr);
}

int q7veivb(velmor::Int32Slots LNODE, int& LX, const int& MAXLX, velmor::Int32Slots EQPOS, const int& neqd,
            const int& NEBOT, const int& unused, const int& NEQ, const int& NETOP, const int& e, int& freehead) {
  return q7veiv(LNODE, LX, MAXLX, EQPOS, neqd, NEBOT, unused, NEQ, NETOP, e, freehead);
}

int q7veli(velmor::Int32Slots source, velmor::Int32Slots LNODE, const int& c, const int& f, int& LX,
           const int& MAXLX, int& freehead, const int& offset, const int& lowest, velmor::Int32Slots IW,
           velmor::Int32Slots ISZ, int& IFAIL) {
  if (f < 1 || c < 1) return 0;
  const RowNodes S(source), L(LNODE);
  const Pairs W(IW);
  auto block = [&](int t) { return (t + f - 1) / f; };
  const int h = block(c);
  const int hh = h - lowest;
  if (hh < 1) return 0;
  for (int n = c - offset; n > 0; n = S.next(n)) {
    const int t = S.key(n);
    if (t < 1) break;
    const int v = block(t);
    // 1. Block v joins the ascending block list of row h.
    int cur = hh, prev = 0;
    while (cur > 0 && L.key(cur) < v) {
      prev = cur;
      cur = L.next(cur);
    }
    if (cur <= 0 || L.key(cur) != v) {
      if (LX >= MAXLX) return 1;
      const int nw = ++LX;
      if (prev == 0) {
        // In front of the first node, which stays the row's start.
        L.set(nw, L.key(hh), L.next(hh));
        L.set(hh, v, nw);
      } else {
        L.set(nw, v, cur > 0 ? cur : 0);
        L.set_next(prev, nw);
      }
      W.set_first(h, W.first(h) + 1);
    }
    // 2. The mirror entry: block h joins the list of an earlier block v.
    if (v > lowest && v < h) {
      if (LX >= MAXLX) return 1;
      W.set_second(1, h);
      const int one = 1, start = v - lowest, none = std::numeric_limits<int>::max(), unit = 0;
      int rowlen = W.first(v);
      const int r = q7vellb(LNODE, IW, one, start, LX, freehead, rowlen, none, ISZ, unit, IFAIL);
      W.set_first(v, rowlen);
      if (r != 0) return 1;
    }
  }
  return 0;
}

int q7velib(velmor::Int32Slots source, velmor::Int32Slots LNODE, const int& c, const int& f, int& LX,
            const int& MAXLX, int& freehead, const int& offset, const int& lowest, velmor::Int32Slots IW,
            velmor::Int32Slots ISZ, int& IFAIL) {
  return q7veli(source, LNODE, c, f, LX, MAXLX, freehead, offset, lowest, IW, ISZ, IFAIL);
}
