// Ordering of a pedigree so that every parent precedes its offspring.
// Routines: sortped_core.
#include "tools/pedigree_order.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/base/bridge.h"

namespace {

// Finds an identity that is its own ancestor: codes are zero-based, -1
// unknown. Returns -1 when the pedigree has no cycle.
int find_cycle(int n, int m, const std::vector<int>& cur) {
  const std::int64_t B = n;
  std::vector<int> indeg(static_cast<size_t>(m), 0);
  std::vector<std::int64_t> start(static_cast<size_t>(m) + 1, 0);
  for (std::int64_t r = 0; r < B; ++r)
    for (int c = 1; c <= 2; ++c) {
      const int p = cur[static_cast<size_t>(c * B + r)];
      if (p >= 0) {
        ++start[static_cast<size_t>(p) + 1];
        ++indeg[static_cast<size_t>(cur[static_cast<size_t>(r)])];
      }
    }
  for (int k = 0; k < m; ++k) start[static_cast<size_t>(k) + 1] += start[static_cast<size_t>(k)];
  std::vector<int> child(static_cast<size_t>(start[static_cast<size_t>(m)]));
  std::vector<std::int64_t> fill(start.begin(), start.end() - 1);
  for (std::int64_t r = 0; r < B; ++r)
    for (int c = 1; c <= 2; ++c) {
      const int p = cur[static_cast<size_t>(c * B + r)];
      if (p >= 0) child[static_cast<size_t>(fill[static_cast<size_t>(p)]++)] = cur[static_cast<size_t>(r)];
    }
  std::vector<int> queue;
  queue.reserve(static_cast<size_t>(m));
  for (int k = 0; k < m; ++k)
    if (indeg[static_cast<size_t>(k)] == 0) queue.push_back(k);
  for (size_t q = 0; q < queue.size(); ++q) {
    const int u = queue[q];
    for (std::int64_t e = start[static_cast<size_t>(u)]; e < start[static_cast<size_t>(u) + 1]; ++e) {
      const int c = child[static_cast<size_t>(e)];
      if (--indeg[static_cast<size_t>(c)] == 0) queue.push_back(c);
    }
  }
  if (static_cast<int>(queue.size()) == m) return -1;
  // Every identity left has a parent that is left too: walk up from one of
  // them until an identity repeats; that one lies on a cycle.
  std::vector<int> up(static_cast<size_t>(m), -1);
  for (std::int64_t r = 0; r < B; ++r) {
    const int e = cur[static_cast<size_t>(r)];
    if (indeg[static_cast<size_t>(e)] == 0) continue;
    for (int c = 1; c <= 2; ++c) {
      const int p = cur[static_cast<size_t>(c * B + r)];
      if (p >= 0 && indeg[static_cast<size_t>(p)] > 0) up[static_cast<size_t>(e)] = p;
    }
  }
  int v = -1;
  for (int k = 0; k < m; ++k)
    if (indeg[static_cast<size_t>(k)] > 0 && up[static_cast<size_t>(k)] >= 0) {
      v = k;
      break;
    }
  if (v < 0) return 0;
  std::vector<char> seen(static_cast<size_t>(m), 0);
  while (v >= 0 && !seen[static_cast<size_t>(v)]) {
    seen[static_cast<size_t>(v)] = 1;
    v = up[static_cast<size_t>(v)];
  }
  return v;
}

// The passes of the ordering, seen from one identity: in pass t it is moved
// to the front (placed) when a child of it stands before it. Pass 1 works on
// the rows as given. After pass t the order is the identities placed in pass
// t in code order, then the others in their previous order; so for t >= 2 an
// identity k is placed in pass t exactly when a child c of k was placed in
// pass t - 1 and either c < k (both placed: code order) or k was not placed
// in pass t - 1 (c moved in front of it). T(k), the passes that place k,
// follows from its children's passes shifted by one; it is kept as a few
// runs of passes, each every pass or every other pass of an interval (an
// identity whose later child keeps being placed is placed every other pass),
// so long chains of passes cost one run.
struct Run {
  int lo, hi, step;  // passes lo, lo + step, ..., hi
};

bool in_runs(const Run* r, int count, int t) {
  int a = 0, b = count;  // last run with lo <= t
  while (b - a > 1) {
    const int mid = (a + b) / 2;
    (r[mid].lo <= t ? a : b) = mid;
  }
  if (count == 0 || r[a].lo > t || t > r[a].hi) return false;
  return (t - r[a].lo) % r[a].step == 0;
}

// Appends run x to the runs in `out` from `first` on, joining it to the last
// one where it continues it.
void append_run(std::vector<Run>& out, size_t first, Run x) {
  if (out.size() > first) {
    Run& l = out.back();
    const int gap = x.lo - l.hi;
    const bool l_point = l.lo == l.hi, x_point = x.lo == x.hi;
    if ((gap == 1 || gap == 2) && (l_point || l.step == gap) && (x_point || x.step == gap)) {
      l.step = gap;
      l.hi = x.hi;
      return;
    }
  }
  if (x.lo == x.hi) x.step = 1;
  out.push_back(x);
}

// Where a child's run enters or leaves the passes of its parent (shifted by
// one): at `at`, add `delta` to the counts of the parities in `mask`.
struct Edge {
  int at, delta, mask;
  bool small;
};

// Runs of T(k) from its children's runs: small children (code below k) and
// later ones, and whether pass 1 placed k.
void passes_of(bool first_pass, std::vector<Edge>& edges, std::vector<Run>& out) {
  const size_t base = out.size();
  if (first_pass) out.push_back({1, 1, 1});
  std::sort(edges.begin(), edges.end(), [](const Edge& x, const Edge& y) { return x.at < y.at; });
  int cs[2] = {0, 0}, cb[2] = {0, 0};  // active runs by parity: small, later children
  int last_t = 1;
  bool last_q = first_pass;
  for (size_t e = 0; e < edges.size();) {
    const int u = edges[e].at;
    for (; e < edges.size() && edges[e].at == u; ++e)
      for (int p = 0; p < 2; ++p)
        if (edges[e].mask & (1 << p)) (edges[e].small ? cs : cb)[p] += edges[e].delta;
    if (e == edges.size()) break;
    const int v = edges[e].at;  // the counts hold on passes u .. v-1
    bool q = last_t == u - 1 ? last_q : false;
    auto step = [&](int t) {
      const int p = t & 1;
      q = cs[p] > 0 || (cb[p] > 0 && !q);
      return q;
    };
    // Two passes may differ, then the pattern repeats every other pass.
    int t = u;
    for (; t < v && t < u + 2; ++t)
      if (step(t)) append_run(out, base, {t, t, 1});
    if (t < v) {
      const bool q2 = step(t), q3 = t + 1 < v ? step(t + 1) : false;
      const int end = v - 1;
      if (q2 && q3) {
        append_run(out, base, {t, end, 1});
      } else if (q2 || q3) {
        const int lo = q2 ? t : t + 1;
        const int hi = ((end - lo) & 1) ? end - 1 : end;
        if (lo <= hi) append_run(out, base, {lo, hi, 2});
      }
      q = ((end - t) & 1) ? q3 : q2;
    }
    last_t = v - 1;
    last_q = q;
  }
}

}  // namespace

