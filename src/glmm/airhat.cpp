// Leverage values of the design rows.
// Routines: airhat.
#include "glmm/airhat.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "core/linalg/node_view.h"

void airhat(double*, const int& nrows, int&, const double* yxz, velmor::Int32Slots cols, velmor::Int32Slots key, int&,
            const int& nd, const int&, const double* vcoeff, double* residuals, double* hat, const double& scale,
            const double& missing, int&, const double* cinv, velmor::Int32Slots pairs, const std::int64_t& noff,
            int&, const double* rowweights) {
  const store::Pairs P(pairs);
  const std::int64_t ndense = std::int64_t(nd) * (nd + 1) / 2;
  auto dense = [&](std::int64_t p, std::int64_t q) { return cinv[p * (p - 1) / 2 + q - 1]; };
  auto slot = [&](std::int64_t e) -> std::int64_t { return P.second(noff + e); };
  // Whether the columns of the stored row of e never fall from its highest
  // node down, found once per equation (0 unknown, 1 yes, 2 no).
  std::vector<unsigned char> known;
  auto rising = [&](std::int64_t e, std::int64_t hi, std::int64_t lo) {
    if (std::size_t(e) >= known.size()) known.resize(std::max<std::size_t>(std::size_t(e) + 1, 2 * known.size()), 0);
    unsigned char& v = known[std::size_t(e)];
    if (v == 0) {
      v = 1;
      for (std::int64_t m = hi; m > lo; --m)
        if (P.first(m - 1) < P.first(m)) {
          v = 2;
          break;
        }
    }
    return v == 1;
  };
  for (int r = 1; r <= nrows; ++r) {
    const std::int64_t s = key.get(r - 1);
    if (yxz[s] == missing) {
      hat[r - 1] = missing;
      residuals[r - 1] = missing;
      continue;
    }
    // The row's entries: positions s+1 .. end-1 of the store.
    std::int64_t end = s + 1;
    while (cols.get(end) >= 2) ++end;
    double h = 0.0;
    for (std::int64_t j = s + 1; j < end; ++j) {
      const std::int64_t ej = cols.get(j);
      const double xj = yxz[j];
      if (vcoeff[ej - 1] == 0.0) continue;
      if (ej <= nd) {
        h += xj * xj * dense(ej, ej);
        for (std::int64_t k = s + 1; k < j; ++k) h += 2 * xj * yxz[k] * dense(ej, cols.get(k));
        continue;
      }
      // The stored row of ej, columns rising from its highest node down to
      // the diagonal at its lowest, merged with the entries up to j.
      // Nodes below the column of the entry k add nothing; in a row whose
      // columns never fall they are passed over by bisection.
      const std::int64_t hi = slot(ej), lo = slot(ej - 1) + 1;
      const bool skip = rising(ej, hi, lo);
      std::int64_t k = s + 1;
      for (std::int64_t m = hi; m >= lo && k <= j; --m) {
        if (skip && P.first(m) < cols.get(k)) {
          // The highest node m' <= m whose column is at least that of k.
          const int want = cols.get(k);
          std::int64_t a = lo - 1, b = m;  // key(b) < want; key(a) >= want or a below the row
          while (b - a > 1) {
            const std::int64_t mid = a + (b - a) / 2;
            if (P.first(mid) >= want) a = mid; else b = mid;
          }
          m = a;
          if (m < lo) break;
        }
        const std::int64_t c = P.first(m);
        while (k <= j && cols.get(k) < c) ++k;
        if (k <= j && cols.get(k) == c) h += (k == j ? 1.0 : 2.0) * xj * yxz[k] * cinv[ndense + m - 1];
      }
    }
    const double w = rowweights != nullptr ? rowweights[r - 1] : 1.0;
    hat[r - 1] = scale * w * h;
  }
}
