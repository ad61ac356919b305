// Ordering with delayed equations, variant C.
// Routine: q7veor.
//
// The placement, row lists, nested block, drops, grouping and absorption of
// the ordering frame (order_frame.h) under sweeps of its own: each sweep
// sorts the active rows by an effective length with a bucket count, places
// isolated rows, and scans the shortest rows from the top of the active
// range with a length bound that rises when too many rows are passed over.
// Equations can be delayed: the factor levels of extended factor-analytic
// terms until the other levels of their block are eliminated and, in mode 4,
// rows whose stored diagonal is exactly zero until a neighbour is gone.
// The digit of the code selects the mode:
//   0 initial placement only; 1 the common algorithm; 2 as 1 with every
//   accepted row taken without comparison until the first empty scan from
//   the top; 3, 6 to 9 as 1 with the group search; 4 as 3 with zero-pivot
//   delays; 5 as 3 with the removal of dense columns.

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/base/control_slots.h"
#include "core/base/interrupt.h"
#include "core/base/messages.h"
#include "core/order/order.h"
#include "core/order/order_frame.h"
#include "core/order/row_lists.h"

namespace eqorder {
namespace {

class OrderC : public OrderB {
 public:
  template <class... Args>
  OrderC(const double* val, Args&&... args) : OrderB(std::forward<Args>(args)...), val_(val) {
    hint_ = false;
    xfa_cap_ = static_cast<std::size_t>(-1);
  }
  void run_c();

 private:
  const double* val_;  // values of the store's nodes (node k at val_[k-1])
  int d_ = 1;          // digit of the code
  bool delayflag_ = false;
  bool first_scan_ = true;
  long long lowest_ = 0;  // lowest passed-over length since the last pivot
  std::vector<int> efflen_;  // the effective lengths of a sweep's bucket count

