// Inverse elements of the absorbed equations: the recursion of the inverse
// from the LDL' factor (each position from the positions eliminated after
// it), the diagonal into vcoeff by equation, the rebuild of the sparse part
// by equation and the return of the dense block to equation numbering.
// Routines: absorbed_inverse, q7vwvi.
#include "core/ai/inverse_elements.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "core/base/messages.h"
#include "core/base/scratch_budget.h"
#include "core/base/zeroed_array.h"
#include "core/linalg/blas.h"
#include "core/linalg/dense_tail.h"
#include "core/linalg/packed.h"
#include "core/linalg/sparse_store.h"
#include "core/mme/absorb.h"

namespace {

using i64 = std::int64_t;
using velmor::Int32Slots;

// Columns r0..r1-1 of the rows before the group from the group's rows, a
// short run of each row at a time.
void mirror_group(double* c, i64 R, i64 r0, i64 r1) {
  for (i64 t = 2; t < r0; ++t) {
    double* ct = c + (t - 1) * R;
    for (i64 r = r0; r < r1; ++r) ct[r - 1] = c[std::size_t((r - 1) * R + t - 1)];
  }
}

// The single-precision 1e-10 widened: a diagonal relatively smaller than this
// against its reciprocal pivot is cancellation noise.
const double kRelativeZero = double(1e-10f);

// The absorbed store: the dense block in packed form from val, the nodes with
// their values from val + ndense, and the block start of position p as the
// second integer of pair noff + p.
struct Factor {
  double* val;
  store::Nodes nodes;
  store::Pairs starts;
  Factor(double* value, Int32Slots pairs, i64 ndense, i64 noff)
      : val(value), nodes(value + ndense, pairs), starts(store::Pairs(pairs) + noff) {}
  int key(i64 k) const { return nodes.key(k); }
  double& nv(i64 k) const { return nodes.value(k); }
  // Dense element (p, t), t <= p.
  double& d(i64 p, i64 t) const { return val[packed::pos(p, t)]; }
  double dsym(i64 p, i64 t) const { return val[packed::sym_pos(p, t)]; }
  i64 slot(i64 p) const { return starts.second(p); }
  void set_slot(i64 p, i64 v) const { starts.set_second(p, v); }
};

// The order area: term code of equation e, equation at position p.
struct Order {
  store::Pairs s;
  int term(i64 e) const { return s.first(e); }
  int at(i64 p) const { return s.second(p); }
  bool marked_pos(i64 p, int neq) const {
    const int e = at(p);
    return e >= 1 && e <= neq && term(e) < 0;
  }
};

// Dense positions 2..F.
void invert_dense(const Factor& st, const Order& ord, int F, int NEQ, double* vcoeff, double* w) {
  for (i64 r = 2; r <= F; ++r) {
    if (ord.marked_pos(r, NEQ)) {
      for (i64 t = 1; t <= r; ++t) st.d(r, t) = 0.0;
      for (i64 j = r + 1; j <= F; ++j) st.d(j, r) = 0.0;
      vcoeff[r - 1] = 0.0;
      continue;
    }
    const double Dr = vcoeff[r - 1];
    st.d(r, 1) = 0.0;
    for (i64 t = 2; t < r; ++t) w[t - 1] = st.d(r, t) * Dr;
    double diag = Dr;
    for (i64 t = 2; t < r; ++t) {
      double s = 0.0;
      for (i64 u = 2; u < r; ++u) s += w[u - 1] * st.dsym(u, t);
      st.d(r, t) = -s;
      diag += s * w[t - 1];
    }
    st.d(r, r) = diag;
    vcoeff[r - 1] = diag;
  }
}

// Where the rows F+1..R of the dense tail hold their columns: the node of
// (t, s), s <= t, as its distance above the row's bottom, 0 for none. A row
// is indexed when its keys rise strictly from its top down and lie in 1..t;
// a lookup then finds the node that the downward scan of the row finds.
struct TailColumns {
  std::int32_t* at = nullptr;
  std::vector<char> indexed;  // by t - F
  i64 F = 0, R = 0;
  const std::int32_t* row(i64 t) const {
    if (at == nullptr || t <= F || t > R || !indexed[std::size_t(t - F)]) return nullptr;
    return at + (packed::size(t - 1) - packed::size(F));
  }
};

// Whether the keys of at least 2 in nodes hi down to lo never fall.
bool keys_rising(const Factor& st, i64 hi, i64 lo) {
  int last = 0;
  for (i64 m = hi; m >= lo; --m) {
    const int s = st.key(m);
    if (s < 2) continue;
    if (s < last) return false;
    last = s;
  }
  return true;
}

// Sparse position r. Returns false after a reference to a missing row.
bool invert_sparse_row(const Factor& st, const Order& ord, i64 r, int F, int NEQ, double* vcoeff,
                       double* w, const TailColumns& tail, int& ifault) {
  const i64 top = st.slot(r), bottom = st.slot(r - 1);
  if (top <= bottom) return true;  // an empty row: nothing stored
  if (ord.marked_pos(r, NEQ)) {
    // A singular equation: its row and column of the inverse are zero, and
    // the rows computed after it read zeros from it.
    for (i64 m = top; m > bottom; --m) st.nv(m) = 0.0;
    vcoeff[r - 1] = 0.0;
    return true;
  }
  if (st.key(top) == 0) {
    // A dropped row (an XFA variable folded into its factors) keeps its
    // factor values; its diagonal value goes to vcoeff.
    i64 m = top - 1;
    while (m > bottom && st.key(m) < r) --m;
    if (m > bottom) vcoeff[r - 1] = st.nv(m);
    return true;
  }
  i64 hi = top;
  if (st.key(hi) == 1) {
    st.nv(hi) = 0.0;
    --hi;
  }
  i64 delta = hi;
  while (delta > bottom && st.key(delta) < r) --delta;
  const double Dr = vcoeff[r - 1];
  // Multipliers of the off-diagonal nodes hi..delta+1 (columns rising).
  for (i64 m = hi; m > delta; --m) {
    const int t = st.key(m);
    if (t >= 2) w[t - 1] = st.nv(m) * Dr;
    st.nv(m) = 0.0;
  }
  bool ok = true;
  const bool rising = keys_rising(st, hi, delta + 1);
  for (i64 m = hi; m > delta; --m) {
    const int t = st.key(m);
    if (t < 2) continue;
    if (t <= F) {
      for (i64 m2 = hi; m2 >= m; --m2) {
        const int s = st.key(m2);
        if (s < 2) continue;
        const double g = st.d(t, s);
        st.nv(m) -= g * w[s - 1];
        if (m2 != m) st.nv(m2) -= g * w[t - 1];
      }
      continue;
    }
    const i64 f = st.slot(t), fb = st.slot(t - 1);
    if (f <= 0 || f <= fb) {
      ifault = kInverseMissingRow;
      ok = false;
      continue;
    }
    // Row t holds C^-1(t, s) for s <= t; a row of the dense tail by its
    // index, else one downward scan for rising s.
    const std::int32_t* at = rising ? tail.row(t) : nullptr;
    if (at != nullptr) {
      for (i64 m2 = hi; m2 >= m; --m2) {
        const int s = st.key(m2);
        if (s < 2) continue;
        const std::int32_t o = at[s - 1];
        if (o == 0) continue;
        const double g = st.nv(fb + o);
        st.nv(m) -= w[s - 1] * g;
        if (m2 != m) st.nv(m2) -= w[t - 1] * g;
      }
      continue;
    }
    i64 q = f;
    for (i64 m2 = hi; m2 >= m; --m2) {
      const int s = st.key(m2);
      if (s < 2) continue;
      while (q > fb && st.key(q) < s) --q;
      if (q <= fb) break;
      if (st.key(q) != s) continue;
      const double g = st.nv(q);
      st.nv(m) -= w[s - 1] * g;
      if (m2 != m) st.nv(m2) -= w[t - 1] * g;
    }
  }
  double diag = Dr;
  for (i64 m = hi; m > delta; --m)
    if (st.key(m) >= 2) diag -= w[st.key(m) - 1] * st.nv(m);
  if (Dr == 0.0 || std::fabs(diag / Dr) < kRelativeZero) diag = 0.0;
  if (delta > bottom && st.key(delta) == r) st.nv(delta) = diag;
  vcoeff[r - 1] = diag;
  return ok;
}

// When the rows after the dense block are computed as one dense block.
DenseTail g_inverse_tail{0.5, 128};
constexpr std::int64_t kMaxInverseTail = 6000;  // order of the full square at most
constexpr std::int64_t kGroup = 64;             // rows per pass over the known inverse
constexpr std::int64_t kSubGroup = 8;           // rows of a group that take the group's earlier rows at once
constexpr std::int64_t kMaxDenseSquare = 10000;  // order of the dense block's full square at most
constexpr std::int64_t kMaxBlasOrder = 46340;    // squares whose sizes fit the BLAS's integers
constexpr std::int64_t kBlasFrom = 32;           // known columns from which a group calls the BLAS

// Rows r0..r1-1 of the inverse in the full square c (order and leading
// dimension R) that holds the inverse of rows and columns 2..r0-1: row r
// from its multipliers w(r, t), t = 2..r-1 (at w + (r - r0) * ldw + t - 1),
// as c(r, t) = -sum over s of w(r, s) c(s, t), the terms in the order of s,
// and the diagonal vcoeff(r) - sum over t of w(r, t) c(r, t) into c and
// vcoeff. zero_small: a diagonal relatively below kRelativeZero against
// vcoeff(r) becomes 0. skip(r) tells the rows that are not computed; they
// get a zero row and column. y: scratch of kGroup * R.
template <class Skip>
void invert_group_blas(double* c, i64 R, const double* w, i64 ldw, double* y, i64 r0, i64 r1, double* vcoeff,
                       bool zero_small, Skip&& skip);

template <class Skip>
void invert_group(double* c, i64 R, const double* w, i64 ldw, double* y, i64 r0, i64 r1, double* vcoeff,
                  bool zero_small, Skip&& skip) {
  if (r0 - 2 >= kBlasFrom && dense_tail::blas_kernels() && R <= kMaxBlasOrder && ldw <= kMaxBlasOrder) {
    invert_group_blas(c, R, w, ldw, y, r0, r1, vcoeff, zero_small, skip);
    return;
  }
  // The terms of the rows known before the group (columns 1..r0-1) go
  // straight into the group's rows, then, a block of kSubGroup rows at a
  // time, the terms of the group's earlier blocks and, row by row, those of
  // the block's rows above: each element takes its terms in the order of s.
  const i64 K1 = r0 - 1;
  for (i64 r = r0; r < r1; ++r) std::fill(c + (r - 1) * R, c + (r - 1) * R + K1, 0.0);
  dense_tail::subtract_combinations(c + (r0 - 1) * R, R, r1 - r0, w, ldw, c, R, K1, K1);
  // xt(u, j) = c(r0 + j, u + 1), the known columns of the group's rows
  // finished so far side by side, so that a row's elements in the group's
  // columns are summed for all of them at once.
  double* xt = y;
  double within[kGroup];
  for (i64 b0 = r0; b0 < r1; b0 += kSubGroup) {
    const i64 b1 = std::min(r1, b0 + kSubGroup);
    if (b0 > r0)
      dense_tail::subtract_combinations(c + (b0 - 1) * R, R, b1 - b0, w + (b0 - r0) * ldw + r0 - 1, ldw,
                                        c + (r0 - 1) * R, R, b0 - r0, K1);
    for (i64 r = b0; r < b1; ++r) {
      const double* wr = w + (r - r0) * ldw;
      double* cr = c + (r - 1) * R;
      const i64 j = r - r0;
      if (skip(r)) {
        // A zero row and column. The rows after the group write their own
        // elements of the column, and the group's rows before r take theirs
        // from the row after the group.
        std::fill(cr, cr + R, 0.0);
        for (i64 t = r0; t < r; ++t) c[std::size_t((t - 1) * R + r - 1)] = 0.0;
        for (i64 u = 0; u < K1; ++u) xt[u * kGroup + j] = 0.0;
        continue;
      }
      if (r > b0) dense_tail::subtract_combinations(cr, R, 1, wr + b0 - 1, ldw, c + (b0 - 1) * R, R, r - b0, K1);
      // The elements in the group's columns r0..r-1: c(r, t) = -sum over u
      // of w(r, u) c(t, u), u = 2..r-1 in turn; the known columns u < r0
      // from xt, the group's columns from the rows.
      std::fill(within, within + j, 0.0);
      if (K1 > 1 && j > 0) dense_tail::subtract_combinations(within, j, 1, wr + 1, ldw, xt + kGroup, kGroup, K1 - 1, j);
      for (i64 t = r0; t < r; ++t) {
        const double* ct = c + (t - 1) * R;  // row t: c(t, u) = c(u, t)
        double x = within[t - r0];
        for (i64 u = r0; u < r; ++u) x -= wr[u - 1] * ct[u - 1];
        cr[t - 1] = x;
      }
      const double Dr = vcoeff[r - 1];
      double diag = Dr;
      for (i64 t = 2; t < r; ++t) diag -= wr[t - 1] * cr[t - 1];
      if (zero_small && (Dr == 0.0 || std::fabs(diag / Dr) < kRelativeZero)) diag = 0.0;
      cr[r - 1] = diag;
      vcoeff[r - 1] = diag;
      // The column within the group now, as the group's later rows read it;
      // the rows before the group after it.
      for (i64 t = r0; t < r; ++t) c[std::size_t((t - 1) * R + r - 1)] = cr[t - 1];
      for (i64 u = 0; u < K1; ++u) xt[u * kGroup + j] = cr[u];
    }
  }
  mirror_group(c, R, r0, r1);
}


// invert_group through the BLAS, with the same per-row rules. With X the
// group's rows over the columns 2..r0-1 (column-major, column j the row
// r0 + j of c) and N the multipliers among the group's rows (N(s, j) =
// w(r0 + j, r0 + s), s < j), the recursion is X (I + N) = -C W, C the known
// inverse and W the group's multipliers over those columns: one product and
// one triangular solve. A skipped row has its column of X, and its row and
// column of N, zero, so that it neither takes nor gives terms. The elements
// among the group's rows and the diagonals follow row by row, from the
// products W'X of one more product. y: scratch of kGroup * R (kGroup^2 of
// it used).
template <class Skip>
void invert_group_blas(double* c, i64 R, const double* w, i64 ldw, double* y, i64 r0, i64 r1, double* vcoeff,
                       bool zero_small, Skip&& skip) {
  const i64 nb = r1 - r0, K = r0 - 2;  // group rows; known columns 2..r0-1
  double* X = c + (r0 - 1) * R + 1;     // X(t, j) = c(r0 + j, t + 2)
  const double* W = w + 1;              // W(s, j) = w(r0 + j, s + 2)
  const double* C = c + R + 1;          // C(t, s) = c(s + 2, t + 2)
  bool skipped[kGroup];
  for (i64 j = 0; j < nb; ++j) skipped[j] = skip(r0 + j);
  // X = -C W, in bands of the known rows and columns so that the reference
  // BLAS, which does not block for the cache itself, keeps a band of C in
  // the cache for all the group's rows.
  constexpr i64 kBand = 256;
  for (i64 t0 = 0; t0 < K; t0 += kBand) {
    const i64 mt = std::min(kBand, K - t0);
    for (i64 s0 = 0; s0 < K; s0 += kBand) {
      const i64 ks = std::min(kBand, K - s0);
      blas::gemm('N', 'N', int(mt), int(nb), int(ks), -1.0, C + s0 * R + t0, int(R), W + s0, int(ldw),
                 s0 == 0 ? 0.0 : 1.0, X + t0, int(R));
    }
  }
  double U[kGroup * kGroup];
  for (i64 j = 0; j < nb; ++j)
    for (i64 s = 0; s < nb; ++s)
      U[s + j * nb] = s == j ? 1.0 : (s > j || skipped[s] || skipped[j]) ? 0.0 : w[j * ldw + r0 + s - 1];
  for (i64 j = 0; j < nb; ++j)
    if (skipped[j]) std::fill(X + j * R, X + j * R + K, 0.0);
  blas::trsm('R', 'U', 'N', 'U', int(K), int(nb), 1.0, U, int(nb), X, int(R));
  // G(j, i) = -sum over the known columns of w(r0 + j, .) X(., i).
  double* G = y;
  blas::gemm('T', 'N', int(nb), int(nb), int(K), -1.0, W, int(ldw), X, int(R), 0.0, G, int(nb));
  for (i64 j = 0; j < nb; ++j) {
    const i64 r = r0 + j;
    double* cr = c + (r - 1) * R;
    if (skipped[j]) {
      std::fill(cr, cr + R, 0.0);
      for (i64 t = r0; t < r; ++t) c[std::size_t((t - 1) * R + r - 1)] = 0.0;
      continue;
    }
    const double* wr = w + j * ldw;
    for (i64 t = r0; t < r; ++t) {
      const double* ct = c + (t - 1) * R;  // row t: c(t, u) = c(u, t) within the group
      double x = G[j + (t - r0) * nb];
      for (i64 u = r0; u < r; ++u) x -= wr[u - 1] * ct[u - 1];
      cr[t - 1] = x;
    }
    const double Dr = vcoeff[r - 1];
    double known = 0.0;
    for (i64 t = 2; t < r0; ++t) known += wr[t - 1] * cr[t - 1];
    double diag = Dr - known;
    for (i64 t = r0; t < r; ++t) diag -= wr[t - 1] * cr[t - 1];
    if (zero_small && (Dr == 0.0 || std::fabs(diag / Dr) < kRelativeZero)) diag = 0.0;
    cr[r - 1] = diag;
    vcoeff[r - 1] = diag;
    for (i64 t = r0; t < r; ++t) c[std::size_t((t - 1) * R + r - 1)] = cr[t - 1];
  }
  mirror_group(c, R, r0, r1);
}


// Rows after the dense tail computed together: positions r0..r1 whose rows
// nest, row r + 1 holding the columns of row r and r itself, so that all of
// them hold the columns S of row r0 and the block's own positions before
// them. The inverse of S is gathered once into a full square, the block's
// rows computed there by the recursion of the dense tail, and the rows put
// back into their nodes.
bool g_supernodes = true;
constexpr i64 kMaxSupernodeSquare = kMaxInverseTail;  // order of the square at most

// What a row's nodes allow: kSortedRow for distinct keys in 1..t rising
// from its top down, kNestingRow when the last of them is also the diagonal
// t; 0 for an empty row or any other form.
constexpr char kSortedRow = 1, kNestingRow = 2;
std::vector<char> row_forms(const Factor& st, i64 F, int NEQ) {
  std::vector<char> form(std::size_t(NEQ) + 1, 0);
  for (i64 t = F + 1; t <= NEQ; ++t) {
    const i64 top = st.slot(t), bottom = st.slot(t - 1);
    if (top <= 0 || top <= bottom) continue;
    int last = 0;
    bool ok = true;
    for (i64 q = top; q > bottom && ok; --q) {
      const int k = st.key(q);
      ok = k > last && k <= t;
      last = k;
    }
    if (ok) form[std::size_t(t)] = last == t ? kNestingRow : kSortedRow;
  }
  return form;
}

// Chains of rows that extend each other: row t begins with the whole of
// row t - 1, a nesting row (the first nodes of row t from its top hold row
// t - 1's keys in the same order, the diagonal t - 1 last). Then row t
// begins with the whole of every earlier row u of its chain: it holds a
// column s <= u at the distance from its top at which row u holds it, and
// no column s < u that row u lacks. chain[t] is the first row of t's chain
// (t itself when row t extends no row). The rows of a block of the factor
// and of every separator that dissection makes extend each other.
std::vector<int> row_chains(const Factor& st, i64 F, int NEQ, const std::vector<char>& form) {
  std::vector<int> chain(std::size_t(NEQ) + 1, 0);
  for (i64 t = F + 1; t <= NEQ; ++t) {
    chain[std::size_t(t)] = int(t);
    if (t < F + 2 || form[std::size_t(t)] == 0 || form[std::size_t(t - 1)] != kNestingRow) continue;
    const i64 top = st.slot(t), prev = st.slot(t - 1), n = prev - st.slot(t - 2);
    if (top - prev < n) continue;
    i64 i = 0;
    while (i < n && st.key(top - i) == st.key(prev - i)) ++i;
    if (i == n) chain[std::size_t(t)] = chain[std::size_t(t - 1)];
  }
  return chain;
}

// The first node at or below q (towards fb) of a row with rising keys
// whose key is at least s, every node above q having a smaller key; fb
// when there is none. Steps of doubling length, then halving, so a row is
// not walked node by node past the columns it is asked for.
i64 seek_key(const Factor& st, i64 q, i64 fb, int s) {
  if (q <= fb || st.key(q) >= s) return q;
  i64 hi = q, step = 1, lo = q - 1;  // key(hi) < s
  while (lo > fb && st.key(lo) < s) {
    hi = lo;
    step *= 2;
    lo = hi - step;
  }
  if (lo < fb) lo = fb;  // lo: fb, or a node whose key is at least s
  while (hi - lo > 1) {
    const i64 mid = lo + (hi - lo) / 2;
    if (st.key(mid) < s) hi = mid; else lo = mid;
  }
  return lo;
}

// The squares of the blocks: room for squares of order up to `order` with
// up to `wlen` multipliers, asked for once for the largest block (and kept
// with the tail's squares while the iterations of a fit keep them). Refused
// memory leaves the blocks to the row-by-row recursion.
struct SupernodeScratch {
  std::vector<int> cols;  // S, rising
  std::vector<i64> dist;  // nodes of S's columns in a row, as distances from its top (-1: none)
  velmor::ZeroedArray<double> c, w, y, v;
  i64 order = 0, wlen = 0;  // what the arrays hold, 0 for none
  bool refused = false;     // a request was refused: no other is made
  bool holds(i64 R, i64 nw) const { return R <= order && nw <= wlen; }
  bool reserve(i64 R, i64 nw) {
    release();
    const double bytes = 8.0 * (double(R) * double(R) + double(nw) + double(kGroup + 1) * double(R));
    if (!velmor::scratch_fits(bytes) || !c.allocate(std::size_t(R * R)) || !w.allocate(std::size_t(nw)) ||
        !y.allocate(std::size_t(kGroup * R)) || !v.allocate(std::size_t(R))) {
      release();
      refused = true;
      return false;
    }
    // Every array is written through before it is read.
    c.populate(c.size());
    w.populate(w.size());
    y.populate(y.size());
    v.populate(v.size());
    order = R;
    wlen = nw;
    return true;
  }
  void release() {
    c.clear();
    w.clear();
    y.clear();
    v.clear();
    order = wlen = 0;
  }
};

// The last position of the block that starts at r0, with S in sc.cols; r0
// - 1 when r0 is to be computed by itself (its row not of nesting form, a
// column whose row is not stored or not sorted, or too large a square).
i64 supernode_end(const Factor& st, i64 r0, int F, int NEQ, const std::vector<char>& form,
                  SupernodeScratch& sc) {
  if (form[std::size_t(r0)] != kNestingRow) return r0 - 1;
  std::vector<int>& S = sc.cols;
  S.clear();
  for (i64 m = st.slot(r0); m > st.slot(r0 - 1) + 1; --m) {
    const int t = st.key(m);
    if (t < 2) continue;
    if (t > F && form[std::size_t(t)] == 0) return r0 - 1;
    S.push_back(t);
  }
  const i64 ns = i64(S.size());
  if (ns + 2 > kMaxSupernodeSquare) return r0 - 1;
  i64 r = r0 + 1;
  for (; r <= NEQ && ns + (r - r0) + 2 <= kMaxSupernodeSquare; ++r) {
    if (form[std::size_t(r)] != kNestingRow) break;
    // Off-diagonal keys of at least 2: S, then r0 .. r - 1.
    i64 m = st.slot(r);
    const i64 bottom = st.slot(r - 1);
    if (st.key(m) == 1) --m;
    if (m - bottom - 1 != ns + (r - r0)) break;
    bool same = true;
    for (i64 i = 0; i < ns && same; ++i, --m) same = st.key(m) == S[std::size_t(i)];
    for (i64 p = r0; p < r && same; ++p, --m) same = st.key(m) == p;
    if (!same) break;
  }
  return r - 1;
}

// The order of the square of the block r0..r1 whose columns S are in
// sc.cols.
i64 supernode_order(const SupernodeScratch& sc, i64 r0, i64 r1) { return i64(sc.cols.size()) + (r1 - r0) + 2; }

// Whether sc has the room of the block r0..r1 (asking for it when it has
// none yet and nothing was refused).
bool supernode_room(SupernodeScratch& sc, i64 r0, i64 r1) {
  const i64 R = supernode_order(sc, r0, r1), nw = (r1 - r0 + 1) * R;
  if (sc.holds(R, nw)) return true;
  return !sc.refused && sc.reserve(std::max(R, sc.order), std::max(nw, sc.wlen));
}

// Sizes sc for the largest block of the walk of absorbed_inverse over the
// rows from r on.
void size_supernodes(const Factor& st, i64 r, int F, int NEQ, const std::vector<char>& form, SupernodeScratch& sc) {
  i64 most = 0, wlen = 0;
  for (; r <= NEQ; ++r) {
    const i64 r1 = supernode_end(st, r, F, NEQ, form, sc);
    if (r1 < r) continue;
    const i64 R = supernode_order(sc, r, r1);
    most = std::max(most, R);
    wlen = std::max(wlen, (r1 - r + 1) * R);
    r = r1;
  }
  if (most > 0) sc.reserve(most, wlen);
}

// Positions r0..r1 as one block, the columns S in sc.cols; sc holds the
// room (supernode_room).
void invert_supernode(const Factor& st, const Order& ord, i64 r0, i64 r1, int F, int NEQ, double* vcoeff,
                      SupernodeScratch& sc, const TailColumns& tail, const std::vector<int>& chain) {
  const std::vector<int>& S = sc.cols;
  const i64 ns = i64(S.size()), nj = r1 - r0 + 1, R = ns + nj + 1;
  // Local numbering as in the dense tail's square: S at 2..ns+1, the block
  // at ns+2..R; row and column 1 stay zero.
  double* c = sc.c.data();
  std::fill(c, c + R, 0.0);
  for (i64 i = 1; i < R; ++i) c[i * R] = 0.0;
  // The known inverse of S, both triangles.
  std::vector<i64>& dist = sc.dist;
  if (i64(dist.size()) < ns) dist.resize(std::size_t(ns));
  bool found_prev = false;  // dist holds the nodes of row S[a - 1]
  for (i64 a = 0; a < ns; ++a) {
    const int t = S[std::size_t(a)];
    double* ca = c + (a + 1) * R + 1;
    bool found = false;
    if (t <= F) {
      for (i64 b = 0; b <= a; ++b) ca[b] = st.d(t, S[std::size_t(b)]);
    } else if (const std::int32_t* at = tail.row(t)) {
      // A row of the dense tail: its nodes by column.
      const i64 fb = st.slot(t - 1);
      for (i64 b = 0; b <= a; ++b) {
        const std::int32_t o = at[S[std::size_t(b)] - 1];
        ca[b] = o == 0 ? 0.0 : st.nv(fb + o);
      }
    } else {
      // The columns' nodes as distances from the row's top: those found in
      // row u = S[a - 1] when this row is of u's chain, u's diagonal at its
      // bottom; else found by searches down the row.
      const i64 top = st.slot(t), fb = st.slot(t - 1);
      i64 q = top, b = 0;
      const int u = a > 0 ? S[std::size_t(a - 1)] : 0;
      if (found_prev && u > F && chain[std::size_t(t)] == chain[std::size_t(u)]) {
        dist[std::size_t(a - 1)] = st.slot(u) - st.slot(u - 1) - 1;
        b = a;
        q = top - dist[std::size_t(a - 1)];
      }
      for (; b <= a; ++b) {
        const int s = S[std::size_t(b)];
        q = seek_key(st, q, fb, s);
        dist[std::size_t(b)] = q > fb && st.key(q) == s ? top - q : -1;
      }
      for (b = 0; b <= a; ++b) ca[b] = dist[std::size_t(b)] < 0 ? 0.0 : st.nv(top - dist[std::size_t(b)]);
      found = true;
    }
    found_prev = found;
    for (i64 b = 0; b < a; ++b) c[(b + 1) * R + a + 1] = ca[b];
  }
  // Multipliers of the block's rows, by local column.
  double* w = sc.w.data();
  std::fill(w, w + nj * R, 0.0);
  double* v = sc.v.data();
  for (i64 j = 0; j < nj; ++j) {
    const i64 r = r0 + j;
    const double Dr = vcoeff[r - 1];
    double* wr = w + j * R;
    i64 m = st.slot(r);
    if (st.key(m) == 1) --m;
    for (i64 i = 0; m > st.slot(r - 1) + 1; --m, ++i) wr[i + 1] = st.nv(m) * Dr;
    v[ns + 1 + j] = Dr;
  }
  auto skip = [&](i64 rl) {
    if (!ord.marked_pos(r0 + rl - (ns + 2), NEQ)) return false;
    v[rl - 1] = 0.0;
    return true;
  };
  for (i64 g0 = ns + 2; g0 <= R; g0 += kGroup) {
    const i64 g1 = std::min(R + 1, g0 + kGroup);
    invert_group(c, R, w + (g0 - (ns + 2)) * R, R, sc.y.data(), g0, g1, v, true, skip);
  }
  // Back into the nodes: a singular row all zero, the key-1 node zero.
  for (i64 j = 0; j < nj; ++j) {
    const i64 r = r0 + j, bottom = st.slot(r - 1);
    const bool sing = ord.marked_pos(r, NEQ);
    const double* cr = c + (ns + 1 + j) * R;
    i64 m = st.slot(r);
    if (st.key(m) == 1) st.nv(m--) = 0.0;
    for (i64 i = 0; m > bottom + 1; --m, ++i) st.nv(m) = sing ? 0.0 : cr[i + 1];
    st.nv(bottom + 1) = sing ? 0.0 : v[ns + 1 + j];
    vcoeff[r - 1] = sing ? 0.0 : v[ns + 1 + j];
  }
}

// The square of the dense tail's inverse and a group's multipliers, kept
// from one call to the next while inverse_keep_scratch is on: the iterations
// of a fit have the same pattern, and fresh squares cost a page fault per
// page on first touch. The inverse square holds the last call's values,
// every one of which is written again before it is read.
// The dense block's full square and the blocks' squares are kept with them.
// A request refused is not made again while they are kept.
struct TailScratch {
  velmor::ZeroedArray<double> c, w;
  i64 order = 0;  // R of the squares held, 0 for none
  velmor::ZeroedArray<std::int32_t> cols;  // the column index, zero between calls
  velmor::ZeroedArray<double> y;            // a group's terms from the rows before it
  i64 refused_order = 0;                    // an R whose squares were refused
  bool cols_refused = false;
  velmor::ZeroedArray<double> dc, dw, dy;   // the dense block's square, multipliers and terms
  i64 dense_order = 0, dense_refused = 0;   // F of the square held, and one refused
  SupernodeScratch blocks;
  void release_tail() {
    c.clear();
    w.clear();
    y.clear();
    cols.clear();
    order = 0;
  }
  void release() {
    release_tail();
    refused_order = 0;
    cols_refused = false;
    dc.clear();
    dw.clear();
    dy.clear();
    dense_order = dense_refused = 0;
    blocks.release();
    blocks.refused = false;
  }
};
bool g_keep_scratch = false;
TailScratch g_scratch;

// Dense positions 2..F through a full square of the inverse, a group of
// rows at a time: the recursion of invert_dense with the terms of every
// element in the same order, the known inverse read a group at a time
// rather than once a row. Returns false (nothing done) for a small block or
// without the memory. The square is kept as the tail's squares are; every
// element it holds from the last call is written again before it is read,
// and row and column 1 stay zero.
bool invert_dense_square(const Factor& st, const Order& ord, int F, int NEQ, double* vcoeff) {
  if (F < 2 * kGroup || F > kMaxDenseSquare) return false;
  const i64 n = F;
  TailScratch own;
  TailScratch& sq = g_keep_scratch ? g_scratch : own;
  if (sq.dense_order != n) {
    sq.dc.clear();
    sq.dw.clear();
    sq.dy.clear();
    sq.dense_order = 0;
    if (sq.dense_refused == n) return false;
    if (!velmor::scratch_fits(8.0 * (double(n) * double(n) + 2.0 * kGroup * double(n))) ||
        !sq.dc.allocate(std::size_t(n * n)) || !sq.dw.allocate(std::size_t(kGroup * n)) ||
        !sq.dy.allocate(std::size_t(kGroup * n))) {
      sq.dc.clear();
      sq.dw.clear();
      sq.dy.clear();
      sq.dense_refused = n;
      return false;
    }
    // The square and the group arrays are written through.
    sq.dc.populate(sq.dc.size());
    sq.dw.populate(sq.dw.size());
    sq.dy.populate(sq.dy.size());
    sq.dense_order = n;
  }
  velmor::ZeroedArray<double>& c = sq.dc;
  velmor::ZeroedArray<double>& w = sq.dw;
  velmor::ZeroedArray<double>& y = sq.dy;
  std::vector<char> marked(std::size_t(n) + 1, 0);
  for (i64 r = 2; r <= n; ++r) marked[std::size_t(r)] = ord.marked_pos(r, NEQ);
  for (i64 r0 = 2; r0 <= n; r0 += kGroup) {
    const i64 r1 = std::min(n + 1, r0 + kGroup);
    // The group's multipliers; a singular position's column is zero.
    for (i64 r = r0; r < r1; ++r) {
      double* wr = w.data() + (r - r0) * n;
      std::fill(wr, wr + n, 0.0);
      if (marked[std::size_t(r)]) continue;
      const double Dr = vcoeff[r - 1];
      for (i64 t = 2; t < r; ++t) wr[t - 1] = marked[std::size_t(t)] ? 0.0 : st.d(r, t) * Dr;
    }
    auto skip = [&](i64 r) {
      if (!marked[std::size_t(r)]) return false;
      vcoeff[r - 1] = 0.0;
      return true;
    };
    invert_group(c.data(), n, w.data(), n, y.data(), r0, r1, vcoeff, false, skip);
  }
  for (i64 r = 2; r <= n; ++r) {
    st.d(r, 1) = 0.0;
    const double* cr = c.data() + (r - 1) * n;
    for (i64 t = 2; t <= r; ++t) st.d(r, t) = cr[t - 1];
  }
  return true;
}

// The first positions after the dense block, F+1..R, whose factor blocks
// fill enough of their lower triangle: computed in a full square of order
// R from the dense block's inverse, with the recursion of the sparse rows
// summed in another order. Returns R, or F when nothing was done (too few
// rows, no memory, or a row refers to a row that is not stored, which the
// sparse recursion reports).
i64 invert_dense_tail(const Factor& st, const Order& ord, int F, int NEQ, double* vcoeff) {
  const DenseTail rule = g_inverse_tail;
  if (rule.density > 1.0 || NEQ <= F) return F;
  i64 R = F, sum = 0;
  for (i64 r = F + 1; r <= std::min<i64>(NEQ, kMaxInverseTail); ++r) {
    sum += std::max<i64>(0, st.slot(r) - st.slot(r - 1));
    if (r - F < std::max(1, rule.min_rows)) continue;
    if (double(sum) >= rule.density * double(packed::size(r) - packed::size(F))) R = r;
  }
  if (R == F) return F;
  // Zero pages from the system (no pass of the processor over them first),
  // or the squares of the last call when they are kept and of this order.
  TailScratch own;
  TailScratch& sq = g_keep_scratch ? g_scratch : own;
  if (sq.order != R) {
    sq.release_tail();
    if (sq.refused_order == R) return F;
    if (!velmor::scratch_fits(8.0 * (double(R) * double(R) + 2.0 * kGroup * double(R))) ||
        !sq.c.allocate(std::size_t(R * R)) || !sq.w.allocate(std::size_t(kGroup * R)) ||
        !sq.y.allocate(std::size_t(kGroup * R))) {
      sq.release_tail();
      sq.refused_order = R;
      return F;
    }
    // The square and the group arrays are written through.
    sq.c.populate(sq.c.size());
    sq.w.populate(sq.w.size());
    sq.y.populate(sq.y.size());
    sq.order = R;
  }
  velmor::ZeroedArray<double>& c = sq.c;
  // Rows not computed: empty, singular, or dropped (kept below).
  auto skip_row = [&](i64 r) {
    const i64 top = st.slot(r), bottom = st.slot(r - 1);
    return top <= bottom || ord.marked_pos(r, NEQ) || st.key(top) == 0;
  };
  for (i64 r = F + 1; r <= R; ++r) {
    if (skip_row(r)) continue;
    for (i64 m = st.slot(r); m > st.slot(r - 1); --m) {
      const int t = st.key(m);
      if (t > F && t < r && st.slot(t) <= st.slot(t - 1)) return F;  // a missing row
    }
  }
  // The dense block's inverse, rows and columns 2..F.
  for (i64 i = 2; i <= F; ++i)
    for (i64 j = 2; j <= F; ++j) c[std::size_t((i - 1) * R + j - 1)] = st.dsym(i, j);
  velmor::ZeroedArray<double>& y = sq.y;
  double* const w = sq.w.data();
  for (i64 r0 = F + 1; r0 <= R; r0 += kGroup) {
    const i64 r1 = std::min(R + 1, r0 + kGroup);  // rows r0 .. r1-1
    // The group's multipliers w(r, t) = L(r, t) / pivot, t < r, from the
    // factor's nodes, which the group leaves as they are until all groups
    // are done.
    for (i64 r = r0; r < r1; ++r) {
      double* wr = w + (r - r0) * R;
      std::fill(wr, wr + (r - 1), 0.0);
      if (skip_row(r)) continue;
      const double Dr = vcoeff[r - 1];
      for (i64 m = st.slot(r); m > st.slot(r - 1); --m) {
        const int t = st.key(m);
        if (t >= 2 && t < r) wr[t - 1] = st.nv(m) * Dr;
      }
    }
    auto skip = [&](i64 r) {
      if (!skip_row(r)) return false;
      const i64 top = st.slot(r), bottom = st.slot(r - 1);
      if (top > bottom && st.key(top) != 0) vcoeff[r - 1] = 0.0;
      return true;
    };
    invert_group(c.data(), R, w, R, y.data(), r0, r1, vcoeff, true, skip);
  }
  // Back into the factor's pattern.
  for (i64 r = F + 1; r <= R; ++r) {
    const i64 top = st.slot(r), bottom = st.slot(r - 1);
    if (top <= bottom) continue;
    if (st.key(top) == 0) {
      i64 m = top - 1;
      while (m > bottom && st.key(m) < r) --m;
      if (m > bottom) vcoeff[r - 1] = st.nv(m);
      continue;
    }
    const bool sing = ord.marked_pos(r, NEQ);
    const double* cr = c.data() + (r - 1) * R;
    for (i64 m = top; m > bottom; --m) {
      const int t = st.key(m);
      st.nv(m) = (sing || t < 2 || t > r) ? 0.0 : cr[t - 1];
    }
    vcoeff[r - 1] = sing ? 0.0 : cr[r - 1];
  }
  return R;
}

// The column index of the tail rows F+1..R in the scratch's array for as
// long as the sparse rows read it; the array is zeroed again on the way out.
// Without the memory the rows are scanned.
bool g_tail_index = true;
class IndexedTail {
 public:
  IndexedTail(const Factor& st, i64 F, i64 R, TailScratch& sq, TailColumns& tail) : st_(st), tail_(tail) {
    if (R <= F || !g_tail_index) return;
    const std::size_t n = std::size_t(packed::size(R) - packed::size(F));
    if (sq.cols.size() < n) {
      if (sq.cols_refused || !velmor::scratch_fits(4.0 * double(n)) || !sq.cols.allocate(n)) {
        sq.cols_refused = true;
        return;
      }
      sq.cols.populate(n);
    }
    tail.at = sq.cols.data();
    tail.F = F;
    tail.R = R;
    tail.indexed.assign(std::size_t(R - F) + 1, 0);
    for (i64 t = F + 1; t <= R; ++t) {
      const i64 top = st.slot(t), bottom = st.slot(t - 1);
      std::int32_t* row = tail.at + (packed::size(t - 1) - packed::size(F));
      if (top <= bottom) continue;
      bool ok = true;
      for (i64 q = top, last = 0; q > bottom && ok; --q) {
        const int k = st.key(q);
        ok = k > last && k <= t;
        last = k;
      }
      if (!ok) continue;
      for (i64 q = top; q > bottom; --q) row[st.key(q) - 1] = std::int32_t(q - bottom);
      tail.indexed[std::size_t(t - F)] = 1;
    }
  }
  ~IndexedTail() {
    if (tail_.at == nullptr) return;
    for (i64 t = tail_.F + 1; t <= tail_.R; ++t) {
      if (!tail_.indexed[std::size_t(t - tail_.F)]) continue;
      std::int32_t* row = tail_.at + (packed::size(t - 1) - packed::size(tail_.F));
      for (i64 q = st_.slot(t); q > st_.slot(t - 1); --q) row[st_.key(q) - 1] = 0;
    }
  }
  IndexedTail(const IndexedTail&) = delete;
  IndexedTail& operator=(const IndexedTail&) = delete;

