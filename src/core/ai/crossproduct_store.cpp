// The cross-product store: adding a scaled vector into one list, moving
// lists to the scratch file TEMPWV when the store runs short, merging the
// moved lists with what was added to them since, and a debug print.
// Routines: q7vwvv, q7vwvt, q7vwvw, q7vwvd.
#include "core/ai/crossproduct_store.h"

#include <climits>
#include <cmath>
#include <cstdint>

#include "core/ai/spill_file.h"
#include "core/base/interrupt.h"
#include "core/base/fault_codes.h"
#include "core/base/messages.h"
#include "core/linalg/node_view.h"

namespace {

using store::Pairs;
using wv::i64;
using wv::Nodes;

using wv::kNegligible;
// The largest record number a head key can hold.
constexpr i64 kMaxRecord = INT_MAX;

bool tracing() { return q7vchan_on(kTraceChannel); }

int raise(int& ifault, int code) { return q7vflt(ifault, code); }
// The same for routines that return a node: 0 after the fault.
i64 fail_node(int& ifault, int code = wv::kStoreFault) {
  q7vflt(ifault, code);
  return 0;
}

// Node k's fields on a trace line.
TraceLine& node_fields(TraceLine& t, const Nodes& nd, i64 k) {
  return t.I(12, nd.key(k)).I(12, nd.next(k)).G(14, 6, nd.value(k));
}

// A new node for list `list`: the head of the free chain while the chain
// has more than its last node, else the next never-used node. 0 after a
// fault (a broken chain, or no node left below MAXLX).
i64 take_node(const Nodes& nd, i64& LX, i64& IFREE, i64& NFREE, i64 MAXLX, int list, bool before,
              int& ifault) {
  if (IFREE < 1 || IFREE > MAXLX) return fail_node(ifault);
  const i64 nx = nd.next(IFREE);
  if (nx != 0) {
    if (nx < 1 || nx > MAXLX) return fail_node(ifault);
    const i64 n = IFREE;
    IFREE = nx;
    NFREE -= 1;
    return n;
  }
  if (NFREE > 0) {
    // The count disagrees with the chain: repaired, not a fault.
    if (tracing()) {
      TraceLine t;
      t.text(before ? " STOP: Q7VWVV IB" : " STOP: Q7VWVV IA").I(10, list).I(12, NFREE).I(12, IFREE);
      node_fields(t, nd, IFREE).put(kTraceChannel);
    }
    NFREE = 0;
  }
  if (LX >= MAXLX) return fail_node(ifault);
  LX += 1;
  return LX;
}

// The state of one q7vwvt call, which its writer q7vwvw shares.
struct Spill {
  Nodes nd;
  i64& LX;
  i64& IFREE;
  i64& NFREE;
  const i64 MAXLX;
  const int NWV, neqd, NEQ;
  const Pairs order;
  const int mode;
  int& records;
  double* sv;
  std::int32_t* si;
  double* rv;
  std::int32_t* ri;
  const Pairs inv;
  const i64 NN;
  int& ifault;
  i64 fill = 0;  // entries of the spill buffer in use

