// Ordering by nested dissection, for ordering method codes 7 to 10.
// Routines: q7vmetis, set_vertex_separator, set_piece_dissection, set_dissection_settings.
//
// The placement is variant B's initial one (dense block, the equations
// eliminated last right above it, the rows without off-diagonal entries at
// the top in ascending order). The rows with entries in between form the
// graph of their sparse off-diagonal entries among themselves. METIS splits
// it by vertex separators, each separator eliminated after the two sides it
// parts, until the pieces are small enough for approximate minimum degree
// (nested_dissection.h says when); the order takes their positions, the
// vertex eliminated first at the highest one. The equations eliminated last are left out of the graph: they come
// after every vertex of it, so no fill of the graph passes through them.
// Every partition METIS returns is checked before it is used; a failure
// leaves the placement in EQPOS and sets a fault with its message (a broken
// row of the store, as in variant B, the fault alone).

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "core/base/messages.h"
#include "core/order/minimum_degree.h"
#include "core/order/nested_dissection.h"
#include "core/order/order.h"
#include "core/order/order_frame.h"
#include "core/order/row_lists.h"

namespace eqorder {

namespace {

SeparatorRoutine vertex_separator = &METIS_ComputeVertexSeparator;
NodeNDRoutine node_nd = &METIS_NodeND;
MinimumDegreeRoutine minimum_degree = &library_minimum_degree;
DissectionSettings settings;

// The seed of METIS's random choices, fixed so that an order is reproducible.
constexpr idx_t kSeed = 1;

// Stores the message and adds the fault to IFAIL.
void metis_fault(const std::string& text, int& IFAIL) {
  q7verror(text, 3);
  IFAIL += kPartitioner;
}

// The steps of the ordering that allocate, for the message of a request
// that fails.
enum class Step { Graph, Piece, MinimumDegree, Metis, FactorCount, Order };

const char* out_of_memory(Step step) {
  switch (step) {
    case Step::Graph: return "Nested dissection failed: insufficient memory for the graph of the equations";
    case Step::Piece: return "Nested dissection failed: insufficient memory for the graph of a piece";
    case Step::MinimumDegree: return "Minimum degree ordering failed: insufficient memory";
    case Step::Metis: return "METIS ordering failed: insufficient memory";
    case Step::FactorCount: return "Nested dissection failed: insufficient memory for counting the factor of an order";
    case Step::Order: break;
  }
  return "Nested dissection failed: insufficient memory for the order of the equations";
}

const char* metis_status(int rc) {
  switch (rc) {
    case METIS_ERROR_INPUT: return "erroneous input";
    case METIS_ERROR_MEMORY: return "insufficient memory";
    default: return "internal error";
  }
}

// The graph of the rows at positions lo..hi: vertex v is the equation at
// position lo + v; xadj and adjncy in METIS's compressed form.
enum class Built { Done, BrokenRow, TooLarge };
struct Graph {
  std::vector<idx_t> xadj, adjncy;
  std::vector<std::int32_t> vertex;  // per equation: its vertex, or -1
};

Built build_graph(const store::Nodes& S, std::int64_t LX, int neqd, int NEQ, const store::Pairs& E, int lo, int hi,
                  Graph& g) {
  const std::int64_t m = std::int64_t(hi) - lo + 1;
  g.vertex.assign(std::size_t(NEQ) + 1, -1);
  for (int p = lo; p <= hi; ++p) g.vertex[std::size_t(E.second(p))] = std::int32_t(p - lo);
  std::vector<std::int64_t> degree(std::size_t(m) + 1, 0);
  // Calls edge(v, u) for every off-diagonal entry (e, c), c < e, between two
  // vertices; false on a broken row.
  auto walk = [&](auto edge) {
    for (int p = lo; p <= hi; ++p) {
      const int e = E.second(p);
      const std::int32_t v = g.vertex[std::size_t(e)];
      std::int64_t n = e - neqd, steps = 0;
      int last = 0;
      while (n > 0) {
        if (n > LX || ++steps > LX) return false;
        const int c = S.key(n);
        if (c >= e) break;
        if (c > neqd && c > last && g.vertex[std::size_t(c)] >= 0) edge(v, g.vertex[std::size_t(c)]);
        if (c > last) last = c;
        n = S.next(n);
      }
    }
    return true;
  };
  if (!walk([&](std::int32_t v, std::int32_t u) {
        ++degree[std::size_t(v)];
        ++degree[std::size_t(u)];
      }))
    return Built::BrokenRow;
  std::int64_t total = 0;
  for (std::int64_t v = 0; v < m; ++v) total += degree[std::size_t(v)];
  if (total > std::int64_t(std::numeric_limits<idx_t>::max())) return Built::TooLarge;
  g.xadj.assign(std::size_t(m) + 1, 0);
  for (std::int64_t v = 0; v < m; ++v) g.xadj[std::size_t(v) + 1] = g.xadj[std::size_t(v)] + idx_t(degree[std::size_t(v)]);
  g.adjncy.assign(std::size_t(total), 0);
  // degree becomes the fill point of each vertex's list.
  for (std::int64_t v = 0; v < m; ++v) degree[std::size_t(v)] = g.xadj[std::size_t(v)];
  walk([&](std::int32_t v, std::int32_t u) {
    g.adjncy[std::size_t(degree[std::size_t(v)]++)] = u;
    g.adjncy[std::size_t(degree[std::size_t(u)]++)] = v;
  });
  return Built::Done;
}

// The graph of a piece: the vertices vs[0..size) of g and the edges among
// them, renumbered from 0. local[] is -1 for every vertex on entry and exit.
struct Piece {
  std::vector<idx_t> xadj, adjncy;
};

void extract(const Graph& g, const idx_t* vs, idx_t size, std::vector<idx_t>& local, Piece& pc) {
  for (idx_t i = 0; i < size; ++i) local[std::size_t(vs[i])] = i;
  pc.xadj.resize(std::size_t(size) + 1);
  pc.adjncy.clear();
  pc.xadj[0] = 0;
  for (idx_t i = 0; i < size; ++i) {
    const idx_t v = vs[i];
    for (idx_t e = g.xadj[std::size_t(v)]; e < g.xadj[std::size_t(v) + 1]; ++e) {
      const idx_t u = local[std::size_t(g.adjncy[std::size_t(e)])];
      if (u >= 0) pc.adjncy.push_back(u);
    }
    pc.xadj[std::size_t(i) + 1] = idx_t(pc.adjncy.size());
  }
  for (idx_t i = 0; i < size; ++i) local[std::size_t(vs[i])] = -1;
}

// The factor of a piece's matrix in an order: its entries below the
// diagonal, and the multiply-adds of the elimination (the sum over columns
// of the squared column counts), the measure by which two orders compare.
struct FactorSize {
  std::int64_t entries = 0;
  double work = 0.0;
};

// The factor of the piece's matrix in the order `order` (piece-local
// vertices, a permutation; null: the piece's own order), counted row by row
// along the elimination tree; the count stops once the entries pass `limit`
// (work is then not complete). parent, mark, rows and columns are work
// arrays.
FactorSize factor_size(const Piece& pc, idx_t n, const std::int32_t* order, std::int64_t limit,
                       std::vector<idx_t>& parent, std::vector<idx_t>& mark, std::vector<idx_t>& rows,
                       std::vector<idx_t>& columns) {
  columns.assign(std::size_t(n), 0);
  parent.assign(std::size_t(n), -1);
  mark.assign(std::size_t(n), -1);
  // mark first holds each vertex's position in the order.
  std::vector<idx_t>& pos = mark;
  for (idx_t k = 0; k < n; ++k) pos[std::size_t(order ? order[k] : k)] = k;
  rows.resize(pc.adjncy.size());
  for (idx_t v = 0; v < n; ++v)
    for (idx_t e = pc.xadj[std::size_t(v)]; e < pc.xadj[std::size_t(v) + 1]; ++e)
      rows[std::size_t(e)] = pos[std::size_t(pc.adjncy[std::size_t(e)])];
  std::fill(mark.begin(), mark.end(), -1);
  std::int64_t count = 0;
  for (idx_t k = 0; k < n && count <= limit; ++k) {
    const idx_t v = order ? order[k] : k;
    mark[std::size_t(k)] = k;
    for (idx_t e = pc.xadj[std::size_t(v)]; e < pc.xadj[std::size_t(v) + 1]; ++e) {
      // Row k's entries: the path from each earlier neighbour up the tree
      // to the first vertex already reached in this row.
      for (idx_t i = rows[std::size_t(e)]; i < k && mark[std::size_t(i)] != k;) {
        mark[std::size_t(i)] = k;
        ++count;
        ++columns[std::size_t(i)];
        if (parent[std::size_t(i)] < 0) {
          parent[std::size_t(i)] = k;
          break;
        }
        i = parent[std::size_t(i)];
      }
    }
  }
  FactorSize f;
  f.entries = count;
  for (idx_t c : columns) f.work += double(c) * double(c);
  return f;
}

// Orders the m vertices of g: on return order[k] is the vertex eliminated
// k-th. Each range of order holds one piece; a piece that METIS splits keeps
// its first side at the front of the range, the second after it and the
// separator at the end. An empty string, or the message of a failure; step
// tells what was being done when an allocation fails.
// (nested_dissection.h says when a piece is split.)
std::string dissect(const Graph& g, idx_t m, std::vector<idx_t>& order, Step& step) {
  constexpr std::int64_t kNoLimit = std::numeric_limits<std::int64_t>::max();
  step = Step::Order;
  order.resize(std::size_t(m));
  for (idx_t v = 0; v < m; ++v) order[std::size_t(v)] = v;
  std::vector<idx_t> local(std::size_t(m), -1), part, sides[3], parent, mark, rows, columns, perm, iperm;
  std::vector<std::int32_t> leaf, other;
  Piece pc;
  idx_t options[METIS_NOPTIONS];
  METIS_SetDefaultOptions(options);
  options[METIS_OPTION_NUMBERING] = 0;
  options[METIS_OPTION_SEED] = kSeed;
  // Whether p[0..size) holds every piece-local vertex exactly once.
  std::vector<char> seen;
  auto is_permutation = [&](const idx_t* p, idx_t size) {
    seen.assign(std::size_t(size), 0);
    for (idx_t k = 0; k < size; ++k) {
      const idx_t v = p[k];
      if (v < 0 || v >= size || seen[std::size_t(v)]) return false;
      seen[std::size_t(v)] = 1;
    }
    return true;
  };
  // Orders the piece by minimum degree (the routine set, or the one given)
  // into leaf: an empty string, or the message of a failure (the result is
  // checked to be a permutation).
  auto order_leaf = [&](idx_t size, MinimumDegreeRoutine routine = nullptr) -> std::string {
    step = Step::MinimumDegree;
    switch ((routine ? routine : minimum_degree)(size, pc.xadj.data(), pc.adjncy.data(), leaf)) {
      case MinimumDegree::Done: break;
      case MinimumDegree::OutOfMemory: return out_of_memory(Step::MinimumDegree);
      case MinimumDegree::BadInput: return "Minimum degree ordering failed: erroneous input";
    }
    if (leaf.size() != std::size_t(size) || !is_permutation(leaf.data(), size))
      return "Minimum degree ordering failed: its result is not a permutation";
    return std::string();
  };
  // Counts the factor of the piece in the order p (null: the piece's own).
  auto count = [&](idx_t size, const std::int32_t* p, std::int64_t limit) {
    step = Step::FactorCount;
    return factor_size(pc, size, p, limit, parent, mark, rows, columns);
  };
  // Rewrites the piece's range in the piece-local order p.
  auto take = [&](idx_t* vs, idx_t size, const idx_t* p) {
    step = Step::Order;
    sides[0].assign(vs, vs + size);
    for (idx_t k = 0; k < size; ++k) vs[k] = sides[0][std::size_t(p[k])];
  };
  // The whole graph's minimum-degree order and its factor, for the
  // comparison at the end.
  FactorSize whole_md;
  std::vector<idx_t> whole_order;
  struct Range {
    idx_t begin, size;
  };
  std::vector<Range> todo = {{0, m}};
  while (!todo.empty()) {
    const Range t = todo.back();
    todo.pop_back();
    idx_t* vs = order.data() + t.begin;
    step = Step::Piece;
    extract(g, vs, t.size, local, pc);
    if (pc.adjncy.empty()) continue;  // no two vertices meet: any order is as good
    const bool small = t.size <= settings.leaf;
    const std::int64_t limit = std::int64_t(kFactorEntriesPerVertex) * t.size;
    // The whole graph's minimum-degree order, counted in full here, serves
    // as a piece's too.
    const bool whole = t.size == m && settings.compare && m > kSmallestSplit;
    if (whole) {
      std::string failed = order_leaf(t.size);
      if (!failed.empty()) return failed;
      whole_md = count(t.size, leaf.data(), kNoLimit);
      // A factor this sparse is cheap however it is ordered: no dissection.
      // The project's own minimum degree breaks the ties of such graphs (2-D
      // grids) otherwise than AMD, often better: of the two orders, the one
      // whose elimination takes fewer multiply-adds is taken.
      if (whole_md.entries <= limit) {
        if (minimum_degree != &own_minimum_degree) {
          std::swap(leaf, other);
          failed = order_leaf(t.size, &own_minimum_degree);
          if (!failed.empty()) return failed;
          if (count(t.size, leaf.data(), kNoLimit).work >= whole_md.work) std::swap(leaf, other);
        }
        take(vs, m, leaf.data());
        break;
      }
      step = Step::Order;
      whole_order.resize(std::size_t(m));
      for (idx_t k = 0; k < m; ++k) whole_order[std::size_t(k)] = vs[leaf[std::size_t(k)]];
    }
    if (small) {
      // Minimum degree, unless its factor of the piece is full enough for
      // METIS's nested dissection of the piece to pay.
      if (!whole) {
        std::string failed = order_leaf(t.size);
        if (!failed.empty()) return failed;
      }
      if (t.size <= kSmallestSplit || (!whole && count(t.size, leaf.data(), limit).entries <= limit)) {
        take(vs, t.size, leaf.data());
        continue;
      }
      idx_t n = t.size;
      step = Step::Metis;
      perm.assign(std::size_t(n), -1);
      iperm.assign(std::size_t(n), -1);
      const int rc = node_nd(&n, pc.xadj.data(), pc.adjncy.data(), nullptr, options, perm.data(), iperm.data());
      if (rc != METIS_OK) return std::string("METIS ordering failed: ") + metis_status(rc);
      // perm[k] is the piece's vertex eliminated k-th: every vertex once.
      if (!is_permutation(perm.data(), n)) return "METIS ordering failed: its result is not a permutation";
      take(vs, n, perm.data());
      continue;
    }
    idx_t n = t.size, sepsize = 0;
    step = Step::Metis;
    part.assign(std::size_t(n), -1);
    const int rc = vertex_separator(&n, pc.xadj.data(), pc.adjncy.data(), nullptr, options, &sepsize, part.data());
    if (rc != METIS_OK) return std::string("METIS ordering failed: ") + metis_status(rc);
    step = Step::Piece;
    for (auto& s : sides) s.clear();
    for (idx_t i = 0; i < t.size; ++i) {
      const idx_t p = part[std::size_t(i)];
      if (p < 0 || p > 2) return "METIS ordering failed: its result is not a vertex separator";
      sides[p].push_back(vs[i]);
    }
    // A split that leaves every vertex in one part would not end: the piece
    // gets the minimum-degree order.
    bool parted = true;
    for (const auto& s : sides)
      if (s.size() == std::size_t(t.size)) parted = false;
    if (!parted) {
      std::string failed = order_leaf(t.size);
      if (!failed.empty()) return failed;
      take(vs, t.size, leaf.data());
      continue;
    }
    idx_t at = 0;
    for (const auto& s : sides)
      for (idx_t v : s) vs[at++] = v;
    const idx_t n0 = idx_t(sides[0].size()), n1 = idx_t(sides[1].size());
    if (n0 > 1) todo.push_back({t.begin, n0});
    if (n1 > 1) todo.push_back({t.begin + n0, n1});
  }
  if (!whole_order.empty()) {
    // The dissection stays only if its elimination takes less work.
    step = Step::Piece;
    extract(g, order.data(), m, local, pc);
    const FactorSize nd = count(m, nullptr, kNoLimit);
    if (nd.work >= whole_md.work) order.swap(whole_order);
  }
  step = Step::Order;
  return std::string();
}

// Puts f (the default when null) in a routine's slot; returns the routine
// it held.
template <class Routine>
Routine replace_routine(Routine& slot, Routine f, Routine fallback) {
  const Routine old = slot;
  slot = f ? f : fallback;
  return old;
}

}  // namespace

SeparatorRoutine set_vertex_separator(SeparatorRoutine f) {
  return replace_routine(vertex_separator, f, &METIS_ComputeVertexSeparator);
}

NodeNDRoutine set_piece_dissection(NodeNDRoutine f) { return replace_routine(node_nd, f, &METIS_NodeND); }

MinimumDegreeRoutine set_minimum_degree(MinimumDegreeRoutine f) {
  return replace_routine(minimum_degree, f, &library_minimum_degree);
}

DissectionSettings set_dissection_settings(DissectionSettings s) {
  const DissectionSettings old = settings;
  if (s.leaf <= 0) s.leaf = kDissectionLeaf;
  settings = s;
  return old;
}

DissectionSettings dissection_settings() { return settings; }

}  // namespace eqorder

