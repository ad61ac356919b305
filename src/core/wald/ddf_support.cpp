// Derivative-block products, DDF area clearing and the adjusted covariance.
// Routines: q7vkaxp, q7vkzr, q7vkpa, q7vkac, q7vkad.
#include "core/wald/ddf_support.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>
#include <vector>

#include "core/ai/wv_block_product.h"
#include "core/ai/wv_lists.h"
#include "core/base/messages.h"
#include "core/base/packed_index.h"
#include "core/linalg/node_view.h"
#include "core/varstruct/structure_kernels.h"

using packed::i64;
using packed::pos;
using packed::sym_pos;

// Builds the matrices behind the denominator-df method: it copies absorbed equations into a packed
// matrix, carries that copy through the elimination of the sparse rows, and forms one derivative
// block per variance parameter from its rows. q7vkac has to fill the copy before q7vkad changes it
// in place; q7vkad finishes direct-product blocks with q7vkaxp, while plain terms are summed row
// by row. q7vkpa combines such blocks with the inverse AI matrix into the adjusted covariance. Row
// and column 1 carry the response, so the product loops start at 2.
void q7vkaxp(double* C, const double* A, const double* B, const int& n, const int& m) {
  for (i64 i = 2; i <= n; ++i)
    for (i64 j = 2; j <= i; ++j) {
      double s = 0.0;
      for (i64 k = 1; k <= m; ++k) s += A[(k - 1) * n + (i - 1)] * B[(k - 1) * n + (j - 1)];
      C[pos(i, j)] = s;
    }
}

