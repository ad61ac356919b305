// Equation ordering: the elimination primitives against a brute-force
// elimination graph, variant B's orders on a table of patterns, its fill
// beside the natural order and a plain minimum-degree order, and the list
// of equations eliminated last.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <new>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bridge_stub.h"
#include "core/base/messages.h"
#include "core/mme/absorb.h"
#include "core/order/approximate_minimum_degree.h"
#include "core/order/eliminated_last.h"
#include "core/order/nested_dissection.h"
#include "core/order/order.h"
#include "equation_systems.h"
#include "fixtures.h"

namespace {

using fixtures::Pattern;
using velmor::Int32Slots;

// A one-based array of pairs of 32-bit integers in 8-byte words.
struct PairArray {
  std::vector<double> words;
  explicit PairArray(std::int64_t n) : words(static_cast<std::size_t>(n) + 1, 0.0) {}
  Int32Slots view() { return Int32Slots(words.data()); }
  int a(std::int64_t k) { return view().get(2 * k - 2); }
  int b(std::int64_t k) { return view().get(2 * k - 1); }
  void set(std::int64_t k, int x, int y) {
    view().set(2 * k - 2, x);
    view().set(2 * k - 1, y);
  }
};

struct Options {
  int code = 1;
  std::vector<int> eqhigh;
  std::int64_t maxlx = 0;  // 0: ample
  std::vector<int> slots = std::vector<int>(12, 0);  // control slots 28..39
  bool trace = false;
  int unit = 6;
  // Model terms: equations, structure codes and the structure records (16
  // integers each); empty: one term of all equations after the first.
  std::vector<int> termeqs, termstruc, struc;
};

struct Result {
  std::vector<int> order;  // order[p] = equation at position p (from 1)
  std::vector<int> pos;    // pos[e] = position of equation e
  int IFAIL = 0;
  int LX = 0;
  int MAXLX = 0;
};

Result run_order(fixtures::SparseStore& st, const Options& o) {
  const int NEQ = st.neq, neqd = st.neqd;
  Result r;
  r.MAXLX = static_cast<int>(o.maxlx > 0 ? o.maxlx : 40 * st.lx + 40LL * NEQ + 1000);
  PairArray LNODE(r.MAXLX), IW(NEQ), ISZ(NEQ), EQPOS(NEQ), MARK(NEQ);
  r.LX = static_cast<int>(st.lx);
  std::vector<int> termeqs = {NEQ - 1};
  std::vector<int> termstruc = {10001};
  std::vector<int> struc(16, 0);
  struc[0] = 1;
  if (!o.termeqs.empty()) {
    termeqs = o.termeqs;
    termstruc = o.termstruc;
    struc = o.struc;
  }
  const int nterms = static_cast<int>(termeqs.size()), lstruc = 16, nstruc = static_cast<int>(struc.size() / 16);
  const int neqhigh = static_cast<int>(o.eqhigh.size());
  order_equations(st.val.data() + st.L, st.pairs(), LNODE.view(), r.LX, r.MAXLX, IW.view(), ISZ.view(), EQPOS.view(),
                  MARK.view(), neqd, NEQ, termeqs.data(), nterms, termstruc.data(), struc.data(), lstruc, nstruc,
                  neqhigh, neqhigh ? o.eqhigh.data() : nullptr, o.code, o.slots.data(), o.trace, o.unit, r.IFAIL);
  r.order.assign(static_cast<std::size_t>(NEQ) + 1, 0);
  r.pos.assign(static_cast<std::size_t>(NEQ) + 1, 0);
  for (int k = 1; k <= NEQ; ++k) {
    r.order[k] = EQPOS.b(k);
    r.pos[k] = EQPOS.a(k);
  }
  return r;
}

Result run_order(const Pattern& pat, const Options& o) {
  fixtures::SparseStore st = fixtures::pattern_store(pat);
  return run_order(st, o);
}

// "" when the order is a permutation whose halves agree and whose first
// neqd positions hold the dense equations.
std::string check_order(const Result& r, int NEQ, int neqd) {
  std::vector<char> seen(static_cast<std::size_t>(NEQ) + 1, 0);
  for (int p = 1; p <= NEQ; ++p) {
    const int e = r.order[p];
    if (e < 1 || e > NEQ) return "position " + std::to_string(p) + " holds " + std::to_string(e);
    if (seen[e]) return "equation " + std::to_string(e) + " twice";
    seen[e] = 1;
    if (r.pos[e] != p) return "halves disagree at position " + std::to_string(p);
    if (p <= neqd && e != p) return "dense position " + std::to_string(p) + " moved";
  }
  return "";
}

// Elimination sequence of the sparse equations: the highest position first.
std::vector<int> sequence_of(const Result& r, int NEQ, int neqd) {
  std::vector<int> s;
  for (int p = NEQ; p > neqd; --p) s.push_back(r.order[p]);
  return s;
}

std::vector<int> natural_sequence(const Pattern& pat) {
  std::vector<int> s;
  for (int e = pat.neq; e > pat.neqd; --e) s.push_back(e);
  return s;
}

// Fill by eliminating on a dense boolean matrix: the check of the counter
// used on the larger patterns.
long long brute_fill(const Pattern& pat, const std::vector<int>& seq) {
  const int n = pat.neq;
  std::vector<std::vector<char>> a(n + 1, std::vector<char>(n + 1, 0));
  const auto adj = pat.sparse_adjacency();
  for (int e = pat.neqd + 1; e <= n; ++e)
    for (int c : adj[e]) a[e][c] = 1;
  std::vector<char> gone(n + 1, 0);
  long long fill = 0;
  for (int v : seq) {
    gone[v] = 1;
    std::vector<int> nb;
    for (int u = pat.neqd + 1; u <= n; ++u)
      if (!gone[u] && a[v][u]) nb.push_back(u);
    for (int x : nb)
      for (int y : nb)
        if (x < y && !a[x][y]) {
          a[x][y] = a[y][x] = 1;
          ++fill;
        }
  }
  return fill;
}

Pattern arrow_pattern(int spokes, bool hub_first) {
  Pattern p;
  p.neq = 1 + spokes + 1;
  const int hub = hub_first ? 2 : p.neq;
  for (int e = 2; e <= p.neq; ++e)
    if (e != hub) p.edges.push_back({hub, e});
  return p;
}

Pattern path_pattern(int n) {
  Pattern p;
  p.neq = 1 + n;
  for (int e = 2; e < p.neq; ++e) p.edges.push_back({e, e + 1});
  return p;
}

// A ring of pairs of identical rows: both members of pair i are tied to
// each other and to both members of pairs i - 1 and i + 1.
Pattern twin_ring(int pairs) {
  Pattern p;
  p.neq = 1 + 2 * pairs;
  auto a = [&](int i) { return 2 + 2 * (i % pairs); };
  for (int i = 0; i < pairs; ++i) {
    p.edges.push_back({a(i), a(i) + 1});
    for (int x = 0; x < 2; ++x)
      for (int y = 0; y < 2; ++y) p.edges.push_back({a(i) + x, a(i + 1) + y});
  }
  return p;
}

Pattern with_dense_columns(Pattern p, int extra_dense, std::uint32_t seed) {
  // Shift the sparse equations up and tie some of them to new dense ones.
  Pattern q;
  q.neqd = p.neqd + extra_dense;
  q.neq = p.neq + extra_dense;
  auto sh = [&](int e) { return e > p.neqd ? e + extra_dense : e; };
  for (auto [x, y] : p.edges) q.edges.push_back({sh(x), sh(y)});
  for (int e : p.empty) q.empty.push_back(sh(e));
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> d(2, q.neqd), s(q.neqd + 1, q.neq);
  for (int k = 0; k < (q.neq - q.neqd) / 2; ++k) q.edges.push_back({d(gen), s(gen)});
  return q;
}

struct Case {
  std::string name;
  Pattern pat;
};

std::vector<Case> pattern_table() {
  std::vector<Case> t;
  {
    Pattern p;
    p.neq = 21;
    for (int e = 2; e <= 21; ++e) p.empty.push_back(e);
    t.push_back({"no entries", p});
  }
  {
    Pattern p;
    p.neq = 40;
    t.push_back({"diagonals only", p});
  }
  t.push_back({"path", path_pattern(300)});
  t.push_back({"arrow", arrow_pattern(150, true)});
  t.push_back({"grid 12x12", fixtures::grid_pattern(12, 12)});
  t.push_back({"grid 40x25", fixtures::grid_pattern(40, 25)});
  t.push_back({"random 400", fixtures::random_pattern(400, 5, 11)});
  t.push_back({"random 2000", fixtures::random_pattern(2000, 3, 12)});
  t.push_back({"random dense 150", fixtures::random_pattern(150, 40, 13)});
  t.push_back({"dense columns", with_dense_columns(fixtures::random_pattern(300, 4, 14), 3, 15)});
  {
    Pattern p = fixtures::random_pattern(250, 4, 16);
    for (int e = 5; e <= p.neq; e += 11) p.empty.push_back(e);
    t.push_back({"empty rows", p});
  }
  t.push_back({"twins", twin_ring(120)});
  return t;
}

// The nodes the row lists of a pattern take: the store's, the free chain's
// closing node and one for each entry above the diagonal.
long long nodes_for_rows(const Pattern& p) {
  fixtures::SparseStore st = fixtures::pattern_store(p);
  long long offdiag = 0;
  const auto adj = p.sparse_adjacency();
  for (int e = p.neqd + 1; e <= p.neq; ++e) offdiag += static_cast<long long>(adj[e].size());
  return st.lx + 1 + offdiag / 2;
}

// An XFA term of 4 components (2 of them factors) by `levels` levels on a
// random pattern, first or last in its direct product, as records 1 to 3.
void xfa_term(Options& o, const Pattern& p, int levels, bool first) {
  const int N = 4 * levels;
  o.termeqs = {N, p.neq - 1 - N};
  o.termstruc = {20001, 10003};
  o.struc.assign(3 * 16, 0);
  auto rec = [&](int r, int dim, int model, int f6) {
    o.struc[(r - 1) * 16 + 0] = dim;
    o.struc[(r - 1) * 16 + 2] = model;
    o.struc[(r - 1) * 16 + 5] = f6;
  };
  rec(first ? 1 : 2, 4, 15, 2);
  rec(first ? 2 : 1, levels, 0, 0);
  rec(3, p.neq - 1 - N, 0, 0);
}

bool in_ordering_range(int code) { return code >= 7 && code <= 50 && code != 9 && code != 44; }

}  // namespace

// ---------------------------------------------------------------------------
// Primitives
// ---------------------------------------------------------------------------

