// Cross-products of the working variates with the design.
// Routines: q7vwv1, q7vwvx, q7vwvc.
#include "core/ai/design_crossproducts.h"

#include <algorithm>
#include <cmath>

#include "core/ai/crossproduct_store.h"
#include "core/ai/wv_nodes.h"
#include "core/base/fault_codes.h"
#include "core/base/messages.h"
#include "core/base/packed_index.h"
#include "core/base/struc_records.h"
#include "core/linalg/packed.h"
#include "core/mme/data_part.h"

namespace {

using i64 = std::int64_t;

// The design store, entries counted from one.
struct Design {
  const double* yxz;
  velmor::Int32Slots kyxz;
  int col(i64 q) const { return kyxz.get(q - 1); }
  double val(i64 q) const { return yxz[q - 1]; }
};

// A read-only view of working-variate lists (the node view never writes
// unless asked to).
wv::Nodes lists_of(const double* words) { return wv::Nodes(const_cast<double*>(words)); }

// Calls f(key, value) for every node of the list with head h (nothing for an
// empty head). A key outside 1..NWV is a broken list: fault 104, result 1.
template <class F>
int each_node(const wv::Nodes& n, i64 h, int NWV, int& ifault, F f) {
  if (n.key(h) == 0) return 0;
  for (i64 k = h; k > 0; k = n.next(k)) {
    const int key = n.key(k);
    if (key < 1 || key > NWV) return q7vflt(ifault, wv::kStoreFault);
    f(key, n.value(k));
  }
  return 0;
}

// The cross-product store and what q7vwvv hands on to the spill.
struct Store {
  double* nodes;
  i64& LX;
  i64& IFREE;
  i64& NFREE;
  const i64& MAXLX;
  const int& NWV;
  const int& neqd;
  const int& NEQ;
  velmor::Int32Slots order;
  int& channel;
  int& records;
  double* spill_values;
  std::int32_t* spill_indices;
  double* read_values;
  std::int32_t* read_indices;
  velmor::Int32Slots inverse_order;
  const int& NN;
  int trace;
  int& ifault;

  bool singular(int e) const { return order.get(2 * i64(e - 1)) < 0; }

  // Adds scale * vec into list k. Result 1 after a fault of the store, or
  // with fault 6 when it has no room left.
  int add(int k, double scale, const double* vec) {
    static const int kSpillMode = 0;
    if (q7vwvv(nodes, LX, IFREE, NFREE, MAXLX, k, scale, vec, NWV, neqd, NEQ, order, kSpillMode,
               channel, records, spill_values, spill_indices, read_values, read_indices,
               inverse_order, NN, trace, ifault) != 0)
      return ifault != 0 ? 1 : q7vflt(ifault, wv::kStoreFault);
    // No room for a list of NWV entries.
    if (NFREE < 0) return q7vshort(ifault, "the cross-product store", NWV, ShortUnit::wv_nodes);
    return 0;
  }
};

// A design entry whose equation number cannot be right: the trace line (the
// caller's label, where, the entry's position, the equation number before
// it) and fault 104.
int malformed(const Design& d, const char* label, i64 where, i64 q, int& ifault) {
  TraceLine().text(label).I(7, where).I(7, q).I(7, q > 1 ? d.col(q - 1) : 0).put(kTraceChannel);
  return q7vflt(ifault, wv::kStoreFault);
}

// X'R^-1 W of one row: x(q) * vec into list e(q) for every entry of the run
// from p1, the response entry first, while the equation numbers rise;
// singular equations are passed over.
int add_design_row(const Design& d, i64 p1, const double* vec, Store& st, const char* label,
                   i64 where) {
  int prev = 0;
  for (i64 q = p1;; ++q) {
    const int e = d.col(q);
    if (q > p1 && e <= prev) return 0;
    if (e < 1 || e > st.NEQ) return malformed(d, label, where, q, st.ifault);
    prev = e;
    if (st.singular(e)) continue;
    if (st.add(e, d.val(q), vec)) return 1;
  }
}

// Row i of AveInfm gains x * vec(1..i).
void add_to_row(double* AveInfm, i64 i, double x, const double* vec) {
  packed::add_scaled(AveInfm + packed::row_start(i), vec, x, i);
}

// The working variates of the record at p1 and their square: w gains the
// random-term part, the equation lists of the design entries after the
// response each times its coefficient; v := w s; AveInfm gains w w' s.
int record_variates(double* w, const Design& d, const wv::Nodes& eq, i64 p1, int NWV, double* AveInfm, double* v,
                    double s, int NEQ, const char* label, int& ifault) {
  int prev = 1;
  for (i64 q = p1 + 1;; ++q) {
    const int e = d.col(q);
    if (e <= prev) break;
    if (e > NEQ) return malformed(d, label, p1, q, ifault);
    prev = e;
    const double x = d.val(q);
    if (each_node(eq, e, NWV, ifault, [&](int key, double value) { w[key - 1] += value * x; }))
      return 1;
  }
  for (i64 i = 0; i < NWV; ++i) v[i] = w[i] * s;
  // One rank-one update, rows of zero elements passed over.
  for (i64 i = 1; i <= NWV; ++i)
    if (w[i - 1] != 0.0) add_to_row(AveInfm, i, w[i - 1], v);
  return 0;
}

// Field 1 of a structure record changed for the length of one call.
class DimensionOverride {
 public:
  explicit DimensionOverride(int* field1) : f_(field1), saved_(*field1) {}
  ~DimensionOverride() { *f_ = saved_; }
  DimensionOverride(const DimensionOverride&) = delete;
  DimensionOverride& operator=(const DimensionOverride&) = delete;
  void set(int v) { *f_ = v; }

