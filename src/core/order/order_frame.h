// The frame of the minimum-fill orderings: the phases that variants A and B
// share (term scan, initial placement, row lists, nested block, short rows,
// delays, sweeps with their counting sort, drops and candidate scan) on the
// rows held as key runs. Variant B runs it as it stands; variant A replaces
// some of its steps through the virtual hooks, and variant C uses its
// placement, row lists and list routines under sweeps of its own.
#pragma once

#include <algorithm>
#include <limits>
#include <string_view>
#include <vector>

#include "core/base/control_slots.h"
#include "core/base/words.h"
#include "core/linalg/node_view.h"
#include "core/order/row_lists.h"

namespace eqorder {

// Sizes an order cannot be built from: EQPOS becomes the identity order
// and true is returned.
inline bool unorderable(velmor::Int32Slots EQPOS, int NEQ, int neqd, int LX) {
  if (NEQ >= 1 && neqd >= 1 && neqd <= NEQ && LX >= NEQ - neqd) return false;
  const store::Pairs E(EQPOS);
  for (int e = 1; e <= NEQ; ++e) {
    E.set_first(e, e);
    E.set_second(e, e);
  }
  return true;
}

constexpr int kIntMax = std::numeric_limits<int>::max();

inline int clamp_int(long long v) {
  if (v > kIntMax) return kIntMax;
  if (v < -kIntMax) return -kIntMax;
  return static_cast<int>(v);
}

// One term whose direct product has an extended factor-analytic structure
// as its first or last component: equations s+1..s+N, levels n of d
// components each, k of them factors.
struct XfaTerm {
  bool first;  // the structure leads the product (component outer)
  int s, N, d, n, k;
};

enum class Flow { Go, Sweep, Finish, Fault };
// What a pass made of the row it met (OrderB::examine).
enum class Seen { Dropped, Counted, EndPass, Sweep, Qualifies };

class OrderB {
 public:
  OrderB(velmor::Int32Slots ssp, velmor::Int32Slots LNODE, int& LX, int MAXLX, velmor::Int32Slots IW,
         velmor::Int32Slots ISZ, velmor::Int32Slots EQPOS, velmor::Int32Slots MARK, int neqd, int NEQ,
         const int* termeqs, int nterms, const int* termstruc, const int* struc, int lstruc, int nstruc,
         int neqhigh, const int* eqhigh, int code, const int* slots, bool trace, int unit, int& IFAIL)
      : S_(ssp), L_(LNODE), W_(IW),
        Z_(ISZ), E_(EQPOS), M_(MARK), LX_(LX), MAXLX_(MAXLX), neqd_(neqd), NEQ_(NEQ), termeqs_(termeqs),
        nterms_(nterms), termstruc_(termstruc), struc_(struc), lstruc_(lstruc), nstruc_(nstruc),
        neqhigh_(neqhigh), eqhigh_(eqhigh), code_(code), slots_(slots), trace_(trace), unit_(unit),
        IFAIL_(IFAIL), nodes_{LX} {}

  virtual ~OrderB() = default;
  void run();
  // After a run: the first position above the equations eliminated last,
  // and the last position of the rows with off-diagonal entries.
  int low_end() const { return NEBOT_; }
  int top() const { return top_; }

 protected:
  // Arrays.
  const store::Nodes S_;  // the store's pairs (read only)
  const RowNodes L_;
  const store::Pairs W_, Z_, E_, M_;
  int& LX_;
  const int MAXLX_;
  const int neqd_, NEQ_;
  const int* termeqs_;
  const int nterms_;
  const int* termstruc_;
  const int* struc_;
  const int lstruc_, nstruc_;
  const int neqhigh_;
  const int* eqhigh_;
  const int code_;
  const int* slots_;  // control slots 28..39
  const bool trace_;
  const int unit_;
  int& IFAIL_;

  // State of the elimination.
  int c_ = 0;          // flavour: (code mod 10) - 1
  int code_now_ = 0;   // the code in force (2 may turn into 1)
  int top_ = 0;
  int NEBOT_ = 0, NEMID_ = 0, NETOP_ = 0;
  int P_ = 0;          // parked followers (-1: groups still to be formed)
  int G_ = 0, THRESH_ = 1, A_ = 1, LIM_ = 0, INN_ = 0, minlen_ = 0;
  bool groupsfirst_ = false;
  bool nestflag_ = false;
  bool nest_failed_ = false;
  int freehead_ = 0;
  int kk_ = 0;         // the last pivot, for the fault lines
  int sort_end_ = 0;   // where a counting sort that did not close ended
  int pivots_ = 0;
  long long cnts_[6] = {0, 0, 0, 0, 0, 0};
  long long m_ = std::numeric_limits<int>::max();  // least counted length
  int q_ = 0;          // five-back mark
  int SL_ = 0;         // search mark
  std::vector<XfaTerm> xfa_;
  std::size_t xfa_cap_ = 10;  // terms with such a structure that are kept
  int rows_emptied_ = 0, rows_single_ = 0;  // rows of the store emptied, with only a diagonal
  int xfa_linked_ = 0;  // followers linked by the delays
  std::vector<int> scratch_;
  // The rows as key runs once the lists are built, the nodes they stand
  // for, and the work lists of an absorption.
  eqorder::KeyRows rows_;
  eqorder::NodeCount nodes_;
  std::vector<int> gcols_, gwts_, out_, open_eqs_;
  std::vector<int> placed_;  // the rows that place_by_key moves