// Eliminates random pivots (and drops some rows) with q7veabb and q7vedrb on
// explicit row lists, the way the ordering does, and after every step
// compares each active row, explicit or complement, with a brute-force
// elimination graph.
TEST(OrderPrimitives, AbsorbAndDropFollowTheEliminationGraph) {
  for (std::uint32_t seed : {1u, 2u, 3u}) {
    const Pattern pat = fixtures::random_pattern(70, seed == 3 ? 20 : 6, seed);
    const int NEQ = pat.neq, neqd = 1;
    const auto adj = pat.sparse_adjacency();
    const int MAXLX = 200000;
    PairArray L(MAXLX), IW(NEQ), ISZ(NEQ), EQPOS(NEQ), MARK(NEQ);
    int LX = NEQ - neqd;
    std::vector<std::set<int>> g(NEQ + 1);
    for (int e = 2; e <= NEQ; ++e) {
      std::vector<int> keys = {1};
      for (int c : adj[e]) keys.push_back(c);
      keys.push_back(e);
      std::sort(keys.begin(), keys.end());
      int prev = e - neqd;
      L.set(prev, keys[0], 0);
      for (std::size_t i = 1; i < keys.size(); ++i) {
        L.set(++LX, keys[i], 0);
        L.set(prev, L.a(prev), LX);
        prev = LX;
      }
      IW.set(e, static_cast<int>(keys.size()), 0);
      g[e].insert(adj[e].begin(), adj[e].end());
    }
    for (int e = 1; e <= NEQ; ++e) {
      ISZ.set(e, 1, 0);
      EQPOS.set(e, e, e);
    }
    int freehead = ++LX;
    L.set(freehead, 0, 0);
    int NEBOT = 2, NEMID = NEQ, NETOP = NEQ, IFAIL = 0;
    bool dropped = false;
    std::mt19937 gen(seed);
    while (NEMID >= NEBOT) {
      const int p = std::uniform_int_distribution<int>(NEBOT, NEMID)(gen);
      const int piv = EQPOS.b(p);
      std::vector<int> nb(g[piv].begin(), g[piv].end());
      const int one = 1, zero = 0;
      if (gen() % 8 == 0) {
        q7vedrb(L.view(), MAXLX, IW.view(), EQPOS.view(), neqd, NEBOT, NEQ, NEMID, p, one, freehead, zero);
        dropped = true;
        ASSERT_EQ(EQPOS.a(piv), NEBOT - 1);
      } else {
        const int q = EQPOS.a(piv);
        const int top = EQPOS.b(NEMID);
        EQPOS.set(piv, NEMID, EQPOS.b(piv));
        EQPOS.set(top, q, EQPOS.b(top));
        EQPOS.set(NEMID, EQPOS.a(NEMID), piv);
        EQPOS.set(q, EQPOS.a(q), top);
        --NEMID;
        ASSERT_EQ(q7veabb(L.view(), LX, ISZ.view(), MAXLX, IW.view(), EQPOS.view(), MARK.view(), neqd, NEBOT, NEMID,
                          NEQ, NEQ, NETOP, NEMID + 1, one, zero, freehead, IFAIL, zero),
                  0);
        ASSERT_EQ(EQPOS.b(NETOP), piv);
        --NETOP;
        for (std::size_t i = 0; i < nb.size(); ++i)
          for (std::size_t j = i + 1; j < nb.size(); ++j) {
            g[nb[i]].insert(nb[j]);
            g[nb[j]].insert(nb[i]);
          }
      }
      for (int u : nb) g[u].erase(piv);
      g[piv].clear();
      ASSERT_EQ(IFAIL, 0);
      ASSERT_LT(LX, MAXLX);
      // Compare every active row.
      for (int pp = NEBOT; pp <= NEMID; ++pp) {
        const int e = EQPOS.b(pp);
        ASSERT_EQ(EQPOS.a(e), pp);
        auto active = [&](int c) { return c == 1 || (EQPOS.a(c) >= NEBOT && EQPOS.a(c) <= NEMID); };
        std::set<int> got;
        const int h = e - neqd;
        const bool complement = L.a(h) <= 0;
        if (!complement) {
          int last = 0;
          for (int n = h; n > 0; n = L.b(n)) {
            ASSERT_GT(L.a(n), last) << "row " << e << " not ascending";
            last = L.a(n);
            if (active(L.a(n))) got.insert(L.a(n));
          }
        } else {
          std::set<int> absent;
          for (int n = h; n > 0; n = L.b(n)) absent.insert(-L.a(n));
          ASSERT_TRUE(absent.count(NEQ + 1)) << "complement row " << e << " without its closing entry";
          for (int c = 1; c <= NEQ; ++c)
            if (!absent.count(c) && active(c)) got.insert(c);
        }
        std::set<int> want = {1, e};
        for (int c : g[e]) want.insert(c);
        ASSERT_EQ(got, want) << "row " << e << " seed " << seed << (complement ? " (complement)" : "");
        if (!complement || !dropped) {
          ASSERT_EQ(IW.a(e), static_cast<int>(want.size())) << "length of row " << e;
        }
      }
    }
  }
}

TEST(OrderPrimitives, MergeIntoOneRow) {
  // Row of equation 10 (neqd 1, first node 9): columns 1, 6, 8, 10; pivot 8.
  PairArray L(64), src(8), ISZ(16);
  for (int e = 1; e <= 16; ++e) ISZ.set(e, 1, 0);
  ISZ.set(7, 2, 2);  // a leader standing for two followers
  auto build = [&](std::vector<int> keys) {
    int prev = 9;
    L.set(9, keys[0], 0);
    int LX = 20;
    for (std::size_t i = 1; i < keys.size(); ++i) {
      L.set(++LX, keys[i], 0);
      L.set(prev, L.a(prev), LX);
      prev = LX;
    }
    return LX;
  };
  auto keys_of = [&](int h) {
    std::vector<int> k;
    for (int n = h; n > 0; n = L.b(n)) k.push_back(L.a(n));
    return k;
  };
  const int zero = 0;
  {
    int LX = build({1, 6, 8, 10});
    int freehead = ++LX;
    L.set(freehead, 0, 0);
    src.set(1, 0, 1);
    src.set(2, 0, 6);
    src.set(3, 0, 7);
    src.set(4, 0, 10);
    int len = 3, IFAIL = 0;  // 4 entries, the pivot already taken off
    ASSERT_EQ(q7vellb(L.view(), src.view(), 4, 9, LX, freehead, len, 8, ISZ.view(), zero, IFAIL), 0);
    EXPECT_EQ(keys_of(9), (std::vector<int>{1, 6, 7, 10}));
    EXPECT_EQ(len, 3 + 3);  // column 7 weighs 1 + its 2 followers
  }
  {
    // The first key larger than every merged column: the first node stays.
    int LX = build({5, 10});
    int freehead = ++LX;
    L.set(freehead, 0, 0);
    src.set(1, 0, 2);
    src.set(2, 0, 3);
    int len = 2, IFAIL = 0;
    ASSERT_EQ(q7vellb(L.view(), src.view(), 2, 9, LX, freehead, len, 8, ISZ.view(), zero, IFAIL), 0);
    EXPECT_EQ(keys_of(9), (std::vector<int>{2, 3, 5, 10}));
    EXPECT_EQ(len, 4);
  }
  {
    // A complement row that ends before a column it must hold.
    L.set(9, -3, 0);
    int LX = 20, freehead = 21, IFAIL = 0, len = 5;
    L.set(21, 0, 0);
    src.set(1, 0, 6);
    EXPECT_EQ(q7vellb(L.view(), src.view(), 1, 9, LX, freehead, len, 8, ISZ.view(), zero, IFAIL), 1);
    EXPECT_EQ(IFAIL, eqorder::kBrokenList);
  }
}

// ---------------------------------------------------------------------------
// Variant B
// ---------------------------------------------------------------------------

TEST(OrderB, ValidOrderForEveryPatternAndCode) {
  for (const Case& c : pattern_table())
    for (int code : {0, 1, 2, 3}) {
      Options o;
      o.code = code;
      const Result r = run_order(c.pat, o);
      EXPECT_EQ(check_order(r, c.pat.neq, c.pat.neqd), "") << c.name << " code " << code;
      EXPECT_EQ(r.IFAIL, 0) << c.name << " code " << code;
      EXPECT_LE(r.LX, r.MAXLX) << c.name << " code " << code;
    }
}

TEST(OrderB, NestedBlockOrdersAreValid) {
  // The grid as a nested block of 20 x 8 levels after equation 1.
  const Pattern grid = fixtures::grid_pattern(20, 8);
  for (int code : {1, 2, 3, 7})
    for (auto pq : {std::pair<int, int>{20, 8}, std::pair<int, int>{8, 20}}) {
      Options o;
      o.code = code;
      o.slots[0] = 1;
      o.slots[1] = pq.first;
      o.slots[2] = pq.second;
      const Result r = run_order(grid, o);
      EXPECT_EQ(check_order(r, grid.neq, grid.neqd), "") << "code " << code;
      EXPECT_EQ(r.IFAIL, 0) << "code " << code;
    }
}

TEST(OrderB, ExtendedFactorAnalyticTermsAreDelayedAndOrdered) {
  // A term of 4 components x 40 levels whose first (or last) structure is
  // an XFA of dimension 4 with 2 factors, on a random pattern; the factor
  // equations are delayed and grouped, and still every order is valid.
  const Pattern p = fixtures::random_pattern(400, 6, 51);
  for (bool first : {true, false}) {
    Options o;
    xfa_term(o, p, 40, first);
    for (int code : {1, 2, 3}) {
      o.code = code;
      o.trace = code == 1;
      testbridge::clear_console();
      const Result r = run_order(p, o);
      EXPECT_EQ(check_order(r, p.neq, p.neqd), "") << "code " << code;
      EXPECT_EQ(r.IFAIL, 0) << "code " << code;
      if (o.trace) {
        EXPECT_NE(testbridge::console().find(" delayed"), std::string::npos);
      }
    }
  }
}

TEST(OrderB, CodeZeroIsTheInitialPlacement) {
  Pattern p = fixtures::random_pattern(60, 3, 21);
  p.empty = {4, 9, 30, 61};
  const std::vector<int> high = {50, 12, 33};
  Options o;
  o.code = 0;
  o.eqhigh = high;
  const Result r = run_order(p, o);
  ASSERT_EQ(check_order(r, p.neq, p.neqd), "");
  // Rows with entries ascending from position 2, empty rows from the top
  // down, then the listed equations swapped in from position 2 on.
  std::vector<int> want(p.neq + 1);
  std::iota(want.begin(), want.end(), 0);
  int lo = 1, hi = p.neq + 1;
  for (int e = 2; e <= p.neq; ++e) {
    const bool empty = std::count(p.empty.begin(), p.empty.end(), e) > 0;
    want[empty ? --hi : ++lo] = e;
  }
  const int top = lo;
  int nebot = 2;
  for (int e : high) {
    const int at = static_cast<int>(std::find(want.begin(), want.end(), e) - want.begin());
    ASSERT_LT(at, top);
    std::swap(want[at], want[nebot]);
    ++nebot;
  }
  EXPECT_EQ(r.order, want);

  // Codes 1 to 3 turn the block of empty rows round: first equation lowest.
  for (int code : {1, 2, 3}) {
    o.code = code;
    const Result rc = run_order(p, o);
    ASSERT_EQ(check_order(rc, p.neq, p.neqd), "");
    EXPECT_EQ(std::vector<int>(rc.order.begin() + top + 1, rc.order.end()), (std::vector<int>{4, 9, 30, 61}));
  }
}

