// The prediction design's rows: the current cell's row as a short sorted
// list of equations, and the per-equation lists of (cell, coefficient)
// nodes in the node pool.
#pragma once

#include <cstdint>

namespace velmor {

// The node pool: node k (k = 1 .. capacity) takes two words, the first read
// as two 32-bit integers (key, link to the next node, 0 at the end), the
// second its real value. Nodes 1 .. neq head the equations' lists; a head
// with key 0 is an empty list.
class NodePool {
 public:
  NodePool(double* words, std::int64_t capacity) : w_(words), cap_(capacity) {}
  std::int64_t capacity() const { return cap_; }
  std::int32_t key(std::int64_t k) const;
  std::int32_t link(std::int64_t k) const;
  double value(std::int64_t k) const;
  void set(std::int64_t k, std::int32_t key, std::int32_t link, double value);
  void set_link(std::int64_t k, std::int32_t link);
  void add_value(std::int64_t k, double v);

 private:
  double* w_;
  std::int64_t cap_;
};

// The current cell's row: ascending equations rowcols(1..rowlen) with their
// values, capacity entries at most; base is the equation before the current
// term's first. Each operation returns false, leaving the row as it was,
// when an entry would not fit or names an equation outside 1 .. limit.
struct DesignRow {
  int* rowcols;
  double* rowvals;
  int rowlen;
  int capacity;
  int limit;
  int base;
};
bool saveval(DesignRow& row, double v, int i);
bool savewts(DesignRow& row, const double* w, int n);
bool savevec(DesignRow& row, double v, int n);

// Adds (cell, value) to the list of equation e (lastnode: two integers per
// equation, the first the node written last for it). Returns false when a
// new node would lie beyond the pool, with nothing written.
bool savecol(NodePool& pool, int& prdcount, int* lastnode, int cell, double value, int e);

// Adds the non-zero values(i) x factor under keys(i), keys ascending, into
// the list headed by node head; new nodes come from the free chain while its
// front has a successor, otherwise from nused + 1. Returns at once when the
// pool is full.
void q7vprv(NodePool& pool, int& nused, int& freehead, int capacity, int head, double factor, const double* values,
            const int* keys, int count);

}  // namespace velmor
