// Ordering by nested dissection, for ordering method codes 7 to 10.
// Routines: q7vmetis, set_nested_dissection.
//
// The placement is variant B's initial one (dense block, the equations
// eliminated last right above it, the rows without off-diagonal entries at
// the top in ascending order). The rows with entries in between are handed to
// METIS_NodeND as the graph of their sparse off-diagonal entries among
// themselves; its order takes their positions, the vertex METIS eliminates
// first at the highest one. The equations eliminated last are left out of the
// graph: they come after every vertex of it, so no fill of the graph passes
// through them. The permutation METIS returns is checked before it is used;
// a failure leaves the placement in EQPOS and sets a fault with its message
// (a broken row of the store, as in variant B, the fault alone).

#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "core/base/messages.h"
#include "core/order/nested_dissection.h"
#include "core/order/order.h"
#include "core/order/order_frame.h"
#include "core/order/row_lists.h"

namespace eqorder {

namespace {

NodeNDRoutine nested_dissection = &METIS_NodeND;

// The seed of METIS's random choices, fixed so that an order is reproducible.
constexpr idx_t kSeed = 1;

// Stores the message and adds the fault to IFAIL.
void metis_fault(const std::string& text, int& IFAIL) {
  q7verror(text, 3);
  IFAIL += kPartitioner;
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

}  // namespace

NodeNDRoutine set_nested_dissection(NodeNDRoutine f) {
  const NodeNDRoutine old = nested_dissection;
  nested_dissection = f ? f : &METIS_NodeND;
  return old;
}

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
    if (g.xadj[std::size_t(m)] == 0) return;  // no two rows meet: any order is as good
    idx_t options[METIS_NOPTIONS];
    METIS_SetDefaultOptions(options);
    options[METIS_OPTION_NUMBERING] = 0;
    options[METIS_OPTION_SEED] = eqorder::kSeed;
    std::vector<idx_t> perm(std::size_t(m), -1), iperm(std::size_t(m), -1);
    idx_t nv = m;
    const int rc = eqorder::nested_dissection(&nv, g.xadj.data(), g.adjncy.data(), nullptr, options, perm.data(),
                                              iperm.data());
    if (rc != METIS_OK) {
      eqorder::metis_fault(std::string("METIS ordering failed: ") + eqorder::metis_status(rc), IFAIL);
      return;
    }
    // perm[k] is the vertex eliminated k-th; every vertex exactly once.
    std::vector<char> seen(std::size_t(m), 0);
    for (idx_t k = 0; k < m; ++k) {
      const idx_t v = perm[std::size_t(k)];
      if (v < 0 || v >= m || seen[std::size_t(v)]) {
        eqorder::metis_fault("METIS ordering failed: its result is not a permutation", IFAIL);
        return;
      }
      seen[std::size_t(v)] = 1;
    }
    std::vector<std::int32_t> eq(static_cast<std::size_t>(m));
    for (idx_t v = 0; v < m; ++v) eq[std::size_t(v)] = E.second(lo + int(v));
    for (idx_t k = 0; k < m; ++k) {
      const int p = hi - int(k), e = eq[std::size_t(perm[std::size_t(k)])];
      E.set_second(p, e);
      E.set_first(e, p);
    }
  } catch (const std::bad_alloc&) {
    eqorder::metis_fault("METIS ordering failed: insufficient memory", IFAIL);
  }
}
