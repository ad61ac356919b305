// Log-determinants of known relationship matrices stored as inverses.
// Routines: q7vld7, q7vld7_room, q7vvsd.
#include "core/varstruct/known_logdet.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <new>
#include <string>
#include <vector>

#include "core/base/messages.h"
#include "core/linalg/dense_kernels.h"
#include "core/linalg/packed.h"
#include "core/order/minimum_degree.h"

namespace {

using i64 = std::int64_t;
using velmor::Int32Slots;

constexpr double kPivotTol = 1e-7;

void no_room(double& logdet, int& nsing, int n) {
  q7verror("Not enough workspace to calculate LogDet of GIV matrix", 2);
  q7verror("Log Likelihood value will not be correct", 2);
  logdet = double(std::log(float(n)));
  nsing = 0;
}

// Writes the stored entries of row r on the console and sets the fault.
void bad_row(int r, i64 first, i64 last, const int* cols, const double* values, int& ifault) {
  q7vchan_line(kConsoleChannel, " Q7VLD7: row " + std::to_string(r) + " is out of column order");
  for (i64 p = first; p <= last; ++p)
    q7vchan_line(kConsoleChannel, TraceLine().I(8, p).I(8, cols[p - 1]).G(14, 6, values[p - 1]).str());
  q7vflt(ifault, kFaultKnownRowOrder);
}

// The stored matrix as a symmetric graph: the off-diagonal entries of
// vertex v (row v + 1) are its neighbours adj[xadj[v] .. xadj[v+1]) with
// values val (both directions listed; stored zeros kept, so that the
// pattern is that of the columns alone), its diagonal diag[v] (0 for a row
// that stores none).
struct Symmetric {
  std::vector<std::int32_t> xadj, adj;
  std::vector<double> val, diag;
};

// The first entry that breaks a row's order: its row and its position.
struct BadEntry {
  i64 row = 0, pos = 0;
};

// Reads the lower triangle by rows (the layout of q7vld7) into a; values
// are kept when `values` is not null. Returns the first entry whose column
// is not above the previous one in its row or lies above the diagonal (row
// 0: none). Throws std::bad_alloc.
BadEntry read_symmetric(i64 nn, const int* rowptr, const int* cols, const double* values, Symmetric& a) {
  auto rp = [&](i64 r) { return i64(rowptr[r - 1]); };
  auto row_end = [&](i64 r) { return r < nn ? rp(r + 1) : INT64_MAX; };
  // Walks the rows, calling entry(r, c, p) for every stored off-diagonal
  // entry (p its position) and diagonal(r, p) for the diagonal.
  auto walk = [&](auto entry, auto diagonal) {
    for (i64 r = 1; r <= nn; ++r) {
      const i64 first = rp(r) + 1;
      i64 prev = 0;
      for (i64 p = first, e = row_end(r); p <= e; ++p) {
        const i64 c = cols[p - 1];
        if (c <= prev || c > r) return BadEntry{r, p};
        prev = c;
        if (c == r) {
          diagonal(r, p);
          break;
        }
        entry(r, c, p);
      }
    }
    return BadEntry{};
  };
  std::vector<i64> degree(std::size_t(nn) + 1, 0);
  const BadEntry bad = walk(
      [&](i64 r, i64 c, i64) {
        ++degree[std::size_t(r - 1)];
        ++degree[std::size_t(c - 1)];
      },
      [](i64, i64) {});
  if (bad.row != 0) return bad;
  a.xadj.assign(std::size_t(nn) + 1, 0);
  i64 total = 0;
  for (i64 v = 0; v < nn; ++v) {
    total += degree[std::size_t(v)];
    if (total > i64(INT32_MAX)) throw std::bad_alloc();
    a.xadj[std::size_t(v) + 1] = std::int32_t(total);
  }
  a.adj.assign(std::size_t(total), 0);
  if (values) a.val.assign(std::size_t(total), 0.0);
  a.diag.assign(std::size_t(nn), 0.0);
  for (i64 v = 0; v < nn; ++v) degree[std::size_t(v)] = a.xadj[std::size_t(v)];
  walk(
      [&](i64 r, i64 c, i64 p) {
        const std::size_t u = std::size_t(degree[std::size_t(r - 1)]++), w = std::size_t(degree[std::size_t(c - 1)]++);
        a.adj[u] = std::int32_t(c - 1);
        a.adj[w] = std::int32_t(r - 1);
        if (values) a.val[u] = a.val[w] = values[p - 1];
      },
      [&](i64 r, i64 p) {
        if (values) a.diag[std::size_t(r - 1)] = values[p - 1];
      });
  return BadEntry{};
}

// The fill-reducing order of the graph of a: SuiteSparse's AMD, the
// minimum-degree order of ordering codes 7 to 10 (their nested dissection
// keeps it whole for a graph whose factor is this sparse, and a pedigree's
// is). perm[k] is the vertex eliminated k-th. When the ordering fails the
// rows are eliminated in their own order, its message stored (level 2) if
// `report`.
void fill_reducing_order(const Symmetric& a, i64 nn, std::vector<std::int32_t>& perm, bool report) {
  const char* failed = nullptr;
  switch (eqorder::library_minimum_degree(std::int32_t(nn), a.xadj.data(), a.adj.data(), perm)) {
    case eqorder::MinimumDegree::Done: break;
    case eqorder::MinimumDegree::OutOfMemory: failed = "Minimum degree ordering failed: insufficient memory"; break;
    case eqorder::MinimumDegree::BadInput: failed = "Minimum degree ordering failed: erroneous input"; break;
  }
  if (failed == nullptr && perm.size() == std::size_t(nn)) {
    // The fit's equation order orders this graph again when the matrix
    // alone makes its sparse equations.
    eqorder::remember_minimum_degree(std::int32_t(nn), a.xadj.data(), a.adj.data(), perm);
    return;
  }
  perm.resize(std::size_t(nn));
  for (i64 v = 0; v < nn; ++v) perm[std::size_t(v)] = std::int32_t(v);
  if (report && failed) q7verror(failed, 2);
}

// The elimination tree and the column counts of the factor of a in the
// order perm (pinv its inverse), without cancellation, by the row subtrees:
// parent[k] and count[k] for the vertex eliminated k-th (parent -1 at a
// root); flag is work. Returns the factor's entries below the diagonal.
template <class Ints>
i64 factor_counts(const Symmetric& a, i64 nn, const std::vector<std::int32_t>& perm, Ints pinv, Ints parent,
                  Ints count, Ints flag) {
  i64 entries = 0;
  for (i64 k = 0; k < nn; ++k) {
    parent.set(k, -1);
    flag.set(k, std::int32_t(k));
    count.set(k, 0);
    const std::int32_t v = perm[std::size_t(k)];
    for (std::int32_t e = a.xadj[std::size_t(v)]; e < a.xadj[std::size_t(v) + 1]; ++e) {
      for (std::int32_t i = pinv.get(a.adj[std::size_t(e)]); i < k && flag.get(i) != k; i = parent.get(i)) {
        if (parent.get(i) == -1) parent.set(i, std::int32_t(k));
        count.set(i, count.get(i) + 1);
        flag.set(i, std::int32_t(k));
        ++entries;
      }
    }
  }
  return entries;
}

// A vector of 32-bit integers with the get/set of a workspace view.
struct IntVector {
  std::vector<std::int32_t>* v;
  std::int32_t get(i64 k) const { return (*v)[std::size_t(k)]; }
  void set(i64 k, std::int32_t x) const { (*v)[std::size_t(k)] = x; }
};

// The nodes the sparse path takes for a factor of `entries` entries below
// the diagonal: the factor's values and rows, and seven vectors of n.
i64 sparse_room(i64 nn, i64 entries) { return entries + 3 * nn + 1; }

}  // namespace

