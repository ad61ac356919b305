// Absorption of the mixed-model equations and the return of a
// position-ordered vector to equation order.
// Routines: q7vxxa, rank_table_terms, q7vxxi.
//
// Sparse positions neq..neqd+1 are gathered into the factor region one by
// one, tested, and used to update the rows still to be eliminated (fill-in
// appended at LX+1). The dense positions neqd..2 follow in packed form, with
// exchanges of two dense equations when a pivot is too small. Finally the
// solutions are formed by back-substitution in rising position order.
//
// Dense exchanges kept in the order area from an earlier call are applied to
// the whole store before the elimination starts (the dense block is permuted
// and the dense columns of the sparse rows renumbered), so that every
// position holds the equation its order entry names from the outset. An
// exchange made during the elimination exchanges the two columns everywhere,
// in the rows already eliminated and in the sparse row blocks too, so that
// back-substitution by position stays right.
//
// A user interrupt, asked for between positions, stops the elimination with
// the interrupt fault.
#include "core/mme/absorb.h"

#include <algorithm>
#include <climits>
#include <new>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/base/interrupt.h"
#include "core/base/messages.h"
#include "core/base/random_streams.h"
#include "core/base/scratch_budget.h"
#include "core/base/zeroed_array.h"
#include "core/linalg/dense_kernels.h"
#include "core/linalg/dense_tail.h"
#include "core/linalg/packed.h"
#include "core/linalg/sparse_store.h"
#include "core/linalg/symbolic_count.h"
#include "core/mme/absorb_rows.h"
#include "core/wald/term_rank.h"

namespace {

using i64 = std::int64_t;
using velmor::Int32Slots;

constexpr int kBrokenStore = 666 + kAbsorbGatherOffset;  // a row list that is not well formed
// Multipliers below this are passed over, sparse and dense alike: the late
// rows of a large dense block take couplings far below the pivot tolerance,
// and an aliased equation reaches its zero pivot only with all of them.
constexpr double kNegligible = 1e-18;
constexpr std::size_t kMaxPending = std::size_t(1) << 20;  // deferred updates held at most

// When the rows still to be eliminated are finished as a dense block (see
// absorb_dense_tail).
DenseTail g_dense_tail{0.5, 128};

// Fewest sparse equations for which the sparse rows are worked as contiguous
// runs (see absorb_contiguous_rows_from).
int g_contiguous_from = 16384;

// Whether linked rows take their updates deferred (see absorb_defer_merges).
bool g_defer_merges = true;

using store::Nodes;
using store::Pairs;

// Storage of a dense tail's triangle: mapped zeroed memory (pages cost
// nothing until touched), written up to `dirty` elements so far.
struct TailStore {
  velmor::ZeroedArray<double> a;
  std::size_t dirty = 0;
};

// Storage of the dense tail's triangle kept from one absorption to the next
// while absorb_keep_scratch is on: the absorptions of a fit's iterations need
// triangles of the same order, and fresh storage costs a page fault per page.
bool g_keep_tail = false;
TailStore g_kept_tail;

// The last pattern whose factor column counts were counted, and the counts,
// kept with the tail's triangle: the iterations of a fit absorb rows of the
// same pattern, whose counts are then the same.
struct KeptCounts {
  symbolic::Pattern pat;
  std::vector<std::int64_t> counts;
};
KeptCounts g_kept_counts;

// The tail's triangle: its own storage, or the kept storage.
class TailTriangle {
 public:
  TailTriangle() : kept_(g_keep_tail) {}
  // n elements; those from the old size on are zero. Storage that must grow
  // is mapped for `most` elements (n when that cannot be had), so a tail
  // that widens grows in place; the scratch budget is asked first. Throws
  // std::bad_alloc, with nothing changed.
  void resize(std::size_t n, std::size_t most) {
    TailStore& st = store();
    if (st.a.size() < n) {
      velmor::ZeroedArray<double> b;
      auto take = [&](std::size_t m) { return velmor::scratch_fits(8.0 * double(m)) && b.allocate(m); };
      if (!take(std::max(n, most)) && !take(n)) throw std::bad_alloc();
      std::copy(st.a.begin(), st.a.begin() + used_, b.begin());
      st.a = std::move(b);
      st.dirty = used_;
    }
    if (n > used_ && st.dirty > used_)
      std::fill(st.a.begin() + used_, st.a.begin() + std::min(n, st.dirty), 0.0);
    // The triangle is written through as it is taken.
    if (n > st.dirty) st.a.populate(st.dirty, n);
    used_ = n;
    st.dirty = std::max(st.dirty, n);
  }
  void release() {
    used_ = 0;
    if (!kept_) own_ = TailStore();
  }
  double* data() { return store().a.data(); }
  double* begin() { return store().a.begin(); }

 private:
  TailStore& store() { return kept_ ? g_kept_tail : own_; }
  bool kept_;
  std::size_t used_ = 0;
  TailStore own_;
};

// |code| of a term code (codes are small; the most negative int gives 0).
int term_of(int code) { return code == INT_MIN ? 0 : (code < 0 ? -code : code); }

int fault_store_full(int position) {
  // Keep the code inside the absorption's message range for any size.
  return kAbsorbStoreFull + std::min(position, kAbsorbStoreFull);
}

class Absorber {
 public:
  Absorber(double* value, Int32Slots pairs, i64 maxlx, i64& lx, int neqd, int L, int neq,
           int nterms, const int* eqterm, Int32Slots order, int bso, double& det,
           double* yssqu, int* noeff, int& nsing, double* coef, double* scratch,
           double* vcoeff, double sigma2, const int* samprange, int* ddf, int iter,
           const int* ctl40, int nthreads, int& nswap, bool newsing, int& ifail, bool debug,
           int unit)
      : value_(value), a_(value), nodes_(value + L, pairs), pairs_(pairs), maxlx_(maxlx),
        lx_(lx), neqd_(neqd), nd_(std::min(neqd, neq)), L_(L), neq_(neq), nterms_(nterms),
        eqterm_(eqterm), ord_(order), orderslots_(order), bs_(Pairs(pairs) + bso),
        det_(det), yssqu_(yssqu), noeff_(noeff), nsing_(nsing), coef_(coef),
        scratch_(scratch), vcoeff_(vcoeff), sigma2_(sigma2), samprange_(samprange),
        ddf_(ddf), iter_(iter), ctl40_(ctl40), threads_(std::clamp(nthreads, 1, std::max(1, neqd))),
        nswap_(nswap), newsing_(newsing), ifail_(ifail), debug_(debug), unit_(unit) {}

  void run();

 private:
  void run_steps();
  // Order area: term code of equation e, equation at position k.
  int term(i64 e) const { return ord_.first(e); }
  void set_term(i64 e, int v) const { ord_.set_first(e, v); }
  int at(i64 k) const { return ord_.second(k); }
  void set_at(i64 k, int e) const { ord_.set_second(k, e); }
  // Block start of position k.
  i64 bstart(i64 k) const { return bs_.second(k); }
  void set_bstart(i64 k, i64 node) const { bs_.set_second(k, node); }
  double& A(i64 i, i64 j) const { return a_.at(i, j); }
  double thr(i64 k) const { return vcoeff_[k - 1]; }

  bool fail(int code) { return q7vflt(ifail_, code) != 0; }
  void count_term(int t) const {
    if (t >= 1 && t <= nterms_) noeff_[t - 1] += 1;
  }
  void add_yssqu(int t, double r0) const {
    if (t >= 1 && t <= nterms_) yssqu_[t - 1] += r0 - value_[0];
  }

  bool validate_order(i64 S);
  bool permute_dense();
  bool apply_sparse_order(i64 S);
  bool sort_rows(i64 S);
  bool ensure_diagonal(i64 j, i64 S);

  bool sparse_position(int K);
  int delay_search(int K, i64 s, i64 m, double p, int delays_here);
  double row_diagonal(i64 q) const;
  bool fill_room(int ci, i64 need, int K);
  bool merge_into_row(int ci, i64 s, i64 ni, double f, int K);
  void defer(int ci, i64 s, i64 ni, double f);
  bool flush_row(int ci, int K);
  bool flush_all(int K);
  void singular(int K, int e, bool fresh, double p);
  void drop(int K, int e, i64 s, i64 m);
  void handover();

  void count_lengths();

  // Contiguous rows (absorb_rows.h). While they are in use the linked rows'
  // nodes carry no keys of their own: a header keeps its key and, while its
  // row is empty, next -1; any other node in use has its row's position as
  // key (0 still marks a free node). Values live with the rows.
  bool rows_take();
  void rows_give_back();
  void drop_free_top(i64 floor);
  int rows_compact(i64 limit);
  double rows_gather(int K, i64& s, int& gf);
  bool rows_merge(int ci, i64 n, double f, int K);
  int choose_tail(int K) const;
  void predict_lengths();
  bool tail_begin(int K0, int K);
  int tail_finish();
  bool tail_abandon();
  void tail_scatter(int ci, i64 s, i64 ni, double f);
  void pivot_bits(i64 s, i64 m);
  void clear_pivot_bits(i64 s, i64 m);
  bool tail_writeback(int Khi, int Klo);
  bool tail_relink(int K);

  bool dense_position(int K);
  bool dense_pivot(int K);
  void eliminate_dense(int K, double inv);
  void flush_dense_block(int lowest);
  void denswap(int P, int K, double D);
  void swap_block_columns(int P, int K);
  void update_row(i64 r, i64 mlo, i64 mhi);
  void bring_up_to_date(i64 r, int K);

  void solutions();

  double* value_;
  packed::Packed a_;
  Nodes nodes_;
  Int32Slots pairs_;
  i64 maxlx_;
  i64& lx_;
  int neqd_, nd_, L_, neq_, nterms_;
  const int* eqterm_;
  Pairs ord_;
  Int32Slots orderslots_;
  Pairs bs_;
  double& det_;
  double* yssqu_;
  int* noeff_;
  int& nsing_;
  double* coef_;
  double* scratch_;
  double* vcoeff_;
  double sigma2_;
  const int* samprange_;
  int* ddf_;
  int iter_;
  const int* ctl40_;
  int threads_;
  int& nswap_;
  bool newsing_;
  int& ifail_;
  bool debug_;
  int unit_;

