// Sums of products of the design rows of multivariate units, per trait
// pattern, taken once per fit.
//
// A unit is a group of t records (one per trait, trait fastest) of a
// multivariate section; its pattern is the set of traits whose response is
// present (q7vemv's pattern index of the group). Every record's row in the
// design store starts with the response entry (equation 1, value y) and
// goes on with its design entries (rising equations). For pattern p and
// traits s1 <= t2 the sums hold
//   M~[p, s1, t2](e, f) = sum over the units of p of x_s1(e) x_t2(f),
// x_s(e) the value of equation e in the unit's trait-s row (0 where the row
// lacks e, and the whole row 0 when trait s is absent), for every pair
// (e, f) that some unit of p has: with e = 1 and f = 1 the sums carry
// y_s1 y_t2, with one of them 1 the products of the response with the
// design (M, Sxy and Syy at once). Block s1 == t2 holds both (e, f) and
// (f, e).
//
// Layout: block b = (p - 1) * packed::size(t) + packed::pos(t2, s1) (zero
// based; p in 1..npat, s1 <= t2 in 1..t); its entries are e[q], f[q], m[q]
// for q = start[b] .. start[b + 1] - 1 (e from the trait-s1 row, f from the
// trait-t2 row; each (e, f) once per block, f rising for each e).
//
// The sums are built on the first request of a fit and kept to its end
// (pattern_sums_reset at its start, pattern_sums_release at its end, both
// called with q7vscr_reset / q7vscr_release). Within a fit the design
// rows do not change: the front builds them once; only GLM and GLMM passes
// rewrite the responses (their working variates, and a missing response
// may become a value), and every such pass has record weights, with which
// neither the scores nor the data part take the sums. As a cheap guard a
// request checks the responses of 64 records spread over the data against
// those of the build. A request with another design (other store, sizes,
// missing code, responses) builds them anew.
#pragma once

#include <cstdint>
#include <vector>

#include "core/base/words.h"

namespace psums {

using i64 = std::int64_t;

// The design store as the record passes read it: record r's row starts with
// its response and goes on with its design entries while their equations
// rise (equations 2 and up).
struct RecordRows {
  const double* yxz;
  velmor::Int32Slots kyxz;
  velmor::Int32Slots rowstart;
  // First entry (the response) of record r, counted over all sections.
  i64 head(i64 r) const { return i64(rowstart.get(r - 1)) + 1; }
  double response(i64 r) const { return yxz[head(r) - 1]; }
  int col(i64 p) const { return kyxz.get(p - 1); }
  double val(i64 p) const { return yxz[p - 1]; }
  // Entries [first, end) of record r's design.
  i64 first(i64 r) const { return head(r) + 1; }
  i64 end(i64 r) const {
    i64 p = head(r) + 1;
    while (col(p) > col(p - 1) && col(p) >= 2) ++p;
    return p;
  }
};

struct PatternSums {
  int t = 0;     // traits per unit
  int npat = 0;  // patterns (1..npat)
  int neq = 0;   // equations (every e and f lies in 1..neq)
  int nsect = 0;
  // Block b's entries: start[b] .. start[b + 1] - 1 (npat * size(t) + 1
  // values).
  std::vector<i64> start;
  std::vector<int> e, f;
  std::vector<double> m;
  // Per pattern (index 1..npat; 0 unused): units summed and the section
  // that holds them (0: none).
  std::vector<i64> units;
  std::vector<int> section;
  // Per section (index 1..nsect; 0 unused): records with a response, and
  // records whose response is missing (they take no part).
  std::vector<i64> used;
  std::vector<i64> missing;
  i64 missing_total = 0;  // records with a missing response, all sections
  // With record weights (univariate sums, SumsRequest::weight), per
  // section: records whose weight is not positive (left out, whatever
  // their response), the sum of log|w| over those whose weight is finite
  // and not 0, and the sum of log w over the records left out for a
  // missing response (whose weight is positive).
  std::vector<i64> nonpos;
  std::vector<double> log_nonpos, log_missing;
  // Every design value (responses included) is finite; when not, the data
  // part takes the records, which report the value.
  bool finite = true;

