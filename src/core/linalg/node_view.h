// One-based views of the integer pairs and the nodes of the equation store.
//
// The store's integer arrays are runs of pairs of 32-bit integers, pair k
// filling one 8-byte workspace word: integers 2k-2 and 2k-1 of an
// Int32Slots view are its first and second (X(1,k) and X(2,k)). The order
// area, the block starts, the ordering's arrays and the scratch pairs are
// read as such pairs; the node lists read pair k as node k (key, next) and,
// where the nodes carry reals, value k beside it. Access goes through the
// memcpy-based word views of base/words.h, so a view costs what a plain
// load or store does. Views do not own their storage; pass them by value.
#pragma once

#include <cstdint>

#include "core/base/words.h"

namespace store {

// Pairs of 32-bit integers counted from 1.
class Pairs {
 public:
  Pairs() = default;
  explicit Pairs(velmor::Int32Slots s) : s_(s) {}

  std::int32_t first(std::int64_t k) const { return s_.get(2 * k - 2); }
  std::int32_t second(std::int64_t k) const { return s_.get(2 * k - 1); }
  void set_first(std::int64_t k, std::int64_t v) const { s_.set(2 * k - 2, std::int32_t(v)); }
  void set_second(std::int64_t k, std::int64_t v) const { s_.set(2 * k - 1, std::int32_t(v)); }
  void set(std::int64_t k, std::int64_t a, std::int64_t b) const {
    set_first(k, a);
    set_second(k, b);
  }

  // The pairs that follow pair k: (p + k).first(1) is p.first(k + 1).
  Pairs operator+(std::int64_t k) const { return Pairs(s_ + 2 * k); }
  velmor::Int32Slots slots() const { return s_; }
  explicit operator bool() const { return bool(s_); }

 private:
  velmor::Int32Slots s_;
};

// Nodes counted from 1: node k is pair k read as (key, next) and, when the
// nodes carry reals, the value values[k - 1].
class Nodes {
 public:
  explicit Nodes(velmor::Int32Slots pairs) : p_(pairs) {}
  Nodes(double* values, velmor::Int32Slots pairs) : p_(pairs), val_(values) {}

  std::int32_t key(std::int64_t k) const { return p_.first(k); }
  std::int32_t next(std::int64_t k) const { return p_.second(k); }
  void set_key(std::int64_t k, std::int64_t v) const { p_.set_first(k, v); }
  void set_next(std::int64_t k, std::int64_t v) const { p_.set_second(k, v); }
  void set(std::int64_t k, std::int64_t new_key, std::int64_t new_next) const {
    p_.set(k, new_key, new_next);
  }
  double& value(std::int64_t k) const { return val_[k - 1]; }

  // Node `from` into node `to`: key and next only, or with the value.
  void copy_links(std::int64_t to, std::int64_t from) const { set(to, key(from), next(from)); }
  void copy(std::int64_t to, std::int64_t from) const {
    copy_links(to, from);
    value(to) = value(from);
  }

  // Puts (key, v) in place of node n, whose content moves to the fresh node
  // LX + 1 linked after it, so that nodes already linked never move.
  // Returns the fresh node, which becomes LX.
  std::int64_t insert_before(std::int64_t n, std::int64_t new_key, double v, std::int64_t& LX) const {
    const std::int64_t m = LX + 1;
    copy(m, n);
    set(n, new_key, m);
    value(n) = v;
    LX = m;
    return m;
  }

  velmor::Int32Slots pairs() const { return p_.slots(); }
  double* values() const { return val_; }

 private:
  Pairs p_;
  double* val_ = nullptr;
};

}  // namespace store