void q7vmetis(const void* /*sspval*/, velmor::Int32Slots ssp, velmor::Int32Slots LNODE, int& LX, const int& MAXLX,
              velmor::Int32Slots IW, velmor::Int32Slots ISZ, velmor::Int32Slots EQPOS, velmor::Int32Slots MARK,
              const int& neqd, const int& NEQ, const int* termeqs, const int& nterms, const int* termstruc,
              const int* struc, const int& lstruc, const int& nstruc, const int& neqhigh, const int* eqhigh,
              const int& /*code*/, const int* aiopt28, const bool& trace, const int& unit, int& IFAIL) {
  if (eqorder::unorderable(EQPOS, NEQ, neqd, LX)) {
    IFAIL += eqorder::kBadStore;
    return;
  }
  // Variant B with code 0 stops after its initial placement.
  eqorder::OrderB place(ssp, LNODE, LX, MAXLX, IW, ISZ, EQPOS, MARK, neqd, NEQ, termeqs, nterms, termstruc, struc,
                        lstruc, nstruc, neqhigh, eqhigh, 0, aiopt28, trace, unit, IFAIL);
  place.run();
  if (IFAIL != 0) return;
  const store::Pairs E(EQPOS);
  const int lo = place.low_end(), hi = place.top();
  // The rows without off-diagonal entries: first equation lowest, as
  // variant B leaves them.
  for (int a = hi + 1, b = NEQ; a < b; ++a, --b) eqorder::swap_positions(E, a, b);
  if (hi - lo < 2) return;

  const idx_t m = idx_t(hi - lo + 1);
  eqorder::Step step = eqorder::Step::Graph;
  try {
    eqorder::Graph g;
    const eqorder::Built built = eqorder::build_graph(store::Nodes(ssp), LX, neqd, NEQ, E, lo, hi, g);
    if (built == eqorder::Built::BrokenRow) {
      IFAIL += eqorder::kBadStore;
      return;
    }
    if (built == eqorder::Built::TooLarge) {
      eqorder::metis_fault("METIS ordering failed: the equations have too many entries for its integers", IFAIL);
      return;
    }
    if (trace)
      TraceLine().text(" Nested dissection of").I(10, m).text(" equations,").I(12, g.xadj[std::size_t(m)] / 2)
          .text(" pairs").put(unit);
    std::vector<idx_t> perm;
    const std::string failed = eqorder::dissect(g, m, perm, step);
    if (!failed.empty()) {
      eqorder::metis_fault(failed, IFAIL);
      return;
    }
    // perm[k] is the vertex eliminated k-th: a permutation, as the split
    // only moves vertices and each piece's order was checked.
    step = eqorder::Step::Order;
    std::vector<std::int32_t> eq(static_cast<std::size_t>(m));
    for (idx_t v = 0; v < m; ++v) eq[std::size_t(v)] = E.second(lo + int(v));
    for (idx_t k = 0; k < m; ++k) {
      const int p = hi - int(k), e = eq[std::size_t(perm[std::size_t(k)])];
      E.set_second(p, e);
      E.set_first(e, p);
    }
  } catch (const std::bad_alloc&) {
    eqorder::metis_fault(eqorder::out_of_memory(step), IFAIL);
  }
}
