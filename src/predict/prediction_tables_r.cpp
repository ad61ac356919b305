// The prediction tables after the fit.
// Routines: aipvals, q7vprm, prdHeading.
#include "predict/prediction_tables.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/base/words.h"
#include "front/rguard.h"
#include "front/sexpfit_map.h"
#include "predict/evaluation.h"
#include "predict/table_index.h"
#include "predict/prdSpace.h"
#include "predict/retran.h"
#include "predict/sed.h"

namespace velmor {

namespace {

constexpr double kNotAvailable = 1e37;
// Lies a little under the 1e37 marker, so one comparison excludes the marker without testing for
// exact equality.
constexpr double kUnavailableVariance = 9.9e36;

// The request's records: record r (one-based) of npfact, slot s.
struct Records {
  // Both tables are addressed one-based: record 7 slot 3 is npfact[8 * 6 + 2], element 50. Records
  // 1 to nfinmd are the descriptors, and factor f of table t is record nfinmd * t + f. The
  // reference from at() is writable, which aipvals uses to set the walk counters.
  PREDICT& pred;
  int& at(int r, int s) const { return pred.npfact[8 * static_cast<std::size_t>(r - 1) + (s - 1)]; }
  int slot(int t, int s) const { return pred.nptabl[16 * static_cast<std::size_t>(t - 1) + (s - 1)]; }
  bool has(int r) const { return r >= 1 && 8LL * r <= static_cast<long long>(pred.npfact.size()); }
};

std::string name_of(const MODEL& model, int index) {
  return index >= 1 && index <= static_cast<int>(model.facnam.size()) ? model.facnam[index - 1] : std::string();
}

// Mean of data column col (one-based) from the column summaries.
double column_mean(const MODEL& model, int col) {
  // Each column has four summary values with the mean second, so column 3 reads index 9. A column
  // below 1 wraps to a huge unsigned index, but the col test comes first and the index is not
  // used.
  const std::size_t i = 4 * static_cast<std::size_t>(col - 1) + 1;
  return col >= 1 && i < model.summary.size() ? model.summary[i] : 0.0;
}

std::string joined(const std::vector<std::string>& names) {
  std::string s;
  for (std::size_t i = 0; i < names.size(); ++i) s += (i ? "," : "") + names[i];
  return s;
}

// The cells of the prediction workspace as the evaluation left them.
struct Cells {
  const double* table;   // cell words
  const double* values;  // predicted values
  const double* var;     // variance store
  std::int64_t lenvar;
  // Part 1 of a cell word is the status: positive for an estimable cell, zero for an empty one,
  // negative for an aliased one. Part 0 is the cell's offset into the variance store.
  int status(int c) const { return word_i32(table, c - 1, 1); }
  std::int64_t offset(int c) const { return word_i32(table, c - 1, 0); }
  // The index is one-based, and a position outside the store reads as not available instead of
  // touching other memory.
  double element(std::int64_t k) const { return k >= 1 && k <= lenvar ? var[k - 1] : kNotAvailable; }
};

}  // namespace

// The counters must be set beforehand, to 0 for a factor that walks and below 0 for one that does
// not. Done set to -1 means that all walking counters have wrapped, so with no such factor the
// first call already ends the walk.
void q7vprm(int t, int& done, int* npfact, int mode, int nfinmd) {
  auto rec = [&](int r, int s) -> int& { return npfact[8 * static_cast<std::size_t>(r - 1) + (s - 1)]; };
  done = 0;
  auto count_of = [&](int f) {
    const int T = nfinmd * t + f;
    // Divides the values held by a table record by the values needed per level. A descriptor with
    // -3 in slot 4 and 12 values in the record gives 4 levels.
    const int width = std::max({1, -rec(f, 4), -rec(f, 5)});
    return rec(T, 3) / width;
  };
  // Here the counters move in step, each wrapping at its own count, and the walk ends when none of
  // them advances. Two factors of 3 levels give 3 steps, not 9.
  if (mode == -1) {
    bool advanced = false;
    for (int m = 1; m <= nfinmd; ++m) {
      const int f = rec(nfinmd * t + m, 8);
      if (f < 1 || f > nfinmd) continue;
      int& counter = rec(nfinmd * t + f, 6);
      if (counter < 0) continue;
      if (counter + 1 < count_of(f)) {
        ++counter;
        advanced = true;
      } else {
        counter = 0;
      }
    }
    if (!advanced) done = -1;
    return;
  }
  // Otherwise the counters run like an odometer with the last factor fastest. Counts 2 and 3 give
  // 0,0 then 0,1 then 0,2 then 1,0 and so on, and the sixth call finds no counter to raise. A
  // negative slot 7 holds a factor still in this mode.
  for (int m = nfinmd; m >= 1; --m) {
    const int f = rec(nfinmd * t + m, 8);
    if (f < 1 || f > nfinmd) continue;
    const int T = nfinmd * t + f;
    int& counter = rec(T, 6);
    if (counter < 0 || rec(T, 7) < 0) continue;
    if (counter + 1 < count_of(f)) {
      ++counter;
      return;
    }
    counter = 0;
  }
  done = -1;
}

// Needs the design and the evaluation to have run. First it writes the notes of a table and resets
// its walk counters, then it takes the rows in cell order. The cell number c runs on through all
// tables, so leaving one table with the wrong c would shift the rows of the next.
void aipvals(PREDICT& pred, const MODEL& model, const VSTRUCT& vs, FIT& fit) {
  const Records R{pred};
  const int npv = pred.npv, nfinmd = pred.nfinmd;
  // The value offset is one-based in pred, hence the subtraction. The npv predicted values come
  // first and the variance store follows them directly.
  const std::int64_t cell0 = pred.offcell, value0 = pred.headvalue - 1;
  if (npv < 1 || cell0 < 0 || value0 < 0 ||
      value0 + npv + static_cast<std::int64_t>(pred.lenvar) > static_cast<std::int64_t>(pred.work.size()) ||
      cell0 + npv > static_cast<std::int64_t>(pred.work.size()))
    throw Error("Inconsistent label count in predict\n");
  const Cells cells{pred.work.data() + cell0, pred.work.data() + value0, pred.work.data() + value0 + npv,
                    pred.lenvar};
  // Both early returns come before the first heading line, and leave the NA and 1e37 fill from
  // prdStruc in the result arrays.
  if (word_i32(cells.table, 0, 0) == kEvaluationFailed) {
    rwarning("Insufficient space for prediction; increase pworkspace\n");
    return;
  }
  if (cells.values[0] == kValueSentinel) {
    rwarning("Predictions were not evaluated: the fit did not reach its final pass.\n");
    return;
  }

  std::vector<std::string>& head = pred.heading;
  head.push_back(
      "- The predictions are obtained by averaging across the hypertable\n  calculated from model terms "
      "constructed solely from factors in\n  the averaging and classify sets.");
  head.push_back("- Use 'average' to move ignored factors into the averaging set.");
  // The association is read from the first table and applied to all of them.
  const int assoc_at = R.slot(1, 9);
  if (assoc_at > 0)
    head.push_back(
        "Associated factors are all included unless model terms involving them\n  are explicitly ignored.");

  // The associated list: descriptor record numbers.
  std::vector<int> assoc;
  if (assoc_at > 0 && assoc_at <= static_cast<int>(pred.ivals.size())) {
    // The tens and units digits are two list lengths, and the record numbers follow: code 23
    // announces 2 + 3 = 5 of them.
    const int code = pred.ivals[assoc_at - 1];
    const int n = code / 10 + code % 10;
    for (int i = 1; i <= n && assoc_at + i <= static_cast<int>(pred.ivals.size()); ++i)
      assoc.push_back(pred.ivals[assoc_at + i - 1]);
  }
  auto associated = [&](int f) { return std::find(assoc.begin(), assoc.end(), f) != assoc.end(); };

  const long long rows = pred.lenPrdvals, cols = pred.pvcol;
  bool short_prdvals = false, short_vpvmat = false, no_retran = false;
  // The matrix is stored by column with lenPrdvals rows, so row 5 of column 2 in 100 rows is
  // element 104. A position outside it sets a flag, which gives a single warning at the end.
  auto put = [&](int row, int col, double v) {
    if (row >= 1 && row <= rows && col <= cols && fit.prdvals != nullptr)
      fit.prdvals[(col - 1) * rows + (row - 1)] = v;
    else
      short_prdvals = true;
  };
  const std::int64_t avlen = 10LL * pred.npred;
  std::int64_t vpos = 0;
  int c = 0;

  for (int t = 1; t <= pred.npred; ++t) {
    if (R.slot(t, 16) < 0) throw Error("Prediction aborted\n");
    if (!assoc.empty()) {
      std::string line = "- Associated factors: ";
      for (int f : assoc)
        if (R.has(f)) line += name_of(model, R.at(f, 1)) + " ";
      head.push_back(line);
    }

    // Factor notes. Each walk step has a row per trait, as the design made
    // a cell per trait.
    const int r = traits_per_step(pred.npfact.data(), nfinmd, t, model.ntrt);
    double expected = 1.0;
    std::vector<std::string> assoc_set, simple_set, present_set, ignored_set;
    // Slot 8 of the m-th record names the factor at position m of the table's order; f then finds
    // its descriptor and T its table record.
    for (int m = 1; m <= nfinmd; ++m) {
      const int f = R.at(nfinmd * t + m, 8);
      if (f < 1 || f > nfinmd) continue;
      const int T = nfinmd * t + f;
      const std::string name = name_of(model, R.at(f, 1));
      const bool as = associated(f);
      auto pval = [&](int p) { return p >= 1 && p <= static_cast<int>(pred.pvals.size()) ? pred.pvals[p - 1] : 0.0; };
      // A nonzero slot 1 marks a factor that can take part in the walk, and its counter starts at
      // 0 here. With several values but no data column the counter becomes -1 and q7vprm passes
      // over it.
      if (R.at(T, 1) != 0) {
        if (R.at(T, 3) == 1) {
          R.at(T, 6) = 0;
          if (R.at(f, 2) != 0)
            head.push_back(fmt("- %s is evaluated at %f", name.c_str(), pval(R.at(T, 2))));
        } else if (R.at(T, 3) > 1) {
          if (R.at(f, 2) == 0) {
            R.at(T, 6) = -1;
          } else {
            R.at(T, 6) = 0;
            // The weights of an associated factor are compared with this number of levels further
            // down, so it depends on the walking factor coming earlier in the order.
            if (as) expected = R.at(T, 3);
          }
        }
        continue;
      }
      // w is the number of weights and p their one-based start in pvals; the sign of p and a zero
      // w choose among the cases below.
      const int w = R.at(T, 5), p = R.at(T, 4);
      if (R.at(f, 2) == 0) {
        if (w >= 1) {
          double s = 0.0;
          for (int i = 0; i < w; ++i) s += pval(p + i);
          head.push_back(fmt("- %s levels are weighted with total %6.2f", name.c_str(), s));
        } else if (p >= 1) {
          if (as) {
            assoc_set.push_back(name);
          } else if (R.slot(t, 13) == 1) {
            simple_set.push_back(name);
          } else {
            ignored_set.push_back(name);
            head.push_back(fmt("- %s is averaged in fixed factors, ignored in random factors", name.c_str()));
          }
        }
        R.at(T, 6) = -1;
        continue;
      }
      // A factor that is averaged over has no rows of its own, so its counter is switched off.
      R.at(T, 6) = -1;
      if (p < 0) {
        present_set.push_back(name);
      } else if (p > 0 && w != 0) {
        // The absolute sum tells weights that are all zero from weights that cancel: 1 and -1 give
        // s = 0 but sa = 2.
        double s = 0.0, sa = 0.0;
        for (int i = 0; i < w; ++i) {
          s += pval(p + i);
          sa += std::fabs(pval(p + i));
        }
        if (sa == 0.0) {
          head.push_back(fmt("- %s terms have weights of zero", name.c_str()));
        } else {
          std::string line = fmt("- %s levels are weighted with weights:\n ", name.c_str());
          for (int i = 0; i < w; ++i) {
            line += fmt(" %f", pval(p + i));
            if ((i + 1) % 10 == 0) line += "\n ";
          }
          head.push_back(line);
          // The tolerance lets rounded weights pass: three of 0.333 sum to 0.999 and raise no
          // note.
          if (std::fabs(s - 1.0) > 0.01) {
            if (as) {
              std::string l = fmt("these weights should sum to 1 for each levels of %s,", name.c_str());
              if (std::fabs(s - expected) > 0.01) l += fmt(" but they sum to %f not %f", s, expected);
              head.push_back(l + "\n");
            } else {
              head.push_back(fmt("- The weights do not sum to 1, but to %f", s));
            }
          }
        }
      } else if (p > 0) {
        const int fac = R.at(f, 1);
        const int levels = fac >= 1 && fac <= static_cast<int>(model.nlev.size()) ? model.nlev[fac - 1] : 0;
        if (levels < 2)
          (as ? assoc_set : simple_set).push_back(name);
        else
          head.push_back(fmt("- %s is in averaging set, evaluated at covariates means", name.c_str()));
      } else {
        // Reached when p is zero, so the table gives nothing for this factor and the descriptor's
        // own slots decide the note.
        const int a = R.at(f, 4), b = R.at(f, 5);
        const double mean = column_mean(model, R.at(f, 2));
        if (a == 0 && b == 0) {
          head.push_back(fmt("- %s evaluated at average value of %f", name.c_str(), mean));
        } else if (b == 0) {
          if (!as) simple_set.push_back(name);
        } else if (a != 0) {
          (as ? assoc_set : R.slot(t, 13) == 1 ? simple_set : ignored_set).push_back(name);
        } else if (R.at(f, 3) != 0 || R.at(f, 6) != 0) {
          head.push_back(fmt("- %s %s %s %f", "Model terms involving", name.c_str(),
                             "are ignored if random and otherwise evaluated at", mean));
        } else {
          const int fac = R.at(f, 1);
          const int levels = fac >= 1 && fac <= static_cast<int>(model.nlev.size()) ? model.nlev[fac - 1] : 0;
          if (levels < 2) {
            if (!as) ignored_set.push_back(name);
          } else {
            head.push_back(fmt("- %s is evaluated at average covariate values", name.c_str()));
          }
        }
      }
    }
    if (!assoc_set.empty()) head.push_back("- Associated averaging via: " + joined(assoc_set));
    if (!simple_set.empty()) head.push_back("- The simple averaging set: " + joined(simple_set));
    if (!present_set.empty()) head.push_back("- The present averaging set: " + joined(present_set));
    if (!ignored_set.empty()) head.push_back("- The ignored set: " + joined(ignored_set));

    const int q = R.slot(t, 8);
    if (q > 1 && q <= static_cast<int>(pred.pvals.size())) {
      // The number of weights is stored just before them: with q = 11 the count is pvals[9] and
      // the weights start at pvals[10].
      const double nw = pred.pvals[q - 2];
      // Converting NaN, infinity or too large a double to int is undefined in C++, so such a count
      // is taken as 0.
      const int n = std::isfinite(nw) && nw > 0 && nw < 1e9 ? static_cast<int>(nw) : 0;
      std::string line = "- User supplied PRESENT weights:";
      for (int i = 0; i < n && q + i <= static_cast<int>(pred.pvals.size()); ++i)
        line += fmt(" %g", pred.pvals[q - 1 + i]);
      head.push_back(line);
    }

    // Slot 15 holds the number of the table's last cell, so the statuses can be counted before the
    // rows are walked.
    const int last = std::min(R.slot(t, 15), npv);
    int empty = 0, aliased = 0;
    for (int k = c + 1; k <= last; ++k) {
      if (cells.status(k) == 0) ++empty;
      if (cells.status(k) < 0) ++aliased;
    }
    if (empty > 0) head.push_back(fmt("Empty cells: %d", empty));
    if (aliased > 0) {
      head.push_back(fmt("- Aliased cells: %d", aliased));
      head.push_back("- The average SED includes non-estimable predictions");
    }

    const int s14 = R.slot(t, 14);
    if (s14 > 0) {
      const int nfactp = model.nfactp;
      // Each term has one code in ivals after position s14. A position outside the array reads as
      // 0, which counts as no explicit choice.
      auto code_of = [&](int i) {
        const int at = s14 + i;
        return at >= 1 && at <= static_cast<int>(pred.ivals.size()) ? pred.ivals[at - 1] : 0;
      };
      int ignored = 0;
      for (int i = 1; i <= nfactp; ++i)
        if (code_of(i) == -1) ++ignored;
      for (int i = 1; i <= nfactp && i <= static_cast<int>(model.neword.size()); ++i) {
        const int sub = i <= static_cast<int>(model.submds.size()) ? model.submds[i - 1] : 0;
        // A term with a positive submds entry other than submod is passed over.
        if (!(sub < 1 || sub == model.submod)) continue;
        const int fac = model.neword[i - 1];
        const std::string name = name_of(model, fac);
        const int k = code_of(i);
        if (k == 1) {
          head.push_back(fmt("- %s is included in this prediction", name.c_str()));
        } else if (k == -1) {
          // Ignored terms are named while they are fewer than half: 4 of 10 are listed, 5 of 10
          // are not.
          if (2 * ignored < nfactp) head.push_back(fmt("- %s is ignored in this prediction", name.c_str()));
        } else if (k >= 0) {
          const bool structured = i <= static_cast<int>(vs.tyfact.size()) && vs.tyfact[i - 1] != 0;
          const bool missing_factor =
              fac >= 1 && 4LL * fac <= static_cast<long long>(model.inter.size()) && model.inter_of(fac, 1) == -4;
          if (!structured && !missing_factor)
            head.push_back(fmt("- %s is included in this prediction", name.c_str()));
        }
      }
    }
    head.push_back("\n");

    // The rows of the table.
    const int c0 = c;
    int n = 0, negative = 0;
    double S = 0.0;
    for (int done = 0; done == 0;) {
      // Called before the rows of the current step are written. When it reports the end, the body
      // still finishes that step before the loop condition is tested, so a walk of 6 steps makes 6
      // passes. The rows follow the cell order and do not depend on the counters.
      q7vprm(t, done, pred.npfact.data(), R.slot(t, 4), nfinmd);
      for (int i = 0; i < r; ++i) {
        if (c >= npv) throw Error("Inconsistent label count in predict\n");
        const int cell = ++c;
        const int s = cells.status(cell);
        double v;
        if (s > 0)
          v = cells.element(cells.offset(cell) + cell);
        else if (R.slot(t, 2) >= 0)
          v = kNotAvailable;
        else
          v = cells.element(s < 0 ? cells.offset(cell) + cell : cells.offset(cell));
        // A non-estimable cell has no predicted value.
        const double value = s > 0 ? cells.values[cell - 1] : NA_REAL;
        // The sign of a negative variance is carried over to the standard error: -4 gives -2, and
        // the heading gets a note.
        const double se = v < kUnavailableVariance ? std::copysign(std::sqrt(std::fabs(v)), v) : kNotAvailable;
        put(cell, 1, value);
        put(cell, 2, se);
        put(cell, 3, s > 0 ? 1.0 : 3.0);
        if (model.link != 1) {
          double mu = NA_REAL, sd = NA_REAL;
          // retran runs last in the condition, so it sees only estimable cells with an available
          // error. When it declines, both columns hold NA.
          if (s > 0 && se < kNotAvailable && !retran(model.link, value, se, mu, sd)) {
            no_retran = true;
            mu = sd = NA_REAL;
          }
          if (s <= 0 || se >= kNotAvailable) mu = sd = NA_REAL;
          put(cell, 4, mu);
          put(cell, 5, sd);
        }
        // Unavailable variances enter neither n nor S, so they do not distort the average below.
        if (v < kUnavailableVariance) {
          ++n;
          S += v;
          if (v < 0) ++negative;
        }
      }
    }

    // Summaries.
    const std::int64_t base = 10LL * (t - 1);
    const bool room = fit.avsed != nullptr && base + 10 <= avlen;
    // Opposite values in slots 5 and 6 mark a table that has an extra total cell after its rows,
    // from which the average SED comes without going through the pairs.
    const bool sum = R.slot(t, 5) == -R.slot(t, 6);
    if (n > 1 && sum) {
      const int sc = c + 1;
      // The total cell carries its own number, possibly negated, as status. A mismatch means that
      // the walk and the design disagree on the number of cells.
      if (sc > npv || std::abs(cells.status(sc)) != sc)
        throw Error(fmt("PV count out of sync; aborting predict. cval %d\n", sc));
      const double V = cells.element(cells.offset(sc) + sc);
      const long long pairs = static_cast<long long>(n) * (n - 1) / 2;
      // Summed over all pairs, the variances of differences equal n * S - V, where V is the
      // variance of the total. Three independent cells of variance 2 give S = 6 and V = 6, so (18
      // - 6) / 3 = 4 and the SED is 2.
      const double qv = (S * n - V) / static_cast<double>(pairs);
      if (room) fit.avsed[base] = qv > 0 ? std::sqrt(qv) : kNotAvailable;
      // Steps over the total cell, which has no row written for it, so the next table starts at
      // its own first cell.
      c = sc;
    } else if (n > 1) {
      double summary[10];
      std::fill(summary, summary + 10, kNotAvailable);
      bool overflow = false;
      // vpos is set to zero once before the table loop and not again for each table, as vpvmat
      // serves them all.
      q7vsed(cells.values, cells.var, cells.lenvar, cells.table, c0, 1, c - c0, R.slot(t, 6), fit.vpvmat,
             std::max(1, pred.lenVpvals), vpos, summary, overflow);
      if (overflow) short_vpvmat = true;
      // Entries 1 to 3 come from this branch, while entry 0 belongs to the average taken from the
      // total cell.
      if (room)
        for (int i = 1; i <= 3; ++i) fit.avsed[base + i] = summary[i];
    } else {
      // Fewer than two usable variances leave no pair to average, yet the total cell must still be
      // passed over to keep c in step.
      if (room) fit.avsed[base] = kNotAvailable;
      if (sum) c = std::min(c + 1, npv);
    }
    if (negative > 0)
      head.push_back("Some of the predicted variances were negative; the sign is preserved in the std error");
  }
  if (short_prdvals)
    rwarning("Predict: 'prdvals' is smaller than the prediction tables; rows and columns past its size are not written.\n");
  if (short_vpvmat)
    rwarning("Predict: 'vpvmat' is shorter than the variance and SED triangles asked for; entries past its end are not written.\n");
  if (no_retran)
    rwarning(fmt("Predict: no back-transformation for link code %d (or the value lies outside its range); columns 4 and 5 hold NA.\n",
                 model.link));
}

// Does nothing without heading lines, or when result has no prdvals vector to carry them, as for a
// fit without tables.
void prdHeading(const PREDICT& pred, SEXP result) {
  if (pred.heading.empty()) return;
  const auto map = sexpfit_map();
  const auto at = map.find("prdvals");
  if (at == map.end() || at->second >= XLENGTH(result)) return;
  SEXP target = VECTOR_ELT(result, at->second);
  if (target == R_NilValue) return;
  SEXP lines = alloc_vector(STRSXP, static_cast<long long>(pred.heading.size()));
  // Each Rf_mkChar may trigger a collection, so the new vector stays protected until the attribute
  // on prdvals holds it.
  PROTECT(lines);
  for (std::size_t i = 0; i < pred.heading.size(); ++i) {
    const char* s = pred.heading[i].c_str();
    rcall([&] { SET_STRING_ELT(lines, static_cast<R_xlen_t>(i), Rf_mkChar(s)); });
  }
  rcall([&] { Rf_setAttrib(target, Rf_install("heading"), lines); });
  UNPROTECT(1);
}

}  // namespace velmor
