// Outlier statistics of the final pass: of the residuals, of the random
// effects of models with structure records (eliminated together in chains
// of nodes) and of those without.
// Routines: q7vrie, q7vgiua, q7vgiud.
#include "glmm/outliers.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <vector>

#include "core/base/bridge.h"
#include "core/base/fault_codes.h"
#include "core/base/messages.h"
#include "core/base/packed_index.h"
#include "core/base/struc_records.h"
#include "core/linalg/node_view.h"
#include "core/mme/data_part.h"

namespace {

using i64 = std::int64_t;

// Read access to the factor: the status of an equation, the equation at a
// position, the dense element (p, q) and the node range of a sparse
// position's block (top: its smallest column, down to bottom + 1: its
// diagonal).
struct FactorView {
  // Two numberings meet here. The order pairs are read by equation for the status and by position
  // for the equation number, while rows and nodes of the factor go by position.
  const outl::Factor& f;
  store::Pairs ord, starts, nodes;
  explicit FactorView(const outl::Factor& fac)
      : f(fac), ord(fac.order), starts(store::Pairs(fac.pairs) + fac.noff), nodes(fac.pairs) {}
  int status(i64 e) const { return ord.first(e); }
  int at(i64 p) const { return ord.second(p); }
  double dense(i64 p, i64 q) const { return f.value[packed::pos(p, q)]; }
  i64 top(i64 p) const { return starts.second(p); }
  i64 bottom(i64 p) const { return starts.second(p - 1); }
  int key(i64 k) const { return nodes.first(k); }
  // Node values follow the ndense values of the dense block in the same array, hence the shift.
  double nv(i64 k) const { return f.value[f.ndense + k - 1]; }
  // Calls g(q, L_pq) for every stored entry of position p's row with
  // 2 <= q < p, the dense block's from its packed row. A sparse block whose
  // top key is 0 (a row folded away) has no entries.
  template <class G>
  void each_entry(i64 p, G g) const {
    // Positions up to neqd lie in the dense block, the later ones in node runs. Both branches
    // leave out position 1 and the diagonal, so callers take the pivot from recip instead.
    if (p <= f.neqd) {
      for (i64 q = 2; q < p; ++q) {
        const double v = dense(p, q);
        if (v != 0.0) g(q, v);
      }
      return;
    }
    const i64 hi = top(p), lo = bottom(p);
    if (hi <= lo || key(hi) == 0) return;
    for (i64 k = hi; k > lo; --k) {
      const int q = key(k);
      if (q >= 2 && q < p) g(q, nv(k));
    }
  }
};

// The section's rows of R^-1 scaled by V, in the form the absorption used.
struct SectionRows {
  enum { kConstant, kKnownDiagonal, kGeneral } form = kGeneral;
  double w0 = 0.0;
  // Points into the caller's ainv and is not owned; it is set only for the known diagonal form.
  const double* diag = nullptr;
};

}  // namespace

