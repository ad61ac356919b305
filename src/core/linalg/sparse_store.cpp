// Sparse equation store: node lists, gathering, compaction and moves.
// Routines: RowAdder, q7vlld, q7vlli, q7vxii, q7vxij, q7vllp, q7vxil, q7vxmp, q7vmor, q7vzr8, q7vzro, q7vemc.
#include "core/linalg/sparse_store.h"

#include <algorithm>
#include <cstring>

#include "core/base/messages.h"
#include "core/linalg/packed.h"

namespace {

using velmor::Int32Slots;
using i64 = std::int64_t;

using store::Nodes;

// LX falls past trailing free nodes, not below `floor`.
void drop_free_top(const Nodes& s, i64& LX, i64 floor) {
  while (LX > floor && s.key(LX) == 0) --LX;
}

}  // namespace

namespace store {

std::size_t RowAdder::slot(i64 h, int c) const {
  const std::uint64_t code = (std::uint64_t(h) << 32) ^ std::uint32_t(c);
  const std::size_t mask = slots_.size() - 1;
  std::size_t q = std::size_t((code * 0x9E3779B97F4A7C15ull) >> 20) & mask;
  for (;;) {
    const std::int32_t e = slots_[q];
    if (e == 0) return q;
    const Entry& x = entries_[std::size_t(e - 1)];
    if (x.h == h && x.key == c) return q;
    q = (q + 1) & mask;
  }
}

// Room for `more` entries, the table at most half full, before anything
// changes: a failed allocation leaves the store and the table as they were.
void RowAdder::reserve(std::size_t more) {
  const std::size_t need = entries_.size() + more;
  if (need > entries_.capacity()) {
    const std::size_t cap = std::max(need, 2 * entries_.capacity());
    entries_.reserve(cap);
    order_.reserve(cap);
    maxkey_.reserve(cap);
  }
  if (2 * need <= slots_.size()) return;
  std::size_t size = std::max<std::size_t>(slots_.size(), 1024);
  while (2 * need > size) size *= 2;
  std::vector<std::int32_t> fresh(size, 0);
  slots_.swap(fresh);
  for (std::size_t e = 0; e < entries_.size(); ++e) slots_[slot(entries_[e].h, entries_[e].key)] = std::int32_t(e + 1);
}

// The started row moves into the table with every node it holds, then
// takes (c, v).
int RowAdder::take_over(int c, double v) {
  i64 count = 0;
  for (i64 n = h_; n > 0; n = s_.next(n)) ++count;
  reserve(std::size_t(count) + 1);
  if (lazy_.empty()) lazy_.assign(std::size_t(rows_) + 1, 0);
  maxkey_.push_back(0);  // within the reserve of entries: at most one per entry
  const std::int32_t r = std::int32_t(maxkey_.size());
  for (i64 n = h_; n > 0; n = s_.next(n)) {
    entries_.push_back(Entry{h_, n, 0, s_.value(n), s_.key(n), -1, -1, -1});
    slots_[slot(h_, s_.key(n))] = std::int32_t(entries_.size());
    maxkey_.back() = s_.key(n);
  }
  lazy_[std::size_t(h_)] = row_ = r;
  return add_listed(c, v);
}

int RowAdder::add_listed(int c, double v) {
  if (slots_.empty()) return 1;
  std::size_t q = slot(h_, c);
  if (slots_[q] != 0) {
    entries_[std::size_t(slots_[q] - 1)].value += v;
    return 0;
  }
  // A key above the diagonal: the walk would leave the row.
  if (c > maxkey_[std::size_t(row_ - 1)]) return 1;
  if (2 * (entries_.size() + 1) > slots_.size() || entries_.size() == entries_.capacity()) {
    reserve(1);
    q = slot(h_, c);
  }
  entries_.push_back(Entry{h_, 0, LX_ + 1, v, c, -1, -1, -1});
  slots_[q] = std::int32_t(entries_.size());
  LX_ += 1;
  return 0;
}

void RowAdder::finish() noexcept {
  const std::size_t E = entries_.size();
  if (E == 0) return;
  // The keys of each row in ascending order, linked both ways.
  order_.resize(E);  // within its reserve
  for (std::size_t e = 0; e < E; ++e) order_[e] = std::int32_t(e);
  std::sort(order_.begin(), order_.end(), [&](std::int32_t a, std::int32_t b) {
    const Entry &x = entries_[std::size_t(a)], &y = entries_[std::size_t(b)];
    return x.h != y.h ? x.h < y.h : x.key < y.key;
  });
  for (std::size_t i = 0; i + 1 < E; ++i) {
    Entry &x = entries_[std::size_t(order_[i])], &y = entries_[std::size_t(order_[i + 1])];
    if (x.h == y.h) {
      x.next = order_[i + 1];
      y.prev = order_[i];
    }
  }
  // Removing the insertions last first leaves, at each one's turn, the keys
  // its row held when it was made: its successor is the next of them.
  for (std::size_t e = E; e-- > 0;) {
    Entry& x = entries_[e];
    if (x.fresh == 0) continue;
    x.succ = x.next;
    if (x.prev >= 0) entries_[std::size_t(x.prev)].next = x.next;
    if (x.next >= 0) entries_[std::size_t(x.next)].prev = x.prev;
  }
  // Each insertion in turn: its key into its successor's node, whose content
  // moves to the node the insertion took.
  for (std::size_t e = 0; e < E; ++e) {
    Entry& x = entries_[e];
    if (x.fresh == 0 || x.succ < 0) continue;
    Entry& y = entries_[std::size_t(x.succ)];
    const i64 n = y.node, m = x.fresh;
    s_.copy_links(m, n);
    s_.set(n, x.key, m);
    x.node = n;
    y.node = m;
  }
  for (const Entry& x : entries_)
    if (x.node > 0) s_.value(x.node) = x.value;
  for (std::int32_t& q : slots_) q = 0;
  for (const Entry& x : entries_) lazy_[std::size_t(x.h)] = 0;
  entries_.clear();
  maxkey_.clear();
  row_ = 0;
}

}  // namespace store