  i64 blocks() const { return i64(npat) * (i64(t) * (t + 1) / 2); }
};

// The design as the sums read it.
struct SumsRequest {
  const double* yxz;          // design values: the row of record r from entry rowstart(r) + 1
  velmor::Int32Slots kyxz;    // design columns
  velmor::Int32Slots rowstart;  // row starts of the records of all sections
  int nsect;
  const int* nrsect;          // three integers per section, the first its records
  int neq;
  int t;                      // traits per unit
  int npat;
  // Pattern of every unit, counted over all sections. Null with t = 1: the
  // pattern of a record is its section (npat = nsect), a univariate fit.
  velmor::Int32Slots patidx;
  double dpmv;                // a response equal to it is missing
  // With t = 1: the weight of every record over all sections (null: 1),
  // which multiplies its products; a record whose weight is not positive
  // takes no part. Weights and responses are checked in full against the
  // build on every request: when they changed within the fit the sums are
  // given up for the rest of it (the data change from pass to pass, as a
  // GLM's working variates and weights do, and the records are the cheaper
  // path).
  const double* weight = nullptr;
};

// How large the sums may grow. kBounded: the residual scores' policy (at
// most kMaxSumEntries entries, and at least kLeastGain record pairs of
// entries per entry, else the scores take the records); kAny: at most
// kMaxAnyEntries entries whatever the gain, for a data part that takes no
// record (the sums, their lower-triangle plan and the build's scratch take
// about 50 bytes an entry at their peak: some 1.7 GB at the limit).
enum class Limit { kBounded, kAny };
constexpr std::size_t kMaxSumEntries = std::size_t(1) << 22;
constexpr double kLeastGain = 4.0;
constexpr std::size_t kMaxAnyEntries = std::size_t(1) << 25;
// Bytes an entry takes at the build's peak, as asked of the scratch budget.
constexpr double kPeakBytesPerEntry = 52.0;

// The sums of the fit for this design, built on first use; null when they
// cannot be had (a section that does not hold whole units, an entry outside
// 1..neq, a pattern in two sections, too large for the limit or for the
// scratch budget, or short of memory). A kAny request after a kBounded one
// that found them too large tries again without the bound.
const PatternSums* pattern_sums_for(const SumsRequest& rq, Limit limit);

// The sums rearranged for the lower triangle of the equations: every
// product that lands on element (c, k), c >= k, of
//   sum_p sum_{s,t} Ri_p[s, t] sum_units x_s(c) x_t(k)
// as a term (slot, m), slot = (p - 1) t^2 + (s - 1) t + (t' - 1) naming the
// coefficient Ri_p[s, t'] and m its sum. Targets rise by row c, then by k;
// the terms of target j are tptr[j] .. tptr[j + 1] - 1, the targets of the
// plan's row r (of row number rc[r]) rptr[r] .. rptr[r + 1] - 1.
struct LowerPlan {
  std::vector<int> rc;       // rows that have targets, rising
  std::vector<i64> rptr;     // rc.size() + 1
  std::vector<int> tk;       // column k of each target
  std::vector<i64> tptr;     // tk.size() + 1
  std::vector<int> slot;     // per term
  std::vector<double> m;     // per term
};

// The plan of the fit's sums, made on first use after they were built;
// null when the sums are not there or it cannot be had (memory).
const LowerPlan* lower_plan();

// The univariate sums of a fit: one record a unit (t = 1, patterns the
// sections), weights as the request gives them; null when they cannot be
// had or the fit's data change from pass to pass.
const PatternSums* record_sums_for(const SumsRequest& rq);
// The plan of the univariate sums (as lower_plan for the trait patterns).
const LowerPlan* record_lower_plan();
// The fit's data change from pass to pass (a GLM phase): no univariate
// sums for the rest of the fit.
void record_sums_decline();

// Set for the fit (pattern_sums_reset) from the environment variable
// VELMOR_RECORD_PATH (set and not "0"): every iteration takes the records,
// the sums are not used.
bool record_path_forced();

// Start of a fit: the sums are dropped.
void pattern_sums_reset();
// The fit ends: the sums' memory is given back.
void pattern_sums_release();

}  // namespace psums
