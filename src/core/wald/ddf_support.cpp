// Derivative-block products, DDF area clearing and the adjusted covariance.
// Routines: q7vkaxp, q7vkzr, q7vkpa.
#include "core/wald/ddf_support.h"

#include <algorithm>
#include <vector>

#include "core/base/packed_index.h"
#include "core/varstruct/structure_kernels.h"

using packed::i64;
using packed::pos;

void q7vkaxp(double* C, const double* A, const double* B, const int& n, const int& m) {
  for (i64 i = 2; i <= n; ++i)
    for (i64 j = 2; j <= i; ++j) {
      double s = 0.0;
      for (i64 k = 1; k <= m; ++k) s += A[(k - 1) * n + (i - 1)] * B[(k - 1) * n + (j - 1)];
      C[pos(i, j)] = s;
    }
}

void q7vkzr(const double* R, double* M, const int& L, const int& nq, const int& c) {
  for (i64 b = 0; b <= nq; ++b) {
    double* blk = M + b * L;
    blk[0] = 0.0;
    for (i64 i = 2; i <= c; ++i) {
      if (R[i - 1] == 0.0) {
        for (i64 j = 1; j <= i; ++j) blk[pos(i, j)] = 0.0;
        continue;
      }
      for (i64 j = 2; j < i; ++j)
        if (R[j - 1] == 0.0) blk[pos(i, j)] = 0.0;
    }
  }
}

void q7vkpa(double* X, const double* D, const int& L, const int& q, const double* gamma, const double* A,
            double* Lambda, double* B, double* P, const double& dpmv, const int& /*nterms*/,
            const int* /*nlfact*/, const int& c, const double* W, const int& r, const double& u, const int& s,
            int& status) {
  status = 1;
  std::copy(A, A + L, Lambda);
  for (i64 i = 1; i <= c; ++i) Lambda[pos(i, 1)] = 0.0;
  const double* C0 = Lambda;
  std::vector<int> map;
  for (int k = 1; k <= q - 1 && map.size() < 101; ++k)
    if (gamma[k - 1] != dpmv) map.push_back(k);
  if (r > 100) return;
  // The reference matrix is kept before its words become the work area.
  const std::vector<double> ref(B, B + L);
  double* area = B + packed::size(r) + 2 * i64(r);
  std::vector<double> cx(std::size_t(L), 0.0);
  q7vvaa(cx.data(), C0, X, area, c);
  std::copy(cx.begin(), cx.end(), X);
  auto col = [&](i64 m) { return P + (m - 1) * i64(L); };
  const int g = std::min<int>(int(map.size()), r + 1);
  for (int i = 1; i <= g; ++i) {
    const int m = map[std::size_t(i - 1)];
    if (m == s) {
      for (i64 z = 0; z < L; ++z) col(m)[z] = C0[z] / u;
      for (int j = 1; j <= i; ++j) {
        const int w = map[std::size_t(j - 1)];
        const double f = w < m ? 2.0 : 1.0, a = f * W[packed::sym_pos(m, w)] / (-u);
        for (i64 z = 0; z < L; ++z) X[z] += a * col(w)[z];
      }
    } else {
      q7vvaa(col(m), C0, D + (i - 1) * i64(L), area, c);
      for (int j = 1; j <= i; ++j) {
        const int w = map[std::size_t(j - 1)];
        const double a = w < m ? -W[packed::sym_pos(m, w)] : -W[packed::sym_pos(m, m)] / 2.0;
        q7vvas(X, a, col(w), area, c);
      }
    }
  }
  for (i64 k = 2; k <= c; ++k) {
    if (!(ref[std::size_t(pos(k, k))] > 1e-12)) continue;
    for (i64 j = 2; j <= k; ++j) Lambda[pos(k, j)] = ref[std::size_t(pos(k, j))] + 2.0 * X[pos(k, j)];
  }
  status = 0;
}
