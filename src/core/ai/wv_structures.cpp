// Working variates of direct-product structures and residual sections, and
// the elementary derivative products of diagonal, unstructured, scale and
// antedependence structures.
// Routines: q7vwvr, q7vwvu.
#include "core/ai/wv_structures.h"

#include <cmath>

#include "core/ai/wv_block_product.h"
#include "core/ai/wv_lists.h"
#include "core/base/fault_codes.h"
#include "core/base/messages.h"
#include "core/base/struc_records.h"
#include "core/linalg/node_view.h"
#include "core/linalg/packed.h"
#include "core/mme/data_part.h"

namespace {

using wv::i64;

constexpr int kDiagonal = 8;
constexpr int kAntedependence = 11;
constexpr int kSecondHalf = 2;          // field 15: the parameters act on the second half
constexpr double kSmallValue = 1e-10;  // values of V^-1 v below it are taken as 0

// The lists ran short of the working-variate space: need nodes where it has cap.
int no_room(int& ifault, std::int64_t need, std::int64_t cap) {
  return q7vshort(ifault, "the record lists", need - cap, ShortUnit::wv_nodes);
}
// The block scratch that the caller sized holds too few rows.
int no_room(int& ifault) { return q7vflt(ifault, fault::kShortOfSpace); }
int misfit(int& ifault, int s) { return q7vflt(ifault, kFaultStructureBase + s); }

// Insert-or-add starting at the list's head.
inline void put(wv::Nodes nodes, i64& LAST, i64 list, int key, double value) {
  i64 hint = 0;
  q7vwvs(nodes, LAST, hint, nullptr, list, key, value);
}

// Parameters that q7vwvu reads for a structure of dimension c (half: only
// its second half takes part).
i64 elementary_parameters(int model, i64 c, bool half) {
  const i64 n = half ? c - c / 2 : c;
  if (model == kUnstructuredCode || model == kAntedependence) return packed::size(n);
  return model == kDiagonal ? n : 1;
}

}  // namespace

int q7vwvu(wv::Nodes nodes, const std::int64_t& o, std::int64_t& LAST, const std::int64_t& MAXNODE,
           velmor::Int32Slots wvpair, const std::int64_t& inner, const int& c,
           const std::int64_t& outer, double* U, const int& model, const double* W,
           const std::int64_t& address, double* q, const int& sw, int& ifault) {
  const i64 cap = wv::capped(MAXNODE);
  const store::Pairs keys(wvpair);
  const bool half = (sw & 1) != 0;
  const i64 h0 = half ? c / 2 + 1 : 1;
  const i64 cc = c - h0 + 1;  // the rows that take part
  const i64 io = inner * outer;
  if (half)
    for (i64 x = 0; x < inner * c * outer; ++x) U[x] = -U[x];
  // Element (i, h, l) of U and its list, h counted within the rows that take part.
  auto at = [&](i64 i, i64 h, i64 l) { return (i - 1) + inner * (h0 + h - 2) + inner * c * (l - 1); };
  auto u = [&](i64 i, i64 h, i64 l) { return U[at(i, h, l)]; };
  auto list = [&](i64 i, i64 h, i64 l) { return o + 1 + at(i, h, l); };

  for (i64 h = 1; h <= cc; ++h) {
    if (model == kAntedependence) {
      // q = column h of L, then D(h,h) times it.
      auto A = [&](i64 i, i64 j) { return W[address - 1 + packed::pos(i, j)]; };
      for (i64 j = 1; j < h; ++j) q[j] = 0.0;
      q[h] = 1.0;
      for (i64 j = h + 1; j <= cc; ++j) q[j] = A(j, h);
      const i64 need = io * (cc - h + 1);  // one node per list of rows h..cc
      if (LAST + need > cap) return no_room(ifault, LAST + need, cap);
      int key = keys.first(packed::size(h));
      if (key > 0)
        for (i64 l = 1; l <= outer; ++l)
          for (i64 i = 1; i <= inner; ++i) {
            double t = 0.0;
            for (i64 j = h; j <= cc; ++j) t += u(i, j, l) * q[j];
            for (i64 j = h; j <= cc; ++j) put(nodes, LAST, list(i, j, l), key, t * q[j]);
          }
      const double dh = A(h, h);
      for (i64 j = h; j <= cc; ++j) q[j] *= dh;
      for (i64 j = h + 1; j <= cc; ++j) {
        if (LAST + need > cap) return no_room(ifault, LAST + need, cap);
        key = keys.first(packed::row_start(j) + h);
        if (key <= 0) continue;
        const double qj = q[j];
        q[j] = 2.0 * qj;
        for (i64 l = 1; l <= outer; ++l)
          for (i64 i = 1; i <= inner; ++i) {
            double s = 0.0;
            for (i64 m = h; m <= cc; ++m) s += u(i, m, l) * q[m];
            put(nodes, LAST, list(i, j, l), key, s);
            const double uj = u(i, j, l);
            for (i64 m = h; m <= cc; ++m)
              if (m != j) put(nodes, LAST, list(i, m, l), key, uj * q[m]);
          }
        q[j] = qj;
      }
      continue;
    }
    if (model == kUnstructuredCode) {
      for (i64 j = 1; j < h; ++j) {
        if (LAST + 2 * io > cap) return no_room(ifault, LAST + 2 * io, cap);
        const int key = keys.first(packed::row_start(h) + j);
        if (key <= 0) continue;
        for (i64 l = 1; l <= outer; ++l)
          for (i64 i = 1; i <= inner; ++i) {
            put(nodes, LAST, list(i, j, l), key, u(i, h, l));
            put(nodes, LAST, list(i, h, l), key, u(i, j, l));
          }
      }
    }
    if (LAST + io > cap) return no_room(ifault, LAST + io, cap);
    const int key = keys.first(model == kUnstructuredCode ? packed::size(h) : h);
    if (key <= 0) continue;
    for (i64 l = 1; l <= outer; ++l)
      for (i64 i = 1; i <= inner; ++i) {
        const double x = u(i, h, l);
        if (x != 0.0) put(nodes, LAST, list(i, h, l), key, x);
      }
  }
  if (LAST >= cap) return no_room(ifault, LAST + 1, cap);
  return 0;
}

