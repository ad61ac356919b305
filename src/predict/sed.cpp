// Standard errors of differences of one prediction table.
// Routines: q7vsed.
#include "predict/sed.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/base/words.h"

namespace velmor {

// Two passes over the rows * cols cells share one write position in vpvmat. An odd mode first
// packs the covariance triangle row by row; the pairwise pass then forms the SEDs, stores their
// triangle for modes 2 and 3, and gathers the minimum, mean and maximum whatever the mode. With
// fewer than two estimable cells avsed keeps what it held.
void q7vsed(const double*, const double* variances, std::int64_t lenvar, const double* cells, int c0, int rows,
            int cols, int mode, double* vpvmat, std::int64_t vpvlen, std::int64_t& position, double* avsed,
            bool& overflow) {
  const int n = rows * cols;
  if (n < 1) return;
  auto status = [&](int c) { return word_i32(cells, c - 1, 1); };
  auto element = [&](int i, int j) {
    const std::int64_t at = std::int64_t(word_i32(cells, c0 + i - 1, 0)) + c0 + j;
    return at >= 1 && at <= lenvar ? variances[at - 1] : 0.0;
  };
  auto put = [&](double v) {
    if (position < vpvlen)
      vpvmat[position] = v;
    else
      overflow = true;
    // Moves on even when the value had no room, so after an overflow position tells the length
    // needed, not the number stored.
    ++position;
  };
  if (mode > 0 && mode % 2 == 1) {
    for (int k = 1; k <= n; ++k) {
      const bool est = status(c0 + k) >= 1;
      for (int j = 1; j <= k; ++j) put(est ? element(k, j) : 1e37);
    }
  }
  const bool triangle = mode / 2 == 1;
  std::vector<double> diag(std::size_t(n) + 1, 0.0), sed(std::size_t(n) + 1, 0.0);
  double lo = 1e25, sum = 0.0, hi = 0.0;
  long long count = 0;
  for (int i = 1; i <= n; ++i) {
    if (status(c0 + i) < 1) {
      diag[i] = 0.0;
      if (triangle)
        for (int j = 1; j < i; ++j) put(1e37);
      continue;
    }
    diag[i] = element(i, i);
    // Variances 4 and 9 with covariance 2 give sqrt(4 + 9 - 4) = 3.
    for (int j = 1; j < i; ++j)
      sed[j] = diag[j] > 0 ? std::sqrt(std::fabs(diag[i] + diag[j] - 2 * element(i, j))) : 0.0;
    if (triangle)
      for (int j = 1; j < i; ++j) put(sed[j]);
    for (int j = 1; j < i; ++j) {
      if (status(c0 + j) < 1) continue;
      lo = std::min(lo, sed[j]);
      hi = std::max(hi, sed[j]);
      sum += sed[j];
      ++count;
    }
  }
  if (count > 0) {
    avsed[1] = lo;
    avsed[2] = sum / double(count);
    avsed[3] = hi;
  }
}

}  // namespace velmor
