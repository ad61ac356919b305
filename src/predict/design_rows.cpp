// Row and list operations of the prediction design.
// Routines: saveval, savewts, savevec, savecol, q7vprv.
#include "predict/design_rows.h"

#include "core/base/words.h"

namespace velmor {

// Node k takes words 2(k - 1) and 2(k - 1) + 1, so node 3 lies in words 4 and 5. No accessor
// checks k; callers must keep it within 1 .. capacity.
std::int32_t NodePool::key(std::int64_t k) const { return word_i32(w_, 2 * (k - 1), 0); }
std::int32_t NodePool::link(std::int64_t k) const { return word_i32(w_, 2 * (k - 1), 1); }
double NodePool::value(std::int64_t k) const { return w_[2 * (k - 1) + 1]; }
void NodePool::set(std::int64_t k, std::int32_t key, std::int32_t link, double value) {
  set_word_i32(w_, 2 * (k - 1), 0, key);
  set_word_i32(w_, 2 * (k - 1), 1, link);
  w_[2 * (k - 1) + 1] = value;
}
void NodePool::set_link(std::int64_t k, std::int32_t link) { set_word_i32(w_, 2 * (k - 1), 1, link); }
void NodePool::add_value(std::int64_t k, double v) { w_[2 * (k - 1) + 1] += v; }

namespace {

// Position (zero-based) of equation e in the row, or of the first larger one.
int find(const DesignRow& row, int e) {
  // Halves the range [lo, hi). With equations 2, 5, 9, e = 6 gives 2 and e = 10 gives 3, which
  // equals rowlen, so callers test the position before reading there.
  int lo = 0, hi = row.rowlen;
  while (lo < hi) {
    const int mid = (lo + hi) / 2;
    if (row.rowcols[mid] < e)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// Adds v at equation e, or inserts it; keep leaves an existing entry as it is.
bool put(DesignRow& row, int e, double v, bool keep) {
  if (e < 1 || e > row.limit) return false;
  const int p = find(row, e);
  if (p < row.rowlen && row.rowcols[p] == e) {
    if (!keep) row.rowvals[p] += v;
    return true;
  }
  // Checked only after the match above, so a full row still accepts a value for an equation it
  // already holds.
  if (row.rowlen >= row.capacity) return false;
  // Runs from the end down so that each entry is copied before its place is overwritten.
  for (int j = row.rowlen; j > p; --j) {
    row.rowcols[j] = row.rowcols[j - 1];
    row.rowvals[j] = row.rowvals[j - 1];
  }
  row.rowcols[p] = e;
  row.rowvals[p] = v;
  ++row.rowlen;
  return true;
}

// The equations of a term's positions 1 .. n lie within 1 .. limit.
bool fits(const DesignRow& row, int n) {
  return n <= 0 || (row.base >= 0 && static_cast<long long>(row.base) + n <= row.limit);
}

}  // namespace

bool saveval(DesignRow& row, double v, int i) {
  // Summed in 64 bits so that a large base plus i cannot wrap into the valid range.
  const long long e = static_cast<long long>(row.base) + i;
  if (e < 1 || e > row.limit) return false;
  return put(row, static_cast<int>(e), v, false);
}

bool savewts(DesignRow& row, const double* w, int n) {
  if (!fits(row, n)) return false;
  // Counts the new equations before writing, so a refusal leaves the row untouched and the puts
  // below cannot run out of room halfway.
  int adds = 0;
  for (int j = 1; j <= n; ++j) {
    if (w[j - 1] == 0.0) continue;
    const int p = find(row, row.base + j);
    if (p >= row.rowlen || row.rowcols[p] != row.base + j) ++adds;
  }
  if (row.rowlen + adds > row.capacity) return false;
  for (int j = 1; j <= n; ++j)
    if (w[j - 1] != 0.0) put(row, row.base + j, w[j - 1], false);
  return true;
}

// Equations already in the row keep their values. Unlike savewts, a zero v is still entered.
bool savevec(DesignRow& row, double v, int n) {
  if (!fits(row, n)) return false;
  int adds = 0;
  for (int j = 1; j <= n; ++j) {
    const int p = find(row, row.base + j);
    if (p >= row.rowlen || row.rowcols[p] != row.base + j) ++adds;
  }
  if (row.rowlen + adds > row.capacity) return false;
  for (int j = 1; j <= n; ++j) put(row, row.base + j, v, true);
  return true;
}

bool savecol(NodePool& pool, int& prdcount, int* lastnode, int cell, double value, int e) {
  if (e < 1 || e > pool.capacity()) return false;
  int& last = lastnode[2 * (e - 1)];
  if (pool.key(e) == 0) {
    pool.set(e, cell, 0, value);
    last = e;
    return true;
  }
  const auto take = [&]() -> int {
    if (prdcount < 0 || prdcount >= pool.capacity()) return 0;
    return ++prdcount;
  };
  // The head must stay at node e, where the list is looked up. Its old content therefore moves to
  // node n, and e takes the smaller cell and links to n.
  if (cell < pool.key(e)) {
    const int n = take();
    if (n == 0) return false;
    pool.set(n, pool.key(e), pool.link(e), pool.value(e));
    pool.set(e, cell, n, value);
    last = e;
    return true;
  }
  // Resuming at the last written node spares a walk from the head when cells arrive in ascending
  // order; a smaller cell starts again at e.
  int k = last >= 1 && last <= pool.capacity() && pool.key(last) <= cell ? last : e;
  for (;;) {
    if (pool.key(k) == cell) {
      pool.add_value(k, value);
      last = k;
      return true;
    }
    const int next = pool.link(k);
    if (next < 1 || pool.key(next) > cell) break;
    k = next;
  }
  const int n = take();
  if (n == 0) return false;
  // Copies k's link before the next line overwrites it, otherwise the tail would be lost.
  pool.set(n, cell, pool.link(k), value);
  pool.set_link(k, n);
  last = n;
  return true;
}

void q7vprv(NodePool& pool, int& nused, int& freehead, int capacity, int head, double factor, const double* values,
            const int* keys, int count) {
  const auto take = [&]() -> int {
    if (freehead >= 1 && freehead <= capacity && pool.link(freehead) > 0) {
      const int n = freehead;
      freehead = pool.link(n);
      return n;
    }
    if (nused >= capacity) return 0;
    return ++nused;
  };
  // k is never reset between keys, so one pass merges both sorted lists. With factor -2, values 3,
  // 0, 1 and keys 2, 4, 5, a list 2, 7 gets -6 added at 2, skips 4 and gains 5 with -2 before 7.
  int k = head;
  for (int i = 0; i < count; ++i) {
    if (values[i] == 0.0) continue;
    const int key = keys[i];
    const double a = values[i] * factor;
    if (pool.key(k) == 0) {
      pool.set(k, key, 0, a);
      continue;
    }
    for (;;) {
      const int next = pool.link(k);
      if (pool.key(k) >= key || next < 1 || pool.key(next) > key) break;
      k = next;
    }
    if (pool.key(k) == key) {
      pool.add_value(k, a);
      continue;
    }
    const int n = take();
    // Entries merged so far stay in the list and nothing is returned, so callers have to test
    // nused afterwards.
    if (n == 0) return;
    // With ascending keys this arises only at the head; k stays, as it now holds the new key.
    if (key < pool.key(k)) {
      pool.set(n, pool.key(k), pool.link(k), pool.value(k));
      pool.set(k, key, n, a);
    } else {
      pool.set(n, key, pool.link(k), a);
      pool.set_link(k, n);
      k = n;
    }
  }
}

}  // namespace velmor
