// Before any table is designed: the associated (nested) factors of the
// request, the dimensions of the PRESENT count table and one scan of the
// data records' design rows (equation sums and counts, nesting checks,
// PRESENT counts); the nesting check of a term's factors while a row is
// formed; the association record left for the tables.
// Routines: q7vprn, nesterr, chknest.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "core/base/messages.h"
#include "predict/design_state.h"

namespace velmor::prd {

namespace {

// The count pairs lie at the very start of the work area, the same storage that association_record
// later writes to from its second word on.
int* pairs_of(Design& d) { return reinterpret_cast<int*>(d.work); }

// Equation offset of model factor f's main-effect term (one column read
// through the same data column), or -1 when the model has none.
int main_effect_offset(const Design& d, int f) {
  // Level l of a term is equation b + l. With b starting at 1, a first term of 3 levels has
  // equations 2 to 4 and the term after it gets offset 4.
  int b = 1;
  for (int i = 1; i <= d.nfactp; ++i) {
    const int g = d.neword[i - 1];
    if (g >= 1 && g <= d.nfact && (g == f || d.K(3, g) == d.K(3, f)) && d.nl(g) == 1) return b;
    if (g > 0) b += d.fl(g);
  }
  return -1;
}

// True when model object h is g or an interaction (or conditional) built on
// g; depth bounds a malformed, cyclic description.
bool built_on(const Design& d, int h, int g, int depth = 0) {
  if (h == g) return true;
  // A first component of zero or below marks an object that is not built from others, so the
  // descent ends there.
  if (h < 1 || h > d.nfact || depth > 64 || d.K(1, h) <= 0) return false;
  return built_on(d, d.K(1, h), g, depth + 1) || built_on(d, d.K(2, h), g, depth + 1);
}

// Why model factor g, averaged over the combinations present in the data,
// has no equations to count its levels by: the average needs its main
// effect.
std::string present_missing(const Design& d, int g) {
  const std::string name = d.name(g);
  std::string inside;
  // The search stops at the first term containing g, so the message names one interaction even
  // when several contain it.
  for (int i = 1; i <= d.nfactp && inside.empty(); ++i) {
    const int h = d.neword[i - 1];
    if (h != g && built_on(d, h, g)) inside = d.name(h);
  }
  const std::string head = "Averaging over the levels of " + name + " present in the data needs " + name +
                           " as a main effect of the model";
  if (inside.empty()) return head + ", but the model does not fit " + name + ".";
  return head + ", but the model fits " + name + " only inside interactions (" + inside + "): add " + name +
         " as a term, or average over it with weights of your own.";
}

void nest_error_levels(Design& d, int r, int j, int q, int o) {
  d.message(1);
  ++d.nest_errors;
  // The error is counted whatever nclist is; a value of zero or below suppresses just the detail
  // lines.
  if (d.nclist <= 0) return;
  d.report(TraceLine().text(" Warning: Nesting Error detected in PREDICT (unit").I(8, r).text(")").str());
  d.report(TraceLine().text("Level").I(6, d.C[j - 1]).text(" of the nested factor ")
               .text(d.name(d.D(d.L[j - 1], 1))).text(" is associated").str());
  d.report(TraceLine().text("with levels").I(6, q).text(" and ").I(6, o).text(" of outer factor").str());
}

void nest_error_incomplete(Design& d) {
  d.message(1);
  ++d.nest_errors;
  if (d.nclist <= 0) return;
  TraceLine line;
  line.text(" Nesting error: Incomplete set of factor levels");
  for (int u = 0; u < d.nassoc; ++u) line.I(6, d.C[u]);
  d.report(line.str());
}

// The nesting check of one chain (positions first .. last, one-based) of
// record r.
void check_chain(Design& d, int r, int first, int last) {
  if (last - first < 1) return;
  int o = d.C[first - 1];
  // With the outermost level absent there is no code to compare with. One report covers the record
  // however many inner levels are present, and a record with none of the levels passes silently.
  if (o == 0) {
    for (int j = first + 1; j <= last; ++j)
      if (d.C[j - 1] != 0) {
        nest_error_incomplete(d);
        break;
      }
    return;
  }
  // The outermost factor's code is its own level, which is what chain_levels expects when its
  // decoding reaches the start of the chain.
  d.nest(d.B[first - 1] + o) = o;
  for (int j = first + 1; j <= last; ++j) {
    // A missing inner level leaves o as it was, so the factors after it are checked against the
    // code of the outer levels found so far.
    if (d.C[j - 1] == 0) {
      nest_error_incomplete(d);
      continue;
    }
    // A zero slot means that this level has not been seen yet: the first record to show it fixes
    // its outer code, and a later record with a different code is a nesting error.
    int& code = d.nest(d.B[j - 1] + d.C[j - 1]);
    if (code == 0)
      code = o;
    else if (code != o)
      nest_error_levels(d, r, j, code, o);
    if (j < last) {
      // The code folds this level into the outer ones so that chain_levels can undo it: o = 2 with
      // level 3 of 4 gives 2*4 + 3 = 11, and (11-1)%4 + 1 = 3, (11-1)/4 = 2 return both. A code
      // too large for an int becomes 0, the mark of no code.
      const std::int64_t next = std::int64_t(o) * d.A[j - 1] + d.C[j - 1];
      o = next > std::numeric_limits<int>::max() ? 0 : int(next);
    }
  }
}

void association_failed(Design& d, int f) {
  d.message(1);
  d.report(" Warning: Failed to set up association for PREDICT in relation to " + d.name(f));
  d.report(" Both factors must appear in model as main factors.");
  d.report(TraceLine().text(" Aborting PREDICT statement").I(4, 1).str());
}

}  // namespace

// Must succeed before scan_records can check nesting: it sets the chains, level counts and offsets
// used there. The request packs the sizes of the two chains in one integer, so 32 means three
// factors in the first and two in the second. Returns false once the reason has been reported.
bool associated_factors(Design& d) {
  const int p = d.slot(1, 9);
  const int ab = d.iv(p);
  const int a = ab / 10, b = ab % 10, n = a + b;
  // The description names at most eight factors, each a descriptor record.
  if (ab < 0 || a < 0 || n < 1 || n > kMaxAssoc || p + n > d.nivals) {
    d.message(1);
    d.report(" Warning: Failed to set up association for PREDICT: at most 8 associated factors are allowed.");
    return false;
  }
  d.na = a;
  d.nb = b;
  d.nassoc = n;
  // Every position is reset, not just the n in use, because association_record copies the full
  // arrays.
  for (int u = 0; u < kMaxAssoc; ++u) d.A[u] = d.B[u] = 1, d.C[u] = 0, d.L[u] = 0;
  for (int u = 1; u <= n; ++u) {
    const int k = d.iv(p + u);
    if (k < 1 || k > d.nfinmd) {
      association_failed(d, 0);
      return false;
    }
    d.L[u - 1] = k;
    const int f = d.D(k, 1);
    if (f < 1 || f > d.nfact || d.D(k, 4) + d.D(k, 5) == 0 || d.fl(f) <= 1) {
      association_failed(d, f);
      return false;
    }
    d.A[u - 1] = d.fl(f);
    const int off = main_effect_offset(d, f);
    if (off < 0) {
      association_failed(d, f);
      return false;
    }
    d.B[u - 1] = off;
  }
  // A factor with fewer levels than the one before it in its chain is
  // coded within that factor's levels: it is checked as the pair.
  d.crossed = 0;
  // Position a + 1 opens the second chain and so has no predecessor to be compared with.
  for (int u = 2; u <= n; ++u)
    if (u != a + 1 && d.A[u - 1] < d.A[u - 2]) d.crossed = u;
  if (d.crossed > 0) {
    const int k = d.crossed;
    // The factor's own level count and offset are kept before being overwritten, since
    // scan_records still needs them to recognise its equations.
    d.crossed_levels = d.A[k - 1];
    d.crossed_first = d.B[k - 1];
    int top = 0;
    for (int u = 1; u <= n; ++u)
      if (u != k) top = std::max(top, d.B[u - 1] + d.A[u - 1]);
    // The pair gets a code range beyond those of the other factors. With offset 1 and 5 levels
    // before a factor of 3 levels, the pair has 15 codes and starts after 6, at positions 7 to 21.
    d.A[k - 1] = d.A[k - 2] * d.crossed_levels;
    d.B[k - 1] = top;
  }
  return true;
}

// Must run before scan_records, which relies on the dimensions, the offsets and the cleared count
// table set here. With no negative fourth integer in any table's factor records, ndims stays 0 and
// no counting is done.
void present_dimensions(Design& d) {
  bool any = false;
  for (int t = 1; t <= d.npred && !any; ++t)
    for (int k = 1; k <= d.nfinmd && !any; ++k) any = d.npfact[8 * (std::int64_t(d.nfinmd) * t + k - 1) + 3] < 0;
  d.ndims = 0;
  if (!any) return;
  std::int64_t product = 1;
  for (int m = 1; m <= d.nfinmd; ++m) {
    // The order of the dimensions is taken from the first table's list, while the count below
    // looks at the tables together, so one count table serves them all.
    const int f = d.npfact[8 * (std::int64_t(d.nfinmd) + m - 1) + 7];
    if (f < 1 || f > d.nfinmd) continue;
    int g = d.D(f, 4) == 0 ? d.D(f, 5) : d.D(f, 4);
    // A one-level object in the first place would tell no combinations apart, so the second is
    // used when it has more levels.
    if (d.D(f, 4) != 0 && d.D(f, 5) > 0 && d.fl(d.D(f, 4)) == 1 && d.fl(d.D(f, 5)) > 1) g = d.D(f, 5);
    int count = 0;
    for (int t = 1; t <= d.npred; ++t)
      if (d.npfact[8 * (std::int64_t(d.nfinmd) * t + f - 1) + 3] < 0) ++count;
    if (g <= 0 || count == 0) continue;
    if (d.D(f, 2) == 0) g = d.D(f, 1);
    if (g < 1 || g > d.nfact) continue;
    // A factor left out of the table would be averaged as if not PRESENT.
    if (d.ndims >= kMaxDims) {
      d.message(13);
      d.report(TraceLine().text(" *Error* More than").I(3, kMaxDims).text(" factors forming !PRESENT table").str(), true);
      d.fail_all(-4);
      throw Abort{};
    }
    int* dim = d.dims[d.ndims];
    dim[0] = std::max(1, d.fl(g));
    dim[1] = int(std::min<std::int64_t>(product, std::numeric_limits<int>::max()));
    dim[3] = f;
    dim[4] = 0;
    product *= dim[0];
    ++d.ndims;
    // Testing after each factor keeps the 64-bit product from overflowing, as both operands of the
    // next multiplication then fit in an int.
    if (product > std::numeric_limits<int>::max()) {
      TraceLine line;
      d.fail_reason("The factors averaged over the combinations present in the data have more than 2147483647 "
                    "combinations of levels: average over fewer of them.");
      line.text(" *Error* Overflow forming !PRESENT table with factor sizes");
      for (int j = 0; j < d.ndims; ++j) line.I(7, d.dims[j][0]);
      d.report(line.str(), true);
      throw Abort{};
    }
    // Equation offset of g's term, scaled terms not counted.
    int off = 1, found = -1;
    for (int i = 1; i <= d.nfactp && found < 0; ++i) {
      const int h = d.neword[i - 1];
      // The offset is taken before the term's own levels are added, so level l of g is equation
      // found + l.
      if (h == g) found = off;
      if (h >= 1 && h <= d.nfact && d.K(1, h) != -12) off += d.fl(h);
    }
    // Such a factor may be fitted through another term that reads the same data column, so that
    // term's offset is accepted instead.
    if (found < 0 && (d.K(1, g) == -1 || d.K(1, g) == -2)) found = main_effect_offset(d, g);
    if (found < 0) {
      d.fail_reason(present_missing(d, g));
      TraceLine line;
      line.text(" *Error* Failed to find ").text(d.name(g)).text(" forming !PRESENT table with factor sizes");
      for (int j = 0; j < d.ndims; ++j) line.I(7, d.dims[j][0]);
      d.report(line.str(), true);
      throw Abort{};
    }
    dim[2] = found;
  }
  d.global_size = product;
  d.pspace = std::min(d.pspace, d.lpreswk / 4);
  // When there is room, each combination has a fixed pair: sizes 3 and 4 need 12 pairs, or 24
  // zeroed integers. Otherwise the list starts empty, with global_len at 0, and grows as
  // combinations are met.
  d.global_dense = product < d.pspace;
  d.global_len = 0;
  int* pairs = pairs_of(d);
  if (d.global_dense) {
    std::fill(pairs, pairs + 2 * product, 0);
    d.global_len = int(product);
  } else {
    pairs[0] = pairs[1] = 0;
  }
}

// One pass over the design rows. Each row first yields its equation sums, associated levels and
// PRESENT levels; the nesting checks and the count follow once the row has been read to its end.
void scan_records(Design& d) {
  int lev[kMaxDims], second_dim = -1, second = 0;
  int* pairs = pairs_of(d);
  const int limit = std::max(1, d.lpreswk / 4) - 1;
  for (int r = 1; r <= d.nrow; ++r) {
    std::int64_t p = std::int64_t(d.keyd.get(r - 1)) + 1;
    // A record whose response is missing adds nothing to the sums, the nesting codes or the
    // PRESENT counts.
    if (d.kyz.get(p - 1) == 1 && d.yxz[p - 1] == d.dpmv) continue;
    std::fill(lev, lev + d.ndims, 0);
    second_dim = -1;
    for (int u = 0; u < d.nassoc; ++u) d.C[u] = 0;
    for (++p;; ++p) {
      const int e = d.kyz.get(p - 1);
      // A row has no stored length: it ends at the first number outside 2 to neq, such as the 1 of
      // the next row's response slot.
      if (e < 2 || e > d.neq) break;
      const double v = d.yxz[p - 1];
      d.eqsum[e - 1] += v;
      // Four integers per equation: entries equal to -1, entries equal to 1, and entries of any
      // value; the fourth is not touched through cnt.
      int* cnt = d.eqcount + 4 * std::int64_t(e - 1);
      cnt[2] += 1;
      if (v == 1.0) cnt[1] += 1;
      if (v == -1.0) cnt[0] += 1;
      for (int u = 0; u < d.nassoc; ++u) {
        const bool pair = u + 1 == d.crossed;
        const int b = pair ? d.crossed_first : d.B[u];
        const int a = pair ? d.crossed_levels : d.A[u];
        // With offset 4 and 3 levels, equations 5 to 7 belong to the factor and equation 6 is
        // level 2.
        if (e > b && e <= b + a) d.C[u] = e - b;
      }
      for (int j = 0; j < d.ndims; ++j) {
        const int off = d.dims[j][2];
        if (e <= off || e > off + d.dims[j][0]) continue;
        // A row may show two levels in one dimension, and the second is held back for another
        // count. One more repeat, in this or another dimension, cannot be represented and ends the
        // run.
        if (lev[j] == 0) {
          lev[j] = e - off;
        } else if (second_dim < 0) {
          second_dim = j;
          second = e - off;
        } else {
          d.message(13);
          d.report(TraceLine().text(" Error forming !PRESENT table row ").I(4, j + 1).text(". GIVING up.").str());
          d.report("The model terms are too complicated.");
          d.fail_all(-4);
          throw Abort{};
        }
      }
    }
    if (d.crossed > 0) {
      const int k = d.crossed;
      // The pair's code must replace the plain level before check_chain runs, because the nesting
      // codes are now indexed by pair: outer level 2 and inner level 3 of 3 give (2-1)*3 + 3 = 6.
      // It is 0 if either level is missing.
      d.C[k - 1] = d.C[k - 1] > 0 && d.C[k - 2] > 0 ? (d.C[k - 2] - 1) * d.crossed_levels + d.C[k - 1] : 0;
    }
    if (d.nassoc > 0) {
      check_chain(d, r, d.na + 1, d.nassoc);
      check_chain(d, r, 1, d.na);
    }
    if (d.ndims > 0) {
      bool complete = true;
      for (int j = 0; j < d.ndims; ++j) complete = complete && lev[j] > 0;
      // A record lacking a level in some dimension belongs to no combination and is not counted.
      if (complete) {
        for (int pass = 0; pass < (second_dim >= 0 ? 2 : 1); ++pass) {
          if (pass == 1) lev[second_dim] = second;
          std::int64_t code = 0;
          // The last dimension varies fastest, the order in which present_weight forms its index.
          // Sizes 3 and 4 with levels 2 and 3 give 1*4 + 2 = 6, passed on as 7.
          for (int j = 0; j < d.ndims; ++j) code = code * d.dims[j][0] + (lev[j] - 1);
          if (q7vprds(pairs, d.global_len, int(code + 1), 1, d.global_dense ? d.global_size : -1, limit) != 0)
            throw Abort{};
        }
      }
    }
  }
}

int assoc_of_column(const Design& d, int column) {
  for (int u = 1; u <= d.nassoc; ++u) {
    const int k = d.L[u - 1];
    if (d.npfact[8 * std::int64_t(k - 1) + 1] == column) return u;
  }
  return 0;
}

// Called factor by factor, with chk_earlier carrying the last associated position between calls; a
// column that is not associated clears it. Returns 1 when the term cannot be weighted, else 0.
int chknest(Design& d, int column, int g) {
  const int i = assoc_of_column(d, column);
  if (i == 0) {
    d.chk_earlier = 0;
    return 0;
  }
  const int s = d.chk_earlier;
  const bool outer_i = i <= d.na, outer_s = s >= 1 && s <= d.na;
  // Positions up to na form the first chain. A first-chain factor followed by one of the second
  // chain is accepted, and the later one becomes the position to compare with.
  if (s == 0 || (outer_i != outer_s && s <= i)) {
    d.chk_earlier = i;
    return 0;
  }
  // Within one chain the inner factor has to come first: position 2 after position 1 is refused,
  // while 1 after 2 goes on to the warning and sets chk_reverse to 2.
  if (outer_i == outer_s && i >= s) {
    d.report(TraceLine().text(" Error in PREDICT").I(4, d.t).text(" Unable to properly weight ").text(d.name(g)).str(),
             true);
    d.report("Reverse the order of the two associated components.  ", true);
    return 1;
  }
  // The first cell to meet this case is remembered, so the warning is not repeated for later
  // cells.
  if (d.chk_warn_cell == 0) d.chk_warn_cell = d.npv;
  if (d.chk_warn_cell == d.npv) {
    d.report(TraceLine().text(" Warn in PREDICT").I(4, d.t).text(". Model term ").text(d.name(g))
                 .text(" involves two associated factors.").str(), true);
    d.report("This is usually not necessary and should be avoided if possible.", true);
  }
  d.chk_reverse = s;
  d.chk_earlier = i;
  return 0;
}

void association_record(Design& d) {
  // 27 + neq integers from the second word; left out when they do not fit.
  const std::int64_t ints = 27 + std::int64_t(d.neq);
  // Two integers share a word and the first word is left free: neq = 4 gives 31 integers, hence 16
  // words and a requirement of 17.
  if ((ints + 1) / 2 + 1 > d.lpreswk) return;
  int* rec = reinterpret_cast<int*>(d.work + 1);
  rec[0] = kMaxAssoc;
  rec[1] = d.na;
  rec[2] = d.nb;
  for (int u = 0; u < kMaxAssoc; ++u) {
    rec[3 + u] = d.L[u];
    rec[11 + u] = d.B[u];
    rec[19 + u] = d.A[u];
  }
  // The codes follow the three arrays of eight, from rec[27] on, one per equation. They come from
  // the fourth integer of each equation's counts.
  for (int e = 1; e <= d.neq; ++e) rec[26 + e] = d.eqcount[4 * std::int64_t(e - 1) + 3];
  // Set just when the record has been written, so an omitted record leaves lenhead unchanged.
  d.lenhead = int(ints);
}

}  // namespace velmor::prd