  // Entry fill + 1 of the spill buffer; false (fault 105) when it is full.
  bool put(i64 index, double value) {
    if (fill >= NN) return !raise(ifault, wv::kReadBackFault);
    si[fill] = std::int32_t(index);
    sv[fill] = value;
    ++fill;
    return true;
  }
  // Head h of a list moved to entry s of record `record`, its last entry at
  // fill; false (fault 6) when the record number passes the 32-bit key.
  bool mark(i64 h, i64 record, i64 s) {
    if (record > kMaxRecord) return !raise(ifault, fault::kShortOfSpace);
    nd.set(h, -record, 0, wv::spill_head_value(s, fill - s + 1));
    return true;
  }
  // Whether head h holds a list moved to entry p of record r.
  bool holds(i64 h, i64 r, i64 p) const {
    return nd.key(h) == -r && wv::spill_position(nd.value(h)) == p;
  }
};

// Writes the spill buffer as record c + 1 (c raised by one), with a
// terminator after its last entry when it is not full; the buffer is then
// empty. Returns 1 after a fault.
int q7vwvw(Spill& sp, i64& c) {
  if (sp.fill < sp.NN) {
    sp.si[sp.fill] = 0;
    sp.sv[sp.fill] = 0.0;
  }
  if (c + 1 > kMaxRecord) return raise(sp.ifault, fault::kShortOfSpace);
  c += 1;
  if (!wv::tempwv().write_record(c, sp.sv, sp.si)) return raise(sp.ifault, wv::kReadBackFault);
  sp.fill = 0;
  // A record is slow file work: the user may stop the fit after each one.
  if (velmor::interrupt_poll(velmor::kInterruptWork)) return raise(sp.ifault, velmor::kInterruptedFault);
  return 0;
}

// The record count written through the counter of the spill pass.
int write_buffer(Spill& sp) {
  i64 c = sp.records;
  const int rc = q7vwvw(sp, c);
  sp.records = int(c);
  return rc;
}

// The note on a singular equation whose list is moved all the same.
void singular_note(const Spill& sp, i64 k) {
  if (!tracing()) return;
  const i64 e = sp.mode == 0 ? k : sp.order.second(k);
  if (e < 1 || e > sp.NEQ || sp.order.first(e) >= 0) return;
  TraceLine().text("Sing WV ").I(3, sp.mode).I(10, k).I(10, sp.order.first(e)).put(kTraceChannel);
}

// Moves list k (whole in memory, two nodes or more) into the spill buffer
// and gives its nodes below the head back to the free chain. Returns 1
// after a fault.
int move_list(Spill& sp, i64 k) {
  const Nodes& nd = sp.nd;
  singular_note(sp, k);
  const i64 s = sp.fill + 1;
  if (!sp.put(-k, nd.key(k) == 1 ? nd.value(k) : 0.0)) return 1;
  i64 nodes = 0, last = 0;
  int prev = 0;
  for (i64 c = k; c != 0; c = nd.next(c)) {
    if (c < 1 || c > sp.MAXLX) return raise(sp.ifault, wv::kStoreFault);
    const int key = nd.key(c);
    if (key <= prev || key > sp.NWV) return raise(sp.ifault, wv::kStoreFault);
    prev = key;
    ++nodes;
    last = c;
    if (c != k || key != 1) {
      if (std::fabs(nd.value(c)) > kNegligible && !sp.put(key, nd.value(c))) return 1;
    }
  }
  nd.set_next(last, sp.IFREE);
  sp.IFREE = nd.next(k);
  sp.NFREE += nodes - 1;
  return sp.mark(k, i64(sp.records) + 1, s) ? 0 : 1;
}

// Moves lists from NEQ down while the store is short. Returns 1 after a
// fault; reached tells whether more than 10 NWV nodes were freed.
int spill_pass(Spill& sp, bool& reached) {
  reached = false;
  sp.fill = 0;
  for (i64 k = sp.NEQ; k > sp.neqd; --k) {
    if (sp.nd.key(k) <= 0 || sp.nd.next(k) <= 0) continue;
    if (move_list(sp, k) != 0) return 1;
    if (sp.fill + sp.NWV > sp.NN) {
      if (write_buffer(sp) != 0) return 1;
      if (sp.NFREE > 10 * i64(sp.NWV)) {
        reached = true;
        return 0;
      }
    }
  }
  if (tracing()) {
    TraceLine t;
    t.text("In WVT: WVXP too big").I(8, sp.fill).text(" + ").I(6, sp.NWV).text(" > ").I(6, sp.NN);
    t.I(12, sp.NFREE).I(10, sp.records).I(8, sp.neqd).I(10, sp.NEQ).I(6, sp.NWV).I(3, sp.mode);
    t.put(kTraceChannel);
  }
  return 0;
}

// Entries of the strictly ascending run of indices from entry p + 1, with
// the marker at p counted: the size of a list whose head count is wrong.
i64 run_length(const Spill& sp, i64 p) {
  i64 q = p + 1;
  std::int32_t prev = 1;
  while (q <= sp.NN && sp.ri[q - 1] > prev) prev = sp.ri[q++ - 1];
  return q - p;
}

// The head of the list whose marker is at entry p of record r; 0 after a
// fault. count_known tells whether the head's count belongs to this copy.
i64 find_head(Spill& sp, i64 r, i64 p, bool& count_known) {
  const i64 k = -i64(sp.ri[p - 1]);
  count_known = true;
  if (k < 2 || k > sp.NEQ) {
    if (tracing()) {
      TraceLine().text("WVT BUFF errA ").I(8, p).I(8, sp.fill).I(10, k).I(10, r).I(10, sp.records).put(kTraceChannel);
      TraceLine t;
      t.I(10, sp.NEQ);
      for (i64 q = p; q <= sp.NN && q < p + 6; ++q) t.I(10, sp.ri[q - 1]);
      t.put(kTraceChannel);
    }
    return fail_node(sp.ifault, wv::kReadBackFault);
  }
  if (sp.holds(k, r, p)) return k;
  const i64 h2 = sp.inv.second(k);
  const bool valid = h2 >= 1 && h2 <= sp.NEQ;
  if (valid && sp.holds(h2, r, p)) return h2;
  if (tracing()) {
    TraceLine t;
    t.text("WVT BUFF errB").I(10, r).I(8, p).I(8, sp.fill).I(10, k).I(10, h2);
    node_fields(t, sp.nd, k);
    if (valid) node_fields(t, sp.nd, h2);
    t.put(kTraceChannel);
    for (i64 i = 1; i <= sp.NEQ; ++i) {
      if (sp.nd.key(i) != i) continue;
      TraceLine u;
      u.text("WVTerr ").I(10, i);
      node_fields(u, sp.nd, i).put(kTraceChannel);
    }
  }
  if (!valid || sp.nd.next(h2) != -1) return fail_node(sp.ifault, wv::kReadBackFault);
  // A consumed list whose head names another copy: its size comes from the
  // record.
  count_known = false;
  return h2;
}

// Copies the n entries of the list at entry p of the read-back buffer into
// the spill buffer, merged with the continuation chain of head h, whose
// nodes go back to the free chain. Returns 1 after a fault.
int merge_list(Spill& sp, i64 p, i64 n, i64 h) {
  const Nodes& nd = sp.nd;
  const i64 s = sp.fill + 1;
  const i64 first = nd.next(h);
  i64 c = first, last = 0, taken = 0, j = 0;
  int prev_chain = 0, prev_rec = 1;
  while (j < n || c > 0) {
    std::int32_t ir = INT_MAX, ic = INT_MAX;
    if (j < n) {
      ir = j == 0 ? 1 : sp.ri[p - 1 + j];
      if (j > 0 && (ir <= prev_rec || ir > sp.NWV)) return raise(sp.ifault, wv::kReadBackFault);
    }
    if (c > 0) {
      ic = nd.key(c);
      if (c > sp.MAXLX || ic <= prev_chain || ic > sp.NWV) return raise(sp.ifault, wv::kStoreFault);
    }
    double v = 0.0;
    const std::int32_t idx = ir <= ic ? ir : ic;
    if (ir <= ic) {
      v = sp.rv[p - 1 + j];
      prev_rec = ir;
      ++j;
    }
    if (ic <= ir) {
      v += nd.value(c);
      prev_chain = ic;
      last = c;
      ++taken;
      c = nd.next(c);
      if (c < 0) return raise(sp.ifault, wv::kStoreFault);
    }
    if (!sp.put(idx, v)) return 1;
  }
  sp.si[s - 1] = std::int32_t(-h);
  if (taken > 0) {
    nd.set_next(last, sp.IFREE);
    sp.IFREE = first;
    sp.NFREE += taken;
  }
  nd.set_next(h, 0);
  return 0;
}

// Rewrites every moved list once, merged with its continuation chain, and
// drops the consumed ones. Returns 1 after a fault.
int merge_pass(Spill& sp) {
  if (sp.fill > 0 && write_buffer(sp) != 0) return 1;
  const i64 R0 = sp.records;
  for (i64 j = 1; j <= sp.NEQ; ++j) {
    const i64 e = sp.order.second(j);
    if (e < 1 || e > sp.NEQ) return raise(sp.ifault, wv::kReadBackFault);
    sp.inv.set_second(e, j);
  }
  sp.fill = 0;
  i64 w = R0, u = 0;
  for (i64 r = 1; r <= R0; ++r) {
    if (!wv::tempwv().read_record(r, sp.rv, sp.ri)) return raise(sp.ifault, wv::kReadBackFault);
    if (u == 0) u = r;
    i64 p = 1;
    while (p <= sp.NN && sp.ri[p - 1] != 0) {
      bool count_known = true;
      const i64 h = find_head(sp, r, p, count_known);
      if (h == 0) return 1;
      i64 n = count_known ? wv::spill_count(sp.nd.value(h)) : run_length(sp, p);
      if (n < 1 || n > sp.NWV || n > sp.NN - p + 1 || (p + n <= sp.NN && sp.ri[p + n - 1] > 0)) {
        if (tracing()) {
          TraceLine t;
          t.text("Q7VWVT NV").I(8, n).I(10, r).I(8, p).I(10, h);
          node_fields(t, sp.nd, h).I(10, sp.ri[p - 1]).I(10, p < sp.NN ? sp.ri[p] : 0).put(kTraceChannel);
        }
        n = run_length(sp, p);
      }
      if (sp.nd.next(h) == -1) {
        p += n;
        continue;
      }
      const i64 s = sp.fill + 1;
      if (merge_list(sp, p, n, h) != 0 || !sp.mark(h, w + 1, s)) return 1;
      p += n;
      if (sp.fill + sp.NWV > sp.NN) {
        if (q7vwvw(sp, w) != 0) return 1;
        if (sp.records < w) sp.records = int(w);
        if (u > 0) {
          // The next buffer goes to the first slot already read.
          w = u - 1;
          u += 1;
          if (u > r) u = 0;
        } else {
          w = sp.records;
        }
      }
    }
  }
  if (sp.fill > 0) {
    if (q7vwvw(sp, w) != 0) return 1;
    if (sp.records < w) sp.records = int(w);
  } else if (w < R0) {
    // The slot chosen for the next buffer, which stays empty.
    if (q7vwvw(sp, w) != 0) return 1;
  }
  // Slots read and not rewritten are emptied, so that no old copy of a list
  // survives in them.
  if (u > 0) {
    for (i64 q = u; q <= R0; ++q) {
      i64 c = q - 1;
      sp.fill = 0;
      if (q7vwvw(sp, c) != 0) return 1;
    }
  }
  return 0;
}

// Follows the free chain from IFREE and sets NFREE to its links. Returns 1
// after a fault (a chain outside the store or longer than it).
int count_free_chain(Spill& sp) {
  const Nodes& nd = sp.nd;
  if (sp.IFREE < 1 || sp.IFREE > sp.MAXLX) return raise(sp.ifault, wv::kStoreFault);
  i64 count = 0, c = sp.IFREE;
  while (nd.next(c) > 0) {
    c = nd.next(c);
    if (c > sp.MAXLX || ++count > sp.MAXLX) return raise(sp.ifault, wv::kStoreFault);
  }
  if (count != sp.NFREE) {
    if (tracing()) TraceLine().text("NFREE ERROR").I(12, count).I(12, sp.NFREE).I(12, c).put(kTraceChannel);
    sp.NFREE = count;
  }
  return 0;
}

}  // namespace

