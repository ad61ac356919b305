// The product of a block with one structure along one index.
// Routines: q7vwvp.
#include "core/ai/wv_block_product.h"

#include <cstdlib>

#include "core/varstruct/row_server.h"

namespace {

using i64 = std::int64_t;

}  // namespace

// Adds whole runs of NI reals, so the work follows the listed nonzeros of D. Past the
// scaled-identity case O is cleared before S is read, so the two blocks must not overlap.
int q7vwvp(const double* S, int* cols, const std::int64_t& NI, const int& C, const std::int64_t& NO,
           double* O, const std::int64_t* triple, const int* struc, double* row, const double* W,
           const int& r, const int& model, const int* lcainv, const double* ainv, const int* llainv,
           int* slice, const double& zero_diag, int& ifault) {
  if (NI < 1 || C < 1 || NO < 1) return 0;
  const i64 plane = NI * C, total = plane * NO;
  if (triple[0] == 0 && model >= 0) {
    // The address may be negative; only its magnitude locates the scale.
    const i64 a = std::llabs(triple[2]);
    const double v = a == 0 ? 1.0 : W[a - 1];
    for (i64 q = 0; q < total; ++q) O[q] = v * S[q];
    return 0;
  }
  for (i64 q = 0; q < total; ++q) O[q] = 0.0;
  const int deriv = r > 0 ? r : 0;
  for (int i = 1; i <= C; ++i) {
    // The diagonal test below reads row[i-1] even when column i is not listed, so nothing of the
    // previous row may remain.
    for (int q = 0; q < C; ++q) row[q] = 0.0;
    int count = 0, index = i - 1;
    // On a fault O keeps the finished rows before i and zeros from i on.
    if (q7vvrw(row, cols, count, index, C, triple, struc, W, deriv, model, lcainv, ainv, llainv,
               slice, ifault) != 0)
      return 1;
    if (row[i - 1] == 0.0) row[i - 1] = zero_diag;
    for (int q = 0; q < count; ++q) {
      const int j = cols[q];
      if (j < 1 || j > C) continue;
      const double d = row[j - 1];
      if (d == 0.0) continue;
      for (i64 k = 0; k < NO; ++k) {
        // With NI = 2 and C = 3, plane is 6, so j = 2, k = 1 reads from S[8].
        double* out = O + NI * (i - 1) + plane * k;
        const double* in = S + NI * (j - 1) + plane * k;
        for (i64 n = 0; n < NI; ++n) out[n] += d * in[n];
      }
    }
  }
  return 0;
}
