// Ordering of a pedigree so that every parent precedes its offspring.
// Routines: sortped_core.
#include "tools/pedigree_order.h"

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

}  // namespace

SortpedFault sortped_core(int n, const std::vector<std::string>& names, const int* ped, bool use4, const double* col4,
                          double fg, std::vector<int>& out, std::vector<double>& out4, int& culprit, int& passes) {
  const int m = static_cast<int>(names.size());
  culprit = -1;
  passes = 0;
  std::int64_t B = n;
  std::vector<int> cur(static_cast<size_t>(3 * B));
  for (std::int64_t k = 0; k < 3 * B; ++k) cur[static_cast<size_t>(k)] = ped[k] - 1;
  std::vector<double> cur4;
  if (use4) cur4.assign(col4, col4 + B);

  culprit = find_cycle(n, m, cur);
  if (culprit >= 0) return SortpedFault::cycle;

  std::vector<int> E(static_cast<size_t>(m)), F(static_cast<size_t>(m)), G(static_cast<size_t>(m));
  std::vector<int> pos(static_cast<size_t>(m)), occ(static_cast<size_t>(m));
  std::vector<char> inserted(static_cast<size_t>(m));
  std::vector<int> next(static_cast<size_t>(3) * static_cast<size_t>(m));
  std::vector<double> next4(use4 ? static_cast<size_t>(m) : 0);
  const bool fg_na = std::isnan(fg);
  for (;;) {
    if (passes > m + 1) return SortpedFault::unsettled;
    ++passes;
    std::fill(E.begin(), E.end(), -1);
    std::fill(F.begin(), F.end(), -1);
    std::fill(G.begin(), G.end(), -1);
    std::fill(occ.begin(), occ.end(), 0);
    for (std::int64_t r = 0; r < B; ++r) {
      const int e = cur[static_cast<size_t>(r)];
      const int p = cur[static_cast<size_t>(B + r)];
      const int q = cur[static_cast<size_t>(2 * B + r)];
      if (E[static_cast<size_t>(e)] < 0) E[static_cast<size_t>(e)] = static_cast<int>(r);
      ++occ[static_cast<size_t>(e)];
      if (p >= 0 && F[static_cast<size_t>(p)] < 0) F[static_cast<size_t>(p)] = static_cast<int>(r);
      if (q >= 0 && G[static_cast<size_t>(q)] < 0) G[static_cast<size_t>(q)] = static_cast<int>(r);
    }
    std::fill(pos.begin(), pos.end(), -1);
    std::fill(inserted.begin(), inserted.end(), 0);
    int h = 0;
    std::int64_t insertions = 0;
    for (int k = 0; k < m; ++k) {
      const int e = E[static_cast<size_t>(k)], f = F[static_cast<size_t>(k)], g = G[static_cast<size_t>(k)];
      const char* name = names[static_cast<size_t>(k)].c_str();
      if (e == -1 && (f >= 0 || g >= 0)) {
        vprt_("Pedigree insert: Individual \"%s\" inserted at record %d\n", name, h + 1);
        inserted[static_cast<size_t>(k)] = 1;
        ++insertions;
        pos[static_cast<size_t>(k)] = h++;
      } else if (f >= 0 && f < e) {
        vprt_("Pedigree  order (P1): Individual \"%s\" moved to record %d\n", name, h + 1);
        pos[static_cast<size_t>(k)] = h++;
      } else if (g >= 0 && g < e) {
        vprt_("Pedigree  order (P2): Individual \"%s\" moved to record %d\n", name, h + 1);
        pos[static_cast<size_t>(k)] = h++;
      }
    }
    if (static_cast<std::int64_t>(m) != B + insertions) return SortpedFault::count;
    const int placed = h;
    for (std::int64_t r = 0; r < B; ++r) {
      const int e = cur[static_cast<size_t>(r)];
      if (pos[static_cast<size_t>(e)] < 0) pos[static_cast<size_t>(e)] = h++;
    }
    if (h != m) {
      // A second record of one identity, balanced by a name used nowhere.
      for (int k = 0; k < m; ++k)
        if (occ[static_cast<size_t>(k)] > 1) {
          culprit = k;
          break;
        }
      return SortpedFault::duplicate;
    }
    for (int k = 0; k < m; ++k) {
      const size_t p = static_cast<size_t>(pos[static_cast<size_t>(k)]);
      next[p] = k;
      if (inserted[static_cast<size_t>(k)]) {
        next[static_cast<size_t>(m) + p] = -1;
        next[2 * static_cast<size_t>(m) + p] = -1;
        if (use4) next4[p] = fg;
        continue;
      }
      const std::int64_t r = E[static_cast<size_t>(k)];
      const int s = cur[static_cast<size_t>(B + r)], d = cur[static_cast<size_t>(2 * B + r)];
      next[static_cast<size_t>(m) + p] = s;
      next[2 * static_cast<size_t>(m) + p] = d;
      if (use4) {
        const bool unknown = s < 0 || d < 0;
        double v = cur4[static_cast<size_t>(r)];
        if (std::isnan(v) && unknown) v = fg;
        // Generations of selfing become an inbreeding coefficient.
        if (!fg_na && unknown && v >= 1) v = 1.0 - std::pow(2.0, -v);
        next4[p] = v;
      }
    }
    cur = next;
    if (use4) cur4 = next4;
    B = m;
    if (placed == 0) break;
  }
  out.resize(static_cast<size_t>(3) * static_cast<size_t>(m));
  for (size_t k = 0; k < out.size(); ++k) out[k] = cur[k] + 1;
  out4 = use4 ? cur4 : std::vector<double>();
  return SortpedFault::none;
}
