// The minimum-degree orders (the project's own and SuiteSparse's AMD): a
// permutation on every kind of graph (the own one also on untidy adjacency
// lists), no fill where none is needed, and fill beside an exact
// minimum-degree elimination on an explicit graph.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/order/approximate_minimum_degree.h"
#include "core/order/minimum_degree.h"
#include "fixtures.h"

namespace {

using fixtures::Pattern;

struct Graph {
  std::int32_t n = 0;
  std::vector<std::int32_t> xadj{0}, adjncy;
};

// A graph from lists of neighbours taken as they stand.
Graph from_lists(const std::vector<std::vector<std::int32_t>>& adj) {
  Graph g;
  g.n = static_cast<std::int32_t>(adj.size());
  for (const auto& r : adj) {
    g.adjncy.insert(g.adjncy.end(), r.begin(), r.end());
    g.xadj.push_back(static_cast<std::int32_t>(g.adjncy.size()));
  }
  return g;
}

// A graph from edges, both directions listed.
Graph from_edges(std::int32_t n, const std::vector<std::pair<int, int>>& edges) {
  std::vector<std::vector<std::int32_t>> adj(static_cast<std::size_t>(n));
  for (auto [a, b] : edges) {
    adj[a].push_back(b);
    adj[b].push_back(a);
  }
  return from_lists(adj);
}

// The sparse equations of a pattern, counted from 0.
Graph from_pattern(const Pattern& pat) {
  const auto adj = pat.sparse_adjacency();
  std::vector<std::vector<std::int32_t>> lists(static_cast<std::size_t>(pat.neq - pat.neqd));
  for (int e = pat.neqd + 1; e <= pat.neq; ++e)
    for (int c : adj[e]) lists[e - pat.neqd - 1].push_back(c - pat.neqd - 1);
  return from_lists(lists);
}

// Edges of a pattern on n vertices counted from 0 (for the fill counter).
Pattern pattern_of(std::int32_t n, const std::vector<std::pair<int, int>>& edges) {
  Pattern p;
  p.neq = 1 + n;
  for (auto [a, b] : edges) p.edges.push_back({a + 2, b + 2});
  return p;
}

std::vector<std::int32_t> amd(const Graph& g, std::int64_t room = -1) {
  std::vector<std::int32_t> order;
  eqorder::approximate_minimum_degree(g.n, g.xadj.data(), g.adjncy.empty() ? nullptr : g.adjncy.data(), order, room);
  return order;
}

// Both routines behind the dissection's signature.
struct Orderer {
  const char* name;
  eqorder::MinimumDegreeRoutine f;
};
const Orderer kOrderers[] = {{"own", &eqorder::own_minimum_degree}, {"AMD", &eqorder::library_minimum_degree}};

std::vector<std::int32_t> order_by(const Orderer& o, const Graph& g) {
  std::vector<std::int32_t> order{-5};
  const eqorder::MinimumDegree rc = o.f(g.n, g.xadj.data(), g.adjncy.empty() ? nullptr : g.adjncy.data(), order);
  EXPECT_EQ(rc, eqorder::MinimumDegree::Done) << o.name;
  return order;
}

bool is_permutation(const std::vector<std::int32_t>& order, std::int32_t n) {
  if (order.size() != static_cast<std::size_t>(n)) return false;
  std::vector<char> seen(static_cast<std::size_t>(n), 0);
  for (std::int32_t v : order) {
    if (v < 0 || v >= n || seen[v]) return false;
    seen[v] = 1;
  }
  return true;
}

// The fill of an order of vertices counted from 0 on a pattern.
long long fill_of(const Pattern& pat, const std::vector<std::int32_t>& order) {
  std::vector<int> seq;
  for (std::int32_t v : order) seq.push_back(v + pat.neqd + 1);
  return fixtures::symbolic_fill(pat, seq);
}


TEST(ApproximateMinimumDegree, OrdersEveryGraphCompletely) {
  std::mt19937 gen(5);
  // A clique of 40 with every neighbour listed three times, self-loops and
  // neighbours out of range mixed in.
  std::vector<std::vector<std::int32_t>> messy(40);
  for (int v = 0; v < 40; ++v)
    for (int rep = 0; rep < 3; ++rep) {
      for (int u = 0; u < 40; ++u) messy[v].push_back(u);
      messy[v].push_back(-1);
      messy[v].push_back(40 + rep);
    }
  for (auto& r : messy) std::shuffle(r.begin(), r.end(), gen);
  // Edges listed in one direction only (from the higher vertex).
  std::vector<std::vector<std::int32_t>> one_way(300);
  for (int v = 1; v < 300; ++v) {
    one_way[v].push_back(v - 1);
    if (v >= 17) one_way[v].push_back(v - 17);
    one_way[v].push_back(0);
  }
  std::vector<std::pair<int, int>> pieces;  // a path, a star and a clique apart
  for (int v = 0; v + 1 < 10; ++v) pieces.push_back({v, v + 1});
  for (int v = 11; v < 40; ++v) pieces.push_back({10, v});
  for (int a = 40; a < 60; ++a)
    for (int b = a + 1; b < 60; ++b) pieces.push_back({a, b});
  struct Case {
    std::string name;
    Graph g;
  };
  const auto star = [](int n, int hub) {
    std::vector<std::pair<int, int>> e;
    for (int v = 0; v < n; ++v)
      if (v != hub) e.push_back({hub, v});
    return e;
  };
  std::vector<std::pair<int, int>> clique;
  for (int a = 0; a < 150; ++a)
    for (int b = a + 1; b < 150; ++b) clique.push_back({a, b});
  std::vector<std::pair<int, int>> path;
  for (int v = 0; v + 1 < 200; ++v) path.push_back({v, v + 1});
  const std::vector<Case> cases = {
      {"empty", Graph{}},
      {"one vertex", from_lists({{}})},
      {"one vertex, self-loop", from_lists({{0, 0}})},
      {"no edges", from_lists(std::vector<std::vector<std::int32_t>>(25))},
      {"path", from_edges(200, path)},
      {"star, hub first", from_edges(500, star(500, 0))},
      {"star, hub last", from_edges(500, star(500, 499))},
      {"small star", from_edges(12, star(12, 5))},
      {"clique 150", from_edges(150, clique)},
      {"pieces", from_edges(70, pieces)},
      {"repeats, loops, out of range", from_lists(messy)},
      {"one direction only", from_lists(one_way)},
      {"grid 40x40", from_pattern(fixtures::grid_pattern(40, 40))},
      {"random 3000", from_pattern(fixtures::random_pattern(3000, 8, 11))},
      {"animal 4000", from_pattern(fixtures::animal_pattern(4000, 3, 200))},
  };
  for (const Case& c : cases) EXPECT_TRUE(is_permutation(amd(c.g), c.g.n)) << c.name;
  // AMD takes lists in range with both directions given (as the dissection
  // gives them); repeats and self-loops are allowed.
  for (const Case& c : cases) {
    if (c.name == "repeats, loops, out of range" || c.name == "one direction only") continue;
    EXPECT_TRUE(is_permutation(order_by(kOrderers[1], c.g), c.g.n)) << c.name;
  }
}

// Trees and stars can be eliminated leaves first without any fill, and a
// minimum-degree order does so.
TEST(ApproximateMinimumDegree, NoFillOnTreesAndStars) {
  std::mt19937 gen(17);
  struct Case {
    std::string name;
    std::int32_t n;
    std::vector<std::pair<int, int>> edges;
  };
  std::vector<Case> cases;
  for (int n : {30, 700, 5000}) {
    std::vector<std::pair<int, int>> e;
    for (int v = 1; v < n; ++v) e.push_back({v, std::uniform_int_distribution<int>(0, v - 1)(gen)});
    cases.push_back({"random tree " + std::to_string(n), n, e});
  }
  for (int n : {10, 40, 400}) {
    for (int hub : {0, n - 1}) {
      std::vector<std::pair<int, int>> e;
      for (int v = 0; v < n; ++v)
        if (v != hub) e.push_back({hub, v});
      cases.push_back({"star " + std::to_string(n) + " hub " + std::to_string(hub), n, e});
    }
  }
  {
    // A caterpillar: a path with many leaves on each vertex, and stars of
    // stars.
    std::vector<std::pair<int, int>> e;
    int next = 50;
    for (int v = 0; v < 50; ++v) {
      if (v + 1 < 50) e.push_back({v, v + 1});
      for (int l = 0; l < 30; ++l) e.push_back({v, next++});
    }
    cases.push_back({"caterpillar", next, e});
  }
  for (const Case& c : cases)
    for (const Orderer& o : kOrderers) {
      const Graph g = from_edges(c.n, c.edges);
      const auto order = order_by(o, g);
      ASSERT_TRUE(is_permutation(order, c.n)) << c.name << ", " << o.name;
      EXPECT_EQ(fill_of(pattern_of(c.n, c.edges), order), 0) << c.name << ", " << o.name;
    }
}

// Fill of the approximate order beside an exact minimum-degree elimination
// and the natural order.
TEST(ApproximateMinimumDegree, FillNearExactMinimumDegree) {
  struct Case {
    std::string name;
    Pattern pat;
  };
  const std::vector<Case> cases = {
      {"grid 30x30", fixtures::grid_pattern(30, 30)},
      {"grid 45x20", fixtures::grid_pattern(45, 20)},
      {"animal 2000", fixtures::animal_pattern(2000, 7, 200)},
      {"animal 1500 wide", fixtures::animal_pattern(1500, 9)},
      {"random 1500", fixtures::random_pattern(1500, 3, 73)},
      {"random 600 dense", fixtures::random_pattern(600, 6, 5)},
  };
  for (const Case& c : cases) {
    const Graph g = from_pattern(c.pat);
    std::vector<std::int32_t> natural(static_cast<std::size_t>(g.n));
    for (std::int32_t v = 0; v < g.n; ++v) natural[v] = v;
    const long long exact = fixtures::symbolic_fill(c.pat, fixtures::exact_minimum_degree(c.pat));
    const long long nat = fill_of(c.pat, natural);
    for (const Orderer& o : kOrderers) {
      const auto order = order_by(o, g);
      ASSERT_TRUE(is_permutation(order, g.n)) << c.name << ", " << o.name;
      const long long fill = fill_of(c.pat, order);
      std::printf("%-18s natural %9lld  exact minimum degree %8lld  %s %8lld\n", c.name.c_str(), nat, exact, o.name,
                  fill);
      EXPECT_LE(fill, 1.15 * exact) << c.name << ", " << o.name;
      EXPECT_LT(fill, nat / 2) << c.name << ", " << o.name;
    }
  }
}

// An edge is one edge however its lists give it: both directions (as the
// dissection's graphs do), one direction only, or repeated. And the room
// beyond the lists changes nothing but the time: with the least room (one
// element) the lists are compacted many times, with room for every element
// never; the orders agree.
TEST(ApproximateMinimumDegree, ListingsAndRoomLeaveTheOrderAlone) {
  for (const Pattern& pat : {fixtures::random_pattern(3000, 8, 11), fixtures::random_pattern(5000, 6, 3),
                             fixtures::animal_pattern(4000, 3, 200)}) {
    const Graph both = from_pattern(pat);
    std::vector<std::vector<std::int32_t>> twice(static_cast<std::size_t>(both.n)), lower(twice), upper(twice);
    for (std::int32_t v = 0; v < both.n; ++v)
      for (std::int32_t k = both.xadj[v]; k < both.xadj[v + 1]; ++k) {
        const std::int32_t u = both.adjncy[k];
        (u < v ? lower : upper)[v].push_back(u);
        twice[v].push_back(u);
        twice[v].push_back(u);
      }
    const auto order = amd(both);
    ASSERT_TRUE(is_permutation(order, both.n));
    EXPECT_EQ(amd(from_lists(twice)), order);
    EXPECT_EQ(amd(from_lists(lower)), order);
    EXPECT_EQ(amd(from_lists(upper)), order);
    EXPECT_EQ(amd(both, 0), order);
    EXPECT_EQ(amd(both, 40 * std::int64_t(both.xadj[both.n]) + both.n), order);
  }
}

}  // namespace

