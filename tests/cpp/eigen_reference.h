// Independent eigen-decomposition for the tests of the eigen solver and its
// callers: cyclic Jacobi rotations on a dense symmetric matrix.
#pragma once

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "fixtures.h"

namespace fixtures {

struct JacobiEigen {
  std::vector<double> values;  // ascending
  Dense vectors;               // column k belongs to values[k-1]
};

inline JacobiEigen jacobi_eigen(Dense a) {
  const int n = a.n;
  Dense v = identity(n);
  // Rotations preserve this sum of squares, so it serves as a fixed scale for the stopping test; a
  // zero matrix stops at once.
  double total = 0.0;
  for (double x : a.v) total += x * x;
  for (int sweep = 0; sweep < 100; ++sweep) {
    double off = 0.0;
    for (int i = 1; i <= n; ++i)
      for (int j = 1; j <= n; ++j)
        if (i != j) off += a(i, j) * a(i, j);
    if (off <= 1e-34 * total) break;
    for (int p = 1; p < n; ++p)
      for (int q = p + 1; q <= n; ++q) {
        const double apq = a(p, q);
        if (apq == 0.0) continue;
        const double theta = (a(q, q) - a(p, p)) / (2 * apq);
        // The smaller root of t^2 + 2 theta t - 1 = 0, so |t| <= 1; far past 1e150 theta squared
        // would overflow. Diagonals 2 and 2 with apq 1 give theta 0, t 1 and new diagonals 1 and
        // 3.
        const double t = std::fabs(theta) > 1e150
                             ? 1 / (2 * theta)
                             : (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1));
        const double c = 1 / std::sqrt(t * t + 1), s = t * c;
        for (int k = 1; k <= n; ++k) {
          const double kp = a(k, p), kq = a(k, q);
          a(k, p) = c * kp - s * kq;
          a(k, q) = s * kp + c * kq;
        }
        // The row pass must read the columns just updated: together the passes form J'AJ, which
        // zeroes a(p, q) up to rounding.
        for (int k = 1; k <= n; ++k) {
          const double pk = a(p, k), qk = a(q, k);
          a(p, k) = c * pk - s * qk;
          a(q, k) = s * pk + c * qk;
        }
        // Applying the same column rotation to v keeps its columns paired with the diagonal of a.
        for (int k = 1; k <= n; ++k) {
          const double kp = v(k, p), kq = v(k, q);
          v(k, p) = c * kp - s * kq;
          v(k, q) = s * kp + c * kq;
        }
      }
  }
  std::vector<int> idx(static_cast<size_t>(n));
  std::iota(idx.begin(), idx.end(), 1);
  // Sorting indices rather than values lets each vector follow its eigenvalue.
  std::sort(idx.begin(), idx.end(), [&](int x, int y) { return a(x, x) < a(y, y); });
  JacobiEigen r;
  r.vectors = Dense(n);
  for (int k = 1; k <= n; ++k) {
    r.values.push_back(a(idx[k - 1], idx[k - 1]));
    for (int i = 1; i <= n; ++i) r.vectors(i, k) = v(i, idx[k - 1]);
  }
  return r;
}

}  // namespace fixtures
