// Index quicksort shared by the sort routines.
// Routines: sortrx, sortd1, sortix, sortd2, sortd3, sortax, sortav, agtb.
#include "core/base/sorting.h"

#include <cstring>

namespace {

// Index array held in plain memory or in workspace words; positions 1-based.
struct PlainIndex {
  // Borrowed storage; set can be const because it writes through the pointer, so the sort can take
  // the view by value.
  int* p;
  int get(std::int64_t k) const { return p[k - 1]; }
  void set(std::int64_t k, int v) const { p[k - 1] = v; }
};
struct SlotIndex {
  velmor::Int32Slots s;
  int get(std::int64_t k) const { return s.get(k - 1); }
  void set(std::int64_t k, int v) const { s.set(k - 1, v); }
};

// gt(a, b): key of element a greater than key of element b (elements
// counted from 1).
template <class Index, class Greater>
void index_sort(int n, Index ix, Greater gt) {
  if (n < 1) return;
  // Start from the identity. Only these element numbers move from here on, and gt looks the keys
  // up through them.
  for (int k = 1; k <= n; ++k) ix.set(k, k);
  // Up to 9 elements go straight to the insertion pass, which keeps equal keys in element order:
  // keys 5, 2, 5 give index 2, 1, 3.
  if (n > 9) {
    // The larger part is stacked and the smaller one, at most half the segment, is split next. The
    // depth thus stays below log2(n), under 31 for an int n, and 64 entries cannot fill up.
    constexpr int kStack = 64;
    std::int64_t stack_l[kStack], stack_r[kStack];
    int top = 0;
    std::int64_t L = 1, R = n;
    for (;;) {
      // Median of three: key(L) <= key(p) <= key(R).
      const std::int64_t p = (L + R) / 2;
      if (gt(ix.get(L), ix.get(p))) {
        const int t = ix.get(L);
        ix.set(L, ix.get(p));
        ix.set(p, t);
      }
      // Keys 7, 9, 3 at L, p, R pass the first test and are rotated here to 3, 7, 9.
      if (gt(ix.get(p), ix.get(R))) {
        const int t = ix.get(p);
        if (gt(ix.get(L), ix.get(R))) {
          ix.set(p, ix.get(L));
          ix.set(L, ix.get(R));
        } else {
          ix.set(p, ix.get(R));
        }
        ix.set(R, t);
      }
      // The pivot is held as an element number, not a position, so swaps that move index(p) do not
      // change it.
      const int pivot = ix.get(p);
      // Partition; keys equal to the pivot stop both scans and are swapped.
      std::int64_t i = L, j = R;
      for (;;) {
        // Neither scan tests bounds: the ordered ends, and later the swapped entries, stop them.
        // This needs a strict gt; one that were true for equal keys could run past the segment.
        do ++i; while (gt(pivot, ix.get(i)));
        do --j; while (gt(ix.get(j), pivot));
        // When the scans meet on one position, its key equals the pivot's and it is in place, so
        // it belongs to neither part.
        if (i >= j) break;
        const int t = ix.get(i);
        ix.set(i, ix.get(j));
        ix.set(j, t);
      }
      // Go on with the smaller part, keep the larger; parts of at most 9
      // are left to the insertion pass.
      const std::int64_t left = i - L, right = R - j;
      if (right >= left && left > 9) {
        if (top < kStack) {
          stack_l[top] = j + 1;
          stack_r[top++] = R;
        }
        R = i - 1;
      } else if (left > right && right > 9) {
        if (top < kStack) {
          stack_l[top] = L;
          stack_r[top++] = i - 1;
        }
        L = j + 1;
      } else if (right > 9) {
        L = j + 1;
      } else if (left > 9) {
        R = i - 1;
      } else {
        // No segment is waiting, so every part left unsorted has at most 9 elements.
        if (top == 0) break;
        --top;
        L = stack_l[top];
        R = stack_r[top];
      }
    }
  }
  // Insertion pass over the whole index.
  for (std::int64_t k = 2; k <= n; ++k) {
    // Keys are already ordered between parts, so an element moves only within its own short part.
    // Equal neighbours stay as they are.
    if (!gt(ix.get(k - 1), ix.get(k))) continue;
    const int t = ix.get(k);
    std::int64_t m = k;
    // m > 1 must be tested first, or index(0) would be read.
    while (m > 1 && gt(ix.get(m - 1), t)) {
      ix.set(m, ix.get(m - 1));
      --m;
    }
    ix.set(m, t);
  }
}

}  // namespace

void sortrx(const int& n, const float* keys, int* index) {
  index_sort(n, PlainIndex{index}, [keys](int a, int b) { return keys[a - 1] > keys[b - 1]; });
}

void sortd1(const int& n, const double* keys, int* index) {
  index_sort(n, PlainIndex{index}, [keys](int a, int b) { return keys[a - 1] > keys[b - 1]; });
}

void sortix(const int& n, const int* keys, int* index) {
  index_sort(n, PlainIndex{index}, [keys](int a, int b) { return keys[a - 1] > keys[b - 1]; });
}

void sortix(const int& n, velmor::Int32Slots keys, velmor::Int32Slots index) {
  index_sort(n, SlotIndex{index}, [keys](int a, int b) { return keys.get(a - 1) > keys.get(b - 1); });
}

void sortd2(const int& n, const double* pairs, int* index) {
  index_sort(n, PlainIndex{index}, [pairs](int a, int b) {
    // The element number is widened before doubling, so the offset cannot overflow an int. Pairs
    // (3,1), (2,1), (5,0) give index 3, 2, 1.
    const double a1 = pairs[2 * std::int64_t(a - 1)], a2 = pairs[2 * std::int64_t(a - 1) + 1];
    const double b1 = pairs[2 * std::int64_t(b - 1)], b2 = pairs[2 * std::int64_t(b - 1) + 1];
    return a2 > b2 || (a2 == b2 && a1 > b1);
  });
}

void sortd3(const int& n, const int& row, const int& ld, const double* D, int* index) {
  // 64-bit copies make the offset product below 64-bit too.
  const std::int64_t r = row, l = ld;
  index_sort(n, PlainIndex{index}, [D, r, l](int a, int b) {
    return D[(a - 1) * l + r - 1] > D[(b - 1) * l + r - 1];
  });
}

void sortax(const int& n, const char* texts, const int& l, int* index) {
  const std::int64_t w = l > 0 ? l : 0;
  index_sort(n, PlainIndex{index}, [texts, w](int a, int b) {
    // With no width all keys are equal.
    if (w == 0) return false;
    return std::memcmp(texts + (a - 1) * w, texts + (b - 1) * w, size_t(w)) > 0;
  });
}

bool agtb(const void* words, const std::int64_t& a, const std::int64_t& b,
          const std::int64_t& nwords) {
  if (a == b) return false;
  const unsigned char* w = static_cast<const unsigned char*>(words);
  // The scan ends, with neither sequence greater, once either position leaves 1..nwords.
  for (std::int64_t i = a, j = b; i >= 1 && j >= 1 && i <= nwords && j <= nwords; ++i, ++j) {
    const int c = std::memcmp(w + 8 * (i - 1), w + 8 * (j - 1), 8);
    if (c != 0) return c > 0;
  }
  return false;
}

void sortav(const int& n, const void* words, const int* start, int* index,
            const std::int64_t& nwords) {
  index_sort(n, PlainIndex{index}, [words, start, nwords](int a, int b) {
    return agtb(words, start[a - 1], start[b - 1], nwords);
  });
}
