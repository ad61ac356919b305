// Scores of the variance parameters of the residual structures.
// Routines: q7vscr.
#include "core/ai/r_scores.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>
#include <vector>

#include "core/ai/compensated.h"
#include "core/ai/g_scores.h"
#include "core/ai/score_kernels.h"
#include "core/base/fault_codes.h"
#include "core/base/messages.h"
#include "core/base/packed_index.h"
#include "core/base/struc_records.h"
#include "core/base/zeroed_array.h"
#include "core/mme/data_part.h"
#include "core/mme/pattern_sums.h"

namespace {

using i64 = std::int64_t;
using scores::InverseRows;

constexpr int kNoRoom = fault::kRestructure;
constexpr int kZeroVariance = fault::kZeroResidualVariance;

using Design = psums::RecordRows;

// Room of its own: the marks and lists of equations, the flags of the
// weighted row, and the rows that q7vxxr and the sandwich take.
// The rows sized by the records and the structures' dimensions are zero
// pages until touched: a section without structure rows leaves them alone.
struct Room {
  std::vector<int> mark, listed, vlist, touched, work;
  std::vector<double> u, w, D;
  velmor::ZeroedArray<int> rcols, cursor;
  velmor::ZeroedArray<double> rvals, rscratch;
  bool fit(int neq, i64 rows, i64 maxdim, i64 sumdim, i64 t) {
    try {
      const std::size_t e = std::size_t(neq) + 1;
      mark.assign(e, 0);
      touched.assign(e, 0);
      u.assign(e, 0.0);
      listed.reserve(e);
      vlist.reserve(e);
      if (!rvals.allocate(std::size_t(std::max(rows, t) + 1)) ||
          !rcols.allocate(std::size_t(std::max(rows, t) + maxdim + 1)) ||
          !rscratch.allocate(std::size_t(2 * maxdim + 2)) || !cursor.allocate(std::size_t(sumdim + t + 1)))
        return false;
      w.assign(std::size_t(t + 1), 0.0);
      D.assign(std::size_t(t * t + 1), 0.0);
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }
};

// The nodes that the records' pairs of equations found in the inverse rows,
// in the order of the finding, kept from one call to the next: the
// iterations of a fit read the same pairs from rows of the same pattern.
// They are read again only while the rows' ends and keys are those they were
// found in (a call compares them first), and each one only for the same pair
// at the same place of the walk; a pair that differs is searched again, and
// the walk's findings replace the memo.
struct NodeMemo {
  std::vector<i64> ends;                    // row ends neqd .. neq at the finding
  std::vector<std::int32_t> keys;           // keys of the nodes after row_end(neqd)
  velmor::ZeroedArray<std::int64_t> pairs;  // e and f of each finding
  velmor::ZeroedArray<i64> nodes;           // its node (0: not stored)
  std::size_t count = 0;                    // findings held
  bool usable = false;

  void clear() {
    ends = std::vector<i64>();
    keys = std::vector<std::int32_t>();
    pairs.clear();
    nodes.clear();
    count = 0;
    usable = false;
  }
  // Room for n findings, written through as they are made.
  bool reserve(std::size_t n) {
    if (!pairs.allocate(n) || !nodes.allocate(n)) {
      clear();
      return false;
    }
    pairs.populate(n);
    nodes.populate(n);
    return true;
  }
  // Whether the rows of C are those of the memo.
  bool same_rows(const scores::InverseRows& C, int neqd, int neq) const {
    if (!usable || ends.size() != std::size_t(neq - neqd + 1)) return false;
    for (int e = neqd; e <= neq; ++e)
      if (C.row_end(e) != ends[std::size_t(e - neqd)]) return false;
    const i64 base = ends.front();
    if (keys.size() != std::size_t(ends.back() - base)) return false;
    for (std::size_t q = 0; q < keys.size(); ++q)
      if (C.key(base + 1 + i64(q)) != keys[q]) return false;
    return true;
  }
  // The rows of C as the memo's pattern; false when memory is short.
  bool take_rows(const scores::InverseRows& C, int neqd, int neq) {
    try {
      ends.resize(std::size_t(neq - neqd + 1));
      for (int e = neqd; e <= neq; ++e) ends[std::size_t(e - neqd)] = C.row_end(e);
      const i64 base = ends.front();
      keys.resize(std::size_t(std::max<i64>(0, ends.back() - base)));
      for (std::size_t q = 0; q < keys.size(); ++q) keys[q] = C.key(base + 1 + i64(q));
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }
};
NodeMemo g_node_memo;

// Findings of one walk: read from the memo while it serves, recorded for
// the next call.
class NodeFinder {
 public:
  // Memos of more findings than this are not kept.
  static constexpr std::size_t kMostFindings = std::size_t(1) << 26;
  // most: the findings the walk can make at most (a larger walk keeps no
  // memo).
  NodeFinder(const scores::InverseRows& C, int neqd, int neq, std::size_t most)
      : C_(C), neqd_(neqd), neq_(neq) {
    NodeMemo& m = g_node_memo;
    recording_ = neq > neqd && neqd >= 0;
    reading_ = recording_ && m.same_rows(C, neqd, neq);
    if (reading_) return;
    m.clear();
    recording_ = recording_ && most > 0 && most <= kMostFindings && m.reserve(most);
  }
  i64 node(int e, int f, int& ifault) {
    const std::int64_t pair = (std::int64_t(e) << 32) | std::uint32_t(f);
    NodeMemo& m = g_node_memo;
    if (reading_) {
      if (at_ < m.count && m.pairs[at_] == pair) return m.nodes[at_++];
      // Another walk from here on: what it finds is recorded afresh.
      reading_ = false;
      m.count = at_;
    }
    const i64 nd = C_.node(e, f, ifault);
    if (recording_) {
      if (at_ < m.pairs.size()) {
        m.pairs[at_] = pair;
        m.nodes[at_] = nd;
        m.count = at_ + 1;
      } else {
        recording_ = false;
      }
    }
    ++at_;
    return nd;
  }
  // The walk ended without a fault: the memo serves the next call when it
  // holds the walk's findings in full.
  void finish(int ifault) {
    NodeMemo& m = g_node_memo;
    const bool complete = reading_ ? at_ == m.count : recording_;
    if (ifault != 0 || !complete) {
      m.clear();
      return;
    }
    if (!reading_) m.usable = m.take_rows(C_, neqd_, neq_);
    if (!m.usable) m.clear();
  }

