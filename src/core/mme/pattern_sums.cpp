// Sums of products of the design rows of multivariate units, per trait
// pattern (see pattern_sums.h).
#include "core/mme/pattern_sums.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "core/base/scratch_budget.h"

namespace psums {
namespace {

using Design = psums::RecordRows;

std::uint64_t bits_of(double x) {
  std::uint64_t b = 0;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

// The sums of the fit and what they were built for.
struct Kept {
  bool built = false;
  bool usable = false;
  Limit limit = Limit::kBounded;  // the limit of the build
  bool too_large = false;         // the build passed its limit
  const void* yxz = nullptr;
  const void* kyxz = nullptr;
  const void* rowstart = nullptr;
  const void* patidx = nullptr;
  std::vector<int> sizes;  // records per section
  int neq = 0, t = 0, npat = 0;
  std::uint64_t missing_bits = 0;
  // A few records spread over the data and the bits of their responses at
  // the build: a pass that rewrote the responses differs in them.
  std::vector<std::pair<i64, std::uint64_t>> probes;
  PatternSums sums;
  bool planned = false;  // the plan was tried
  bool have_plan = false;
  LowerPlan plan;
  // Univariate sums: the hash of every response and weight at the build,
  // and whether the data were seen to change within the fit.
  std::uint64_t data_hash = 0;
  bool weighted = false;
  bool changed = false;
};
Kept kept;   // the trait-pattern sums of a multivariate fit
Kept kept1;  // the record sums of a univariate fit
bool forced = false;

// The plan of the sums ps (see LowerPlan): each entry's one or two terms
// gathered by row, then by column within the row.
void make_plan(const PatternSums& ps, LowerPlan& pl) {
  const i64 tt = ps.t, pb = tt * (tt + 1) / 2;
  const int neq = ps.neq;
  // Calls f(c, k, slot, m) for every term.
  auto each = [&](auto&& f) {
    for (int p = 1; p <= ps.npat; ++p)
      for (i64 t2 = 1; t2 <= tt; ++t2)
        for (i64 s1 = 1; s1 <= t2; ++s1) {
          const i64 b = i64(p - 1) * pb + t2 * (t2 - 1) / 2 + s1 - 1;
          const int st = int(i64(p - 1) * tt * tt + (s1 - 1) * tt + (t2 - 1));
          const int ts = int(i64(p - 1) * tt * tt + (t2 - 1) * tt + (s1 - 1));
          for (i64 q = ps.start[std::size_t(b)], q1 = ps.start[std::size_t(b) + 1]; q < q1; ++q) {
            const int e = ps.e[std::size_t(q)], fq = ps.f[std::size_t(q)];
            const double m = ps.m[std::size_t(q)];
            if (e >= fq) f(e, fq, st, m);
            if (s1 != t2 && fq >= e) f(fq, e, ts, m);
          }
        }
  };
  std::vector<i64> at(std::size_t(neq) + 2, 0);
  each([&](int c, int, int, double) { ++at[std::size_t(c) + 1]; });
  for (int c = 1; c <= neq; ++c) at[std::size_t(c) + 1] += at[std::size_t(c)];
  const i64 nterms = at[std::size_t(neq) + 1];
  std::vector<int> key(static_cast<std::size_t>(nterms)), slot(static_cast<std::size_t>(nterms));
  std::vector<double> val(static_cast<std::size_t>(nterms));
  {
    std::vector<i64> fill(at.begin(), at.end());
    each([&](int c, int k, int sl, double m) {
      const i64 w = fill[std::size_t(c)]++;
      key[std::size_t(w)] = k;
      slot[std::size_t(w)] = sl;
      val[std::size_t(w)] = m;
    });
  }
  pl = LowerPlan();
  pl.slot.resize(std::size_t(nterms));
  pl.m.resize(std::size_t(nterms));
  pl.rptr.push_back(0);
  pl.tptr.push_back(0);
  std::vector<i64> idx;
  i64 w = 0;
  for (int c = 1; c <= neq; ++c) {
    const i64 a = at[std::size_t(c)], z = at[std::size_t(c) + 1];
    if (a == z) continue;
    idx.resize(std::size_t(z - a));
    for (i64 q = a; q < z; ++q) idx[std::size_t(q - a)] = q;
    std::sort(idx.begin(), idx.end(), [&](i64 x, i64 y) { return key[std::size_t(x)] < key[std::size_t(y)]; });
    pl.rc.push_back(c);
    for (std::size_t j = 0; j < idx.size(); ++j) {
      const i64 q = idx[j];
      if (j == 0 || key[std::size_t(q)] != key[std::size_t(idx[j - 1])]) {
        if (j > 0) pl.tptr.push_back(w);
        pl.tk.push_back(key[std::size_t(q)]);
      }
      pl.slot[std::size_t(w)] = slot[std::size_t(q)];
      pl.m[std::size_t(w)] = val[std::size_t(q)];
      ++w;
    }
    pl.tptr.push_back(w);
    pl.rptr.push_back(i64(pl.tk.size()));
  }
}

bool same_design(const Kept& k, const SumsRequest& rq, bool probes = true) {
  if (!k.built || k.yxz != rq.yxz || k.kyxz != rq.kyxz.data() || k.rowstart != rq.rowstart.data() ||
      k.patidx != rq.patidx.data() || k.neq != rq.neq || k.t != rq.t || k.npat != rq.npat ||
      k.missing_bits != bits_of(rq.dpmv) || int(k.sizes.size()) != rq.nsect)
    return false;
  for (int s = 1; s <= rq.nsect; ++s)
    if (k.sizes[std::size_t(s - 1)] != rq.nrsect[3 * (s - 1)]) return false;
  if (!probes) return true;
  for (const auto& [r, bits] : k.probes)
    if (bits_of(rq.yxz[rq.rowstart.get(r - 1)]) != bits) return false;
  return true;
}

constexpr i64 kProbes = 64;

void take_probes(Kept& k, const SumsRequest& rq) {
  i64 rows = 0;
  for (int s = 1; s <= rq.nsect; ++s) rows += std::max(0, rq.nrsect[3 * (s - 1)]);
  const i64 n = std::min(rows, kProbes);
  k.probes.clear();
  for (i64 j = 0; j < n; ++j) {
    const i64 r = 1 + (rows - 1) * j / std::max<i64>(n - 1, 1);
    k.probes.push_back({r, bits_of(rq.yxz[rq.rowstart.get(r - 1)])});
  }
}

// Builds the sums of the sections' units (tt traits each), block by block
// as sparse products X_s' X_t of the pattern's trait-s and trait-t rows
// (one row per unit, the unit's absent traits empty) through a dense row of
// neq values. Returns false when they cannot be had; too_large tells that
// the limit stopped them.
bool build(PatternSums& ps, const SumsRequest& rq, Limit limit, bool& too_large) {
  too_large = false;
  const Design des{rq.yxz, rq.kyxz, rq.rowstart};
  const int nsect = rq.nsect, neq = rq.neq, npat = rq.npat;
  const i64 tt = rq.t;
  const double dpmv = rq.dpmv;
  ps = PatternSums();
  ps.t = rq.t;
  ps.npat = npat;
  ps.neq = neq;
  ps.nsect = nsect;
  if (tt < 1 || npat < 1 || neq < 1) return false;
  const i64 pb = tt * (tt + 1) / 2;
  const bool by_section = tt == 1 && !rq.patidx;
  if (!rq.patidx && !(by_section && npat == nsect)) return false;
  if (rq.weight != nullptr && tt != 1) return false;
  ps.used.assign(std::size_t(nsect) + 1, 0);
  ps.missing.assign(std::size_t(nsect) + 1, 0);
  ps.nonpos.assign(std::size_t(nsect) + 1, 0);
  ps.log_nonpos.assign(std::size_t(nsect) + 1, 0.0);
  ps.log_missing.assign(std::size_t(nsect) + 1, 0.0);
  // The weight of every unit of each pattern (with record weights).
  std::vector<std::vector<double>> uweights(rq.weight != nullptr ? std::size_t(npat) + 1 : 0);
  ps.section.assign(std::size_t(npat) + 1, 0);
  ps.units.assign(std::size_t(npat) + 1, 0);
  // The rows of every unit of each pattern, tt per unit (0: absent), and
  // the pairs of entries that the records would take.
  std::vector<std::vector<std::int32_t>> units(std::size_t(npat) + 1);
  double pairs = 0.0;
  i64 before = 0;
  for (int k = 1; k <= nsect; ++k) {
    const i64 nrec = rq.nrsect[3 * (k - 1)];
    if (nrec <= 0) continue;
    if (nrec % tt != 0) return false;
    for (i64 g = 1; g <= nrec / tt; ++g) {
      const i64 unit0 = before + (g - 1) * tt + 1;
      const int pat = by_section ? k : rq.patidx.get(before / tt + g - 1);
      bool any = false;
      // A weight that is not positive leaves the record out first, then a
      // missing response (as the data part takes them).
      const double wr = rq.weight != nullptr ? rq.weight[unit0 - 1] : 1.0;
      if (!(wr > 0.0)) {
        ++ps.nonpos[std::size_t(k)];
        if (wr != 0.0 && std::isfinite(wr)) ps.log_nonpos[std::size_t(k)] += std::log(std::fabs(wr));
        continue;
      }
      for (i64 r = unit0; r < unit0 + tt; ++r) {
        if (des.response(r) == dpmv) {
          if (rq.weight != nullptr) ps.log_missing[std::size_t(k)] += std::log(wr);
          ++ps.missing[std::size_t(k)];
          continue;
        }
        ++ps.used[std::size_t(k)];
        any = true;
      }
      if (!any) continue;
      if (pat < 1 || pat > npat) return false;
      int& owner = ps.section[std::size_t(pat)];
      if (owner != 0 && owner != k) return false;
      owner = k;
      ++ps.units[std::size_t(pat)];
      if (rq.weight != nullptr) uweights[std::size_t(pat)].push_back(wr);
      std::vector<std::int32_t>& u = units[std::size_t(pat)];
      double below = 0.0;  // entries of the unit's rows so far
      for (i64 r = unit0; r < unit0 + tt; ++r) {
        const bool taken = des.response(r) != dpmv;
        u.push_back(taken ? std::int32_t(r) : 0);
        if (!taken) continue;
        const double len = double(des.end(r) - des.head(r));
        below += len;
        pairs += len * below;
      }
    }
    before += nrec;
  }
  for (int k = 1; k <= nsect; ++k) ps.missing_total += ps.missing[std::size_t(k)];
  const std::size_t nblocks = std::size_t(npat) * std::size_t(pb);
  // One trait: the blocks come in their order, and their entries go to the
  // sums at once; otherwise each block's entries are gathered first.
  const bool in_order = tt == 1;
  std::vector<std::vector<std::pair<int, int>>> keys(in_order ? 0 : nblocks);
  std::vector<std::vector<double>> vals(in_order ? 0 : nblocks);
  if (in_order) ps.start.assign(nblocks + 1, 0);
  std::vector<double> row(std::size_t(neq) + 1, 0.0);
  std::vector<char> on(std::size_t(neq) + 1, 0);
  std::vector<int> touched;
  std::vector<i64> count(std::size_t(neq) + 2), colstart(std::size_t(neq) + 2);
  std::vector<std::int32_t> colunit;
  std::vector<double> colval;
  // The pattern's rows of every trait as compact rows of its units, the
  // units in the order of their largest equation, so that the units that
  // share an equation lie together.
  std::vector<std::vector<i64>> ptr = std::vector<std::vector<i64>>(std::size_t(tt));
  std::vector<std::vector<int>> cols = std::vector<std::vector<int>>(std::size_t(tt));
  std::vector<std::vector<double>> xs = std::vector<std::vector<double>>(std::size_t(tt));
  double entries = 0.0;
  double most = limit == Limit::kBounded ? std::min(double(kMaxSumEntries), pairs / kLeastGain)
                                         : double(kMaxAnyEntries);
  // Only as many as the memory the system can back: the records are the
  // smaller path.
  while (most >= 1.0 && !velmor::scratch_fits(most * kPeakBytesPerEntry)) most = std::floor(most / 2);
  for (int pat = 1; pat <= npat; ++pat) {
    if (in_order) ps.start[std::size_t(pat) - 1] = i64(ps.e.size());  // where block pat - 1 begins
    std::vector<std::int32_t>& u = units[std::size_t(pat)];
    const i64 nu = i64(u.size()) / tt;
    if (nu == 0) continue;
    std::fill(count.begin(), count.end(), 0);
    std::vector<int> key(std::size_t(nu), 0);
    std::vector<std::int32_t> len(std::size_t(nu * tt), 0);
    for (i64 j = 0; j < nu; ++j) {
      for (i64 s1 = 1; s1 <= tt; ++s1) {
        const i64 r = u[std::size_t(j * tt + s1 - 1)];
        if (r == 0) continue;
        for (i64 p = des.head(r), p1 = des.end(r); p < p1; ++p) {
          const int e = des.col(p);
          if (e < 1 || e > neq) return false;
          if (!std::isfinite(des.val(p))) ps.finite = false;
          key[std::size_t(j)] = std::max(key[std::size_t(j)], e);
          ++len[std::size_t(j * tt + s1 - 1)];
        }
      }
      ++count[std::size_t(key[std::size_t(j)])];
    }
    for (int e = 1; e <= neq + 1; ++e) count[std::size_t(e)] += count[std::size_t(e) - 1];
    // at[j]: the place of unit j in that order.
    std::vector<std::int32_t> at(std::size_t(nu), 0);
    for (i64 j = nu - 1; j >= 0; --j) at[std::size_t(j)] = std::int32_t(--count[std::size_t(key[std::size_t(j)])]);
    std::vector<int>().swap(key);
    for (i64 s1 = 1; s1 <= tt; ++s1) {
      std::vector<i64>& pt = ptr[std::size_t(s1 - 1)];
      pt.assign(std::size_t(nu) + 1, 0);
      for (i64 j = 0; j < nu; ++j) pt[std::size_t(at[std::size_t(j)]) + 1] = len[std::size_t(j * tt + s1 - 1)];
      for (i64 j = 0; j < nu; ++j) pt[std::size_t(j) + 1] += pt[std::size_t(j)];
      cols[std::size_t(s1 - 1)].assign(std::size_t(pt[std::size_t(nu)]), 0);
      xs[std::size_t(s1 - 1)].assign(std::size_t(pt[std::size_t(nu)]), 0.0);
    }
    // The rows read in their order, written to their places.
    for (i64 j = 0; j < nu; ++j) {
      for (i64 s1 = 1; s1 <= tt; ++s1) {
        const i64 r = u[std::size_t(j * tt + s1 - 1)];
        if (r == 0) continue;
        i64 w = ptr[std::size_t(s1 - 1)][std::size_t(at[std::size_t(j)])];
        int* cl = cols[std::size_t(s1 - 1)].data();
        double* xv = xs[std::size_t(s1 - 1)].data();
        for (i64 p = des.head(r), p1 = des.end(r); p < p1; ++p, ++w) {
          cl[w] = des.col(p);
          xv[w] = des.val(p);
        }
      }
    }
    std::vector<std::int32_t>().swap(u);
    // With weights: the unit at place j of that order, whose weight is
    // uw[uat[j]].
    const double* uw = rq.weight != nullptr ? uweights[std::size_t(pat)].data() : nullptr;
    std::vector<std::int32_t> uat(uw != nullptr ? std::size_t(nu) : 0);
    if (uw != nullptr)
      for (i64 j = 0; j < nu; ++j) uat[std::size_t(at[std::size_t(j)])] = std::int32_t(j);
    for (i64 s1 = 1; s1 <= tt; ++s1) {
      // X_s by equation: the units and values of its entries.
      const std::vector<i64>& pt = ptr[std::size_t(s1 - 1)];
      const std::vector<int>& cl = cols[std::size_t(s1 - 1)];
      const std::vector<double>& xv = xs[std::size_t(s1 - 1)];
      std::fill(colstart.begin(), colstart.end(), 0);
      for (int e : cl) ++colstart[std::size_t(e) + 1];
      for (int e = 1; e <= neq; ++e) colstart[std::size_t(e) + 1] += colstart[std::size_t(e)];
      colunit.resize(cl.size());
      colval.resize(cl.size());
      std::vector<i64> fill(colstart.begin(), colstart.end() - 1);
      for (i64 j = 0; j < nu; ++j) {
        const double wj = uw != nullptr ? uw[uat[std::size_t(j)]] : 1.0;
        for (i64 p = pt[std::size_t(j)]; p < pt[std::size_t(j) + 1]; ++p) {
          const i64 slot = fill[std::size_t(cl[std::size_t(p)])]++;
          colunit[std::size_t(slot)] = std::int32_t(j);
          colval[std::size_t(slot)] = xv[std::size_t(p)] * wj;
        }
      }
      for (i64 t1 = s1; t1 <= tt; ++t1) {
        const std::size_t b = std::size_t(pat - 1) * std::size_t(pb) + std::size_t(t1 * (t1 - 1) / 2 + s1 - 1);
        const std::vector<i64>& ptt = ptr[std::size_t(t1 - 1)];
        const std::vector<int>& clt = cols[std::size_t(t1 - 1)];
        const std::vector<double>& xvt = xs[std::size_t(t1 - 1)];
        for (int e = 1; e <= neq; ++e) {
          for (i64 q = colstart[std::size_t(e)], q1 = colstart[std::size_t(e) + 1]; q < q1; ++q) {
            const i64 j = colunit[std::size_t(q)];
            const double x = colval[std::size_t(q)];
            for (i64 p = ptt[std::size_t(j)], p1 = ptt[std::size_t(j) + 1]; p < p1; ++p) {
              const int fc = clt[std::size_t(p)];
              if (!on[std::size_t(fc)]) {
                on[std::size_t(fc)] = 1;
                touched.push_back(fc);
              }
              row[std::size_t(fc)] += x * xvt[std::size_t(p)];
            }
          }
          // In equation order, so that the passes over the sums read the
          // rows of the trait-t equations in order.
          std::sort(touched.begin(), touched.end());
          if (in_order) {
            for (int fc : touched) {
              ps.e.push_back(e);
              ps.f.push_back(fc);
              ps.m.push_back(row[std::size_t(fc)]);
              row[std::size_t(fc)] = 0.0;
              on[std::size_t(fc)] = 0;
            }
          } else {
            for (int fc : touched) {
              keys[b].push_back({e, fc});
              vals[b].push_back(row[std::size_t(fc)]);
              row[std::size_t(fc)] = 0.0;
              on[std::size_t(fc)] = 0;
            }
          }
          entries += double(touched.size());
          touched.clear();
          if (entries > most) {
            too_large = true;
            return false;
          }
        }
      }
    }
  }
  if (in_order) {
    ps.start[nblocks] = i64(ps.e.size());
    return true;
  }
  ps.start.assign(nblocks + 1, 0);
  ps.e.reserve(std::size_t(entries));
  ps.f.reserve(std::size_t(entries));
  ps.m.reserve(std::size_t(entries));
  for (std::size_t b = 0; b < nblocks; ++b) {
    for (std::size_t i = 0; i < keys[b].size(); ++i) {
      ps.e.push_back(keys[b][i].first);
      ps.f.push_back(keys[b][i].second);
      ps.m.push_back(vals[b][i]);
    }
    ps.start[b + 1] = i64(ps.e.size());
    std::vector<std::pair<int, int>>().swap(keys[b]);
    std::vector<double>().swap(vals[b]);
  }
  return true;
}

}  // namespace

namespace {

// The sums of k for the request, built when k was not made for it.
const PatternSums* sums_of(Kept& k, const SumsRequest& rq, Limit limit, bool again) {
  if (again) {
    const bool changed = k.changed;
    k = Kept();
    k.changed = changed;
    k.built = true;
    k.limit = limit;
    k.yxz = rq.yxz;
    k.kyxz = rq.kyxz.data();
    k.rowstart = rq.rowstart.data();
    k.patidx = rq.patidx.data();
    k.neq = rq.neq;
    k.t = rq.t;
    k.npat = rq.npat;
    k.missing_bits = bits_of(rq.dpmv);
    try {
      k.sizes.resize(std::size_t(std::max(rq.nsect, 0)));
      for (int s = 1; s <= rq.nsect; ++s) k.sizes[std::size_t(s - 1)] = rq.nrsect[3 * (s - 1)];
      take_probes(k, rq);
      k.usable = build(k.sums, rq, limit, k.too_large);
    } catch (const std::bad_alloc&) {
      k.usable = false;
    }
    if (!k.usable) k.sums = PatternSums();
  }
  return k.usable ? &k.sums : nullptr;
}

const LowerPlan* plan_of(Kept& k) {
  if (!k.usable) return nullptr;
  if (!k.planned) {
    k.planned = true;
    try {
      make_plan(k.sums, k.plan);
      k.have_plan = true;
    } catch (const std::bad_alloc&) {
      k.plan = LowerPlan();
      k.have_plan = false;
    }
  }
  return k.have_plan ? &k.plan : nullptr;
}

// A hash of the bits of every response and weight of the request's records.
std::uint64_t data_hash(const SumsRequest& rq) {
  i64 rows = 0;
  for (int s = 1; s <= rq.nsect; ++s) rows += std::max(0, rq.nrsect[3 * (s - 1)]);
  std::uint64_t h = 0x9e3779b97f4a7c15ULL;
  auto mix = [&](std::uint64_t x) {
    h ^= x + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h *= 0xff51afd7ed558ccdULL;
  };
  for (i64 r = 1; r <= rows; ++r) mix(bits_of(rq.yxz[rq.rowstart.get(r - 1)]));
  if (rq.weight != nullptr)
    for (i64 r = 0; r < rows; ++r) mix(bits_of(rq.weight[r]));
  return h;
}

}  // namespace

const PatternSums* pattern_sums_for(const SumsRequest& rq, Limit limit) {
  Kept& k = kept;
  const bool again = !same_design(k, rq) || (limit == Limit::kAny && k.limit == Limit::kBounded && k.too_large);
  return sums_of(k, rq, limit, again);
}

const LowerPlan* lower_plan() { return plan_of(kept); }

const PatternSums* record_sums_for(const SumsRequest& rq) {
  Kept& k = kept1;
  if (rq.t != 1 || rq.patidx || rq.npat != rq.nsect || k.changed) return nullptr;
  const std::uint64_t h = data_hash(rq);
  const bool weighted = rq.weight != nullptr;
  const bool again = !same_design(k, rq, false) || k.weighted != weighted;
  if (!again && h != k.data_hash) {
    // The same design with other data: they change from pass to pass.
    k = Kept();
    k.changed = true;
    return nullptr;
  }
  const PatternSums* S = sums_of(k, rq, Limit::kAny, again);
  k.data_hash = h;
  k.weighted = weighted;
  return S;
}

const LowerPlan* record_lower_plan() { return plan_of(kept1); }

void record_sums_decline() {
  kept1 = Kept();
  kept1.changed = true;
}

bool record_path_forced() { return forced; }

void pattern_sums_reset() {
  kept = Kept();
  kept1 = Kept();
  const char* v = std::getenv("VELMOR_RECORD_PATH");
  forced = v != nullptr && v[0] != '\0' && v[0] != '0';
}

void pattern_sums_release() {
  kept = Kept();
  kept1 = Kept();
}

}  // namespace psums