int q7vwvt(double* nodes, i64& LX, i64& IFREE, i64& NFREE, const i64& MAXLX, const int& /*list*/,
           const int& NWV, const int& neqd, const int& NEQ, velmor::Int32Slots order, const int& spill_mode,
           int& channel, int& records, double* spill_values, std::int32_t* spill_indices,
           double* read_values, std::int32_t* read_indices, velmor::Int32Slots inverse_order,
           const int& NN, int& ifault) {
  const bool can_spill = NN >= 1 && NN <= wv::kMaxSpillRecordEntries && NWV >= 1 && NWV <= NN;
  if (channel < 0 && can_spill) {
    channel = -channel;
    if (wv::tempwv().open(NN)) {
      records = 0;
      if (tracing()) TraceLine().text("TEMPWV ").I(8, NN).put(kTraceChannel);
    } else {
      channel = 0;
      const std::string text =
          "The scratch file for the cross-products could not be created (" + wv::tempwv().error() + ")";
      q7verror(text, 2);
    }
  }
  if (channel > 0 && can_spill) {
    if (!wv::tempwv().is_open() || wv::tempwv().record_entries() != NN)
      return raise(ifault, wv::kReadBackFault);
    Spill sp{Nodes(nodes), LX, IFREE, NFREE, MAXLX, NWV, neqd, NEQ, Pairs(order), spill_mode, records,
             spill_values, spill_indices, read_values, read_indices, Pairs(inverse_order), NN, ifault};
    if (count_free_chain(sp) != 0) return 1;
    bool reached = false;
    if (spill_pass(sp, reached) != 0) return 1;
    if (!reached && merge_pass(sp) != 0) return 1;
  }
  if (NFREE - LX + MAXLX < NWV) NFREE = -MAXLX;
  return 0;
}