// For record j with row r_j of the scaled R^-1, column 2 receives r_j times the residuals and
// column 3 the diagonal element less s2 t'Ct, where t = X'r_j. C is never formed: the quadratic
// form comes from eliminating t through the factor. Returns 0, or nonzero on a fault.
int q7vrie(const int& nsect, const int* nrsect, const int& nspat, const double* gamma, const double& sigma2,
           const outl::Structures& rs, const double* yxz, velmor::Int32Slots kyxz, velmor::Int32Slots rowstart,
           const double& dpmv, const outl::Factor& f, double* residuals, const int& nrow, int& ifault) {
  const FactorView fv(f);
  const int neq = f.neq;
  // residuals holds three columns of nrow values one after the other; the first is read, the other
  // two are written. The 64-bit product keeps 2 nrow from overflowing an int.
  double* col2 = residuals + nrow;
  double* col3 = residuals + 2 * i64(nrow);
  // Indexed by position, not equation. It must be all zero when a record starts; the elimination
  // restores that by clearing each nonzero element it visits.
  std::vector<double> t(std::size_t(neq) + 1, 0.0);
  auto row_head = [&](i64 r) { return i64(rowstart.get(r - 1)); };  // zero-based place of the response
  // Adds the design row r times a into t (equations of positive status),
  // noting the highest position touched.
  std::vector<int> position(std::size_t(neq) + 1, 0);
  // Inverts the position-to-equation map. An equation without a position keeps 0 and is passed
  // over by the p < 2 test in add_row.
  for (i64 p = 1; p <= neq; ++p) {
    const int e = fv.at(p);
    if (e >= 1 && e <= neq) position[std::size_t(e)] = int(p);
  }
  i64 highest = 0;
  auto add_row = [&](i64 r, double a) {
    // The row ends at an equation number below 2 or at one that does not rise above its
    // predecessor, so the store needs such an entry after the last row.
    for (i64 q = row_head(r) + 1; kyxz.get(q) >= 2 && kyxz.get(q) > kyxz.get(q - 1); ++q) {
      const int e = kyxz.get(q);
      if (e > neq || fv.status(e) <= 0) continue;
      const int p = position[std::size_t(e)];
      if (p < 2) continue;
      t[std::size_t(p)] += a * yxz[q];
      highest = std::max<i64>(highest, p);
    }
  };
  // Sizes taken over the structure records of all sections, so that one pair of bounds serves the
  // workspaces of each section.
  int maxdim = 1, sumdim = 0;
  for (int s = 1; s <= nsect; ++s) {
    const int s1 = nrsect[3 * (s - 1) + 2];
    for (int j = 0; j < nspat && s1 >= 1; ++j) {
      const int d = std::max(0, field(rs.struc, rs.lstruc, s1 + j, 1));
      maxdim = std::max(maxdim, d);
      sumdim += d;
    }
  }
  // Number of design rows in the sections already passed. It must also grow for a skipped section,
  // or later sections would read the wrong rows.
  i64 before = 0;
  for (int s = 1; s <= nsect; ++s) {
    const int n = nrsect[3 * (s - 1)];
    const int gpos = nrsect[3 * (s - 1) + 1];
    const int s1 = nrsect[3 * (s - 1) + 2];
    if (n <= 0 || s1 < 1) {
      before += std::max(n, 0);
      continue;
    }
    const double g = gpos >= 1 ? gamma[gpos - 1] : 1.0;
    double V = 0.0, s2 = 0.0;
    // A single section with a gamma other than 1 takes that gamma as the variance itself, so s2 is
    // 1. With several sections gamma is a ratio: sigma2 = 4 and g = 0.5 give V = 2 and s2 = 4.
    if (nsect == 1) {
      if (g != 1.0) {
        V = g;
        s2 = 1.0;
      } else {
        V = s2 = sigma2;
      }
    } else {
      V = sigma2 * g;
      s2 = sigma2;
    }
    const int* rec = struc_record(rs.struc, rs.lstruc, s1);
    SectionRows form;
    // With one structure record that is either the identity or a known inverse of form 8, a row of
    // R^-1 has just its diagonal element, and q7vxxr is not needed. The bound on nainv is tested
    // before lcainv is read.
    if (nspat == 1 && (rec[2] == 0 || (rec[2] < 0 && -rec[2] <= rs.nainv && rs.lcainv[5 * i64(-rec[2] - 1) + 1] == 8))) {
      if (!(V != 0.0)) return q7vflt(ifault, kFaultZeroResidualVar);
      form.w0 = 1.0 / V;
      if (rec[3] > 0) {
        if (!(gamma[rec[3] - 1] != 0.0)) return q7vflt(ifault, kFaultZeroResidualVar);
        form.w0 /= gamma[rec[3] - 1];
      }
      form.form = rec[2] == 0 ? SectionRows::kConstant : SectionRows::kKnownDiagonal;
      if (form.form == SectionRows::kKnownDiagonal) {
        const int* ent = rs.lcainv + 5 * i64(-rec[2] - 1);
        // The known diagonal must hold at least n values and have a start, which is counted from
        // one.
        if (ent[0] < n || ent[2] < 1) return q7vflt(ifault, fault::kStructureMismatch);
        form.diag = rs.ainv + (ent[2] - 1);
      }
    }
    std::vector<double> values, scratch;
    std::vector<int> cols, work;
    if (form.form == SectionRows::kGeneral) {
      values.assign(std::size_t(n) + 1, 0.0);
      cols.assign(std::size_t(n) + std::size_t(maxdim) + 1, 0);
      scratch.assign(2 * std::size_t(maxdim) + 2, 0.0);
      work.assign(std::size_t(sumdim) + 2, 0);
    }
    for (i64 j = 1; j <= n; ++j) {
      const i64 r = before + j;
      // A record with a missing response keeps whatever columns 2 and 3 held on entry.
      if (yxz[row_head(r)] == dpmv) continue;
      highest = 0;
      double rjj = 0.0, c2 = 0.0;
      if (form.form != SectionRows::kGeneral) {
        const double w = form.form == SectionRows::kConstant ? form.w0 : form.w0 * form.diag[j - 1];
        rjj = w;
        c2 = w * residuals[r - 1];
        add_row(r, w);
      } else {
        int count = 0;
        const int ji = int(j), S = int(before);
        if (q7vxxr(ji, nspat, rec, rs.lstruc, values.data(), cols.data(), count, nullptr, scratch.data(), rs.W, V, 0,
                   0, rs.parmap, rs.strucmap + 6 * i64(s1 - 1), rs.O, S, rs.lcainv, rs.ainv, rs.llainv, work.data(),
                   ifault) != 0)
          return 1;
        // cols lists the columns that the row touches, while values is indexed by the column
        // itself, so each value is fetched through l and not through q.
        for (int q = 0; q < count; ++q) {
          const i64 l = cols[std::size_t(q)];
          if (l < 1 || l > n) return q7vflt(ifault, fault::kStructureMismatch);
          const double a = values[std::size_t(l - 1)];
          if (l == j) rjj = a;
          // A neighbour with a missing response adds neither its residual nor its design row. The
          // diagonal was already picked up above.
          if (a == 0.0 || yxz[row_head(before + l)] == dpmv) continue;
          c2 += a * residuals[before + l - 1];
          add_row(before + l, a);
        }
      }
      // t' C t by elimination through the factor, the last position first.
      double quad = 0.0;
      // Going down is essential, since eliminating position m changes only lower ones. With t3 =
      // 2, recip3 = 0.5, L32 = 4, t2 = 5 and recip2 = 1, position 3 adds 2 and leaves t2 = 5 - 4 =
      // 1, which adds 1: quad is 3.
      for (i64 m = highest; m >= 2; --m) {
        const double tm = t[std::size_t(m)];
        if (tm == 0.0) continue;
        // Cleared before the test on a, so that a position whose recip is 0 adds nothing and still
        // leaves no remainder for the next record.
        t[std::size_t(m)] = 0.0;
        const double a = tm * f.recip[m - 1];
        if (a == 0.0) continue;
        quad += tm * a;
        fv.each_entry(m, [&](i64 q, double L) { t[std::size_t(q)] -= a * L; });
      }
      col2[r - 1] = c2;
      col3[r - 1] = rjj - s2 * quad;
    }
    before += n;
  }
  return 0;
}

