// The row-list nodes of the ordering with their free chain, and the exchange
// of two positions of EQPOS. The nodes and pair arrays are the one-based
// views of linalg/node_view.h.
#pragma once

#include <cstdint>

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

}  // namespace eqorder