 private:
  const Factor& st_;
  TailColumns& tail_;
};

bool fail(int& ifault, int code) { return q7vflt(ifault, code) != 0; }

// Moves element (i, j) of the dense positions 2..F to (e(i), e(j)), e(i) the
// equation at position i, and column 1 along, by exchanges in place: the
// block is not copied. False when the order is not a permutation of 2..F.
bool permute_dense(const Factor& st, const Order& ord, i64 F) {
  // holder[k]: the position whose elements index k holds; where[p]: the
  // index holding position p's.
  std::vector<int> holder(std::size_t(F) + 1), where(std::size_t(F) + 1);
  std::vector<char> seen(std::size_t(F) + 1, 0);
  for (i64 p = 2; p <= F; ++p) {
    const int e = ord.at(p);
    if (seen[std::size_t(e)]) return false;
    seen[std::size_t(e)] = 1;
    holder[std::size_t(p)] = where[std::size_t(p)] = int(p);
  }
  // Each exchange puts one position at its place for good: the indices
  // placed are taken by no later position.
  for (i64 p = 2; p <= F; ++p) {
    const int t = ord.at(p), s = where[std::size_t(p)];
    if (s == t) continue;
    packed::swap_rows(packed::Packed(st.val), s, t, F);
    const int q = holder[std::size_t(t)];
    holder[std::size_t(s)] = q;
    where[std::size_t(q)] = s;
    holder[std::size_t(t)] = int(p);
    where[std::size_t(p)] = t;
  }
  return true;
}

// Whether the rebuild by equation moves the elements straight into the runs
// (else through linked rows only).
bool g_direct_rebuild = true;

// The diagonal of the run of equation e against the inverse's diagonal. A
// mismatch is traced; it fails the rebuild except at equation 2.
bool diagonal_agrees(i64 e, double diag, const double* vcoeff, int debug, int unit) {
  if (diag == vcoeff[e - 1]) return true;
  if (debug != 0 && q7vchan_on(unit))
    TraceLine().text(" Error in Q7VWVI").I(8, -e).G(14, 6, diag).G(14, 6, vcoeff[e - 1]).put(unit);
  return e == 2;
}

// The rebuild through linked rows: heads by equation below the factor
// region, every element of the computed rows inserted into the row of its
// larger equation, then each row gathered into a contiguous run from the
// top of the old factor region down. Returns 1 on failure; short_nodes then
// tells the nodes below the factor region that it lacked, if room was short.
int rebuild_linked(const Factor& st, const Order& ord, int F, int NEQ, i64& LX, const double* vcoeff,
                   const int* posflags, int debug, int unit, i64& short_nodes) {
  const Int32Slots pairs = st.nodes.pairs();
  const i64 heads = i64(NEQ) - F;
  for (i64 p = F + 1; p <= NEQ; ++p) {
    const i64 h = p - F;
    st.nodes.set(h, p, 0);
    st.nv(h) = 0.0;
  }
  LX = heads;
  const i64 floor = st.slot(F);  // the factor region lies above this node

  for (i64 k = NEQ; k > F; --k) {
    const i64 q = posflags[k - 1];
    const i64 top = st.slot(q), bottom = st.slot(q - 1);
    i64 hint = k - F;
    const bool ksing = ord.term(k) < 0;
    for (i64 m = bottom + 1; m <= top; ++m) {
      int c = st.key(m);
      if (c < 2) c = 1;
      if (c > NEQ) return 1;
      const int ec = ord.at(c);
      if (ec < 1 || ec > NEQ) return 1;
      const double v = (ksing || ord.term(ec) < 0) ? 0.0 : st.nv(m);
      if (LX >= floor) {  // an insert would overwrite the factor
        short_nodes = LX + 1 - floor;
        return 1;
      }
      int rc;
      if (k < ec) {
        i64 h = i64(ec) - F;
        rc = q7vlli(st.nodes.values(), pairs, LX, h, int(k), v);
      } else {
        if (hint <= 0 || st.key(hint) > ec) hint = k - F;
        rc = q7vlli(st.nodes.values(), pairs, LX, hint, ec, v);
      }
      if (rc == 1) return 1;
    }
  }

  i64 mark = st.slot(NEQ);
  for (i64 e = NEQ; e > F; --e) {
    i64 start = 0;
    int gf = 0;
    const double diag = q7vxil(st.nodes.values(), pairs, LX, mark, F, NEQ, start, int(e), debug, gf, unit);
    if (gf > 0) return 1;
    st.set_slot(e, start);
    if (!diagonal_agrees(e, diag, vcoeff, debug, unit)) return 1;
  }
  st.set_slot(F, mark);
  return 0;
}

// The same runs without linked rows: the elements go by column into the
// free nodes below the factor region, and from there by row into the runs,
// so each row receives its columns rising. When every block holds distinct
// keys falling from its diagonal and the order maps dense positions to dense
// equations and sparse to sparse one to one, no two elements name the same
// pair of equations; the runs are then the linked rebuild's, each diagonal
// summed onto the zero of its head as there. LX keeps the heads only.
// Returns 1 when done; -1 when the linked rebuild would have run out of room
// in its inserts (it fails then too; short_nodes: the nodes it lacks) or a
// diagonal disagrees; 0 when the blocks or the order are not
// of that form or the runs would reach the column-sorted elements, to leave
// the case to the linked rebuild. Nothing is written before it returns 0.
int rebuild_direct(const Factor& st, const Order& ord, int F, int NEQ, i64& LX, const double* vcoeff,
                   const int* posflags, int debug, int unit, i64& short_nodes) {
  const i64 heads = i64(NEQ) - F;
  const i64 floor = st.slot(F);
  std::vector<int> eq(std::size_t(NEQ) + 1, 0);
  {
    std::vector<char> seen(std::size_t(NEQ) + 1, 0);
    for (i64 c = 1; c <= NEQ; ++c) {
      const int e = ord.at(c);
      if (c <= F ? (e < 1 || e > F) : (e <= F || e > NEQ)) return 0;
      if (seen[std::size_t(e)]) return 0;
      seen[std::size_t(e)] = 1;
      eq[std::size_t(c)] = e;
    }
  }
  // Counts: off-diagonal elements by column and run lengths (with the
  // diagonal) by row.
  std::vector<i64> colpos(std::size_t(NEQ) + 2, 0), len(std::size_t(heads) + 1, 1);
  i64 noff = 0;
  bool any = false, last_off = false;
  for (i64 k = NEQ; k > F; --k) {
    const i64 q = posflags[k - 1];
    const i64 top = st.slot(q), bottom = st.slot(q - 1);
    i64 prev = q + 1;
    for (i64 m = bottom + 1; m <= top; ++m) {
      const int c = st.key(m);
      if (c < 1 || c >= prev) return 0;
      prev = c;
      const int ec = eq[std::size_t(c)];
      any = true;
      last_off = ec != k;
      if (!last_off) continue;
      ++colpos[std::size_t(std::min<i64>(k, ec))];
      ++len[std::size_t(std::max<i64>(k, ec) - F)];
      ++noff;
    }
  }
  // The linked rebuild tests its room before every element, with one node
  // per off-diagonal element inserted so far.
  if (any && heads + noff - (last_off ? 1 : 0) >= floor) {
    short_nodes = heads + noff - (last_off ? 1 : 0) - floor + 1;
    return -1;
  }
  const i64 mark = st.slot(NEQ);
  if (mark - (heads + noff) + 1 <= heads + noff) return 0;

  // By column into nodes heads+1 .. heads+noff, the row as key.
  i64 at = heads + 1;
  for (i64 c = 1; c <= NEQ + 1; ++c) {
    const i64 n = colpos[std::size_t(c)];
    colpos[std::size_t(c)] = at;
    at += n;
  }
  std::vector<double> diag(std::size_t(heads) + 1, 0.0);
  for (i64 k = NEQ; k > F; --k) {
    const i64 q = posflags[k - 1];
    const i64 top = st.slot(q), bottom = st.slot(q - 1);
    const bool ksing = ord.term(k) < 0;
    for (i64 m = bottom + 1; m <= top; ++m) {
      const int ec = eq[std::size_t(st.key(m))];
      const double v = (ksing || ord.term(ec) < 0) ? 0.0 : st.nv(m);
      if (ec == k) {
        diag[std::size_t(k - F)] += v;
        continue;
      }
      const i64 to = colpos[std::size_t(std::min<i64>(k, ec))]++;
      st.nodes.set_key(to, std::max<i64>(k, ec));
      st.nv(to) = v;
    }
  }
  // By row into the runs: row NEQ highest, each from its smallest column
  // down to its diagonal.
  std::vector<i64> cursor(std::size_t(heads) + 1, 0);
  i64 t = mark;
  for (i64 e = NEQ; e > F; --e) {
    cursor[std::size_t(e - F)] = t;
    t -= len[std::size_t(e - F)];
  }
  at = heads + 1;
  for (i64 c = 1; c <= NEQ; ++c) {
    for (const i64 end = colpos[std::size_t(c)]; at < end; ++at) {
      const i64 to = cursor[std::size_t(st.key(at) - F)]--;
      st.nodes.set_key(to, c);
      st.nv(to) = st.nv(at);
    }
  }
  for (i64 e = NEQ; e > F; --e) {
    const i64 to = cursor[std::size_t(e - F)];
    st.nodes.set_key(to, e);
    st.nv(to) = diag[std::size_t(e - F)];
    st.set_slot(e, to + len[std::size_t(e - F)] - 1);
  }
  st.set_slot(F, t);
  LX = heads;
  for (i64 e = NEQ; e > F; --e)
    if (!diagonal_agrees(e, diag[std::size_t(e - F)], vcoeff, debug, unit)) return -1;
  return 1;
}

}  // namespace

