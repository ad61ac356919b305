// Minimum-fill ordering, variant A.
// Routine: q7veora.
//
// The frame of variant B (order_frame.h) with its own recount, group keys,
// bounds and density stop, and a candidate scan that weighs a qualifying
// row by the exact fill its elimination would create. The scan runs only
// while group followers are parked above the active range; once none is
// parked the ordering finishes and the rows still active keep the order of
// the last counting sort.

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/base/messages.h"
#include "core/order/order.h"
#include "core/order/order_frame.h"
#include "core/order/row_lists.h"

namespace eqorder {
namespace {

class OrderA : public OrderB {
 public:
  template <class... Args>
  explicit OrderA(Args&&... args) : OrderB(std::forward<Args>(args)...) {
    hint_ = false;
  }

 private:
  int nbcalls_ = 0;  // calls of nextbest, for the traces

  int recount_row(int e, int old) override;
  int leader_key(int e) const override {
    return Z_.first(e) > 0 ? std::max(2, W_.first(e) - Z_.second(e)) : W_.first(e);
  }
  bool groups_first_pass() const override { return false; }
  void set_bounds(int IN) override;
  bool scan_after_density_stop() const override { return G_ <= NEMID_ / 3; }
  void follower_from_above(int pos, int up) override;
  // Every abnormal exit ends with 7, whatever an inner routine has set.
  Flow fault(int, bool = true) override { return abort_seven("EQABORT,NEBOT,IN,INN,NEMID,KK, IW(1:2,KK),ISZ(1:2,KK)"); }
  Flow scan() override;
  int countrow(int e);
  int nextbest();
  bool no_follower_parked();
};

// The length of row e: 1, plus 1 for each key from its third on and the
// weight of those at positions NEBOT..NETOP; keys placed above NETOP are
// not counted.
int OrderA::recount_row(int e, int old) {
  const int h = head(e);
  if (rows_.first(h) <= 0) {
    if (tracing19() && old > NETOP_ + 10)
      TraceLine().text("Length of row").I(8, e).text(" adjusted:").I(8, old).I(8, NETOP_).put(kTraceChannel);
    return NETOP_;
  }
  long long count = 1, weights = 0;
  const int* k = rows_.keys(h);
  const int n = rows_.size(h);
  const bool channel = q7vchan_on(kTraceChannel);
  for (int i = 2; i < n; ++i) {
    const int c = k[i];
    const int p = is_eq(c) ? E_.first(c) : 0;
    if (p > NETOP_) {
      if (channel)
        TraceLine().text(" Row ").text(std::to_string(e)).text(" already done").I(8, c).I(8, p).put(kTraceChannel);
      continue;
    }
    ++count;
    if (p >= NEBOT_) weights += Z_.second(c) > 0 ? Z_.second(c) : (Z_.second(c) < 0 ? 1 : 0);
  }
  if (tracing19()) {
    TraceLine().text(" Row").I(8, e).text(" adjusted:").I(8, old).I(8, clamp_int(count)).I(8, clamp_int(weights))
        .I(8, NETOP_).put(kTraceChannel);
    if (count + weights > NETOP_) {
      TraceLine t;
      int on = 0;
      for (int i = 2; i < n; ++i) {
        t.I(8, k[i]);
        if (++on == 10) {
          t.put(kTraceChannel);
          on = 0;
        }
      }
      if (on > 0) t.put(kTraceChannel);
    }
  }
  return clamp_int(std::min<long long>(count + weights, NETOP_));
}

// G one above the length of the row at the top of the active range; the
// cached fill counts of the range are cleared.
void OrderA::set_bounds(int IN) {
  G_ = W_.first(row_at(NEMID_)) + 1;
  const float root = std::sqrt(0.9f * static_cast<float>(minlen_));
  const long long nint = std::lround(root);
  THRESH_ = clamp_int(std::max<long long>(
      {minlen_ + nint + 1, static_cast<long long>(THRESH_) + 5, W_.first(row_at(IN))}));
  for (int p = NEBOT_; p <= NETOP_; ++p) {
    const int e = row_at(p);
    E_.set_first(e, p);
    W_.set_second(e, 0);
  }
  if (trace_)
    TraceLine().text("EOR ").I(7, NEBOT_).I(7, NEMID_).I(7, NETOP_).I(7, G_).I(7, THRESH_).I(7, P_).I(9, nbcalls_)
        .I(9, A_).put(unit_);
}

void OrderA::follower_from_above(int pos, int up) {
  const int r = row_at(up);
  TraceLine().text("SWAP").I(8, pos).I(8, up).I(8, Z_.first(r)).I(8, Z_.second(r)).I(8, NEMID_).I(8, NETOP_)
      .put(kTraceChannel);
}

// The fill count of row e: over its sparse keys c from the third on, the
// keys of e from the second up to the one before c that row c (read from
// its second key) lacks; a row c of one node gives its length instead. The
// keys of e are copied into IW(2,1..n) on the way.
int OrderA::countrow(int e) {
  const int h = head(e);
  const int n = rows_.size(h);
  if (n == 0) return 0;
  const int* ke = rows_.keys(h);
  for (int i = 0; i < n && i < NEQ_; ++i) W_.set_second(i + 1, ke[i]);
  long long count = 0;
  for (int j = 1; j < n; ++j) {
    const int c = ke[j];
    if (c <= neqd_ || c == e || c > NEQ_) continue;
    const int hc = head(c);
    const int nc = rows_.size(hc);
    if (nc <= 1) {
      count = W_.first(c);
      continue;
    }
    const int* kc = rows_.keys(hc);
    int i2 = 1;
    if (kc[1] < 0) {
      for (int i = 1; i < j; ++i) {
        const int k = ke[i];
        while (i2 < nc && -kc[i2] < k) ++i2;
        if (i2 >= nc) {
          count += j - i;
          break;
        }
        if (-kc[i2] == k) ++count;
      }
    } else {
      for (int i = 1; i < j; ++i) {
        const int k = ke[i];
        while (i2 < nc && kc[i2] < k) ++i2;
        if (i2 >= nc || kc[i2] > k) ++count;
      }
    }
  }
  return clamp_int(count);
}

// The position of the next pivot: the least fill count within a bounded
// window searched from the top of the active range.
int OrderA::nextbest() {
  int ties = 1;
  int window = (SL_ - NEBOT_) / 20;
  auto cost = [&](int t) { return W_.second(t); };
  auto count = [&](int t) {
    const int c = countrow(t);
    W_.set_second(t, c);
    return c;
  };
  auto result = [&](int r) {
    const int c = W_.second(row_at(r));
    if (c > 0) A_ = c;
    return r;
  };
  int best = row_at(NEMID_);
  // The second stage: every candidate counted afresh.
  auto second = [&](int v, bool lower) {
    for (;; lower = true) {
      if (lower) {
        --window;
        --v;
        SL_ = v;
        if (window <= 1 || v <= NEMID_ / 5 + NEBOT_) return result(E_.first(best));
      }
      if (v < NEBOT_) return result(E_.first(best));
      const int cur = row_at(v);
      if (follower(cur)) {
        W_.set_second(cur, clamp_int(static_cast<long long>(W_.first(cur)) * W_.first(cur)));
        continue;
      }
      const int cc = count(cur);
      if (cc == 0) {
        if (best != cur) A_ = std::min(A_, cost(best));
        return result(v);
      }
      if (cc <= A_) return result(v);
      if (cur == best || cc > cost(best)) continue;
      if (cc < cost(best)) {
        best = cur;
        ties = (ties + 1) / 2;
        continue;
      }
      if (W_.first(cur) < W_.first(best)) best = cur;
      if (++ties > 10) return result(E_.first(best));
    }
  };

  if (SL_ >= NEMID_) {
    const int cb = count(best);
    if (cb <= A_) {
      A_ = cb;
      return NEMID_;
    }
    window = 10;
    return second(NEMID_, true);
  }
  // The first stage: the rows above SL, cached counts reused.
  int cur = best, v = NEMID_;
  if (cost(cur) == 0) count(cur);
  for (;;) {
    if (cost(cur) <= A_) return result(v);
    --v;
    if (v <= SL_ || v < NEBOT_) return second(std::max(SL_, NEBOT_), false);
    cur = row_at(v);
    if (cost(cur) == 0) count(cur);
    if (cost(cur) < cost(best)) {
      best = cur;
      ties = (ties + 1) / 2;
    } else if (cost(cur) == cost(best)) {
      if (W_.first(cur) < W_.first(best)) best = cur;
      if (++ties >= 10) return result(E_.first(best));
    }
  }
}

// The head of a pass: NEMID no higher than NETOP, and true when no
// follower is parked above it.
bool OrderA::no_follower_parked() {
  if (NEMID_ > NETOP_) NEMID_ = NETOP_;
  return NEMID_ >= NETOP_;
}

Flow OrderA::scan() {
  int start = NEMID_;
new_pass:
  while (NEBOT_ <= NEMID_ && W_.first(row_at(NEBOT_)) >= NETOP_) {
    drop(NEBOT_);
    if (NEBOT_ >= NETOP_) return Flow::Finish;
  }
  if (no_follower_parked() || NEBOT_ > NEMID_) return Flow::Finish;
  {
    long long n = 0, exlim = 12, sum = 0;
    q_ = NEBOT_;
    int p = std::min(start, NEMID_);
    SL_ = p;
    int T = p;
    while (p >= NEBOT_) {
      const int e = row_at(p);
      if (follower(e)) {
        --p;
        continue;
      }
      const Seen seen = examine(p, e, n, exlim, sum);
      if (seen == Seen::Dropped) {
        start = std::min(p, NEMID_);
        goto new_pass;
      }
      if (seen == Seen::EndPass) break;
      if (seen == Seen::Sweep) return Flow::Sweep;
      if (seen == Seen::Counted) {
        --p;
        continue;
      }
      int r;
      if (code_now_ == 2) {
        r = e;
      } else if (W_.first(e) < G_) {
        r = e;
      } else if (W_.first(e) == G_ && W_.first(e) > std::min({neqd_ + 10, 40, THRESH_})) {
        q_ = std::max(q_, p - 5);
        r = p <= q_ ? e : five_back(e, row_at(q_));
      } else {
        r = row_at(nextbest());
        ++nbcalls_;
      }
      const int top0 = NETOP_, mid0 = NEMID_;
      const Flow f = take(r, true);
      if (f != Flow::Go) return f;
      // The pass resumes through its head at the position of the row.
      if (no_follower_parked()) return Flow::Finish;
      if (NETOP_ == top0 && NEMID_ == mid0) --p;  // nothing taken: move on
      p = std::min(p, NEMID_);
      T = p;
    }

    // End of a pass.
    if (code_now_ == 2 && T == NEMID_) {
      code_now_ = 1;
      if (trace_) TraceLine().text("EOR SKIP ").I(8, NEMID_).put(unit_);
      start = NEMID_;
      goto new_pass;
    }
    const long long a = n > 1 ? sum / n : sum;
    if (trace_)
      TraceLine().text("Eor ").I(7, n).I(7, NEMID_).I(7, a).I(7, G_).I(7, THRESH_).I(7, m_).I(9, nbcalls_).I(9, A_)
          .put(unit_);
    if (THRESH_ < m_) return Flow::Sweep;
    if (G_ < THRESH_ && n > 10) {
      G_ = clamp_int(std::max<long long>({m_, 2 * a - m_, static_cast<long long>(G_) + G_ / 20 + 2}));
      start = NEMID_;
      goto new_pass;
    }
    if (NEBOT_ + 10 < NEMID_) return Flow::Sweep;
    return Flow::Finish;
  }
}

}  // namespace
}  // namespace eqorder

void q7veora(const void* /*sspval*/, velmor::Int32Slots ssp, velmor::Int32Slots LNODE, int& LX, const int& MAXLX,
             velmor::Int32Slots IW, velmor::Int32Slots ISZ, velmor::Int32Slots EQPOS, velmor::Int32Slots MARK,
             const int& neqd, const int& NEQ, const int* termeqs, const int& nterms, const int* termstruc,
             const int* struc, const int& lstruc, const int& nstruc, const int& neqhigh, const int* eqhigh,
             const int& code, const int* aiopt28, const bool& trace, const int& unit, int& IFAIL) {
  if (eqorder::unorderable(EQPOS, NEQ, neqd, LX)) {
    IFAIL = eqorder::kAfterNest;
    return;
  }
  eqorder::OrderA a(ssp, LNODE, LX, MAXLX, IW, ISZ, EQPOS, MARK, neqd, NEQ, termeqs, nterms, termstruc, struc, lstruc,
                    nstruc, neqhigh, eqhigh, code, aiopt28, trace, unit, IFAIL);
  a.run();
}
