// The row-list nodes of the ordering with their free chain, the rows as runs
// of keys that the elimination of variant B works on, the exchange of two
// positions of EQPOS, and the steps that both forms of the absorption share.
// The nodes and pair arrays are the one-based views of linalg/node_view.h.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "core/base/words.h"
#include "core/linalg/node_view.h"

namespace eqorder {

// Row-list nodes (key, next) and the free chain that links the nodes given
// back, through next, from freehead.
class RowNodes : public store::Nodes {
 public:
  explicit RowNodes(velmor::Int32Slots pairs) : store::Nodes(pairs) {}
  // These nodes carry no values: copy_links copies a node.
  void copy(std::int64_t, std::int64_t) const = delete;
  double& value(std::int64_t) const = delete;

  // A node for a list: the head of the free chain, or a fresh node LX + 1
  // when the chain holds only its last node (whose next is 0).
  int take(int& LX, int& freehead) const {
    const int h = freehead;
    if (next(h) == 0) return ++LX;
    freehead = next(h);
    return h;
  }
  // Puts node k on the free chain.
  void release(int k, int& freehead) const {
    set_next(k, freehead);
    freehead = k;
  }
  // Puts the chain first..last (linked through next) on the free chain.
  void release_chain(int first, int last, int& freehead) const {
    set_next(last, freehead);
    freehead = first;
  }
};

// Swaps the equations at positions p and q and rewrites both positions.
inline void swap_positions(const store::Pairs& EQPOS, int p, int q) {
  if (p == q) return;
  const int ep = EQPOS.second(p), eq = EQPOS.second(q);
  EQPOS.set_second(p, eq);
  EQPOS.set_second(q, ep);
  EQPOS.set_first(eq, p);
  EQPOS.set_first(ep, q);
}


// The equations that a row in complement form may still meet, those at
// positions below NETOP that are dense or from NEBOT on, in ascending order,
// into eqs. Listing them costs their count times its logarithm; when they are
// not few beside NEQ, a scan over all equations is cheaper and false is
// returned with eqs left empty.
inline bool open_equations(const store::Pairs& E, int neqd, int NEBOT, int NETOP, int NEQ, std::vector<int>& eqs) {
  eqs.clear();
  const long long lo_end = std::min({neqd, NETOP - 1, NEQ});
  const long long hi_first = std::max(NEBOT, neqd + 1), hi_end = std::min(NETOP - 1, NEQ);
  const long long m = std::max(0LL, lo_end) + std::max(0LL, hi_end - hi_first + 1);
  if (m * 16 > NEQ) return false;
  auto add = [&](int p) {
    const int j = E.second(p);
    if (j >= 1 && j <= NEQ && E.first(j) == p) eqs.push_back(j);
  };
  for (int p = 1; p <= lo_end; ++p) add(p);
  for (long long p = hi_first; p <= hi_end; ++p) add(static_cast<int>(p));
  std::sort(eqs.begin(), eqs.end());
  return true;
}

// The end of an absorption whose gather list is IW(2,1..count): the
// neighbour hint IW(2,1) and the cached costs the list overwrote.
inline void after_gather(const store::Pairs& W, const store::Pairs& M, int count, int neqd, int NEQ) {
  // 8. The neighbour hint: the shortest neighbour that is not delayed.
  // Absorbing a pivot ends the delay of its neighbours.
  for (int k = count; k >= 2; --k) {
    const int c = W.second(k);
    if (c < neqd) break;
    const int h = W.second(1);
    if (M.second(c) == 0) {
      if (h >= 1 && h <= NEQ && W.first(c) <= W.first(h)) W.set_second(1, c);
    } else {
      M.set_second(c, 0);
    }
  }

  // 9. The gather list overwrote the cached costs of these equations.
  for (int k = neqd + 1; k <= std::min(count + 1, NEQ); ++k) W.set_second(k, 0);

  // 10. A hint much longer than the pivot row is no use.
  const int h = W.second(1);
  if (h >= 1 && h <= NEQ && W.first(h) > (3LL * count) / 2) W.set_second(1, 1);
}

// q7veabb, and with hint false q7veab: MARK is then not read and the
// absorption chooses no neighbour hint.
int absorb_pivot(velmor::Int32Slots LNODE, int& LX, velmor::Int32Slots ISZ, const int& MAXLX, velmor::Int32Slots IW,
                 velmor::Int32Slots EQPOS, velmor::Int32Slots MARK, bool hint, const int& neqd, const int& NEBOT,
                 const int& NEMID, const int& NEQ, const int& NETOP, const int& q, const int& DEC,
                 const int& parked, int& freehead, int& IFAIL, const int& unit);

// Rewrites the explicit row e in complement form (q7veiv); the equations
// that can still take part are those of open, ascending, or when open is
// null those found by position. Returns 1 when the nodes run out.
int complement_row(velmor::Int32Slots LNODE, int& LX, const int& MAXLX, velmor::Int32Slots EQPOS, const int& neqd,
                   const int& NEBOT, const int& NEQ, const int& NETOP, const int& e, int& freehead,
                   const std::vector<int>* open);

// The rows of the elimination held as runs of keys in one pool: row h holds
// the keys of its node list, in list order, one key per node. A merge reads
// its rows from consecutive words instead of following links through the
// whole node store. The node store's counts are kept beside them (see
// NodeCount), so the nodes a list would use are known without the lists.
class KeyRows {
 public:
  void reset(int rows) {
    at_.assign(static_cast<std::size_t>(rows) + 1, nullptr);
    len_.assign(static_cast<std::size_t>(rows) + 1, 0);
    cls_.assign(static_cast<std::size_t>(rows) + 1, -1);
  }
  int size(int h) const { return len_[h]; }
  const int* keys(int h) const { return at_[h]; }
  int* keys(int h) { return at_[h]; }
  // The first key, 0 for a row without nodes.
  int first(int h) const { return len_[h] > 0 ? at_[h][0] : 0; }
  // Row h becomes keys[0..n); keys must not point into row h.
  void assign(int h, const int* k, int n) { replace(h, 0, len_[h], k, n); }
  // Keys a..b-1 of row h become pre[0..np); pre must not point into row h.
  void replace(int h, int a, int b, const int* pre, int np) {
    const int n = len_[h], nn = n - (b - a) + np;
    if (cls_[h] >= 0 && nn <= room(cls_[h])) {
      int* k = at_[h];
      if (np != b - a) std::memmove(k + a + np, k + b, static_cast<std::size_t>(n - b) * sizeof(int));
      std::copy(pre, pre + np, k + a);
    } else {
      int c = 0;
      while (room(c) < nn) ++c;
      int* k = slot(c);
      std::copy(at_[h], at_[h] + a, k);
      std::copy(pre, pre + np, k + a);
      std::copy(at_[h] + b, at_[h] + n, k + a + np);
      if (cls_[h] >= 0) free_[cls_[h]].push_back(at_[h]);
      at_[h] = k;
      cls_[h] = static_cast<signed char>(c);
    }
    len_[h] = nn;
  }
  // Row h keeps its first n keys.
  void truncate(int h, int n) { len_[h] = n; }
  // Row h is left without keys, and its room goes to the rows that grow.
  void clear(int h) {
    if (cls_[h] >= 0) free_[cls_[h]].push_back(at_[h]);
    at_[h] = &none_;
    cls_[h] = -1;
    len_[h] = 0;
  }
  // Asks for the first keys of row h to be brought into the cache.
  void prefetch(int h) const {
#if defined(__GNUC__)
    __builtin_prefetch(at_[h]);
    __builtin_prefetch(at_[h] + 16);
#endif
  }
  // Removes key i of row h.
  void erase(int h, int i) {
    int* k = keys(h);
    std::copy(k + i + 1, k + len_[h], k + i);
    truncate(h, len_[h] - 1);
  }