SortpedFault sortped_core(int n, const std::vector<std::string>& names, const int* ped, bool use4, const double* col4,
                          double fg, std::vector<int>& out, std::vector<double>& out4, int& culprit, int& passes) {
  const int m = static_cast<int>(names.size());
  const size_t M = static_cast<size_t>(m);
  culprit = -1;
  passes = 0;
  const std::int64_t B = n;
  std::vector<int> cur(static_cast<size_t>(3 * B));
  for (std::int64_t k = 0; k < 3 * B; ++k) cur[static_cast<size_t>(k)] = ped[k] - 1;

  culprit = find_cycle(n, m, cur);
  if (culprit >= 0) return SortpedFault::cycle;

  // Pass 1 on the rows as given: first rows as identity and as parents.
  std::vector<int> E(M, -1), F(M, -1), G(M, -1), occ(M, 0);
  for (std::int64_t r = 0; r < B; ++r) {
    const int e = cur[static_cast<size_t>(r)];
    const int p = cur[static_cast<size_t>(B + r)];
    const int q = cur[static_cast<size_t>(2 * B + r)];
    if (E[static_cast<size_t>(e)] < 0) E[static_cast<size_t>(e)] = static_cast<int>(r);
    ++occ[static_cast<size_t>(e)];
    if (p >= 0 && F[static_cast<size_t>(p)] < 0) F[static_cast<size_t>(p)] = static_cast<int>(r);
    if (q >= 0 && G[static_cast<size_t>(q)] < 0) G[static_cast<size_t>(q)] = static_cast<int>(r);
  }
  enum : char { kStays = 0, kInserted, kFirst, kSecond };
  std::vector<char> how(M, kStays);  // what pass 1 did, and why
  std::int64_t insertions = 0, placed = 0;
  for (size_t k = 0; k < M; ++k) {
    const int e = E[k], f = F[k], g = G[k];
    if (e == -1 && (f >= 0 || g >= 0)) {
      how[k] = kInserted;
      ++insertions;
    } else if (f >= 0 && f < e) {
      how[k] = kFirst;
    } else if (g >= 0 && g < e) {
      how[k] = kSecond;
    }
    if (how[k] != kStays) ++placed;
  }
  if (static_cast<std::int64_t>(m) != B + insertions) return SortpedFault::count;
  // The order after pass 1: the placed identities in code order, then the
  // others in the order of their rows.
  std::vector<int> order;
  order.reserve(M);
  for (int k = 0; k < m; ++k)
    if (how[static_cast<size_t>(k)] != kStays) order.push_back(k);
  for (std::int64_t r = 0; r < B; ++r) {
    const int e = cur[static_cast<size_t>(r)];
    if (how[static_cast<size_t>(e)] == kStays && E[static_cast<size_t>(e)] == r) order.push_back(e);
  }
  if (static_cast<int>(order.size()) != m) {
    // A second record of one identity, balanced by a name used nowhere.
    for (int k = 0; k < m; ++k)
      if (occ[static_cast<size_t>(k)] > 1) {
        culprit = k;
        break;
      }
    return SortpedFault::duplicate;
  }
  // Parents of every identity (inserted ones have none), zero-based.
  std::vector<int> sire(M, -1), dam(M, -1);
  for (size_t k = 0; k < M; ++k)
    if (how[k] != kInserted) {
      sire[k] = cur[static_cast<size_t>(B + E[k])];
      dam[k] = cur[static_cast<size_t>(2 * B + E[k])];
    }

  // Passes that place each identity, children before parents: the runs of
  // identity k are runs[run_of[k] .. run_end[k]-1].
  std::vector<int> last(M, 0);  // the last pass that places the identity
  std::vector<Run> runs;
  std::vector<size_t> run_of(M, 0), run_end(M, 0);
  std::vector<int> child_at(M + 1, 0), child;
  auto parents_of = [&](size_t k, int& a, int& b) {
    a = sire[k];
    b = dam[k] != sire[k] ? dam[k] : -1;
  };
  if (placed > 0) {
    for (size_t k = 0; k < M; ++k) {
      int a, b;
      parents_of(k, a, b);
      if (a >= 0) ++child_at[static_cast<size_t>(a) + 1];
      if (b >= 0) ++child_at[static_cast<size_t>(b) + 1];
    }
    for (size_t k = 0; k < M; ++k) child_at[k + 1] += child_at[k];
    child.resize(static_cast<size_t>(child_at[M]));
    std::vector<int> left(child_at.begin(), child_at.end() - 1);  // fill, then children left to do
    for (size_t k = 0; k < M; ++k) {
      int a, b;
      parents_of(k, a, b);
      if (a >= 0) child[static_cast<size_t>(left[static_cast<size_t>(a)]++)] = static_cast<int>(k);
      if (b >= 0) child[static_cast<size_t>(left[static_cast<size_t>(b)]++)] = static_cast<int>(k);
    }
    std::vector<int> ready;
    ready.reserve(M);
    for (size_t k = 0; k < M; ++k) {
      left[k] = child_at[k + 1] - child_at[k];
      if (left[k] == 0) ready.push_back(static_cast<int>(k));
    }
    std::vector<Edge> edges;
    for (size_t q = 0; q < ready.size(); ++q) {
      const size_t k = static_cast<size_t>(ready[q]);
      edges.clear();
      for (int e = child_at[k]; e < child_at[k + 1]; ++e) {
        const int c = child[static_cast<size_t>(e)];
        const bool small = c < static_cast<int>(k);
        for (size_t r = run_of[static_cast<size_t>(c)]; r < run_end[static_cast<size_t>(c)]; ++r) {
          const Run& x = runs[r];
          const int mask = x.step == 1 ? 3 : 1 << ((x.lo + 1) & 1);
          edges.push_back({x.lo + 1, 1, mask, small});
          edges.push_back({x.hi + 2, -1, mask, small});
        }
      }
      run_of[k] = runs.size();
      passes_of(how[k] != kStays, edges, runs);
      run_end[k] = runs.size();
      if (run_end[k] > run_of[k]) last[k] = runs.back().hi;
      int a, b;
      parents_of(k, a, b);
      if (a >= 0 && --left[static_cast<size_t>(a)] == 0) ready.push_back(a);
      if (b >= 0 && --left[static_cast<size_t>(b)] == 0) ready.push_back(b);
    }
  }
  int top = 0;
  for (size_t k = 0; k < M; ++k) top = std::max(top, last[k]);
  // The passes end with one that places nothing.
  if (static_cast<std::int64_t>(top) + 1 > static_cast<std::int64_t>(m) + 1) {
    passes = m + 2;
    return SortpedFault::unsettled;
  }
  passes = top + 1;

  // Final order: by the last pass that placed an identity, latest first, in
  // code order within a pass; then the identities never placed, in the order
  // of their rows.
  std::vector<int> bucket(static_cast<size_t>(top) + 2, 0);
  for (size_t k = 0; k < M; ++k)
    if (last[k] > 0) ++bucket[static_cast<size_t>(top - last[k]) + 1];
  for (size_t t = 1; t < bucket.size(); ++t) bucket[t] += bucket[t - 1];
  std::vector<int> final_order(M);
  for (size_t k = 0; k < M; ++k)
    if (last[k] > 0)
      final_order[static_cast<size_t>(bucket[static_cast<size_t>(top - last[k])]++)] = static_cast<int>(k);
  const int moved = bucket[static_cast<size_t>(top)];
  {
    int h = moved;
    for (int k : order)
      if (last[static_cast<size_t>(k)] == 0) final_order[static_cast<size_t>(h++)] = k;
  }

  // One report per identity inserted or moved, at its final record. The
  // reason of the last move: a child listed before it as first parent (P1),
  // else as second parent (P2).
  auto in_passes = [&](size_t k, int t) {
    return in_runs(runs.data() + run_of[k], static_cast<int>(run_end[k] - run_of[k]), t);
  };
  for (int h = 0; h < moved; ++h) {
    const size_t k = static_cast<size_t>(final_order[static_cast<size_t>(h)]);
    const char* name = names[k].c_str();
    if (how[k] == kInserted) {
      vprt_("Pedigree insert: Individual \"%s\" inserted at record %d\n", name, h + 1);
      continue;
    }
    bool first = how[k] == kFirst;
    if (last[k] >= 2) {
      const int t = last[k] - 1;
      const bool was = in_passes(k, t);
      first = false;
      for (int e = child_at[k]; e < child_at[k + 1] && !first; ++e) {
        const int c = child[static_cast<size_t>(e)];
        first = sire[static_cast<size_t>(c)] == static_cast<int>(k) && in_passes(static_cast<size_t>(c), t) &&
                (c < static_cast<int>(k) || !was);
      }
    }
    vprt_(first ? "Pedigree  order (P1): Individual \"%s\" moved to record %d\n"
                : "Pedigree  order (P2): Individual \"%s\" moved to record %d\n",
          name, h + 1);
  }

  // The fourth column, converted as each pass converts it: pass 1 gives an
  // inserted identity fg; every pass (from pass 2 for inserted ones) gives a
  // missing value on a row with an unknown parent fg and turns generations
  // of selfing (values from 1) on such rows into an inbreeding coefficient.
  // Three conversions reach the fixed point.
  out4.clear();
  if (use4) {
    const bool fg_na = std::isnan(fg);
    out4.resize(M);
    for (int h = 0; h < m; ++h) {
      const size_t k = static_cast<size_t>(final_order[static_cast<size_t>(h)]);
      const bool unknown = sire[k] < 0 || dam[k] < 0;
      double v = how[k] == kInserted ? fg : col4[E[k]];
      for (int t = how[k] == kInserted ? 2 : 1; t <= std::min(passes, 4); ++t) {
        if (std::isnan(v) && unknown) v = fg;
        if (!fg_na && unknown && v >= 1) v = 1.0 - std::pow(2.0, -v);
      }
      out4[static_cast<size_t>(h)] = v;
    }
  }
  out.resize(3 * M);
  for (int h = 0; h < m; ++h) {
    const size_t k = static_cast<size_t>(final_order[static_cast<size_t>(h)]);
    out[static_cast<size_t>(h)] = static_cast<int>(k) + 1;
    out[M + static_cast<size_t>(h)] = sire[k] + 1;
    out[2 * M + static_cast<size_t>(h)] = dam[k] + 1;
  }
  return SortpedFault::none;
}