void inverse_keep_scratch(bool on) {
  g_keep_scratch = on;
  if (!on) g_scratch.release();
}

bool inverse_tail_index(bool on) { return std::exchange(g_tail_index, on); }

bool inverse_supernodes(bool on) { return std::exchange(g_supernodes, on); }

bool inverse_direct_rebuild(bool on) { return std::exchange(g_direct_rebuild, on); }

DenseTail inverse_dense_tail(DenseTail rule) {
  const DenseTail before = g_inverse_tail;
  g_inverse_tail = rule;
  return before;
}

int q7vwvi(double* value, Int32Slots pairs, const void* /*unused*/, i64& LX, const int& neqd,
           const int& NDENSE, const int& NEQ, Int32Slots order, const int& NOFF, double* vcoeff,
           const int& /*nswap*/, int* posflags, const int& debug, int& ifault, const int& unit) {
  const Factor st(value, pairs, NDENSE, NOFF);
  const Order ord{store::Pairs(order)};
  const int F = neqd;
  ifault = 0;

  if (NEQ > F) {
    // Short of nodes below the factor rows: fault 6 with the nodes needed.
    const char* const step = "the inverse elements";
    i64 short_nodes = 0;
    const i64 heads = i64(NEQ) - F;
    if (heads >= st.slot(F) + 1) return q7vshort(ifault, step, heads - st.slot(F), ShortUnit::store_nodes);
    for (i64 p = F + 1; p <= NEQ; ++p) {
      const int e = ord.at(p);
      if (e <= F || e > NEQ) return fail(ifault, kInverseRebuild);
      posflags[e - 1] = int(p);
    }
    int rebuilt = g_direct_rebuild ? rebuild_direct(st, ord, F, NEQ, LX, vcoeff, posflags, debug, unit, short_nodes) : 0;
    if (rebuilt == 0) rebuilt = rebuild_linked(st, ord, F, NEQ, LX, vcoeff, posflags, debug, unit, short_nodes) == 0 ? 1 : -1;
    if (rebuilt < 0)
      return short_nodes > 0 ? q7vshort(ifault, step, short_nodes, ShortUnit::store_nodes) : fail(ifault, kInverseRebuild);
  }

  // Dense block back to equation numbering. The order area may hold
  // exchanges of earlier calls as well as this one's, and they may form
  // cycles, so the whole permutation is applied.
  bool permuted = false;
  for (i64 p = 2; p <= F; ++p) {
    const int e = ord.at(p);
    if (e < 2 || e > F) return fail(ifault, kInverseRebuild);
    if (e != p) permuted = true;
  }
  if (permuted && !permute_dense(st, ord, F)) return fail(ifault, kInverseRebuild);
  return ifault > 0 ? 1 : 0;
}