 private:
  int* f_;
  int saved_;
};

}  // namespace

// ---------------------------------------------------------------------------

int q7vwv1(double* w, const double* yxz, velmor::Int32Slots kyxz, const double* eqlists,
           const std::int64_t& p1, const int& NWV, double* AveInfm, double* xpnodes,
           std::int64_t& LX, std::int64_t& IFREE, std::int64_t& NFREE, const std::int64_t& MAXLX,
           double* v, const double& s, int& channel, int& records, double* spill_values,
           std::int32_t* spill_indices, double* read_values, std::int32_t* read_indices,
           velmor::Int32Slots inverse_order, const int& NN, const int& neqd, const int& NEQ,
           velmor::Int32Slots order, int& ifault) {
  static const char* const kLabel = "aiwva WV1 line 86 calling VWVV ";
  const Design d{yxz, kyxz};
  Store st{xpnodes, LX, IFREE, NFREE, MAXLX, NWV, neqd, NEQ, order,
           channel, records, spill_values, spill_indices, read_values, read_indices,
           inverse_order, NN, 0, ifault};
  if (record_variates(w, d, lists_of(eqlists), p1, NWV, AveInfm, v, s, NEQ, kLabel, ifault)) return 1;
  return add_design_row(d, p1, v, st, kLabel, p1);
}

int q7vwv1_dense(double* w, const double* yxz, velmor::Int32Slots kyxz, const double* eqlists,
                 const std::int64_t& p1, const int& NWV, double* AveInfm, double* v, const double& s,
                 const int& NEQ, velmor::Int32Slots order, double* G, char* marks, int& ifault) {
  static const char* const kLabel = "aiwva WV1 dense products ";
  const Design d{yxz, kyxz};
  if (record_variates(w, d, lists_of(eqlists), p1, NWV, AveInfm, v, s, NEQ, kLabel, ifault)) return 1;
  // add_design_row with q7vwvv's additions: x(q) v into row e(q), a
  // negligible x or element left out.
  const i64 nwv = NWV;
  int prev = 0;
  for (i64 q = p1;; ++q) {
    const int e = d.col(q);
    if (q > p1 && e <= prev) return 0;
    if (e < 1 || e > NEQ) return malformed(d, kLabel, p1, q, ifault);
    prev = e;
    if (order.get(2 * i64(e - 1)) < 0) continue;
    const double x = d.val(q);
    if (std::fabs(x) < wv::kNegligible) continue;
    double* g = G + (e - 1) * nwv;
    char* m = marks + (e - 1) * nwv;
    for (i64 i = 0; i < nwv; ++i) {
      const double a = v[i] * x;
      if (std::fabs(a) <= wv::kNegligible) continue;
      g[i] += a;
      m[i] = 1;
    }
  }
}