int q7vwvr(wv::Nodes nodes, const std::int64_t& o, std::int64_t& LAST, const std::int64_t& MAXNODE,
           const std::int64_t& N, const int& s1, const double* v, const int& rebuild,
           const double* gamma, const std::int64_t* parmap, const std::int64_t* strucmap,
           velmor::Int32Slots wvmap, const int& X, const int* struc, const int& lstruc,
           const double* W, double* row, double* B1, double* B2, int* cols,
           const std::int64_t& row_room, const std::int64_t& block_room, const int& ntrt,
           const int& mode, velmor::Int64Slots pattab, velmor::Int32Slots patidx, const int& w,
           const int* lcainv, const double* ainv, const int* llainv, int* slice, int& ifault) {
  const i64 cap = wv::capped(MAXNODE);
  const store::Pairs map(wvmap);
  auto rec = [&](int s) { return struc_record(struc, lstruc, s); };
  auto smap = [&](int s, int t) { return strucmap + 6 * i64(s - 1) + 3 * (t - 1); };
  auto pmap = [&](i64 g) { return parmap + 6 * (g - 1); };

  if (mode >= 1) {
    // A multivariate residual: each record's ntrt x ntrt inverse block, then
    // the unstructured trait structure that follows the section's structure.
    const i64 t = ntrt;
    if (t < 1 || X < 2 || N < 1 || N % t != 0 || N / t > INT32_MAX) return misfit(ifault, s1);
    if (N > block_room || N > row_room) return no_room(ifault);
    const int* trait = rec(s1 + 1);
    if (trait[3] == 0) return q7vflt(ifault, kFaultNoResidualParameters);
    // The variates below are those of the elements of an unstructured
    // matrix; another trait structure (antedependence, factor-analytic) has
    // other derivatives, and would give the wrong AI matrix and updates.
    if (trait[2] != kUnstructuredCode) {
      q7verror("The residual matrix over the traits of a multi-trait section must be unstructured (us)", 3);
      return misfit(ifault, s1 + 1);
    }
    if (trait[1] < packed::size(t)) return misfit(ifault, s1 + 1);
    const int G = int(N / t);
    for (i64 x = 0; x < N; ++x) B1[x] = 0.0;
    const std::int64_t O = 0;
    const int S = 0;
    for (int y = 1; y <= ntrt; ++y) {
      if (q7vxxm(row, cols, y, G, ntrt, nullptr, pattab, patidx, rec(s1), W, O, S, lcainv, ainv,
                 llainv, slice, ifault) != 0)
        return 1;
      for (i64 r = 0; r < G; ++r) {
        double sum = 0.0;
        for (i64 m = 0; m < t; ++m) sum += row[r * t + m] * v[r * t + m];
        B1[r * t + y - 1] = sum;
      }
    }
    const i64 one = 1, address = 0;
    const int model = kUnstructuredCode, c = ntrt, sw = 0;
    return q7vwvu(nodes, o, LAST, MAXNODE, map.slots() + 2 * (i64(trait[3]) - 1), one, c, i64(G), B1,
                  model, W, address, row, sw, ifault);
  }

  if (X < 1) return 0;
  // The block must be the product of the dimensions; the scratch must hold it.
  i64 P = 1, maxd = 0;
  for (int k = 0; k < X; ++k) {
    const i64 d = rec(s1 + k)[0];
    if (d < 1) return misfit(ifault, s1 + k);
    if (P > N / d) return misfit(ifault, s1);
    P *= d;
    if (d > maxd) maxd = d;
  }
  if (P != N) return misfit(ifault, s1);
  if (N > block_room || maxd + 1 > row_room) return no_room(ifault);

  const int* first = rec(s1);
  const int* last = rec(s1 + X - 1);
  i64 outer = 1;
  for (int k = 1; k <= X; outer *= rec(s1 + k - 1)[0], ++k) {
    const int sk = s1 + k - 1;
    const int* R = rec(sk);
    const i64 d = R[0], inner = N / (outer * d);
    const int n = R[1], m = R[2], f = R[3], f5 = R[4];
    const bool second_half = R[14] == kSecondHalf;
    if (n <= 0 || f < 1) continue;
    const bool xfa = m == kXfaCode && R[6] > 0;
    if (w < 0 ? xfa : !xfa) continue;

    // B1 = v times the inverse of sk (or of its neighbour) along its index.
    const double one = 1.0;
    const int r0 = 0, z0 = 0;
    auto copy = [&] {
      for (i64 x = 0; x < N; ++x) B1[x] = v[x];
    };
    if (!second_half) {
      const int C = int(d);
      if (q7vwvp(v, cols, inner, C, outer, B1, smap(sk, 2), R, row, W, r0, z0, lcainv, ainv, llainv,
                 slice, one, ifault) != 0)
        return 1;
    } else if (X == 1) {
      copy();
    } else {
      const int nb = k >= 2 ? sk - 1 : sk + 1;
      const int* NR = rec(nb);
      const i64 nd = NR[0];
      if (NR[2] == 0 || NR[14] == kSecondHalf) {
        copy();
      } else {
        const i64 NI = k >= 2 ? inner * d : inner / nd;
        const i64 NO = k >= 2 ? outer / nd : outer * d;
        const int C = int(nd);
        if (q7vwvp(v, cols, NI, C, NO, B1, smap(nb, 2), NR, row, W, r0, z0, lcainv, ainv, llainv,
                   slice, one, ifault) != 0)
          return 1;
      }
    }

    // Factor positions of an XFA structure at either end carry no variate.
    if (first[2] == kXfaCode && first[5] > 0) {
      const i64 d1 = first[0], rows = N / d1;
      const i64 kf = first[5] < d1 ? first[5] : d1;
      for (i64 col = d1 - kf + 1; col <= d1; ++col)
        for (i64 x = 0; x < rows; ++x) B1[(col - 1) * rows + x] = 0.0;
    }
    if (last[2] == kXfaCode && last[5] > 0) {
      const i64 dX = last[0], ncols = N / dX;
      const i64 kf = last[5] < dX ? last[5] : dX;
      for (i64 col = 0; col < ncols; ++col)
        for (i64 x = dX - kf; x < dX; ++x) B1[col * dX + x] = 0.0;
    }

    // Elementary derivatives.
    const bool elementary = m == kDiagonal || m == kUnstructuredCode || (m == kAntedependence && second_half);
    if (elementary || (m <= 0 && X == 1)) {
      const i64 ui = elementary ? inner : 1, uo = elementary ? outer : d;
      const int c = elementary ? int(d) : 1;
      if (n < elementary_parameters(m, c, second_half)) return misfit(ifault, sk);
      const i64 address = smap(sk, 1)[2];
      if (m == kAntedependence && address < 1) return misfit(ifault, sk);
      const int sw = second_half ? 1 : 0;
      if (q7vwvu(nodes, o, LAST, MAXNODE, map.slots() + 2 * (i64(f) - 1), ui, c, uo, B1, m, W, address,
                 row, sw, ifault) != 0)
        return 1;
      continue;
    }

    // XFA rebuild of the other end's zero-specific-variance variables.
    if ((rebuild & 1) != 0 && m != kXfaCode) {
      const int* side = k == X ? first : (k == 1 ? last : nullptr);
      if (side != nullptr) {
        if (side[2] != kXfaCode) {
          q7verror(" XFA x G WV error in WVR", 3);
          return q7vflt(ifault, kFaultXfaRebuild);
        }
        if (side[3] < 1) return misfit(ifault, k == X ? s1 : s1 + X - 1);
        const int nf = side[5], p = side[0] - side[5];
        const i64 ds = side[0];
        const int form = k == X ? 1 : 2;
        const i64 M = form == 1 ? N / ds : ds, ncol = N / ds;
        q7vwvf(gamma + side[3] - 1, B1, form, nf, ncol, M, p);
      }
    }

    // General method: the derivative of every parameter through the row server.
    for (i64 x = 0; x < N; ++x)
      if (std::fabs(B1[x]) < kSmallValue) B1[x] = 0.0;
    for (int a = 1; a <= n; ++a) {
      const i64 g = i64(f) + a - 1;
      const int key = map.first(g);
      if (key <= 0) continue;
      const int C = int(d), offset = a - f5;
      const double zero = 0.0;
      if (q7vwvp(B1, cols, inner, C, outer, B2, pmap(g), R, row, W, offset, z0, lcainv, ainv, llainv,
                 slice, zero, ifault) != 0)
        return 1;
      if (LAST + N > cap) return no_room(ifault, LAST + N, cap);
      for (i64 i = 1; i <= N; ++i)
        if (B2[i - 1] != 0.0) put(nodes, LAST, o + i, key, B2[i - 1]);
      if (LAST >= cap) return no_room(ifault, LAST + 1, cap);
    }
  }
  return 0;
}
