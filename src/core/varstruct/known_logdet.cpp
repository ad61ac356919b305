// Log-determinants of known relationship matrices stored as inverses.
// Routines: q7vld7, q7vld7_room, q7vvsd.
#include "core/varstruct/known_logdet.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "core/base/messages.h"
#include "core/base/sorting.h"
#include "core/linalg/dense_kernels.h"
#include "core/linalg/node_view.h"
#include "core/linalg/packed.h"
#include "core/linalg/symbolic_count.h"

namespace {

using i64 = std::int64_t;
using velmor::Int32Slots;

constexpr double kPivotTol = 1e-7;

void no_room(double& logdet, int& nsing, int n) {
  q7verror("Not enough workspace to calculate LogDet of GIV matrix", 2);
  q7verror("Log Likelihood value will not be correct", 2);
  logdet = double(std::log(float(n)));
  nsing = 0;
}

// Writes the stored entries of row r on the console and sets the fault.
void bad_row(int r, i64 first, i64 last, const int* cols, const double* values, int& ifault) {
  q7vchan_line(kConsoleChannel, " Q7VLD7: row " + std::to_string(r) + " is out of column order");
  for (i64 p = first; p <= last; ++p)
    q7vchan_line(kConsoleChannel, TraceLine().I(8, p).I(8, cols[p - 1]).G(14, 6, values[p - 1]).str());
  q7vflt(ifault, kFaultKnownRowOrder);
}

// Linked rows of the sparse elimination on the store's node view: node k
// has column col(k), next node nxt(k) (0 ends the row) and value val(k),
// the links in the integer pairs and the values in rw. Nodes 1..n head the
// rows; nodes given back are chained from the free head.
class RowLists {
 public:
  RowLists(double* rw, velmor::Int32Slots links, i64 avail) : nodes_(rw, links), avail_(avail) {}
  int col(i64 k) const { return nodes_.key(k); }
  int nxt(i64 k) const { return nodes_.next(k); }
  void set_nxt(i64 k, i64 next) const { nodes_.set_next(k, next); }
  double& val(i64 k) const { return nodes_.value(k); }
  void set(i64 k, int c, double v, i64 next) const {
    nodes_.set_key(k, c);
    val(k) = v;
    nodes_.set_next(k, next);
  }
  // A new node from the free list first; 0 when the scratch is full.
  i64 take() {
    if (free_ != 0) {
      const i64 k = free_;
      free_ = nxt(k);
      return k;
    }
    if (used_ >= avail_) return 0;
    return ++used_;
  }
  void give(i64 k) {
    set_nxt(k, free_);
    free_ = k;
  }
  void start(i64 heads) { used_ = heads; }
  i64 used() const { return used_; }

 private:
  store::Nodes nodes_;
  i64 avail_;
  i64 used_ = 0;
  i64 free_ = 0;
};

}  // namespace

