// One-based arrays of pairs of 32-bit integers laid over workspace words, and
// the free chain of the row-list nodes, shared by the ordering routines.
#pragma once

#include <cstdint>

#include "core/base/words.h"

namespace eqorder {

// X(1,k) and X(2,k) of a pair array.
struct Pairs {
  velmor::Int32Slots s;
  explicit Pairs(velmor::Int32Slots v) : s(v) {}
  std::int32_t a(std::int64_t k) const { return s.get(2 * k - 2); }
  std::int32_t b(std::int64_t k) const { return s.get(2 * k - 1); }
  void set_a(std::int64_t k, std::int32_t v) const { s.set(2 * k - 2, v); }
  void set_b(std::int64_t k, std::int32_t v) const { s.set(2 * k - 1, v); }
};

// Row-list nodes: key and next.
struct Nodes {
  velmor::Int32Slots s;
  explicit Nodes(velmor::Int32Slots v) : s(v) {}
  std::int32_t key(std::int64_t k) const { return s.get(2 * k - 2); }
  std::int32_t next(std::int64_t k) const { return s.get(2 * k - 1); }
  void set_key(std::int64_t k, std::int32_t v) const { s.set(2 * k - 2, v); }
  void set_next(std::int64_t k, std::int32_t v) const { s.set(2 * k - 1, v); }
  void set(std::int64_t k, std::int32_t key_, std::int32_t next_) const {
    s.set(2 * k - 2, key_);
    s.set(2 * k - 1, next_);
  }
  void copy(std::int64_t to, std::int64_t from) const { set(to, key(from), next(from)); }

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
inline void swap_positions(const Pairs& EQPOS, int p, int q) {
  if (p == q) return;
  const int ep = EQPOS.b(p), eq = EQPOS.b(q);
  EQPOS.set_b(p, eq);
  EQPOS.set_b(q, ep);
  EQPOS.set_a(eq, p);
  EQPOS.set_a(ep, q);
}

}  // namespace eqorder
