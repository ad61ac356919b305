// Index helpers of the prediction tables.
// Routines: q7vprdp, q7vprdtr, q7vprdt, traits_per_step.
#include "predict/table_index.h"

#include <algorithm>
#include <cstdint>

namespace velmor {

// Digit arithmetic on table cells, list compaction and a lookup in the state records; the routines
// share no state and work on the caller's arrays. q7vprdp peels digits off index - 1 from the last
// record back, and both results are zero-based: levels 3 (code -1) and 4 (code -101) with index 7
// give a = 1, b = 2. A digit with code 0 or above is divided out but dropped.
void q7vprdp(const int* records, int nf, int index, int& a, int& b) {
  a = 0;
  b = 0;
  if (nf < 1) return;
  std::int64_t rest = static_cast<std::int64_t>(index) - 1;
  std::int64_t ma = 1, mb = 1, sa = 0, sb = 0;
  for (int r = nf; r >= 1; --r) {
    const std::int64_t levels = std::max(records[5 * (r - 1)], 1);
    const int code = records[5 * (r - 1) + 4];
    const std::int64_t digit = rest % levels;
    rest /= levels;
    if (code >= -100 && code <= -1) {
      sa += digit * ma;
      ma *= levels;
    } else if (code < -100) {
      sb += digit * mb;
      mb *= levels;
    }
  }
  a = static_cast<int>(sa);
  b = static_cast<int>(sb);
}

void q7vprdtr(int nd, const int* perm, const int* dims, int* digits, double* table, double* scratch) {
  std::int64_t n = 1;
  for (int j = 0; j < nd; ++j) n *= std::max(dims[j], 1);
  std::copy(table, table + n, scratch);
  for (std::int64_t i = 0; i < n; ++i) {
    std::int64_t x = i;
    for (int j = nd; j >= 1; --j) {
      const int p = perm[j - 1];
      const std::int64_t d = std::max(dims[p - 1], 1);
      digits[p - 1] = static_cast<int>(x % d);
      x /= d;
    }
    // With dims 2, 3 and perm 2, 1, entry 1 has digits 1, 0 and moves to position 3.
    std::int64_t pos = 0;
    for (int j = 0; j < nd; ++j) pos = pos * std::max(dims[j], 1) + digits[j];
    table[pos] = scratch[i];
  }
}

bool q7vprdt(int* pairs, int& len, int nempty) {
  const int old = len;
  int first = 2;
  while (first <= old && pairs[2 * (first - 1)] >= 1) ++first;
  int kept = first - 1;
  // Moves pairs towards the front only, so order is kept without a second array.
  for (int p = first; p <= old; ++p) {
    if (pairs[2 * (p - 1)] == 0) continue;
    ++kept;
    pairs[2 * (kept - 1)] = pairs[2 * (p - 1)];
    pairs[2 * (kept - 1) + 1] = pairs[2 * (p - 1) + 1];
  }
  len = kept;
  return kept + nempty == old;
}

int traits_per_step(const int* npfact, int nfinmd, int t, int ntrt) {
  auto at = [&](int record, int s) { return npfact[8 * static_cast<std::int64_t>(record - 1) + s - 1]; };
  int tn = ntrt;
  for (int k = 1; k <= nfinmd; ++k) {
    if (at(k, 2) != 0) continue;
    // Descriptors fill records 1..nfinmd, so with 3 factors the state of factor 1 in table 2 is
    // record 7.
    const int T = nfinmd * t + k;
    if (at(T, 1) != 0)
      tn = std::max(0, at(T, 3));
    else if (at(T, 4) > 0)
      tn = 1;
  }
  return tn;
}

}  // namespace velmor
