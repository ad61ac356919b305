// The data part of the mixed-model equations and the rows of inverse
// residual structures.
// Routines: q7vxxs, q7vxxr, q7vxxm, q7vemv.
#include "core/mme/data_part.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/base/messages.h"
#include "core/base/struc_records.h"
#include "core/base/zeroed_array.h"
#include "core/linalg/packed.h"
#include "core/linalg/sparse_store.h"
#include "core/mme/pattern_sums.h"
#include "core/varstruct/row_server.h"

namespace {

using i64 = std::int64_t;

constexpr int kFaultStructureSize = fault::kStructureMismatch;  // residual structure does not match the records

// The design store as the builders read it.
struct Design {
  const double* yxz;
  velmor::Int32Slots kyxz;
  int col(i64 p) const { return kyxz.get(p - 1); }
  double val(i64 p) const { return yxz[p - 1]; }
  // One past the last entry of the row that starts at entry p0: the run
  // continues while the columns rise.
  i64 end(i64 p0) const {
    i64 p = p0 + 1;
    while (col(p) > col(p - 1)) ++p;
    return p;
  }
};

// The store, the merged row and the faults shared by both paths. The sparse
// rows are added to through one RowAdder, whose rows are written back when
// the builder goes.
struct Builder {
  double* W;
  store::Nodes nodes;
  const std::int64_t& MAXLX;
  std::int64_t& LX;
  int neqd, neq;
  velmor::Int32Slots eqflags;
  int& IFAIL;
  const char* oom_text;
  double* z;          // merged row by equation
  int* zc;            // its columns, closed by neq + 1
  int nz = 0;
  store::RowAdder rows;

  Builder(double* W_, store::Nodes nodes_, const std::int64_t& MAXLX_, std::int64_t& LX_, int neqd_, int neq_,
          velmor::Int32Slots eqflags_, int& IFAIL_, const char* oom_text_, double* z_, int* zc_)
      : W(W_), nodes(nodes_), MAXLX(MAXLX_), LX(LX_), neqd(neqd_), neq(neq_), eqflags(eqflags_),
        IFAIL(IFAIL_), oom_text(oom_text_), z(z_), zc(zc_),
        rows(nodes_.values(), nodes_.pairs(), LX_, std::int64_t(neq_) - neqd_) {}
  ~Builder() { rows.finish(); }

  bool flagged(int e) const { return store::Pairs(eqflags).second(e) > 0; }

  // Screens design entry (c, x): 1 after setting a fault (a column beyond
  // neq, a value that is not finite), -1 when its equation is left out, 0
  // when it takes part.
  int screen(int c, double x) {
    if (c < 1 || c > neq) return q7vflt(IFAIL, kFaultColumnAboveNeq);
    if (flagged(c)) return -1;
    if (!std::isfinite(x)) return q7vflt(IFAIL, kFaultNonFiniteDesign);
    return 0;
  }

  int out_of_memory() {
    q7verror(oom_text, 3);
    return q7vflt(IFAIL, kFaultNoRoom);
  }

  // The store is short of nodes: it must hold the rows and, at the end of
  // the data part, three times them (at least those it holds now and one
  // more).
  int no_room(i64 nodes) {
    q7verror(oom_text, 3);
    const i64 need = std::max(nodes, 3 * (LX + 1));
    return q7vshort(IFAIL, "the data part of the equations", need - MAXLX, ShortUnit::store_nodes);
  }

  // Rows past a third of the store: too many for the ordering to come, which
  // the caller reports when the data part is done (with what it needed then);
  // the sums go on while the nodes last.
  void past_third() {
    if (over_third) return;
    over_third = true;
    q7verror(oom_text, 3);
  }
  bool over_third = false;

  // Adds x * z into row c of the store for every design entry (c, x) of the
  // row [p0, p1): lower triangle only. Returns 1 after a fault.
  int accumulate(const Design& d, i64 p0, i64 p1) {
    zc[nz] = neq + 1;
    for (i64 p = p0; p < p1; ++p) {
      const int c = d.col(p);
      const double x = d.val(p);
      const int st = screen(c, x);
      if (st > 0) return 1;
      if (st < 0) continue;
      if (c <= neqd) {
        const packed::Row row = packed::Packed(W).row(c);
        for (const int* k = zc; *k <= c; ++k) row[*k] += x * z[*k - 1];
      } else {
        // A row takes at most one new node per merged column and one for
        // its diagonal; never write past the node area.
        if (LX + nz + 1 > MAXLX) return no_room(LX + nz + 1);
        const std::int64_t h = c - neqd;
        if (nodes.next(h) == -1) q7vlld(nodes.values(), nodes.pairs(), LX, h, c, 0.0);
        rows.start(h);
        try {
          for (const int* q = zc; *q <= c; ++q)
            if (rows.add(*q, x * z[*q - 1]) != 0) return q7vflt(IFAIL, kFaultBrokenDataRow);
        } catch (const std::bad_alloc&) {
          return out_of_memory();
        }
      }
      if (LX > MAXLX / 3) past_third();
    }
    return 0;
  }

  // accumulate() into a store whose rows already hold every node the row
  // [p0, p1) adds to: the nodes come from pos in the order of the additions,
  // and pos moves past them. Returns 1 after a fault.
  int accumulate_planned(const Design& d, i64 p0, i64 p1, const std::int32_t*& pos, const std::int32_t* end) {
    zc[nz] = neq + 1;
    double* value = nodes.values() - 1;  // node k's value is value[k]
    // The nodes of the records to come are scattered over the store: ask
    // for those a few records ahead.
    constexpr i64 kAhead = 48;  // additions
    const i64 ahead = std::min<i64>(end - pos - kAhead, 2 * (p1 - p0));
    for (i64 f = 0; f < ahead; ++f) velmor::prefetch(value + pos[kAhead + f]);
    for (i64 p = p0; p < p1; ++p) {
      const int c = d.col(p);
      const double x = d.val(p);
      const int st = screen(c, x);
      if (st > 0) return 1;
      if (st < 0) continue;
      if (c <= neqd) {
        const packed::Row row = packed::Packed(W).row(c);
        for (const int* k = zc; *k <= c; ++k) row[*k] += x * z[*k - 1];
      } else {
        for (const int* k = zc; *k <= c; ++k) value[*pos++] += x * z[*k - 1];
      }
    }
    return 0;
  }

  void clear() {
    for (int q = 0; q < nz; ++q) z[zc[q] - 1] = 0.0;
    nz = 0;
  }