TEST(OrderB, EqhighEquationsEndRightAboveTheDenseBlock) {
  const Pattern p = with_dense_columns(fixtures::random_pattern(500, 4, 31), 2, 32);
  const int neqd = p.neqd;
  const std::vector<int> listed = {40, 7, 300, 121};
  // Out-of-range entries, a dense equation and a repeat are passed over.
  const std::vector<int> given = {40, 0, 7, 40, p.neq + 5, 2, -3, 300, 121};
  for (int code : {0, 1, 2, 3}) {
    Options o;
    o.code = code;
    o.eqhigh = given;
    const Result r = run_order(p, o);
    ASSERT_EQ(check_order(r, p.neq, neqd), "") << "code " << code;
    EXPECT_EQ(r.IFAIL, 0);
    for (std::size_t i = 0; i < listed.size(); ++i)
      EXPECT_EQ(r.order[neqd + 1 + static_cast<int>(i)], listed[i]) << "code " << code;
  }
}

TEST(OrderB, ArrowPatternGetsNoFill) {
  for (bool hub_first : {true, false}) {
    const Pattern p = arrow_pattern(300, hub_first);
    const int hub = hub_first ? 2 : p.neq;
    for (int code : {1, 2, 3}) {
      Options o;
      o.code = code;
      const Result r = run_order(p, o);
      ASSERT_EQ(check_order(r, p.neq, p.neqd), "");
      EXPECT_EQ(fixtures::symbolic_fill(p, sequence_of(r, p.neq, p.neqd)), 0) << "code " << code;
      // The hub is tied to every other row and goes to the low end.
      EXPECT_EQ(r.pos[hub], p.neqd + 1) << "code " << code;
    }
  }
  // Eliminating the hub first fills the whole pattern.
  const Pattern p = arrow_pattern(300, false);
  EXPECT_EQ(fixtures::symbolic_fill(p, natural_sequence(p)), 300LL * 299 / 2);
}

TEST(OrderB, IdenticalRowsAreEliminatedTogether) {
  // Pairs taken as pivots are placed one right after the other; only the
  // few rows left when the elimination stops keep their sorted positions.
  const Pattern p = twin_ring(150);
  Options o;
  o.code = 3;
  const Result r = run_order(p, o);
  ASSERT_EQ(check_order(r, p.neq, p.neqd), "");
  int together = 0;
  for (int i = 0; i < 150; ++i) {
    const int a = r.pos[2 + 2 * i], b = r.pos[3 + 2 * i];
    together += std::abs(a - b) == 1;
    if (std::min(a, b) > 12) {
      EXPECT_EQ(std::abs(a - b), 1) << "pair " << i;
    }
  }
  EXPECT_GE(together, 145);
}

TEST(OrderB, SmallNodeStoreGivesAValidOrderOrTheFault) {
  const Pattern p = fixtures::grid_pattern(30, 30);
  const long long rows_need = nodes_for_rows(p);
  Options o;
  o.code = 1;
  const Result full = run_order(p, o);

  o.maxlx = rows_need - 1;
  Result r = run_order(p, o);
  EXPECT_EQ(check_order(r, p.neq, p.neqd), "");
  EXPECT_EQ(r.IFAIL, eqorder::kNoRoomForRows);

  bool early = false, faulted = false;
  for (long long extra = 0; extra <= 4000; extra += 200) {
    o.maxlx = rows_need + extra;
    r = run_order(p, o);
    ASSERT_EQ(check_order(r, p.neq, p.neqd), "") << "MAXLX " << o.maxlx;
    EXPECT_TRUE(r.IFAIL == 0 || in_ordering_range(r.IFAIL)) << r.IFAIL;
    EXPECT_LE(r.LX, r.MAXLX);
    if (r.IFAIL == 0 && r.order != full.order) early = true;
    if (r.IFAIL != 0) faulted = true;
  }
  EXPECT_TRUE(early);
  EXPECT_TRUE(faulted);
}

TEST(OrderB, FillBesideNaturalAndMinimumDegree) {
  {
    // The counter against a dense elimination.
    const Pattern p = fixtures::random_pattern(80, 4, 41);
    EXPECT_EQ(fixtures::symbolic_fill(p, natural_sequence(p)), brute_fill(p, natural_sequence(p)));
    const std::vector<int> md = fixtures::exact_minimum_degree(p);
    EXPECT_EQ(fixtures::symbolic_fill(p, md), brute_fill(p, md));
  }
  struct Big {
    std::string name;
    Pattern pat;
  };
  const std::vector<Big> bigs = {{"grid 60x60", fixtures::grid_pattern(60, 60)},
                                 {"random 2500", fixtures::random_pattern(2500, 3.5, 42)}};
  for (const Big& b : bigs) {
    const long long natural = fixtures::symbolic_fill(b.pat, natural_sequence(b.pat));
    const long long md = fixtures::symbolic_fill(b.pat, fixtures::exact_minimum_degree(b.pat));
    std::printf("%-12s natural %10lld  minimum degree %10lld", b.name.c_str(), natural, md);
    for (int code : {1, 2, 3}) {
      Options o;
      o.code = code;
      const Result r = run_order(b.pat, o);
      ASSERT_EQ(check_order(r, b.pat.neq, b.pat.neqd), "");
      const long long fill = fixtures::symbolic_fill(b.pat, sequence_of(r, b.pat.neq, b.pat.neqd));
      std::printf("  B%d %10lld", code, fill);
      EXPECT_LT(fill, natural) << b.name << " code " << code;
    }
    std::printf("\n");
  }
}

// Fill of an elimination sequence counted on an explicit elimination graph
// held as one bit row per equation.
// The elimination of the sparse equations in the sequence given, on the
// explicit elimination graph: the fill, and the multiply-adds (the sum of
// the squared numbers of neighbours left when each is eliminated).
struct Elimination {
  long long fill = 0;
  double work = 0.0;
};
Elimination eliminate(const Pattern& pat, const std::vector<int>& seq) {
  const std::size_t n = static_cast<std::size_t>(pat.neq) + 1, words = (n + 63) / 64;
  std::vector<std::uint64_t> bits(n * words, 0);
  auto has = [&](int a, int b) { return (bits[a * words + b / 64] >> (b % 64)) & 1u; };
  auto set = [&](int a, int b) { bits[a * words + b / 64] |= std::uint64_t(1) << (b % 64); };
  const auto adj = pat.sparse_adjacency();
  for (int e = pat.neqd + 1; e <= pat.neq; ++e)
    for (int c : adj[e]) set(e, c);
  std::vector<char> gone(n, 0);
  Elimination out;
  for (int v : seq) {
    gone[v] = 1;
    std::vector<int> nb;
    for (int u = pat.neqd + 1; u <= pat.neq; ++u)
      if (!gone[u] && has(v, u)) nb.push_back(u);
    out.work += double(nb.size()) * double(nb.size());
    for (std::size_t i = 0; i < nb.size(); ++i)
      for (std::size_t j = i + 1; j < nb.size(); ++j)
        if (!has(nb[i], nb[j])) {
          set(nb[i], nb[j]);
          set(nb[j], nb[i]);
          ++out.fill;
        }
  }
  return out;
}

long long graph_fill(const Pattern& pat, const std::vector<int>& seq) { return eliminate(pat, seq).fill; }

// FNV-1a hash of the order EQPOS(2,1..NEQ), as bench/order.sh prints it.
unsigned long long order_hash(const Result& r, int NEQ) {
  std::uint64_t hash = 1469598103934665603ULL;
  for (int p = 1; p <= NEQ; ++p) {
    hash ^= static_cast<std::uint32_t>(r.order[p]);
    hash *= 1099511628211ULL;
  }
  return hash;
}