namespace {

// The chains of G^-1 rows: a pool of nodes (equation, next, value), heads
// 1..neq one per position, a free list of released nodes.
class Chains {
 public:
  // Nodes 1 to neq are the heads, so a position doubles as its head's index; further nodes come
  // after them. Index 0 means no node and key 0 an empty head. The capacity must be at least neq.
  Chains(i64 neq, i64 capacity) : neq_(neq), cap_(capacity) {}
  bool allocate() {
    try {
      key_.assign(std::size_t(cap_) + 1, 0);
      next_.assign(std::size_t(cap_) + 1, 0);
      val_.assign(std::size_t(cap_) + 1, 0.0);
    } catch (const std::bad_alloc&) {
      return false;
    }
    high_ = neq_;
    return true;
  }
  // Room for n more nodes.
  bool room(i64 n) const { return high_ + n <= cap_; }
  bool empty(i64 p) const { return key_[std::size_t(p)] == 0; }

  // Inserts (k, v) into the chain of head p, walking on from node *from
  // (the head when 0), which is left at the node holding k.
  void insert(i64 p, std::int32_t k, double v, i64& from) {
    // Keys rise along a chain and a key that is already there has its value added to. Inserting
    // rising keys with the same from walks the chain once instead of once per key.
    std::size_t n = std::size_t(from > 0 ? from : p);
    if (key_[n] == 0) {
      key_[n] = k;
      val_[n] = v;
      next_[n] = 0;
      from = i64(n);
      return;
    }
    if (key_[n] > k) n = std::size_t(p);  // the walk restarts at the head
    while (true) {
      if (key_[n] == k) {
        val_[n] += v;
        from = i64(n);
        return;
      }
      // The links run one way, so the predecessor is unknown; swapping contents keeps its link and
      // the head's index valid. Inserting 5 into 3, 7 turns the node of 7 into 5 and puts 7 in a
      // new node after it.
      if (key_[n] > k) {
        // (k, v) takes node n's place; its content moves to a new node.
        const std::size_t m = fresh();
        key_[m] = key_[n];
        val_[m] = val_[n];
        next_[m] = next_[n];
        key_[n] = k;
        val_[n] = v;
        next_[n] = std::int32_t(m);
        from = i64(n);
        return;
      }
      if (next_[n] == 0) {
        const std::size_t m = fresh();
        key_[m] = k;
        val_[m] = v;
        next_[m] = 0;
        next_[n] = std::int32_t(m);
        from = i64(m);
        return;
      }
      n = std::size_t(next_[n]);
    }
  }

