// Ranks of record keys.
// Routines: keynkey.
#include "core/base/key_ranks.h"

#include "core/base/sorting.h"

namespace {

struct PlainInts {
  int* p;
  int get(std::int64_t k) const { return p[k - 1]; }
  void set(std::int64_t k, int v) const { p[k - 1] = v; }
};
struct SlotInts {
  velmor::Int32Slots s;
  int get(std::int64_t k) const { return s.get(k - 1); }
  void set(std::int64_t k, int v) const { s.set(k - 1, v); }
};

// Returns true when the keys are in ascending order (ranks left the
// identity); otherwise ranks is left for the sort to fill.
template <class Keys, class Ranks>
bool identity_while_ordered(Keys keys, Ranks ranks, int n) {
  for (int j = 1; j <= n; ++j) {
    if (j > 1 && keys.get(j) < keys.get(j - 1)) return false;
    ranks.set(j, j);
  }
  return true;
}

// Replaces the permutation p in r by its inverse, following the cycles of p
// and marking visited entries by their sign.
template <class Ranks>
void invert_in_place(Ranks r, int n) {
  for (int m = 1; m <= n; ++m) {
    const int first = r.get(m);
    if (first < 0) {
      r.set(m, -first);
      continue;
    }
    int prev = m, i = first;
    for (;;) {
      const int next = r.get(i);
      r.set(i, -prev);
      if (i == m) break;
      prev = i;
      i = next;
    }
    r.set(m, -r.get(m));
  }
}

}  // namespace

void keynkey(const int* keys, int* ranks, const int& n) {
  if (n < 1) return;
  if (identity_while_ordered(PlainInts{const_cast<int*>(keys)}, PlainInts{ranks}, n)) return;
  sortix(n, keys, ranks);
  invert_in_place(PlainInts{ranks}, n);
}

void keynkey(velmor::Int32Slots keys, velmor::Int32Slots ranks, const int& n) {
  if (n < 1) return;
  if (identity_while_ordered(SlotInts{keys}, SlotInts{ranks}, n)) return;
  sortix(n, keys, ranks);
  invert_in_place(SlotInts{ranks}, n);
}