 private:
  const scores::InverseRows& C_;
  int neqd_, neq_;
  bool reading_ = false, recording_ = false;
  std::size_t at_ = 0;
};

}  // namespace

void q7vscr_release() {
  psums::pattern_sums_release();
  q7vxxs_reset();
  g_node_memo.clear();
}

void q7vscr_reset() {
  psums::pattern_sums_reset();
  g_node_memo.clear();
}

int q7vscr(const double* yxz, velmor::Int32Slots kyxz, const void* /*unused3*/, const double* WK,
           double* acc, velmor::Int32Slots pairs, const std::int64_t& accroom, const int& neqd,
           const std::int64_t& NDENSE, velmor::Int32Slots rowstart, const int& nsect,
           const int* nrsect, velmor::Int32Slots wvmap, const std::int64_t* parmap,
           const std::int64_t* strucmap, velmor::Int32Slots order, const std::int64_t& a,
           const int& neq, const int& c, const int* struc, const int& lstruc, const int& nstruc,
           const double& dpmv, double* v, const void* /*unused25*/, const std::int64_t& Rt,
           const void* /*unused27*/, const void* /*unused28*/, const double* y, double* score,
           const double* gamma, const int* rgmstr, const int& t, const int& npat,
           velmor::Int64Slots pattab, velmor::Int32Slots patidx, const std::int64_t& omega,
           const double& X, const int& nainv, const int* lcainv, const double* ainv,
           const int* llainv, const void* /*unused43*/, const int& m, const double& E,
           const int& trace, int& ifault, const int& unit) {
  const Design des{yxz, kyxz, rowstart};
  const InverseRows C(WK, NDENSE, pairs, a, neqd);
  const store::Pairs ord(order);
  const bool tracing = (trace & 1) != 0;
  auto rec = [&](int s) { return struc_record(struc, lstruc, s); };
  auto fld = [&](int s, int f) { return field(struc, lstruc, s, f); };
  auto wv = [&](i64 g) { return g >= 1 ? store::Pairs(wvmap).first(g) : 0; };
  auto fixed = [&](i64 g) { return rgmstr[g - 1] == 4 || rgmstr[g - 1] >= 6; };

  // XFA variables with a zero specific variance are folded into their
  // factors; their scores are formed for residuals that are diagonal over
  // the records only (identities and known diagonal matrices).
  bool folded = false;
  for (int s = 1; s <= nstruc && !folded; ++s) folded = xfa_zero_psi(rec(s), gamma);
  if (folded) {
    for (int k = 1; k <= nsect; ++k) {
      const int an = nrsect[3 * (k - 1) + 2];
      for (int j = 0; j < c; ++j) {
        if (an + j < 1 || an + j > nstruc) return q7vflt(ifault, kRScoreKilter);
        const int mc = fld(an + j, 3);
        const bool diagonal = mc == 0 || (mc < 0 && -mc <= nainv && lcainv[5 * i64(-mc - 1) + 1] == 8);
        if (diagonal) continue;
        q7verror("XFA structures with zero specific variances need a residual without correlations", 3);
        return q7vflt(ifault, fault::kXfaCoupledResidual);
      }
    }
  }

  // Sizes of the room of its own. The sandwich of the trait passes is as
  // large as the traits or a section's trait structure (the one after its
  // first), never the records' structure.
  i64 maxrec = 1, maxdim = 1, sumdim = 1;
  const i64 tt = std::max(1, t);
  i64 maxtrait = tt;
  for (int k = 1; k <= nsect; ++k) {
    maxrec = std::max<i64>(maxrec, nrsect[3 * (k - 1)]);
    const int an = nrsect[3 * (k - 1) + 2];
    if (an < 1 || an + c - 1 > nstruc || c < 1) return q7vflt(ifault, kRScoreKilter);
    i64 sd = 0;
    for (int j = 0; j < c; ++j) {
      maxdim = std::max<i64>(maxdim, fld(an + j, 1));
      sd += std::max(0, fld(an + j, 1));
    }
    if (c >= 2) maxtrait = std::max<i64>(maxtrait, fld(an + 1, 1));
    sumdim = std::max(sumdim, sd);
  }
  Room room;
  if (!room.fit(neq, maxrec, maxdim, sumdim, maxtrait)) return q7vflt(ifault, fault::kShortOfSpace);
  std::vector<int>& touched = room.touched;
  std::vector<int>& vlist = room.vlist;
  std::vector<double>& u = room.u;

  // The I x US and trait-pattern passes: the unit's working list of
  // equations with values u, and v = C^-1 u over it.
  auto list_add = [&](i64 r, double f) {
    for (i64 p = des.first(r), e1 = des.end(r); p < e1; ++p) {
      const int e = des.col(p);
      if (e < 1 || e > neq) return q7vflt(ifault, kFaultColumnAboveNeq);
      if (ord.first(e) < 0) continue;
      if (!touched[e]) {
        touched[e] = 1;
        vlist.push_back(e);
      }
      u[e] += des.val(p) * f;
    }
    std::sort(vlist.begin(), vlist.end());
    return 0;
  };
  // An unstructured trait matrix takes its sums to twice the precision
  // (compensated.h; the rounding errors of v in vlo): its scores are formed
  // in its inverse's factor (us_trace_gamma), which needs them there.
  bool twice = false;
  std::vector<double> vlo;
  auto list_clear_values = [&]() {
    for (int e : vlist) {
      u[e] = 0.0;
      v[e - 1] = 0.0;
      if (twice) vlo[std::size_t(e)] = 0.0;
    }
  };
  auto list_empty = [&]() {
    list_clear_values();
    for (int e : vlist) touched[e] = 0;
    vlist.clear();
  };
  auto solve_list = [&]() {
    for (std::size_t qe = 0; qe < vlist.size(); ++qe) {
      const int e = vlist[qe];
      for (std::size_t qf = 0; qf <= qe; ++qf) {
        const int f = vlist[qf];
        if (u[e] == 0.0 && u[f] == 0.0) continue;
        const double cef = C.at(e, f, ifault);
        if (twice) {
          scores::add_product_into(v[f - 1], vlo[std::size_t(f)], u[e], cef);
          if (f != e) scores::add_product_into(v[e - 1], vlo[std::size_t(e)], u[f], cef);
          continue;
        }
        v[f - 1] += u[e] * cef;
        if (f != e) v[e - 1] += u[f] * cef;
      }
    }
  };
  // v scaled by f over the list, to twice the precision when `twice`.
  auto scale_list = [&](double f) {
    for (int e : vlist) {
      if (twice) {
        scores::Twin a;
        a.add_product(v[e - 1], f);
        a.lo += vlo[std::size_t(e)] * f;
        v[e - 1] = a.hi;
        vlo[std::size_t(e)] = a.lo;
      } else {
        v[e - 1] *= f;
      }
    }
  };
  // Sum over the design entries (e, x) of record r of x v(e), singular
  // equations left out.
  auto dot_v = [&](i64 r) {
    double s = 0.0;
    for (i64 p = des.first(r), e1 = des.end(r); p < e1; ++p) {
      const int e = des.col(p);
      if (e >= 1 && e <= neq && ord.first(e) >= 0) s += des.val(p) * v[e - 1];
    }
    return s;
  };
  // The same to twice the precision.
  auto dot_v2 = [&](i64 r) {
    scores::Twin s;
    for (i64 p = des.first(r), e1 = des.end(r); p < e1; ++p) {
      const int e = des.col(p);
      if (e < 1 || e > neq || ord.first(e) < 0) continue;
      s.add_product(des.val(p), v[e - 1]);
      s.add(des.val(p) * vlo[std::size_t(e)]);
    }
    return s;
  };
  // Adds w times dot_v(r) to the sum at hi (its rounding error at lo when
  // `twice`).
  auto add_dot = [&](double& hi, double* lo, double w, i64 r) {
    if (!twice) {
      hi += w * dot_v(r);
      return;
    }
    scores::add_product_into(hi, *lo, w, dot_v2(r));
  };
  auto weight = [&](i64 r) { return omega >= 1 ? WK[omega + r - 1] : 1.0; };
  // Section k of the table: records, sigma2's gamma position and value, its
  // first structure.
  struct Sect {
    i64 nrec;
    int gs, an;
    double sigma2;
  };
  auto section = [&](int k) {
    const int* t3 = nrsect + 3 * i64(k - 1);
    return Sect{t3[0], t3[1], t3[2], t3[1] >= 1 ? gamma[t3[1] - 1] : 1.0};
  };
  // The accumulators take the node values below the inverse rows.
  auto no_room = [&](i64 values) { return q7vshort(ifault, "the scores", values - accroom, ShortUnit::store_nodes); };
  auto kilter = [&]() {
    if (ifault == kFaultScoreKilter) q7vflt(ifault, kRScoreKilter);
    return 1;
  };
  // Whether the trait structure tr is scored in its inverse's factor.
  auto factor_scored = [&](int tr) {
    return tr >= 1 && tr <= nstruc && fld(tr, 3) == kUnstructuredCode && fld(tr, 15) != 2 &&
           fld(tr, 4) > 0 && packed::size(std::max(1, fld(tr, 1))) <= fld(tr, 2);
  };
  // -------------------------------------------------------------------------
  // Trait patterns of multivariate records with missing traits.
  // -------------------------------------------------------------------------
  if (npat >= 1) {
    const i64 pb = packed::size(tt);
    if (i64(npat) * pb > accroom) return no_room(i64(npat) * pb);
    if (pb > Rt) return q7vflt(ifault, kNoRoom);
    if (ifault > 0) return 1;
    std::fill(acc, acc + i64(npat) * pb, 0.0);
    std::fill(v, v + neq, 0.0);
    std::vector<i64> used(std::size_t(nsect) + 1, 0);
    // The rounding errors of the blocks of factor-scored trait structures.
    std::vector<double> acclo;
    // The sums serve when no record factor or weight scales single records.
    bool scaled = omega >= 1;
    for (int k = 1; k <= nsect && !scaled; ++k) {
      const Sect sc = section(k);
      if (sc.nrec <= 0) continue;
      const int* R0 = rec(sc.an);
      if (R0[2] < 0 && -R0[2] <= nainv) {
        const int* ent = lcainv + 5 * i64(-i64(R0[2]) - 1);
        scaled = ent[1] == 8 || ent[1] == 3;
      }
    }
    // Sums over the units of each pattern, taken once per fit: the block of
    // pattern q is f0 sum m C^-1(e, f) over the distinct (e, f) of its sums
    // (the response entries left out), one look-up of the inverse per entry
    // instead of one per record and pair of entries.
    const psums::PatternSums* sums = nullptr;
    if (!scaled && !psums::record_path_forced()) {
      const psums::SumsRequest rq{yxz, kyxz, rowstart, nsect, nrsect, neq, int(tt), npat, patidx, dpmv};
      sums = psums::pattern_sums_for(rq, psums::Limit::kBounded);
    }
    if (sums != nullptr && tracing) TraceLine().text(" Trait-pattern sums").I(12, i64(sums->m.size())).put(unit);
    i64 before = 0;
    for (int k = 1; k <= nsect; ++k) {
      const Sect sc = section(k);
      if (sc.nrec <= 0) continue;
      // The record factor of the section: divided once by its own scale.
      double f0 = 1.0;
      if (sc.sigma2 != 1.0) {
        if (!(sc.sigma2 != 0.0)) return q7vflt(ifault, kZeroVariance);
        f0 = 1.0 / sc.sigma2;
      }
      const int* R0 = rec(sc.an);
      const double* factors = nullptr;
      if (R0[2] > 0) return q7vflt(ifault, 1000 + sc.an);
      if (R0[2] == 0) {
        if (R0[1] == 1 && R0[3] > 0) {
          if (!(gamma[R0[3] - 1] != 0.0)) return q7vflt(ifault, kZeroVariance);
          f0 /= gamma[R0[3] - 1];
        }
      } else {
        if (-R0[2] > nainv) return q7vflt(ifault, kRScoreKilter);
        const int* ent = lcainv + 5 * i64(-i64(R0[2]) - 1);
        if (ent[1] == 8 || ent[1] == 3) factors = ainv + (ent[2] - 1);
        if (R0[3] == 1) {
          if (!(gamma[0] != 0.0)) return q7vflt(ifault, kZeroVariance);
          f0 /= gamma[0];
        }
      }
      if (!std::isfinite(f0)) return q7vflt(ifault, kZeroVariance);
      if (sc.nrec % tt != 0) return q7vflt(ifault, fault::kStructureMismatch);
      twice = factor_scored(sc.an + 1);
      if (twice) {
        try {
          if (acclo.empty()) acclo.assign(std::size_t(npat * pb), 0.0);
          if (vlo.empty()) vlo.assign(std::size_t(neq) + 1, 0.0);
        } catch (const std::bad_alloc&) {
          return q7vflt(ifault, fault::kShortOfSpace);
        }
      }
      if (sums != nullptr) {
        // The blocks of the section's patterns from the sums.
        used[std::size_t(k)] = sums->used[std::size_t(k)];
        for (int pat = 1; pat <= npat; ++pat) {
          if (sums->section[std::size_t(pat)] != k) continue;
          double* blk = acc + i64(pat - 1) * pb;
          for (i64 j = 0; j < pb; ++j) {
            const std::size_t b = std::size_t(pat - 1) * std::size_t(pb) + std::size_t(j);
            if (twice) {
              scores::Twin T;
              for (i64 q = sums->start[b], q1 = sums->start[b + 1]; q < q1; ++q) {
                const int e = sums->e[std::size_t(q)], fc = sums->f[std::size_t(q)];
                if (e == 1 || fc == 1 || ord.first(e) < 0 || ord.first(fc) < 0) continue;
                T.add_product(sums->m[std::size_t(q)], C.at(e, fc, ifault));
              }
              scores::add_product_into(blk[j], acclo[b], f0, T);
              continue;
            }
            double T = 0.0;
            for (i64 q = sums->start[b], q1 = sums->start[b + 1]; q < q1; ++q) {
              const int e = sums->e[std::size_t(q)], fc = sums->f[std::size_t(q)];
              if (e == 1 || fc == 1 || ord.first(e) < 0 || ord.first(fc) < 0) continue;
              T += sums->m[std::size_t(q)] * C.at(e, fc, ifault);
            }
            blk[j] += f0 * T;
          }
        }
        before += sc.nrec;
        continue;
      }
      for (i64 r = 1; r <= sc.nrec; ++r) {
        const i64 g = (r - 1) / tt + 1, rank = (r - 1) % tt;
        const i64 rr = before + r;
        if (rank == 0) list_empty();
        else list_clear_values();
        if (des.response(rr) == dpmv) continue;
        // The record's rows enter through the roots of their own weights:
        // element (r2, rr) of the block is s(r2) s(rr) x(r2)' C^-1 x(rr),
        // and the traits of a record may carry different weights (the
        // iterative weights of a GLM trait beside a normal one).
        double f = f0;
        if (factors) f *= factors[g - 1];
        const double s = omega >= 1 ? weight(rr) : 1.0;
        if (f == 0.0 || s == 0.0 || (factors && !(factors[g - 1] > 0.0))) continue;
        ++used[std::size_t(k)];
        if (des.first(rr) >= des.end(rr)) continue;
        if (list_add(rr, 1.0)) return 1;
        solve_list();
        scale_list(f * s);
        const int pat = patidx.get(before / tt + g - 1);
        if (pat < 1 || pat > npat) continue;
        double* blk = acc + i64(pat - 1) * pb;
        double* blo = twice ? acclo.data() + std::size_t(pat - 1) * std::size_t(pb) : nullptr;
        const i64 unit0 = rr - rank;
        for (i64 r2 = unit0; r2 <= rr; ++r2) {
          if (des.first(r2) >= des.end(r2) || des.response(r2) == dpmv) continue;
          const i64 at = packed::pos(rank + 1, r2 - unit0 + 1);
          add_dot(blk[at], blo ? blo + at : nullptr, omega >= 1 ? weight(r2) : 1.0, r2);
        }
      }
      list_empty();
      before += sc.nrec;
    }
    // The scores of each section from its patterns' blocks.
    i64 q = 1;
    for (int k = 1; k <= nsect; ++k) {
      const Sect sc = section(k);
      if (sc.nrec <= 0) continue;
      const int tr = sc.an + 1;
      if (tr > nstruc) return q7vflt(ifault, kRScoreKilter);
      double* P = v;
      std::fill(P, P + pb, 0.0);
      double tau = 0.0;
      // Gamma and the trace sums of an unstructured trait structure, pattern
      // by pattern in its inverse's factor.
      bool factored = factor_scored(tr) && !acclo.empty();
      std::vector<double> gsum, tsum, gq;
      if (factored) {
        gsum.assign(std::size_t(pb), 0.0);
        tsum.assign(std::size_t(pb), 0.0);
        gq.assign(std::size_t(pb), 0.0);
      }
      while (q <= npat && pattab.get(5 * (q - 1) + 1) / kMvPatternScale == tr) {
        std::int64_t triple[3] = {pattab.get(5 * (q - 1) + 2), pattab.get(5 * (q - 1) + 3),
                                  pattab.get(5 * (q - 1) + 4)};
        const int tn = static_cast<int>(tt);
        if (q7vscm(acc + (q - 1) * pb, room.w.data(), room.rcols.data(), room.D.data(), tn, WK, triple, rec(tr),
                   tau, P, nainv, lcainv, ainv, llainv, room.cursor.data(), ifault, nullptr) != 0)
          return 1;
        if (factored) {
          // The units of the pattern, as the formation counts them.
          const double units = double(pattab.get(5 * (q - 1) + 1) % kMvPatternScale);
          factored = scores::us_trace_gamma(acc + (q - 1) * pb, acclo.data() + std::size_t(q - 1) * std::size_t(pb),
                                            room.D.data(), tn, units, 1.0, gq.data());
          for (i64 a = 1; factored && a <= tt; ++a)
            for (i64 b = 1; b <= a; ++b) {
              const std::size_t e = std::size_t(packed::pos(a, b));
              gsum[e] += gq[e];
              tsum[e] += units * room.D[std::size_t((a - 1) * tt + b - 1)];
            }
        }
        ++q;
      }
      for (i64 i = 1; i <= tt; ++i) P[packed::pos(i, i)] *= 0.5;
      const int g0 = fld(tr, 4);
      if (g0 > 0) {
        const int mc1 = fld(tr, 3);
        if (mc1 < 0) {
          q7verror("Scores of a known trait structure with missing traits are not available", 3);
          return q7vflt(ifault, kRScoreKilter);
        }
        if (factored) {
          scores::add_us_scores(score, wvmap, g0, static_cast<int>(tt), gsum.data(), tsum.data(), 1.0, y);
        } else {
        int s = wv(g0), p = g0;
        const std::int64_t one = 1;
        const double unitx = 1.0;
        const int tn = static_cast<int>(tt), sel = 1;
        if (q7vsce(mc1, one, tn, wvmap, score, tr, tr, unitx, sc.an, parmap, strucmap, sel, struc, lstruc,
                   nstruc, WK, y, s, p, room.rvals.data(), P, room.rcols.data(), nainv, lcainv, ainv, llainv,
                   room.cursor.data(), trace, ifault, unit) != 0)
          return kilter();
        }
      }
      if (sc.gs >= 1) {
        const double count = X != 0.0 ? double(tt) * E + X : double(used[std::size_t(k)]);
        scores::add_score(score, wvmap, sc.gs, (tau - count) * 0.5 / sc.sigma2);
      }
    }
    return 0;
  }

  // -------------------------------------------------------------------------
  // Section by section.
  // -------------------------------------------------------------------------
  const i64 base = neq > neqd ? C.row_end(neqd) : 0;
  const i64 need = neq > neqd ? C.row_end(neq) - base : 0;
  if (need < 0 || base < 0) return q7vflt(ifault, kFaultBrokenInverseRow);
  // The pairs a pass over each section's own records looks up at most.
  std::size_t most = 0;
  {
    i64 rows = 0;
    for (int k = 1; k <= nsect; ++k) rows += std::max(0, nrsect[3 * (k - 1)]);
    for (i64 rr = 1; rr <= rows && most <= NodeFinder::kMostFindings; ++rr) {
      const i64 len = std::max<i64>(0, des.end(rr) - des.first(rr));
      most += std::size_t(len * (len + 1) / 2);
    }
  }
  NodeFinder finder(C, neqd, neq, most);
  double* sacc = acc;
  double* dacc = acc + need;
  bool sparse_cleared = false;
  // v is cleared at its listed positions after every record.
  std::fill(v, v + neq, 0.0);
  std::vector<int>& mark = room.mark;
  std::vector<int>& listed = room.listed;

  i64 before = 0;
  for (int k = 1; k <= nsect; ++k) {
    const Sect sc = section(k);
    if (sc.nrec <= 0) continue;
    if (!(sc.sigma2 != 0.0) || !std::isfinite(sc.sigma2)) return q7vflt(ifault, kZeroVariance);
    const int* R1 = rec(sc.an);

    // --- I x US: a parameterless identity over records, then the trait
    // structure of dimension t.
    if (c == 2 && R1[2] == 0 && R1[1] == 0 && R1[0] > fld(sc.an + 1, 1)) {
      const int tr = sc.an + 1;
      const i64 t1 = std::max(1, fld(tr, 1));
      const i64 pb = packed::size(t1);
      if (pb > accroom) return no_room(pb);
      if (pb > Rt) return q7vflt(ifault, kNoRoom);
      if (ifault > 0) return 1;
      double* B = acc;
      std::fill(B, B + pb, 0.0);
      std::fill(v, v + neq, 0.0);
      twice = factor_scored(tr);
      std::vector<double> Blo;
      if (twice) {
        try {
          Blo.assign(std::size_t(pb), 0.0);
          if (vlo.empty()) vlo.assign(std::size_t(neq) + 1, 0.0);
        } catch (const std::bad_alloc&) {
          return q7vflt(ifault, fault::kShortOfSpace);
        }
      }
      for (i64 r = 1; r <= sc.nrec; ++r) {
        const i64 rank = (r - 1) % t1, rr = before + r;
        if (rank == 0) list_empty();
        else list_clear_values();
        if (list_add(rr, weight(rr))) return 1;
        solve_list();
        const i64 unit0 = rr - rank;
        for (i64 r2 = unit0; r2 <= rr; ++r2) {
          const i64 at = packed::pos(rank + 1, r2 - unit0 + 1);
          add_dot(B[at], twice ? Blo.data() + at : nullptr, weight(r2), r2);
        }
      }
      list_empty();
      twice = false;
      double* P = v;
      std::fill(P, P + pb, 0.0);
      double tau = 0.0;
      const int tn = static_cast<int>(t1);
      if (q7vscm(B, room.w.data(), room.rcols.data(), room.D.data(), tn, WK, strucmap + 6 * i64(tr - 1) + 3, rec(tr),
                 tau, P, nainv, lcainv, ainv, llainv, room.cursor.data(), ifault, nullptr) != 0)
        return 1;
      if (tracing && k % 10 == 1) TraceLine().text(" IxUS t tau").I(6, tn).G(14, 6, tau).put(unit);
      tau /= sc.sigma2;
      const i64 Nplus = m > 0 ? sc.nrec + m : sc.nrec;
      if (sc.gs >= 1) {
        scores::add_score(score, wvmap, sc.gs, (tau - double(Nplus)) * 0.5 / sc.sigma2);
        if (tracing && k % 10 == 1)
          TraceLine().I(6, wv(sc.gs)).G(14, 6, tau).I(10, Nplus).G(14, 6, sc.sigma2).text(" SCORE(LK)=(SUM-HALF*NROW)/S2")
              .put(unit);
      }
      const int g0 = fld(tr, 4);
      if (g0 != 0) {
        const int mc1 = fld(tr, 3);
        const std::int64_t units = Nplus / t1;
        std::vector<double> gam;
        if (!Blo.empty()) {
          gam.assign(std::size_t(pb), 0.0);
          if (scores::us_trace_gamma(B, Blo.data(), room.D.data(), tn, double(units), sc.sigma2, gam.data())) {
            std::vector<double> inv(static_cast<std::size_t>(pb));
            for (i64 a = 1; a <= t1; ++a)
              for (i64 b = 1; b <= a; ++b)
                inv[std::size_t(packed::pos(a, b))] = room.D[std::size_t((a - 1) * t1 + b - 1)];
            scores::add_us_scores(score, wvmap, g0, tn, gam.data(), inv.data(), double(units), y);
          } else {
            gam.clear();
          }
        }
        // A known trait matrix is scored from the block itself, the other
        // families from its sandwich.
        if (mc1 < 0) std::copy(B, B + pb, P);
        for (i64 i = 1; i <= t1; ++i) P[packed::pos(i, i)] *= 0.5;
        int s = wv(g0), p = g0;
        const int sel = 1;
        if (gam.empty() &&
            q7vsce(mc1, units, tn, wvmap, score, tr, tr, sc.sigma2, sc.an, parmap, strucmap, sel, struc, lstruc,
                   nstruc, WK, y, s, p, room.rvals.data(), P, room.rcols.data(), nainv, lcainv, ainv, llainv,
                   room.cursor.data(), trace, ifault, unit) != 0)
          return kilter();
      }
      // A general pass of a later section reads both from zero.
      std::fill(B, B + pb, 0.0);
      std::fill(P, P + pb, 0.0);
      before += sc.nrec;
      continue;
    }

    // --- The general pass: room for both accumulators.
    if (need + NDENSE > accroom) {
      if (tracing) {
        TraceLine().text(" Out of space forming R scores: need$").I(12, need).text(" have").I(12, accroom - NDENSE)
            .put(unit);
        TraceLine().text(" NB  Velmor prefers  I x US to US x I structures for multivariate data").put(unit);
        TraceLine line;
        line.I(6, k).I(10, sc.nrec).I(8, sc.gs).I(8, sc.an);
        for (int j = 0; j < c; ++j) line.I(8, fld(sc.an + j, 1)).I(6, fld(sc.an + j, 2)).I(6, fld(sc.an + j, 3));
        line.put(unit);
      }
      q7verror("Rscore: Velmor prefers  I x US R structures for MultiVariate data", 2);
      return no_room(need + NDENSE);
    }
    if (!sparse_cleared) {
      std::fill(sacc, sacc + need, 0.0);
      sparse_cleared = true;
    }

    // The weight of the records.
    enum { kConstant, kKnownDiagonal, kGeneral } kind = kGeneral;
    double w0 = 1.0 / sc.sigma2;
    const double* diag = nullptr;
    const int f4 = R1[3];
    if (c == 1 && R1[2] == 0) {
      kind = kConstant;
      if (f4 > 0) {
        const double g = gamma[f4 - 1];
        if (!(g != 0.0)) return q7vflt(ifault, kZeroVariance);
        w0 /= g * g;
      }
    } else if (c == 1 && R1[2] < 0 && -R1[2] <= nainv && lcainv[5 * i64(-R1[2] - 1) + 1] == 8) {
      const int* ent = lcainv + 5 * i64(-R1[2] - 1);
      if (ent[0] < sc.nrec || ent[2] < 1) return q7vflt(ifault, fault::kStructureMismatch);
      kind = kKnownDiagonal;
      diag = ainv + (ent[2] - 1);
      if (f4 > 0) {
        const double g = gamma[f4 - 1];
        if (!(g != 0.0)) return q7vflt(ifault, kZeroVariance);
        w0 /= g;
      }
    }
    auto weight_of = [&](i64 r) {
      if (kind == kConstant) return w0;
      if (kind == kKnownDiagonal) return w0 * diag[r - 1];
      return 1.0;
    };
    // A record whose response is missing, or whose weight is not positive
    // (treated as 0), is not in the equations; one with an empty design row
    // is, but adds nothing.
    auto in_fit = [&](i64 r) {
      if (kind == kGeneral) return true;
      if (kind == kKnownDiagonal && !(diag[r - 1] > 0.0)) return false;
      return des.response(before + r) != dpmv && weight_of(r) != 0.0;
    };
    auto takes_part = [&](i64 r) { return in_fit(r) && des.first(before + r) < des.end(before + r); };

    // The section's equations: the sparse ones listed in rising order.
    listed.clear();
    i64 nused = 0;
    for (i64 r = 1; r <= sc.nrec; ++r) {
      const i64 rr = before + r;
      if (!in_fit(r)) continue;
      ++nused;
      for (i64 p = des.first(rr), e1 = des.end(rr); p < e1; ++p) {
        const int e = des.col(p);
        if (e < 1 || e > neq) return q7vflt(ifault, kFaultColumnAboveNeq);
        if (mark[e] != k) {
          mark[e] = k;
          if (e > neqd) listed.push_back(e);
        }
      }
    }
    std::sort(listed.begin(), listed.end());

    // The parameters scored: (component, parameter within it, gamma
    // position); component 0 is sigma2.
    struct Par {
      int j, p, g;
    };
    std::vector<Par> pars;
    if (sc.gs >= 1 && !fixed(sc.gs)) pars.push_back({0, 0, sc.gs});
    for (int j = 1; j <= c; ++j) {
      const int s = sc.an + j - 1;
      const int g1 = fld(s, 4);
      if (g1 < 1) continue;
      pars.push_back({j, 0, g1});
      for (int q = 1; q < fld(s, 2); ++q)
        if (!fixed(g1 + q)) pars.push_back({j, q, g1 + q});
    }

    // SUM = 1/2 tr(C^-1 W'QW) for the rows of Q of (component, parameter).
    auto pass = [&](int j, int q, double& SUM) -> int {
      std::fill(dacc, dacc + NDENSE, 0.0);
      for (i64 r = 1; r <= sc.nrec; ++r) {
        if (!takes_part(r)) continue;
        const i64 rr = before + r;
        if (kind != kGeneral) {
          const double w = weight_of(r);
          for (i64 p = des.first(rr), e1 = des.end(rr); p < e1; ++p) {
            const int e = des.col(p);
            v[e - 1] += w * des.val(p);
            if (!touched[e]) {
              touched[e] = 1;
              vlist.push_back(e);
            }
          }
        } else {
          int count = 0;
          const int ri = static_cast<int>(r), S = static_cast<int>(before);
          if (q7vxxr(ri, c, rec(sc.an), lstruc, room.rvals.data(), room.rcols.data(), count, nullptr,
                     room.rscratch.data(), WK, sc.sigma2, j, q, parmap, strucmap + 6 * i64(sc.an - 1), omega, S, lcainv,
                     ainv, llainv, room.cursor.data(), ifault) != 0)
            return 1;
          for (int qq = 0; qq < count; ++qq) {
            const i64 r2 = room.rcols[std::size_t(qq)];
            if (r2 < 1 || r2 > sc.nrec) return q7vflt(ifault, fault::kStructureMismatch);
            const double qv = room.rvals[std::size_t(r2 - 1)];
            if (qv == 0.0) continue;
            for (i64 p = des.first(before + r2), e1 = des.end(before + r2); p < e1; ++p) {
              const int e = des.col(p);
              if (e < 1 || e > neq) return q7vflt(ifault, kFaultColumnAboveNeq);
              v[e - 1] += qv * des.val(p);
              if (!touched[e]) {
                touched[e] = 1;
                vlist.push_back(e);
              }
            }
          }
          std::sort(vlist.begin(), vlist.end());
        }
        // x v(f) into element (e, f), f <= e, of the accumulators.
        for (i64 p = des.first(rr), e1 = des.end(rr); p < e1; ++p) {
          const int e = des.col(p);
          const double x = des.val(p);
          if (e <= neqd) {
            double* row = dacc + packed::row_start(e);
            for (int f : vlist) {
              if (f > e) break;
              row[f - 1] += x * v[f - 1];
            }
          } else {
            for (int f : vlist) {
              if (f > e) break;
              const i64 nd = finder.node(e, f, ifault);
              if (nd > 0) sacc[nd - base - 1] += x * v[f - 1];
            }
          }
        }
        for (int e : vlist) {
          v[e - 1] = 0.0;
          touched[e] = 0;
        }
        vlist.clear();
      }
      SUM = 0.0;
      for (i64 e = 2; e <= neqd; ++e) {
        const double* row = dacc + packed::row_start(e);
        for (i64 f = 1; f <= e; ++f) {
          const double x = row[f - 1];
          if (x != 0.0) SUM += (f == e ? 0.5 : 1.0) * C.dense(e, f) * x;
        }
      }
      for (int e : listed) {
        const i64 lo = C.row_end(e - 1) + 1, hi = C.row_end(e);
        for (i64 nd = lo; nd <= hi; ++nd) {
          double& x = sacc[nd - base - 1];
          if (x == 0.0) continue;
          SUM += (C.key(nd) == e ? 0.5 : 1.0) * C.value(nd) * x;
          x = 0.0;
        }
      }
      return 0;
    };

    double SUMw = 0.0;
    bool have_sum = false;
    for (const Par& pr : pars) {
      if (wv(pr.g) < 1) continue;
      double SUM = 0.0;
      if (kind != kGeneral && have_sum) {
        SUM = SUMw;
      } else {
        if (pass(pr.j, pr.p, SUM) != 0) return 1;
        if (kind != kGeneral) {
          SUMw = SUM;
          have_sum = true;
        }
      }
      if (pr.j == 0) {
        if (kind == kConstant && f4 > 0) SUM *= gamma[f4 - 1];
        scores::add_score(score, wvmap, sc.gs, (SUM - 0.5 * double(nused)) / sc.sigma2);
        if (tracing && k % 10 == 1)
          TraceLine().I(6, wv(sc.gs)).G(14, 6, score[wv(sc.gs) - 1]).G(14, 6, SUM).I(10, nused).G(14, 6, sc.sigma2)
              .text(" SCORE(LK)=(SUM-HALF*NROW)/S2").put(unit);
        continue;
      }
      const int s = sc.an + pr.j - 1;
      const int fs = fld(s, 4);
      const double cnt = double(nused + m);
      double add = 0.0;
      if (kind == kKnownDiagonal && fs > 0) {
        add = SUM / gamma[fs - 1] - 0.5 * y[pr.g - 1] * cnt;
      } else {
        // Copies of the structure in the section; a known matrix's trace
        // term is per level of its rank.
        const int L = std::max(1, fld(s, 1));
        const double per = fld(s, 3) < 0 ? double(scores::known_rank(fld(s, 3), L, nainv, lcainv)) : 1.0;
        add = SUM - 0.5 * cnt * y[pr.g - 1] * per / double(L);
      }
      scores::add_score(score, wvmap, pr.g, add);
      if (tracing)
        TraceLine().I(6, wv(pr.g)).G(14, 6, score[wv(pr.g) - 1]).G(14, 6, SUM).I(10, nused).G(14, 6, sc.sigma2)
            .I(8, fld(s, 1)).G(14, 6, y[pr.g - 1]).text(" SCORE(LK)=SUM-HALF*NROW/L*TR").put(unit);
    }
    before += sc.nrec;
  }
  finder.finish(ifault);
  return 0;
}