bool dense_block_inverse(std::int64_t n, const double* w, double* d, const char* singular, bool zero_small,
                         double* c) {
  if (n < 1) return true;
  // The square of invert_group: order R = n + 1, block row r at local r + 1,
  // row and column 1 zero.
  const i64 R = n + 1;
  velmor::ZeroedArray<double> sq, ws, y;
  std::vector<double> v;
  try {
    v.assign(std::size_t(R), 0.0);
  } catch (...) {
    return false;
  }
  if (!sq.allocate(std::size_t(R * R)) || !ws.allocate(std::size_t(kGroup * R)) || !y.allocate(std::size_t(kGroup * R)))
    return false;
  for (i64 r = 1; r <= n; ++r) v[std::size_t(r)] = d[r - 1];
  for (i64 g0 = 2; g0 <= R; g0 += kGroup) {
    const i64 g1 = std::min(R + 1, g0 + kGroup);
    for (i64 r = g0; r < g1; ++r) {
      double* wr = ws.data() + (r - g0) * R;
      std::fill(wr, wr + R, 0.0);
      if (singular[r - 2]) continue;
      const double* src = w + (r - 2) * n;
      for (i64 t = 2; t < r; ++t) wr[t - 1] = singular[t - 2] ? 0.0 : src[t - 2];
    }
    auto skip = [&](i64 r) {
      if (!singular[r - 2]) return false;
      v[std::size_t(r - 1)] = 0.0;
      return true;
    };
    invert_group(sq.data(), R, ws.data(), R, y.data(), g0, g1, v.data(), zero_small, skip);
  }
  for (i64 r = 1; r <= n; ++r) {
    d[r - 1] = v[std::size_t(r)];
    std::copy(sq.data() + r * R + 1, sq.data() + (r + 1) * R, c + (r - 1) * n);
  }
  return true;
}