void q7vlld(double* nodeval, Int32Slots pairs, i64& LX, const i64& k, const int& column,
            const double& value) {
  const Nodes s{nodeval, pairs};
  LX = LX + 1;
  s.set_key(LX, column);
  s.set_next(LX, 0);
  s.value(LX) = value;
  s.set_next(k, LX);
}

int q7vlli(double* nodeval, Int32Slots pairs, i64& LX, i64& k, const int& c, const double& v) {
  return store::walk_add(Nodes{nodeval, pairs}, LX, k, c, v, [] { return false; });
}

i64 q7vxii(const int& i, Int32Slots pairs, const void* /*unused*/, const int& nd,
           const i64& offset) {
  if (i <= nd) return packed::pos(i, i) + 1;
  const Nodes s(pairs);
  i64 n = i - nd;
  if (s.next(n) < 0) return 0;
  while (s.key(n) < i) {
    const i64 nx = s.next(n);
    if (nx <= 0) return 0;  // a row without its diagonal
    n = nx;
  }
  return n + offset;
}

double q7vxij(const double* nodeval, Int32Slots pairs, i64& k, const int& j, int& IFAIL) {
  if (k <= 0) {
    IFAIL = 2666;
    return 0.0;
  }
  const Nodes s{const_cast<double*>(nodeval), pairs};
  for (i64 n = k; n >= 1; --n) {
    const int key = s.key(n);
    if (key == j) {
      k = n - 1;
      return s.value(n);
    }
    if (key > j) return 0.0;
  }
  IFAIL = 2666;
  return 0.0;
}