  double tol_ = 0.0;
  i64 mark_ = 0;  // factor mark
  int ckpt_ = 0, ckterm_ = 0;
  int delays_ = 0;
  std::vector<i64> done_;        // rows worked row by row: lowest position applied
  std::vector<double> partial_;  // partial rows of the row-by-row update
  std::vector<int> tried_;       // exchange partners already tried at a position
  // Dense pivots blk_hi_ down to blk_lo_ applied at once to the rows below
  // blk_lo_ (blk_hi_ 0: none open); the rows from blk_lo_ up take each pivot
  // as it comes. blkf_ holds the multipliers, row blk_hi_ - K for pivot K.
  int blk_hi_ = 0, blk_lo_ = 0;
  std::vector<double> blkf_;

  // Dense tail: the lengths of the linked rows, the tail's packed triangle
  // of order K0 (rows 1..nd the dense block; 0 while there is none), the
  // column patterns of its sparse rows as bit rows, which of them are
  // complete and which are empty.
  std::vector<i64> len_;  // nodes of each linked row
  // The length each sparse row will have when its position is eliminated
  // (from the pattern, no entry cancelling; empty when not known).
  std::vector<i64> final_len_;
  bool tail_stopped_ = false;  // the tail was given up: row by row to the end
  int tail_k0_ = 0;
  TailTriangle tail_;
  std::vector<std::uint64_t> bits_;
  std::vector<i64> bitrow_;  // first word of the bit row of position r (r > nd)
  std::vector<char> full_;   // pattern of position r complete
  std::vector<char> empty_;  // position r had no row at all
  std::vector<std::uint64_t> pbits_;  // columns of the pivot block being scattered

  bool contig_ = false;           // the rows are held in rows_
  absorb_rows::Rows rows_;        // row r at index r - nd
  std::vector<std::int32_t> pk_;  // the pivot block's keys, rising
  std::vector<double> pv_;        // and values