  // Copies the chain of head p into (k, g) and releases its nodes, the head
  // included.
  void take(i64 p, std::vector<std::int32_t>& k, std::vector<double>& g) {
    k.clear();
    g.clear();
    for (std::size_t n = std::size_t(p); n != 0;) {
      k.push_back(key_[n]);
      g.push_back(val_[n]);
      // Read before release, which reuses next_ for the free list.
      const std::size_t nx = std::size_t(next_[n]);
      key_[n] = 0;
      if (n != std::size_t(p)) release(n);
      n = nx;
    }
    next_[std::size_t(p)] = 0;
    // The head may now serve as an ordinary node of another chain, so nothing may be inserted at p
    // afterwards. The caller keeps to this by working from the last position down.
    release(std::size_t(p));
  }

 private:
  // Makes no check against the capacity; callers must ask room first. As room counts only the
  // nodes above high_ and ignores released ones, it can refuse although free nodes remain.
  std::size_t fresh() {
    if (free_ != 0) {
      const std::size_t m = free_;
      free_ = std::size_t(next_[m]);
      return m;
    }
    return std::size_t(++high_);
  }
  void release(std::size_t n) {
    next_[n] = std::int32_t(free_);
    free_ = n;
  }
  i64 neq_, cap_, high_ = 0;
  std::size_t free_ = 0;
  std::vector<std::int32_t> key_, next_;
  std::vector<double> val_;
};

// Lowering outliers to 1 tells the caller that the statistics were given up. The routines then
// return 0, so running out of room does not count as a fault.
void out_of_room(int& outliers) {
  q7verror("Out of memory calculating outlier statistics.", 1);
  q7verror("Increase workspace to get outlier statistics.", 1);
  outliers = 1;
}

}  // namespace

