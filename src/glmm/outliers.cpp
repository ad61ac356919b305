// Outlier statistics of the random effects without structure records.
// Routines: q7vgiud.
#include "glmm/outliers.h"

#include <cstdint>

void q7vgiud(const int& nfact, const int* nlfact, const int* submds, const int& submod, const int* tyfact,
             const double* gamma, const int& ngamma, const int& neq, double* coefficients, const double* vcoeff,
             const double& scale, const int& outliers) {
  if (outliers < 3) return;
  double* col2 = coefficients + neq;
  double* col3 = coefficients + 2 * std::int64_t(neq);
  for (int k = 0; k < neq; ++k) col2[k] = col3[k] = 0.0;
  std::int64_t first = 2;  // first equation of term t
  for (int t = 1; t <= nfact;) {
    const int v = tyfact[t - 1];
    std::int64_t n = nlfact[t - 1];
    int next = t + 1;
    // Terms with a negative code that follow join the block.
    while (next <= nfact && tyfact[next - 1] < 0) n += nlfact[next++ - 1];
    const bool skipped = submds[t - 1] > 0 && submds[t - 1] != submod;
    if (v >= 1 && v <= 10000 && v <= ngamma && !skipped && gamma[v - 1] != 0.0) {
      const double g = gamma[v - 1], c = scale * g;
      for (std::int64_t k = first; k < first + n && k <= neq; ++k) {
        col2[k - 1] = coefficients[k - 1] / c;
        col3[k - 1] = (1 - vcoeff[k - 1] / g) / c;
      }
    }
    first += n;
    t = next;
  }
}
