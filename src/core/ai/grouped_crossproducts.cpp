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

namespace {

// The residuals of the records, unit by unit: z_i = R_p^-1 e_i (t per unit,
// 0 for a trait absent), the units of every pattern together (first[p] ..
// first[p + 1] - 1 in order), Z[p] = sum_i z_i z_i' and ez[p] = sum_i e_i'
// z_i. False when a unit's pattern or a design entry lies outside the sums.
struct UnitResiduals {
  std::vector<std::int64_t> first, order;
  std::vector<double> z, Z, ez;
};

bool unit_residuals(const GroupedVariates& in, UnitResiduals& u) {
  const int t = in.t, npat = in.npat, neq = in.neq;
  const i64 tt = i64(t) * t, nu = in.nunits;
  const psums::RecordRows& rows = *in.rows;
  u.first.assign(std::size_t(npat) + 2, 0);
  u.order.assign(std::size_t(nu), 0);
  u.z.assign(std::size_t(nu * t), 0.0);
  u.Z.assign(std::size_t(npat * tt), 0.0);
  u.ez.assign(std::size_t(npat) + 1, 0.0);
  for (i64 i = 0; i < nu; ++i) {
    const int p = in.patidx.get(i);
    if (p < 1 || p > npat) {
      if (p != 0) return false;
      continue;
    }
    ++u.first[std::size_t(p) + 1];
  }
  for (int p = 1; p <= npat; ++p) u.first[std::size_t(p) + 1] += u.first[std::size_t(p)];
  std::vector<std::int64_t> next(u.first.begin(), u.first.end());
  std::vector<double> e(std::size_t(t), 0.0);
  for (i64 i = 0; i < nu; ++i) {
    const int p = in.patidx.get(i);
    if (p < 1) continue;
    u.order[std::size_t(next[std::size_t(p)]++)] = i;
    if (!in.take[p]) continue;
    for (int s = 0; s < t; ++s) {
      const i64 r = i * t + s + 1;
      e[std::size_t(s)] = 0.0;
      if (rows.response(r) == in.dpmv) continue;
      double x = rows.response(r);
      for (i64 q = rows.first(r), q1 = rows.end(r); q < q1; ++q) {
        const int c = rows.col(q);
        if (c < 1 || c > neq) return false;
        x += rows.val(q) * in.beta[c - 1];
      }
      e[std::size_t(s)] = x;
    }
    const double* Ri = in.Ri + (p - 1) * tt;
    double* zi = u.z.data() + i * t;
    double ez = 0.0;
    for (int s = 0; s < t; ++s) {
      double x = 0.0;
      for (int c = 0; c < t; ++c) x += Ri[s * t + c] * e[std::size_t(c)];
      zi[s] = x;
      ez += e[std::size_t(s)] * x;
    }
    u.ez[std::size_t(p)] += ez;
    double* Z = u.Z.data() + (p - 1) * tt;
    for (int s = 0; s < t; ++s)
      for (int c = 0; c < t; ++c) Z[s * t + c] += zi[s] * zi[c];
  }
  return true;
}

}  // namespace

