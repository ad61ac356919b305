// Labels of the solutions of the mixed-model equations.
// Routines: labSoln, isMain, cartesian, implode, level_labels, level_part.
#include "front/labSoln.h"

#include <algorithm>
#include <cstdio>

#include "front/members.h"

namespace velmor {

namespace {
// The split of factor a, at most depth levels deep: a table whose
// components point back at themselves cannot recurse without end.
void split(const std::vector<int>& inter, const std::vector<int>& nlev, int a, std::vector<int>& out, int depth) {
  const int nfact = static_cast<int>(nlev.size());
  auto first = [&](int f) { return inter[static_cast<size_t>(4 * (f - 1))]; };
  auto second = [&](int f) { return inter[static_cast<size_t>(4 * (f - 1) + 1)]; };
  // The bounds tests come first, so inter is read only for a factor number inside both tables. A
  // factor is split when its second value is nonzero or it has no levels of its own.
  while (a >= 1 && a <= nfact && static_cast<size_t>(4 * a) <= inter.size() &&
         (second(a) != 0 || nlev[static_cast<size_t>(a - 1)] <= 0)) {
    if (first(a) < 0) break;
    // A branch that uses up its depth adds nothing to out.
    if (depth <= 0) return;
    split(inter, nlev, first(a), out, depth - 1);
    // The first component has already been appended by the recursion, so going on with the second
    // keeps the term's order: with 5 = (4, 3) and 4 = (1, 2), factor 5 yields 1, 2, 3. A second
    // value of 0 ends the loop and is not appended.
    a = second(a);
  }
  if (a >= 1 && a <= nfact) out.push_back(a);
}
}  // namespace

void isMain(const std::vector<int>& inter, const std::vector<int>& nlev, int a, std::vector<int>& out) {
  // Without cycles a chain of components visits each factor at most once, so the number of factors
  // is depth enough.
  split(inter, nlev, a, out, static_cast<int>(nlev.size()));
}

std::vector<std::vector<int>> cartesian(const std::vector<int>& counts) {
  std::vector<std::vector<int>> out;
  for (int c : counts)
    if (c <= 0) return out;
  std::vector<int> k(counts.size(), 0);
  for (;;) {
    out.push_back(k);
    size_t i = k.size();
    while (i > 0) {
      --i;
      // Counts as an odometer: an index that reaches its count returns to 0 and carries to the one
      // before it. Counts 2, 3 give 00, 01, 02, 10, 11, 12, and the carry out of the first index
      // ends the list.
      if (++k[i] < counts[i]) break;
      k[i] = 0;
      if (i == 0) return out;
    }
    if (k.empty()) return out;
  }
}

std::string implode(const std::vector<std::string>& texts, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += sep;
    out += texts[i];
  }
  return out;
}

std::vector<std::string> level_labels(const MODEL& model, const std::string& name) {
  std::vector<std::string> out;
  if (model.varLevels == nullptr) return out;
  SEXP v = elem(model.varLevels, name.c_str());
  if (TYPEOF(v) == STRSXP) return as_texts(v, "varLevels");
  char buf[64];
  // The type test stands in the loop condition, so a value of another type gives no labels.
  for (R_xlen_t i = 0; TYPEOF(v) == INTSXP && i < XLENGTH(v); ++i) {
    std::snprintf(buf, sizeof buf, "%d", INTEGER(v)[i]);
    out.emplace_back(buf);
  }
  for (R_xlen_t i = 0; TYPEOF(v) == REALSXP && i < XLENGTH(v); ++i) {
    // %g keeps six significant digits, so 1234567 becomes 1.23457e+06.
    std::snprintf(buf, sizeof buf, "%g", REAL(v)[i]);
    out.emplace_back(buf);
  }
  return out;
}

std::string level_part(const std::string& name, const std::vector<std::string>& labels, int level) {
  if (labels.size() == 1) return name;
  // level is 0-based and not checked here; the caller must keep it below labels.size().
  return name + "_" + labels[static_cast<size_t>(level)];
}

std::vector<std::string> labSoln(const MODEL& model) {
  std::vector<std::string> labels(static_cast<size_t>(model.neq > 0 ? model.neq : 0));
  const size_t nterms = std::min(model.neword_ne12.size(), static_cast<size_t>(model.nne12));
  for (size_t u = 0; u < nterms; ++u) {
    const int f = model.neword_ne12[u];
    if (f < 1 || static_cast<size_t>(f) > model.facnam.size()) continue;
    const auto at = model.equations.find(model.facnam[static_cast<size_t>(f - 1)]);
    // A term that the equation map does not hold has no equations to label.
    if (at == model.equations.end()) continue;
    const long long s = at->second.first;
    std::vector<int> mains;
    isMain(model.inter, model.nlev, f, mains);
    std::vector<std::vector<std::string>> levels;
    std::vector<int> counts;
    for (int m : mains) {
      levels.push_back(level_labels(model, model.facnam[static_cast<size_t>(m - 1)]));
      counts.push_back(static_cast<int>(levels.back().size()));
    }
    // The cells in the order of cartesian(counts), the last factor's level
    // moving fastest; each label is written in place.
    long long ncells = 1;
    // Capping at the equations left after each factor keeps the product small and the labels
    // inside the vector: with neq 10, s 4 and counts 3, 4 it goes 3, then 6 instead of 12. A
    // factor without labels makes it 0, and the term's equations stay unlabelled.
    for (int c : counts) ncells = c <= 0 ? 0 : std::min(ncells * c, model.neq - s);
    std::vector<int> cell(counts.size(), 0);
    for (long long k = 0; k < ncells; ++k) {
      if (s + k >= model.neq || s + k < 0) break;
      std::string& out = labels[static_cast<size_t>(s + k)];
      out.clear();
      for (size_t i = 0; i < mains.size(); ++i) {
        if (i > 0) out += ':';
        out += model.facnam[static_cast<size_t>(mains[i] - 1)];
        if (levels[i].size() != 1) {
          out += '_';
          out += levels[i][static_cast<size_t>(cell[i])];
        }
      }
      // Steps cell along with k: for counts 2, 3 and s = 5, cell 1, 0 is k = 3 and labels element
      // 8.
      for (size_t i = cell.size(); i-- > 0;) {
        if (++cell[i] < counts[i]) break;
        cell[i] = 0;
      }
    }
  }
  return labels;
}

}  // namespace velmor