  // Asks the memory system early for what the design row [p0, p1) will
  // touch, as records come in no order of their equations: the flags and
  // merged values of its columns and the header of each sparse row, or, at
  // the second stage, the node after each header, whose link the first stage
  // brought in. A hint only: nothing is changed.
  void prefetch(const Design& d, i64 p0, i64 p1, bool second) const {
    const char* flags = static_cast<const char*>(eqflags.data());
    const char* links = static_cast<const char*>(nodes.pairs().data());
    for (i64 p = p0; p < p1; ++p) {
      const int c = d.col(p);
      if (c < 1 || c > neq) continue;
      if (!second) {
        velmor::prefetch(flags + 8 * i64(c - 1));
        velmor::prefetch(z + (c - 1));
      }
      if (c <= neqd) continue;
      const i64 h = c - neqd;
      if (!second) {
        velmor::prefetch(links + 8 * (h - 1));
        velmor::prefetch(nodes.values() + (h - 1));
      } else if (const i64 n = nodes.next(h); n > 0) {
        velmor::prefetch(links + 8 * (n - 1));
        velmor::prefetch(nodes.values() + (n - 1));
      }
    }
  }
};

// The sparse rows of a univariate data part keep their pattern from pass to
// pass while the records that take part, their design columns and the
// equations left out stay the same; only the weights and the response (a
// GLM's working variate) change. A plan lays the rows out from the records
// alone (each row's header, then its other keys ascending in consecutive
// nodes, the diagonal last) and keeps the node of every addition, in the
// order in which the records make them; a build restores the layout and adds
// each record's numbers into its nodes. Every element is the sum of the
// walk's terms in the walk's order, so the rows hold the walk's numbers bit
// for bit, without a search, sort or allocation per record.
struct RowPlan {
  bool valid = false;
  int s = 0, n = 0, neq = 0, neqd = 0, form = 0;
  i64 lxf = 0;   // nodes in use after a build
  i64 peak = 0;  // the node count the walk's room checks might ask for
  std::vector<char> flagged;         // by equation: left out
  std::vector<std::int32_t> taken;   // records that take part, ascending
  std::vector<std::int32_t> starts;  // their row starts
  std::vector<std::int32_t> cols;    // their design columns, each row closed by 0
  std::vector<std::int32_t> links;   // node pairs 1..lxf
  std::vector<std::int32_t> pos;     // node of every sparse addition, in order
};
RowPlan row_plan;

// The store as setup_store leaves it: every row empty.
bool store_empty(const Builder& b) {
  const i64 nh = i64(b.neq) - b.neqd;
  if (b.LX != nh) return false;
  for (i64 h = 1; h <= nh; ++h)
    if (b.nodes.next(h) != -1) return false;
  return true;
}

// Whether the plan serves section s of n records with these takes (the
// records that take part), columns and equations left out.
template <class Takes>
bool plan_serves(const RowPlan& p, const Builder& b, const Design& des, velmor::Int32Slots rowstart, int s,
                 int n, int form, Takes takes) {
  if (!p.valid || p.s != s || p.n != n || p.neq != b.neq || p.neqd != b.neqd || p.form != form ||
      p.peak > b.MAXLX)
    return false;
  for (int e = 1; e <= b.neq; ++e)
    if (char(b.flagged(e)) != p.flagged[std::size_t(e - 1)]) return false;
  std::size_t j = 0, q = 0;
  const std::size_t nt = p.taken.size(), nc = p.cols.size();
  for (int i = 1; i <= n; ++i) {
    if (!takes(i)) continue;
    if (j == nt || p.taken[j] != i) return false;
    const std::int32_t start = rowstart.get(i - 1);
    if (p.starts[j] != start) return false;
    const i64 p0 = i64(start) + 1, p1 = des.end(p0);
    for (i64 e = p0; e < p1; ++e)
      if (q == nc || p.cols[q++] != des.col(e)) return false;
    if (q == nc || p.cols[q++] != 0) return false;
    ++j;
  }
  return j == nt;
}

// The store as the plan lays it out, every value cleared: a diagonal node
// (the last of its row) to +0, which the walk gives it before its first
// addition, the others to -0, so that their first addition gives its number
// exactly as the walk's insertion does; the headers keep their values.
void restore_plan(const RowPlan& p, Builder& b) {
  if (!p.links.empty())
    std::memcpy(b.nodes.pairs().data(), p.links.data(), sizeof(std::int32_t) * p.links.size());
  for (i64 k = i64(b.neq) - b.neqd + 1; k <= p.lxf; ++k) b.nodes.value(k) = b.nodes.next(k) == 0 ? 0.0 : -0.0;
  b.LX = p.lxf;
  if (b.LX > b.MAXLX / 3) b.past_third();
}

// The plan of section s of n records from the records that take part.
// False, with the plan invalid, when the walk is to build instead: a
// design column outside 1..neq (a fault the walk reports at its record), a
// store that might run short where the walk would say how, or memory short.
template <class Takes>
bool plan_records(RowPlan& p, const Builder& b, const Design& des, velmor::Int32Slots rowstart, int s, int n,
                  int form, Takes takes) {
  p = RowPlan();
  const int neq = b.neq, neqd = b.neqd;
  const i64 nh = i64(neq) - neqd;
  try {
    // The takes, their rows and the sizes: a row of m listed columns whose
    // j-th (from 1) is sparse adds j numbers into that column's row.
    p.taken.reserve(std::size_t(n));
    std::size_t ncols = 0, nadds = 0;
    int widest = 0;
    for (int i = 1; i <= n; ++i) {
      if (!takes(i)) continue;
      p.taken.push_back(i);
      const i64 p0 = i64(rowstart.get(i - 1)) + 1, p1 = des.end(p0);
      ncols += std::size_t(p1 - p0) + 1;
      int j = 0;
      for (i64 e = p0; e < p1; ++e) {
        const int c = des.col(e);
        if (c < 1 || c > neq) return false;
        if (b.flagged(c)) continue;
        ++j;
        if (c > neqd) nadds += std::size_t(j);
      }
      widest = std::max(widest, j);
    }
    // The sorts below number the additions in 32 bits.
    if (nadds > std::size_t(INT32_MAX)) return false;
    p.flagged.resize(std::size_t(neq));
    for (int e = 1; e <= neq; ++e) p.flagged[std::size_t(e - 1)] = char(b.flagged(e));
    // The additions in the records' order: their rows and keys, the
    // columns and starts of the takes.
    p.starts.resize(p.taken.size());
    p.cols.resize(ncols);
    // The large scratch arrays are backed in one call each: written through
    // at once, page by page they would cost a fault per page.
    velmor::ZeroedArray<std::int32_t> row(nadds), key(nadds);
    row.populate(nadds);
    key.populate(nadds);
    std::vector<int> listed(std::size_t(neq) + 1);
    std::size_t q = 0, a = 0;
    for (std::size_t r = 0; r < p.taken.size(); ++r) {
      const std::int32_t start = rowstart.get(p.taken[r] - 1);
      p.starts[r] = start;
      const i64 p0 = i64(start) + 1, p1 = des.end(p0);
      int m = 0;
      for (i64 e = p0; e < p1; ++e) {
        const int c = des.col(e);
        p.cols[q++] = c;
        if (!b.flagged(c)) listed[std::size_t(m++)] = c;
      }
      p.cols[q++] = 0;
      for (int j = 0; j < m; ++j) {
        const int c = listed[std::size_t(j)];
        if (c <= neqd) continue;
        for (int u = 0; u <= j; ++u, ++a) {
          row[a] = c - neqd;
          key[a] = listed[std::size_t(u)];
        }
      }
    }
    // The additions by row, by key within a row: counting sorts by key,
    // then (stable) by row.
    velmor::ZeroedArray<std::int32_t> by_key(nadds), by_row(nadds);
    by_key.populate(nadds);
    by_row.populate(nadds);
    {
      std::vector<std::size_t> at(std::size_t(neq) + 2, 0);
      for (std::size_t x = 0; x < nadds; ++x) ++at[std::size_t(key[x]) + 1];
      for (int k = 1; k <= neq; ++k) at[std::size_t(k) + 1] += at[std::size_t(k)];
      for (std::size_t x = 0; x < nadds; ++x) by_key[at[std::size_t(key[x])]++] = std::int32_t(x);
    }
    std::vector<std::size_t> first(std::size_t(nh) + 2, 0);
    for (std::size_t x = 0; x < nadds; ++x) ++first[std::size_t(row[x]) + 1];
    for (i64 h = 1; h <= nh; ++h) first[std::size_t(h) + 1] += first[std::size_t(h)];
    {
      std::vector<std::size_t> at(first);
      for (const std::int32_t x : by_key) by_row[at[std::size_t(row[std::size_t(x)])]++] = x;
    }
    by_key.clear();
    row.clear();
    // The layout: header h holds key 1; the row's other keys take fresh
    // nodes in ascending order, the diagonal last.
    p.pos.resize(nadds);
    i64 LX = nh;
    std::vector<std::int32_t> next_of;  // fresh nodes' links, from node nh + 1
    next_of.reserve(std::size_t(nadds / 2) + 1);
    std::vector<std::int32_t> key_of;
    key_of.reserve(next_of.capacity());
    std::vector<std::int32_t> head(std::size_t(nh) + 1, -1);  // first link of each header
    for (i64 h = 1; h <= nh; ++h) {
      const std::size_t x0 = first[std::size_t(h)], x1 = first[std::size_t(h) + 1];
      if (x0 == x1) continue;
      std::int32_t last = 0, node = 0, prev_key = 0;
      for (std::size_t y = x0; y < x1; ++y) {
        const std::size_t x = std::size_t(by_row[y]);
        const int k = key[x];
        if (k == 1) {
          p.pos[x] = std::int32_t(h);
          continue;
        }
        if (k != prev_key) {
          if (LX >= i64(INT32_MAX)) return false;
          node = std::int32_t(++LX);
          if (last == 0) head[std::size_t(h)] = node;
          else next_of[std::size_t(last - nh - 1)] = node;
          next_of.push_back(0);
          key_of.push_back(k);
          last = node;
          prev_key = k;
        }
        p.pos[x] = node;
      }
      if (last == 0) head[std::size_t(h)] = 0;  // only key 1: an empty header closes the row
    }
    p.links.resize(std::size_t(2 * LX));
    for (i64 h = 1; h <= nh; ++h) {
      p.links[std::size_t(2 * h - 2)] = 1;
      p.links[std::size_t(2 * h - 1)] = head[std::size_t(h)];
    }
    for (i64 k = nh + 1; k <= LX; ++k) {
      p.links[std::size_t(2 * k - 2)] = key_of[std::size_t(k - nh - 1)];
      p.links[std::size_t(2 * k - 1)] = next_of[std::size_t(k - nh - 1)];
    }
    p.lxf = LX;
    // The walk checks LX + (listed columns) + 1 against MAXLX before each
    // sparse entry, LX at most its final count.
    p.peak = LX + widest + 1;
    if (p.peak > b.MAXLX) return false;
  } catch (const std::bad_alloc&) {
    p = RowPlan();
    return false;
  }
  p.s = s;
  p.n = n;
  p.neq = neq;
  p.neqd = neqd;
  p.form = form;
  p.valid = true;
  return true;
}

}  // namespace

