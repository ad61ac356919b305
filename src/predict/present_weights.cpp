// Count tables of level combinations and the weights of PRESENT averaging
// and of associated factors.
// Routines: q7vprds, preswts, asswts.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "predict/design_state.h"

namespace velmor::prd {

namespace {
// Position (zero-based) of code in a sorted table, or of the first larger.
int lower_pair(const int* pairs, int len, int code) {
  int lo = 0, hi = std::max(len, 0);
  while (lo < hi) {
    const int mid = (lo + hi) / 2;
    if (pairs[2 * mid] < code)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}
}  // namespace

// The sorted form keeps its pairs packed in ascending code order (no empty
// pairs), so it never needs compacting; the pair after the last is zeroed.
int q7vprds(int* pairs, int& len, int code, int incr, std::int64_t full, int limit) {
  if (full >= 0 && len == full) {
    if (code < 1 || code > full) return 1;
    pairs[2 * std::int64_t(code - 1)] += incr;
    return 0;
  }
  const int lo = lower_pair(pairs, len, code);
  if (lo < len && pairs[2 * lo] == code) {
    pairs[2 * lo + 1] += incr;
    return 0;
  }
  if (len + 1 > limit) return 1;
  for (int j = len; j > lo; --j) {
    pairs[2 * j] = pairs[2 * (j - 1)];
    pairs[2 * j + 1] = pairs[2 * (j - 1) + 1];
  }
  pairs[2 * lo] = code;
  pairs[2 * lo + 1] = incr;
  ++len;
  pairs[2 * len] = 0;
  pairs[2 * len + 1] = 0;
  return 0;
}

int count_of(const int* pairs, int len, bool dense, int code) {
  if (dense) return code >= 1 && code <= len ? pairs[2 * (code - 1)] : 0;
  const int lo = lower_pair(pairs, len, code);
  return lo < len && pairs[2 * lo] == code ? pairs[2 * lo + 1] : 0;
}

namespace {
bool in_group(int code, int group) { return group == 0 ? code >= -100 && code <= -1 : code < -100; }
}  // namespace

void preswts(Design& d, int group) {
  int* pairs = reinterpret_cast<int*>(d.work + d.grp_start[group]);
  const int len = d.grp_len[group];
  const bool dense = d.grp_dense[group];
  std::vector<int> counts(std::size_t(std::max(len, 1)) + 1, 0);
  std::vector<int> sel;
  for (int j = d.ndims - 1; j >= 0; --j)
    if (in_group(d.dims[j][4], group)) sel.push_back(j);  // least significant first
  for (int p = 1; p <= len; ++p) {
    int& count = dense ? pairs[2 * (p - 1)] : pairs[2 * (p - 1) + 1];
    if (count <= 0) continue;
    std::int64_t code = dense ? p - 1 : pairs[2 * (p - 1)] - 1;
    std::int64_t s = 1, m = 1;
    for (int j : sel) {
      const int levels = std::max(1, d.dims[j][0]);
      const std::int64_t level = code % levels;
      code /= levels;
      if (d.T(d.dims[j][3], 1) > 0) {
        s += level * m;
        m *= levels;
      }
    }
    if (s >= std::int64_t(counts.size())) counts.resize(std::size_t(s) + 10, 0);
    ++counts[std::size_t(s)];
    count = int(s);
  }
  for (int p = 1; p <= len; ++p) {
    int& count = dense ? pairs[2 * (p - 1)] : pairs[2 * (p - 1) + 1];
    if (count > 0) count = counts[std::size_t(count)];
  }
}

namespace {

double& entry(Design& d, int u, int e) { return d.eqsum[d.B[u - 1] + e - 1]; }

// Level of factor target (before x in its chain) in which level e of
// factor x is nested; 0 when e carries no nest code.
int outer_level(Design& d, int x, int e, int target) {
  std::int64_t q = d.nest(d.B[x - 1] + e);
  if (q <= 0) return 0;
  for (int v = x - 1; v >= target && v >= 1; --v) {
    const int a = std::max(1, d.A[v - 1]);
    const int level = int((q - 1) % a) + 1;
    if (v == target) return level;
    q = (q - 1) / a;
  }
  return 0;
}

int& scratch(Design& d, int u, int e) {
  static int none = 0;
  const std::int64_t eq = std::int64_t(d.B[u - 1]) + e;
  if (eq < 1 || eq > d.neq) return none = 0;
  return d.rowcols[eq - 1];
}

bool entry_ok(const Design& d, int u, int e) { return std::int64_t(d.B[u - 1]) + e <= d.neq; }

}  // namespace

void asswts(Design& d, int a0, int u1, int u2) {
  if (u2 <= u1) return;
  double S = 0.0;
  for (int e = 1; e <= d.A[u1]; ++e)
    if (entry_ok(d, u1 + 1, e)) S += entry(d, u1 + 1, e);
  for (int e = 1; e <= d.A[u2 - 1]; ++e)
    if (entry_ok(d, u2, e) && entry(d, u2, e) > 0.0) entry(d, u2, e) = 1.0;
  int w = 0;
  for (int u = std::max(a0, u1) + 1; u <= u2 && w == 0; ++u)
    if (d.T(d.L[u - 1], 4) > 0) w = u;
  const auto each = [&](int u, auto f) {
    for (int e = 1; e <= d.A[u - 1]; ++e)
      if (entry_ok(d, u, e)) f(e);
  };
  if (w > 0) {
    const int first = a0 > 0 ? a0 : u1 + 1;
    for (int u = first; u <= w - 1; ++u) each(u, [&](int e) { entry(d, u, e) = 0.0; });
    if (a0 > 0)
      each(w, [&](int e) {
        const int o = outer_level(d, w, e, a0);
        if (o > 0 && entry_ok(d, a0, o)) entry(d, a0, o) += 1.0;
      });
    int m = 0;
    each(w, [&](int e) { m += d.nest(d.B[w - 1] + e) > 0 ? 1 : 0; });
    const int t4 = d.T(d.L[w - 1], 4), t5 = d.T(d.L[w - 1], 5);
    int j = 0;
    each(w, [&](int e) {
      double& x = entry(d, w, e);
      scratch(d, w, e) = int(x);
      if (x != 0.0) {
        double wt = 0.0;
        if (t5 < 1) {
          if (a0 > 0) {
            const int o = outer_level(d, w, e, a0);
            const double n = o > 0 && entry_ok(d, a0, o) ? entry(d, a0, o) : 0.0;
            wt = n != 0.0 ? 1.0 / n : 0.0;
          } else {
            wt = m > 0 ? 1.0 / m : 0.0;
          }
        } else if (d.pv_ok(t4 + j, 1)) {
          wt = d.P(t4 + j);
        }
        x = wt;
        for (int v = w - 1; v >= (a0 > 0 ? a0 + 1 : u1 + 1); --v) {
          const int o = outer_level(d, w, e, v);
          if (o > 0 && entry_ok(d, v, o)) entry(d, v, o) += wt;
        }
      }
      ++j;
    });
    for (int x = w + 1; x <= u2; ++x) {
      // Each level takes its outer level's entry over n, the outer level's
      // count in the scratch (recounted over the nested levels present where
      // field 4 of x's term is set); where it is not, the level's own entry
      // scales the share.
      const bool scaled = d.T(d.L[x - 1], 4) < 1;
      if (!scaled) {
        each(x - 1, [&](int e) { scratch(d, x - 1, e) = 0; });
        each(x, [&](int e) {
          const int o = d.nest(d.B[x - 1] + e) != 0 ? outer_level(d, x, e, x - 1) : 0;
          if (o > 0) ++scratch(d, x - 1, o);
        });
      }
      each(x, [&](int e) {
        if (d.nest(d.B[x - 1] + e) == 0) return;
        const int o = outer_level(d, x, e, x - 1);
        double& v = entry(d, x, e);
        const int n = o > 0 ? scratch(d, x - 1, o) : 0;
        scratch(d, x, e) = int(v);
        v = n != 0 && entry_ok(d, x - 1, o) ? (scaled ? v * entry(d, x - 1, o) : entry(d, x - 1, o)) / n : 0.0;
      });
    }
    return;
  }
  if (a0 == 0) {
    for (int u = u1 + 1; u <= u2; ++u)
      each(u, [&](int e) { entry(d, u, e) = S != 0.0 ? entry(d, u, e) / S : 0.0; });
  } else {
    for (int u = a0 + 1; u <= u2; ++u)
      each(u, [&](int e) {
        if (d.nest(d.B[u - 1] + e) == 0) return;
        const int o = outer_level(d, u, e, a0);
        const double n = o > 0 && entry_ok(d, a0, o) ? entry(d, a0, o) : 0.0;
        entry(d, u, e) = n != 0.0 ? entry(d, u, e) / n : 0.0;
      });
  }
}

}  // namespace velmor::prd