int q7vllp(double* nodeval, Int32Slots pairs, i64& LX, const int& a, const int& b,
           const i64& limit, const int& debug, const int& unit) {
  const Nodes s{nodeval, pairs};
  drop_free_top(s, LX, 1);
  i64 g = i64(b) - a + 1;
  if (g < 1) g = 1;
  i64 last = 0;  // last node walked, for the exit trace
  auto finish = [&]() {
    if (debug != 0 && q7vchan_on(unit)) {
      TraceLine()
          .text(" Exit Q7VLLP")
          .I(12, g)
          .I(12, last)
          .I(12, last >= 1 ? s.next(last) : 0)
          .I(12, LX)
          .I(12, limit)
          .put(unit);
    }
    return 0;
  };
  for (;;) {
    if (LX < 1 || s.next(LX) == -1) return finish();
    // Lowest free slot from the scan position.
    i64 slot = g;
    while (slot < LX && s.key(slot) != 0) ++slot;
    if (slot >= LX) {
      if (LX >= limit) {
        if (debug != 0 && q7vchan_on(unit))
          TraceLine().text(" Q7VLLP").I(12, LX).I(12, limit).put(unit);
        return 1;
      }
      return finish();
    }
    // The row holding node LX: its diagonal gives the header.
    i64 q = LX;
    for (i64 steps = 0; s.next(q) > 0 && steps <= LX; ++steps) q = s.next(q);
    if (s.next(q) != 0) return finish();  // not a well-formed row
    const i64 h = i64(s.key(q)) - a;
    if (h == LX || h < 1 || h > LX) return finish();
    // Walk the row once, moving each node that lies above the current free
    // slot into it.
    i64 pred = h, cur = s.next(h);
    bool moved_top = false;
    for (i64 steps = 0; cur > 0 && cur <= LX && steps <= LX; ++steps) {
      last = cur;
      if (slot < cur) {
        s.copy(slot, cur);
        s.set_next(pred, slot);
        s.set_key(cur, 0);
        if (cur == LX) moved_top = true;
        pred = slot;
        cur = s.next(slot);
        ++slot;
        while (slot < LX && s.key(slot) != 0) ++slot;
      } else {
        pred = cur;
        cur = s.next(cur);
      }
    }
    if (!moved_top) return finish();  // cannot happen for a well-formed row
    g = slot;
    drop_free_top(s, LX, 1);
    if (LX <= g + 100) return finish();
  }
}

double q7vxil(double* nodeval, Int32Slots pairs, i64& LX, i64& mark, const int& a, const int& b,
              i64& blockstart, const int& e, const int& debug, int& IFAIL, const int& unit) {
  const Nodes s{nodeval, pairs};
  const i64 j = mark;
  blockstart = j;
  const i64 h = i64(e) - a;
  if (h < 1 || h > LX) {
    IFAIL = 666;
    return 0.0;
  }
  if (s.next(h) == -1) return 0.0;
  if (j < LX) {
    if (debug != 0 && q7vchan_on(unit))
      TraceLine().text(" Q7VXILI overlap").I(12, e).I(12, LX).I(12, j).put(unit);
    IFAIL = 666;
    return 0.0;
  }
  if (j - e < LX) {
    if (debug != 0 && q7vchan_on(unit))
      TraceLine().text(" XXA XIL LLP:lx,LXZ ").I(12, LX).I(12, j).put(unit);
    const i64 limit = j - e;
    if (q7vllp(nodeval, pairs, LX, a, b, limit, debug, unit) == 1) {
      IFAIL = 667;
      return 0.0;
    }
  }
  // The row's entries, copied downward from j, must stay above LX.
  i64 count = 1;
  for (i64 n = h; s.next(n) > 0 && count <= LX; n = s.next(n)) ++count;
  if (j - count + 1 <= LX) {
    IFAIL = 667;
    return 0.0;
  }
  // Copy the row downward from j; the source nodes past the header are freed.
  i64 to = j, n = h;
  for (i64 c = 1;; ++c) {
    s.set_key(to, s.key(n));
    s.value(to) = s.value(n);
    const i64 nx = s.next(n);
    if (n > h) s.set_key(n, 0);
    if (nx < 1 || c == count) break;
    n = nx;
    --to;
  }
  mark = to - 1;
  const double pivot = s.value(to);
  drop_free_top(s, LX, i64(b) - a + 1);
  return pivot;
}

