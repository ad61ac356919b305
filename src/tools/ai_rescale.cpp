// Average-information matrix moved from the ratio scale to the variance scale.
// Routines: aimatrix_core.
#include "tools/ai_rescale.h"

#include <cstddef>
#include <cstdint>

#include "core/base/packed_index.h"

// Each even-coded parameter is treated as a * g(i), so a change in it is a times the change in the
// ratio plus g(i) times the change in the residual scale; odd-coded ones pass through. An entry is
// the product of two such expansions, built from s alone, so no rescaled value feeds another.
std::vector<double> aimatrix_core(int n, const std::vector<double>& s, const std::vector<double>& g,
                                  const std::vector<int>& type, double a) {
  std::vector<double> out(s.size(), 0.0);
  auto at = [](std::int64_t i, std::int64_t j) { return static_cast<size_t>(packed::pos(i, j)); };
  const std::int64_t N = n;
  if (N < 1) return out;
  const double snn = s[at(N, N)];
  auto odd = [&](std::int64_t i) { return (type[static_cast<size_t>(i - 1)] & 1) != 0; };
  auto G = [&](std::int64_t i) { return g[static_cast<size_t>(i - 1)]; };
  for (std::int64_t i = 1; i <= N; ++i) {
    for (std::int64_t j = 1; j <= i; ++j) {
      const double sij = s[at(i, j)];
      double v;
      if (j == i) {
        // With a = 2, G(i) = 0.5, sij = 1, s(N, i) = 0.1 and snn = 0.4 this gives 4 + 0.2 + 0.1 =
        // 4.3.
        v = odd(i) ? sij : a * a * sij + 2 * a * G(i) * s[at(N, i)] + G(i) * G(i) * snn;
      } else if (i == N) {
        v = odd(j) ? sij : a * sij + G(j) * snn;
      } else {
        const double sni = s[at(N, i)], snj = s[at(N, j)];
        if (odd(i) && odd(j))
          v = sij;
        else if (odd(i))
          v = a * sij + G(j) * sni;
        else if (odd(j))
          v = a * sij + G(i) * snj;
        else
          v = a * a * sij + a * G(i) * snj + a * G(j) * sni + G(i) * G(j) * snn;
      }
      out[at(i, j)] = v;
    }
  }
  return out;
}