void q7vxxs_reset() { row_plan = RowPlan(); }

// ---------------------------------------------------------------------------

int q7vxxr(const int& i, const int& k, const int* struc, const int& lstruc, double* values,
           int* columns, int& count, const void* /*unused8*/, double* scratch, const double* W,
           const double& divisor, const int& d, const int& p, const std::int64_t* parmap,
           const std::int64_t* strucmap, const std::int64_t& O, const int& S, const int* lcainv,
           const double* ainv, const int* llainv, int* work, int& IFAIL) {
  count = 0;
  if (!(divisor != 0.0 && std::isfinite(divisor))) return q7vflt(IFAIL, kFaultZeroResidualVar);
  if (k < 1) return 0;
  int row = i - 1;
  // Row of structure j into vals / cols; its cursor run follows the runs of
  // structures 1..j-1 in work.
  auto fetch = [&](int j, double* vals, int* cols, int& cnt) -> int {
    const int* rec = struc_record(struc, lstruc, j);
    i64 woff = 0;
    for (int q = 1; q < j; ++q) woff += std::max(0, field(struc, lstruc, q, 1));
    const std::int64_t* triple = strucmap + 6 * i64(j - 1) + 3;
    int offset = 0;
    if (d == j && rec[3] > 0) {
      const i64 par = i64(rec[3]) + p;
      triple = parmap + 6 * (par - 1) + 3;
      offset = -std::max(0, p - rec[4] + 1);
    }
    const int n = rec[0];
    const int model = rec[2];
    if (q7vvrw(vals, cols, cnt, row, n, triple, rec, W, offset, model, lcainv, ainv, llainv,
               work + woff, IFAIL) != 0) {
      cnt = 0;
      return 1;
    }
    if (!std::is_sorted(cols, cols + cnt)) std::sort(cols, cols + cnt);
    return 0;
  };

  if (fetch(k, values, columns, count)) return 1;
  for (int q = 0; q < count; ++q) values[columns[q] - 1] /= divisor;

  i64 taken = std::max(1, field(struc, lstruc, k, 1));  // product of the dimensions taken
  for (int j = k - 1; j >= 1; --j) {
    const int dj = std::max(1, field(struc, lstruc, j, 1));
    const int m = count;
    int mj = 0;
    // The row of structure j: values by column at scratch[0..dj), its
    // columns briefly behind the current ones, then kept as reals.
    if (fetch(j, scratch, columns + m, mj)) {
      count = 0;
      return 1;
    }
    double* jcols = scratch + dj;
    for (int a = 0; a < mj; ++a) jcols[a] = columns[m + a];
    // Expand in place, the last entries first, so that nothing is
    // overwritten before it is read.
    for (int a = mj - 1; a >= 0; --a) {
      const i64 cj = static_cast<i64>(jcols[a]);
      const double vj = scratch[cj - 1];
      for (int b = m - 1; b >= 0; --b) {
        const i64 c = columns[b];
        const i64 col = (cj - 1) * taken + c;
        values[col - 1] = values[c - 1] * vj;
        columns[i64(a) * m + b] = static_cast<int>(col);
      }
    }
    count = m * mj;
    taken *= dj;
  }
  if (O > 0) {
    const double wi = W[O + S + i - 1];
    for (int q = 0; q < count; ++q) {
      const int c = columns[q];
      values[c - 1] *= wi * W[O + S + c - 1];
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------

int q7vxxm(double* rows, int* colscratch, const int& t, const int& G, const int& ntrt,
           const void* /*unused6*/, velmor::Int64Slots pattab, velmor::Int32Slots patidx,
           const int* struc, const double* W, const std::int64_t& O, const int& S,
           const int* lcainv, const double* ainv, const int* llainv, int* work, int& IFAIL) {
  const i64 nt = ntrt;
  const int* trait = struc + 16;  // the section's trait structure follows its record
  const bool known3 = struc[2] == -1 && lcainv[1] == 3 && lcainv[4] == ntrt;
  const i64 g0 = nt > 0 ? S / nt : 0;
  int previous = -1;
  for (i64 g = 1; g <= G; ++g) {
    double* r = rows + (g - 1) * nt;
    if (known3) {
      for (i64 q = 0; q < nt; ++q) r[q] = 0.0;
      const i64 b = lcainv[2] + 2 * i64(t - 1) + 2 * nt * (g - 1);
      r[t - 1] = ainv[b - 1];
      if (t < ntrt) r[t] = ainv[b];
      if (t > 1) r[t - 2] = ainv[b - 2];
    } else {
      const int pat = patidx.get(g0 + g - 1);
      if (pat == previous && g > 1) {
        for (i64 q = 0; q < nt; ++q) r[q] = r[q - nt];
      } else {
        for (i64 q = 0; q < nt; ++q) r[q] = 0.0;
        if (pat > 0) {
          const i64 w = 5 * i64(pat - 1) + 2;
          const std::int64_t triple[3] = {pattab.get(w), pattab.get(w + 1), pattab.get(w + 2)};
          int row = t - 1, cnt = 0;
          const int offset = 0;
          if (q7vvrw(r, colscratch, cnt, row, ntrt, triple, trait, W, offset, trait[2], lcainv,
                     ainv, llainv, work, IFAIL) != 0)
            return 1;
        }
      }
      previous = pat;
    }
  }
  if (O > 0) {
    for (i64 g = 1; g <= G; ++g) {
      double* r = rows + (g - 1) * nt;
      const double vt = W[O + S + (g - 1) * nt + t - 1];
      for (i64 q = 1; q <= nt; ++q) r[q - 1] *= vt * W[O + S + (g - 1) * nt + q - 1];
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------

int q7vemv(const double* yxz, velmor::Int32Slots rowstart, const void* /*unused3*/,
           const int& ntrt, velmor::Int64Slots area, const std::int64_t& T, int& npat,
           velmor::Int32Slots patidx, const double& dpmv, const int& nsect, const int* nrsect) {
  npat = 0;
  if (ntrt < 2) return 0;
  if (ntrt > 62) return 1;  // the pattern code holds one bit per trait
  // Word w (one-based) of the area.
  auto get = [&](i64 w) { return area.get(w - 1); };
  auto set = [&](i64 w, i64 v) { area.set(w - 1, v); };
  // Build layout: entry e holds its code and count in words T-5e+4, T-5e+5.
  auto code_word = [&](i64 e) { return T - 5 * e + 4; };
  int status = 0;
  i64 record = 0;  // records of the earlier sections
  i64 group = 0;   // groups of the earlier sections
  for (int sec = 1; sec <= nsect; ++sec) {
    const i64 n = nrsect[3 * (sec - 1)];
    const i64 s = nrsect[3 * (sec - 1) + 2];
    const i64 first = npat + 1;  // the section's first entry
    const i64 G = (n + ntrt - 1) / ntrt;
    bool overflow_told = false;
    for (i64 g = 1; g <= G; ++g) {
      i64 code = 0;
      for (i64 t = 1; t <= ntrt; ++t) {
        const i64 rec = (g - 1) * ntrt + t;
        if (rec > n) continue;
        const double y = yxz[rowstart.get(record + rec - 1)];
        if (y != dpmv) code |= i64(1) << (ntrt - t);
      }
      int index = 0;
      if (code != 0) {
        for (i64 e = npat; e >= first; --e)
          if (get(code_word(e)) == code) {
            index = static_cast<int>(e);
            break;
          }
        if (index > 0) {
          const i64 cw = get(code_word(index) + 1);
          if (cw % kMvPatternScale + 1 >= kMvPatternScale) {
            if (!overflow_told) {
              const std::string sn =
                  sec <= 9 ? std::string(1, char('0' + sec)) : std::to_string(sec);
              q7verror("Overflow count of similar MV records in section " + sn, 3);
              overflow_told = true;
            }
            status = 1;
          } else {
            set(code_word(index) + 1, cw + 1);
          }
        } else if (5 * (i64(npat) + 1) > T) {
          status = 1;  // no room for another entry
        } else {
          ++npat;
          index = npat;
          set(code_word(npat), code);
          set(code_word(npat) + 1, (s + 1) * kMvPatternScale + 1);
        }
      }
      patidx.set(group + g - 1, index);
    }
    record += n;
    group += G;
  }
  // Final layout: entry q at words T-5P+5q-4 .. T-5P+5q. The build slot of
  // entry e is words 4-5 of final entry P+1-e, so reversing the entries in
  // place and moving words 4-5 of every entry to words 1-2 gives it.
  const i64 P = npat;
  for (i64 e = 1; e <= P / 2; ++e) {
    const i64 a = code_word(e), b = code_word(P + 1 - e);
    for (int w = 0; w < 2; ++w) {
      const i64 x = get(a + w);
      set(a + w, get(b + w));
      set(b + w, x);
    }
  }
  for (i64 q = 1; q <= P; ++q) {
    const i64 base = T - 5 * P + 5 * q - 4;
    set(base, get(base + 3));
    set(base + 1, get(base + 4));
    set(base + 2, 0);
    set(base + 3, 0);
    set(base + 4, 0);
  }
  return status;
}

// ---------------------------------------------------------------------------

void q7vxxs(const double* yxz, velmor::Int32Slots kyxz, const void* /*unused3*/, double* W,
            velmor::Int32Slots pairs, velmor::Int32Slots /*pairs2*/, const std::int64_t& MAXLX,
            std::int64_t& LX, const int& neqd, const int& L, velmor::Int32Slots rowstart,
            velmor::Int32Slots eqflags, const int& n, const int& s, const int& neq,
            const int& nspat, int* struc, const std::int64_t* strucmap, const int& lstruc,
            const int& /*nstruc*/, const double* gamma, const double& dpmv, double* zval,
            double* rscr, velmor::Int32Slots /*zcols*/, velmor::Int32Slots /*zlink*/,
            double& logdet, const double* strucld, const double& sigma2, const int& ntrt,
            const int& mvswitch, velmor::Int64Slots pattab, velmor::Int32Slots patidx,
            const std::int64_t& O, int& nleft, const bool* keep_missing, const int* lcainv,
            const double* ainv, const int* llainv, int* work, const void* /*unused41*/,
            const void* /*unused42*/, const bool& outlier, double* outwork,
            const void* /*unused45*/, const int& S, const int& debug, int& IFAIL,
            const int& trchan) {
  nleft = 0;
  const Design des{yxz, kyxz};
  const bool multi = mvswitch > 0;
  // Room of its own for the merged columns and for the columns of the rows
  // that the row server returns.
  std::vector<int> cols, link, rcols;
  try {
    cols.resize(std::size_t(neq) + 2);
    if (multi) {
      rcols.resize(std::size_t(std::max(ntrt, 1)));
    } else if (!(nspat == 1 && field(struc, lstruc, s, 3) == 0)) {
      link.resize(std::size_t(neq) + 1, 0);
      int maxdim = 0;
      for (int j = 0; j < nspat; ++j) maxdim = std::max(maxdim, field(struc, lstruc, s + j, 1));
      rcols.resize(std::size_t(std::max(n, 1)) + std::size_t(std::max(maxdim, 0)));
    }
  } catch (const std::bad_alloc&) {
    q7vflt(IFAIL, kFaultNoRoom);
    return;
  }
  Builder bld(W, store::Nodes(W + L, pairs), MAXLX, LX, neqd, neq, eqflags, IFAIL,
              multi ? "Out of Memory forming SSP (MultiV)" : "Out of Memory forming SSP",
              zval, cols.data());
  auto row_of = [&](i64 rec) { return i64(rowstart.get(rec - 1)) + 1; };
  const i64 nq = neq;
  auto out_row = [&](i64 r) { return packed::Packed(outwork).row(nq + r); };

  if (!multi) {
    // ---- univariate path ----
    const int* rec = struc_record(struc, lstruc, s);
    const int model = rec[2];
    const int f4 = rec[3];
    enum { kConstant, kKnownDiagonal, kGeneral } form = kGeneral;
    double w0 = 0.0;
    const double* diag = nullptr;
    if (nspat == 1 && (model == 0 || (model < 0 && lcainv[5 * i64(-model - 1) + 1] == 8))) {
      if (!(sigma2 != 0.0)) {
        q7vflt(IFAIL, kFaultZeroResidualVar);
        return;
      }
      w0 = 1.0 / sigma2;
      if (f4 > 0) {
        if (!(gamma[f4 - 1] != 0.0)) {
          q7vflt(IFAIL, kFaultZeroResidualVar);
          return;
        }
        w0 /= gamma[f4 - 1];
      }
      if (!std::isfinite(w0)) {
        q7vflt(IFAIL, kFaultZeroResidualVar);
        return;
      }
      form = model == 0 ? kConstant : kKnownDiagonal;
      if (form == kKnownDiagonal) {
        // The diagonal must hold a value for every record of the section.
        const int* ent = lcainv + 5 * i64(-model - 1);
        if (ent[0] < n || ent[2] < 1) {
          q7vflt(IFAIL, kFaultStructureSize);
          return;
        }
        diag = ainv + (ent[2] - 1) - 1;
      }
    }
    for (int j = 0; j < nspat; ++j) {
      const int dim = field(struc, lstruc, s + j, 1);
      if (dim > 0) logdet += double(n) / double(dim) * strucld[s + j - 1];
    }
    const bool log_scale = sigma2 > 9.999999717180685e-10;
    if (log_scale) logdet += double(n) * std::log(sigma2);
    const bool impute = keep_missing && *keep_missing;
    if ((debug & 1) && form == kKnownDiagonal) {
      const i64 off = lcainv[5 * i64(-model - 1) + 2] - 1;
      if (off > 0 && n > 0)
        TraceLine()
            .text(" XDWX")
            .I(6, s)
            .I(8, n)
            .G(14, 6, sigma2)
            .G(14, 6, strucld[s - 1])
            .I(8, rec[0])
            .I(10, off)
            .G(14, 6, ainv[off])
            .G(14, 6, ainv[off + n - 1])
            .put(trchan);
    }
    if (form == kGeneral) {
      i64 D = 1;
      for (int j = 0; j < nspat; ++j) D *= std::max(0, field(struc, lstruc, s + j, 1));
      if (D != n) {
        q7vflt(IFAIL, kFaultStructureSize);
        return;
      }
    }
    // Into an empty store, a build of the kept plan's pattern adds into the
    // nodes the plan found; another makes its plan first, from the records.
    const bool plannable = form != kGeneral && !psums::record_path_forced() && store_empty(bld);
    auto takes = [&](int i) {
      if (form == kKnownDiagonal && !(diag[i] > 0.0)) return false;
      return impute || des.val(row_of(i)) != dpmv;
    };
    bool planned = plannable && plan_serves(row_plan, bld, des, rowstart, s, n, int(form), takes);
    if (plannable && !planned) planned = plan_records(row_plan, bld, des, rowstart, s, n, int(form), takes);
    if (planned) {
      restore_plan(row_plan, bld);
      if (debug & 1) TraceLine().text(" Data part from kept layout").I(12, i64(row_plan.pos.size())).put(trchan);
    }
    const std::int32_t* pos = planned ? row_plan.pos.data() : nullptr;
    const std::int32_t* pos_end = planned ? pos + row_plan.pos.size() : nullptr;
    constexpr i64 kAhead = 8;  // records between the two prefetch stages and the use
    for (i64 i = 1; i <= n; ++i) {
      const i64 p0 = row_of(i);
      const i64 p1 = des.end(p0);
      if (planned) {
        // The walk's prefetches serve the rows it walks; the plan's nodes
        // are known ahead.
      } else if (i + 2 * kAhead <= n) {
        const i64 f0 = row_of(i + 2 * kAhead);
        bld.prefetch(des, f0, des.end(f0), false);
      }
      if (!planned && i + kAhead <= n) {
        const i64 f0 = row_of(i + kAhead);
        bld.prefetch(des, f0, des.end(f0), true);
      }
      double w = w0;
      int rcount = 0;
      const bool missing = !impute && des.val(p0) == dpmv;
      if (missing && form == kGeneral) {
        q7verror("A missing response in a correlated residual needs the missing-response factor", 3);
        q7vflt(IFAIL, kFaultStructureSize);
        return;
      }
      if (form != kGeneral) {
        if (form == kKnownDiagonal) {
          const double d = diag[i];
          if (!(d > 0.0)) {
            // A weight that is not positive (a missing weight arrives as
            // the missing-value code) is treated as zero: the record takes
            // no part, as one with a missing response, and its share of the
            // log-determinant comes off (the structure's counted -log|d|
            // where d is not zero).
            ++nleft;
            if (d != 0.0 && std::isfinite(d)) logdet += std::log(std::fabs(d));
            logdet += std::log(std::fabs(w0));
            if (!log_scale) logdet += std::log(std::fabs(sigma2));
            continue;
          }
          w = w0 * d;
        }
        if (missing) {
          // The record takes no part: its share of the log-determinant
          // added above (its log variance -log w, without log sigma2 when
          // that term was not added) comes off again.
          ++nleft;
          logdet += std::log(std::fabs(w));
          if (!log_scale) logdet += std::log(std::fabs(sigma2));
          continue;
        }
        for (i64 p = p0; p < p1; ++p) {
          const int c = des.col(p);
          const double x = des.val(p);
          const int st = bld.screen(c, x);
          if (st > 0) return;
          if (st < 0) continue;
          zval[c - 1] = w * x;
          cols[bld.nz++] = c;
        }
      } else {
        // A record whose weight is not positive (its root is 0) cannot be
        // left out of a correlated residual by its weight: zero rows of
        // R^-1 would condition the other records on it. Its response must
        // be missing instead, for the missing-response factor to take it.
        if (O > 0 && W[O + S + i - 1] == 0.0 && des.val(p0) != dpmv) {
          q7verror("A correlated residual needs positive weights: set the response missing to leave a record out", 3);
          q7vflt(IFAIL, 2000 + s);  // stops the fit: a fault of the section's structure
          return;
        }
        // Row i of R^-1 and the merge of the coupled records' rows into a
        // sorted list: link[c] is the column after c (link[0] the first),
        // neq + 1 ending it; a listed column has a non-zero link.
        const int ii = static_cast<int>(i);
        if (q7vxxr(ii, nspat, rec, lstruc, rscr, rcols.data(), rcount, nullptr, rscr + n, W,
                   sigma2, 0, 0, nullptr, strucmap + 6 * i64(s - 1), O, S, lcainv, ainv, llainv,
                   work, IFAIL) != 0)
          return;
        link[0] = neq + 1;
        for (int q = 0; q < rcount; ++q) {
          const i64 j = rcols[q];
          const double a = rscr[j - 1];
          if (j < 1 || j > n) {
            q7vflt(IFAIL, kFaultStructureSize);
            return;
          }
          const i64 j0 = row_of(j), j1 = des.end(j0);
          int prev = 0;
          for (i64 p = j0; p < j1; ++p) {
            const int c = des.col(p);
            const double x = des.val(p);
            const int st = bld.screen(c, x);
            if (st > 0) return;
            if (st < 0) continue;
            if (link[c] == 0) {
              while (link[prev] < c) prev = link[prev];
              link[c] = link[prev];
              link[prev] = c;
            }
            prev = c;
            zval[c - 1] += a * x;
          }
        }
        for (int c = link[0]; c <= neq;) {
          cols[bld.nz++] = c;
          const int nextc = link[c];
          link[c] = 0;
          c = nextc;
        }
        link[0] = 0;
      }
      if (planned ? bld.accumulate_planned(des, p0, p1, pos, pos_end) : bld.accumulate(des, p0, p1)) return;
      if (outlier) {
        const i64 r = S + i;
        const packed::Row orow = out_row(r);
        for (int q = 0; q < bld.nz; ++q) orow[cols[q]] = zval[cols[q] - 1];
        if (form != kGeneral) {
          orow[nq + r] = w;
        } else {
          for (int q = 0; q < rcount; ++q)
            if (rcols[q] <= i) orow[nq + S + rcols[q]] = rscr[rcols[q] - 1];
        }
      }
      bld.clear();
    }
    return;
  }

  // ---- multivariate path ----
  const int* rec = struc_record(struc, lstruc, s);
  logdet += strucld[s];
  double f0 = 1.0;
  if (sigma2 != 1.0) {
    if (!(sigma2 != 0.0)) {
      q7vflt(IFAIL, kFaultZeroResidualVar);
      return;
    }
    f0 = 1.0 / sigma2;
  }
  const int model = rec[2];
  const double* factors = nullptr;
  if (model > 0) {
    if (debug & 1) TraceLine().text(" Invalid Multivariate Error Structure").I(6, s).put(trchan);
    IFAIL = 1000 + s;
    return;
  }
  if (model == 0) {
    if (rec[1] == 1 && rec[3] > 0) {
      if (!(gamma[rec[3] - 1] != 0.0)) {
        q7vflt(IFAIL, kFaultZeroResidualVar);
        return;
      }
      f0 /= gamma[rec[3] - 1];
    }
  } else {
    const int* ent = lcainv + 5 * i64(-model - 1);
    // A known diagonal scales each group by its value. The multinomial
    // weights (type 3) hold a (diagonal, coupling) pair per design row and
    // enter through the rows of q7vxxm alone: read one value per group they
    // would scale groups by the pairs of other records, and leave out every
    // group that met a zero coupling.
    if (ent[1] == 8) factors = ainv + (ent[2] - 1);
    if (rec[3] == 1) {
      if (!(gamma[0] != 0.0)) {
        q7vflt(IFAIL, kFaultZeroResidualVar);
        return;
      }
      f0 /= gamma[0];
    }
    if (debug & 1) {
      TraceLine tl;
      tl.text(" XXS residual known structure: entry, first values");
      for (int q = 0; q < 5; ++q) tl.I(10, ent[q]);
      for (int q = 0; q < 12 && q < ent[0]; ++q) tl.G(12, 5, ainv[ent[2] - 1 + q]);
      tl.put(trchan);
    }
    if (ent[4] == 1) {
      IFAIL = 1000 + s;
      return;
    }
  }
  if (!std::isfinite(f0)) {
    q7vflt(IFAIL, kFaultZeroResidualVar);
    return;
  }
  for (int e = 0; e < neq; ++e) zval[e] = 0.0;
  if (ntrt < 1) return;
  if (n % ntrt != 0) {
    q7vflt(IFAIL, kFaultStructureSize);
    return;
  }
  const int G = n / ntrt;
  const i64 nt = ntrt;
  // The multinomial weights carry their own rows (q7vxxm): no patterns.
  const bool known3 = rec[2] == -1 && lcainv[1] == 3 && lcainv[4] == ntrt;
  for (int t = 1; t <= ntrt; ++t) {
    if (q7vxxm(rscr, rcols.data(), t, G, ntrt, nullptr, pattab, patidx, rec, W, O, S, lcainv,
               ainv, llainv, work, IFAIL) != 0)
      return;
    for (i64 g = 1; g <= G; ++g) {
      const i64 i = (g - 1) * nt + t;
      const i64 p0 = row_of(i);
      // A missing response, or a present one of a group that has left its
      // trait pattern (a weight that is not positive), takes no part.
      if (des.val(p0) == dpmv || (!known3 && patidx.get(S / nt + g - 1) == 0)) {
        ++nleft;
        continue;
      }
      const double* grow = rscr + (g - 1) * nt;
      for (i64 u = 1; u <= nt; ++u) {
        const double a = grow[u - 1];
        if (a == 0.0) continue;
        const i64 j0 = row_of((g - 1) * nt + u), j1 = des.end(j0);
        for (i64 p = j0; p < j1; ++p) {
          const int c = des.col(p);
          const double x = des.val(p);
          const int st = bld.screen(c, x);
          if (st > 0) return;
          if (st < 0) continue;
          if (zval[c - 1] == 0.0) {
            if (bld.nz > neq) {  // only repeated listings could pass neq
              std::sort(cols.begin(), cols.begin() + bld.nz);
              bld.nz = int(std::unique(cols.begin(), cols.begin() + bld.nz) - cols.begin());
            }
            cols[bld.nz++] = c;
          }
          zval[c - 1] += a * x;
        }
      }
      const double f = factors ? f0 * factors[g - 1] : f0;
      std::sort(cols.begin(), cols.begin() + bld.nz);
      bld.nz = int(std::unique(cols.begin(), cols.begin() + bld.nz) - cols.begin());
      // A weight that is not positive is treated as zero (the group left
      // its trait pattern, q7vemv's caller).
      if (f == 0.0 || (factors && !(factors[g - 1] > 0.0))) {
        ++nleft;
        bld.clear();
        continue;
      }
      for (int q = 0; q < bld.nz; ++q) zval[cols[q] - 1] *= f;
      if (f != 1.0) logdet -= std::log(std::fabs(f));
      if (outlier) {
        const i64 r = S + i;
        const packed::Row orow = out_row(r);
        for (int q = 0; q < bld.nz; ++q) orow[cols[q]] = zval[cols[q] - 1];
        for (i64 u = 1; u <= t; ++u) orow[nq + S + (g - 1) * nt + u] = grow[u - 1];
      }
      if (bld.accumulate(des, p0, des.end(p0))) return;
      bld.clear();
    }
  }
}

// ---------------------------------------------------------------------------

namespace {

// Adds f0 sum_q cf[slot(q)] m(q) of every target (c, k) of the plan into the
// store, a target whose coefficients are all zero left out, flagged
// equations passed over. Stops at a fault (set in the builder's IFAIL).
void add_plan(Builder& bld, const psums::LowerPlan& plan, const double* cf, double f0) {
  const int neqd = bld.neqd;
  const std::int64_t& MAXLX = bld.MAXLX;
  std::int64_t& LX = bld.LX;
  int& IFAIL = bld.IFAIL;
  std::vector<int> keys;
  std::vector<double> kvals;
  const packed::Packed dense(bld.W);
  for (std::size_t r = 0; r < plan.rc.size(); ++r) {
    const int c = plan.rc[r];
    if (bld.flagged(c)) continue;
    // The row's elements: those with a coefficient that is not zero.
    keys.clear();
    kvals.clear();
    for (i64 j = plan.rptr[r]; j < plan.rptr[r + 1]; ++j) {
      const int k = plan.tk[std::size_t(j)];
      if (bld.flagged(k)) continue;
      double v = 0.0;
      bool have = false;
      for (i64 q = plan.tptr[std::size_t(j)]; q < plan.tptr[std::size_t(j) + 1]; ++q) {
        const double a = cf[std::size_t(plan.slot[std::size_t(q)])];
        if (a == 0.0) continue;
        have = true;
        v += a * plan.m[std::size_t(q)];
      }
      if (!have) continue;
      try {
        keys.push_back(k);
        kvals.push_back(f0 * v);
      } catch (const std::bad_alloc&) {
        bld.out_of_memory();
        return;
      }
    }
    if (keys.empty()) continue;
    if (c <= neqd) {
      const packed::Row row = dense.row(c);
      for (std::size_t q = 0; q < keys.size(); ++q) row[keys[q]] += kvals[q];
      continue;
    }
    if (LX + i64(keys.size()) + 1 > MAXLX) {
      bld.no_room(LX + i64(keys.size()) + 1);
      return;
    }
    const std::int64_t h = c - neqd;
    if (bld.nodes.next(h) == -1) q7vlld(bld.nodes.values(), bld.nodes.pairs(), LX, h, c, 0.0);
    bld.rows.start(h);
    try {
      for (std::size_t q = 0; q < keys.size(); ++q)
        if (bld.rows.add(keys[q], kvals[q]) != 0) {
          q7vflt(IFAIL, kFaultBrokenDataRow);
          return;
        }
    } catch (const std::bad_alloc&) {
      bld.out_of_memory();
      return;
    }
    if (LX > MAXLX / 3) bld.past_third();
  }
}

}  // namespace

bool q7vxxs_sums(const psums::PatternSums& sums, const psums::LowerPlan& plan, double* W,
                 velmor::Int32Slots pairs, const std::int64_t& MAXLX, std::int64_t& LX, const int& neqd,
                 const int& L, velmor::Int32Slots eqflags, const int& s, const int& neq, int* struc,
                 const int& lstruc, const double* gamma, double& logdet, const double* strucld,
                 const double& sigma2, const int& ntrt, velmor::Int64Slots pattab, int& nleft,
                 const int* lcainv, const double* ainv, const int* llainv, int* work, int& IFAIL) {
  const int* rec = struc_record(struc, lstruc, s);
  if (rec[2] != 0 || !sums.finite || sums.t != ntrt || ntrt < 2 || sums.neq != neq || sums.nsect != 1) return false;
  nleft = 0;
  // The record factor, as on the records.
  double f0 = 1.0;
  if (sigma2 != 1.0) {
    if (!(sigma2 != 0.0)) {
      q7vflt(IFAIL, kFaultZeroResidualVar);
      return true;
    }
    f0 = 1.0 / sigma2;
  }
  if (rec[1] == 1 && rec[3] > 0) {
    if (!(gamma[rec[3] - 1] != 0.0)) {
      q7vflt(IFAIL, kFaultZeroResidualVar);
      return true;
    }
    f0 /= gamma[rec[3] - 1];
  }
  if (!std::isfinite(f0)) {
    q7vflt(IFAIL, kFaultZeroResidualVar);
    return true;
  }
  const i64 nt = ntrt, tt2 = nt * nt;
  const int npat = sums.npat;
  // cf[(p - 1) t^2 + (a - 1) t + b - 1] = Ri_p[a, b].
  std::vector<double> cf, rows;
  std::vector<int> rcols;
  try {
    cf.assign(std::size_t(npat * tt2), 0.0);
    rows.assign(std::size_t(nt), 0.0);
    rcols.assign(std::size_t(nt), 0);
  } catch (const std::bad_alloc&) {
    q7vflt(IFAIL, kFaultNoRoom);
    return true;
  }
  for (int p = 1; p <= npat; ++p) {
    if (sums.units[std::size_t(p)] == 0) continue;
    std::int32_t one = p;
    const velmor::Int32Slots pat(&one);
    const int G = 1, S0 = 0;
    const std::int64_t O0 = 0;
    for (int a = 1; a <= ntrt; ++a) {
      if (q7vxxm(rows.data(), rcols.data(), a, G, ntrt, nullptr, pattab, pat, rec, W, O0, S0, lcainv, ainv, llainv,
                 work, IFAIL) != 0)
        return true;
      std::copy(rows.begin(), rows.end(), cf.begin() + (p - 1) * tt2 + (a - 1) * nt);
    }
  }
  logdet += strucld[s];
  const i64 used = sums.used[1];
  if (f0 != 1.0) logdet -= double(used) * std::log(std::fabs(f0));
  nleft = int(sums.missing[1]);

  Builder bld(W, store::Nodes(W + L, pairs), MAXLX, LX, neqd, neq, eqflags, IFAIL,
              "Out of Memory forming SSP (MultiV)", nullptr, nullptr);
  add_plan(bld, plan, cf.data(), f0);
  return true;
}

// ---------------------------------------------------------------------------

bool q7vxxs_record_sums(const psums::PatternSums& sums, const psums::LowerPlan& plan, double* W,
                        velmor::Int32Slots pairs, const std::int64_t& MAXLX, std::int64_t& LX, const int& neqd,
                        const int& L, velmor::Int32Slots eqflags, const int& neq, const int& nsect,
                        const int* nrsect, const int* struc, const int& lstruc, const double* gamma,
                        const int& ngamma, double& logdet, const double* strucld, int& nleft, int& IFAIL) {
  if (!sums.finite || sums.t != 1 || sums.neq != neq || sums.nsect != nsect || sums.npat != nsect ||
      i64(sums.used.size()) <= nsect || i64(sums.nonpos.size()) <= nsect)
    return false;
  for (int s = 1; s <= nsect; ++s) {
    const int n = nrsect[3 * (s - 1)];
    if (n <= 0) continue;
    const int sres = nrsect[3 * (s - 1) + 2], gpos = nrsect[3 * (s - 1) + 1];
    if (sres < 1 || gpos > ngamma) return false;
    const int* rec = struc_record(struc, lstruc, sres);
    if (rec[3] > 0 || rec[2] > 0) return false;
    const i64 taken = sums.used[std::size_t(s)] + sums.missing[std::size_t(s)] + sums.nonpos[std::size_t(s)];
    if (taken != n) return false;
  }
  // The weight of every section, and its share of the log-determinant, as
  // the records give them.
  std::vector<double> cf;
  try {
    cf.assign(std::size_t(nsect), 0.0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  nleft = 0;
  for (int s = 1; s <= nsect; ++s) {
    const int n = nrsect[3 * (s - 1)];
    if (n <= 0) continue;
    const int sres = nrsect[3 * (s - 1) + 2], gpos = nrsect[3 * (s - 1) + 1];
    const double sigma2 = gpos >= 1 ? gamma[gpos - 1] : 1.0;
    if (!(sigma2 != 0.0)) {
      q7vflt(IFAIL, kFaultZeroResidualVar);
      return true;
    }
    const double w0 = 1.0 / sigma2;
    if (!std::isfinite(w0)) {
      q7vflt(IFAIL, kFaultZeroResidualVar);
      return true;
    }
    cf[std::size_t(s - 1)] = w0;
    const int dim = field(struc, lstruc, sres, 1);
    if (dim > 0) logdet += double(n) / double(dim) * strucld[sres - 1];
    const bool log_scale = sigma2 > 9.999999717180685e-10;
    if (log_scale) logdet += double(n) * std::log(sigma2);
    const i64 left = sums.nonpos[std::size_t(s)] + sums.missing[std::size_t(s)];
    logdet += sums.log_nonpos[std::size_t(s)] + sums.log_missing[std::size_t(s)];
    logdet += double(left) * (std::log(std::fabs(w0)) + (log_scale ? 0.0 : std::log(std::fabs(sigma2))));
    nleft += int(left);
  }
  Builder bld(W, store::Nodes(W + L, pairs), MAXLX, LX, neqd, neq, eqflags, IFAIL, "Out of Memory forming SSP",
              nullptr, nullptr);
  add_plan(bld, plan, cf.data(), 1.0);
  return true;
}