void q7vld7(const int& n, const double* values, const int* rowptr, const int* cols, double* rw,
            const std::int64_t& avail, Int32Slots rowcnt, Int32Slots order, Int32Slots links,
            double& logdet,
            int& nsing, const int& trace, int& ifault) {
  logdet = 0.0;
  nsing = 0;
  if (n < 1) return;
  const i64 nn = n;
  for (i64 r = 0; r < nn; ++r) rowcnt.set(r, 1);
  const bool tracing = trace == kTraceChannel;
  auto rp = [&](i64 r) { return i64(rowptr[r - 1]); };
  // Last stored position of row r; the last row ends at its diagonal.
  auto row_end = [&](i64 r) { return r < nn ? rp(r + 1) : INT64_MAX; };

  if (rp(nn) > (nn / 3) * nn) {
    const i64 G = packed::size(nn);
    if (!(nn / 2 < avail / nn && G + 2 * nn - 1 <= avail)) {
      no_room(logdet, nsing, n);
      return;
    }
    for (i64 q = 0; q < G; ++q) rw[q] = 0.0;
    for (i64 r = 1; r <= nn; ++r) {
      const i64 first = rp(r) + 1;
      i64 prev = 0;
      for (i64 p = first, e = row_end(r); p <= e; ++p) {
        const i64 c = cols[p - 1];
        if (c <= prev || c > r) {
          bad_row(static_cast<int>(r), first, p, cols, values, ifault);
          return;
        }
        rw[packed::pos(r, c)] = values[p - 1];
        prev = c;
        if (c == r) break;
      }
    }
    int mode = kSmiFactorOnly, ord = n, negpiv = 0;
    q7vsmi(rw, 0, G, logdet, links, links + nn, mode, ord, negpiv);
    nsing = mode;
    return;
  }

  if (avail < nn) {
    no_room(logdet, nsing, n);
    return;
  }
  RowLists nd(rw, links, avail);
  nd.start(nn);
  const Int32Slots tails = order;
  bool full = false;
  auto append = [&](i64 row, int c, double v) {
    const i64 k = nd.take();
    if (k == 0) {
      full = true;
      return;
    }
    nd.set(k, c, v, 0);
    nd.set_nxt(tails.get(row - 1), k);
    tails.set(row - 1, static_cast<int>(k));
  };
  for (i64 r = 1; r <= nn && !full; ++r) {
    const i64 first = rp(r) + 1;
    i64 prev = 0;
    for (i64 p = first, e = row_end(r); p <= e && !full; ++p) {
      const int c = cols[p - 1];
      const double v = values[p - 1];
      if (c <= prev || c > r) {
        bad_row(static_cast<int>(r), first, p, cols, values, ifault);
        return;
      }
      if (prev == 0) {
        nd.set(r, c, v, 0);
        tails.set(r - 1, static_cast<int>(r));
      } else {
        append(r, c, v);
      }
      prev = c;
      if (c == r) break;
      append(c, static_cast<int>(r), v);
      rowcnt[r - 1] += 1;
      rowcnt[c - 1] += 1;
    }
    if (prev == 0) {
      nd.set(r, static_cast<int>(r), 0.0, 0);
      tails.set(r - 1, static_cast<int>(r));
    }
  }
  if (full) {
    no_room(logdet, nsing, n);
    return;
  }
  if (tracing) TraceLine().text(" Q7VLD7").I(10, nn).I(12, nd.used()).put(kTraceChannel);

  sortix(n, rowcnt, order);

  for (i64 step = 1; step <= nn; ++step) {
    const i64 p = order.get(step - 1);
    // Walk the pivot row: its diagonal, the order check, small entries dropped.
    double v = 0.0;
    i64 prevcol = 0;
    i64 prevnode = 0;
    i64 k = p;
    while (k != 0) {
      const i64 c = nd.col(k);
      if (c <= prevcol) {
        q7vchan_line(kConsoleChannel, " Q7VLD7: row " + std::to_string(p) + " is out of column order");
        for (i64 q = p; q != 0; q = nd.nxt(q))
          q7vchan_line(kConsoleChannel, TraceLine().I(8, q).I(8, nd.col(q)).G(14, 6, nd.val(q)).str());
        q7vflt(ifault, kFaultKnownRowOrder);
        return;
      }
      if (c != p && std::fabs(nd.val(k)) < kPivotTol && !(k == p && nd.nxt(k) == 0)) {
        // Drop the node; the head keeps its place by taking over its successor.
        if (k == p) {
          const i64 s = nd.nxt(k);
          nd.set(k, nd.col(s), nd.val(s), nd.nxt(s));
          nd.give(s);
          continue;
        }
        nd.set_nxt(prevnode, nd.nxt(k));
        const i64 next = nd.nxt(k);
        nd.give(k);
        k = next;
        continue;
      }
      if (c == p) v = nd.val(k);
      prevcol = c;
      prevnode = k;
      k = nd.nxt(k);
    }
    const bool singular = v >= -kPivotTol && v < kPivotTol;
    if (singular) {
      ++nsing;
      if (tracing) TraceLine().text("GRM Singularity:").I(10, p).G(14, 6, v).put(kTraceChannel);
    } else {
      if (v < 0 && tracing)
        TraceLine().text("GRM Neg pivot").I(10, step).I(10, p).I(8, rowcnt.get(p - 1)).I(10, p).G(14, 6, v)
            .put(kTraceChannel);
      logdet += std::log(std::fabs(v));
    }
    // Update every row j of an off-diagonal entry: a_ji -= (a_pj / v) a_pi,
    // and column p of row j cleared; rows and pivot row are merged in
    // column order. A singular pivot only clears its column.
    for (i64 e = p; e != 0; e = nd.nxt(e)) {
      const i64 j = nd.col(e);
      const double apj = nd.val(e);
      if (j == p || apj == 0.0) continue;
      const double ratio = singular ? 0.0 : apj / v;
      i64 prev = 0, cur = j;
      for (i64 f = p; f != 0; f = nd.nxt(f)) {
        const i64 i = nd.col(f);
        const double api = nd.val(f);
        if (i != p && (singular || api == 0.0)) continue;
        while (cur != 0 && nd.col(cur) < i) {
          prev = cur;
          cur = nd.nxt(cur);
        }
        const bool found = cur != 0 && nd.col(cur) == i;
        if (i == p) {
          if (found) nd.val(cur) = 0.0;
          else q7vchan_line(kConsoleChannel, TraceLine().text(" Drop Error").I(10, p).I(8, rowcnt.get(p - 1)).str());
          continue;
        }
        if (found) {
          nd.val(cur) -= ratio * api;
          continue;
        }
        const i64 fresh = nd.take();
        if (fresh == 0) {
          no_room(logdet, nsing, n);
          return;
        }
        if (prev == 0) {
          // New first entry of row j: the head moves to the fresh node.
          nd.set(fresh, nd.col(j), nd.val(j), nd.nxt(j));
          nd.set(j, static_cast<int>(i), -ratio * api, fresh);
          prev = j;
          cur = fresh;
        } else {
          nd.set(fresh, static_cast<int>(i), -ratio * api, cur);
          nd.set_nxt(prev, fresh);
          prev = fresh;
        }
      }
    }
  }
  if (tracing) TraceLine().text("Exit Q7VLD7").I(12, nd.used()).G(16, 8, logdet).put(kTraceChannel);
}