int absorbed_inverse(double* value, Int32Slots pairs, i64& LX, const int& neqd, const int& NDENSE,
                     const int& NEQ, Int32Slots order, const int& NOFF, double* vcoeff,
                     double* scratch, int* posflags, const int& nswap, const int& debug,
                     int& ifault, const int& unit) {
  if (NEQ < 2) return 0;
  const Factor st(value, pairs, NDENSE, NOFF);
  const Order ord{store::Pairs(order)};
  const int F = neqd < 1 ? 1 : (neqd > NEQ ? NEQ : neqd);
  if (!invert_dense_square(st, ord, F, NEQ, vcoeff)) invert_dense(st, ord, F, NEQ, vcoeff, scratch);
  const i64 R = invert_dense_tail(st, ord, F, NEQ, vcoeff);
  {
    // The index lives while the tail rows keep their places: the rebuild
    // below moves them.
    TailScratch own;
    TailColumns tail;
    const IndexedTail indexed(st, F, R, g_keep_scratch ? g_scratch : own, tail);
    const std::vector<char> form = g_supernodes ? row_forms(st, F, NEQ) : std::vector<char>();
    const std::vector<int> chain = g_supernodes ? row_chains(st, F, NEQ, form) : std::vector<int>();
    SupernodeScratch own_blocks;
    SupernodeScratch& sc = g_keep_scratch ? g_scratch.blocks : own_blocks;
    const i64 first = std::max<i64>(2, R + 1);
    if (g_supernodes && sc.order == 0 && !sc.refused) size_supernodes(st, first, F, NEQ, form, sc);
    for (i64 r = first; r <= NEQ; ++r) {
      // A block without its room goes row by row.
      i64 r1 = g_supernodes ? supernode_end(st, r, F, NEQ, form, sc) : r - 1;
      if (r1 >= r && supernode_room(sc, r, r1)) {
        invert_supernode(st, ord, r, r1, F, NEQ, vcoeff, sc, tail, chain);
        r = r1;
        continue;
      }
      for (r1 = std::max(r, r1); r <= r1; ++r) {
        if (!invert_sparse_row(st, ord, r, F, NEQ, vcoeff, scratch, tail, ifault)) {
          fail(ifault, kInverseFailed);
          return 1;
        }
      }
      --r;
    }
  }
  q7vxxi(vcoeff, scratch, order, NEQ);
  return q7vwvi(value, pairs, nullptr, LX, F, NDENSE, NEQ, order, NOFF, vcoeff, nswap, posflags,
                debug, ifault, unit);
}