void q7vkzr(const double* R, double* M, const int& L, const int& nq, const int& c) {
  // With nq = 2 this clears three blocks, block 0 included. Traced for c = 3, R(2) = 0 and R(3) =
  // 1: row 2 goes entirely, then (3, 2) because its column is marked, while (3, 1) and (3, 3) keep
  // their values.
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

// Lambda doubles as C0 for the whole computation, so its final rows can be written only after the
// last product. X is first multiplied by C0 on both sides, then the weighted product of each pair
// of listed parameters is taken off it. The early return leaves Lambda holding C0.
void q7vkpa(double* X, const double* D, const int& L, const int& q, const double* gamma, const double* A,
            double* Lambda, double* B, double* P, const double& dpmv, const int& /*nterms*/,
            const int* /*nlfact*/, const int& c, const double* W, const int& r, const double& u, const int& s,
            int& status) {
  status = 1;
  std::copy(A, A + L, Lambda);
  for (i64 i = 1; i <= c; ++i) Lambda[pos(i, 1)] = 0.0;
  const double* C0 = Lambda;
  std::vector<int> map;
  // Candidate numbers are listed in ascending order, so w < m whenever j < i. D is read by place
  // in this list, but W and the columns of P by candidate number: with candidate 2 unlisted,
  // candidate 3 uses column 2 of D and column 3 of P.
  for (int k = 1; k <= q - 1 && map.size() < 101; ++k)
    if (gamma[k - 1] != dpmv) map.push_back(k);
  if (r > 100) return;
  // The reference matrix is kept before its words become the work area.
  const std::vector<double> ref(B, B + L);
  // For r = 3 the work area starts at B[12], after 6 packed words and 2 x 3 more, and so can
  // overlap the L words of the reference matrix.
  double* area = B + packed::size(r) + 2 * i64(r);
  std::vector<double> cx(std::size_t(L), 0.0);
  q7vvaa(cx.data(), C0, X, area, c);
  std::copy(cx.begin(), cx.end(), X);
  auto col = [&](i64 m) { return P + (m - 1) * i64(L); };
  const int g = std::min<int>(int(map.size()), r + 1);
  for (int i = 1; i <= g; ++i) {
    const int m = map[std::size_t(i - 1)];
    if (m == s) {
      // The covariance is proportional to the scale, so its derivative is C0 / u and no column of
      // D is read. A product with it reduces to a multiple of the other matrix. f = 2 counts the
      // pair (w, m) and its mirror image: W = 0.3 and u = 2 give a = 2 x 0.3 / -2 = -0.3.
      for (i64 z = 0; z < L; ++z) col(m)[z] = C0[z] / u;
      for (int j = 1; j <= i; ++j) {
        const int w = map[std::size_t(j - 1)];
        const double f = w < m ? 2.0 : 1.0, a = f * W[packed::sym_pos(m, w)] / (-u);
        for (i64 z = 0; z < L; ++z) X[z] += a * col(w)[z];
      }
    } else {
      // This call has to come right before the inner loop, because area carries the product for
      // parameter m into q7vvas and the next q7vvaa overwrites it. Columns of P for w < m were
      // filled on earlier passes.
      q7vvaa(col(m), C0, D + (i - 1) * i64(L), area, c);
      for (int j = 1; j <= i; ++j) {
        const int w = map[std::size_t(j - 1)];
        // The weights stand 2 to 1, as f does in the scale branch: an unordered pair stands for
        // two terms of the double sum, the diagonal for one.
        const double a = w < m ? -W[packed::sym_pos(m, w)] : -W[packed::sym_pos(m, m)] / 2.0;
        q7vvas(X, a, col(w), area, c);
      }
    }
  }
  for (i64 k = 2; k <= c; ++k) {
    // The negated test also catches a NaN diagonal, which leaves the row at C0. The values come
    // from ref because the words of B may be overwritten by now.
    if (!(ref[std::size_t(pos(k, k))] > 1e-12)) continue;
    for (i64 j = 2; j <= k; ++j) Lambda[pos(k, j)] = ref[std::size_t(pos(k, j))] + 2.0 * X[pos(k, j)];
  }
  status = 0;
}

namespace {

// The sign pattern of the rows 1..n of a packed matrix on the channel: one
// line per row, "+", "-" or "." per element.
void sign_pattern(const double* a, i64 n, int unit) {
  if (!q7vchan_on(unit)) return;
  for (i64 i = 1; i <= n; ++i) {
    std::string s;
    for (i64 j = 1; j <= i; ++j) {
      const double x = a[pos(i, j)];
      // Zero and NaN both come out as a dot.
      s += x > 0.0 ? '+' : (x < 0.0 ? '-' : '.');
    }
    TraceLine().text(s).put(unit);
  }
}

}  // namespace

// The dense rows go over in one copy, since a packed triangle of order d is the leading part of
// one of order n. Each sparse row is cleared and then filled from its linked nodes. Rows neq +
// 1..n are not touched, so what the caller put there is what q7vkad will read.
void q7vkac(const double* value, velmor::Int32Slots pairs, double* copy, const int& d, const int& neq,
            const int& n, const int& unit) {
  const i64 L = packed::size(d);
  std::copy(value, value + L, copy);
  const store::Nodes nd(const_cast<double*>(value) + L, pairs);
  for (i64 i = i64(d) + 1; i <= neq; ++i) {
    std::fill(copy + packed::row_start(i), copy + packed::row_start(i) + i, 0.0);
    // The walk starts at the successor of the head, so the head's own value is not copied. The
    // guard stops after i + 1 nodes, which ends a chain that loops on itself. A key outside 1..i
    // would land outside row i and is passed over; if a key occurs twice, the later node's value
    // stands.
    i64 k = nd.next(i - d), guard = 0;
    for (; k > 0 && guard <= i; k = nd.next(k), ++guard) {
      const i64 key = nd.key(k);
      if (key >= 1 && key <= i) copy[pos(i, key)] = nd.value(k);
    }
  }
  if (unit == kTraceChannel && n >= 1 && n <= 500) sign_pattern(copy, n, unit);
}

// Works in three stages: nonzeros of the copy are gathered into one linked list per sparse
// position, the elimination is replayed on them with the stored pivots, and the blocks are formed
// from the updated copy. Lists go by position but their keys are equation numbers, with order
// translating between the two. After a failure the copy may be partly updated.
void q7vkad(double* copy, wv::Nodes nodes, const std::int64_t& capacity, const double* value,
            velmor::Int32Slots pairs, const std::int64_t& noff, const int& kenadd, const int& n, const int& neq,
            const int& d, const int& nfact, const int* nlfact, velmor::Int32Slots order, const int* submds,
            const int& submod, const int* tyfact, const int& ngamma, const double* gamma, const int* nrsect,
            const int& nsect, const int* struc, const int& lstruc, velmor::Int32Slots wvmap,
            const int& scale_row, double* ainv, const std::int64_t& ainv_length, int& failed, const int& unit,
            const int& debug, const DdfForms& forms) {
  failed = 0;
  const i64 L = packed::size(d);
  const store::Pairs ord(order), places = store::Pairs(pairs) + noff, map(wvmap);
  const store::Nodes fac(const_cast<double*>(value) + L, pairs);
  auto fail = [&]() {
    failed = -1;
    return;
  };
  // Lists by position: heads 1..n-d.
  const i64 heads = i64(n) - d;
  if (heads < 0 || heads + 1 > capacity) return fail();
  nodes.clear(1, heads);
  i64 last = heads;
  // Inverse of the order pairs: the position of equation e, or 0 when no position names it. A
  // value of d or less means the equation has no list.
  std::vector<i64> at(std::size_t(neq) + 1, 0);
  for (i64 k = 1; k <= neq; ++k) {
    const i64 e = ord.second(k);
    if (e >= 1 && e <= neq) at[std::size_t(e)] = k;
  }
  auto add = [&](i64 list, i64 key, double v, i64& hint) {
    const i64 head = list;
    q7vwvs(nodes, last, hint, nullptr, head, int(key), v);
  };
  for (i64 q = i64(d) + 1; q <= neq; ++q) {
    const i64 p = ord.second(q);
    if (p < 1 || p > neq || ord.first(p) <= 0) continue;
    // Each column j can take two nodes, one in the row's own list and one in the mirror list, so
    // asking for 2p free nodes beforehand spares the inner loop a test.
    if (last + 2 * p > capacity) return fail();
    i64 hint = q - d;
    for (i64 j = 2; j <= p; ++j) {
      const double a = copy[pos(p, j)];
      if (a == 0.0) continue;
      add(q - d, j, a, hint);
      // The copy holds only the lower triangle, so an element between two sparse equations is
      // entered under both, and either one finds its whole row in its list. The diagonal is
      // entered once.
      if (j > d && j < p && at[std::size_t(j)] > d) {
        i64 h2 = 0;
        add(at[std::size_t(j)] - d, p, a, h2);
      }
    }
  }
  // Rows past neq enter the lists just as keys. The elimination updates their elements, but they
  // do not serve as pivots.
  for (i64 rr = i64(neq) + 1; rr <= n; ++rr) {
    if (last + neq > capacity) return fail();
    for (i64 j = i64(d) + 1; j <= neq; ++j) {
      const double a = copy[pos(rr, j)];
      if (a == 0.0 || at[std::size_t(j)] <= d) continue;
      i64 h2 = 0;
      add(at[std::size_t(j)] - d, rr, a, h2);
    }
  }

  // The copy through the elimination, position neq first.
  std::vector<int> keys(std::size_t(n) + 1);
  std::vector<double> vals(std::size_t(n) + 1);
  // The order has to be descending: each step adds to the lists of lower positions, so a list is
  // complete only once the higher positions are done.
  for (i64 q = neq; q > d; --q) {
    const i64 h = q - d;
    if (nodes.key(h) == 0) continue;
    const i64 p = ord.second(q);
    if (p < 1 || p > neq || ord.first(p) <= 0) continue;  // aliased: no pivot
    // The stored entries of position q lie at bottom + 1..top with the pivot first; an empty range
    // means there is none to divide by.
    const i64 top = places.second(q), bottom = places.second(q - 1);
    if (top <= bottom) continue;
    const double D = fac.value(bottom + 1);
    if (!(std::fabs(D) > 0.0) || !std::isfinite(D)) continue;
    i64 T = 0;
    for (i64 k = h; k > 0 && T < n; k = nodes.next(k)) {
      keys[std::size_t(T)] = nodes.key(k);
      vals[std::size_t(T)] = nodes.value(k);
      ++T;
    }
    if (debug != 0 && q7vchan_on(kTraceChannel)) {
      TraceLine line;
      line.I(4, q).F(12, 4, D).put(kTraceChannel);
      for (i64 t = 0; t < T; ++t) {
        if (t > 0 && t % 8 == 0) line.put(kTraceChannel);
        line.I(4, keys[std::size_t(t)]).F(12, 4, vals[std::size_t(t)]);
      }
      line.put(kTraceChannel);
    }
    for (i64 t = 0; t < T; ++t) {
      // Symmetric rank-one update: s <= t takes each pair of list entries once, and sym_pos finds
      // its place in the triangle. Values 2 and 3 under a pivot of 4 lower their element by 2 x 3
      // / 4 = 1.5.
      const double f = vals[std::size_t(t)] / D;
      const i64 kt = keys[std::size_t(t)];
      for (i64 s = 0; s <= t; ++s) {
        const i64 ks = keys[std::size_t(s)];
        copy[sym_pos(kt, ks)] -= vals[std::size_t(s)] * f;
      }
    }
    for (i64 m = top; m >= bottom + 2; --m) {
      const i64 c = fac.key(m);
      // Dense positions have no list, and their elements of the copy were updated directly above.
      if (c <= d || c >= q) continue;
      if (last + T > capacity) return fail();
      const double r = -fac.value(m) / D;
      i64 hint = c - d;
      for (i64 s = 0; s < T; ++s) add(c - d, keys[std::size_t(s)], r * vals[std::size_t(s)], hint);
    }
  }
  if (unit == kTraceChannel) sign_pattern(copy, n, unit);

  // The blocks.
  const int f = (scale_row >= 1 && map.second(scale_row) == 1) ? 1 : 0;
  auto block = [&](int g) -> double* {
    if (g < 1 || g > ngamma) return nullptr;
    // With f = 1, AI row 3 maps to block 2, which starts at ainv[kenadd - 1 + 2L]. A null result
    // means the parameter has no block or the block would not fit; callers pass over it without
    // reporting a failure.
    const i64 b = i64(map.first(g)) - f;
    if (map.first(g) == 0 || b < 0) return nullptr;
    const i64 start = i64(kenadd) - 1 + b * L;
    if (kenadd < 1 || start + L > ainv_length) return nullptr;
    return ainv + start;
  };
  int nparams = 0;
  for (int g = 1; g <= ngamma; ++g) nparams = std::max(nparams, int(map.first(g)));
  if (kenadd >= 1) {
    // accumulate adds to its block, so the blocks must start at zero. Blocks 0..nparams cover both
    // values of f.
    const i64 end = std::min<i64>(i64(kenadd) - 1 + i64(nparams + 1) * L, ainv_length);
    for (i64 z = kenadd - 1; z < end; ++z) ainv[z] = 0.0;
  }
  auto accumulate = [&](double* B, i64 first, i64 count) {
    for (i64 r = first + 1; r <= first + count; ++r)
      for (i64 i = 2; i <= d; ++i) {
        const double ri = copy[sym_pos(r, i)];
        if (ri == 0.0) continue;
        for (i64 j = 2; j <= i; ++j) B[pos(i, j)] += ri * copy[sym_pos(r, j)];
      }
  };
  // Blocks of direct products: B0 holds the rows o+1..o+size of the copy by
  // columns (d each); components s1..s1+c-1, the last index fastest.
  std::vector<double> B0, Wp, A, T;
  std::vector<double> row;
  std::vector<int> cols, slice;
  auto rec = [&](int s) { return struc + i64(s - 1) * lstruc; };
  auto product = [&](i64 o, i64 size, int s1, int c, double scale, int scale_block) -> bool {
    if (!struc || !forms.strucmap || !forms.parmap || s1 < 1 || c < 1) return false;
    if (i64(s1) + c - 1 > forms.nstruc) return false;
    i64 dims = 1, maxd = 1;
    for (int j = 0; j < c; ++j) {
      const i64 dj = rec(s1 + j)[0];
      // Dividing instead of multiplying keeps dims from overflowing. For size 12, dimensions 3 and
      // 4 pass, while 3 and 5 stop because 3 > 12 / 5 = 2.
      if (dj < 1 || dims > size / dj) return false;
      dims *= dj;
      maxd = std::max(maxd, dj);
    }
    if (dims != size) return false;
    const i64 n0 = i64(d) * size;
    try {
      B0.assign(std::size_t(n0), 0.0);
      Wp.assign(std::size_t(n0), 0.0);
      A.assign(std::size_t(n0), 0.0);
      T.assign(std::size_t(n0), 0.0);
      row.assign(std::size_t(maxd) + 2, 0.0);
      cols.assign(std::size_t(maxd) + 2, 0);
      slice.assign(std::size_t(maxd) + 2, 0);
    } catch (const std::bad_alloc&) {
      return false;
    }
    for (i64 u = 1; u <= size; ++u) {
      copy[pos(o + u, 1)] = 0.0;
      for (i64 i = 2; i <= d; ++i) B0[std::size_t((u - 1) * d + i - 1)] = copy[pos(o + u, i)];
    }
    // out := in with component j's matrix (triple) applied along its index.
    auto apply = [&](const double* in, double* out, int j, const std::int64_t* triple, int r,
                     double zero_diag) -> bool {
      i64 before = 1;
      for (int k = 0; k < j; ++k) before *= rec(s1 + k)[0];
      const int C = rec(s1 + j)[0];
      // The values for one index of component j are this far apart, the d columns included. With d
      // = 4 and dimensions 2 and 3, n0 = 24: the first component has before = 1 and inner = 12,
      // the second before = 2 and inner = 4.
      const i64 inner = n0 / (before * C);
      int fault = 0;
      if (q7vwvp(in, cols.data(), inner, C, before, out, triple, rec(s1 + j), row.data(), forms.W, r,
                 rec(s1 + j)[2], forms.lcainv, ainv, forms.llainv, slice.data(), zero_diag, fault) != 0) {
        failed = fault != 0 ? fault : -1;
        return false;
      }
      return true;
    };
    auto smap = [&](int s) { return forms.strucmap + 6 * i64(s - 1); };
    // Wp := B0 with every component of nonzero model code except `skip`.
    auto others = [&](int skip) -> bool {
      std::copy(B0.begin(), B0.end(), Wp.begin());
      for (int k = 0; k < c; ++k) {
        if (k == skip || rec(s1 + k)[2] == 0) continue;
        if (!apply(Wp.data(), T.data(), k, smap(s1 + k), 0, 0.0)) return false;
        // After the swap the newest result is in Wp again, ready as input for the next component.
        Wp.swap(T);
      }
      return true;
    };
    if (scale_block >= 0) {
      if (double* B = block(scale_block)) {
        if (!others(-1)) return false;
        q7vkaxp(B, Wp.data(), B0.data(), d, int(size));
      }
    }
    for (int j = 0; j < c; ++j) {
      const int* R = rec(s1 + j);
      if (R[1] < 1 || R[3] < 1) continue;
      bool have = false;
      for (int t = 1; t <= R[1]; ++t) {
        const int g = R[3] + t - 1;
        if (g > ngamma) return false;
        const int rg = forms.rgmstr ? forms.rgmstr[g - 1] : 0;
        if (rg == 4 || rg >= 6) continue;
        double* B = block(g);
        if (!B) continue;
        // The product over the other components is the same for each parameter of component j, so
        // it is formed at the first one that has a block and then reused; apply writes to A and
        // leaves Wp intact.
        if (!have && !others(j)) return false;
        have = true;
        if (!apply(Wp.data(), A.data(), j, forms.parmap + 6 * i64(g - 1), t - R[4], 0.0)) return false;
        if (scale != 1.0)
          for (double& x : A) x *= scale;
        q7vkaxp(B, A.data(), B0.data(), d, int(size));
      }
    }
    return true;
  };
  auto stop = [&]() {
    // Keeps a fault code that apply has already set.
    if (failed == 0) failed = -1;
  };
  i64 o = 1;
  // o is the number of rows before the term, 1 at first for the response row. Advancing it in the
  // loop header lets continue step past skipped terms too, among them the -1 terms whose rows the
  // term before them has taken.
  for (int k = 1; k <= nfact; o += nlfact[k - 1], ++k) {
    const int t = tyfact[k - 1];
    if (t < 1 || (submds && submds[k - 1] > 0 && submds[k - 1] != submod)) continue;
    if (t > 10000) {
      // The structure spans the term and the terms after it that share it.
      i64 size = nlfact[k - 1];
      for (int j = k + 1; j <= nfact && tyfact[j - 1] == -1; ++j) size += nlfact[j - 1];
      // The code packs two numbers: 20003 means two components starting at structure 3.
      if (!product(o, size, t % 10000, std::max(1, t / 10000), 1.0, -1)) return stop();
      continue;
    }
    if (gamma[t - 1] == 0.0) continue;
    if (double* B = block(t)) accumulate(B, o, nlfact[k - 1]);
  }
  if (n > neq) {
    for (int s = 1; s <= nsect; ++s) {
      // o runs on from the last model term. Without structure parameters the scale block is the
      // plain cross-product of the section's rows, with no structure matrix applied.
      const int size = nrsect[3 * (s - 1)], gs = nrsect[3 * (s - 1) + 1], s1 = nrsect[3 * (s - 1) + 2];
      const bool scaled = gs >= 1 && gs <= ngamma && gamma[gs - 1] != 1.0;
      bool params = false;
      for (int j = 0; s1 >= 1 && struc && j < std::max(1, forms.nspat) && s1 + j <= forms.nstruc; ++j)
        params = params || rec(s1 + j)[1] > 0;
      if (params) {
        if (!product(o, size, s1, std::max(1, forms.nspat), scaled ? gamma[gs - 1] : 1.0, scaled ? gs : -1))
          return stop();
      } else if (scaled) {
        if (double* B = block(gs)) accumulate(B, o, size);
      }
      o += size;
    }
  }
}