// The orders of codes 1 to 3 on patterns of every kind the ordering meets,
// with the nodes used and the fault, against those recorded from the
// elimination on linked node lists that the key runs replaced; and the fill
// of each order counted twice, by the fixture's counter and on an explicit
// elimination graph, against the recorded one.
TEST(OrderB, OrdersAreTheRecordedOnes) {
  struct Recorded {
    std::string name;
    Pattern pat;
    Options o;
  };
  std::vector<Recorded> cases;
  auto add = [&](const std::string& name, const Pattern& p, Options o = Options()) { cases.push_back({name, p, o}); };
  add("grid 40x25", fixtures::grid_pattern(40, 25));
  add("grid 60x60", fixtures::grid_pattern(60, 60));
  add("random 2000", fixtures::random_pattern(2000, 3, 12));
  {
    Options o;
    o.maxlx = 4000000;
    add("random dense 3000", fixtures::random_pattern(3000, 8, 44), o);
  }
  add("random 5000", fixtures::random_pattern(5000, 2, 7));
  add("dense columns", with_dense_columns(fixtures::random_pattern(300, 4, 14), 3, 15));
  {
    Pattern p = fixtures::random_pattern(250, 4, 16);
    for (int e = 5; e <= p.neq; e += 11) p.empty.push_back(e);
    add("empty rows", p);
  }
  add("twins", twin_ring(120));
  for (auto pq : {std::pair<int, int>{20, 8}, std::pair<int, int>{8, 20}}) {
    Options o;
    o.slots[0] = 1;
    o.slots[1] = pq.first;
    o.slots[2] = pq.second;
    add("nested " + std::to_string(pq.first) + "x" + std::to_string(pq.second), fixtures::grid_pattern(20, 8), o);
  }
  {
    // Groups of identical rows: blocks of 4 equations with the same
    // neighbours, the blocks tied in a ring.
    Pattern p;
    const int blocks = 60;
    p.neq = 1 + 4 * blocks;
    for (int b = 0; b < blocks; ++b)
      for (int x = 0; x < 4; ++x)
        for (int y = 0; y < 4; ++y) {
          const int u = 2 + 4 * b + x, v = 2 + 4 * ((b + 1) % blocks) + y;
          p.edges.push_back({u, v});
          if (x < y) p.edges.push_back({u, 2 + 4 * b + y});
        }
    add("identical rows", p);
  }
  {
    Options o;
    o.maxlx = fixtures::pattern_store(fixtures::grid_pattern(30, 30)).lx + 1 + 1740 + 2200;
    add("small node store", fixtures::grid_pattern(30, 30), o);
  }
  // name, code: hash, nodes used, fault, fill.
  struct Want {
    unsigned long long hash;
    int LX, IFAIL;
    long long fill;
  };
  const std::vector<Want> want = {
      {0x6cfa377d466b7a6cULL, 21082, 0, 64691},  // grid 40x25, code 1
      {0xec0722b22bbc74acULL, 7493, 0, 11370},  // grid 40x25, code 2
      {0x6cfa377d466b7a6cULL, 21082, 0, 64691},  // grid 40x25, code 3
      {0xc728b3cced411ff6ULL, 41627, 0, 64573},  // grid 60x60, code 1
      {0x08986dc086cad5a2ULL, 36718, 0, 63896},  // grid 60x60, code 2
      {0xc728b3cced411ff6ULL, 41627, 0, 64573},  // grid 60x60, code 3
      {0x33c2ac7ebb7f839aULL, 66933, 0, 49187},  // random 2000, code 1
      {0x567269773fb54a96ULL, 55079, 0, 49043},  // random 2000, code 2
      {0xb6c2bd385c3c2868ULL, 72957, 0, 47375},  // random 2000, code 3
      {0xc7929f8849b82c98ULL, 1268135, 0, 933272},  // random dense 3000, code 1
      {0xc7929f8849b82c98ULL, 1268135, 0, 933272},  // random dense 3000, code 2
      {0xc7929f8849b82c98ULL, 1268135, 0, 933272},  // random dense 3000, code 3
      {0xc81a66590a1f543eULL, 19993, 0, 59865},  // random 5000, code 1
      {0x892fff0b41e2a582ULL, 19993, 0, 52322},  // random 5000, code 2
      {0x0e8dfc918855da9eULL, 19993, 0, 55352},  // random 5000, code 3
      {0xc1e111887c17fe43ULL, 2648, 0, 3254},  // dense columns, code 1
      {0xd7f3253266799cf1ULL, 2500, 0, 3532},  // dense columns, code 2
      {0xfce393e6576a31bbULL, 2649, 0, 3254},  // dense columns, code 3
      {0xff66fe48222987c7ULL, 1368, 0, 2070},  // empty rows, code 1
      {0xffe701e7259e0ffbULL, 1368, 0, 2030},  // empty rows, code 2
      {0xd7fbcfaa7ae9b3adULL, 1368, 0, 2090},  // empty rows, code 3
      {0x28ad1241445fec5cULL, 1709, 0, 468},  // twins, code 1
      {0x28ad1241445fec5cULL, 1709, 0, 468},  // twins, code 2
      {0xda50f0e4e4ca923aULL, 1681, 0, 468},  // twins, code 3
      {0x330a3bedff5c40c6ULL, 3261, 0, 2579},  // nested 20x8, code 1
      {0x330a3bedff5c40c6ULL, 3261, 0, 2579},  // nested 20x8, code 2
      {0x07e0df62f33f3446ULL, 1669, 0, 2527},  // nested 20x8, code 3
      {0xc6139fab5ac9ab76ULL, 2015, 0, 1573},  // nested 8x20, code 1
      {0xc6139fab5ac9ab76ULL, 2015, 0, 1573},  // nested 8x20, code 2
      {0xeeae844708378af6ULL, 979, 0, 931},  // nested 8x20, code 3
      {0x95a9a38bf270dd9aULL, 3309, 0, 912},  // identical rows, code 1
      {0x95a9a38bf270dd9aULL, 3309, 0, 912},  // identical rows, code 2
      {0x3be5ad48aff2ece0ULL, 3121, 0, 912},  // identical rows, code 3
      {0x1eb6f6e767226e08ULL, 6703, 13, 54839},  // small node store, code 1
      {0x40ffd1f21c7837fcULL, 7443, 19, 12999},  // small node store, code 2
      {0x1eb6f6e767226e08ULL, 6703, 13, 54839},  // small node store, code 3
  };
  std::size_t k = 0;
  for (const Recorded& c : cases)
    for (int code : {1, 2, 3}) {
      Options o = c.o;
      o.code = code;
      const Result r = run_order(c.pat, o);
      ASSERT_EQ(check_order(r, c.pat.neq, c.pat.neqd), "") << c.name << " code " << code;
      const std::vector<int> seq = sequence_of(r, c.pat.neq, c.pat.neqd);
      const long long fill = fixtures::symbolic_fill(c.pat, seq);
      EXPECT_EQ(fill, graph_fill(c.pat, seq)) << c.name << " code " << code;
      const unsigned long long h = order_hash(r, c.pat.neq);
      ASSERT_LT(k, want.size());
      EXPECT_EQ(h, want[k].hash) << c.name << " code " << code;
      EXPECT_EQ(r.LX, want[k].LX) << c.name << " code " << code;
      EXPECT_EQ(r.IFAIL, want[k].IFAIL) << c.name << " code " << code;
      EXPECT_EQ(fill, want[k].fill) << c.name << " code " << code;
      ++k;
    }
  EXPECT_EQ(k, want.size());
}

// ---------------------------------------------------------------------------
// Equations eliminated last
// ---------------------------------------------------------------------------

TEST(Eqhigh, CountAndListFollowTheTerms) {
  // Factors: 1 A (3 levels), 2 B (4 levels), 3 A:B, 4 B:A, 5 C (2 levels).
  // Terms in equation order: A (eq 2-4), B (5-8), A:B (9-20), C (21-22),
  // B:A (23-34).
  const std::vector<int> flev = {3, 4, 12, 12, 2};
  const std::vector<int> plain = {1, 1, 0, 0, 1};
  const std::vector<int> inter = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 2, 1, 4, 3, 0, 0, 0, 0};
  const std::vector<int> terms = {1, 2, 3, 5, 4};
  const int nterms = 5;
  struct Want {
    std::vector<int> pairs;
    std::vector<int> list;
  };
  const std::vector<Want> table = {
      // A capped at 2: eqs 2-3; A:B first factor: 2 levels x 4 = 9-16;
      // B:A second factor: 4 runs of 2 of the blocks of 3 from 23.
      {{1, 2, 0, 0, 0, 0}, {2, 3, 9, 10, 11, 12, 13, 14, 15, 16, 23, 24, 26, 27, 29, 30, 32, 33}},
      // B capped at 1: eq 5; A:B second factor: one of each block of 4;
      // B:A first factor: its first block of 3. Then C with a cap beyond
      // its levels.
      {{2, 1, 5, 9, 0, 0}, {5, 9, 13, 17, 23, 24, 25, 21, 22}},
      // A cap of 0 selects nothing; the list ends at the first code 0.
      {{5, 0, 0, 7, 1, 1}, {}},
      {{0, 3, 1, 1, 0, 0}, {}},
      // The same factor twice lists its equations twice.
      {{5, 1, 5, 1, 0, 0}, {21, 21}},
  };
  for (const Want& w : table) {
    int count = 0;
    counthigh(&count, terms.data(), inter.data(), &nterms, flev.data(), plain.data(), w.pairs.data());
    EXPECT_EQ(count, static_cast<int>(w.list.size()));
    std::vector<int> list(w.list.size() + 1, -1);
    int recount = 0;
    sethigh(&recount, list.data(), terms.data(), inter.data(), &nterms, flev.data(), plain.data(), w.pairs.data());
    EXPECT_EQ(recount, count);
    list.resize(w.list.size());
    EXPECT_EQ(list, w.list);
  }
}

