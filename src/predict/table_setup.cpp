// The set-up of one prediction table: the roles of its factors, the weights
// of averaged levels, the associated chains, parallel lists, the table's
// PRESENT count tables and weights, and the reservation of its cells.
// Routines: table_setup, zeropden, zeropspa.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/base/bridge.h"
#include "core/base/messages.h"
#include "predict/design_state.h"
#include "predict/table_index.h"

namespace velmor::prd {

namespace {

// Turns one prediction request into working state: factor roles, averaging weights, count tables
// and a reserved run of cells. table_setup runs the stages in a fixed order, since later ones use
// what earlier ones leave in the shared Design: chain weights need the nesting counts and the
// roles, and the cell count needs the parallel marks. Generated weight lists are appended at
// next_free, and the count tables go into the work area behind the global one. A table that cannot
// be formed returns false with a negative slot 16; running out of room for its count tables throws
// Abort and ends the whole design.
constexpr double kSumTol = double(1e-5f);

// Number of list values that make up one entry of factor k, at least 1. A list length is divided
// by it to get cells: field 4 at -2 with 6 values gives 3 entries.
int width_of(Design& d, int k) { return std::max({1, -d.D(k, 4), -d.D(k, 5)}); }

// Equation offset of the term of model factor g, -1 when it has none.
int term_offset(const Design& d, int g) {
  // The equations of a term are off + 1 .. off + levels, so the first term starts at equation 2.
  // With terms of 3 and 4 levels the second has offset 4 and equations 5 to 8.
  int off = 1;
  for (int i = 1; i <= d.nfactp; ++i) {
    const int h = d.neword[i - 1];
    if (h == g) return off;
    if (h >= 1 && h <= d.nfact) off += d.fl(h);
  }
  return -1;
}

// Marks the requested levels of the dimension (s, m, r) of a dense count
// table and clears the counts of the other levels.
void zeropden(int* pairs, int s, int m, int r, const double* levels, int n) {
  std::vector<char> keep(std::size_t(m) + 1, 0);
  for (int i = 0; i < n; ++i) {
    const double v = std::nearbyint(levels[i]);
    // The range is tested on the double, before it becomes an index; requested values outside 1..m
    // are ignored.
    if (v >= 1 && v <= m) keep[std::size_t(v)] = 1;
  }
  // s is the number of combinations of the faster dimensions and r that of the slower ones. With s
  // = 2, m = 3, r = 2, level 2 in the second block covers the zero-based cells (3 + 1) * 2 = 8 and
  // 9.
  for (int b = 0; b < r; ++b)
    for (int l = 1; l <= m; ++l)
      if (!keep[std::size_t(l)])
        for (int c = 0; c < s; ++c) pairs[2 * ((std::int64_t(b) * m + l - 1) * s + c)] = 0;
}

// The list form of zeropden: the level is decoded from each pair's code, so the slower dimensions
// need no argument. Cleared pairs stay in the list with count 0, which leaves its length and its
// ascending order intact for later searches.
void zeropspa(int* pairs, int len, int s, int m, const double* levels, int n) {
  std::vector<char> keep(std::size_t(m) + 1, 0);
  int marked = 0;
  for (int i = 0; i < n; ++i) {
    const double v = std::nearbyint(levels[i]);
    // Counts distinct levels only, so a repeated request cannot make marked reach m too early.
    if (v >= 1 && v <= m && !keep[std::size_t(v)]) keep[std::size_t(v)] = 1, ++marked;
  }
  if (marked == m) return;
  for (int p = 0; p < len; ++p) {
    // With s = 2 and m = 3, code 10 gives (9 / 2) % 3 + 1 = level 2.
    const int level = int(((std::int64_t(pairs[2 * p]) - 1) / s) % m) + 1;
    if (!keep[std::size_t(level)]) pairs[2 * p + 1] = 0;
  }
}

// A code of 0 or above belongs to neither group, so such a dimension is summed over in both count
// tables.
bool in_group(int code, int group) { return group == 0 ? code >= -100 && code <= -1 : code < -100; }

// Trace of the table's PRESENT counts: dense tables whole, lists by their
// first and last 100 pairs.
void trace_counts(Design& d) {
  if (!q7vchan_on(kTraceChannel)) return;
  TraceLine().text("Counts in PREDICT PRESENT table").I(4, d.t).put(kTraceChannel);
  for (int g = 0; g < 2; ++g) {
    const int* pairs = reinterpret_cast<const int*>(d.work + d.grp_start[g]);
    const int len = d.grp_len[g];
    TraceLine line;
    int n = 0;
    for (int p = 1; p <= len; ++p) {
      if (!d.grp_dense[g] && len > 200 && p > 100 && p <= len - 100) continue;
      if (d.grp_dense[g]) line.I(8, pairs[2 * (p - 1)]);
      else line.I(10, pairs[2 * (p - 1)]).I(8, pairs[2 * (p - 1) + 1]);
      if (++n % 8 == 0) line.put(kTraceChannel);
    }
    if (n % 8 != 0) line.put(kTraceChannel);
  }
}

// Count of cell c (one-based) of group table g.
int group_count(Design& d, int g, std::int64_t c) {
  const int* pairs = reinterpret_cast<const int*>(d.work + d.grp_start[g]);
  return count_of(pairs, d.grp_len[g], d.grp_dense[g], int(c));
}

// A user PRESENT weight list that cannot be used: engine message at the
// level given, code 9, the table abandoned.
bool prwts_error(Design& d, const char* text, int level) {
  q7verror(text, level);
  d.message(9);
  d.slot(d.t, 16) = -1;
  return false;
}

// The user PRESENT weights of the table (m of them at position q, their
// number at q - 1), one per cell of the first PRESENT group: put in the
// dimensions' order, spread over the non-empty cells when short, zeroed on
// empty cells. Sets d.prwts; false when the table is abandoned.
bool user_present_weights(Design& d, int q) {
  const int t = d.t;
  const double mq = d.pv_ok(q - 1, 1) ? d.P(q - 1) : 0.0;
  // The list length is stored as a real. Anything unreadable or outside the int range becomes 0
  // and is rejected by the test below.
  const int m = mq >= 1.0 && mq < 2e9 ? int(mq) : 0;
  if (m < 1 || !d.pv_ok(q, m)) {
    d.message(9);
    d.slot(t, 16) = -1;
    return false;
  }
  // The group's dimensions in their order, and the order of the list: by
  // PRESENT code, -1 first (slowest).
  std::vector<int> members;
  for (int j = 0; j < d.ndims; ++j)
    if (in_group(d.dims[j][4], 0)) members.push_back(j);
  const int f = int(members.size());
  if (f >= 10) return prwts_error(d, "The PRWTS list has too many factors", 2);
  std::vector<int> perm(static_cast<std::size_t>(f)), dims(static_cast<std::size_t>(f));
  for (int j = 0; j < f; ++j) perm[std::size_t(j)] = j + 1, dims[std::size_t(j)] = d.dims[members[std::size_t(j)]][0];
  // Larger codes come first, so codes -2, -1 give the order 2, 1; equal codes keep the order of
  // the dimensions.
  std::stable_sort(perm.begin(), perm.end(), [&](int a, int b) {
    return d.dims[members[std::size_t(a - 1)]][4] > d.dims[members[std::size_t(b - 1)]][4];
  });
  bool ordered = true;
  for (int j = 0; j < f; ++j) ordered = ordered && perm[std::size_t(j)] == j + 1;
  const std::int64_t cells = d.grp_size[0];
  if (!ordered) {
    // Reordering permutes a full table of cells, so it needs a weight for each of them. A negative
    // last weight also counts as the mark of a short list.
    if (d.P(q + m - 1) < 0.0 || m < cells) {
      q7verror("The PRWTS list is short and not in the order required", 1);
      d.report("Either expand the list or reorder !PRESENT list and !PRWTS list");
      d.message(9);
      d.slot(t, 16) = -1;
      return false;
    }
    if (f >= 6) return prwts_error(d, "Too many terms in PRESENT for Reordering", 1);
    std::vector<int> digits(static_cast<std::size_t>(f));
    std::vector<double> scratch(static_cast<std::size_t>(cells));
    // Works in place: from here on the list at q is in the dimensions' order.
    q7vprdtr(f, perm.data(), dims.data(), digits.data(), &d.P(q), scratch.data());
    if (d.printing && d.nclist > 0) {
      TraceLine line;
      line.text(" Notice: PRWTS [predict").I(4, t).text("] reorderd");
      for (int p : perm) line.I(4, p);
      d.report(line.str());
    }
  }
  d.prwts = q;
  if (m < cells) {
    // A short list: its weights go to the non-empty cells in cell order.
    if (!d.pv_ok(d.next_free, cells)) {
      d.slot(t, 16) = -2;
      return false;
    }
    std::int64_t nonempty = 0;
    for (std::int64_t c = 1; c <= cells; ++c) {
      double w = 0.0;
      if (group_count(d, 0, c) > 0) {
        ++nonempty;
        // The last weight may carry the minus sign that marks a short list, hence fabs. Weights
        // 0.5, 0.3, -0.2 over cells with counts 4, 0, 2, 1 become 0.5, 0, 0.3, 0.2.
        if (nonempty <= m) w = nonempty == m ? std::fabs(d.P(q + m - 1)) : d.P(q + nonempty - 1);
      }
      d.P(d.next_free + c - 1) = w;
    }
    // A mismatch is reported but does not stop the table: non-empty cells beyond the list keep
    // weight 0, and weights beyond the last non-empty cell go unused.
    if (nonempty != m) {
      q7verror("PRWTS list was short and does not match non-zero cell count", 2);
      d.report(TraceLine().text(" Short  PRWTS list has").I(6, m).text(" values but the table has").I(8, nonempty)
                   .text(" nonempty cells").str());
    }
    d.prwts = d.next_free;
    // The expanded copy is claimed only now, after it has been filled, so that later lists are
    // placed behind it.
    d.next_free += int(cells);
  }
  if (q7vchan_on(11)) {
    TraceLine().text("User supplied weights for PRESENT table").I(4, t).put(11);
    TraceLine line;
    for (std::int64_t c = 1; c <= cells; ++c) {
      line.G(12, 5, d.P(d.prwts + c - 1));
      if (c % 8 == 0 || c == cells) line.put(11);
    }
  }
  // Weights on cells the data do not have are zeroed.
  int zeroed = 0;
  for (std::int64_t c = 1; c <= cells; ++c) {
    double& w = d.P(d.prwts + c - 1);
    if (w == 0.0 || group_count(d, 0, c) > 0) continue;
    // Only the first ten cells are reported one by one, but zeroed goes on counting for the
    // summary.
    if (++zeroed <= 10) {
      vprt_("Possible error in PRWTS list order [predict %d] Weight %f for empty cell %d is treated as ZERO\n", t, w,
            int(c));
      d.report(TraceLine().text(" Possible Error in PRWTS list order [predict").I(4, t).text(" ]: Weight").G(12, 5, w)
                   .text(" for empty cell").I(8, c).text(" is treated as ZERO").str());
    }
    w = 0.0;
  }
  if (zeroed > 0) {
    q7verror("Errors in PREDICT: weights for empty cells", 2);
    d.report(TraceLine().text(" Warning:").I(6, zeroed).text(" weights were zeroed; ").str());
    d.report(" check cell counts reported in .res file.");
    d.report(TraceLine().text(" The !PRWTS table in predict").I(4, t)
                 .text(" may not be in the order specified in the !PRESENT qualifier.").str());
  }
  return true;
}

// The table's PRESENT count tables from the global one; false when the
// table is abandoned or the design stops.
bool present_tables(Design& d) {
  const int n = d.global_len;
  if (std::int64_t(d.lpreswk) < 2 * std::int64_t(n) + 1) {
    d.report(TraceLine().text(" Predict failure: !PRESENT Workspace").I(10, 2 * std::int64_t(n) + 1).str());
    d.report(TraceLine().text(" required;").I(10, d.lpreswk).text(" available").str());
    d.slot(d.t, 16) = -4;
    // Makes this table the last one of the design.
    d.npred = d.t;
    return false;
  }
  for (int j = 0; j < d.ndims; ++j) d.dims[j][4] = d.T(d.dims[j][3], 4);
  std::int64_t prod[2] = {1, 1};
  for (int j = 0; j < d.ndims; ++j)
    for (int g = 0; g < 2; ++g)
      if (in_group(d.dims[j][4], g)) prod[g] *= d.dims[j][0];
  // One work word holds a pair of integers. The global table's n pairs and one further word come
  // first, then each group table with room for one pair more than it can hold.
  std::int64_t start = n + 1;
  for (int g = 0; g < 2; ++g) {
    d.grp_size[g] = prod[g];
    // A table is dense when all its combinations fit in 2n pairs, otherwise a sorted list. With n
    // = 100, 200 combinations are stored directly, while 5000 use a list. Each global entry adds
    // at most one pair, so a list stays within its 2n.
    d.grp_dense[g] = prod[g] <= 2 * std::int64_t(n);
    d.grp_start[g] = start;
    const std::int64_t room = d.grp_dense[g] ? prod[g] : 2 * std::int64_t(n);
    start += room + 1;
    // q7vprds takes the dense path only when the length equals the full size, so a dense table has
    // its full length from the start, while a list grows from 0.
    d.grp_len[g] = d.grp_dense[g] ? int(prod[g]) : 0;
  }
  if (start > d.lpreswk) {
    d.fail_reason("The count table of the combinations present in the data needs " + std::to_string(start) +
                  " words of the prediction work area, which has " + std::to_string(d.lpreswk) +
                  ": increase pworkspace.");
    d.report(TraceLine().text("Insufficient space to form PRESENT table (").I(10, start).text(" cf ")
                 .I(10, d.lpreswk).text(")").str(), true);
    d.report(" Prediction aborted", true);
    d.fail_all(-4);
    throw Abort{};
  }
  for (int g = 0; g < 2; ++g) {
    int* pairs = reinterpret_cast<int*>(d.work + d.grp_start[g]);
    const std::int64_t room = d.grp_dense[g] ? d.grp_size[g] : 2 * std::int64_t(n);
    // Counts are added into these tables, so whatever the work area held before must be cleared,
    // the closing pair included.
    std::fill(pairs, pairs + 2 * (room + 1), 0);
  }
  const int* global = reinterpret_cast<const int*>(d.work);
  std::vector<int> recs(std::size_t(std::max(d.ndims, 1)) * 5);
  for (int j = 0; j < d.ndims; ++j) std::copy(d.dims[j], d.dims[j] + 5, recs.begin() + 5 * j);
  for (int p = 1; p <= n; ++p) {
    const int code = d.global_dense ? p : global[2 * (p - 1)];
    const int count = d.global_dense ? global[2 * (p - 1)] : global[2 * (p - 1) + 1];
    if (count <= 0 || code <= 0) continue;
    int a = 0, b = 0;
    // The global code has the first dimension most significant, as q7vprdp
    // reads the records (the last the least significant digit).
    std::int64_t rest = code - 1;
    // Each group builds its own code from its own digits. With 2 levels in the first group and 3
    // in the second, global code 5 leaves rest 4, which splits into digits 1 and 1, and so code 2
    // in both tables.
    std::int64_t ma = 1, mb = 1, sa = 0, sb = 0;
    for (int j = d.ndims - 1; j >= 0; --j) {
      const int levels = std::max(1, d.dims[j][0]);
      const std::int64_t digit = rest % levels;
      rest /= levels;
      if (in_group(d.dims[j][4], 0)) sa += digit * ma, ma *= levels;
      else if (in_group(d.dims[j][4], 1)) sb += digit * mb, mb *= levels;
    }
    a = int(sa);
    b = int(sb);
    // A group without dimensions gets code 1 for each entry and so holds the total count.
    const int grp_code[2] = {a + 1, b + 1};
    for (int g = 0; g < 2; ++g) {
      int* pairs = reinterpret_cast<int*>(d.work + d.grp_start[g]);
      const int limit = d.grp_dense[g] ? int(d.grp_size[g]) : 2 * n;
      // The full size -1 forces the sorted-list path; the limit then bounds the number of pairs.
      if (q7vprds(pairs, d.grp_len[g], grp_code[g], count, d.grp_dense[g] ? d.grp_size[g] : -1, limit) != 0) {
        d.fail_all(-4);
        throw Abort{};
      }
    }
  }
  if (d.printing || d.slot(d.t, 8) != 0) trace_counts(d);
  d.prwts = 0;
  // User weights are checked against the raw counts, so this must come before the unrequested
  // levels are cleared and before preswts replaces the counts.
  if (d.slot(d.t, 8) > 0 && !user_present_weights(d, d.slot(d.t, 8))) return false;
  // Requested levels of the classify factors that are PRESENT dimensions.
  for (int g = 0; g < 2; ++g) {
    std::vector<int> members;
    for (int j = 0; j < d.ndims; ++j)
      if (in_group(d.dims[j][4], g)) members.push_back(j);
    for (std::size_t q = 0; q < members.size(); ++q) {
      const int j = members[q];
      const int k = d.dims[j][3];
      if (d.T(k, 1) == 0 || d.T(k, 3) < 1 || !d.pv_ok(d.T(k, 2), d.T(k, 3))) continue;
      // s and r are the numbers of combinations of the group's faster and slower dimensions around
      // this one, which locate its level inside the group code.
      int s = 1, r = 1;
      for (std::size_t x = q + 1; x < members.size(); ++x) s *= d.dims[members[x]][0];
      for (std::size_t x = 0; x < q; ++x) r *= d.dims[members[x]][0];
      int* pairs = reinterpret_cast<int*>(d.work + d.grp_start[g]);
      if (d.grp_dense[g])
        zeropden(pairs, s, d.dims[j][0], r, &d.P(d.T(k, 2)), d.T(k, 3));
      else
        zeropspa(pairs, d.grp_len[g], s, d.dims[j][0], &d.P(d.T(k, 2)), d.T(k, 3));
    }
  }
  // From here the tables no longer hold data counts: each non-empty cell gets the number of
  // non-empty cells that share its classified levels. The clearing above has to come first, or
  // unrequested levels would be counted.
  for (int g = 0; g < 2; ++g) preswts(d, g);
  return true;
}

}  // namespace

// On success slot 15 holds the number of the last cell reserved for the table. On false the caller
// finds the cause in slot 16, and no cells have been reserved.
bool table_setup(Design& d) {
  const int t = d.t;
  // 1. Associated chains: every factor but a chain's last counts the
  // levels of the last nested in it.
  if (d.nassoc > 0) {
    const int chains[2][2] = {{1, d.na}, {d.na + 1, d.nassoc}};
    for (const auto& ch : chains) {
      const int first = ch[0], last = ch[1];
      if (last - first < 1) continue;
      for (int u = first; u < last; ++u)
        for (int e = 1; e <= d.A[u - 1]; ++e)
          if (d.B[u - 1] + e <= d.neq) d.eqsum[d.B[u - 1] + e - 1] = 0.0;
      for (int j = 1; j <= d.A[last - 1]; ++j) {
        std::int64_t code = d.nest(d.B[last - 1] + j);
        if (code == 0) continue;
        for (int v = last - 1; v >= first; --v) {
          const int a = std::max(1, d.A[v - 1]);
          // Nest codes are unpacked from the nearest outer factor outwards. With 4 levels there,
          // code 7 means level 3, and code 1 is passed on to the next factor out.
          const int level = int((code - 1) % a) + 1;
          code = (code - 1) / a;
          if (d.B[v - 1] + level <= d.neq) d.eqsum[d.B[v - 1] + level - 1] += 1.0;
        }
      }
    }
  }
  // 2. Flags.
  d.sum_cell = d.slot(t, 5) + d.slot(t, 6) == 0;
  if (d.sum_cell) std::fill(d.sumrow, d.sumrow + d.neq, 0.0);
  if (d.slot(t, 12) > 0) std::fill(d.basisbuf, d.basisbuf + d.neq, 0.0);
  d.present = false;
  for (int k = 1; k <= d.nfinmd; ++k) d.present = d.present || d.T(k, 4) < 0;
  // Slot 15 serves twice: it brings in the printing flag, which must be read before it is cleared,
  // and later takes the last cell number.
  d.printing = d.slot(t, 15) == 1;
  d.slot(t, 15) = 0;
  d.slot4 = d.slot(t, 4);
  d.slot13 = d.slot(t, 13);
  d.slot14 = d.slot(t, 14);
  d.rescale = false;
  d.notice_factor = 0;
  d.chk_warn_cell = 0;
  d.first_cell = d.npv + 1;
  if (d.nfinmd > 0 && !d.pv_ok(d.lpwts, 2 * std::int64_t(d.nfinmd))) {
    d.slot(t, 16) = -2;
    return false;
  }
  // A kept weight sum of 1 is the neutral value, so factors without a weight list ask for no
  // rescaling.
  for (int j = 0; j < 2 * d.nfinmd; ++j) d.P(d.lpwts + j) = 1.0;
  d.tn = traits_per_step(d.npfact, d.nfinmd, t, d.ntrt);
  d.trait_pos = 0;
  d.trait_averaged = false;
  for (int u = 0; u < kMaxAssoc; ++u) d.assoc_averaged[u] = d.assoc_classified[u] = false;

  // 3. Roles.
  for (int k = 1; k <= d.nfinmd; ++k) {
    // Field 6 records the role set below: 0 for a factor that is walked, classified or PRESENT,
    // and -1 for one that is averaged. The trait gets -1 in either case, as its cells come from
    // tn.
    const int u = d.nassoc > 0 ? assoc_of_column(d, d.D(k, 2)) : 0;
    if (d.D(k, 2) == 0) {
      d.T(k, 6) = -1;
      if (d.T(k, 1) != 0) {
        d.trait_pos = d.T(k, 2);
        continue;
      }
      if (d.T(k, 4) <= 0) continue;
      // An averaged trait: one cell per step whose trait column holds the
      // missing code, so that the trait's leaves average with its weights;
      // user weights keep their sum for the terms without the trait.
      d.trait_averaged = true;
      if (d.T(k, 5) > 0) {
        if (!d.pv_ok(d.T(k, 4), d.T(k, 5))) {
          d.slot(t, 16) = -2;
          return false;
        }
        double s = 0.0;
        for (int j = 0; j < d.T(k, 5); ++j) s += d.P(d.T(k, 4) + j);
        d.P(d.lpwts + k - 1) = s;
        if (std::fabs(s - 1.0) > kSumTol) d.rescale = true;
      }
      continue;
    }
    if ((d.T(k, 1) != 0 || d.T(k, 4) < 0) && (d.D(k, 2) < 1 || d.D(k, 2) > d.lbin)) {
      // A walked factor must name a data column.
      d.message(9);
      d.slot(t, 16) = -1;
      return false;
    }
    if (d.T(k, 1) != 0) {
      if (d.T(k, 3) < 1) {
        d.message(12);
        d.report("Q7VPRD FAILURE AA 100");
      }
      if (u > 0) d.assoc_classified[u - 1] = true;
      d.T(k, 6) = 0;
      continue;
    }
    if (d.T(k, 4) < 0) {
      if (u > 0) d.assoc_classified[u - 1] = true;
      d.T(k, 6) = 0;
      continue;
    }
    d.T(k, 6) = -1;
    if (u > 0) d.assoc_averaged[u - 1] = true;
    if (d.T(k, 4) <= 0) continue;
    // Averaged without a weight list: if some levels have a zero count, equal weights are formed
    // over the others.
    if (d.T(k, 5) == 0) {
      const int g = d.D(k, 4);
      if (g <= 0 || d.fl(g) <= 1) continue;
      const int off = term_offset(d, g);
      if (off < 0) continue;
      int empty = 0;
      for (int e = 1; e <= d.fl(g); ++e)
        if (off + e > d.neq || d.eqcount[4 * std::int64_t(off + e - 1) + 2] == 0) ++empty;
      // With no empty level no list is needed, and with all of them empty the share below would
      // divide by zero.
      if (empty == 0 || empty == d.fl(g)) continue;
      if (!d.pv_ok(d.next_free, d.fl(g))) {
        d.slot(t, 16) = -2;
        return false;
      }
      for (int e = 1; e <= d.fl(g); ++e) {
        const bool none = off + e > d.neq || d.eqcount[4 * std::int64_t(off + e - 1) + 2] == 0;
        // Of 5 levels with 2 empty, the other three get 1/3 each.
        d.P(d.next_free + e - 1) = none ? 0.0 : 1.0 / (d.fl(g) - empty);
      }
      // The generated list is registered in the same fields as a user's list. Its weights sum to
      // 1, so the kept sum stays at 1.
      d.T(k, 4) = d.next_free;
      d.T(k, 5) = d.fl(g);
      d.next_free += d.fl(g);
    } else {
      if (!d.pv_ok(d.T(k, 4), d.T(k, 5))) {
        d.slot(t, 16) = -2;
        return false;
      }
      double s = 0.0;
      for (int j = 0; j < d.T(k, 5); ++j) s += d.P(d.T(k, 4) + j);
      double& kept = d.P(d.lpwts + k - 1);
      kept = s;
      if (u > 0) {
        // The expected sum: the level count of the classified factor before
        // it in its chain.
        double expect = 1.0;
        const int first = u <= d.na ? 1 : d.na + 1;
        // The classified factor nearest before u decides, as later passes overwrite earlier ones.
        // A list of 3 levels there makes the expected sum 3.
        for (int v = first; v < u; ++v)
          for (int kk = 1; kk <= d.nfinmd; ++kk)
            if (kk == d.L[v - 1] && d.T(kk, 1) != 0) expect = std::max(1, d.T(kk, 3) / width_of(d, kk));
        if (std::fabs(s - expect) > kSumTol) {
          d.report(TraceLine().text(" Notice: The sum of weights for ").text(d.name(d.D(k, 1))).text(" is ")
                       .G(12, 5, s).text(", but expecting").G(12, 5, expect).str());
        }
        // A wrong sum is only reported; for an associated factor the kept sum goes back to 1, so
        // it does not ask for rescaling.
        kept = 1.0;
      } else if (d.T(k, 5) > d.fl(d.D(k, 1))) {
        double first = 0.0;
        // For a list longer than the factor, weights summing to zero over the factor's own levels
        // mean that the total is not used for rescaling.
        for (int j = 0; j < d.fl(d.D(k, 1)); ++j) first += d.P(d.T(k, 4) + j);
        if (first == 0.0) kept = 1.0;
      }
      if (std::fabs(kept - 1.0) > kSumTol) d.rescale = true;
    }
  }

  // 4. Associated chains: at most one classified factor per chain.
  d.chain_cp[0] = d.chain_cp[1] = 0;
  if (d.nassoc > 0) {
    for (int side = 0; side < 2; ++side) {
      const int first = side == 0 ? 1 : d.na + 1, last = side == 0 ? d.na : d.nassoc;
      for (int u = first; u <= last; ++u) {
        if (!d.assoc_classified[u - 1]) continue;
        // A second classified factor is accepted only when it is the crossed one and directly
        // follows the first; the chain's position then moves on to it.
        if (d.chain_cp[side] != 0 && !(d.crossed == u && d.chain_cp[side] == u - 1)) {
          const int f1 = d.D(d.L[d.chain_cp[side] - 1], 1), f2 = d.D(d.L[u - 1], 1);
          d.report(TraceLine().text(" Notice: Aborting: PREDICT statement").I(4, t).str());
          d.report("Unable to predict both associated factors " + d.name(f1) + " and " + d.name(f2));
          q7verror(" Predict !ASSOCIATE qualifier confusion " + d.name(f2), 2);
          d.slot(t, 16) = -1;
          return false;
        }
        d.chain_cp[side] = u;
      }
    }
    // asswts reads the nesting counts that stage 1 left in eqsum and overwrites them with weights,
    // so each chain may be passed through it once only. A position of 0 means that the chain has
    // no classified factor.
    asswts(d, d.chain_cp[1], d.na, d.nassoc);
    if (d.na > 0) asswts(d, d.chain_cp[0], 0, d.na);
  }

  // 5. Parallel lists.
  if (d.slot4 < 0) {
    int lead = 0, count = 0;
    for (int k = 1; k <= d.nfinmd; ++k) {
      if (d.T(k, 3) <= 0) continue;
      // Entries are compared, not values: 6 values of width 2 match 3 values of width 1.
      const int c = d.T(k, 3) / width_of(d, k);
      if (lead == 0) {
        lead = k;
        count = c;
        d.T(k, 7) = 1;
        continue;
      }
      // The mark -1 keeps a following list out of the product of cells in stage 8; the leading
      // list has 1.
      d.T(k, 7) = -1;
      if (c != count || count == 0) {
        d.message(5);
        vprt_("\nPARALLEL lists not all the same length.\n");
        d.report(" !PARALLEL qualifier argument lists are not all ");
        d.report(TraceLine().text(" of the same length.").I(6, count).I(6, c).str());
        d.report(TraceLine().text(" Aborting PREDICT statement").I(4, t).str());
        d.slot(t, 16) = -1;
        return false;
      }
    }
    if (lead > 0 && count == 0) {
      d.message(5);
      vprt_("\nPARALLEL lists not all the same length.\n");
      d.slot(t, 16) = -1;
      return false;
    }
  }

  // 6. The prediction point starts averaged everywhere.
  std::fill(d.pointvals, d.pointvals + d.lbin + 1, d.dpmv);

  // 7. PRESENT tables.
  if (d.present && d.ndims > 0 && !present_tables(d)) return false;

  // 8. Cells.
  std::int64_t cells = 1;
  // The trait is left out here because tn brings it in below. Lists of 3 and 4 entries with tn = 2
  // reserve 24 cells.
  for (int k = 1; k <= d.nfinmd; ++k)
    if (d.T(k, 1) > 0 && d.T(k, 7) >= 0 && d.D(k, 2) != 0) cells *= std::max(0, d.T(k, 3) / width_of(d, k));
  // Lockstep lists give one cell per common value, whichever list leads.
  if (d.slot4 == -1) {
    int lead = 0;
    bool classified = false;
    for (int k = 1; k <= d.nfinmd; ++k) {
      if (d.T(k, 7) > 0) lead = k;
      classified = classified || (d.T(k, 1) > 0 && d.T(k, 3) > 0 && d.D(k, 2) != 0);
    }
    if (lead > 0 && classified) cells = std::max(0, d.T(lead, 3) / width_of(d, lead));
  }
  cells *= std::max(d.tn, 0);
  // The extra 1 keeps one word free behind the last cell.
  if (d.npv + cells + 1 > d.lenpc) {
    q7verror("Predict table overflow. PREDICT statement(s) skipped.", 3);
    d.report(TraceLine().text(" Error: PCODE TABLE OVERFLOW [").I(8, d.npv + cells + 1).text(" > ").I(8, d.lenpc)
                 .text("]. PREDICT statement is ").I(4, t).text(" skipped.").str());
    // When the cells alone fill the cell table, dropping the other statements cannot help, hence
    // the two different hints.
    d.report(d.lenpc <= cells ? "This predict will need to be split into parts across several runs."
                              : "This predict may work if all other PREDICT statements are omitted.");
    d.slot(t, 16) = -5;
    return false;
  }
  // Status 0 marks the cells as not estimable until a later step sets them.
  for (std::int64_t c = d.npv + 1; c <= d.npv + cells; ++c) d.set_cell_status(int(c), 0);
  d.slot(t, 15) = int(d.npv + cells);
  return true;
}

}  // namespace velmor::prd