int q7vxmp(double* nodeval, Int32Slots pairs, i64& LX, const i64& p, const int& a, const i64& r,
           const int& b, const int& t, const i64& top, Int32Slots order, double* posreals) {
  const Nodes s{nodeval, pairs};
  if (t >= b || i64(t) - a < 1 || r <= p || top < r || p < LX) return 2;
  const i64 count = r - p - 1;  // entries besides the header entry at r
  if (LX + count > p) return 1;

  // 1. Renumber the blocks: column b becomes t, columns t..b-1 rise by one;
  // each block stays sorted (keys falling as the node index rises).
  bool held = false;
  double held_value = 0.0;
  i64 gap = 0;
  for (i64 q = p + 1; q <= top; ++q) {
    const int k = s.key(q);
    if (held) {
      if (k >= t && k <= b - 1) {
        s.set_key(gap, k + 1);
        s.value(gap) = s.value(q);
        gap = q;
        continue;
      }
      // A smaller key, or the start of the next block: the held entry lands.
      s.set_key(gap, t);
      s.value(gap) = held_value;
      held = false;
    }
    if (k == b) {
      held = true;
      held_value = s.value(q);
      gap = q;
    } else if (k >= t && k <= b - 1) {
      s.set_key(q, k + 1);
    }
  }
  if (held) {
    s.set_key(gap, t);
    s.value(gap) = held_value;
  }

  // 2. Columns t and above of the linked rows rise by one.
  for (i64 q = 1; q <= LX; ++q)
    if (s.key(q) >= t) s.set_key(q, s.key(q) + 1);

  // 3. Headers of positions t..b-1 move up one node; position t's header
  // takes the gathered row's column-1 entry.
  for (i64 e = b - 1; e >= t; --e) s.copy(e - a + 1, e - a);
  const i64 ht = i64(t) - a;
  s.set_key(ht, s.key(r));
  s.set_next(ht, LX + 1);
  s.value(ht) = s.value(r);

  // 4. Link the gathered row back, keys now ascending from node r-1 down.
  bool have_diag = false;
  i64 last_own = 0;  // last node of the moved row created so far
  for (i64 q = r - 1; q > p; --q) {
    const int k = s.key(q);
    const double v = s.value(q);
    const i64 nn = LX + 1;
    if (k > t) {
      // Column t of row k, inserted before its first key above t.
      i64 pred = i64(k) - a, cur = s.next(pred);
      while (cur > 0 && s.key(cur) <= t) {
        pred = cur;
        cur = s.next(cur);
      }
      s.set_key(nn, t);
      s.set_next(nn, cur > 0 ? cur : 0);
      s.value(nn) = v;
      s.set_next(pred, nn);
    } else {
      s.set_key(nn, k);
      s.value(nn) = v;
      if (k == t) {
        s.set_next(nn, 0);
        have_diag = true;
      } else {
        s.set_next(nn, nn + 1);
      }
      last_own = nn;
    }
    LX = nn;
  }
  if (!have_diag) {
    // A gathered row always holds its diagonal; keep the row closed if not.
    if (last_own > 0) s.set_next(last_own, 0);
    else s.set_next(ht, -1);
  }

  // 5. Order entries and per-position reals of positions t..b.
  const store::Pairs ord(order);
  const int moved_order = ord ? ord.second(b) : 0;
  const double moved_real = posreals ? posreals[b - 1] : 0.0;
  for (i64 k = b; k > t; --k) {
    if (ord) ord.set_second(k, ord.second(k - 1));
    if (posreals) posreals[k - 1] = posreals[k - 2];
  }
  if (ord) ord.set_second(t, moved_order);
  if (posreals) posreals[t - 1] = moved_real;
  return 0;
}

void q7vmor(const int& n, const int* c, Int32Slots order, const void* /*unused*/,
            const int* tyfact) {
  const store::Pairs ord(order);
  ord.set(1, 0, 1);
  i64 eq = 2;
  for (int i = 1; i <= n; ++i) {
    const int code = (tyfact != nullptr && tyfact[i - 1] == -999) ? -i : i;
    for (int k = 0; k < c[i - 1]; ++k, ++eq) ord.set(eq, code, eq);
  }
}

void q7vzr8(void* array, const i64& n) {
  if (n > 0) std::memset(array, 0, size_t(n) * 8);
}

void q7vzro(double* x, const int& n) {
  for (int k = 0; k < n; ++k) x[k] = 0.0;
}

void q7vemc(Int32Slots index, const int& n, const double* source, const int& ld, double* target,
            const int& m) {
  for (int k = 0; k < m; ++k) target[k] = 0.0;
  for (i64 k = 1; k <= n; ++k) {
    const int to = index.get(k - 1);
    if (to < 1 || to > m) continue;
    target[to - 1] += source[(k - 1) * i64(ld)];
  }
}
