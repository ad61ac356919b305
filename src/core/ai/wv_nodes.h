// The 16-byte nodes of the working-variate lists and of the cross-product
// store, laid over 8-byte words of the work array: node k (counted from 1)
// takes words 2(k-1) and 2(k-1)+1 of the node array, the first holding the
// key and the link as two 32-bit integers (key at the lower address), the
// second the value. The same words are also read as plain reals by callers
// that use the area above the last node as scratch.
#pragma once

#include <cstdint>
#include <climits>
#include <cstring>

#include "core/base/words.h"

namespace wv {

using i64 = std::int64_t;

// The largest node index a 32-bit link can name; node capacities are capped
// to it.
constexpr i64 kMaxNode = INT_MAX;

class Nodes {
 public:
  Nodes() = default;
  explicit Nodes(double* words) : w_(words) {}

  std::int32_t key(i64 k) const { return velmor::word_i32(w_, 2 * (k - 1), 0); }
  std::int32_t next(i64 k) const { return velmor::word_i32(w_, 2 * (k - 1), 1); }
  double value(i64 k) const { return velmor::word_real(w_, 2 * (k - 1) + 1); }
  void set_key(i64 k, i64 v) const { velmor::set_word_i32(w_, 2 * (k - 1), 0, std::int32_t(v)); }
  void set_next(i64 k, i64 v) const { velmor::set_word_i32(w_, 2 * (k - 1), 1, std::int32_t(v)); }
  void set_value(i64 k, double v) const { velmor::set_word_real(w_, 2 * (k - 1) + 1, v); }
  void add_value(i64 k, double v) const { set_value(k, value(k) + v); }
  void set(i64 k, i64 key, i64 next, double v) const {
    set_key(k, key);
    set_next(k, next);
    set_value(k, v);
  }
  // Node `from` copied whole into node `to`.
  void copy(i64 to, i64 from) const {
    std::memcpy(w_ + 2 * (to - 1), w_ + 2 * (from - 1), 2 * sizeof(double));
  }
  // Nodes first .. last emptied (key 0, next 0, value 0).
  void clear(i64 first, i64 last) const {
    if (last >= first) std::memset(w_ + 2 * (first - 1), 0, std::size_t(2 * (last - first + 1)) * sizeof(double));
  }

  // The words of the array, node k starting at words()[2(k-1)].
  double* words() const { return w_; }
  explicit operator bool() const { return w_ != nullptr; }

 private:
  double* w_ = nullptr;
};

}  // namespace wv