// A remembered order is returned for an equal graph only, once; any other
// graph, or a graph too small to keep, gets AMD's own order.
TEST(LibraryMinimumDegree, RemembersOneLargeGraphOnce) {
  const Orderer lib = kOrderers[1];
  const Graph grid = from_pattern(fixtures::grid_pattern(50, 50));
  Graph cut = grid;  // the same grid less its first edge (vertex 0's first neighbour)
  {
    std::vector<std::vector<std::int32_t>> lists(static_cast<std::size_t>(grid.n));
    for (std::int32_t v = 0; v < grid.n; ++v)
      lists[v].assign(grid.adjncy.begin() + grid.xadj[v], grid.adjncy.begin() + grid.xadj[v + 1]);
    const std::int32_t u = lists[0].front();
    lists[0].erase(lists[0].begin());
    lists[u].erase(std::find(lists[u].begin(), lists[u].end(), 0));
    cut = from_lists(lists);
  }
  const Graph small = from_pattern(fixtures::grid_pattern(20, 20));
  // Reversed vertex order: not what AMD returns for a grid, so a hit shows.
  auto reversed = [](std::int32_t n) {
    std::vector<std::int32_t> r(static_cast<std::size_t>(n));
    for (std::int32_t k = 0; k < n; ++k) r[k] = n - 1 - k;
    return r;
  };
  const std::vector<std::int32_t> fresh_grid = order_by(lib, grid), fresh_cut = order_by(lib, cut),
                                  fresh_small = order_by(lib, small);
  ASSERT_NE(fresh_grid, reversed(grid.n));
  ASSERT_NE(fresh_small, reversed(small.n));

  struct Case {
    const char* name;
    const Graph* kept;
    const Graph* asked;
    bool hit;
    const std::vector<std::int32_t>* fresh;
  };
  const Case cases[] = {{"equal graph", &grid, &grid, true, &fresh_grid},
                        {"one edge less", &grid, &cut, false, &fresh_cut},
                        {"below 2,048 vertices", &small, &small, false, &fresh_small}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    eqorder::remember_minimum_degree(c.kept->n, c.kept->xadj.data(), c.kept->adjncy.data(), reversed(c.kept->n));
    EXPECT_EQ(eqorder::minimum_degree_remembered(), c.kept->n >= 2048);
    EXPECT_EQ(order_by(lib, *c.asked), c.hit ? reversed(c.asked->n) : *c.fresh);
    EXPECT_FALSE(eqorder::minimum_degree_remembered());
    EXPECT_EQ(order_by(lib, *c.asked), *c.fresh);  // forgotten after one call
  }
  eqorder::remember_minimum_degree(grid.n, grid.xadj.data(), grid.adjncy.data(), reversed(grid.n));
  eqorder::forget_minimum_degree();
  EXPECT_FALSE(eqorder::minimum_degree_remembered());
  EXPECT_EQ(order_by(lib, grid), fresh_grid);
}
