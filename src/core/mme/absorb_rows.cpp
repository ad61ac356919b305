// Contiguous rows of the absorption: rooms, and the merge of a pivot row.
#include "core/mme/absorb_rows.h"

#include <algorithm>
#include <new>
#include <utility>

namespace absorb_rows {

namespace {

constexpr int kMinClass = 2;  // rooms of at least 4 entries

int class_for(std::int64_t len) {
  int c = kMinClass;
  while ((std::int64_t(1) << c) < len) ++c;
  return c;
}

}  // namespace

void Rows::reset(int n, std::int64_t entries) {
  release();
  room_.assign(std::size_t(n) + 1, Room{});
  grow(std::max<std::int64_t>(entries, 1024));
}

void Rows::release() {
  room_.clear();
  key_.reset();
  node_.reset();
  val_.reset();
  free_.clear();
  size_ = top_ = 0;
}

void Rows::grow(std::int64_t size) {
  std::unique_ptr<std::int32_t[]> k(new std::int32_t[std::size_t(size)]);
  std::unique_ptr<std::int32_t[]> id(new std::int32_t[std::size_t(size)]);
  std::unique_ptr<double[]> v(new double[std::size_t(size)]);
  if (top_ > 0) {
    std::copy(key_.get(), key_.get() + top_, k.get());
    std::copy(node_.get(), node_.get() + top_, id.get());
    std::copy(val_.get(), val_.get() + top_, v.get());
  }
  key_ = std::move(k);
  node_ = std::move(id);
  val_ = std::move(v);
  size_ = size;
}

std::int64_t Rows::take_room(int cls) {
  if (free_.size() <= std::size_t(cls)) free_.resize(std::size_t(cls) + 1);
  std::vector<std::int64_t>& fl = free_[std::size_t(cls)];
  if (!fl.empty()) {
    const std::int64_t at = fl.back();
    fl.pop_back();
    return at;
  }
  const std::int64_t at = top_, end = top_ + (std::int64_t(1) << cls);
  if (end > size_) grow(std::max(end, 2 * size_));
  top_ = end;
  return at;
}

void Rows::give_room(std::int64_t at, int cls) { free_[std::size_t(cls)].push_back(at); }

void Rows::open(int i, int len) {
  Room& r = room_[std::size_t(i)];
  const int cls = class_for(len);
  // Reserve the free-list slot first, so that giving the room back later
  // cannot fail.
  if (free_.size() <= std::size_t(cls)) free_.resize(std::size_t(cls) + 1);
  free_[std::size_t(cls)].reserve(free_[std::size_t(cls)].size() + 1);
  r.at = take_room(cls);
  r.cls = cls;
  r.len = len;
}

void Rows::clear(int i) {
  Room& r = room_[std::size_t(i)];
  if (r.cls >= 0) give_room(r.at, r.cls);
  r = Room{};
}

int Rows::merge(int i, const std::int32_t* pk, const double* pv, int n, double f, std::int64_t lx) {
  Room& room = room_[std::size_t(i)];
  const int lt = room.len;
  if (lt == 0 || n <= 0) return lt == 0 ? -1 : 0;
  std::int32_t* rk = keys(i);
  if (pk[n - 1] > rk[lt - 1] || pk[0] < rk[0]) return -1;
  double* rv = values(i);
  // Adds in place up to the first key the row lacks (usually there is
  // none): along the row, each entry whose key is the next pivot key takes
  // its term, written without a branch on the match (the row's keys cover
  // the pivot's, a larger row key means a key is missing).
  int a = 0, b = 0;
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
  if (free_.size() <= std::size_t(cls)) free_.resize(std::size_t(cls) + 1);
  free_[std::size_t(room.cls)].reserve(free_[std::size_t(room.cls)].size() + 1);
  const std::int64_t at = take_room(cls);  // may move the pool
  rk = keys(i);
  rv = values(i);
  rid = nodes(i);
  std::int32_t* dk = key_.get() + at;
  std::int32_t* did = node_.get() + at;
  double* dv = val_.get() + at;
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
  give_room(room.at, room.cls);
  room.at = at;
  room.cls = cls;
  room.len = std::int32_t(len);
  return fresh;
}

}  // namespace absorb_rows
