// One-based views of packed lower triangles and work vectors, and the scaled
// row updates of the packed kernels; positions come from base/packed_index.h.
#pragma once

#include <cstdint>
#include <utility>

#include "core/base/packed_index.h"

namespace packed {

// One-based view of a contiguous run of values: v[p] is first[p - 1].
template <class T>
class OneBased {
 public:
  explicit OneBased(T* first) : first_(first) {}
  T& operator[](i64 p) const { return first_[p - 1]; }

 private:
  T* first_;
};
using Row = OneBased<double>;

// One-based view of a packed lower triangle whose element (1, 1) is base[0].
class Packed {
 public:
  explicit Packed(double* base) : base_(base) {}
  // Element (i, j) with j <= i.
  double& at(i64 i, i64 j) const { return base_[pos(i, j)]; }
  // Row i: row(i)[j] is element (i, j), j = 1 ... i.
  Row row(i64 i) const { return Row(base_ + row_start(i)); }

 private:
  double* base_;
};

// Exchanges rows and columns i and j of the packed matrix over its first n
// rows and columns; element (max(i,j), min(i,j)) stays.
inline void swap_rows(const Packed& a, i64 i, i64 j, i64 n) {
  if (i == j) return;
  if (i > j) std::swap(i, j);
  for (i64 m = 1; m < i; ++m) std::swap(a.at(i, m), a.at(j, m));
  for (i64 m = i + 1; m < j; ++m) std::swap(a.at(m, i), a.at(j, m));
  for (i64 m = j + 1; m <= n; ++m) std::swap(a.at(m, i), a.at(m, j));
  std::swap(a.at(i, i), a.at(j, j));
}

// y[t] -= r * x[t] for t = 0 ... len-1 (zero-based, non-overlapping runs),
// element by element, unrolled so that the compiler can pair the elements.
inline void sub_scaled(double* __restrict y, const double* __restrict x, double r, i64 len) {
  i64 t = 0;
  for (; t + 4 <= len; t += 4) {
    const double y0 = y[t] - r * x[t], y1 = y[t + 1] - r * x[t + 1];
    const double y2 = y[t + 2] - r * x[t + 2], y3 = y[t + 3] - r * x[t + 3];
    y[t] = y0, y[t + 1] = y1, y[t + 2] = y2, y[t + 3] = y3;
  }
  for (; t < len; ++t) y[t] -= r * x[t];
}

// y[t] += r * x[t] for t = 0 ... len-1, in the same way.
inline void add_scaled(double* __restrict y, const double* __restrict x, double r, i64 len) {
  i64 t = 0;
  for (; t + 4 <= len; t += 4) {
    const double y0 = y[t] + r * x[t], y1 = y[t + 1] + r * x[t + 1];
    const double y2 = y[t + 2] + r * x[t + 2], y3 = y[t + 3] + r * x[t + 3];
    y[t] = y0, y[t + 1] = y1, y[t + 2] = y2, y[t + 3] = y3;
  }
  for (; t < len; ++t) y[t] += r * x[t];
}

}  // namespace packed