 private:
  // Rooms of 4, 8, 16, ... keys. A row that outgrows its room moves to one
  // of the next size that a row left behind or that is cut from the
  // current block; rooms are never given back to the system, so the words
  // stay in place and a move copies one row.
  static constexpr int kBlock = 1 << 22;
  static int room(int c) { return 4 << c; }
  int* slot(int c) {
    if (static_cast<std::size_t>(c) >= free_.size()) free_.resize(static_cast<std::size_t>(c) + 1);
    if (!free_[c].empty()) {
      int* p = free_[c].back();
      free_[c].pop_back();
      return p;
    }
    const int n = room(c);
    if (n > kBlock / 4) {
      blocks_.emplace_back(new int[static_cast<std::size_t>(n)]);
      return blocks_.back().get();
    }
    if (left_ < n) {
      blocks_.emplace_back(new int[kBlock]);
      cut_ = blocks_.back().get();
      left_ = kBlock;
    }
    int* p = cut_;
    cut_ += n;
    left_ -= n;
    return p;
  }
  std::vector<int*> at_;
  std::vector<int> len_;
  std::vector<signed char> cls_;
  std::vector<std::vector<int*>> free_;
  std::vector<std::unique_ptr<int[]>> blocks_;
  int* cut_ = nullptr;
  int left_ = 0;
  int none_ = 0;  // what a cleared row points at
};

// The node store's counts without its lists: LX nodes in use, free of them
// on the free chain (its closing node included). A node is taken from the
// chain unless only its closing node is left, and then is node LX + 1.
struct NodeCount {
  int& LX;
  long long free = 1;
  void take(long long n) {
    const long long d = std::min(n, free - 1);
    free -= d;
    LX += static_cast<int>(n - d);
  }
  void release(long long n) { free += n; }
};

}  // namespace eqorder