// Column 2 becomes G^-1 times the effects and column 3 the diagonal of G^-1 - scale G^-1 C G^-1.
// Each chain starts as one row of G^-1, and a single sweep through the factor eliminates all its
// columns together, the sparse counterpart of the loop in q7vrie.
int q7vgiua(const int& nfact, const int* nlfact, const int* submds, const int& submod, const int* tyfact,
            const double* gamma, const int& ngamma, const outl::Structures& gs, const outl::Factor& f,
            double* coefficients, const double& scale, const std::int64_t& capacity, int& outliers, int& ifault) {
  if (outliers < 3) return 0;
  const int neq = f.neq;
  const FactorView fv(f);
  double* col2 = coefficients + neq;
  double* col3 = coefficients + 2 * i64(neq);
  std::fill(col2, col2 + neq, 0.0);
  std::fill(col3, col3 + neq, 0.0);
  std::vector<int> position(std::size_t(neq) + 1, 0);
  for (i64 p = 1; p <= neq; ++p) {
    const int e = fv.at(p);
    if (e >= 1 && e <= neq) position[std::size_t(e)] = int(p);
  }
  Chains ch(neq, capacity);
  if (capacity < neq || !ch.allocate()) {
    out_of_room(outliers);
    return 0;
  }
  // The terms' equations start at 2. first moves on before any term is skipped, so the numbering
  // of later terms stays right.
  i64 first = 2;
  for (int t = 1; t <= nfact;) {
    const int v = tyfact[t - 1];
    i64 n = nlfact[t - 1];
    int next = t + 1;
    while (next <= nfact && tyfact[next - 1] < 0) n += nlfact[next++ - 1];
    const bool skipped = submds[t - 1] > 0 && submds[t - 1] != submod;
    const i64 b = first;
    first += n;
    t = next;
    if (v <= 0 || skipped || b + n - 1 > neq) continue;
    // A code up to 10000 is a gamma number: G is c times the identity and each row has the one
    // entry 1/c. With scale 2 and gamma 0.25, c is 0.5 and the entry 2.
    if (v <= 10000) {
      if (v > ngamma || gamma[v - 1] == 0.0) continue;
      const double c = scale * gamma[v - 1];
      if (!ch.room(n)) {
        out_of_room(outliers);
        return 0;
      }
      for (i64 k = b; k < b + n; ++k) {
        col2[k - 1] = coefficients[k - 1] / c;
        col3[k - 1] = 1.0 / c;
        i64 from = 0;
        ch.insert(position[std::size_t(k)], std::int32_t(k), 1.0 / c, from);
      }
      continue;
    }
    // A larger code packs the number of structure records and the first of them: 20003 means two
    // records from record 3 on.
    const int C = v / 10000, s1 = v % 10000;
    int maxdim = 1, sumdim = 0;
    for (int j = s1; j < s1 + C; ++j) {
      const int d = std::max(0, field(gs.struc, gs.lstruc, j, 1));
      sumdim += d;
      if (j < s1 + C - 1) maxdim = std::max(maxdim, d);
    }
    std::vector<double> values(std::size_t(n) + 1, 0.0), scratch(2 * std::size_t(maxdim) + 2, 0.0);
    std::vector<int> cols(std::size_t(n) + std::size_t(maxdim) + 1, 0), work(std::size_t(sumdim) + 2, 0);
    const int* rec = struc_record(gs.struc, gs.lstruc, s1);
    for (i64 r = 1; r <= n; ++r) {
      int count = 0;
      const int ri = int(r), zero = 0;
      const i64 O0 = 0;
      if (q7vxxr(ri, C, rec, gs.lstruc, values.data(), cols.data(), count, nullptr, scratch.data(), gs.W, scale,
                 zero, zero, gs.parmap, gs.strucmap + 6 * i64(s1 - 1), O0, zero, gs.lcainv, gs.ainv, gs.llainv,
                 work.data(), ifault) != 0)
        break;
      if (!ch.room(count)) {
        out_of_room(outliers);
        return 0;
      }
      const i64 er = b + r - 1;
      col3[er - 1] = values[std::size_t(r - 1)];
      i64 from = 0;
      for (int q = 0; q < count; ++q) {
        const i64 c = cols[std::size_t(q)];
        if (c < 1 || c > n) continue;
        const double g = values[std::size_t(c - 1)];
        // Column c of the term is equation b + c - 1, one less as a zero-based index: b = 5 and c
        // = 3 read coefficients[6].
        col2[er - 1] += coefficients[b + c - 2] * g;
        ch.insert(position[std::size_t(er)], std::int32_t(b + c - 1), g, from);
      }
    }
  }
  if (neq > 15000) vprt_("Calculating outlier statistics; this may take some time.\n");
  std::vector<std::int32_t> ks;
  std::vector<double> gv;
  // A chain holds distinct equations, so neq entries suffice and take never has to allocate during
  // the sweep.
  try {
    ks.reserve(std::size_t(neq));
    gv.reserve(std::size_t(neq));
  } catch (const std::bad_alloc&) {
    out_of_room(outliers);
    return 0;
  }
  // A chain receives entries only from higher positions, so it is complete when the descending
  // sweep reaches it.
  for (i64 p = neq; p >= 2; --p) {
    if (ch.empty(p)) continue;
    const int e = fv.at(p);
    if (e < 1 || e > neq || fv.status(e) < 0) continue;
    ch.take(p, ks, gv);
    const double rp = f.recip[p - 1];
    bool short_of_room = false;
    // The entries were copied out by take, so these inserts can reuse the released nodes. The flag
    // stands in for a break, which the call-back cannot do.
    fv.each_entry(p, [&](i64 q, double L) {
      if (short_of_room) return;
      if (!ch.room(i64(ks.size()))) {
        short_of_room = true;
        return;
      }
      // With rp = 0.5 and L = 4, m is -2, so an entry of 3 adds -6 to the same equation in chain
      // q.
      const double m = -L * rp;
      i64 from = 0;
      for (std::size_t i = 0; i < ks.size(); ++i) ch.insert(q, ks[i], m * gv[i], from);
    });
    if (short_of_room) {
      out_of_room(outliers);
      return 0;
    }
    // Each position removes its share g^2 rp of the quadratic form of equation ks[i]: g = 3, rp =
    // 0.5 and scale 1 take off 4.5.
    for (std::size_t i = 0; i < ks.size(); ++i) col3[ks[i] - 1] -= scale * gv[i] * gv[i] * rp;
  }
  return 0;
}

