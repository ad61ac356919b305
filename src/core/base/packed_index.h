// Positions in a packed lower triangle, the one index helper of the library.
// Element (i, j), j <= i, counted from one, sits at zero-based position
// i(i-1)/2 + j - 1: row i ends with its diagonal, and a triangle of order n
// takes n(n+1)/2 elements. Index arithmetic is 64-bit (n(n+1)/2 overflows 32
// bits at n = 65536).
#pragma once

#include <cstdint>

namespace packed {

using i64 = std::int64_t;

// Zero-based start of row i (one-based) of a packed lower triangle: element
// (i, j) is at row_start(i) + j - 1.
inline i64 row_start(i64 i) { return i * (i - 1) / 2; }

// Zero-based position of element (i, j), j <= i.
inline i64 pos(i64 i, i64 j) { return row_start(i) + j - 1; }

// Zero-based position of element (i, j) of a symmetric matrix held as its
// lower triangle, either order of the indices.
inline i64 sym_pos(i64 i, i64 j) { return i >= j ? pos(i, j) : pos(j, i); }

// Elements of a packed triangle of order n.
inline i64 size(i64 n) { return n * (n + 1) / 2; }

}  // namespace packed
