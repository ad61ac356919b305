// Cross-products of the working variates with the design from the
// trait-pattern sums.
// Routines: grouped_crossproducts.
#include "core/ai/grouped_crossproducts.h"

#include <algorithm>

#include "core/ai/crossproduct_store.h"
#include "core/base/messages.h"
#include "core/base/packed_index.h"
#include "core/mme/pattern_sums.h"

namespace wv {

int grouped_crossproducts(const psums::PatternSums& S, const GroupedVariates& in, std::vector<double>& G,
                          double* AveInfm, int& ifault) {
  const int nwv = in.nwv, t = in.t, neq = in.neq;
  const i64 tt = i64(t) * t, pb = packed::size(t);
  if (S.t != t || S.npat != in.npat || S.neq != neq || nwv < 1 || t < 1 ||
      i64(S.start.size()) != S.blocks() + 1)
    return q7vflt(ifault, kStoreFault);
  G.assign(std::size_t(neq) * std::size_t(nwv), 0.0);
  const std::size_t nk = std::size_t(nwv), nt = std::size_t(tt);
  std::vector<double> A(nk * nt), E(nt), Hh(nt * nk), C(nt), asu(nk), aus(nk);
  const double* h = in.h;
  const double* beta = in.beta;
  double* g = G.data();
  // The equations where some h is not 0: the products with h of an entry
  // are taken only there.
  std::vector<char> hnz(std::size_t(neq) + 1, 0), onsu(std::size_t(neq) + 1, 0), onus(std::size_t(neq) + 1, 0);
  std::vector<double> Fsu(std::size_t(neq) + 1, 0.0), Fus(std::size_t(neq) + 1, 0.0);
  std::vector<int> tsu, tus;
  for (int e = 1; e <= neq; ++e)
    for (int k = 0; k < nwv && !hnz[std::size_t(e)]; ++k) hnz[std::size_t(e)] = h[i64(e - 1) * nwv + k] != 0.0;
  for (int p = 1; p <= in.npat; ++p) {
    if (!in.take[p] || S.units[std::size_t(p)] <= 0) continue;
    const double* Rw = in.Rw + (p - 1) * tt;
    auto Dk = [&](int k) { return in.D + (i64(k - 1) * in.npat + p - 1) * tt; };
    // A_k = Rw D_k; its transpose is D_k' Rw.
    std::fill(A.begin(), A.end(), 0.0);
    for (int k = 1; k <= nwv; ++k) {
      if (!in.has_D[k - 1]) continue;
      const double* D = Dk(k);
      double* a = A.data() + (k - 1) * tt;
      for (int s = 0; s < t; ++s)
        for (int c = 0; c < t; ++c) {
          const double r = Rw[s * t + c];
          if (r == 0.0) continue;
          for (int u = 0; u < t; ++u) a[s * t + u] += r * D[c * t + u];
        }
    }
    std::fill(E.begin(), E.end(), 0.0);
    std::fill(Hh.begin(), Hh.end(), 0.0);
    for (int s = 1; s <= t; ++s) {
      for (int u = s; u <= t; ++u) {
        const std::size_t b = std::size_t(p - 1) * std::size_t(pb) + std::size_t(packed::pos(u, s));
        const i64 q0 = S.start[b], q1 = S.start[b + 1];
        if (q0 >= q1) continue;
        const i64 su = i64(s - 1) * t + (u - 1), us = i64(u - 1) * t + (s - 1);
        const double rw = Rw[su];
        for (int k = 0; k < nwv; ++k) {
          asu[std::size_t(k)] = A[std::size_t(k * tt + su)];
          aus[std::size_t(k)] = A[std::size_t(k * tt + us)];
        }
        double* hsu = Hh.data() + su * nwv;
        double* hus = Hh.data() + us * nwv;
        const bool both = s < u;
        // F[s, u](e) = sum_f M(e, f) beta(f), and F[u, s] from the same
        // entries; the products with h of G go entry by entry.
        for (i64 q = q0; q < q1; ++q) {
          const int e = S.e[std::size_t(q)], f = S.f[std::size_t(q)];
          if (e < 1 || e > neq || f < 1 || f > neq) return q7vflt(ifault, kStoreFault);
          const double m = S.m[std::size_t(q)];
          Fsu[std::size_t(e)] += m * beta[f - 1];
          if (!onsu[std::size_t(e)]) {
            onsu[std::size_t(e)] = 1;
            tsu.push_back(e);
          }
          const double mrw = m * rw;
          if (hnz[std::size_t(f)]) {
            double* ge = g + i64(e - 1) * nwv;
            const double* hf = h + i64(f - 1) * nwv;
            for (int k = 0; k < nwv; ++k) ge[k] += mrw * hf[k];
          }
          if (both) {
            Fus[std::size_t(f)] += m * beta[e - 1];
            if (!onus[std::size_t(f)]) {
              onus[std::size_t(f)] = 1;
              tus.push_back(f);
            }
            if (hnz[std::size_t(e)]) {
              double* gf = g + i64(f - 1) * nwv;
              const double* he = h + i64(e - 1) * nwv;
              for (int k = 0; k < nwv; ++k) gf[k] += mrw * he[k];
            }
          }
        }
        // G gains (Rw D_k)[s, u] F[s, u], E[s, u] = beta . F[s, u], and
        // F[s, u] . h_k.
        double esum = 0.0;
        for (int e : tsu) {
          const double x = Fsu[std::size_t(e)];
          Fsu[std::size_t(e)] = 0.0;
          onsu[std::size_t(e)] = 0;
          esum += beta[e - 1] * x;
          double* ge = g + i64(e - 1) * nwv;
          for (int k = 0; k < nwv; ++k) ge[k] += asu[std::size_t(k)] * x;
          if (hnz[std::size_t(e)]) {
            const double* he = h + i64(e - 1) * nwv;
            for (int k = 0; k < nwv; ++k) hsu[k] += x * he[k];
          }
        }
        tsu.clear();
        for (int f : tus) {
          const double x = Fus[std::size_t(f)];
          Fus[std::size_t(f)] = 0.0;
          onus[std::size_t(f)] = 0;
          double* gf = g + i64(f - 1) * nwv;
          for (int k = 0; k < nwv; ++k) gf[k] += aus[std::size_t(k)] * x;
          if (hnz[std::size_t(f)]) {
            const double* hf = h + i64(f - 1) * nwv;
            for (int k = 0; k < nwv; ++k) hus[k] += x * hf[k];
          }
        }
        tus.clear();
        E[std::size_t(su)] = esum;
        E[std::size_t(us)] = esum;
      }
    }
    // q_k' R^-1 q_l less h_k . G_l: (D_k' Rw D_l) against E and (D_k' Rw)
    // against the products of F with h_l.
    for (int k = 1; k <= nwv; ++k) {
      if (!in.has_D[k - 1]) continue;
      const double* a = A.data() + (k - 1) * tt;  // (D_k' Rw)[x, y] = a[y, x]
      for (int l = 1; l <= k; ++l) {
        double sum = 0.0;
        if (in.has_D[l - 1]) {
          const double* D = Dk(l);
          std::fill(C.begin(), C.end(), 0.0);
          for (int x = 0; x < t; ++x)
            for (int c = 0; c < t; ++c) {
              const double bx = a[c * t + x];
              if (bx == 0.0) continue;
              for (int y = 0; y < t; ++y) C[std::size_t(x * t + y)] += bx * D[c * t + y];
            }
          for (i64 j = 0; j < tt; ++j) sum += C[std::size_t(j)] * E[std::size_t(j)];
        }
        for (int x = 0; x < t; ++x)
          for (int y = 0; y < t; ++y) sum += a[y * t + x] * Hh[std::size_t((i64(y) * t + x) * nwv + (l - 1))];
        AveInfm[packed::pos(k, l)] += sum;
      }
    }
  }
  // h_k . G_l.
  for (int k = 1; k <= nwv; ++k) {
    if (!in.has_h[k - 1]) continue;
    for (int l = 1; l <= k; ++l) {
      double sum = 0.0;
      for (int e = 0; e < neq; ++e) sum += h[i64(e) * nwv + k - 1] * g[i64(e) * nwv + l - 1];
      AveInfm[packed::pos(k, l)] += sum;
    }
  }
  return 0;
}

}  // namespace wv