// With a diagonal G no elimination is needed, since the variances in vcoeff suffice. For scale 2,
// gamma 0.5, effect 0.3 and vcoeff 0.1, c is 1, column 2 is 0.3 and column 3 is 1 - 0.1/0.5 = 0.8.
void q7vgiud(const int& nfact, const int* nlfact, const int* submds, const int& submod, const int* tyfact,
             const double* gamma, const int& ngamma, const int& neq, double* coefficients, const double* vcoeff,
             const double& scale, const int& outliers) {
  if (outliers < 3) return;
  double* col2 = coefficients + neq;
  double* col3 = coefficients + 2 * std::int64_t(neq);
  for (int k = 0; k < neq; ++k) col2[k] = col3[k] = 0.0;
  std::int64_t first = 2;  // first equation of term t
  for (int t = 1; t <= nfact;) {
    const int v = tyfact[t - 1];
    std::int64_t n = nlfact[t - 1];
    int next = t + 1;
    // Terms with a negative code that follow join the block.
    while (next <= nfact && tyfact[next - 1] < 0) n += nlfact[next++ - 1];
    const bool skipped = submds[t - 1] > 0 && submds[t - 1] != submod;
    // Terms with structure records, with codes above 10000, keep the zeros set above. The range
    // tests on v must precede the read of gamma, and a zero gamma is left out because c divides.
    if (v >= 1 && v <= 10000 && v <= ngamma && !skipped && gamma[v - 1] != 0.0) {
      const double g = gamma[v - 1], c = scale * g;
      for (std::int64_t k = first; k < first + n && k <= neq; ++k) {
        col2[k - 1] = coefficients[k - 1] / c;
        col3[k - 1] = (1 - vcoeff[k - 1] / g) / c;
      }
    }
    // Done for skipped terms too, so that first stays in step with the equation numbers.
    first += n;
    t = next;
  }
}