int q7vwvv(double* nodes, i64& LX, i64& IFREE, i64& NFREE, const i64& MAXLX, const int& k, const double& scale,
           const double* v, const int& NWV, const int& neqd, const int& NEQ, velmor::Int32Slots order,
           const int& spill_mode, int& channel, int& records, double* spill_values,
           std::int32_t* spill_indices, double* read_values, std::int32_t* read_indices,
           velmor::Int32Slots inverse_order, const int& NN, const int& trace, int& ifault) {
  if (std::fabs(scale) < kNegligible) return 0;
  const Nodes nd(nodes);
  if (LX > MAXLX - 2 * i64(NWV) && NFREE < NWV) {
    if (q7vwvt(nodes, LX, IFREE, NFREE, MAXLX, k, NWV, neqd, NEQ, order, spill_mode, channel, records,
               spill_values, spill_indices, read_values, read_indices, inverse_order, NN, ifault) != 0)
      return 1;
    if (trace != 0 && tracing()) TraceLine().text("EX Q7VWVT a").I(6, trace).put(kTraceChannel);
    if (NFREE < 0) return 0;
  }
  if (LX > MAXLX || k < 1 || k > MAXLX) {
    if (tracing()) {
      TraceLine t;
      t.text(" STOP: Q7VWVV a ").I(12, LX).I(12, MAXLX).I(12, NFREE).I(12, IFREE).I(10, k);
      if (k >= 1 && k <= MAXLX) node_fields(t, nd, k);
      t.put(kTraceChannel);
    }
    return raise(ifault, wv::kStoreFault);
  }
  i64 c = k;
  for (int i = 1; i <= NWV; ++i) {
    const double e = v[i - 1] * scale;
    if (std::fabs(e) <= kNegligible) continue;
    for (;;) {
      if (c < 1 || c > MAXLX) {
        if (tracing()) {
          TraceLine t;
          t.text(" STOP: Q7VWVV b").I(10, k).I(6, i).I(12, NFREE).I(12, IFREE);
          if (IFREE >= 1 && IFREE <= MAXLX) node_fields(t, nd, IFREE);
          t.I(12, c).I(12, MAXLX);
          node_fields(t, nd, k).put(kTraceChannel);
        }
        return raise(ifault, wv::kStoreFault);
      }
      const int key = nd.key(c);
      if (key == 0) {
        nd.set_key(c, i);
        nd.set_value(c, e);
        break;
      }
      if (key == i) {
        nd.add_value(c, e);
        break;
      }
      if (key > i) {
        // The node's content moves to a new node behind it, so that the
        // head of a list never moves.
        const i64 n = take_node(nd, LX, IFREE, NFREE, MAXLX, k, true, ifault);
        if (n == 0) return 1;
        nd.copy(n, c);
        nd.set(c, i, n, e);
        break;
      }
      const i64 nx = nd.next(c);
      if (nx != 0) {
        c = nx;
        continue;
      }
      const i64 n = take_node(nd, LX, IFREE, NFREE, MAXLX, k, false, ifault);
      if (n == 0) return 1;
      nd.set_next(c, n);
      nd.set(n, i, 0, e);
      c = n;
      break;
    }
  }
  return 0;
}