  // Every abnormal exit ends with 7, whatever an inner routine has set.
  Flow fault(int, bool = true) override { return abort_seven("EQABORT"); }
  double value(int node) const { return val_ ? val_[node - 1] : 1.0; }
  bool in_nest(int e) const {
    const int f = slot(ctl::nest_first);
    return e > f && e <= f + slot(ctl::nest_rows) * slot(ctl::nest_cols);
  }
  int eff_length(int e) const;
  void count_zeros();
  void unlink_emptied_columns();
  void dense_columns(bool remove);
  void factor_delays();
  void zero_pivot_marks();
  void release_zero_pivots();
  void release_factor_levels();
  template <class Each>
  void factor_blocks(Each each) const;
  Flow sweeps_c();
  Flow scan_c();
  Flow eliminate(int p, int& lower);
  Flow absorb_at(int piv);
  Flow nested_chain(int piv, int lower);
};

// The length by which a row is sorted and scanned: delayed rows and fill
// rows sink towards the long end, a direct group leader counts without its
// members.
int OrderC::eff_length(int e) const {
  long long L = W_.first(e);
  if (Z_.second(e) <= 0 && M_.second(e) >= 1) L = static_cast<long long>(NETOP_) - M_.second(e);
  else if (Z_.second(e) > 0 && Z_.first(e) >= 1) L = static_cast<long long>(W_.first(e)) - Z_.second(e);
  return static_cast<int>(std::min<long long>(std::max<long long>(L, 1), NETOP_));
}

// The exact zeros of the store charged to the rows, for the zero-pivot
// marks of mode 4.
void OrderC::count_zeros() {
  for (int e = neqd_ + 1; e <= NEQ_; ++e) {
    const int h = head(e);
    if (S_.key(h) == 0) {
      if (value(h) == 0.0) M_.set_first(e, M_.first(e) + 1);
      continue;
    }
    if (S_.key(h) < 1 || S_.next(h) < 1) continue;
    if (value(h) == 0.0 && is_sparse(S_.key(S_.next(h)))) M_.set_first(e, 1);
    for (int n = h; n > 0; n = S_.next(n)) {
      const int c = S_.key(n);
      if (c >= e) break;
      if (is_sparse(c) && value(n) == 0.0) M_.set_first(c, M_.first(c) + 1);
    }
  }
}

// Entries in the column of an emptied row take no part.
void OrderC::unlink_emptied_columns() {
  if (rows_emptied_ == 0) return;
  for (int e = neqd_ + 1; e <= NEQ_; ++e) {
    const int h = head(e);
    if (rows_.first(h) <= 0) continue;
    int* k = rows_.keys(h);
    const int n = rows_.size(h);
    int kept = 0;
    for (int i = 0; i < n; ++i) {
      const int c = k[i];
      if (c != e && is_sparse(c) && S_.key(head(c)) == 0 && (i > 0 || n > 1)) {
        W_.set_first(e, W_.first(e) - 1);
        continue;
      }
      k[kept++] = c;
    }
    nodes_.release(n - kept);
    rows_.truncate(h, kept);
  }
}

// Mode 5 (remove): dense columns that most sparse rows share leave the
// lists (the lengths keep counting them). The trace shows the bound and the
// dense columns' lengths in every mode.
void OrderC::dense_columns(bool remove) {
  const int T = remove ? (NEQ_ - neqd_) - rows_single_ - NEQ_ / 20 - rows_emptied_ : rows_single_;
  bool any = false;
  for (int i = 1; i <= neqd_; ++i) any = any || W_.first(i) > T;
  if (remove && any) {
    for (int e = neqd_ + 1; e <= NEQ_; ++e) {
      const int h = head(e);
      if (S_.key(h) == 0 || S_.next(h) == -1 || rows_.first(h) <= 0 || rows_.size(h) < 2) continue;
      int* k = rows_.keys(h);
      const int n = rows_.size(h);
      if (k[1] > neqd_) continue;
      int kept = 1;
      for (int i = 1; i < n; ++i)
        if (!(k[i] <= neqd_ && W_.first(k[i]) >= T)) k[kept++] = k[i];
      nodes_.release(n - kept);
      rows_.truncate(h, kept);
    }
  }
  if (trace_) {
    TraceLine t;
    t.I(6, T).I(6, NEQ_ - T);
    int on = 2;
    for (int i = 2; i <= neqd_; ++i) {
      t.I(6, W_.first(i));
      if (++on == 10) {
        t.put(unit_);
        on = 0;
      }
    }
    if (on > 0) t.put(unit_);
  }
}

// Calls each(trait equations, factor equations) for every block of every
// term with an extended factor-analytic structure: the levels of that
// structure's index within one level of the other index, the last k being
// its factors.
template <class Each>
void OrderC::factor_blocks(Each each) const {
  std::vector<int> traits, factors;
  for (const XfaTerm& x : xfa_) {
    if (x.d <= 0 || x.n <= 0 || x.k <= 0 || x.k > x.d) continue;
    for (int b = 1; b <= x.n; ++b) {
      traits.clear();
      factors.clear();
      for (int i = 1; i <= x.d; ++i) {
        const long long e = x.first ? static_cast<long long>(x.s) + static_cast<long long>(i - 1) * x.n + b
                                    : static_cast<long long>(x.s) + static_cast<long long>(b - 1) * x.d + i;
        if (e < 1 || e > NEQ_ || e > static_cast<long long>(x.s) + x.N) continue;
        (i > x.d - x.k ? factors : traits).push_back(static_cast<int>(e));
      }
      each(traits, factors);
    }
  }
}

void OrderC::factor_delays() {
  for (int e = 1; e <= NEQ_; ++e) {
    M_.set_first(e, 0);
    M_.set_second(e, 0);
  }
  factor_blocks([&](const std::vector<int>&, const std::vector<int>& factors) {
    for (int e : factors)
      if (is_sparse(e)) M_.set_second(e, 1);
  });
}

// Mode 4: rows whose elimination would create fill are marked with their
// length; those with an exact zero on the stored diagonal are delayed.
void OrderC::zero_pivot_marks() {
  int fills = 0, delayed = 0, cleared = 0;
  for (int k = neqd_ + 1; k <= NEQ_; ++k) {
    const int z = M_.first(k), x = S_.next(head(k)), L = W_.first(k);
    auto set = [&](int a, int b) {
      M_.set_first(k, a);
      M_.set_second(k, b);
    };
    if (z <= 0) {
      set(x == -1 ? -1 : 0, 0);
      continue;
    }
    if (x == -1) {
      set(-1, 0);
      continue;
    }
    if (L <= 3 || rows_.first(head(k)) <= 0) {
      set(0, 0);
      continue;
    }
    const int* kk = rows_.keys(head(k));
    const int n = rows_.size(head(k));
    int diff = 0;
    for (int i = 1; i < n && !diff; ++i)
      if (is_eq(kk[i]) && W_.first(kk[i]) < L) diff = L - W_.first(kk[i]);
    if (!diff) {
      // Does every key of k below k stand in the row of a sparse neighbour?
      bool decided = false;
      for (int i = 1; i < n && !decided; ++i) {
        const int c = kk[i];
        if (c == k) break;
        if (!is_sparse(c) || rows_.first(head(c)) <= 0) continue;
        const int* kc = rows_.keys(head(c));
        const int nc = rows_.size(head(c));
        int j = 0;
        bool ended = false;
        for (int a = 0; a < n && kk[a] < k; ++a) {
          while (j < nc && kc[j] < kk[a]) ++j;
          if (j >= nc) {
            ended = true;
            break;
          }
          if (kc[j] != kk[a]) {
            diff = 1;
            break;
          }
        }
        decided = diff != 0 || !ended;
      }
    }
    if (!diff) {
      set(0, 0);
      ++cleared;
      continue;
    }
    TraceLine().text("Filins").I(8, k).I(8, L).I(8, diff).put(unit_);
    set(L, 3);
    ++fills;
    // The stored diagonal of k.
    int nd = 0, idx = 0;
    for (int nn = head(k); nn > 0; nn = S_.next(nn)) {
      ++idx;
      if (S_.key(nn) == k) {
        nd = nn;
        break;
      }
    }
    if (!nd || (idx == 2 && value(nd) == 0.0)) continue;
    if (value(nd) == 0.0) {
      M_.set_second(k, 1);
      delayflag_ = true;
      ++delayed;
    } else if (value(nd) < 0.0) {
      set(0, 0);
    }
  }
  for (int e = 1; e <= neqd_; ++e) {
    M_.set_first(e, 0);
    M_.set_second(e, 0);
  }
  if (trace_)
    TraceLine().text("Q7Veor 80 ").I(8, neqd_).I(8, NEQ_).I(10, MAXLX_).I(4, d_ - 1).I(8, slot(ctl::nest_first))
        .I(8, slot(ctl::nest_rows)).I(8, slot(ctl::nest_cols)).I(8, fills).I(8, -delayed).I(8, -cleared).put(unit_);
}

// A delayed zero-pivot row is released once a sparse neighbour below it in
// the store has been eliminated, or when it has none.
void OrderC::release_zero_pivots() {
  bool all = true;
  for (int p = NEBOT_; p <= NEMID_; ++p) {
    const int e = row_at(p);
    if (M_.second(e) != 1 || W_.first(e) == M_.first(e)) continue;
    bool sparse_seen = false, gone = false;
    const int h = head(e);
    for (int n = S_.next(h); n > 0 && S_.key(h) >= 1; n = S_.next(n)) {
      const int c = S_.key(n);
      if (c >= e) break;
      if (!is_sparse(c)) continue;
      sparse_seen = true;
      if (E_.first(c) > NETOP_) gone = true;
    }
    if (gone || !sparse_seen) {
      M_.set_first(e, 0);
      M_.set_second(e, 0);
    } else {
      all = false;
    }
  }
  if (all) delayflag_ = false;
}

void OrderC::release_factor_levels() {
  factor_blocks([&](const std::vector<int>& traits, const std::vector<int>& factors) {
    bool delayed = false;
    for (int e : factors) delayed = delayed || (is_sparse(e) && M_.second(e) == 1);
    if (!delayed) return;
    for (int e : traits)
      if (E_.first(e) <= NETOP_) return;
    for (int e : factors)
      if (is_sparse(e)) M_.set_second(e, 0);
  });
}

// Absorbs the pivot that stands at NEMID + 1 (NEMID already lowered below
// it) and places its members.
Flow OrderC::absorb_at(int piv) {
  if (velmor::interrupt_poll(static_cast<long long>(W_.first(piv)) * W_.first(piv))) {
    IFAIL_ = velmor::kInterruptedFault;
    return Flow::Fault;
  }
  kk_ = piv;
  M_.set_first(piv, -1);
  const int DEC = 1 + std::max(0, Z_.second(piv));
  if (absorb(NEMID_ + 1, DEC, std::max(P_, 0), NETOP_) != 0) return fault(eqorder::kPivot);
  if (static_cast<long long>(LX_) + NETOP_ > MAXLX_) return fault(eqorder::kNodeStore);
  --NETOP_;
  if (NEMID_ <= NEBOT_ + 1) return Flow::Finish;
  place_followers(piv);
  return Flow::Go;
}

// Inside the nested block the equations of the pivot's slice follow it.
Flow OrderC::nested_chain(int piv, int lower) {
  const int f = slot(ctl::nest_first), Pn = slot(ctl::nest_rows), Q = slot(ctl::nest_cols);
  if (Q < 1 || Pn < 1) return Flow::Go;
  const int slice = std::min(Pn, Q);
  auto level_of = [&](int e) { return Pn > Q ? (e - (f + 1)) / Q + 1 : (e - (f + 1)) % Q + 1; };
  int chain = 0;
  while (nestflag_ && in_nest(piv) && ++chain < slice) {
    const int level = level_of(piv);
    int next = 0;
    for (int p = NEMID_; p >= std::max(lower, NEBOT_); --p) {
      const int e = row_at(p);
      if (in_nest(e) && !follower(e) && level_of(e) == level) {
        next = e;
        break;
      }
    }
    if (!next) {
      if (trace_) TraceLine().text("NESTGP").I(8, level).I(8, chain).put(unit_);
      return Flow::Go;
    }
    // The pivot goes to the top of the active range, so that its own column
    // is not gathered.
    swap_positions(E_, E_.first(next), NEMID_);
    --NEMID_;
    const Flow fl = absorb_at(next);
    if (fl != Flow::Go) return fl;
    piv = next;
  }
  return Flow::Go;
}

// Step 11: the accepted row at p, or the row up to five below it.
Flow OrderC::eliminate(int p, int& lower) {
  int piv = row_at(p);
  if (d_ != 2) {
    const int q = std::max(lower, p - 5);
    if (q < p) piv = five_back(piv, row_at(q));
    lower = q;
  }
  swap_positions(E_, E_.first(piv), NEMID_);
  --NEMID_;
  const Flow fl = absorb_at(piv);
  if (fl != Flow::Go) return fl;
  lower = NEBOT_;
  lowest_ = static_cast<long long>(THRESH_) + 1;
  if (nestflag_) return nested_chain(piv, lower);
  return Flow::Go;
}

Flow OrderC::scan_c() {
  int start = NEMID_;
  for (;;) {
    // A new scan.
    while (NEBOT_ <= NEMID_ && W_.first(row_at(NEBOT_)) >= NETOP_) {
      drop(NEBOT_);
      if (NEBOT_ >= NETOP_) return Flow::Finish;
    }
    if (NEBOT_ > NEMID_) return Flow::Finish;
    long long cnt = 0, lim = 12, sum = 0;
    int lower = NEBOT_;
    start = std::min(start, NEMID_);
    const bool from_top = start == NEMID_;
    if (first_scan_) {
      lowest_ = static_cast<long long>(THRESH_) + 1;
      first_scan_ = false;
    }
    bool taken = false, restart = false;
    int p = start;
    while (p >= std::max(lower, NEBOT_)) {
      const int e = row_at(p);
      if (follower(e)) {
        --p;
        continue;
      }
      if (W_.first(e) >= NETOP_) {
        drop(p);
        start = p;
        restart = true;
        break;
      }
      if (W_.first(e) > G_ || M_.first(e) >= G_ / 2) {
        ++cnt;
        sum += std::min<long long>(W_.first(e), static_cast<long long>(G_) + 8);
        lowest_ = std::min<long long>(lowest_, W_.first(e));
        if (cnt > lim || (cnt == 100 && G_ < THRESH_)) break;
        if (cnt > 150) return Flow::Sweep;
        --p;
        continue;
      }
      lim = cnt + 12;
      const int mid0 = NEMID_;
      const Flow fl = eliminate(p, lower);
      if (fl != Flow::Go) return fl;
      taken = true;
      p = std::min(p, mid0 - 1);
    }
    if (restart) continue;
    // A scan that ended. Only a scan that took no pivot switches mode 2 or
    // raises G; one that took pivots ends the sweep, so that the rows are
    // sorted again instead of accepting the rows that its pivots lengthened.
    if (d_ == 2 && from_top && !taken) {
      d_ = 1;
      if (trace_) TraceLine().text("EOR SKIP ").I(8, NEBOT_).I(8, NEMID_).I(8, 0).put(unit_);
      start = NEMID_;
      continue;
    }
    if (!taken && G_ < THRESH_ && cnt > 10) {
      G_ = clamp_int(std::max<long long>({sum / cnt, static_cast<long long>(G_) + 2, lowest_}));
      start = NEMID_;
      continue;
    }
    return NEMID_ > NEBOT_ + 10 ? Flow::Sweep : Flow::Finish;
  }
}

Flow OrderC::sweeps_c() {
  // Every sweep takes a pivot, drops a row or raises its bounds; the cap
  // only guards against a sweep that could do none of these.
  const long long cap = 8LL * NEQ_ + 1000;
  for (long long sweep = 0; sweep < cap; ++sweep) {
    // 1. Room.
    if (static_cast<long long>(NETOP_) + LX_ > MAXLX_) return Flow::Finish;
    // 2. The nested block ends once none of its rows is active.
    if (nestflag_) {
      bool any = false;
      for (int p = NEBOT_; p <= NEMID_ && !any; ++p) any = in_nest(row_at(p));
      nestflag_ = any;
    }
    // 3, 4. Delayed rows whose reason has gone.
    if (delayflag_) release_zero_pivots();
    release_factor_levels();
    // 5. Groups of identical rows, once.
    if (P_ == -1 && !nestflag_) {
      if (trace_ && NEQ_ > 2000) q7vtme(0, " EOR Setup");
      form_groups();
      if (trace_ && NEQ_ > 20000 && P_ > 0) q7vtme(0, " EOR Groups found");
      if (trace_ && NEQ_ > 20000) q7vtme(0, " EOR Groups done");
    }
    // 6. Bucket counts of the effective lengths.
    for (int k = 1; k <= NETOP_; ++k) W_.set_second(k, 0);
    INN_ = 0;
    minlen_ = NEMID_;
    for (int p = NEBOT_; p <= NEMID_; ++p) {
      const int e = row_at(p);
      const int L = eff_length(e);
      efflen_[static_cast<std::size_t>(e)] = L;
      W_.set_second(L, W_.second(L) + 1);
      if (M_.first(e) == 0) {
        ++INN_;
        minlen_ = std::min(minlen_, L);
      }
    }
    // 7. Every row full: nothing left to order.
    const int full = W_.second(NETOP_);
    if (full == NETOP_ - NEBOT_ + 1) return Flow::Finish;
    if (!place_by_key([&](int e) { return efflen_[static_cast<std::size_t>(e)]; })) {
      if (trace_) TraceLine().text("Q7VEOR ERROR AT 77 ").I(8, sort_end_).I(8, NEBOT_).I(8, NETOP_).put(unit_);
      LX_ = MAXLX_ + 1;
      return fault(eqorder::kPlacement);
    }
    // 8. Full rows to the low end, isolated rows placed at once.
    drop_full_rows(full);
    while (NEMID_ > NEBOT_) {
      const int e = row_at(NEMID_);
      if (W_.first(e) > 1 || Z_.second(e) > 0) break;
      swap_positions(E_, NEMID_, NETOP_);
      --NEMID_;
      --NETOP_;
      --INN_;
    }
    if (NETOP_ < NEBOT_ + 10 || NEMID_ < NEBOT_) return Flow::Finish;
    const int Wn = std::min(INN_ / 2, std::max(200, INN_ / 20));
    const int IN = std::max(NEMID_ - Wn, NEBOT_);
    G_ = W_.first(row_at(NEMID_)) + 1;
    const float root = std::sqrt(0.9f * static_cast<float>(minlen_));
    const long long nint = std::lround(root);
    THRESH_ = clamp_int(std::max<long long>(
        {minlen_ + nint + 1, static_cast<long long>(THRESH_) + 5, W_.first(row_at(IN))}));
    for (int p = NEBOT_; p <= NETOP_; ++p) E_.set_first(row_at(p), p);
    if (trace_)
      TraceLine().text("EOR ").I(7, NEBOT_).I(7, NEMID_).I(7, NETOP_).I(7, G_).I(7, THRESH_).I(7, P_).put(unit_);
    if (G_ > NEMID_ / 3) return Flow::Finish;
    // 9 to 13. The scans.
    const Flow f = scan_c();
    if (f != Flow::Sweep) return f;
  }
  return Flow::Finish;
}

void OrderC::run_c() {
  d_ = code_ % 10;
  c_ = d_ - 1;
  code_now_ = code_;
  term_scan();
  if (!initial_placement()) return;
  const int built = build_rows();
  if (built != 0) {
    fault(eqorder::kBadStore, false);
    return;
  }
  scratch_.reserve(static_cast<std::size_t>(NEQ_));
  efflen_.assign(static_cast<std::size_t>(NEQ_) + 1, 0);
  P_ = (d_ >= 3 && slot(ctl::nest_first) == 0) ? -1 : 0;
  unlink_emptied_columns();
  if (d_ == 4) count_zeros();
  dense_columns(d_ == 5);
  if (d_ == 4) {
    zero_pivot_marks();
  } else {
    factor_delays();
  }

  NEMID_ = top_ - 1;
  NETOP_ = top_;
  if (neqd_ <= slot(ctl::nest_first) && slot(ctl::nest_rows) != slot(ctl::nest_cols)) {
    const int r = setnest();
    if (r == 0) {
      nestflag_ = false;
      if (IFAIL_ != 0) {
        fault(eqorder::kAfterNest);
        return;
      }
      if (nest_failed_) return;
    }
  }
  NETOP_ = NEMID_ = top_;
  THRESH_ = 0;
  // The factor-level step of mode 4 adds nothing to the lists: its
  // factor levels are neither delayed nor linked.
  if (d_ == 4) xfa_.clear();
  sweeps_c();
}

}  // namespace
}  // namespace eqorder

void q7veor(const double* sspval, velmor::Int32Slots ssp, velmor::Int32Slots LNODE, int& LX, const int& MAXLX,
            velmor::Int32Slots IW, velmor::Int32Slots ISZ, velmor::Int32Slots EQPOS, velmor::Int32Slots MARK,
            const int& neqd, const int& NEQ, const int* termeqs, const int& nterms, const int* termstruc,
            const int* struc, const int& lstruc, const int& nstruc, const int& neqhigh, const int* eqhigh,
            const int& code, const int* aiopt28, const bool& trace, const int& unit, int& IFAIL) {
  if (eqorder::unorderable(EQPOS, NEQ, neqd, LX)) {
    IFAIL = eqorder::kAfterNest;
    return;
  }
  eqorder::OrderC c(sspval, ssp, LNODE, LX, MAXLX, IW, ISZ, EQPOS, MARK, neqd, NEQ, termeqs, nterms, termstruc, struc,
                    lstruc, nstruc, neqhigh, eqhigh, code, aiopt28, trace, unit, IFAIL);
  c.run_c();
}