// Random patterns with every kind of input the ordering meets at once:
// dense columns, empty rows, hubs, a nested block, a term with an XFA
// structure, garbage in the list of equations eliminated last, node stores
// from far too small to ample, and the trace switches. Every run must end
// with a valid order and either no fault or one in the ordering's range.
TEST(OrderB, RandomInputsAlwaysEndWithAValidOrder) {
  std::mt19937 g(99);
  auto pick = [&](int n) { return static_cast<int>(g() % static_cast<unsigned>(n)); };
  for (int it = 0; it < 400; ++it) {
    const int n = 5 + pick(300), neqd = 1 + pick(4);
    Pattern p = fixtures::random_pattern(n, 0.5 + pick(200) / 10.0, g(), neqd);
    if (pick(3) == 0)
      for (int e = neqd + 1; e <= p.neq; e += 3 + pick(10)) p.empty.push_back(e);
    if (pick(3) == 0)
      for (int k = 0; k < n / 3; ++k) p.edges.push_back({1 + pick(neqd), neqd + 1 + pick(n)});
    if (pick(4) == 0) {
      const int hub = neqd + 1 + pick(n);
      for (int e = neqd + 1; e <= p.neq; ++e)
        if (e != hub && pick(2)) p.edges.push_back({hub, e});
    }
    const int NEQ = p.neq;
    const std::int64_t lx = fixtures::pattern_store(p).lx;
    Options o;
    o.code = pick(5);
    o.maxlx = pick(2) ? 40 * lx + 40LL * NEQ : lx + 1 + pick(static_cast<int>(4 * lx + 10));
    if (pick(3) == 0) {
      const int P = 2 + pick(10), Q = 2 + pick(10), f = neqd + pick(5);
      if (f + P * Q <= NEQ) o.slots = {f, P, Q, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    }
    if (pick(2) && NEQ > 10) {
      const int d = 1 + pick(5), lev = std::max(1, (NEQ - 1) / (2 * d));
      const bool first = pick(2);
      o.termeqs = {d * lev, NEQ - 1 - d * lev};
      o.termstruc = {20001, 10003};
      o.struc.assign(48, 0);
      o.struc[(first ? 0 : 16) + 0] = d;
      o.struc[(first ? 0 : 16) + 2] = 15;
      o.struc[(first ? 0 : 16) + 5] = pick(d + 2) - 1;
      o.struc[first ? 16 : 0] = lev;
      o.struc[32] = NEQ - 1 - d * lev;
    }
    for (int k = 0, m = pick(6); k < m; ++k) o.eqhigh.push_back(pick(NEQ + 3) - 1);
    o.trace = pick(7) == 0;
    o.unit = pick(3) == 0 ? 119 : 19;
    const Result r = run_order(p, o);
    ASSERT_EQ(check_order(r, NEQ, neqd), "") << "case " << it;
    ASSERT_TRUE(r.IFAIL == 0 || in_ordering_range(r.IFAIL)) << "case " << it << " fault " << r.IFAIL;
    ASSERT_LE(r.LX, r.MAXLX) << "case " << it;
  }
}

// ---------------------------------------------------------------------------
// Variants A and C beside B: every code on a table of patterns
// ---------------------------------------------------------------------------

namespace {

struct VariantCase {
  std::string name;
  Pattern pat;
  Options base;
};

std::vector<VariantCase> variant_table() {
  std::vector<VariantCase> t;
  for (Case& c : pattern_table()) t.push_back({c.name, c.pat, Options()});
  t.push_back({"animal model", fixtures::animal_pattern(1500, 71), Options()});
  {
    VariantCase v{"nested block 20x8", fixtures::grid_pattern(20, 8), Options()};
    v.base.slots[0] = 1;
    v.base.slots[1] = 20;
    v.base.slots[2] = 8;
    t.push_back(v);
    v.name = "nested block 8x20";
    v.base.slots[1] = 8;
    v.base.slots[2] = 20;
    t.push_back(v);
  }
  for (bool first : {true, false}) {
    VariantCase v{first ? "XFA first" : "XFA last", fixtures::random_pattern(400, 6, 51), Options()};
    xfa_term(v.base, v.pat, 40, first);
    t.push_back(v);
  }
  // Equations eliminated last on a pattern with groups of identical rows.
  VariantCase v{"twins, eliminated last", twin_ring(80), Options()};
  v.base.eqhigh = {40, 7, 101};
  t.push_back(v);
  return t;
}

const std::vector<int> kEveryCode = {0, 1, 2, 3, 4, 5, 6, 7, 10, 11, 12, 13, 14, 15, 16, 19, 20, 23, 25};

}  // namespace

TEST(OrderVariants, EveryCodeGivesAPermutationWithItsEquationsInPlace) {
  for (const VariantCase& c : variant_table())
    for (int code : kEveryCode) {
      Options o = c.base;
      o.code = code;
      const Result r = run_order(c.pat, o);
      const std::string what = c.name + " code " + std::to_string(code);
      ASSERT_EQ(check_order(r, c.pat.neq, c.pat.neqd), "") << what;
      EXPECT_EQ(r.IFAIL, 0) << what;
      EXPECT_LE(r.LX, r.MAXLX) << what;
      // The listed equations are eliminated last, in list order, right
      // above the dense block.
      for (std::size_t i = 0; i < o.eqhigh.size(); ++i)
        EXPECT_EQ(r.order[c.pat.neqd + 1 + static_cast<int>(i)], o.eqhigh[i]) << what;
      // The fill of the order, counted by a dense elimination, is the one
      // the benches report.
      if (c.pat.neq <= 700) {
        const std::vector<int> seq = sequence_of(r, c.pat.neq, c.pat.neqd);
        EXPECT_EQ(fixtures::symbolic_fill(c.pat, seq), brute_fill(c.pat, seq)) << what;
      }
    }
}

TEST(OrderVariants, VariantCIsNearMinimumDegree) {
  // On a grid the pivots lengthen the rows that stood next in a sweep's
  // sort; a sweep whose scan took pivots must sort again rather than raise
  // its length bound over them (that gave 1.5 times the fill at 60x60).
  const std::vector<Case> pats = {{"grid 60x60", fixtures::grid_pattern(60, 60)},
                                  {"animal model", fixtures::animal_pattern(3000, 72)},
                                  {"random 1500", fixtures::random_pattern(1500, 3, 73)}};
  for (const Case& c : pats) {
    const long long natural = fixtures::symbolic_fill(c.pat, natural_sequence(c.pat));
    const long long md = fixtures::symbolic_fill(c.pat, fixtures::exact_minimum_degree(c.pat));
    for (int code : {3, 5, 6, 11, 12, 13}) {
      Options o;
      o.code = code;
      const Result r = run_order(c.pat, o);
      ASSERT_EQ(check_order(r, c.pat.neq, c.pat.neqd), "");
      const long long fill = fixtures::symbolic_fill(c.pat, sequence_of(r, c.pat.neq, c.pat.neqd));
      std::printf("%-14s code %2d fill %9lld (natural %9lld, minimum degree %9lld)\n", c.name.c_str(), code, fill,
                  natural, md);
      // Variant A absorbs rows only while identical rows are parked, which
      // these patterns have none of.
      if (code >= 11) {
        EXPECT_LT(fill, natural) << c.name << " code " << code;
        EXPECT_LT(static_cast<double>(fill), 1.15 * static_cast<double>(md)) << c.name << " code " << code;
      }
    }
  }
}

TEST(OrderVariantA, WithoutParkedFollowersNoRowIsAbsorbed) {
  // Code 4 never groups, codes 5 and 6 do not with control slot 28 set: the
  // order is the placement and the first sweep's sort, shortest rows highest.
  const Pattern p = fixtures::random_pattern(300, 4, 81);
  Options o;
  o.code = 4;
  const Result r4 = run_order(p, o);
  o.slots[0] = 1;
  for (int code : {5, 6}) {
    o.code = code;
    EXPECT_EQ(run_order(p, o).order, r4.order) << "code " << code;
  }
  // Rows with entries stand by length from the lowest sparse position up to
  // the top of those rows (the longest lowest), except rows dropped at the
  // low end and rows of length 2 or less placed above.
  const auto adj = p.sparse_adjacency();
  auto len = [&](int e) { return static_cast<int>(adj[e].size()) + 2; };  // diagonal and column 1
  int top = p.neq;
  while (top > p.neqd && adj[r4.order[top]].empty()) --top;
  std::vector<int> mid;
  for (int pos = p.neqd + 1; pos <= top; ++pos)
    if (len(r4.order[pos]) > 2) mid.push_back(len(r4.order[pos]));
  EXPECT_TRUE(std::is_sorted(mid.rbegin(), mid.rend()) || mid.size() < 2);
}

TEST(OrderVariantA, IdenticalRowsAreTakenTogether) {
  // Codes 5 and 6 park the follower of each pair of identical rows and place
  // it right after its leader, without fill between them.
  const Pattern p = twin_ring(60);
  for (int code : {5, 6}) {
    Options o;
    o.code = code;
    const Result r = run_order(p, o);
    ASSERT_EQ(check_order(r, p.neq, p.neqd), "");
    int adjacent = 0;
    for (int i = 0; i < 60; ++i) adjacent += std::abs(r.pos[2 + 2 * i] - r.pos[3 + 2 * i]) == 1;
    EXPECT_GE(adjacent, 50) << "code " << code;
  }
}

TEST(OrderVariantC, DigitZeroIsThePlacementWithoutReversal) {
  Pattern p = fixtures::random_pattern(60, 3, 21);
  p.empty = {4, 9, 30, 61};
  Options o;
  o.code = 20;
  const Result r = run_order(p, o);
  ASSERT_EQ(check_order(r, p.neq, p.neqd), "");
  std::vector<int> with, without;
  for (int e = p.neqd + 1; e <= p.neq; ++e) {
    // Every other row holds column 1, an off-diagonal entry.
    const bool none = std::find(p.empty.begin(), p.empty.end(), e) != p.empty.end();
    (none ? without : with).push_back(e);
  }
  // Rows with entries ascending from neqd + 1; the empty rows from NEQ down.
  for (std::size_t i = 0; i < with.size(); ++i) EXPECT_EQ(r.order[p.neqd + 1 + static_cast<int>(i)], with[i]);
  for (std::size_t i = 0; i < without.size(); ++i) EXPECT_EQ(r.order[p.neq - static_cast<int>(i)], without[i]);
}

TEST(OrderVariantC, FactorLevelsWaitForTheirBlock) {
  // Codes 11 and 13 delay the factor levels of an XFA term: a factor level
  // that the sweeps absorb comes after every trait level of its block.
  for (bool first : {true, false})
    for (int code : {11, 13}) {
      const Pattern p = fixtures::random_pattern(400, 3, 91);
      Options o;
      o.code = code;
      xfa_term(o, p, 40, first);
      const Result r = run_order(p, o);
      ASSERT_EQ(check_order(r, p.neq, p.neqd), "");
      int checked = 0;
      for (int b = 1; b <= 40; ++b) {
        auto eq = [&](int comp) { return first ? 1 + (comp - 1) * 40 + b : 1 + (b - 1) * 4 + comp; };
        const int lowest_trait = std::min(r.pos[eq(1)], r.pos[eq(2)]);
        for (int f = 3; f <= 4; ++f) {
          if (r.pos[eq(f)] > lowest_trait) ADD_FAILURE() << "block " << b << " factor " << f << " code " << code;
          ++checked;
        }
      }
      EXPECT_EQ(checked, 80);
    }
}

TEST(OrderVariantC, ModesDifferWhereTheyShould) {
  const Pattern p = with_dense_columns(fixtures::random_pattern(600, 4, 95), 3, 96);
  Options o;
  std::vector<std::vector<int>> orders;
  for (int code : {11, 12, 13, 15}) {
    o.code = code;
    const Result r = run_order(p, o);
    ASSERT_EQ(check_order(r, p.neq, p.neqd), "");
    EXPECT_EQ(r.IFAIL, 0);
    orders.push_back(r.order);
  }
  // Mode 2 takes every accepted row without the comparison below it.
  EXPECT_NE(orders[0], orders[1]);
  // Codes 21 and 11 share their digit.
  o.code = 21;
  EXPECT_EQ(run_order(p, o).order, orders[0]);
  // Identical rows are placed together under the group search.
  const Pattern t = twin_ring(60);
  o.code = 13;
  const Result r = run_order(t, o);
  int adjacent = 0;
  for (int i = 0; i < 60; ++i) adjacent += std::abs(r.pos[2 + 2 * i] - r.pos[3 + 2 * i]) == 1;
  EXPECT_GE(adjacent, 50);
}

TEST(OrderVariants, SmallNodeStoreGivesAValidOrderOrFaultSeven) {
  const Pattern p = fixtures::grid_pattern(30, 30);
  const long long rows_need = nodes_for_rows(p);
  for (int code : {5, 13}) {
    bool faulted = false;
    for (long long extra = -1; extra <= 4000; extra += 200) {
      Options o;
      o.code = code;
      o.maxlx = rows_need + extra;
      const Result r = run_order(p, o);
      ASSERT_EQ(check_order(r, p.neq, p.neqd), "") << "MAXLX " << o.maxlx;
      EXPECT_TRUE(r.IFAIL == 0 || r.IFAIL == 7) << r.IFAIL;
      faulted = faulted || r.IFAIL == 7;
    }
    EXPECT_TRUE(faulted) << "code " << code;
  }
}

TEST(OrderPrimitives, AbsorptionWithoutHintLeavesTheSameLists) {
  // q7veab and q7veabb from the same state: the same lists, lengths and node
  // count; q7veab keeps its gather list in IW(2,1..count).
  const Pattern p = fixtures::random_pattern(120, 5, 97);
  const int NEQ = p.neq, neqd = p.neqd;
  ASSERT_GT(p.sparse_adjacency()[NEQ - 20].size(), 2u);
  auto run = [&](bool hint, std::vector<int>& keys, std::vector<int>& lens, int& lx, std::vector<int>& gather) {
    // Explicit row lists of the whole symmetric pattern, column 1 dense.
    const auto adj = p.sparse_adjacency();
    const int MAXLX = 20000;
    PairArray LNODE(MAXLX), IW(NEQ), ISZ(NEQ), EQPOS(NEQ), MARK(NEQ);
    int LX = NEQ - neqd;
    for (int e = 1; e <= NEQ; ++e) {
      EQPOS.set(e, e, e);
      ISZ.set(e, 1, 0);
      MARK.set(e, 0, 0);
      IW.set(e, e <= neqd ? 0 : 0, 0);
    }
    for (int e = neqd + 1; e <= NEQ; ++e) {
      std::vector<int> row(adj[e].begin(), adj[e].end());
      row.push_back(1);
      row.push_back(e);
      std::sort(row.begin(), row.end());
      row.erase(std::unique(row.begin(), row.end()), row.end());
      int prev = 0;
      for (int c : row) {
        const int node = prev == 0 ? e - neqd : ++LX;
        LNODE.set(node, c, 0);
        if (prev) LNODE.set(prev, LNODE.a(prev), node);
        prev = node;
      }
      IW.set(e, static_cast<int>(row.size()), 0);
      IW.set(1, IW.a(1) + 1, 0);
    }
    int freehead = ++LX;
    LNODE.set(freehead, 0, 0);
    // The pivot, equation NEQ - 20, at the top of the active range, NEMID
    // lowered below it.
    const int piv = NEQ - 20;
    EQPOS.set(piv, NEQ - 1, NEQ - 1);
    EQPOS.set(NEQ - 1, piv, piv);
    int NEBOT = neqd + 1, NEMID = NEQ - 2, NETOP = NEQ, q = NEQ - 1, IFAIL = 0, parked = 0, unit = 6;
    const int DEC = 1;
    const int rc = hint ? q7veabb(LNODE.view(), LX, ISZ.view(), MAXLX, IW.view(), EQPOS.view(), MARK.view(), neqd,
                                  NEBOT, NEMID, NEQ, NEQ, NETOP, q, DEC, parked, freehead, IFAIL, unit)
                        : q7veab(LNODE.view(), LX, ISZ.view(), MAXLX, IW.view(), EQPOS.view(), neqd, NEBOT, NEMID,
                                 NEQ, NEQ, NETOP, q, DEC, parked, freehead, IFAIL, unit);
    EXPECT_EQ(rc, 0);
    keys.clear();
    lens.clear();
    for (int e = neqd + 1; e <= NEQ; ++e) {
      for (int n = e - neqd; n > 0; n = LNODE.b(n)) keys.push_back(LNODE.a(n));
      keys.push_back(-999999);
      lens.push_back(IW.a(e));
    }
    lx = LX;
    gather.clear();
    for (int k = 1; k <= static_cast<int>(adj[piv].size()) + 1; ++k) gather.push_back(IW.b(k));
  };
  std::vector<int> kb, lb, gb, ka, la, ga;
  int lxb = 0, lxa = 0;
  run(true, kb, lb, lxb, gb);
  run(false, ka, la, lxa, ga);
  EXPECT_EQ(ka, kb);
  EXPECT_EQ(la, lb);
  EXPECT_EQ(lxa, lxb);
  // The pivot's columns: the dense one and its neighbours, ascending.
  std::vector<int> cols = {1};
  const auto adj = p.sparse_adjacency();
  cols.insert(cols.end(), adj[NEQ - 20].begin(), adj[NEQ - 20].end());
  std::sort(cols.begin(), cols.end());
  EXPECT_EQ(ga, cols);
}

TEST(OrderPrimitives, ComplementRewriteOfOneRow) {
  // Row 3 of 6 equations holds 1, 3, 5: in complement form over the open
  // positions (all but 6, which lies at NETOP) it lists 2 and 4.
  const int NEQ = 6, neqd = 1, MAXLX = 50;
  PairArray LNODE(MAXLX), EQPOS(NEQ);
  for (int e = 1; e <= NEQ; ++e) EQPOS.set(e, e, e);
  LNODE.set(2, 1, 10);
  LNODE.set(10, 3, 11);
  LNODE.set(11, 5, 0);
  int LX = 11, freehead = 12;
  LNODE.set(12, 0, 0);
  LX = 12;
  const int NEBOT = 2, NETOP = 6, e = 3, unused = 0;
  for (int twin = 0; twin < 2; ++twin) {
    PairArray L2 = LNODE;
    int lx = LX, fh = freehead;
    const int rc = twin ? q7veivb(L2.view(), lx, MAXLX, EQPOS.view(), neqd, NEBOT, unused, NEQ, NETOP, e, fh)
                        : q7veiv(L2.view(), lx, MAXLX, EQPOS.view(), neqd, NEBOT, unused, NEQ, NETOP, e, fh);
    EXPECT_EQ(rc, 0);
    std::vector<int> keys;
    for (int n = 2; n > 0; n = L2.b(n)) keys.push_back(L2.a(n));
    EXPECT_EQ(keys, (std::vector<int>{-2, -4, -7}));
    EXPECT_EQ(fh, 10);  // the old nodes behind the first went to the free chain
    int small = 12;
    EXPECT_EQ(q7veiv(L2.view(), lx, small, EQPOS.view(), neqd, NEBOT, unused, NEQ, NETOP, e, fh), 0);
    PairArray L3 = LNODE;
    int lx3 = LX, fh3 = freehead;
    EXPECT_EQ(q7veiv(L3.view(), lx3, small, EQPOS.view(), neqd, NEBOT, unused, NEQ, NETOP, e, fh3), 1);
  }
}

TEST(OrderPrimitives, BlockPatternOfOneRow) {
  // Blocks of 2 equations; row 5 (block 3) holds 1, 3 and 5: blocks 1 and 2
  // join block 3's list, and block 3 joins the lists of blocks 1 and 2.
  for (int twin = 0; twin < 2; ++twin) {
    PairArray source(8), LNODE(40), IW(6), ISZ(6);
    source.set(5, 1, 6);
    source.set(6, 3, 7);
    source.set(7, 5, 0);
    for (int b = 1; b <= 3; ++b) {
      LNODE.set(b, b, 0);
      IW.set(b, 1, 0);
    }
    for (int e = 1; e <= 6; ++e) ISZ.set(e, 1, 0);
    LNODE.set(10, 0, 0);
    int LX = 10, freehead = 10, IFAIL = 0;
    const int c = 5, f = 2, offset = 0, lowest = 0, MAXLX = 40;
    const int rc = twin ? q7velib(source.view(), LNODE.view(), c, f, LX, MAXLX, freehead, offset, lowest, IW.view(),
                                  ISZ.view(), IFAIL)
                        : q7veli(source.view(), LNODE.view(), c, f, LX, MAXLX, freehead, offset, lowest, IW.view(),
                                 ISZ.view(), IFAIL);
    EXPECT_EQ(rc, 0);
    auto list = [&](int b) {
      std::vector<int> k;
      for (int n = b; n > 0; n = LNODE.b(n)) k.push_back(LNODE.a(n));
      return k;
    };
    EXPECT_EQ(list(3), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(list(1), (std::vector<int>{1, 3}));
    EXPECT_EQ(list(2), (std::vector<int>{2, 3}));
    EXPECT_EQ(IW.a(3), 3);
    EXPECT_EQ(IW.a(1), 2);
    EXPECT_EQ(IW.a(2), 2);
    // Without room for a new node the routine fails.
    PairArray L2(40);
    for (int b = 1; b <= 3; ++b) L2.set(b, b, 0);
    L2.set(10, 0, 0);
    int lx = 10, fh = 10;
    const int full = 10;
    EXPECT_EQ(q7veli(source.view(), L2.view(), c, f, lx, full, fh, offset, lowest, IW.view(), ISZ.view(), IFAIL), 1);
  }
}

// ---------------------------------------------------------------------------
// Nested dissection (codes 7 to 10)
// ---------------------------------------------------------------------------

namespace {

// The message store's texts at a level of at least 4 (errors), joined.
std::string stored_errors() {
  const Q7vxer& x = q7vxer();
  std::string out;
  for (int s = 0; s < Q7vxer::kSlots && x.level[s] > 0; ++s)
    if (x.level[s] >= 4) out += std::string(x.text[s], Q7vxer::kTextLen) + "|";
  return out;
}

bool operator==(const eqorder::DissectionSettings& a, const eqorder::DissectionSettings& b) {
  return a.leaf == b.leaf && a.compare == b.compare;
}

// Dissects graphs down to pieces of `size` vertices while it lives (0: the
// default, where each pattern here is one piece), and checks that the
// settings from before are back when it ends.
class SmallLeaves {
 public:
  explicit SmallLeaves(idx_t size, bool compare = false) : guard_(new eqorder::DissectionLeaf(size, compare)) {}
  ~SmallLeaves() {
    guard_.reset();
    const eqorder::DissectionSettings now = eqorder::dissection_settings();
    EXPECT_TRUE(now == before_) << "leaf " << now.leaf << " compare " << now.compare << " after the pieces of a test";
  }

 private:
  eqorder::DissectionSettings before_ = eqorder::dissection_settings();
  std::unique_ptr<eqorder::DissectionLeaf> guard_;
};

// The largest pieces ordered by minimum degree in the tests below: the
// default, and pieces small enough for METIS to split every pattern several
// times.
const idx_t kLeaves[] = {0, 40};

}  // namespace

TEST(OrderMetis, DissectionLeafPutsTheSettingsBefore) {
  const eqorder::DissectionSettings start = eqorder::dissection_settings();
  EXPECT_EQ(start.leaf, eqorder::kDissectionLeaf);
  EXPECT_TRUE(start.compare);
  // Every setting inside every other, the default (0) among them.
  const std::vector<std::pair<idx_t, bool>> settings = {{0, false}, {0, true}, {40, false}, {40, true}};
  for (const auto& outer : settings)
    for (const auto& inner : settings) {
      const SmallLeaves a(outer.first, outer.second);
      const eqorder::DissectionSettings set = eqorder::dissection_settings();
      EXPECT_EQ(set.leaf, outer.first ? outer.first : eqorder::kDissectionLeaf);
      EXPECT_EQ(set.compare, outer.first == 0 || outer.second);
      { const SmallLeaves b(inner.first, inner.second); }
    }
  // The whole graph's comparison changes this pattern's order: after small
  // pieces the order is the one from before them.
  const Pattern p = fixtures::random_pattern(4000, 8, 74);
  Options o;
  o.code = 7;
  const Result before = run_order(p, o);
  { const SmallLeaves pieces(40); }
  const Result after = run_order(p, o);
  EXPECT_EQ(after.order, before.order);
  std::vector<int> alone;
  {
    const SmallLeaves pieces(eqorder::kDissectionLeaf, false);
    alone = run_order(p, o).order;
  }
  EXPECT_NE(alone, before.order);
}

TEST(OrderMetis, DenseBlockEliminatedLastAndEmptyRowsKeepVariantBPlaces) {
  std::vector<VariantCase> cases = variant_table();
  {
    VariantCase v{"dense columns, eliminated last", with_dense_columns(fixtures::random_pattern(500, 4, 31), 2, 32),
                  Options()};
    // Out-of-range entries, a dense equation and a repeat are passed over.
    v.base.eqhigh = {40, 0, 7, 40, v.pat.neq + 5, 2, -3, 300, 121};
    for (int e = 9; e <= v.pat.neq; e += 37) v.pat.empty.push_back(e);
    cases.push_back(v);
  }
  for (const VariantCase& c : cases)
    for (idx_t leaf : kLeaves) {
      const SmallLeaves pieces(leaf);
      Options o = c.base;
      o.code = 3;
      const Result b = run_order(c.pat, o);
      o.code = 7;
      const Result r = run_order(c.pat, o);
      const std::string what = c.name + (leaf ? " in small pieces" : "");
      ASSERT_EQ(check_order(r, c.pat.neq, c.pat.neqd), "") << what;
      EXPECT_EQ(r.IFAIL, 0) << what;
      EXPECT_LE(r.LX, r.MAXLX) << what;
      // The listed equations (those of the sparse part, once each) right
      // above the dense block, in list order, as variant B places them.
      int placed = 0;
      std::set<int> listed;
      for (int e : o.eqhigh)
        if (e > c.pat.neqd && e <= c.pat.neq && listed.insert(e).second) ++placed;
      for (int p = 1; p <= c.pat.neqd + placed; ++p) EXPECT_EQ(r.order[p], b.order[p]) << what << " position " << p;
      // Rows without entries keep variant B's places at the top.
      for (int e : c.pat.empty) EXPECT_EQ(r.pos[e], b.pos[e]) << what << " equation " << e;
      // The code is not read, and the seed is fixed: one order for all four.
      for (int code : {8, 10}) {
        o.code = code;
        EXPECT_EQ(run_order(c.pat, o).order, r.order) << what << " code " << code;
      }
    }
}

TEST(OrderMetis, FillAgainstNaturalAndMinimumDegree) {
  // A hub tied to every other row: eliminated last, it brings no fill;
  // eliminated first, it fills the whole pattern. METIS makes it the
  // separator; minimum degree leaves it to the end.
  for (idx_t leaf : kLeaves)
    for (bool hub_first : {true, false}) {
      const SmallLeaves pieces(leaf);
      const Pattern p = arrow_pattern(300, hub_first);
      Options o;
      o.code = 7;
      const Result r = run_order(p, o);
      ASSERT_EQ(check_order(r, p.neq, p.neqd), "");
      EXPECT_EQ(fixtures::symbolic_fill(p, sequence_of(r, p.neq, p.neqd)), 0)
          << "hub first " << hub_first << ", pieces of " << leaf;
    }
  struct Big {
    std::string name;
    Pattern pat;
    double to_md;  // bound on the fill as a multiple of minimum degree's
  };
  // On a grid this small nested dissection and minimum degree fill about
  // alike (1.1 times in pieces of 40); on pedigrees and random graphs, whose
  // separators are large, nested dissection in small pieces fills more (1.38
  // and 1.20 times here).
  const std::vector<Big> bigs = {{"grid 60x60", fixtures::grid_pattern(60, 60), 1.15},
                                 {"animal model", fixtures::animal_pattern(3000, 72), 1.5},
                                 {"random 1500", fixtures::random_pattern(1500, 3, 73), 1.3}};
  for (const Big& b : bigs) {
    const long long natural = fixtures::symbolic_fill(b.pat, natural_sequence(b.pat));
    const long long md = fixtures::symbolic_fill(b.pat, fixtures::exact_minimum_degree(b.pat));
    for (idx_t leaf : kLeaves) {
      const SmallLeaves pieces(leaf);
      Options o;
      o.code = 7;
      const Result r = run_order(b.pat, o);
      ASSERT_EQ(check_order(r, b.pat.neq, b.pat.neqd), "");
      const std::vector<int> seq = sequence_of(r, b.pat.neq, b.pat.neqd);
      const long long fill = fixtures::symbolic_fill(b.pat, seq);
      const std::string what = b.name + ", pieces of " + std::to_string(leaf ? leaf : eqorder::kDissectionLeaf);
      std::printf("%-34s fill %9lld (natural %9lld, minimum degree %9lld)\n", what.c_str(), fill, natural, md);
      EXPECT_EQ(fill, graph_fill(b.pat, seq)) << what;
      EXPECT_LT(fill, natural) << what;
      EXPECT_LT(static_cast<double>(fill), b.to_md * static_cast<double>(md)) << what;
    }
  }
}

TEST(OrderMetis, AbsorptionInItsOrderSolvesTheEquations) {
  // An animal model (3 fixed levels in the dense block) and a random sparse
  // system, with and without equations eliminated last: absorbed in the
  // nested-dissection order, the solutions, y'Py and log|C| are those of a
  // dense solve.
  struct Sys {
    std::string name;
    fixtures::System sys;
    std::vector<int> eqhigh;
  };
  std::vector<double> xstar;
  const std::vector<Sys> systems = {
      {"animal model", fixtures::animal_system(700, 120, 5), {}},
      {"animal model, eliminated last", fixtures::animal_system(700, 120, 6), {9, 400, 5}},
      {"random", fixtures::random_system(600, 3, 40, 7, xstar), {}}};
  for (idx_t leaf : kLeaves)
    for (const Sys& s : systems) {
      const SmallLeaves pieces(leaf);
      const fixtures::Dense m = s.sys.dense();
      fixtures::Absorption a(s.sys.neq, s.sys.neqd, {1, s.sys.neqd - 2, s.sys.neq - s.sys.neqd}, 400000);
      a.st.load(m, 3);
      Options o;
      o.code = 7;
      o.eqhigh = s.eqhigh;
      const Result r = run_order(a.st, o);
      ASSERT_EQ(check_order(r, s.sys.neq, s.sys.neqd), "") << s.name;
      ASSERT_EQ(r.IFAIL, 0) << s.name;
      for (std::size_t i = 0; i < s.eqhigh.size(); ++i)
        EXPECT_EQ(r.order[s.sys.neqd + 1 + static_cast<int>(i)], s.eqhigh[i]) << s.name;
      a.set_order(std::vector<int>(r.order.begin() + 1, r.order.end()));
      a.run();
      ASSERT_EQ(a.ifail, 0) << s.name;
      EXPECT_EQ(a.nsing, 0) << s.name;
      const fixtures::MmeReference ref = mme_reference(m);
      EXPECT_NEAR(a.det, ref.logdet, 1e-9 * (1.0 + std::fabs(ref.logdet))) << s.name;
      EXPECT_NEAR(a.ypy(), ref.ypy, 1e-9 * (1.0 + std::fabs(ref.ypy))) << s.name;
      double worst = 0.0;
      for (int e = 2; e <= s.sys.neq; ++e) {
        const double x = ref.solution[static_cast<std::size_t>(e - 1)];
        worst = std::max(worst, std::fabs(a.coef[static_cast<std::size_t>(e - 1)] - x) / (1.0 + std::fabs(x)));
      }
      EXPECT_LT(worst, 1e-9) << s.name;
    }
}

namespace {
// Stand-ins for METIS_ComputeVertexSeparator with the answers its result is
// checked for.
int sep_memory(idx_t*, idx_t*, idx_t*, idx_t*, idx_t*, idx_t*, idx_t*) { return METIS_ERROR_MEMORY; }
int sep_input(idx_t*, idx_t*, idx_t*, idx_t*, idx_t*, idx_t*, idx_t*) { return METIS_ERROR_INPUT; }
int sep_other(idx_t*, idx_t*, idx_t*, idx_t*, idx_t*, idx_t*, idx_t*) { return METIS_ERROR; }
int sep_outside(idx_t* n, idx_t*, idx_t*, idx_t*, idx_t*, idx_t* sepsize, idx_t* part) {
  for (idx_t k = 0; k < *n; ++k) part[k] = k % 2;
  part[*n / 2] = 3;
  *sepsize = 0;
  return METIS_OK;
}
int sep_untouched(idx_t*, idx_t*, idx_t*, idx_t*, idx_t*, idx_t*, idx_t*) { return METIS_OK; }
// Stand-ins for METIS_NodeND on a piece.
int nd_repeat(idx_t* n, idx_t*, idx_t*, idx_t*, idx_t*, idx_t* perm, idx_t* iperm) {
  for (idx_t k = 0; k < *n; ++k) perm[k] = iperm[k] = k;
  perm[*n - 1] = 0;
  return METIS_OK;
}
int nd_outside(idx_t* n, idx_t*, idx_t*, idx_t*, idx_t*, idx_t* perm, idx_t* iperm) {
  for (idx_t k = 0; k < *n; ++k) perm[k] = iperm[k] = k;
  perm[2] = *n;
  return METIS_OK;
}
// Every vertex on one side, or every vertex in the separator.
int sep_one_side(idx_t* n, idx_t*, idx_t*, idx_t*, idx_t*, idx_t* sepsize, idx_t* part) {
  for (idx_t k = 0; k < *n; ++k) part[k] = 1;
  *sepsize = 0;
  return METIS_OK;
}
int sep_all(idx_t* n, idx_t*, idx_t*, idx_t*, idx_t*, idx_t* sepsize, idx_t* part) {
  for (idx_t k = 0; k < *n; ++k) part[k] = 2;
  *sepsize = *n;
  return METIS_OK;
}
// Stand-ins for the minimum-degree routine: out of memory (told, or
// thrown), refused input, and an order that repeats a vertex.
using eqorder::MinimumDegree;
MinimumDegree md_memory(std::int32_t, const std::int32_t*, const std::int32_t*, std::vector<std::int32_t>&) {
  return MinimumDegree::OutOfMemory;
}
MinimumDegree md_throws(std::int32_t, const std::int32_t*, const std::int32_t*, std::vector<std::int32_t>&) {
  throw std::bad_alloc();
}
MinimumDegree md_input(std::int32_t, const std::int32_t*, const std::int32_t*, std::vector<std::int32_t>&) {
  return MinimumDegree::BadInput;
}
MinimumDegree md_repeat(std::int32_t n, const std::int32_t*, const std::int32_t*, std::vector<std::int32_t>& order) {
  order.assign(std::size_t(n), 0);
  return MinimumDegree::Done;
}
}  // namespace

TEST(OrderMetis, FailuresAreFaultsWithTheirMessage) {
  const Pattern p = fixtures::grid_pattern(15, 12);
  Options o;
  o.code = 0;
  o.eqhigh = {30, 100};
  const Result placement = run_order(p, o);
  o.code = 7;
  // The routine that finds separators is tried on the grid split into
  // small pieces; the one that orders a piece whole on a 3-D grid, whose
  // minimum-degree factor is full enough for it, with the default pieces.
  Pattern cube;
  cube.neqd = 1;
  cube.neq = 1 + 16 * 16 * 16;
  for (int v = 0; v < 16 * 16 * 16; ++v) {
    if (v % 16 < 15) cube.edges.push_back({2 + v, 3 + v});
    if (v / 16 % 16 < 15) cube.edges.push_back({2 + v, 2 + v + 16});
    if (v / 256 < 15) cube.edges.push_back({2 + v, 2 + v + 256});
  }
  Options whole;
  whole.code = 0;
  const Result cube_placement = run_order(cube, whole);
  whole.code = 7;
  struct Case {
    eqorder::SeparatorRoutine f;  // the same arguments for both routines
    bool piece;
    std::string message;
  };
  const std::vector<Case> cases = {
      {sep_memory, false, "METIS ordering failed: insufficient memory"},
      {sep_input, false, "METIS ordering failed: erroneous input"},
      {sep_other, false, "METIS ordering failed: internal error"},
      {sep_outside, false, "METIS ordering failed: its result is not a vertex separator"},
      {sep_untouched, false, "METIS ordering failed: its result is not a vertex separator"},
      {sep_memory, true, "METIS ordering failed: insufficient memory"},
      {sep_input, true, "METIS ordering failed: erroneous input"},
      {nd_repeat, true, "METIS ordering failed: its result is not a permutation"},
      {nd_outside, true, "METIS ordering failed: its result is not a permutation"},
      {sep_untouched, true, "METIS ordering failed: its result is not a permutation"}};
  for (const Case& c : cases) {
    q7vxer_reset();
    const SmallLeaves pieces(c.piece ? 0 : 20);
    const eqorder::SeparatorRoutine before =
        c.piece ? eqorder::set_piece_dissection(c.f) : eqorder::set_vertex_separator(c.f);
    const Result r = c.piece ? run_order(cube, whole) : run_order(p, o);
    if (c.piece) {
      eqorder::set_piece_dissection(before);
    } else {
      eqorder::set_vertex_separator(before);
    }
    EXPECT_EQ(r.IFAIL, eqorder::kPartitioner) << c.message;
    EXPECT_TRUE(in_ordering_range(r.IFAIL));
    EXPECT_NE(stored_errors().find(c.message), std::string::npos) << stored_errors();
    // The placement stays: a permutation, nothing of the routine's answer.
    const Pattern& pat = c.piece ? cube : p;
    ASSERT_EQ(check_order(r, pat.neq, pat.neqd), "") << c.message;
    EXPECT_EQ(r.order, c.piece ? cube_placement.order : placement.order) << c.message;
  }
  // A failure of minimum degree names minimum degree, whether it says so
  // or its allocation throws, in pieces and on the whole graph.
  const std::vector<std::pair<eqorder::MinimumDegreeRoutine, std::string>> md_cases = {
      {md_memory, "Minimum degree ordering failed: insufficient memory"},
      {md_throws, "Minimum degree ordering failed: insufficient memory"},
      {md_input, "Minimum degree ordering failed: erroneous input"},
      {md_repeat, "Minimum degree ordering failed: its result is not a permutation"}};
  for (const auto& c : md_cases)
    for (bool whole_graph : {false, true}) {
      q7vxer_reset();
      const eqorder::MinimumDegreeRoutine before = eqorder::set_minimum_degree(c.first);
      const Result r = whole_graph ? run_order(cube, whole) : run_order(p, o);
      eqorder::set_minimum_degree(before);
      EXPECT_EQ(r.IFAIL, eqorder::kPartitioner) << c.second;
      EXPECT_EQ(stored_errors().find("METIS"), std::string::npos) << stored_errors();
      EXPECT_NE(stored_errors().find(c.second), std::string::npos) << stored_errors();
      EXPECT_EQ(r.order, whole_graph ? cube_placement.order : placement.order) << c.second;
    }
  // A split that parts nothing ends in minimum degree, not in a loop.
  for (eqorder::SeparatorRoutine f : {sep_one_side, sep_all}) {
    q7vxer_reset();
    const SmallLeaves pieces(20);
    const eqorder::SeparatorRoutine before = eqorder::set_vertex_separator(f);
    const Result r = run_order(p, o);
    eqorder::set_vertex_separator(before);
    EXPECT_EQ(r.IFAIL, 0);
    ASSERT_EQ(check_order(r, p.neq, p.neqd), "");
    EXPECT_EQ(stored_errors(), "");
  }
  q7vxer_reset();
  // METIS itself again, on the grid in small pieces.
  const SmallLeaves small(20);
  const Result r = run_order(p, o);
  EXPECT_EQ(r.IFAIL, 0);
  EXPECT_NE(r.order, placement.order);
  EXPECT_EQ(stored_errors(), "");

  // A row whose link leaves the store is the broken-store fault, as in
  // variant B.
  fixtures::SparseStore st = fixtures::pattern_store(p);
  const store::Nodes nodes(st.pairs());
  for (std::int64_t n = 1; n <= st.lx; ++n)
    if (nodes.key(n) == 50 && nodes.next(n) > 0) nodes.set_next(n, st.lx + 3);
  const Result broken = run_order(st, o);
  EXPECT_EQ(broken.IFAIL, eqorder::kBadStore);
  EXPECT_EQ(check_order(broken, p.neq, p.neqd), "");
}

namespace {
int separator_calls = 0, piece_calls = 0;
int counted_separator(idx_t* n, idx_t* xadj, idx_t* adjncy, idx_t* vwgt, idx_t* options, idx_t* sepsize,
                      idx_t* part) {
  ++separator_calls;
  return METIS_ComputeVertexSeparator(n, xadj, adjncy, vwgt, options, sepsize, part);
}
int counted_piece(idx_t* n, idx_t* xadj, idx_t* adjncy, idx_t* vwgt, idx_t* options, idx_t* perm, idx_t* iperm) {
  ++piece_calls;
  return METIS_NodeND(n, xadj, adjncy, vwgt, options, perm, iperm);
}

// The order of a code-7 run, with METIS's calls counted.
std::vector<int> counted_order(const Pattern& pat) {
  Options o;
  o.code = 7;
  const eqorder::SeparatorRoutine sep = eqorder::set_vertex_separator(counted_separator);
  const eqorder::NodeNDRoutine nd = eqorder::set_piece_dissection(counted_piece);
  separator_calls = piece_calls = 0;
  const Result r = run_order(pat, o);
  eqorder::set_vertex_separator(sep);
  eqorder::set_piece_dissection(nd);
  EXPECT_EQ(check_order(r, pat.neq, pat.neqd), "");
  EXPECT_EQ(r.IFAIL, 0);
  return sequence_of(r, pat.neq, pat.neqd);
}
}  // namespace

TEST(OrderMetis, PiecesAreDissectedWhereMinimumDegreeFillsThemMuch) {
  // A piece below the size always split is ordered by minimum degree unless
  // minimum degree's factor of it has more than the set number of entries
  // per vertex; then METIS orders it. The whole graph's order is compared
  // with minimum degree's, and the one of less work is taken. The factor of
  // each pattern's own minimum-degree order, counted here, says which side
  // of the line it is on; the work of each order is counted on the explicit
  // elimination graph.
  Pattern cube;  // 16 x 16 x 16, seven-point neighbours
  cube.neqd = 1;
  cube.neq = 1 + 16 * 16 * 16;
  auto id = [](int x, int y, int z) { return 2 + x + 16 * (y + 16 * z); };
  for (int z = 0; z < 16; ++z)
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) {
        if (x < 15) cube.edges.push_back({id(x, y, z), id(x + 1, y, z)});
        if (y < 15) cube.edges.push_back({id(x, y, z), id(x, y + 1, z)});
        if (z < 15) cube.edges.push_back({id(x, y, z), id(x, y, z + 1)});
      }
  struct Case {
    std::string name;
    Pattern pat;
    int dissection_kept;  // 1: the dissection has less work than minimum degree, 0: more, -1: not dissected
  };
  const std::vector<Case> cases = {{"grid 60x60", fixtures::grid_pattern(60, 60), -1},
                                   {"grid 16x16x16", cube, 1},
                                   {"random 4000, degree 8", fixtures::random_pattern(4000, 8, 74), 0},
                                   {"random 1500, degree 8", fixtures::random_pattern(1500, 8, 75), -1}};
  for (const Case& c : cases) {
    const int n = c.pat.neq - c.pat.neqd;
    std::vector<int> md;
    {
      // Minimum degree on the pattern's own graph.
      const auto adj = c.pat.sparse_adjacency();
      std::vector<std::int32_t> xadj(1, 0), adjncy, order;
      for (int e = c.pat.neqd + 1; e <= c.pat.neq; ++e) {
        for (int u : adj[e]) adjncy.push_back(u - c.pat.neqd - 1);
        xadj.push_back(std::int32_t(adjncy.size()));
      }
      eqorder::approximate_minimum_degree(n, xadj.data(), adjncy.data(), order);
      for (std::int32_t v : order) md.push_back(v + c.pat.neqd + 1);
    }
    long long edges = 0;
    for (auto row : c.pat.sparse_adjacency()) edges += std::unique(row.begin(), row.end()) - row.begin();
    const Elimination md_elim = eliminate(c.pat, md);
    const double per_vertex = double(md_elim.fill + edges / 2) / n;
    const bool full = n > eqorder::kSmallestSplit && per_vertex > eqorder::kFactorEntriesPerVertex;

    const Elimination chosen = eliminate(c.pat, counted_order(c.pat));
    const int pieces = piece_calls;
    // The same rules without the last comparison.
    Elimination rules;
    {
      const SmallLeaves alone(eqorder::kDissectionLeaf, false);
      rules = eliminate(c.pat, counted_order(c.pat));
    }
    std::printf("%-24s minimum degree %6.1f entries per vertex, work %.4g; METIS pieces %d; work %.4g (without "
                "the comparison %.4g)\n",
                c.name.c_str(), per_vertex, md_elim.work, pieces, chosen.work, rules.work);
    EXPECT_EQ(pieces > 0, full) << c.name;
    EXPECT_EQ(separator_calls, 0) << c.name;
    EXPECT_LE(chosen.work, rules.work) << c.name;
    if (c.dissection_kept == 1) {
      EXPECT_EQ(chosen.work, rules.work) << c.name;
    } else {
      if (c.dissection_kept == 0) {
        EXPECT_LT(chosen.work, rules.work) << c.name;
      }
      // Minimum degree in the placement's numbering breaks ties otherwise.
      EXPECT_NEAR(chosen.work, md_elim.work, 0.1 * md_elim.work) << c.name;
    }
  }
  // Above the size always split, the whole graph is split by separators,
  // unless minimum degree's factor of it is sparse enough (the 2-D grid).
  for (const Case& c : cases) {
    Elimination split, split_alone;
    int separators;
    {
      const SmallLeaves pieces(1000, true);
      split = eliminate(c.pat, counted_order(c.pat));
      separators = separator_calls;
    }
    {
      const SmallLeaves pieces(1000, false);
      split_alone = eliminate(c.pat, counted_order(c.pat));
    }
    std::printf("%-24s split from 1000: separators %d, work %.4g (without the comparison %.4g)\n", c.name.c_str(),
                separators, split.work, split_alone.work);
    EXPECT_EQ(separators > 0, c.dissection_kept != -1 || c.name == "random 1500, degree 8") << c.name;
    EXPECT_LE(split.work, split_alone.work) << c.name;
  }
}