bool fill_empty_list(double* nodes, i64& LX, i64 IFREE, i64 NFREE, i64 MAXLX, int k, const double* v, int NWV) {
  return fill_empty_list(nodes, LX, IFREE, NFREE, MAXLX, k, v, nullptr, NWV);
}

bool fill_empty_list(double* nodes, i64& LX, i64 IFREE, i64 NFREE, i64 MAXLX, int k, const double* v,
                     const char* marks, int NWV) {
  const Nodes nd(nodes);
  if (NWV < 1 || k < 1 || k > MAXLX || LX > MAXLX - 2 * i64(NWV) || NFREE != 0 || IFREE < 1 || IFREE > MAXLX ||
      nd.next(IFREE) != 0 || nd.key(k) != 0)
    return false;
  i64 c = 0;
  for (int i = 1; i <= NWV; ++i) {
    const double e = v[i - 1];
    if (marks ? marks[i - 1] == 0 : std::fabs(e) <= kNegligible) continue;
    if (c == 0) {
      c = k;
      nd.set(c, i, 0, e);
      continue;
    }
    const i64 n = ++LX;
    nd.set_next(c, n);
    nd.set(n, i, 0, e);
    c = n;
  }
  return true;
}

void q7vwvd(const double* nodes, const int& first, const int& last, const int& unit) {
  if (!q7vchan_on(unit)) return;
  const Nodes nd(const_cast<double*>(nodes));
  for (i64 k = first; k <= last; ++k) {
    // Walked in pieces of six nodes; keys rise along a list, so a key that
    // does not ends the walk of a broken list.
    i64 c = k;
    long long prev = LLONG_MIN;
    while (c > 0) {
      TraceLine t;
      const bool shown = nd.key(c) > 0;
      t.I(8, k);
      for (int q = 0; q < 6 && c > 0; ++q) {
        const int key = nd.key(c);
        if (key <= prev) {
          c = 0;
          break;
        }
        prev = key;
        t.I(8, key).G(14, 6, nd.value(c));
        c = nd.next(c);
      }
      if (shown) t.put(unit);
    }
  }
}