  // AIOPT slot k, k = ctl::nest_first .. 39.
  int slot(int k) const { return slots_ ? slots_[k - ctl::nest_first] : 0; }
  bool tracing19() const { return unit_ == kTraceChannel; }
  int row_at(int p) const { return E_.second(p); }
  bool is_eq(int e) const { return e >= 1 && e <= NEQ_; }
  bool is_sparse(int e) const { return e > neqd_ && e <= NEQ_; }
  bool active_pos(int p) const { return p >= NEBOT_ && p <= NEMID_; }
  bool follower(int e) const { return Z_.second(e) < 0; }
  int head(int e) const { return e - neqd_; }

  // Phases.
  bool term_scan();
  bool initial_placement();
  int build_rows();
  void short_rows();
  void xfa_delays();
  void sweeps();
  Flow sweep_once();
  void release_xfa();
  void form_groups();
  Flow recount_and_sort();

  // Internal routines.
  int setnest();
  bool nest_absorb(int e);
  void absorb_slice(int level, int mx, int mn, int f, int Q, bool firstmajor, int lo, int hi);
  void grpfac(int start, int n, int stride);
  void drop(int k);
  void drop_full_rows(int full);
  virtual Flow scan();
  int cost(int t) const;
  int cached_cost(int t);
  int fresh_cost(int t);
  int cost_search();
  int five_back(int e, int f) const;
  Flow take(int r, bool counted);
  Flow after_absorption();
  void place_followers(int r);
  Seen examine(int p, int e, long long& n, long long& exlim, long long& sum);
  Flow abort_seven(std::string_view label);
  virtual Flow fault(int amount, bool lines = true);
  void finish();
  bool lists_agree(int r, int s, bool skip_diagonals) const;
  void drop_follower_nodes(int e);
  bool load_rows();
  int absorb(int q, int DEC, int parked, int NETOP);
  int merge_row(int h, int K, int& rowlen);
  void drop_row(int q, int DEC);
  // Places the active rows by key, the least keys at the top (positions
  // NEMID downwards), with a counting sort over keys 1..NETOP. False when
  // the counts do not fill the range NEBOT..NEMID.
  template <class Key>
  bool place_by_key(Key key_of);

  // The steps that variant A does its own way.
  // Step 4: the length of row e recounted from its list (old: its length).
  virtual int recount_row(int e, int old);
  // Step 4: the sort key of a group leader e.
  virtual int leader_key(int e) const { return std::max(2, W_.first(e) - Z_.second(e)); }
  // Step 4: leaders with many followers may be taken in a groups-first pass.
  virtual bool groups_first_pass() const { return true; }
  // Step 8: the length bound G and the sweep threshold from the window
  // lower end IN.
  virtual void set_bounds(int IN);
  // Step 9: whether the candidate scan follows a density stop that
  // released no delayed row.
  virtual bool scan_after_density_stop() const { return groupsfirst_ || NETOP_ / 3 >= G_ || P_ != 0; }
  // Step 3: a follower for position pos was found at position up above
  // NEMID.
  virtual void follower_from_above(int /*pos*/, int /*up*/) {}
  // An absorption chooses a neighbour hint (steps 8 to 10 of the absorption).
  bool hint_ = true;
};

template <class Key>
bool OrderB::place_by_key(Key key_of) {
  // The block of key k starts below the blocks of smaller keys.
  int cur = NEMID_;
  for (int k = 1; k <= NETOP_; ++k) {
    const int cnt = W_.second(k);
    W_.set_second(k, cur);
    cur -= cnt;
  }
  if (cur != NEBOT_ - 1) {
    sort_end_ = cur;
    return false;
  }
  // The rows are listed before their new positions are written, so that
  // each goes straight to its place.
  placed_.clear();
  for (int p = NEMID_; p >= NEBOT_; --p) {
    const int e = row_at(p);
    const int key = key_of(e);
    const int np = W_.second(key);
    W_.set_second(key, np - 1);
    E_.set_first(e, np);
    placed_.push_back(e);
  }
  for (const int e : placed_) E_.set_second(E_.first(e), e);
  return true;
}

}  // namespace eqorder
