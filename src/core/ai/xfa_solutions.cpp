// Solutions of the XFA factor equations.
// Routines: q7vwve.
#include "core/ai/xfa_solutions.h"

#include "core/base/messages.h"

namespace {
using i64 = std::int64_t;
}  // namespace

int q7vwve(double* s, const double* W, velmor::Int32Slots IW, const std::int64_t& K, const int& nfrom,
           const int& nto, const std::int64_t& off, velmor::Int32Slots iord) {
  if (nto <= nfrom) return 0;
  auto first_of = [&](i64 k) { return i64(IW.get(2 * (k - 1))); };
  auto second_of = [&](i64 k) { return i64(IW.get(2 * (k - 1) + 1)); };
  auto equation_at = [&](i64 q) { return i64(iord.get(2 * (q - 1) + 1)); };
  i64 first = 0, errors = 0;
  for (i64 q = i64(nfrom) + 1; q <= nto; ++q) {
    const i64 e = second_of(off + q);
    if (first_of(e) != 0) {
      if (first > 0) ++errors;
      continue;
    }
    if (q > 1 && e == second_of(off + q - 1)) continue;
    if (first == 0) first = q;
    double x = W[K + e - 1];
    for (i64 m = 1; e - m >= 1; ++m) {
      const i64 c = first_of(e - m);
      if (c < 1 || c >= first) break;
      x -= W[K + e - m - 1] * s[equation_at(c) - 1];
    }
    s[equation_at(q) - 1] = x;
  }
  if (errors > 0) {
    q7vcormsg("Q7VWVE XFA Equation order error.", 3);
    return 1;
  }
  return 0;
}
