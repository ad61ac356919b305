// The list of equations eliminated last: for up to three (factor, cap)
// items, the equations of the factor's first cap levels in every model term
// that holds the factor, either as the term itself or as one factor of a
// two-factor interaction.
// Routines: counthigh, sethigh.

#include "core/order/eliminated_last.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace {

// Calls add(first, n) for every run of n selected equations, first being
// the running equation number of the run's first equation.
template <class Add>
void select_high(const int* neword, const int* inter, int nfactp, const int* flev, const int* nlev,
                 const int* pairs, Add add) {
  if (!pairs) return;
  for (int item = 0; item < 3; ++item) {
    const int f = pairs[2 * item];
    const int cap = pairs[2 * item + 1];
    if (f == 0) break;
    std::int64_t r = 1;  // the term's equations are r + 1 ..
    for (int i = 0; i < nfactp; ++i) {
      const int t = neword[i];
      const std::int64_t levels = flev[t - 1];
      if (t == f) {
        add(r + 1, std::min<std::int64_t>(levels, cap));
      } else if (nlev[t - 1] == 0) {
        const int* rec = inter + 4 * static_cast<std::int64_t>(t - 1);
        const int a = rec[0], b = rec[1];
        const std::int64_t na = rec[2], nb = rec[3];
        if (a == f) {
          add(r + 1, std::min<std::int64_t>(na, cap) * nb);
        } else if (b == f) {
          for (std::int64_t l = 0; l < na; ++l) add(r + 1 + l * nb, std::min<std::int64_t>(nb, cap));
        }
      }
      r += levels;
    }
  }
}

int saturate(std::int64_t v) {
  return v > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(v);
}

}  // namespace

void counthigh(int* count, const int* neword, const int* inter, const int* nfactp, const int* flev,
               const int* nlev, const int* pairs) {
  const int nterms = nfactp ? *nfactp : 0;
  select_high(neword, inter, nterms, flev, nlev, pairs, [&](std::int64_t, std::int64_t n) {
    if (n > 0) *count = saturate(static_cast<std::int64_t>(*count) + n);
  });
}

void sethigh(int* count, int* list, const int* neword, const int* inter, const int* nfactp, const int* flev,
             const int* nlev, const int* pairs) {
  const int nterms = nfactp ? *nfactp : 0;
  select_high(neword, inter, nterms, flev, nlev, pairs, [&](std::int64_t first, std::int64_t n) {
    for (std::int64_t k = 0; k < n; ++k) {
      list[*count] = saturate(first + k);
      ++*count;
    }
  });
}