void q7vld7(const int& n, const double* values, const int* rowptr, const int* cols, double* rw,
            const std::int64_t& avail, Int32Slots rowcnt, Int32Slots order, Int32Slots links,
            double& logdet,
            int& nsing, const int& trace, int& ifault, const std::vector<std::int32_t>* known_order) {
  logdet = 0.0;
  nsing = 0;
  if (n < 1) return;
  const i64 nn = n;
  for (i64 r = 0; r < nn; ++r) rowcnt.set(r, 1);
  const bool tracing = trace == kTraceChannel;
  auto rp = [&](i64 r) { return i64(rowptr[r - 1]); };
  // Last stored position of row r; the last row ends at its diagonal.
  auto row_end = [&](i64 r) { return r < nn ? rp(r + 1) : INT64_MAX; };

  if (rp(nn) > (nn / 3) * nn) {
    const i64 G = packed::size(nn);
    if (!(nn / 2 < avail / nn && G + 2 * nn - 1 <= avail)) {
      no_room(logdet, nsing, n);
      return;
    }
    for (i64 q = 0; q < G; ++q) rw[q] = 0.0;
    for (i64 r = 1; r <= nn; ++r) {
      const i64 first = rp(r) + 1;
      i64 prev = 0;
      for (i64 p = first, e = row_end(r); p <= e; ++p) {
        const i64 c = cols[p - 1];
        if (c <= prev || c > r) {
          bad_row(static_cast<int>(r), first, p, cols, values, ifault);
          return;
        }
        rw[packed::pos(r, c)] = values[p - 1];
        prev = c;
        if (c == r) break;
      }
    }
    int mode = kSmiFactorOnly, ord = n, negpiv = 0;
    q7vsmi(rw, 0, G, logdet, links, links + nn, mode, ord, negpiv);
    nsing = mode;
    return;
  }

  try {
    // The symmetric pattern, ordered as codes 7 to 10 order the equations.
    Symmetric a;
    const BadEntry bad = read_symmetric(nn, rowptr, cols, values, a);
    if (bad.row != 0) {
      bad_row(static_cast<int>(bad.row), rp(bad.row) + 1, bad.pos, cols, values, ifault);
      return;
    }
    for (i64 v = 0; v < nn; ++v) rowcnt.set(v, 1 + a.xadj[std::size_t(v) + 1] - a.xadj[std::size_t(v)]);
    std::vector<std::int32_t> perm;
    if (known_order && known_order->size() == std::size_t(nn))
      perm = *known_order;
    else
      fill_reducing_order(a, nn, perm, true);
    for (i64 k = 0; k < nn; ++k) order.set(k, perm[std::size_t(k)] + 1);

    // Integers in links: the factor's column starts (n + 1), the tree, the
    // column fill, the row marks, the row pattern, the inverse order (n
    // each), then the factor's rows. Reals in rw: the pivots, the row being
    // formed (n each), then the factor's values.
    const Int32Slots start = links, parent = links + (nn + 1), fill = parent + nn, flag = fill + nn,
                     pattern = flag + nn, pinv = pattern + nn, rows = pinv + nn;
    if (avail < 3 * nn + 1) {
      no_room(logdet, nsing, n);
      return;
    }
    for (i64 k = 0; k < nn; ++k) pinv.set(perm[std::size_t(k)], std::int32_t(k));
    const i64 entries = factor_counts(a, nn, perm, pinv, parent, fill, flag);
    if (avail < sparse_room(nn, entries) || entries > i64(INT32_MAX)) {
      no_room(logdet, nsing, n);
      return;
    }
    if (tracing) TraceLine().text(" Q7VLD7").I(10, nn).I(12, sparse_room(nn, entries)).put(kTraceChannel);
    start.set(0, 0);
    for (i64 k = 0; k < nn; ++k) {
      start.set(k + 1, start.get(k) + fill.get(k));
      flag.set(k, -1);
    }
    double* const pivot = rw;
    double* const y = rw + nn;
    double* const lx = rw + 2 * nn;

    // Row k of L D L' (up-looking): the rows of the earlier pivots that
    // reach column k, along the tree in topological order, each updating
    // the row being formed. A row's entry below 1e-7 in magnitude when its
    // pivot comes is dropped, and a singular pivot updates nothing, as the
    // elimination by rows does.
    for (i64 k = 0; k < nn; ++k) {
      const std::int32_t v = perm[std::size_t(k)];
      i64 top = nn;
      flag.set(k, std::int32_t(k));
      fill.set(k, 0);
      y[k] = 0.0;
      for (std::int32_t e = a.xadj[std::size_t(v)]; e < a.xadj[std::size_t(v) + 1]; ++e) {
        std::int32_t i = pinv.get(a.adj[std::size_t(e)]);
        if (i >= k) continue;
        y[i] += a.val[std::size_t(e)];
        i64 len = 0;
        for (; flag.get(i) != k; i = parent.get(i)) {
          pattern.set(len++, i);
          flag.set(i, std::int32_t(k));
        }
        while (len > 0) pattern.set(--top, pattern.get(--len));
      }
      double d = a.diag[std::size_t(v)];
      for (; top < nn; ++top) {
        const std::int32_t i = pattern.get(top);
        const double yi = y[i];
        y[i] = 0.0;
        const double di = pivot[i];
        if (std::fabs(yi) < kPivotTol || (di >= -kPivotTol && di < kPivotTol)) continue;
        const i64 s0 = start.get(i), s1 = s0 + fill.get(i);
        for (i64 q = s0; q < s1; ++q) y[rows.get(q)] -= lx[q] * yi;
        const double lki = yi / di;
        d -= lki * yi;
        rows.set(s1, std::int32_t(k));
        lx[s1] = lki;
        fill.set(i, fill.get(i) + 1);
      }
      pivot[k] = d;
      const i64 row = i64(v) + 1;
      if (d >= -kPivotTol && d < kPivotTol) {
        ++nsing;
        if (tracing) TraceLine().text("GRM Singularity:").I(10, row).G(14, 6, d).put(kTraceChannel);
      } else {
        if (d < 0 && tracing)
          TraceLine().text("GRM Neg pivot").I(10, k + 1).I(10, row).I(8, rowcnt.get(row - 1)).I(10, row)
              .G(14, 6, d).put(kTraceChannel);
        logdet += std::log(std::fabs(d));
      }
    }
    if (tracing) TraceLine().text("Exit Q7VLD7").I(12, sparse_room(nn, entries)).G(16, 8, logdet).put(kTraceChannel);
  } catch (const std::bad_alloc&) {
    no_room(logdet, nsing, n);
  }
}