// ---------------------------------------------------------------------------

int q7vwvx(const double* yxz, velmor::Int32Slots kyxz, const double* recnodes, const int& IREC0,
           const int& NWV, double* AveInfm, double* xpnodes, std::int64_t& LX,
           std::int64_t& IFREE, std::int64_t& NFREE, const std::int64_t& MAXLX,
           velmor::Int32Slots rowstart, const int& ROWS, const int& sres, const int& K, int* struc,
           const std::int64_t* strucmap, const int& lstruc, const double* gamma, const double* W,
           const double& dpmv, double* u, double* rvalues, int* rcolumns, const double& sigma2,
           const int& ntrt, const int& necode, velmor::Int64Slots pattab,
           velmor::Int32Slots patidx, const std::int64_t& O, const int* lcainv, const double* ainv,
           const int* llainv, int* rwork, int& channel, int& records, double* spill_values,
           std::int32_t* spill_indices, double* read_values, std::int32_t* read_indices,
           velmor::Int32Slots inverse_order, const int& NN, const int& neqd, const int& NEQ,
           velmor::Int32Slots order, double* residuals, const int& nrow, const int& NCOL,
           int& ifault) {
  if (ROWS < 1) return 0;
  const bool table = NCOL > 3;
  if (table && i64(IREC0) + ROWS > nrow) return q7vflt(ifault, fault::kBadPosition);
  const Design d{yxz, kyxz};
  Store st{xpnodes, LX, IFREE, NFREE, MAXLX, NWV, neqd, NEQ, order,
           channel, records, spill_values, spill_indices, read_values, read_indices,
           inverse_order, NN, 0, ifault};
  const wv::Nodes rl = lists_of(recnodes);
  auto head = [&](i64 r) { return i64(IREC0) + r; };
  auto first_entry = [&](i64 r) { return i64(rowstart.get(r - 1)) + 1; };
  auto cell = [&](i64 row, i64 c) -> double& { return residuals[(c - 1) * i64(nrow) + row - 1]; };
  auto zero_u = [&] { std::fill(u, u + std::max(NWV, 0), 0.0); };
  // u += a * (record list of row r).
  auto gather = [&](i64 r, double a) {
    return each_node(rl, head(r), NWV, ifault, [&](int key, double value) { u[key - 1] += a * value; });
  };
  // W'R^-1 W of row r: AveInfm(i, 1..i) += value * u for its nodes (i, value).
  auto crossproduct = [&](i64 r) {
    return each_node(rl, head(r), NWV, ifault,
                     [&](int key, double value) { add_to_row(AveInfm, key, value, u); });
  };
  auto empty = [&](i64 r) { return rl.key(head(r)) == 0; };
  const int* D = struc_record(struc, lstruc, sres);
  const int model = D[2], f4 = D[3];
  auto known_entry = [&] { return lcainv + 5 * i64(-model - 1); };
  auto zero_variance = [&] { return q7vflt(ifault, fault::kZeroResidualVariance); };

  if (necode < 1) {
    // ---- sectionwise path ----
    static const char* const kLabel = "aiwva WVX line 281 calling VWVV ";
    if (K == 1 && (model == 0 || (model < 0 && known_entry()[1] == 8))) {
      if (sigma2 == 0.0) return zero_variance();
      double d0 = 1.0 / sigma2;
      if (f4 > 0) {
        if (gamma[f4 - 1] == 0.0) return zero_variance();
        d0 /= gamma[f4 - 1];
      }
      const double* diag = nullptr;  // diag[r-1]: the known element of row r
      if (model < 0) {
        const int* ent = known_entry();
        if (ent[0] < ROWS || ent[2] < 1) return q7vflt(ifault, fault::kStructureMismatch);
        diag = ainv + (ent[2] - 1);
      }
      for (i64 r = 1; r <= ROWS; ++r) {
        if (empty(r)) continue;
        zero_u();
        if (gather(r, diag ? d0 * diag[r - 1] : d0) || crossproduct(r) ||
            add_design_row(d, first_entry(r), u, st, kLabel, r))
          return 1;
      }
      return 0;
    }

    // General rows of R^-1, columns being rows of the block.
    if (K < 1) return q7vflt(ifault, fault::kStructureMismatch);
    DimensionOverride first_dim(struc_record(struc, lstruc, sres));
    if (K > 1 && model == 0) {
      int dim = ROWS;
      for (int j = 2; j <= K; ++j) {
        const int dj = field(struc, lstruc, sres + j - 1, 1);
        if (dj < 1) return q7vflt(ifault, fault::kStructureMismatch);
        dim /= dj;
      }
      first_dim.set(dim);
    }
    i64 rows_served = 1;
    for (int j = 1; j <= K; ++j) rows_served *= std::max(0, field(struc, lstruc, sres + j - 1, 1));
    if (rows_served != ROWS) return q7vflt(ifault, fault::kStructureMismatch);
    const std::int64_t* smap = strucmap + 6 * i64(sres - 1);
    for (int r = 1; r <= ROWS; ++r) {
      int count = 0;
      if (q7vxxr(r, K, D, lstruc, rvalues, rcolumns, count, nullptr, rvalues + ROWS, W, sigma2, 0,
                 0, nullptr, smap, O, IREC0, lcainv, ainv, llainv, rwork, ifault) != 0)
        return 1;
      for (int k = 0; k < count; ++k)
        if (rcolumns[k] < 1 || rcolumns[k] > ROWS) return q7vflt(ifault, fault::kStructureMismatch);
      zero_u();
      if (table) {
        const i64 row = head(r);
        double e = 0.0, diagonal = 0.0;
        const bool sum = cell(1, 1) != dpmv;
        for (int k = 0; k < count; ++k) {
          const int c = rcolumns[k];
          if (sum) e += rvalues[c - 1] * cell(head(c), 1);
          if (c == r) diagonal = rvalues[c - 1];
        }
        cell(row, 2) = e;
        cell(row, 3) = diagonal / sigma2;
        cell(row, 4) = sigma2;
      }
      for (int k = 0; k < count; ++k)
        if (gather(rcolumns[k], rvalues[rcolumns[k] - 1])) return 1;
      if (crossproduct(r) || add_design_row(d, first_entry(r), u, st, kLabel, r)) return 1;
    }
    return 0;
  }

  // ---- multitrait path ----
  static const char* const kLabel = "aiwva WVX line379 calling VWVV ";
  if (model > 0) {
    ifault = 2000 + sres;
    return 1;
  }
  bool scaling = false;
  double d0 = 1.0;
  if (sigma2 != 1.0) {
    if (sigma2 == 0.0) return zero_variance();
    d0 = 1.0 / sigma2;
    scaling = true;
  }
  const double* diag = nullptr;  // diag[g-1]: the known element of record g
  if (ntrt < 1) return 0;
  const i64 nt = ntrt;
  const int G = int((i64(ROWS) + nt - 1) / nt);
  if (model < 0) {
    scaling = true;
    const int* ent = known_entry();
    if (ent[1] == 8) {
      if (ent[0] < G || ent[2] < 1) return q7vflt(ifault, fault::kStructureMismatch);
      diag = ainv + (ent[2] - 1);
    }
    if (f4 == 1) {
      if (gamma[0] == 0.0) return zero_variance();
      d0 /= gamma[0];
    }
  } else if (D[1] == 1 && f4 > 0) {
    // The records' own scale parameter, as the equations take it.
    if (gamma[f4 - 1] == 0.0) return zero_variance();
    d0 /= gamma[f4 - 1];
    scaling = true;
  }
  for (int t = 1; t <= ntrt; ++t) {
    if (q7vxxm(rvalues, rcolumns, t, G, ntrt, nullptr, pattab, patidx, D, W, O, IREC0, lcainv,
               ainv, llainv, rwork, ifault) != 0)
      return 1;
    for (i64 j = 1; j <= (i64(ROWS) + nt - t) / nt; ++j) {
      const i64 base = (j - 1) * nt;  // rows base + 1 .. base + ntrt are record j's traits
      const i64 r = base + t;
      if (d.val(first_entry(r)) == dpmv) continue;
      const double* a = rvalues + base;
      const i64 last = std::min<i64>(nt, ROWS - base);
      zero_u();
      if (table) {
        double e = 0.0;
        for (i64 k = 1; k <= last; ++k) e += a[k - 1] * cell(head(base + k), 1);
        cell(head(r), 2) = e;
        cell(head(r), 3) = a[t - 1] / sigma2;
        cell(head(r), 4) = sigma2;
      }
      for (i64 k = 1; k <= last; ++k)
        if (a[k - 1] != 0.0 && gather(base + k, a[k - 1])) return 1;
      if (scaling) {
        for (i64 i = 0; i < NWV; ++i) u[i] *= d0;
        if (diag)
          for (i64 i = 0; i < NWV; ++i) u[i] *= diag[j - 1];
      }
      if (crossproduct(r) || add_design_row(d, first_entry(r), u, st, kLabel, r)) return 1;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------

int q7vwvc(const double* eqlists, double* xpnodes, std::int64_t& LX, std::int64_t& IFREE,
           std::int64_t& NFREE, const std::int64_t& MAXLX, velmor::Int32Slots order, int& channel,
           int& records, double* spill_values, std::int32_t* spill_indices, double* read_values,
           std::int32_t* read_indices, velmor::Int32Slots inverse_order, const int& NN,
           const int& NWV, const int& nfact, const int* nlfact, const int* submds,
           const int& submod, const int* tyfact, const int& NEQ, const int* struc,
           const int& lstruc, double* v, const int& neqd, const int& progress, const int& trchan,
           int& ifault) {
  const bool trace = (progress & 1) != 0;
  Store st{xpnodes, LX, IFREE, NFREE, MAXLX, NWV, neqd, NEQ, order,
           channel, records, spill_values, spill_indices, read_values, read_indices,
           inverse_order, NN, trace ? 1 : 0, ifault};
  const wv::Nodes eq = lists_of(eqlists);
  auto zero_v = [&] { std::fill(v, v + std::max(NWV, 0), 0.0); };
  zero_v();
  i64 before = 1;  // equations before the current term
  for (int t = 1; t <= nfact; ++t) {
    const int c = tyfact[t - 1];
    const int m = nlfact[t - 1];
    if (c >= 10000 && (submds[t - 1] <= 0 || submds[t - 1] == submod)) {
      const int X = c / 10000, s1 = c % 10000;
      i64 N = 1, IFN = 1;
      for (int j = 0; j < X; ++j) {
        N *= field(struc, lstruc, s1 + j, 1);
        IFN *= field(struc, lstruc, s1 + j, 15);
      }
      if (IFN != 1) {
        if (trace) TraceLine().text("Q7VWVC IFN").I(6, t).I(8, before).I(6, IFN).I(8, m).I(8, NEQ).put(trchan);
        const i64 last = std::min(before + std::min<i64>(N, m), i64(NEQ));
        for (i64 e = before + 1; e <= last; ++e) {
          if (eq.key(e) == 0) continue;
          if (each_node(eq, e, NWV, ifault, [&](int key, double value) { v[key - 1] = value; }) ||
              st.add(int(e), 1.0, v)) {
            zero_v();
            return 1;
          }
          each_node(eq, e, NWV, ifault, [&](int key, double) { v[key - 1] = 0.0; });
          if (trace && e > MAXLX) TraceLine().I(10, e).I(6, t).I(8, before).I(8, N).text(" DO 2000 WVA").put(kTraceChannel);
        }
      }
    }
    before += m;
  }
  return 0;
}