int grouped_crossproducts(const psums::PatternSums& S, const GroupedVariates& in, std::vector<double>& G,
                          double* AveInfm, int& ifault) {
  const int nwv = in.nwv, t = in.t, neq = in.neq;
  const i64 tt = i64(t) * t, pb = packed::size(t);
  if (S.t != t || S.npat != in.npat || S.neq != neq || nwv < 1 || t < 1 ||
      i64(S.start.size()) != S.blocks() + 1)
    return q7vflt(ifault, kStoreFault);
  const bool from_records = in.rows != nullptr;
  UnitResiduals ur;
  if (from_records && !unit_residuals(in, ur)) return q7vflt(ifault, kStoreFault);
  G.assign(std::size_t(neq) * std::size_t(nwv), 0.0);
  const std::size_t nk = std::size_t(nwv), nt = std::size_t(tt);
  std::vector<double> A(nk * nt), E(nt), Hh(nt * nk), C(nt), asu(nk), aus(nk);
  const double* h = in.h;
  const double* beta = in.beta;
  double* g = G.data();
  auto flagged = [&](int k) { return from_records && in.escale != nullptr && in.escale[k - 1] != 0.0; };
  // The equations where some h is not 0: the products with h of an entry
  // are taken only there.
  std::vector<char> hnz(std::size_t(neq) + 1, 0), onsu(std::size_t(neq) + 1, 0), onus(std::size_t(neq) + 1, 0);
  std::vector<double> Fsu(std::size_t(neq) + 1, 0.0), Fus(std::size_t(neq) + 1, 0.0);
  std::vector<int> tsu, tus;
  for (int e = 1; e <= neq; ++e)
    for (int k = 0; k < nwv && !hnz[std::size_t(e)]; ++k) hnz[std::size_t(e)] = h[i64(e - 1) * nwv + k] != 0.0;
  // F (or Fz) of a block, held in F over the equations listed in touched,
  // into G through the block's column of A and into its row of Hh (and
  // beta . F into esum); cleared.
  auto flush = [&](std::vector<double>& F, std::vector<char>& on, std::vector<int>& touched,
                   const double* acol, double* hrow, double* esum) {
    for (int e : touched) {
      const double x = F[std::size_t(e)];
      F[std::size_t(e)] = 0.0;
      on[std::size_t(e)] = 0;
      if (esum != nullptr) *esum += beta[e - 1] * x;
      double* ge = g + i64(e - 1) * nwv;
      for (int k = 0; k < nwv; ++k) ge[k] += acol[k] * x;
      if (hnz[std::size_t(e)]) {
        const double* he = h + i64(e - 1) * nwv;
        for (int k = 0; k < nwv; ++k) hrow[k] += x * he[k];
      }
    }
    touched.clear();
  };
  for (int p = 1; p <= in.npat; ++p) {
    if (!in.take[p] || S.units[std::size_t(p)] <= 0) continue;
    const double* Rw = in.Rw + (p - 1) * tt;
    auto Dk = [&](int k) { return in.D + (i64(k - 1) * in.npat + p - 1) * tt; };
    // A_k = Rw D_k (from the records: Rw Q_k, or c_k d0 I); its transpose
    // is D_k' Rw.
    std::fill(A.begin(), A.end(), 0.0);
    for (int k = 1; k <= nwv; ++k) {
      if (!in.has_D[k - 1]) continue;
      double* a = A.data() + (k - 1) * tt;
      if (flagged(k)) {
        for (int s = 0; s < t; ++s) a[s * t + s] = in.escale[k - 1] * in.d0;
        continue;
      }
      const double* D = Dk(k);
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
        // entries (unless the records give them); the products with h of G
        // go entry by entry.
        for (i64 q = q0; q < q1; ++q) {
          const int e = S.e[std::size_t(q)], f = S.f[std::size_t(q)];
          if (e < 1 || e > neq || f < 1 || f > neq) return q7vflt(ifault, kStoreFault);
          const double m = S.m[std::size_t(q)];
          if (!from_records) {
            Fsu[std::size_t(e)] += m * beta[f - 1];
            if (!onsu[std::size_t(e)]) {
              onsu[std::size_t(e)] = 1;
              tsu.push_back(e);
            }
          }
          const double mrw = m * rw;
          if (hnz[std::size_t(f)]) {
            double* ge = g + i64(e - 1) * nwv;
            const double* hf = h + i64(f - 1) * nwv;
            for (int k = 0; k < nwv; ++k) ge[k] += mrw * hf[k];
          }
          if (both) {
            if (!from_records) {
              Fus[std::size_t(f)] += m * beta[e - 1];
              if (!onus[std::size_t(f)]) {
                onus[std::size_t(f)] = 1;
                tus.push_back(f);
              }
            }
            if (hnz[std::size_t(e)]) {
              double* gf = g + i64(f - 1) * nwv;
              const double* he = h + i64(e - 1) * nwv;
              for (int k = 0; k < nwv; ++k) gf[k] += mrw * he[k];
            }
          }
        }
        if (from_records) continue;
        // G gains (Rw D_k)[s, u] F[s, u], E[s, u] = beta . F[s, u], and
        // F[s, u] . h_k.
        double esum = 0.0;
        flush(Fsu, onsu, tsu, asu.data(), hsu, &esum);
        flush(Fus, onus, tus, aus.data(), hus, nullptr);
        E[std::size_t(su)] = esum;
        E[std::size_t(us)] = esum;
      }
    }
    if (from_records) {
      // Fz[s, u](e) = sum_i w_is(e) z_iu over the units of p, block by
      // block: G gains A_k[s, u] Fz[s, u], Hh[s, u] the products with h.
      const psums::RecordRows& rows = *in.rows;
      const i64 u0 = ur.first[std::size_t(p)], u1 = ur.first[std::size_t(p) + 1];
      for (int s = 1; s <= t; ++s) {
        for (int u = 1; u <= t; ++u) {
          const i64 su = i64(s - 1) * t + (u - 1);
          for (int k = 0; k < nwv; ++k) asu[std::size_t(k)] = A[std::size_t(k * tt + su)];
          for (i64 j = u0; j < u1; ++j) {
            const i64 i = ur.order[std::size_t(j)];
            const double zu = ur.z[std::size_t(i * t + u - 1)];
            const i64 r = i * t + s;
            if (zu == 0.0 || rows.response(r) == in.dpmv) continue;
            const i64 q1 = rows.end(r);
            for (i64 q = rows.head(r); q < q1; ++q) {
              const int e = q == rows.head(r) ? 1 : rows.col(q);
              Fsu[std::size_t(e)] += rows.val(q) * zu;
              if (!onsu[std::size_t(e)]) {
                onsu[std::size_t(e)] = 1;
                tsu.push_back(e);
              }
            }
          }
          flush(Fsu, onsu, tsu, asu.data(), Hh.data() + su * nwv, nullptr);
        }
      }
      std::copy_n(ur.Z.data() + (p - 1) * tt, tt, E.data());
    }
    // q_k' R^-1 q_l less h_k . G_l: (D_k' Rw D_l) against E and (D_k' Rw)
    // against the products of F with h_l (from the records: Q_k' Rw Q_l
    // against Z, A_k against those of Fz).
    for (int k = 1; k <= nwv; ++k) {
      if (!in.has_D[k - 1]) continue;
      const double* a = A.data() + (k - 1) * tt;  // (D_k' Rw)[x, y] = a[y, x]
      for (int l = 1; l <= k; ++l) {
        double sum = 0.0;
        if (in.has_D[l - 1]) {
          const bool fk = flagged(k), fl = flagged(l);
          if (fk && fl) {
            sum += in.escale[k - 1] * in.escale[l - 1] * in.d0 * ur.ez[std::size_t(p)];
          } else if (fk || fl) {
            // c d0 tr(Q Z) with Q the other variate's.
            const double c = fk ? in.escale[k - 1] : in.escale[l - 1];
            const double* Q = Dk(fk ? l : k);
            double tr = 0.0;
            for (i64 j = 0; j < tt; ++j) tr += Q[j] * E[std::size_t(j)];
            sum += c * in.d0 * tr;
          } else {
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
