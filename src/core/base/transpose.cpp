// Matrix transposition in place by cycle following.
// Routines: trans.
#include "core/base/transpose.h"

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace {
std::int64_t gcd(std::int64_t a, std::int64_t b) {
  while (b != 0) {
    const std::int64_t r = a % b;
    a = b;
    b = r;
  }
  return a;
}
}  // namespace

void trans(double* a, const int& m, const int& n, const int& mn, int& iok) {
  if (m < 2 || n < 2) {
    iok = 0;
    return;
  }
  const std::int64_t M = m, N = n;
  if (M * N != std::int64_t(mn)) {
    iok = -1;
    return;
  }
  if (m == n) {
    for (std::int64_t j = 1; j < N; ++j)
      for (std::int64_t i = 0; i < j; ++i) std::swap(a[i + j * M], a[j + i * M]);
    iok = 0;
    return;
  }
  const std::int64_t K = M * N - 1;
  // Flags of the positions 1..w that were moved; the matrices transposed here
  // (design triplets) run into millions, so they live on the heap.
  const std::int64_t w = (M + N) / 2;
  std::vector<char> moved(std::size_t(w) + 1, 0);
  // Positions 0 and K never move; further fixed points of i -> m i mod K.
  std::int64_t placed = 2;
  if (m >= 3 && n >= 3) placed += gcd(M - 1, N - 1) - 1;
  // Position i receives the value from position m i mod K, computed without
  // overflow as m i - K floor(i / n).
  auto source = [M, N, K](std::int64_t i) { return M * i - K * (i / N); };
  std::int64_t i = 1;
  for (;;) {
    // Move the cycle through i together with its companion through K - i.
    std::int64_t i1 = i;
    const std::int64_t kmi = K - i;
    const double b = a[i1], c = a[kmi];
    for (;;) {
      const std::int64_t i2 = source(i1);
      const std::int64_t k1 = K - i1;
      if (i1 <= w) moved[std::size_t(i1)] = 2;
      if (k1 <= w) moved[std::size_t(k1)] = 2;
      placed += 2;
      if (i2 == i) {
        a[i1] = b;
        a[k1] = c;
        break;
      }
      if (i2 == kmi) {
        a[i1] = c;
        a[k1] = b;
        break;
      }
      a[i1] = a[i2];
      a[k1] = a[K - i2];
      i1 = i2;
    }
    if (placed >= std::int64_t(mn)) {
      iok = 0;
      return;
    }
    // Find the start of the next cycle pair: its smallest position.
    for (;;) {
      const std::int64_t limit = K - i;
      ++i;
      if (i > limit) {
        iok = i > 0x7fffffff ? 0x7fffffff : int(i);
        return;
      }
      std::int64_t j = source(i);
      if (j == i) continue;  // fixed point, counted already
      if (i <= w) {
        if (moved[std::size_t(i)] == 0) break;
        continue;
      }
      while (j > i && j <= K - i) j = source(j);
      if (j == i) break;
    }
  }
}
