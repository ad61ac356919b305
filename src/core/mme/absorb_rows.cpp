// Contiguous rows of the absorption: rooms, and the merge of a pivot row.
#include "core/mme/absorb_rows.h"

#include <algorithm>
#include <new>
#include <utility>

namespace absorb_rows {

namespace {

constexpr int kMinClass = 2;  // rooms of at least 4 entries
// A merge searches for the pivot's keys instead of walking the row when the
// row beyond the pivot's first key is more than this many times longer than
// the pivot (a galloping search of a key costs about 2 log2 of the distance
// to it, the walk one step per entry).
constexpr int kGallopRatio = 8;

int class_for(std::int64_t len) {
  int c = kMinClass;
  while ((std::int64_t(1) << c) < len) ++c;
  return c;
}

}  // namespace

void Rows::reset(int n, std::int64_t entries) {
  release();
  room_.assign(std::size_t(n) + 1, Room{});
  add_block(std::max<std::int64_t>(entries, 1024));
}

void Rows::release() {
  room_.clear();
  blocks_.clear();
  free_.clear();
  pooled_ = 0;
}

void Rows::add_block(std::int64_t size) {
  Block b;
  b.key.reset(new std::int32_t[std::size_t(size)]);
  b.node.reset(new std::int32_t[std::size_t(size)]);
  b.val.reset(new double[std::size_t(size)]);
  b.size = size;
  blocks_.push_back(std::move(b));
  pooled_ += size;
}

void Rows::take_room(int cls, Room& r) {
  if (free_.size() <= std::size_t(cls)) free_.resize(std::size_t(cls) + 1);
  std::vector<Room>& fl = free_[std::size_t(cls)];
  if (!fl.empty()) {
    const Room& f = fl.back();
    r.key = f.key;
    r.node = f.node;
    r.val = f.val;
    fl.pop_back();
  } else {
    const std::int64_t n = std::int64_t(1) << cls;
    if (blocks_.empty() || blocks_.back().top + n > blocks_.back().size) {
      blocks_.reserve(blocks_.size() + 1);
      add_block(std::max(n, pooled_));
    }
    Block& b = blocks_.back();
    r.key = b.key.get() + b.top;
    r.node = b.node.get() + b.top;
    r.val = b.val.get() + b.top;
    b.top += n;
  }
  r.cls = cls;
}

void Rows::give_room(const Room& r) { free_[std::size_t(r.cls)].push_back(r); }

void Rows::open(int i, int len) {
  Room& r = room_[std::size_t(i)];
  take_room(class_for(len), r);
  r.len = len;
}

void Rows::clear(int i) {
  Room& r = room_[std::size_t(i)];
  if (r.cls >= 0) give_room(r);
  r = Room{};
}

int Rows::merge(int i, const std::int32_t* pk, const double* pv, int n, double f, std::int64_t lx,
                int& applied) {
  Room& room = room_[std::size_t(i)];
  const int lt = room.len;
  if (lt == 0 || n <= 0) return lt == 0 ? -1 : 0;
  std::int32_t* rk = keys(i);
  if (pk[n - 1] > rk[lt - 1] || pk[0] < rk[0]) return -1;
  double* rv = values(i);
  // The row's keys below the pivot's first take no term.
  int a = int(std::lower_bound(rk, rk + lt, pk[0]) - rk), b = 0;
  if (n <= lt - a && std::equal(pk, pk + n, rk + a)) {
    // The row holds the pivot's keys as one run (as the rows of a block of
    // equations with one pattern do): the terms go straight in.
    double* r = rv + a;
    for (int q = 0; q < n; ++q) r[q] = r[q] + -f * pv[q];
    return 0;
  }
  if (lt - a > kGallopRatio * n) {
    // A long row and a short pivot (a level of a large factor updating the
    // rows of a smaller crossed one): each pivot key is found by galloping
    // from the last, not by walking the row between them.
    while (b < n) {
      const std::int32_t p = pk[b];
      int at = a;
      if (rk[at] < p) {
        int prev = at, step = 1, cur = at + 1;
        while (cur < lt && rk[cur] < p) {
          prev = cur;
          step *= 2;
          cur = a + step;
        }
        at = int(std::lower_bound(rk + prev + 1, rk + (cur < lt ? cur + 1 : lt), p) - rk);
      }
      a = at;
      if (rk[a] != p) break;
      rv[a] = rv[a] + -f * pv[b];
      ++b;
      ++a;
    }
    if (b == n) return 0;
  }
  // Adds in place up to the first key the row lacks (usually there is
  // none): along the row, each entry whose key is the next pivot key takes
  // its term, written without a branch on the match (the row's keys cover
  // the pivot's, a larger row key means a key is missing).
  while (b < n) {
    const std::int32_t k = rk[a], p = pk[b];
    if (k > p) break;
    const bool hit = k == p;
    const double sum = rv[a] + -f * pv[b];
    rv[a] = hit ? sum : rv[a];
    b += hit ? 1 : 0;
    ++a;
  }
  if (b == n) return 0;
  const int b0 = b, a0 = a;
  // Keys the row lacks, from there on.
  int fresh = 0;
  for (; b < n; ++b) {
    while (rk[a] < pk[b]) ++a;
    if (rk[a] != pk[b]) ++fresh;
  }
  std::int32_t* rid = nodes(i);
  const std::int64_t len = std::int64_t(lt) + fresh;
  if (len <= (std::int64_t(1) << room.cls)) {
    // In place, from the end. An entry inserted at w takes the node of the
    // entry placed at w+1 (the one it goes in front of, or the entry that
    // took that node before it), which moves to the next fresh node down.
    std::int64_t a = lt - 1, b = n - 1, w = len - 1;
    std::int32_t next = std::int32_t(lx + fresh);
    while (w > a) {
      if (b >= b0 && pk[b] > rk[a]) {
        rk[w] = pk[b];
        rv[w] = -f * pv[b];
        rid[w] = rid[w + 1];
        rid[w + 1] = next--;
        --b;
      } else {
        rk[w] = rk[a];
        rid[w] = rid[a];
        rv[w] = (b >= b0 && pk[b] == rk[a]) ? rv[a] + -f * pv[b--] : rv[a];
        --a;
      }
      --w;
    }
    for (; b >= b0; --b) {
      while (rk[a] > pk[b]) --a;
      rv[a] += -f * pv[b];
    }
    room.len = std::int32_t(len);
    return fresh;
  }
  // A room twice the size (or what the row needs), filled from the start.
  const int cls = std::max(room.cls + 1, class_for(len));
  Room to;
  try {
    take_room(cls, to);
  } catch (const std::bad_alloc&) {
    applied = b0;
    return -2;
  }
  std::int32_t* dk = to.key;
  std::int32_t* did = to.node;
  double* dv = to.val;
  std::copy(rk, rk + a0, dk);
  std::copy(rid, rid + a0, did);
  std::copy(rv, rv + a0, dv);
  std::int32_t next = std::int32_t(lx + 1);
  std::int32_t carry = rid[a0];  // node of the next entry placed
  b = b0;
  for (int a = a0, w = a0; a < lt; ++w) {
    if (b < n && pk[b] < rk[a]) {
      dk[w] = pk[b];
      dv[w] = -f * pv[b];
      did[w] = carry;
      carry = next++;
      ++b;
    } else {
      dk[w] = rk[a];
      did[w] = carry;
      dv[w] = (b < n && pk[b] == rk[a]) ? rv[a] + -f * pv[b++] : rv[a];
      if (++a < lt) carry = rid[a];
    }
  }
  give_room(room);
  to.len = std::int32_t(len);
  room = to;
  return fresh;
}

}  // namespace absorb_rows