std::int64_t q7vld7_room(const int& n, const int* rowptr, const int* cols, std::vector<std::int32_t>* order_out) {
  if (order_out) order_out->clear();
  if (n < 1) return 0;
  const i64 nn = n;
  auto rp = [&](i64 r) { return i64(rowptr[r - 1]); };
  if (rp(nn) > (nn / 3) * nn) return std::max(packed::size(nn) + 2 * nn - 1, nn * (nn / 2 + 1));
  // The order and the factor's column counts of q7vld7, from the pattern
  // alone (a row out of order: the room of the rows before it; q7vld7
  // stops at it).
  Symmetric a;
  if (read_symmetric(nn, rowptr, cols, nullptr, a).row != 0) return sparse_room(nn, 0);
  const std::size_t size = std::size_t(nn);
  std::vector<std::int32_t> perm, pinv(size), parent(size), count(size), flag(size);
  fill_reducing_order(a, nn, perm, false);
  for (i64 k = 0; k < nn; ++k) pinv[std::size_t(perm[std::size_t(k)])] = std::int32_t(k);
  const i64 room = sparse_room(nn, factor_counts(a, nn, perm, IntVector{&pinv}, IntVector{&parent},
                                                 IntVector{&count}, IntVector{&flag}));
  if (order_out) order_out->swap(perm);
  return room;
}

void q7vvsd(const int& n, const double* values, const int* /*rowptr*/, const int* /*cols*/,
            double* rw, Int32Slots iw, const void* /*unused*/, const int& type, double& logdet,
            int& nsing, const int& /*trace*/) {
  nsing = 0;
  if (type != 9 || n < 1) return;
  const i64 nn = n;
  const i64 G = packed::size(nn);
  for (i64 q = 0; q < G; ++q) rw[nn + q] = values[q];
  int mode = kSmiFactorOnly, ord = n, negpiv = 0;
  q7vsmi(rw, nn, nn + G, logdet, iw, iw + nn, mode, ord, negpiv);
  nsing = mode;
  // negpiv is the count c, or -(c+1) when rows were exchanged.
  const int nneg = negpiv >= 0 ? negpiv : -negpiv - 1;
  if (nneg > 0) q7verror("GIV matrix not positive definite: Negative pivots ", 2);
}