std::int64_t q7vld7_room(const int& n, const int* rowptr, const int* cols) {
  if (n < 1) return 0;
  const i64 nn = n;
  auto rp = [&](i64 r) { return i64(rowptr[r - 1]); };
  if (rp(nn) > (nn / 3) * nn) return std::max(packed::size(nn) + 2 * nn - 1, nn * (nn / 2 + 1));
  // The pattern by rows (columns below the diagonal), and the row counts
  // that order the elimination.
  symbolic::Pattern pat;
  pat.n = nn;
  pat.start.assign(std::size_t(nn) + 1, 0);
  std::vector<std::int32_t> rowcnt(std::size_t(nn), 1);
  for (i64 r = 1; r <= nn; ++r) {
    const i64 first = rp(r) + 1, last = r < nn ? rp(r + 1) : INT64_MAX;
    for (i64 p = first; p <= last; ++p) {
      const i64 c = cols[p - 1];
      if (c >= r || c < 1) break;
      pat.adj.push_back(std::int32_t(c - 1));
      ++rowcnt[std::size_t(r - 1)];
      ++rowcnt[std::size_t(c - 1)];
    }
    pat.start[std::size_t(r)] = i64(pat.adj.size());
  }
  std::vector<int> order(static_cast<std::size_t>(nn));
  sortix(n, rowcnt.data(), order.data());
  std::vector<std::int32_t> elim(static_cast<std::size_t>(nn));
  for (i64 k = 0; k < nn; ++k) elim[std::size_t(k)] = std::int32_t(order[std::size_t(k)] - 1);
  i64 entries = 0;
  for (const i64 c : symbolic::column_counts(pat, elim)) entries += c;
  return nn + 2 * entries;
}

void q7vvsd(const int& n, const double* values, const int* /*rowptr*/, const int* /*cols*/,
            double* rw, Int32Slots iw, const void* /*unused*/, const int& type, double& logdet,
            int& nsing, const int& /*trace*/) {
  nsing = 0;
  if (type != 9 || n < 1) return;
  const i64 nn = n;
  const i64 G = packed::size(nn);
  for (i64 q = 0; q < G; ++q) rw[nn + q] = values[q];
  int mode = kSmiFactorOnly, ord = n, negpiv = 0;
  q7vsmi(rw, nn, nn + G, logdet, iw, iw + nn, mode, ord, negpiv);
  nsing = mode;
  // negpiv is the count c, or -(c+1) when rows were exchanged.
  const int nneg = negpiv >= 0 ? negpiv : -negpiv - 1;
  if (nneg > 0) q7verror("GIV matrix not positive definite: Negative pivots ", 2);
}