  // Deferred updates of linked rows: entry q adds -f times the pivot block's
  // entries from node s down to node ni to its row; a row's entries are
  // chained in pivot order from pend_head_ to pend_tail_ (-1: none). The
  // rows with entries are listed in pend_rows_. acc_ and stamp_ (by column)
  // hold the row being brought up to date; fresh_ the columns it gains.
  struct Pending {
    i64 s, ni;
    double f;
    i64 next;
  };
  bool defer_ = false;
  std::vector<Pending> pend_;
  std::vector<i64> pend_head_, pend_tail_;
  std::vector<int> pend_rows_;
  std::vector<double> acc_;
  std::vector<std::uint32_t> stamp_;
  std::uint32_t stamp_id_ = 0;
  std::vector<int> fresh_;
};

// ---------------------------------------------------------------------------
// Set-up
// ---------------------------------------------------------------------------

// Checks that the sparse order entries are a permutation of the sparse
// equations and the dense ones of the dense equations before anything is
// written. For the sparse part pair S+e of the pair array records the
// position of equation e (second integer).
bool Absorber::validate_order(i64 S) {
  if (neq_ > nd_) {
    const Pairs scr(pairs_);
    for (i64 e = nd_ + 1; e <= neq_; ++e) scr.set_first(S + e, 0);
    for (i64 k = nd_ + 1; k <= neq_; ++k) {
      const int e = at(k);
      if (e <= nd_ || e > neq_ || scr.first(S + e) != 0) return !fail(kAbsorbBadOrder);
      scr.set_first(S + e, 1);
      scr.set_second(S + e, k);
    }
  }
  bool identity = true;
  for (i64 k = 2; k <= nd_; ++k) {
    const int e = at(k);
    if (e < 2 || e > nd_) return !fail(kAbsorbBadOrder);
    if (e != k) identity = false;
  }
  if (!identity) {
    std::vector<char> seen(std::size_t(nd_) + 1, 0);
    for (i64 k = 2; k <= nd_; ++k) {
      const int e = at(k);
      if (seen[std::size_t(e)]) return !fail(kAbsorbBadOrder);
      seen[std::size_t(e)] = 1;
    }
  }
  return true;
}

// Applies the dense exchanges kept in the order area: position k of the
// dense block receives equation order(k). Returns false when nothing had to
// move. The position of dense equation e is left in done_ (reused) for the
// renumbering of the dense columns in the sparse rows.
bool Absorber::permute_dense() {
  bool moved = false;
  for (i64 k = 2; k <= nd_; ++k)
    if (at(k) != k) moved = true;
  if (!moved) return false;
  std::vector<int> cur(std::size_t(nd_) + 1), where(std::size_t(nd_) + 1);
  for (int k = 1; k <= nd_; ++k) cur[std::size_t(k)] = where[std::size_t(k)] = k;
  for (int k = 2; k <= nd_; ++k) {
    const int e = at(k);
    if (at(k) < k) nswap_ += 1;  // an exchange made in an earlier call, applied again
    const int j = where[std::size_t(e)];
    if (j == k) continue;
    q7vsmp(value_, 0, k, j, nd_);
    const int ek = cur[std::size_t(k)];
    std::swap(cur[std::size_t(k)], cur[std::size_t(j)]);
    where[std::size_t(e)] = k;
    where[std::size_t(ek)] = j;
  }
  done_.assign(std::size_t(nd_) + 1, 0);
  for (int e = 1; e <= nd_; ++e) done_[std::size_t(e)] = where[std::size_t(e)];
  return true;
}

// Renumbers the columns of the sparse rows to positions and puts the row
// headers in position order. Pair S+e holds the position of equation e.
bool Absorber::apply_sparse_order(i64 S) {
  const Pairs scr(pairs_);
  const bool dense_moved = !done_.empty();
  for (i64 q = 1; q <= lx_; ++q) {
    const int k = nodes_.key(q);
    if (k < 0 || k > neq_) return !fail(kBrokenStore);
  }
  for (i64 q = 1; q <= lx_; ++q) {
    const int k = nodes_.key(q);
    if (k > nd_)
      nodes_.set_key(q, scr.second(S + k));
    else if (k >= 2 && dense_moved)
      nodes_.set_key(q, int(done_[std::size_t(k)]));
  }
  done_.clear();
  // Row headers along the cycles of the permutation; first integers of the
  // scratch pairs mark the positions placed.
  for (i64 k = nd_ + 1; k <= neq_; ++k) scr.set_first(S + k, 0);
  const i64 off = nd_;
  for (i64 k = nd_ + 1; k <= neq_; ++k) {
    if (at(k) == k) {
      scr.set_first(S + k, 1);
      continue;
    }
    if (scr.first(S + k) != 0) continue;
    const int skey = nodes_.key(k - off), snext = nodes_.next(k - off);
    const double sval = nodes_.value(k - off);
    i64 c = k;
    for (;;) {
      const i64 src = at(c);
      if (src == k) break;
      nodes_.copy(c - off, src - off);
      scr.set_first(S + c, 1);
      c = src;
      if (scr.first(S + c) != 0) return !fail(kAbsorbBadOrder);
    }
    nodes_.set_key(c - off, skey);
    nodes_.set_next(c - off, snext);
    nodes_.value(c - off) = sval;
    scr.set_first(S + c, 1);
  }
  return true;
}

// Gives row j a zero diagonal node when the row has entries or is referenced
// but has no diagonal of its own, so that every walk along it ends.
bool Absorber::ensure_diagonal(i64 j, i64 S) {
  const Pairs scr(pairs_);
  const i64 h = j - nd_;
  const i64 t = scr.second(S + j);
  const bool has_entries = nodes_.next(h) != -1;
  if (has_entries && nodes_.next(t) != 0) return true;     // ends with its diagonal
  if (!has_entries && scr.first(S + j) == 0) return true;  // empty and not referenced
  if (lx_ + 1 > S) return !fail(fault_store_full(int(j)));
  lx_ += 1;
  nodes_.set_key(lx_, int(j));
  nodes_.set_next(lx_, 0);
  nodes_.value(lx_) = 0.0;
  nodes_.set_next(has_entries ? t : h, lx_);
  scr.set_second(S + j, lx_);
  return true;
}

// Puts every sparse row in elimination form: the column-1 entry in its
// header, then the dense and sparse columns below its position in ascending
// order, its diagonal last. An entry whose column lies above its row's
// position moves to the row of that column. Done in two linear passes: the
// off-diagonal nodes are first linked into one list per column (the key
// temporarily naming the target row), then appended to their rows column by
// column. Pair S+e: first integer the head of column e's list, second the
// last node of row e so far. Also sets the pivot thresholds.
bool Absorber::sort_rows(i64 S) {
  const Pairs scr(pairs_);
  for (i64 e = 1; e <= neq_; ++e) {
    scr.set_first(S + e, 0);
    scr.set_second(S + e, e > nd_ ? e - nd_ : 0);
  }
  for (i64 k = nd_ + 1; k <= neq_; ++k) {
    const i64 h = k - nd_;
    vcoeff_[k - 1] = tol_;
    if (nodes_.next(h) == -1) continue;
    i64 n = nodes_.next(h), diag = 0, steps = 0;
    while (n > 0) {
      if (n > lx_ || ++steps > lx_) return !fail(kBrokenStore);
      const i64 nx = nodes_.next(n);
      const int c = nodes_.key(n);
      if (nx <= 0 && c == k) {
        diag = n;
        break;
      }
      if (c < 2 || c == k) return !fail(kBrokenStore);
      const i64 row = std::max<i64>(c, k), col = std::min<i64>(c, k);
      nodes_.set_key(n, int(row));
      nodes_.set_next(n, scr.first(S + col));
      scr.set_first(S + col, n);
      n = nx;
    }
    if (diag != 0) {
      nodes_.set_next(h, diag);
      nodes_.set_next(diag, 0);
      vcoeff_[k - 1] = std::max(std::fabs(nodes_.value(diag)) * tol_, tol_);
    } else {
      nodes_.set_next(h, -1);
    }
  }
  for (i64 j = 2; j <= neq_; ++j) {
    if (j > nd_ && !ensure_diagonal(j, S)) return false;
    i64 n = scr.first(S + j);
    while (n != 0) {
      const i64 nx = nodes_.next(n);
      const i64 row = nodes_.key(n);
      nodes_.set_key(n, int(j));
      const i64 t = scr.second(S + row);
      const i64 tn = nodes_.next(t);
      nodes_.set_next(n, tn == -1 ? 0 : tn);
      nodes_.set_next(t, n);
      scr.set_second(S + row, n);
      n = nx;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Sparse positions
// ---------------------------------------------------------------------------

double Absorber::row_diagonal(i64 q) const {
  i64 n = q - nd_;
  if (nodes_.next(n) == -1) return 0.0;
  for (i64 steps = 0; nodes_.next(n) > 0 && steps <= lx_; ++steps) n = nodes_.next(n);
  return nodes_.key(n) == q ? nodes_.value(n) : 0.0;
}

// Returns the position to delay to, 0 for a singular equation.
int Absorber::delay_search(int K, i64 s, i64 m, double p, int delays_here) {
  if (delays_here >= K - nd_) return 0;  // every equation below has had its turn
  const double big = 100.0 * tol_;
  const int e = at(K);
  int remembered = 0;
  double rem_entry = 0.0;
  for (i64 q = s - m + 2; q <= s; ++q) {  // by falling column
    const double v = nodes_.value(q);
    if (!(std::fabs(v) > big)) continue;
    const int c = nodes_.key(q);
    if (c <= nd_) return 0;
    const double dc = row_diagonal(c);
    if (std::fabs(dc) >= tol_) {
      if (debug_ && delays_ < 50 && q7vchan_on(unit_))
        TraceLine().text(" Pivot").I(9, K).I(9, e).I(9, at(c)).G(12, 4, p).G(12, 4, v)
            .G(12, 4, dc).put(unit_);
      return c;
    }
    remembered = c;
    rem_entry = v;
  }
  if (remembered == 0) return 0;
  const int start = (nd_ + 2 * K) / 3;
  auto candidate = [&](int q) {
    const double dq = row_diagonal(q);
    if (std::fabs(dq) > big) {
      if (debug_ && delays_ < 50 && q7vchan_on(unit_))
        TraceLine().text(" Pivot").I(9, K).I(9, e).I(9, q).I(9, at(q)).G(12, 4, rem_entry)
            .G(12, 4, dq).put(unit_);
      return true;
    }
    return false;
  };
  for (int q = std::min(start, K - 1); q >= nd_ + 1; --q)
    if (candidate(q)) return q;
  for (int q = start + 1; q <= K - 1; ++q)
    if (candidate(q)) return q;
  q7verror(" Lagrangian/Group equation error absorbing SSP", 2);
  if (debug_ && q7vchan_on(unit_)) {
    std::string line = " Equation " + std::to_string(e) + " [position " + std::to_string(K) +
                       "] has covariance" + fmt_G(12, 4, rem_entry) + " with " +
                       std::to_string(at(remembered)) + " but no variance: dropped.";
    q7vchan_line(unit_, line);
  }
  return 0;
}

// Makes room for need new nodes of row ci below the factor mark, compacting
// the linked area when it must; false (fault 495) when even that is short.
bool Absorber::fill_room(int ci, i64 need, int K) {
  if (lx_ + need <= mark_) return true;
  if (debug_ && q7vchan_on(unit_))
    TraceLine().text(" PackLLP IC,EQN,NEQ,LX").I(10, ci).I(10, K).I(10, neq_).I(12, lx_).put(unit_);
  q7vllp(nodes_.values(), pairs_, lx_, nd_, neq_, mark_ - need, int(debug_), unit_);
  if (lx_ + need <= mark_) return true;
  ifail_ += kAbsorbNoFillRoom;
  return false;
}

// Adds -f times the block entries from node s down to node ni (ascending
// columns) into row ci, inserting the columns it lacks.
bool Absorber::merge_into_row(int ci, i64 s, i64 ni, double f, int K) {
  if (!fill_room(ci, s - ni + 1, K)) return false;
  i64 n = i64(ci) - nd_;
  if (nodes_.next(n) == -1) return !fail(kBrokenStore);
  for (i64 q = s; q >= ni; --q) {
    const int cl = nodes_.key(q);
    const double add = -f * nodes_.value(q);
    while (nodes_.key(n) < cl) {
      const i64 nx = nodes_.next(n);
      if (nx <= 0) return !fail(kBrokenStore);  // the row ended without its diagonal
      n = nx;
    }
    if (nodes_.key(n) == cl) {
      nodes_.value(n) += add;
    } else {
      n = nodes_.insert_before(n, cl, add, lx_);
      ++len_[std::size_t(ci)];
    }
  }
  return true;
}

// Deferred updates. A pivot's updates of linked rows wait until the row is
// gathered as a pivot itself, or until the rows are read as a whole (the
// tail checks, a delayed pivot, the end of the sparse part). A row is then
// brought up to date in two walks, whatever the number of pivots waiting:
// its values and those of the waiting pivots are summed by column, and the
// new columns are linked in. Every element receives its terms in pivot
// order, as merge_into_row would give them, so the values and the patterns
// are the same; only the nodes that hold them differ.
void Absorber::defer(int ci, i64 s, i64 ni, double f) {
  const std::size_t r = std::size_t(ci);
  const i64 q = i64(pend_.size());
  pend_.push_back(Pending{s, ni, f, -1});
  if (pend_head_[r] < 0) {
    pend_head_[r] = q;
    pend_rows_.push_back(ci);
  } else {
    pend_[std::size_t(pend_tail_[r])].next = q;
  }
  pend_tail_[r] = q;
}

bool Absorber::flush_row(int ci, int K) {
  const std::size_t r = std::size_t(ci);
  i64 q = pend_head_[r];
  pend_head_[r] = -1;
  if (q < 0) return true;
  if (pend_[std::size_t(q)].next < 0) {  // one pivot waiting: the plain merge
    const Pending& e = pend_[std::size_t(q)];
    return merge_into_row(ci, e.s, e.ni, e.f, K);
  }
  if (++stamp_id_ == 0) {
    std::fill(stamp_.begin(), stamp_.end(), 0U);
    stamp_id_ = 1;
  }
  const std::uint32_t id = stamp_id_;
  const i64 h = i64(ci) - nd_;
  if (nodes_.next(h) == -1) return !fail(kBrokenStore);
  int lastkey = 0;
  for (i64 n = h, steps = 0;; ++steps) {
    const int c = nodes_.key(n);
    if (c <= lastkey || c > ci || steps > ci) return !fail(kBrokenStore);
    lastkey = c;
    acc_[std::size_t(c)] = nodes_.value(n);
    stamp_[std::size_t(c)] = id;
    const i64 nx = nodes_.next(n);
    if (nx <= 0) break;
    n = nx;
  }
  // The sums by column through plain pointers held in registers: the
  // build lets any store alias the members, which would be loaded again
  // after every element. A column enters fresh_ once, so fresh_ needs room
  // for the columns of the store at most.
  if (fresh_.size() < std::size_t(neq_) + 1) fresh_.resize(std::size_t(neq_) + 1);
  i64 nfresh = 0;  // the columns of fresh_ in use
  {
    const Nodes nodes = nodes_;
    const double* const val = nodes.values();
    double* const acc = acc_.data();
    std::uint32_t* const stamp = stamp_.data();
    int* const fresh = fresh_.data();
    const Pending* const pend = pend_.data();
    for (; q >= 0; q = pend[std::size_t(q)].next) {
      const Pending e = pend[std::size_t(q)];
      const double nf = -e.f;
      for (i64 nl = e.s; nl >= e.ni; --nl) {
        const std::size_t c = std::size_t(nodes.key(nl));
        const double add = nf * val[nl - 1];
        if (stamp[c] == id) {
          acc[c] += add;
        } else {
          stamp[c] = id;
          acc[c] = add;
          fresh[nfresh++] = int(c);
        }
      }
    }
  }
  if (nfresh > 0) {
    std::sort(fresh_.begin(), fresh_.begin() + nfresh);
    if (fresh_[std::size_t(nfresh - 1)] > lastkey) return !fail(kBrokenStore);  // the row ended without its diagonal
    if (!fill_room(ci, nfresh, K)) return false;
  }
  std::size_t j = 0;
  for (i64 n = h;;) {
    const int c = nodes_.key(n);
    for (; j < std::size_t(nfresh) && fresh_[j] < c; ++j)
      n = nodes_.insert_before(n, fresh_[j], acc_[std::size_t(fresh_[j])], lx_);
    nodes_.value(n) = acc_[std::size_t(c)];
    const i64 nx = nodes_.next(n);
    if (nx <= 0) break;
    n = nx;
  }
  len_[r] += nfresh;
  return true;
}

// Brings every row with deferred updates up to date.
bool Absorber::flush_all(int K) {
  for (const int ci : pend_rows_)
    if (!flush_row(ci, K)) return false;
  pend_rows_.clear();
  pend_.clear();
  return true;
}

// ---------------------------------------------------------------------------
// Contiguous rows
// ---------------------------------------------------------------------------
//
// The rows are taken from the linked nodes once they are sorted, and worked
// as runs; the node of every entry is tracked as the linked rows would move
// it (absorb_rows.h), the nodes in use are marked, and LX, compaction and the
// room checks follow the linked code step by step, so the store's node use,
// its faults and the factor blocks are the same. A delayed pivot writes the
// rows back as linked rows, and the linked code goes on from there.

// Takes the linked rows into rows_; false (nothing changed) when memory is
// short. Needs the row lengths.
bool Absorber::rows_take() {
  try {
    // Room for twice the rows as they are (fill-in comes).
    i64 entries = 0;
    for (int r = nd_ + 1; r <= neq_; ++r) entries += len_[std::size_t(r)];
    rows_.reset(neq_ - nd_, 2 * entries);
    for (int r = nd_ + 1; r <= neq_; ++r) {
      const i64 h = r - nd_;
      const i64 len = len_[std::size_t(r)];
      if (nodes_.next(h) == -1 || len < 1) continue;
      rows_.open(int(h), int(len));
    }
    pk_.reserve(std::size_t(neq_));
    pv_.reserve(std::size_t(neq_));
  } catch (const std::bad_alloc&) {
    rows_.release();
    return false;
  }
  for (int r = nd_ + 1; r <= neq_; ++r) {
    const int h = r - nd_;
    const int len = rows_.length(h);
    std::int32_t* k = rows_.keys(h);
    std::int32_t* id = rows_.nodes(h);
    double* v = rows_.values(h);
    i64 q = h;
    for (int t = 0; t < len; ++t) {
      k[t] = nodes_.key(q);
      id[t] = std::int32_t(q);
      v[t] = nodes_.value(q);
      q = nodes_.next(q);
    }
    for (int t = 1; t < len; ++t) nodes_.set_key(id[t], r);
  }
  contig_ = true;
  return true;
}

// Writes the rows back as linked rows at their nodes.
void Absorber::rows_give_back() {
  if (!contig_) return;
  for (int h = 1; h <= neq_ - nd_; ++h) {
    const int len = rows_.length(h);
    const std::int32_t* k = rows_.keys(h);
    const std::int32_t* id = rows_.nodes(h);
    const double* v = rows_.values(h);
    for (int t = 0; t < len; ++t) {
      nodes_.set(id[t], k[t], t + 1 < len ? id[t + 1] : 0);
      nodes_.value(id[t]) = v[t];
    }
  }
  rows_.release();
  contig_ = false;
}

// LX falls past trailing free nodes, not below floor.
void Absorber::drop_free_top(i64 floor) {
  while (lx_ > floor && nodes_.key(lx_) == 0) --lx_;
}

// The compaction of q7vllp on the rows' nodes: the nodes of the row holding
// node LX move, in row order, into the lowest free nodes below them, until
// LX is within 100 nodes of the lowest free node. Returns what q7vllp does.
int Absorber::rows_compact(i64 limit) {
  const i64 heads = i64(neq_) - nd_;
  drop_free_top(1);
  i64 g = std::max<i64>(1, heads + 1);
  i64 last = 0;
  auto finish = [&]() {
    // The last node walked is a row's diagonal: its next is 0.
    if (debug_ && q7vchan_on(unit_))
      TraceLine().text(" Exit Q7VLLP").I(12, g).I(12, last).I(12, 0).I(12, lx_).I(12, limit).put(unit_);
    return 0;
  };
  for (;;) {
    if (lx_ < 1 || (lx_ <= heads && nodes_.next(lx_) == -1)) return finish();
    i64 slot = g;
    while (slot < lx_ && nodes_.key(slot) != 0) ++slot;
    if (slot >= lx_) {
      if (lx_ >= limit) {
        if (debug_ && q7vchan_on(unit_)) TraceLine().text(" Q7VLLP").I(12, lx_).I(12, limit).put(unit_);
        return 1;
      }
      return finish();
    }
    if (lx_ <= heads) return finish();  // a header: headers never move
    const int r = nodes_.key(lx_);
    const int len = rows_.length(r - nd_);
    std::int32_t* id = rows_.nodes(r - nd_);
    bool moved_top = false;
    for (int t = 1; t < len; ++t) {
      const i64 cur = id[t];
      last = cur;
      if (slot >= cur) continue;
      id[t] = std::int32_t(slot);
      nodes_.set_key(slot, r);
      nodes_.set_key(cur, 0);
      if (cur == lx_) moved_top = true;
      ++slot;
      while (slot < lx_ && nodes_.key(slot) != 0) ++slot;
    }
    if (!moved_top) return finish();
    g = slot;
    drop_free_top(1);
    if (lx_ <= g + 100) return finish();
  }
}

// The gather of q7vxil from the rows: row K into the factor region downward
// from the factor mark; returns its diagonal (0 for an empty row), s the
// block's highest node, gf the gather's fault.
double Absorber::rows_gather(int K, i64& s, int& gf) {
  const i64 j = mark_;
  s = j;
  const int h = K - nd_;
  if (h < 1 || h > lx_) {
    gf = 666;
    return 0.0;
  }
  if (rows_.length(h) == 0) return 0.0;
  if (j < lx_) {
    if (debug_ && q7vchan_on(unit_)) TraceLine().text(" Q7VXILI overlap").I(12, K).I(12, lx_).I(12, j).put(unit_);
    gf = 666;
    return 0.0;
  }
  if (j - K < lx_) {
    if (debug_ && q7vchan_on(unit_)) TraceLine().text(" XXA XIL LLP:lx,LXZ ").I(12, lx_).I(12, j).put(unit_);
    if (rows_compact(j - K) == 1) {
      gf = 667;
      return 0.0;
    }
  }
  const int count = rows_.length(h);
  if (j - count + 1 <= lx_) {
    gf = 667;
    return 0.0;
  }
  const std::int32_t* k = rows_.keys(h);
  const std::int32_t* id = rows_.nodes(h);
  const double* v = rows_.values(h);
  for (int t = 0; t < count; ++t) {
    nodes_.set_key(j - t, k[t]);
    nodes_.value(j - t) = v[t];
  }
  for (int t = 1; t < count; ++t) nodes_.set_key(id[t], 0);
  // The header as the linked gather leaves it.
  nodes_.set_next(h, count > 1 ? id[1] : 0);
  nodes_.value(h) = v[0];
  const double pivot = v[count - 1];
  mark_ = j - count;
  rows_.clear(h);
  drop_free_top(i64(neq_) - nd_ + 1);
  return pivot;
}

// merge_into_row on the rows: -f times the first n entries of the pivot
// block (pk_, pv_) into row ci, with the same room check and compaction.
bool Absorber::rows_merge(int ci, i64 n, double f, int K) {
  if (lx_ + n > mark_) {
    if (debug_ && q7vchan_on(unit_))
      TraceLine().text(" PackLLP IC,EQN,NEQ,LX").I(10, ci).I(10, K).I(10, neq_).I(12, lx_).put(unit_);
    rows_compact(mark_ - n);
    if (lx_ + n > mark_) {
      ifail_ += kAbsorbNoFillRoom;
      return false;
    }
  }
  int applied = 0;
  const int fresh = rows_.merge(ci - nd_, pk_.data(), pv_.data(), int(n), f, lx_, applied);
  if (fresh == -2) {
    // No memory for a larger room: the linked rows go on with the pivot
    // entries not yet added.
    rows_give_back();
    const i64 s = mark_ + i64(pk_.size());
    return merge_into_row(ci, s - applied, s - n + 1, f, K);
  }
  if (fresh < 0) return !fail(kBrokenStore);
  for (i64 q = lx_ + 1; q <= lx_ + fresh; ++q) nodes_.set_key(q, ci);
  lx_ += fresh;
  len_[std::size_t(ci)] += fresh;
  return true;
}

void Absorber::handover() {
  q7vkam2(value_, ddf_, value_ + L_, neqd_, ckpt_, ckterm_, eqterm_, L_, vcoeff_);
}

void Absorber::singular(int K, int e, bool fresh, double p) {
  if (fresh) {
    set_term(e, -term_of(term(e)));
    if (iter_ > 1 && !newsing_) {
      q7verror(" Unexpected new singularity in model", 2);
      if (unit_ == kTraceChannel && p != 0.0 && q7vchan_on(unit_))
        TraceLine().A(24, "Q7VXXA Extra singularity").I(6, e).I(6, K).G(15, 5, p)
            .G(15, 5, thr(K)).G(15, 5, tol_).put(unit_);
    }
  }
  nsing_ += 1;
  coef_[K - 1] = 0.0;
  vcoeff_[K - 1] = 0.0;
  if (K == ckpt_) {
    for (i64 r = 2; r < K && !done_.empty(); ++r) bring_up_to_date(r, K);
    handover();
  }
}

void Absorber::drop(int K, int e, i64 s, i64 m) {
  if (debug_ && neq_ < 30 && q7vchan_on(unit_)) {
    TraceLine line;
    int n = 0;
    for (i64 q = s; q > s - m; --q) {
      line.I(6, nodes_.key(q)).F(12, 5, nodes_.value(q));
      if (++n == 5) {
        line.put(unit_);
        n = 0;
      }
    }
    if (n > 0) line.put(unit_);
  }
  set_term(e, 0);
  coef_[K - 1] = 0.0;
  vcoeff_[K - 1] = 0.0;
}

bool Absorber::sparse_position(int K) {
  int delays_here = 0;
  for (;;) {
    const int e = at(K);
    const double r0 = value_[0];
    i64 s = 0;
    int gf = 0;
    if (defer_ && pend_head_[std::size_t(K)] >= 0 && !flush_row(K, K)) return false;
    const double p = contig_ ? rows_gather(K, s, gf)
                             : q7vxil(nodes_.values(), pairs_, lx_, mark_, nd_, neq_, s, K, int(debug_), gf,
                                      unit_);
    if (gf > 0) {
      // With deferred updates a row's fill goes in just before it is
      // gathered: a gather short of room even after compaction is then the
      // fill's shortage.
      ifail_ = defer_ && gf == 667 ? kAbsorbNoFillRoom : gf + kAbsorbGatherOffset;
      return false;
    }
    set_bstart(K, s);
    const i64 m = s - mark_;
    len_[std::size_t(K)] = 0;
    const int tc = term(e);
    const double ap = std::fabs(p);
    if (tc < 0) {
      singular(K, e, false, p);
      return true;
    }
    if (ap < tol_ && m > 1) {
      if (!flush_all(K)) return false;
      rows_give_back();
      if (tail_k0_ != 0 && !tail_abandon()) return false;
      const int q = delay_search(K, s, m, p, delays_here);
      if (q == 0) {
        singular(K, e, true, p);
        return true;
      }
      int rc = q7vxmp(nodes_.values(), pairs_, lx_, mark_, nd_, s, K, q, maxlx_, orderslots_,
                      vcoeff_);
      if (rc == 1) {
        // Make room below the block for the entries linked back.
        q7vllp(nodes_.values(), pairs_, lx_, nd_, neq_, mark_ - (s - mark_ - 1), int(debug_),
               unit_);
        rc = q7vxmp(nodes_.values(), pairs_, lx_, mark_, nd_, s, K, q, maxlx_, orderslots_,
                    vcoeff_);
        if (rc == 1) {
          ifail_ += kAbsorbNoFillRoom;
          return false;
        }
      }
      if (rc != 0) return !fail(kBrokenStore);
      delays_ += 1;
      delays_here += 1;
      count_lengths();
      mark_ = s;
      continue;
    }
    if (ap <= tol_ || ap <= thr(K)) {
      singular(K, e, true, p);
      return true;
    }
    if (nodes_.key(s) == 0) {
      drop(K, e, s, m);
      return true;
    }
    // Accepted pivot.
    det_ += std::log(ap);
    const double inv = 1.0 / p;
    vcoeff_[K - 1] = inv;
    const int t = term_of(tc);
    count_term(t);
    if (contig_) {
      pk_.resize(std::size_t(m));
      pv_.resize(std::size_t(m));
      for (i64 q = 0; q < m; ++q) {
        pk_[std::size_t(q)] = nodes_.key(s - q);
        pv_[std::size_t(q)] = nodes_.value(s - q);
      }
    }
    const bool to_tail = tail_k0_ != 0 && m > 1 && nodes_.key(s) <= tail_k0_;
    if (to_tail) pivot_bits(s, m);
    for (i64 ni = s; ni >= s - m + 2; --ni) {
      const int ci = nodes_.key(ni);
      double f = nodes_.value(ni) * inv;
      if (std::fabs(f) < kNegligible) {
        // No update, but a sparse row still takes the pivot's columns up to
        // its own (zero fill): the inverse elements of the pivot's row read
        // the rows of its columns at each other's columns.
        if (ci <= nd_) continue;
        f = 0.0;
      }
      if (tail_k0_ != 0 && ci >= 2 && ci <= tail_k0_) {
        tail_scatter(ci, s, ni, f);
      } else if (ci <= nd_) {
        const packed::Row row = a_.row(ci);
        for (i64 nl = s; nl >= ni; --nl) row[nodes_.key(nl)] -= f * nodes_.value(nl);
      } else if (defer_) {
        defer(ci, s, ni, f);
      } else if (contig_ ? !rows_merge(ci, s - ni + 1, f, K) : !merge_into_row(ci, s, ni, f, K)) {
        return false;
      }
    }
    if (to_tail) clear_pivot_bits(s, m);
    if (lx_ >= maxlx_) return !fail(fault_store_full(K));
    add_yssqu(t, r0);
    return true;
  }
}

// ---------------------------------------------------------------------------
// Dense tail
// ---------------------------------------------------------------------------
//
// Every so many positions the absorption looks for the largest K0 whose rows
// nd+1..K0 fill enough of their lower triangle. Those rows are copied with
// the dense block into one packed triangle of order K0; the sparse pivots
// above K0 update them there in place (no walk along linked rows), and
// positions K0..nd+1 are then eliminated in the triangle: each pivot in turn
// within panels of kPanel positions, the rows below a panel updated by the
// whole panel afterwards. The pivot tests, the multipliers (negligible ones
// dropped), the order in which every element receives its terms and the
// column patterns (kept as bit rows) are those of the row-by-row
// elimination, so the factor blocks written back are the ones it would have
// left. A pivot that would be delayed hands the rows not yet eliminated back
// as linked rows and the row-by-row elimination goes on from there.

constexpr int kPanel = 32;
constexpr i64 kMaxTail = 150000000;      // reals of the tail's triangle at most

namespace {

inline bool bit(const std::uint64_t* row, i64 c) { return (row[(c - 1) >> 6] >> ((c - 1) & 63)) & 1U; }
inline void set_bit(std::uint64_t* row, i64 c) { row[(c - 1) >> 6] |= std::uint64_t(1) << ((c - 1) & 63); }

// Calls fn(c) for the set bits c = lo..hi of a bit row, rising.
template <class Fn>
void for_bits(const std::uint64_t* row, i64 lo, i64 hi, Fn fn) {
  if (lo > hi) return;
  for (i64 w = (lo - 1) >> 6; w <= (hi - 1) >> 6; ++w) {
    std::uint64_t x = row[w];
    while (x != 0) {
      const i64 c = w * 64 + __builtin_ctzll(x) + 1;
      x &= x - 1;
      if (c < lo) continue;
      if (c > hi) return;
      fn(c);
    }
  }
}

}  // namespace

// Writes the factor blocks of positions Khi down to Klo from the tail.
bool Absorber::tail_writeback(int Khi, int Klo) {
  const packed::Packed t(tail_.data());
  for (int K = Khi; K >= Klo; --K) {
    set_bstart(K, mark_);
    if (empty_[std::size_t(K)]) continue;
    const std::uint64_t* row = bits_.data() + bitrow_[std::size_t(K)];
    i64 cnt = 0;
    for (i64 w = 0; w < (K + 63) / 64; ++w) cnt += __builtin_popcountll(row[w]);
    if (mark_ - cnt <= lx_) {
      ifail_ += kAbsorbNoFillRoom;
      return false;
    }
    i64 q = mark_;
    for_bits(row, 1, K, [&](i64 c) {
      nodes_.set_key(q, int(c));
      nodes_.value(q) = t.at(K, c);
      --q;
    });
    mark_ = q;
  }
  return true;
}

// Links the rows of positions nd+1..K back into the linked area.
bool Absorber::tail_relink(int K) {
  const packed::Packed t(tail_.data());
  for (int r = nd_ + 1; r <= K; ++r) {
    const i64 h = r - nd_;
    if (empty_[std::size_t(r)]) continue;
    nodes_.value(h) = t.at(r, 1);
    i64 prev = h;
    bool room = true;
    for_bits(bits_.data() + bitrow_[std::size_t(r)], 2, r, [&](i64 c) {
      if (lx_ + 1 >= mark_) {
        room = false;
        return;
      }
      const i64 n = ++lx_;
      nodes_.set(n, c, 0);
      nodes_.value(n) = t.at(r, c);
      nodes_.set_next(prev, n);
      prev = n;
    });
    if (!room) {
      ifail_ += kAbsorbNoFillRoom;
      return false;
    }
  }
  count_lengths();
  return true;
}

// Eliminates positions K0 down to nd+1 as a dense block. Returns the
// position at which the row-by-row elimination goes on: nd when the tail is
// done, K0 when it was not taken (rows to drop, no memory), or the position
// of a pivot that must be delayed. Faults set ifail.
// Takes rows tail_k0_+1..K0 into the tail at position K (the triangle of
// order K0 begins with that of a smaller order, so the tail grows in place;
// its storage is reserved for growth, up to the order K). Returns false,
// with nothing changed, when rows are to be dropped or memory is short.
bool Absorber::tail_begin(int K0, int K) {
  const int from = std::max(tail_k0_, nd_) + 1;
  for (int r = from; r <= K0; ++r)
    if (nodes_.key(r - nd_) != 1) return false;  // a row to drop: the row-by-row path decides
  try {
    tail_.resize(std::size_t(packed::size(K0)), std::size_t(std::min<i64>(packed::size(K), kMaxTail)));
    bitrow_.resize(std::size_t(K0) + 1, 0);
    i64 words = from == nd_ + 1 ? 0 : bitrow_[std::size_t(from - 1)] + (from - 1 + 63) / 64;
    for (int r = from; r <= K0; ++r) {
      bitrow_[std::size_t(r)] = words;
      words += (r + 63) / 64;
    }
    bits_.resize(std::size_t(words), 0);
    full_.resize(std::size_t(K0) + 1, 0);
    empty_.resize(std::size_t(K0) + 1, 0);
  } catch (const std::bad_alloc&) {
    if (tail_k0_ == 0) {
      tail_.release();
      bits_ = std::vector<std::uint64_t>();
    }
    return false;
  }
  const packed::Packed t(tail_.data());
  if (tail_k0_ == 0) std::copy(value_, value_ + packed::size(nd_), tail_.begin());
  for (int r = from; r <= K0; ++r) {
    const i64 h = r - nd_;
    std::uint64_t* row = bits_.data() + bitrow_[std::size_t(r)];
    if (contig_) {
      const int len = rows_.length(int(h));
      if (len == 0) {
        empty_[std::size_t(r)] = 1;
        continue;
      }
      const std::int32_t* k = rows_.keys(int(h));
      const std::int32_t* id = rows_.nodes(int(h));
      const double* v = rows_.values(int(h));
      for (int q = 0; q < len; ++q) {
        const int c = k[q];
        if (c < 1 || c > r) return !fail(kBrokenStore);
        t.at(r, c) = v[q];
        set_bit(row, c);
        if (q > 0) nodes_.set_key(id[q], 0);
      }
      if (!bit(row, r)) return !fail(kBrokenStore);
      nodes_.set_next(h, -1);
      nodes_.value(h) = v[0];
      rows_.clear(int(h));
      continue;
    }
    if (nodes_.next(h) == -1) {
      empty_[std::size_t(r)] = 1;
      continue;
    }
    i64 n = h;
    for (i64 steps = 0;; ++steps) {
      const int c = nodes_.key(n);
      if (c < 1 || c > r || steps > r) return !fail(kBrokenStore);
      t.at(r, c) = nodes_.value(n);
      set_bit(row, c);
      const i64 nx = nodes_.next(n);
      if (n != h) nodes_.set_key(n, 0);
      if (nx <= 0) break;
      n = nx;
    }
    if (!bit(row, r)) return !fail(kBrokenStore);
    nodes_.set_next(h, -1);
  }
  const i64 heads = i64(neq_) - nd_;
  while (lx_ > heads && nodes_.key(lx_) == 0) --lx_;
  tail_k0_ = K0;
  return true;
}

// Hands the rows of the tail back as linked rows (a pivot of a position
// above the tail is to be delayed) and returns the dense block to its place.
bool Absorber::tail_abandon() {
  std::copy(tail_.begin() + 1, tail_.begin() + packed::size(nd_), value_ + 1);
  i64 need = 0;
  for (std::uint64_t w : bits_) need += __builtin_popcountll(w);
  if (lx_ + need >= mark_)
    q7vllp(nodes_.values(), pairs_, lx_, nd_, neq_, mark_ - need, int(debug_), unit_);
  const bool ok = tail_relink(tail_k0_);
  tail_stopped_ = true;
  tail_.release();
  bits_ = std::vector<std::uint64_t>();
  tail_k0_ = 0;
  return ok;
}

// Row ci of the tail receives -f times the pivot block's entries from node
// s down to node ni, and their columns.
void Absorber::tail_scatter(int ci, i64 s, i64 ni, double f) {
  double* row = tail_.data() + packed::row_start(ci) - 1;
  for (i64 nl = s; nl >= ni; --nl) row[nodes_.key(nl)] -= f * nodes_.value(nl);
  if (ci <= nd_ || full_[std::size_t(ci)]) return;
  // The pivot's columns up to ci join the row's pattern: a word at a time
  // from the pivot's bit row (pivot_bits).
  std::uint64_t* pc = bits_.data() + bitrow_[std::size_t(ci)];
  const std::uint64_t* pb = pbits_.data();
  const i64 last = (i64(ci) - 1) >> 6;
  i64 fresh = 0;
  for (i64 w = 0; w <= last; ++w) {
    std::uint64_t add = pb[w] & ~pc[w];
    if (w == last) add &= ~std::uint64_t(0) >> (63 - ((ci - 1) & 63));
    if (add == 0) continue;
    fresh += __builtin_popcountll(add);
    pc[w] |= add;
  }
  len_[std::size_t(ci)] += fresh;
}

// Sets the bits of the columns of the pivot block's nodes s down to
// s - m + 1 in pbits_ (grown as needed); clear_pivot_bits clears them again.
void Absorber::pivot_bits(i64 s, i64 m) {
  const std::size_t words = std::size_t((i64(nodes_.key(s - m + 1)) + 63) >> 6);
  if (pbits_.size() < words) pbits_.resize(words, 0);
  for (i64 nl = s; nl > s - m; --nl) set_bit(pbits_.data(), nodes_.key(nl));
}

void Absorber::clear_pivot_bits(i64 s, i64 m) {
  for (i64 nl = s; nl > s - m; --nl) pbits_[std::size_t((nodes_.key(nl) - 1) >> 6)] = 0;
}

// The largest position K0 <= K whose rows nd+1..K0 fill the share of their
// lower triangle that the rule asks, or 0.
int Absorber::choose_tail(int K) const {
  const DenseTail rule = g_dense_tail;
  if (rule.density > 1.0) return 0;
  // Rows past top would give the tail a triangle of more than kMaxTail.
  static const int kTailRows = [] {
    int r = int(std::sqrt(2.0 * double(kMaxTail)));
    while (packed::size(r + 1) <= kMaxTail) ++r;
    while (r > 0 && packed::size(r) > kMaxTail) --r;
    return r;
  }();
  const int top = std::min(K, kTailRows);
  // A row's length is what it holds, or what it will hold when its
  // position comes when that is known: rows that are to fill the triangle
  // go to the tail before they fill, so that the fill of the pivots above
  // them is written in place there instead of being inserted into the
  // rows one key at a time.
  auto len = [&](int r) {
    const i64 l = len_[std::size_t(r)];
    return final_len_.empty() ? l : std::max(l, final_len_[std::size_t(r)]);
  };
  // All the rows' entries: no row whose triangle asks for more can qualify,
  // nor any after it (the triangle grows, the sum at most reaches this).
  i64 total = 0;
  for (int r = nd_ + 1; r <= top; ++r) total += len(r);
  int best = 0;
  i64 sum = 0;
  for (int r = nd_ + 1; r <= top; ++r) {
    sum += len(r);
    const double full = double(packed::size(r) - packed::size(nd_));
    if (rule.density * full > double(total)) break;
    if (r - nd_ < std::max(1, rule.min_rows)) continue;
    if (double(sum) >= rule.density * full) best = r;
  }
  return best;
}

// The lengths of the sparse rows at their positions' elimination, from the
// pattern of the rows as they stand before it (column counts of the factor
// in the order of elimination, neq down to 2): that count, the diagonal and
// the response's column. Left empty when memory is short.
void Absorber::predict_lengths() {
  final_len_.clear();
  if (g_dense_tail.density > 1.0 || neq_ - nd_ < 2 || nd_ < 1) return;
  try {
    // Positions 2..neq are the vertices 0..neq-2; each sparse row lists
    // its columns 2..r-1.
    symbolic::Pattern pat;
    pat.n = neq_ - 1;
    pat.start.assign(std::size_t(neq_), 0);
    auto each = [&](int r, auto&& f) {
      if (contig_) {
        const int h = r - nd_, n = rows_.length(h);
        const std::int32_t* k = rows_.keys(h);
        for (int t = 0; t < n; ++t)
          if (k[t] >= 2 && k[t] < r) f(k[t]);
        return;
      }
      i64 n = r - nd_;
      if (nodes_.next(n) == -1) return;
      for (i64 c = 0; n > 0 && c <= lx_; n = nodes_.next(n), ++c) {
        const int k = nodes_.key(n);
        if (k >= 2 && k < r) f(k);
      }
    };
    for (int r = nd_ + 1; r <= neq_; ++r) each(r, [&](int) { ++pat.start[std::size_t(r - 1)]; });
    for (int v = 1; v < neq_; ++v) pat.start[std::size_t(v)] += pat.start[std::size_t(v - 1)];
    pat.adj.resize(std::size_t(pat.start[std::size_t(neq_ - 1)]));
    std::vector<i64> at(pat.start.begin(), pat.start.end() - 1);
    for (int r = nd_ + 1; r <= neq_; ++r)
      each(r, [&](int c) { pat.adj[std::size_t(at[std::size_t(r - 2)]++)] = c - 2; });
    std::vector<std::int32_t> elim;
    elim.reserve(std::size_t(neq_) - 1);
    for (int p = neq_; p >= 2; --p) elim.push_back(std::int32_t(p - 2));
    KeptCounts fresh;
    KeptCounts& kc = g_keep_tail ? g_kept_counts : fresh;
    if (kc.counts.empty() || kc.pat.n != pat.n || kc.pat.start != pat.start || kc.pat.adj != pat.adj) {
      kc.counts = symbolic::column_counts(pat, elim);
      kc.pat = std::move(pat);
    }
    const std::vector<std::int64_t>& counts = kc.counts;
    final_len_.assign(std::size_t(neq_) + 1, 0);
    for (int r = nd_ + 1; r <= neq_; ++r) final_len_[std::size_t(r)] = counts[std::size_t(r - 2)] + 2;
  } catch (const std::bad_alloc&) {
    final_len_.clear();
  }
}

// Lengths of the linked rows nd+1..neq (header included; 0 when empty).
void Absorber::count_lengths() {
  len_.assign(std::size_t(neq_) + 1, 0);
  if (contig_) {
    for (int r = nd_ + 1; r <= neq_; ++r) len_[std::size_t(r)] = rows_.length(r - nd_);
    return;
  }
  for (int r = nd_ + 1; r <= neq_; ++r) {
    i64 n = r - nd_;
    if (nodes_.next(n) == -1) continue;
    i64 c = 1;
    while (nodes_.next(n) > 0 && c <= lx_) n = nodes_.next(n), ++c;
    len_[std::size_t(r)] = c;
  }
}

// Eliminates positions K0 down to nd+1 of the tail taken by tail_begin.
// Returns the position at which the row-by-row elimination goes on: nd when
// the tail is done, or that of a pivot that must be delayed. Faults set
// ifail.
int Absorber::tail_finish() {
  const int K0 = tail_k0_;
  const packed::Packed t(tail_.data());
  std::vector<double> mult(std::size_t(kPanel) * std::size_t(K0), 0.0);
  int K = K0;
  while (K > nd_) {
    const int hi = K, lo = std::max(nd_ + 1, hi - kPanel + 1);
    int k = hi;
    bool delay = false;
    for (; k >= lo; --k) {
      double* f = mult.data() + std::size_t(hi - k) * std::size_t(K0);
      std::fill(f, f + K0, 0.0);
      const int e = at(k);
      const double r0 = value_[0];
      const int tc = term(e);
      if (empty_[std::size_t(k)]) {
        singular(k, e, tc >= 0, 0.0);
        continue;
      }
      const packed::Row rk = t.row(k);
      const double p = rk[k], ap = std::fabs(p);
      if (tc < 0) {
        singular(k, e, false, p);
        continue;
      }
      if (ap < tol_) {
        delay = true;  // the gathered row holds its header and diagonal: m > 1
        break;
      }
      if (ap <= thr(k)) {
        singular(k, e, true, p);
        continue;
      }
      det_ += std::log(ap);
      const double inv = 1.0 / p;
      vcoeff_[k - 1] = inv;
      const int tt = term_of(tc);
      count_term(tt);
      for (i64 i = 1; i < k; ++i) {
        const double v = rk[i] * inv;
        f[i - 1] = std::fabs(v) < kNegligible ? 0.0 : v;
      }
      if (f[0] != 0.0) value_[0] -= f[0] * rk[1];
      // Fill: the pattern of row k below each row of its pattern, a
      // negligible multiplier included (as in the row-by-row elimination).
      const std::uint64_t* pk = bits_.data() + bitrow_[std::size_t(k)];
      for_bits(pk, nd_ + 1, k - 1, [&](i64 ci) {
        if (full_[std::size_t(ci)]) return;
        std::uint64_t* pc = bits_.data() + bitrow_[std::size_t(ci)];
        // The row is full when its columns 1..ci are all set (a row holds no
        // column beyond its own).
        const i64 nw = (ci + 63) / 64;
        bool all = true;
        for (i64 w = 0; w < nw; ++w) {
          std::uint64_t within = ~std::uint64_t(0);
          if (w == nw - 1 && (ci & 63) != 0) within = (std::uint64_t(1) << (ci & 63)) - 1;
          pc[w] |= pk[w] & within;
          all = all && (pc[w] & within) == within;
        }
        if (all) full_[std::size_t(ci)] = 1;
      });
      if (k > lo) dense_tail::eliminate_rows(tail_.data(), lo, k - 1, k, k, f, K0);
      add_yssqu(tt, r0);
      if (velmor::interrupt_poll(i64(k) * k / 2)) {
        fail(velmor::kInterruptedFault);
        return K0;
      }
    }
    const int plo = k + 1;
    if (plo <= hi && lo > 2) dense_tail::eliminate_rows(tail_.data(), 2, lo - 1, plo, hi, mult.data(), K0);
    if (delay) {
      rows_give_back();
      std::copy(tail_.begin() + 1, tail_.begin() + packed::size(nd_), value_ + 1);
      const bool ok = tail_writeback(K0, plo) && tail_relink(k);
      tail_stopped_ = true;
      tail_.release();
      bits_ = std::vector<std::uint64_t>();
      tail_k0_ = 0;
      if (ok) count_lengths();
      return ok ? k : K0;
    }
    K = lo - 1;
  }
  std::copy(tail_.begin() + 1, tail_.begin() + packed::size(nd_), value_ + 1);
  tail_writeback(K0, nd_ + 1);
  tail_.release();
  bits_ = std::vector<std::uint64_t>();
  tail_k0_ = 0;
  return nd_;
}

// ---------------------------------------------------------------------------
// Dense positions
// ---------------------------------------------------------------------------

// Applies the eliminated dense positions mlo..mhi to row r.
void Absorber::update_row(i64 r, i64 mlo, i64 mhi) {
  if (mlo > mhi) return;
  const packed::Row row = a_.row(r);
  const i64 cap = std::min<i64>(nd_ / 2, i64(nd_) - 10 * i64(threads_));
  if (r > cap) {
    for (i64 m = mlo; m <= mhi; ++m) {
      const double f = vcoeff_[m - 1] * A(m, r);
      if (!(std::fabs(f) >= kNegligible)) continue;
      const packed::Row rm = a_.row(m);
      for (i64 c = 1; c <= r; ++c) row[c] -= f * rm[c];
    }
    return;
  }
  // T independent partial rows, added in turn.
  for (int u = 0; u < threads_; ++u) {
    double* pr = partial_.data() + std::size_t(u) * std::size_t(nd_);
    std::fill(pr, pr + r, 0.0);
    for (i64 m = mlo + u; m <= mhi; m += threads_) {
      const double f = vcoeff_[m - 1] * A(m, r);
      if (!(std::fabs(f) >= kNegligible)) continue;
      const packed::Row rm = a_.row(m);
      for (i64 c = 1; c <= r; ++c) pr[c - 1] -= f * rm[c];
    }
  }
  for (int u = 0; u < threads_; ++u) {
    const double* pr = partial_.data() + std::size_t(u) * std::size_t(nd_);
    for (i64 c = 1; c <= r; ++c) row[c] += pr[c - 1];
  }
}

// Row-by-row order: brings row r up to date with every dense position
// above K (all of them eliminated).
void Absorber::bring_up_to_date(i64 r, int K) {
  i64& d = done_[std::size_t(r)];
  update_row(r, K + 1, d - 1);
  d = std::min<i64>(d, K + 1);
}

// Exchanges dense positions P < K: rows and columns over the whole dense
// block (the rows above K, already eliminated, included), the dense columns
// of the sparse row blocks, and the thresholds.
void Absorber::denswap(int P, int K, double D) {
  q7vsmp(value_, 0, P, K, nd_);
  std::swap(vcoeff_[P - 1], vcoeff_[K - 1]);
  swap_block_columns(P, K);
  if (term_of(term(P)) != term_of(term(K)) && q7vchan_on(7))
    TraceLine().text(" Notice: Unlikely swap of equations ").I(5, P).I(5, K).G(12, 4, D)
        .G(12, 4, A(K, P)).G(12, 4, A(K, K)).put(7);
}

// Exchanges columns P < K (both dense) in every sparse row block, keeping
// each block sorted.
void Absorber::swap_block_columns(int P, int K) {
  for (i64 k = nd_ + 1; k <= neq_; ++k) {
    const i64 top = bstart(k);
    const i64 bottom = k == nd_ + 1 ? mark_ : bstart(k - 1);  // exclusive
    i64 nP = 0, nK = 0, lastBelowP = 0, lastBelowK = 0;
    for (i64 q = top; q > bottom; --q) {
      const int c = nodes_.key(q);
      if (c > K) break;
      if (c < P) lastBelowP = q;
      if (c == P) nP = q;
      if (c < K) lastBelowK = q;
      if (c == K) nK = q;
    }
    if (nP != 0 && nK != 0) {
      std::swap(nodes_.value(nP), nodes_.value(nK));
    } else if (nK != 0) {
      // Column K becomes P: it moves above the columns between P and K.
      const double v = nodes_.value(nK);
      const i64 a = lastBelowP - 1;  // node that takes key P
      for (i64 q = nK; q < a; ++q) {
        nodes_.set_key(q, nodes_.key(q + 1));
        nodes_.value(q) = nodes_.value(q + 1);
      }
      nodes_.set_key(a, P);
      nodes_.value(a) = v;
    } else if (nP != 0) {
      // Column P becomes K: it moves below the columns between P and K.
      const double v = nodes_.value(nP);
      const i64 z = lastBelowK;  // lowest node with a column below K
      for (i64 q = nP; q > z; --q) {
        nodes_.set_key(q, nodes_.key(q - 1));
        nodes_.value(q) = nodes_.value(q - 1);
      }
      nodes_.set_key(z, K);
      nodes_.value(z) = v;
    }
  }
}

// Dense pivots taken together (see eliminate_dense).
constexpr int kDenseBlock = 64;

bool Absorber::dense_position(int K) {
  const bool ok = dense_pivot(K);
  if (blk_hi_ != 0 && K <= blk_lo_) flush_dense_block(K);
  return ok;
}

// Applies the open block's pivots blk_hi_ down to `lowest` to the rows below
// the block, and closes it.
void Absorber::flush_dense_block(int lowest) {
  if (blk_hi_ == 0) return;
  if (blk_lo_ > 2 && lowest <= blk_hi_)
    dense_tail::eliminate_rows(value_, 2, blk_lo_ - 1, lowest, blk_hi_, blkf_.data(), nd_);
  blk_hi_ = 0;
}

// Eliminates accepted pivot K (reciprocal inv) from the rows below it, each
// element a(i, c) -= f(i) a(K, c), f(i) = a(K, i) inv, a negligible f passed
// over. The rows of the open block take it at once; the rows below the
// block take the block's pivots together when it closes, every element
// still receiving its terms in pivot order.
void Absorber::eliminate_dense(int K, double inv) {
  if (blk_hi_ == 0) {
    blk_hi_ = K;
    blk_lo_ = std::max(2, K - kDenseBlock + 1);
    blkf_.assign(std::size_t(kDenseBlock) * std::size_t(nd_), 0.0);
  }
  double* fk = blkf_.data() + std::size_t(blk_hi_ - K) * std::size_t(nd_);
  const packed::Row rk = a_.row(K);
  for (i64 i = 2; i < K; ++i) {
    const double f = rk[i] * inv;
    if (!(std::fabs(f) >= kNegligible)) continue;
    if (i < blk_lo_) {
      fk[i - 1] = f;
      continue;
    }
    const packed::Row ri = a_.row(i);
    for (i64 c = 1; c <= i; ++c) ri[c] -= f * rk[c];
  }
}

bool Absorber::dense_pivot(int K) {
  const bool rowwise = !done_.empty();
  if (rowwise) bring_up_to_date(K, K);
  // The hand-over and an exchange read the rows below K as they stand.
  if (K == ckpt_) flush_dense_block(K + 1);
  int e = at(K);
  const double r0 = value_[0];
  if (term(e) < 0) {
    singular(K, e, false, A(K, K));
    return true;
  }
  double D = A(K, K);
  const int lo = std::max(2, nd_ / 2);
  bool rows_current = false;
  for (;;) {
    if (std::fabs(D) > thr(K)) break;
    if (K <= nd_ / 2) {
      singular(K, e, true, D);
      return true;
    }
    if (rowwise && !rows_current) {
      for (i64 r = lo; r < K; ++r) bring_up_to_date(r, K);
      rows_current = true;
    }
    flush_dense_block(K + 1);
    if (tried_.empty()) tried_.assign(std::size_t(nd_) + 1, 0);
    int partner = 0;
    for (int p = K - 1; p >= lo; --p) {
      if (tried_[std::size_t(p)] == K) continue;
      if (term(at(p)) < 0) continue;  // known singular: never brought back
      const double c = std::fabs(A(K, p));
      if (c > thr(p) && c > double(0.001f) && A(p, p) > tol_) {
        partner = p;
        break;
      }
    }
    if (partner == 0) {
      singular(K, e, true, D);
      return true;
    }
    tried_[std::size_t(partner)] = K;
    denswap(partner, K, D);
    const int ep = at(partner);
    set_at(partner, at(K));
    set_at(K, ep);
    nswap_ += 1;
    D = A(K, K);
    e = at(K);
  }
  // Accept D.
  det_ += std::log(std::fabs(D));
  const int t = term_of(term(e));
  count_term(t);
  if (K == ckpt_) {
    for (i64 r = 2; r < K && rowwise; ++r) bring_up_to_date(r, K);
    handover();
  }
  const double inv = 1.0 / D;
  vcoeff_[K - 1] = inv;
  value_[0] -= A(K, 1) * A(K, 1) * inv;
  if (!rowwise && K > 2) eliminate_dense(K, inv);
  add_yssqu(t, r0);
  return true;
}

// ---------------------------------------------------------------------------
// Solutions
// ---------------------------------------------------------------------------

void Absorber::solutions() {
  set_bstart(nd_, mark_);
  const bool sampling = samprange_ != nullptr && samprange_[0] > 0;
  double* w = sampling ? coef_ + neq_ : nullptr;
  const int lo = sampling ? samprange_[0] : 0, hi = sampling ? samprange_[1] : 0;
  if (sampling)
    for (i64 k = 2; k <= neq_; ++k) w[k - 1] = 0.0;
  for (i64 k = 2; k <= neq_; ++k) {
    const int e = at(k);
    if (term(e) < 0) {
      coef_[k - 1] = 0.0;
      continue;
    }
    double r = 0.0, a = 0.0;
    if (k > nd_) {
      const i64 top = bstart(k), bottom = bstart(k - 1);  // block: nodes bottom+1 .. top
      if (top > bottom && nodes_.key(top) == 1) {
        r = nodes_.value(top);
        for (i64 q = top - 1; q > bottom; --q) {
          const int c = nodes_.key(q);
          if (c == k) break;
          if (c < 1 || c > k) continue;
          r -= coef_[c - 1] * nodes_.value(q);
          if (sampling) a -= w[c - 1] * nodes_.value(q);
        }
      }
    } else {
      const packed::Row rk = a_.row(k);
      r = rk[1];
      for (i64 c = 2; c < k; ++c) {
        r -= rk[c] * coef_[c - 1];
        if (sampling) a -= rk[c] * w[c - 1];
      }
    }
    const double vk = vcoeff_[k - 1];
    coef_[k - 1] = r * vk;
    if (sampling) {
      if (e > lo && e <= hi) {
        const double z = q7vnrv(sigma2_);
        w[k - 1] = a * vk + z * std::sqrt(vk > 0.0 ? vk : 0.0);
      }
      if (unit_ == kTraceChannel && (e == lo + 1 || e == hi) && q7vchan_on(unit_))
        TraceLine().text(" IMPxdwx").I(7, k).I(7, e).F(12, 5, r).F(12, 5, vk).F(12, 5, r * vk)
            .F(12, 5, coef_[k - 1]).F(12, 5, w[k - 1]).put(unit_);
    }
  }
  q7vxxi(coef_, scratch_, orderslots_, neq_);
  if (sampling) q7vxxi(w, scratch_, orderslots_, neq_);
}

// ---------------------------------------------------------------------------
// Driver
// ---------------------------------------------------------------------------

void Absorber::run() {
  run_steps();
  // After a fault the rows still to be eliminated are left as linked rows.
  rows_give_back();
}

void Absorber::run_steps() {
  det_ = 0.0;
  nsing_ = 0;
  nswap_ = 0;
  for (int t = 0; t < nterms_; ++t) {
    yssqu_[t] = 0.0;
    noeff_[t] = 0;
  }
  // Node indices are 32-bit: the capacity must stay below 2^31.
  if (neqd_ < 1 || i64(L_) < packed::size(nd_) || maxlx_ > i64(INT32_MAX) - neq_) {
    fail(kAbsorbBadOrder);
    return;
  }
  tol_ = 1e-9 * double(std::pow(10.0f, float(ctl40_[0])));
  if (iter_ > 1) tol_ *= double(std::pow(10.0f, float(ctl40_[1]) - 1.0f));
  if (neq_ < 2) return;

  // Term checkpoints of the denominator-df work.
  if (ddf_ != nullptr && ddf_[0] == -113) {
    i64 p = 0;
    const int t = rank_table_terms(neq_, neqd_, nterms_, eqterm_, p);
    if (t >= 1) {
      for (i64 q = 0; q < i64(t) * t; ++q) ddf_[q] = 0;
      ddf_[1] = t;
      ckpt_ = int(p);
      ckterm_ = t;
    }
  }

  const bool sparse = neq_ > nd_;
  const i64 S = maxlx_ - neq_;  // scratch pairs S+1 .. S+neq at the top of the free area
  if (sparse) {
    if (lx_ < neq_ - nd_ || lx_ > maxlx_) {
      fail(kBrokenStore);
      return;
    }
    if (S < lx_) {
      fail(fault_store_full(neq_));
      return;
    }
  }
  if (!validate_order(S)) return;
  nswap_ = 0;
  permute_dense();
  if (sparse && !apply_sparse_order(S)) return;
  done_.clear();
  for (i64 i = 2; i <= nd_; ++i) vcoeff_[i - 1] = std::max(std::fabs(A(i, i)) * tol_, tol_);
  if (sparse && !sort_rows(S)) return;
  if (sparse) count_lengths();
  if (sparse && neq_ - nd_ >= g_contiguous_from) rows_take();
  if (sparse) predict_lengths();
  if (sparse && !contig_ && g_defer_merges) {
    try {
      pend_head_.assign(std::size_t(neq_) + 1, -1);
      pend_tail_.assign(std::size_t(neq_) + 1, -1);
      acc_.assign(std::size_t(neq_) + 1, 0.0);
      stamp_.assign(std::size_t(neq_) + 1, 0U);
      defer_ = true;
    } catch (const std::bad_alloc&) {
      defer_ = false;  // memory short: the updates go in at once
    }
  }

  if (threads_ > 1 && nd_ >= 2) {
    done_.assign(std::size_t(nd_) + 1, i64(nd_) + 1);
    partial_.assign(std::size_t(threads_) * std::size_t(nd_), 0.0);
  }
  mark_ = maxlx_;
  const int check_step = std::max(16, (neq_ - nd_) / 256);  // positions between tail checks
  const i64 step = std::max<i64>(200000, maxlx_ / 10);
  i64 progress = 3 * (step / 2);
  if (debug_ && lx_ / neq_ > 50) q7vtme(unit_, " SSP reordered");

  for (int K = neq_; K >= 2; --K) {
    if (debug_ && lx_ > progress) {
      if (q7vchan_on(unit_))
        TraceLine().text(" XXA absorbing: EQN,NEQ,%LEX").I(10, K).I(10, neq_)
            .F(8, 1, 100.0 * double(lx_) / double(maxlx_)).put(unit_);
      progress += step;
    }
    if (defer_ && (K <= nd_ || (neq_ - K) % check_step == 0 || pend_.size() > kMaxPending) &&
        !flush_all(K))
      return;
    if (K > nd_ && !tail_stopped_ && (neq_ - K) % check_step == 0) {
      // Take or widen the tail when enough rows have filled; not for a few
      // rows more.
      const int K0 = choose_tail(K);
      if (K0 > nd_ && K0 >= tail_k0_ + std::max(16, tail_k0_ / 8) && !tail_begin(K0, K)) {
        if (ifail_ != 0) return;
        tail_stopped_ = true;
      }
    }
    if (tail_k0_ != 0 && K == tail_k0_) {
      const int next = tail_finish();
      if (ifail_ != 0) return;
      K = next + 1;  // the loop goes on at position next
      continue;
    }
    const i64 mark_before = mark_;
    const bool ok = K <= nd_ ? dense_position(K) : sparse_position(K);
    if (!ok || ifail_ != 0) return;
    // The work of the position: its row length squared, about.
    const i64 m = K <= nd_ ? i64(K) : mark_before - mark_;
    if (velmor::interrupt_poll(m * m / 2)) {
      fail(velmor::kInterruptedFault);
      return;
    }
  }
  if (ckpt_ == 1) handover();
  if (debug_ && delays_ > 0 && q7vchan_on(unit_)) {
    TraceLine().I(8, delays_).text(" equations reordered").put(unit_);
    if (neq_ < 100 && q7vchan_on(kTraceChannel)) {
      TraceLine line;
      for (int k = 1; k <= neq_; ++k) {
        line.I(5, at(k));
        if (k % 10 == 0 || k == neq_) line.put(kTraceChannel);
      }
    }
  }
  solutions();
}

}  // namespace

void q7vxxa(double* value, Int32Slots pairs, const std::int64_t& MAXLX, std::int64_t& LX,
            const int& neqd, const int& L, const int& neq, const int& nterms, const int* eqterm,
            Int32Slots order, const int& bso, double& det, double* yssqu, int* noeff,
            int& nsing, double* coefficients, double* scratch, double* vcoeff,
            const double& sigma2, const int* samprange, int* ddf, const int& iter, int* ctl40,
            const int& nthreads, int& nswap, const int& newsing, int& IFAIL, const int& debug,
            const int& unit) {
  Absorber a(value, pairs, MAXLX, LX, neqd, L, neq, nterms, eqterm, order, bso, det, yssqu,
             noeff, nsing, coefficients, scratch, vcoeff, sigma2, samprange, ddf, iter, ctl40,
             nthreads, nswap, newsing != 0, IFAIL, debug != 0, unit);
  a.run();
}

void absorb_keep_scratch(bool on) {
  g_keep_tail = on;
  if (!on) {
    g_kept_tail = TailStore();
    g_kept_counts = KeptCounts();
  }
}

bool absorb_defer_merges(bool on) { return std::exchange(g_defer_merges, on); }

int absorb_contiguous_rows_from(int n) { return std::exchange(g_contiguous_from, n); }

DenseTail absorb_dense_tail(DenseTail rule) { return std::exchange(g_dense_tail, rule); }

int rank_table_terms(int neq, int neqd, int nterms, const int* eqterm, i64& checkpoint) {
  i64 p = neq;
  int t = nterms;
  while (p > neqd && t >= 1) p -= eqterm[--t];
  if (t >= 1 && eqterm[t - 1] == 0) --t;
  checkpoint = p;
  return t >= 1 && p >= 1 ? t : 0;
}

void q7vxxi(double* v, double* scratch, Int32Slots order, const int& n) {
  if (n < 2) return;
  const Pairs ord(order);
  for (int k = 2; k <= n; ++k) scratch[k - 1] = v[k - 1];
  for (int k = 2; k <= n; ++k) {
    const int e = ord.second(k);
    if (e >= 2 && e <= n) v[e - 1] = scratch[k - 1];
  }
}
