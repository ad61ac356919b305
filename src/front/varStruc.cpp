// Variance structures of a fit: the parameter vector, the structure records,
// the term addresses, the residual sections, the constraints between
// parameters and the dumps of the structures.
// Routines: varStruc, vcmStruc, vccConstr, vcmConstr, is_simple, sectionSize, match_gam, perm,
// isSorted, print_struc, print_vcm.
#include "front/varStruc.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <map>

#include "core/mme/constraints.h"
#include "front/members.h"

namespace velmor {

namespace {

// Simple components are addressed by their position in tyfact, which codes
// structured terms from 10000 on.
constexpr int kMaxSimple = 10000;

std::vector<std::string> names_attr(SEXP x) {
  SEXP nm = Rf_getAttrib(x, R_NamesSymbol);
  return TYPEOF(nm) == STRSXP ? as_texts(nm, "names") : std::vector<std::string>();
}

std::string text_or_empty(SEXP x) {
  if (TYPEOF(x) != STRSXP || XLENGTH(x) < 1 || STRING_ELT(x, 0) == NA_STRING) return std::string();
  return R_CHAR(STRING_ELT(x, 0));
}

// Entry k of a structure element: 0 is the variance entry, 1 ... the
// components.
SEXP entry(SEXP el, int k) { return ielem(el, k); }

int entries(SEXP el) { return TYPEOF(el) == VECSXP ? static_cast<int>(XLENGTH(el)) : 0; }

std::string model_of(SEXP e) { return text_or_empty(elem(e, "model")); }

bool is_na(double v) { return std::isnan(v); }

// The structure's model code: third integer of its struc record.
int model_code(SEXP e) {
  SEXP s = elem(e, "struc");
  const std::vector<int> v = as_ints(s, "'struc' of a variance structure");
  return v.size() >= 3 ? v[2] : 0;
}

// Each element of a structure list: a list whose first entry is the variance.
void check_list(SEXP list, const char* what) {
  if (Rf_isNull(list)) return;
  if (TYPEOF(list) != VECSXP) throw Error(fmt("The %s must be a list.", what));
  for (R_xlen_t s = 0; s < XLENGTH(list); ++s) {
    SEXP el = VECTOR_ELT(list, s);
    if (TYPEOF(el) != VECSXP) throw Error(fmt("Element %d of the %s must be a list.", static_cast<int>(s + 1), what));
    for (R_xlen_t k = 0; k < XLENGTH(el); ++k)
      if (TYPEOF(VECTOR_ELT(el, k)) != VECSXP)
        throw Error(fmt("Entry %d of element %d of the %s must be a list.", static_cast<int>(k + 1),
                        static_cast<int>(s + 1), what));
  }
}

std::string pname(const std::vector<std::string>& names, size_t j) {
  return j < names.size() && !names[j].empty() ? names[j] : std::string("<NA>");
}

}  // namespace

// Sum over the elements and their entries of the number of initial values.
long long count_gammas(SEXP list) {
  long long n = 0;
  if (TYPEOF(list) != VECSXP) return 0;
  for (R_xlen_t s = 0; s < XLENGTH(list); ++s) {
    SEXP el = VECTOR_ELT(list, s);
    for (int k = 0; k < entries(el); ++k) {
      SEXP init = elem(entry(el, k), "initial");
      if (!Rf_isNull(init)) n += XLENGTH(init);
    }
  }
  return n;
}

// 0 simple, 1 known one-dimensional, 2 structured.
int is_simple(SEXP el) {
  const std::string vmodel = model_of(entry(el, 0));
  if (vmodel == "str") return 2;
  const int n = entries(el);
  if (n < 2) return 0;
  bool all_zero = true;
  for (int k = 1; k < n; ++k)
    if (model_code(entry(el, k)) != 0) all_zero = false;
  if (all_zero) return 0;
  if (n == 2 && model_code(entry(el, 1)) < 0 && vmodel != "id") return 1;
  return 2;
}

// Initial values of entry k with their names; k < 0: the one value of a
// simple structure.
void init_vals(SEXP el, int k, std::vector<double>& vals, std::vector<std::string>& names) {
  vals.clear();
  names.clear();
  if (k >= 0) {
    SEXP init = elem(entry(el, k), "initial");
    vals = as_reals(init, "'initial' of a variance structure");
    const std::vector<std::string> nm = names_attr(init);
    for (size_t j = 0; j < vals.size(); ++j) names.push_back(pname(nm, j));
    return;
  }
  for (int e = 0; e < entries(el); ++e) {
    SEXP init = elem(entry(el, e), "initial");
    const std::vector<double> v = as_reals(init, "'initial' of a variance structure");
    // The variance entry's own value, else the first value of the first
    // component that has one.
    if (!v.empty() && !is_na(v[0])) {
      vals.push_back(v[0]);
      names.push_back(pname(names_attr(init), 0));
      return;
    }
  }
  throw Error("Internal error: no initial values\n");
}

// Constraint codes of entry k; k = -2 the first letter of the variance
// entry, k = -1 that of the scaled-identity entry of the element.
void gcncode(SEXP el, int k, std::vector<int>& codes) {
  static const std::map<std::string, int> map = gcncode_map();
  auto code = [&](const std::string& letter) {
    auto it = map.find(letter);
    return it == map.end() ? 0 : it->second;
  };
  auto letters = [&](SEXP e) { return as_texts(elem(e, "con"), "'con' of a variance structure"); };
  codes.clear();
  if (k >= 0) {
    for (const auto& l : letters(entry(el, k))) codes.push_back(code(l));
    return;
  }
  SEXP var = entry(el, 0);
  SEXP from = R_NilValue;
  if (k == -2 || model_of(var) == "idv") {
    from = var;
  } else {
    for (int e = 1; e < entries(el) && Rf_isNull(from); ++e)
      if (model_of(entry(el, e)) == "idv") from = entry(el, e);
  }
  const std::vector<std::string> l = Rf_isNull(from) ? std::vector<std::string>() : letters(from);
  codes.push_back(code(l.empty() ? std::string() : l[0]));
}

void gamma_type(SEXP el, int k, std::vector<int>& types) {
  const std::vector<int> t = as_ints(elem(entry(el, k >= 0 ? k : 0), "tgamma"), "'tgamma' of a variance structure");
  if (k >= 0) {
    types = t;
  } else {
    types.assign(1, t.empty() ? 0 : t[0]);
  }
}

void struc_vec(SEXP el, int k, std::vector<int>& rec, const std::string& what) {
  rec = as_ints(elem(entry(el, k), "struc"), "'struc' of a variance structure");
  if (rec.size() != 16) throw Error(fmt("The record 'struc' of %s must hold 16 integers.", what.c_str()));
  for (int v : rec)
    if (v == NA_INTEGER) throw Error(fmt("The record 'struc' of %s holds NA.", what.c_str()));
  in_range(rec[0], 1, INT_MAX, "Field 1 (dimension) of the structure record 'struc' of " + what);
}

// Third name of the component's struc: the source of its known matrix.
std::string namStruc3(SEXP comp) {
  const std::vector<std::string> nm = names_attr(elem(comp, "struc"));
  return nm.size() >= 3 ? nm[2] : std::string();
}

// Zero-based entry of the known-structure table with that source and term.
int matchAinv(const FIXED& fixed, const std::string& source, const std::string& term) {
  const size_t n = std::min({fixed.sources.size(), fixed.terms.size(), fixed.Locainv.size() / 5});
  for (size_t e = 0; e < n; ++e)
    if (fixed.sources[e] == source && fixed.terms[e] == term) return static_cast<int>(e);
  throw Error(fmt("Internal error: cannot match source %s or term %s in locainv", source.c_str(), term.c_str()));
}

int matchFac(const MODEL& model, const std::string& name) {
  for (size_t f = 0; f < model.facnam.size(); ++f)
    if (model.facnam[f] == name) return static_cast<int>(f);
  throw Error("Internal error (varStruc): cannot match term in factor names");
}

std::vector<int> sectionSize(SEXP list) {
  std::vector<int> out;
  if (TYPEOF(list) != VECSXP) return out;
  for (R_xlen_t s = 0; s < XLENGTH(list); ++s)
    out.push_back(as_int(elem(ielem(VECTOR_ELT(list, s), 0), "size"), "'size' of a residual section"));
  return out;
}

bool all_missing(const std::vector<double>& v) {
  for (double x : v)
    if (!is_na(x)) return false;
  return true;
}

int any_missing(const std::vector<double>& v) {
  int n = 0;
  for (double x : v) n += is_na(x) ? 1 : 0;
  return n;
}

namespace {

// Field 9 of a record as R gives it: a negative value names a known
// structure (minus its Locainv entry) whose rows the row server reads.
void check_field9(const std::vector<int>& rec, const FIXED& fixed, const std::string& name) {
  if (rec[8] < -fixed.Nainv)
    throw Error(fmt("Field 9 of the structure record 'struc' of %s is %d, which names known structure %lld; the fit "
                    "has %d.",
                    name.c_str(), rec[8], -static_cast<long long>(rec[8]), fixed.Nainv));
}

// Product of the dimensions (field 1) of count records from structure
// first (1-based); -1 past INT_MAX.
long long dims_product(const VSTRUCT& vs, int first, int count) {
  long long d = 1;
  for (int j = first; j < first + count && d >= 0; ++j)
    d = product_within(d, std::max(0, vs.struc[16 * static_cast<size_t>(j - 1)]), INT_MAX);
  return d;
}

// The structure records as the core reads them: dimension, model code and
// parameter positions in their ranges.
void check_records(const VSTRUCT& vs, const FIXED& fixed) {
  const long long G = vs.ngamma;
  for (int j = 1; j <= vs.nstruc; ++j) {
    const int* r = &vs.struc[16 * static_cast<size_t>(j - 1)];
    const std::string what = fmt("of the structure record 'struc' of %s", vs.strucNames[static_cast<size_t>(j - 1)].c_str());
    in_range(r[2], -static_cast<long long>(fixed.Nainv), 15, "Field 3 (model code) " + what);
    if (r[2] == 4) throw Error(fmt("Field 3 (model code) %s is 4, which is no variance model.", what.c_str()));
    in_range(r[3], 0, G, "Field 4 (first parameter) " + what);
    if (r[3] > 0 && r[1] > 0)
      in_range(static_cast<long long>(r[3]) + r[1] - 1, 1, G,
               "The last parameter (fields 4 and 2) " + what);
    in_range(r[12], 0, G, "Field 13 (own scale parameter) " + what);
  }
}

// The reader's running state: parameter and structure counters.
struct Builder {
  VSTRUCT& vs;
  FIXED& fixed;
  MODEL& model;
  long long L = 0;  // parameters so far (the last filled position)
  int i = 0;        // structures so far
  int t = 0;        // G structures so far, then the section counter

  void add_param(double value, const std::string& name, int code, int type) {
    if (std::isinf(value)) throw Error(fmt("The initial value of the variance parameter %s is not finite.", name.c_str()));
    vs.gammas.push_back(value);
    vs.vparameters.push_back(name);
    vs.gcon.push_back(code);
    vs.tgamma.push_back(type);
    ++L;
    if (L > 2000000000LL) throw Error("Too many variance parameters.");
  }

  // The parameters from position from (0-based) on whose constraint keeps
  // them positive (code 1) as the update does for a variance (type code 1 or
  // 2) must start above zero; a missing value (NA) stays for the core.
  void check_positive(size_t from) const {
    for (size_t p = from; p < vs.gammas.size(); ++p)
      if (vs.gcon[p] == 1 && (vs.tgamma[p] == 1 || vs.tgamma[p] == 2) && vs.gammas[p] <= 0.0)
        throw Error(fmt("The initial value %g of the variance parameter %s must be positive.", vs.gammas[p],
                        vs.vparameters[p].c_str()));
  }

  void add_struc(const std::vector<int>& rec, const std::string& name) {
    vs.struc.insert(vs.struc.end(), rec.begin(), rec.end());
    vs.strucNames.push_back(name);
    ++i;
  }

  // Known matrix of a component: the Locainv entry of (source, term), its
  // link in the factor's fourth inter value.
  void link_known(std::vector<int>& rec, const std::string& source, const std::string& n) {
    const int e = matchAinv(fixed, source, n);
    rec[2] = -(e + 1);
    const int f = matchFac(model, n);
    model.inter[static_cast<size_t>(4 * f + 3)] = e + 1;
  }

  // Adds the structure number to the type code of a coordinate or OWN entry.
  void mark_entry(const std::string& source, const std::string& n) { mark(matchAinv(fixed, source, n)); }
  void mark(int e) { fixed.Locainv[static_cast<size_t>(5 * e + 1)] += i + 1; }

  // Zero-based known entry of the nesting of component n (its fields 7 and
  // 9 both negative): knownStruc adds it last, under the nested structure's
  // name as source and term, as coordinates when the component is a
  // correlation on coordinates (model code 6, not yet taken by a structure)
  // and as the runs of the nesting column otherwise.
  int nesting_entry(const std::string& n, int code, const std::string& what) const {
    int e = static_cast<int>(std::min({fixed.sources.size(), fixed.terms.size(), fixed.Locainv.size() / 5})) - 1;
    for (; e >= 0; --e)
      if (fixed.sources[static_cast<size_t>(e)] == n && fixed.terms[static_cast<size_t>(e)] == n) break;
    if (e < 0) throw Error(fmt("Internal error: cannot match source %s or term %s in locainv", n.c_str(), n.c_str()));
    const int type = fixed.Locainv[static_cast<size_t>(5 * e + 1)];
    if (code == 6 ? type != kCoordinates : type != kNestedResidual)
      throw Error(fmt("The nested residual component %s does not match the nested residual structure: a correlation "
                      "on coordinates (model code 6) is nested with its coordinates, once, any other model with the "
                      "runs of the nesting column.",
                      what.c_str()));
    return e;
  }

  // The initial values of entry k of element el with their names,
  // constraint codes and types (k < 0: the one value of init_vals).
  struct EntryValues {
    std::vector<double> vals;
    std::vector<std::string> names;
    std::vector<int> codes, types;
    EntryValues(SEXP el, int k) {
      init_vals(el, k, vals, names);
      gcncode(el, k, codes);
      gamma_type(el, k, types);
    }
  };

  // The values of entry k of element el; with drop_na only the present ones.
  void add_values(SEXP el, int k, std::vector<int>& rec, bool drop_na) {
    const EntryValues ev(el, k);
    const size_t first = vs.gammas.size();
    const size_t present = ev.vals.size() - static_cast<size_t>(any_missing(ev.vals));
    if (ev.vals.empty() || present == 0) {
      if (!drop_na) rec[1] = rec[3] = 0;
      else rec[1] = 0;
    } else {
      rec[3] = static_cast<int>(L + 1);
      rec[1] = static_cast<int>(drop_na ? present : ev.vals.size());
      for (size_t j = 0; j < ev.vals.size(); ++j) {
        if (drop_na && is_na(ev.vals[j])) continue;
        add_param(ev.vals[j], ev.names[j], j < ev.codes.size() ? ev.codes[j] : 0, j < ev.types.size() ? ev.types[j] : 0);
      }
    }
    check_positive(first);
    if (rec[12] != 0) rec[12] = static_cast<int>(L);
  }

  // Adds the first value of entry k of element el as one parameter.
  void add_first(SEXP el, int k) {
    const EntryValues ev(el, k);
    add_param(ev.vals[0], ev.names[0], ev.codes[0], ev.types[0]);
  }

  // The own parameter of a residual section s (0-based).
  void section_param(SEXP sec, int s) {
    const int size = as_int(elem(entry(sec, 0), "size"), "'size' of a residual section");
    if (size == NA_INTEGER || size < 0) throw Error(fmt("'size' of residual section %d must be a count.", s + 1));
    vs.Nrsect[3 * static_cast<size_t>(s)] = size;
    add_first(sec, -2);
    if (!(vs.gammas.back() > 0.0))
      throw Error(fmt("The initial value %g of the residual variance %s must be positive.", vs.gammas.back(),
                      vs.vparameters.back().c_str()));
    vs.Nrsect[3 * static_cast<size_t>(s) + 1] = static_cast<int>(L);
    vs.Nrsect[3 * static_cast<size_t>(s) + 2] = t + 1;
    t += vs.Nspat;
  }
};

}  // namespace

void varStruc(VSTRUCT& vs, FIXED& fixed, MODEL& model, OPTIONS& opt, SEXP rstruc, SEXP gstruc) {
  check_list(rstruc, "residual-structure list");
  check_list(gstruc, "G-structure list");

  // Step 1. The parameter vector opens with one slot per fitted term (zero,
  // no structure), so that variance parameters start at nfrstg, where the
  // core, the iteration history and the denominator-df steps expect them.
  vs.lstruc = 16;
  vs.nfrstg = model.nfactp + 1;
  vs.tyfact.assign(static_cast<size_t>(model.nfactp), 0);
  const long long room = count_gammas(gstruc) + count_gammas(rstruc) + model.nfactp;
  vs.gammas.clear();
  vs.vparameters.clear();
  vs.gcon.clear();
  vs.tgamma.clear();
  vs.struc.clear();
  vs.strucNames.clear();
  vs.gammas.reserve(static_cast<size_t>(room));
  vs.vparameters.reserve(static_cast<size_t>(room));
  Builder b{vs, fixed, model};
  for (int j = 0; j < model.nfactp; ++j) b.add_param(0.0, "<NA>", 0, 0);

  // Steps 2 to 6: the G structures of the random terms, in term order.
  const std::vector<std::string> gnames = names_attr(gstruc);
  auto group_of = [&](int f) {
    return static_cast<size_t>(f - 1) < model.str_group.size() ? model.str_group[static_cast<size_t>(f - 1)]
                                                               : std::string();
  };
  for (int j = 0; j < model.nfactp; ++j) {
    if (vs.tyfact[static_cast<size_t>(j)] == -1) continue;  // consumed by its group
    const int f = model.neword[static_cast<size_t>(j)];
    const std::string& kind = model.term_names[static_cast<size_t>(j)];
    if (model.inter_of(f, 1) == -12 || (kind != "random" && kind != "random.d") ||
        model.submds[static_cast<size_t>(j)] == 1)
      continue;
    std::string name = model.facnam[static_cast<size_t>(f - 1)];
    bool grouped = false;
    const std::string group = group_of(f);
    // The equations the structure covers: the term's, and those of the
    // terms of its group.
    long long equations = model.term_sizes[static_cast<size_t>(j)];
    if (!group.empty()) {
      name = group;
      grouped = true;
      for (int j2 = j + 1; j2 < model.nfactp; ++j2)
        if (group_of(model.neword[static_cast<size_t>(j2)]) == group) {
          vs.tyfact[static_cast<size_t>(j2)] = -1;
          equations += model.term_sizes[static_cast<size_t>(j2)];
        }
    }
    auto match_terms = [&](long long dim) {
      if (dim != equations)
        throw Error(fmt("Variance structure does not match data: the G structure %s has dimension %s (field 1 of "
                        "'struc', multiplied over its components), but its terms have %lld levels.",
                        name.c_str(), dim < 0 ? "beyond 2147483647" : fmt("%lld", dim).c_str(), equations));
    };

    SEXP el = R_NilValue;
    for (size_t g = 0; g < gnames.size(); ++g)
      if (gnames[g] == name) {
        el = VECTOR_ELT(gstruc, static_cast<R_xlen_t>(g));
        break;
      }
    if (entries(el) == 0) throw Error(fmt("Internal error: %s not in G.param\n", name.c_str()));
    const int cls = is_simple(el);
    const std::vector<std::string> cnames = names_attr(el);

    if (cls == 0 && !grouped) {
      // A simple component: one parameter, addressed directly by tyfact.
      if (b.L + 1 >= kMaxSimple) throw Error(fmt("A simple component has address > %d in gammas\n", kMaxSimple));
      b.add_first(el, -1);
      b.check_positive(vs.gammas.size() - 1);
      vs.tyfact[static_cast<size_t>(j)] = static_cast<int>(b.L);
    } else if (cls == 1 && !grouped) {
      // A known one-dimensional structure: its matrix times one parameter.
      std::vector<int> rec;
      const std::string n = cnames.size() >= 2 ? cnames[1] : std::string();
      struc_vec(el, 1, rec, name + "!" + n);
      if (rec[2] != -7) throw Error("Internal error: known 1-D\n");
      check_field9(rec, fixed, name + "!" + n);
      match_terms(rec[0]);
      b.add_first(el, -1);
      b.check_positive(vs.gammas.size() - 1);
      rec[1] = 1;
      rec[3] = static_cast<int>(b.L);
      b.link_known(rec, namStruc3(entry(el, 1)), n);
      b.add_struc(rec, name + "!" + n);
      vs.tyfact[static_cast<size_t>(j)] = 10000 + b.t + 1;
      b.t += 1;
    } else {
      // A structured term: one record per component.
      const int k0 = model_of(entry(el, 0)) == "idv" ? 0 : 1;
      const int count = entries(el) - k0;
      if (count < 1) throw Error(fmt("The G structure %s has no component.", name.c_str()));
      for (int k = k0; k < entries(el); ++k) {
        const std::string n = static_cast<size_t>(k) < cnames.size() ? cnames[static_cast<size_t>(k)] : std::string();
        std::vector<int> rec;
        struc_vec(el, k, rec, name + "!" + n);
        check_field9(rec, fixed, name + "!" + n);
        b.add_values(el, k, rec, false);
        if (rec[2] == -7) b.link_known(rec, namStruc3(entry(el, k)), n);
        if (rec[2] == 6) b.mark_entry(n, n);
        if (rec[2] == 7) b.mark_entry(namStruc3(entry(el, k)), n);
        b.add_struc(rec, name + "!" + n);
      }
      match_terms(dims_product(vs, b.i - count + 1, count));
      const long long code = 10000LL * count + b.t + 1;
      if (code > 2000000000LL) throw Error(fmt("The G structure %s has too many components.", name.c_str()));
      vs.tyfact[static_cast<size_t>(j)] = static_cast<int>(code);
      b.t += count;
    }
  }

  // Step 7: residual sections.
  const int nsect = TYPEOF(rstruc) == VECSXP ? static_cast<int>(XLENGTH(rstruc)) : 0;
  vs.Nsect = nsect;
  if (opt.trace != 0 && nsect > 0) {
    if (nsect == 1) {
      std::vector<int> codes;
      gcncode(VECTOR_ELT(rstruc, 0), -2, codes);
      if (codes[0] == 4) {
        Rprintf("Model fitted using the sigma parameterization.\n");
      } else if (codes[0] == 1) {
        Rprintf("Model fitted using the gamma parameterization.\n");
      } else {
        rwarning("Internal error: Parameterization indeterminant.\n");
      }
    } else {
      Rprintf("Multi-section model using the sigma parameterization.\n");
    }
  }
  vs.Nspat = nsect > 0 ? entries(VECTOR_ELT(rstruc, 0)) - 1 : 0;
  vs.Nrsect.assign(3 * static_cast<size_t>(nsect), 0);
  const std::vector<std::string> snames = names_attr(rstruc);

  for (int s = 0; s < nsect; ++s) {
    SEXP sec = VECTOR_ELT(rstruc, s);
    if (entries(sec) == 0) throw Error(fmt("Residual section %d has no variance entry.", s + 1));
    const std::string sname = static_cast<size_t>(s) < snames.size() ? snames[static_cast<size_t>(s)] : std::string();
    // The core takes Nspat components from each section's first structure.
    if (entries(sec) - 1 != vs.Nspat || vs.Nspat < 1)
      throw Error(entries(sec) < 2 ? fmt("Residual section %s has no component.", sname.c_str())
                                   : fmt("Residual section %s has %d components, but the first section has %d; "
                                         "every section needs as many.",
                                         sname.c_str(), entries(sec) - 1, vs.Nspat));
    const int first_struc = b.i + 1;
    const std::vector<std::string> cnames = names_attr(sec);
    // Step 8.
    const bool lone_simple = nsect == 1 && is_simple(sec) == 0;
    if (!lone_simple) b.section_param(sec, s);
    // Step 9: the components, present values only.
    for (int k = 1; k < entries(sec); ++k) {
      const std::string n = static_cast<size_t>(k) < cnames.size() ? cnames[static_cast<size_t>(k)] : std::string();
      std::vector<int> rec;
      struc_vec(sec, k, rec, sname + "!" + n);
      // With several traits to a record the section's rows are taken a
      // record (its traits) at a time, each record's block the inverse of
      // the trait matrix: a structure that correlates the records would have
      // its rows read as those of one record.
      if (model.ntrt > 1 && model.distbn != 9 && k < entries(sec) - 1 && rec[2] > 0)
        throw Error(fmt("Residual section %s takes the records of a multi-trait fit with one row per record as "
                        "independent, but its component %s (%s) correlates them: lay the data out one row per "
                        "trait, with the trait as a factor, to fit records correlated over %s.",
                        sname.c_str(), n.c_str(), model_of(entry(sec, k)).c_str(), n.c_str()));
      // A component nested within the levels of a data column (fields 7 and
      // 9 both negative) reads its blocks from the nesting entry, whose
      // number field 9 then carries.
      const bool nested = rec[6] < 0 && rec[8] < 0;
      if (!nested) check_field9(rec, fixed, sname + "!" + n);
      b.add_values(sec, k, rec, true);
      const int nest = nested ? b.nesting_entry(n, rec[2], sname + "!" + n) : -1;
      if (rec[2] == 6) {
        if (nested) b.mark(nest);
        else b.mark_entry(n + "|" + sname, n);
      }
      if (rec[2] == 7) b.mark_entry(namStruc3(entry(sec, k)), n);
      if (nested) {
        rec[6] = 0;
        rec[8] = -(nest + 1);
      }
      if ((entries(sec) - 1 <= 1 && fixed.weights_base > 0) || model.distbn == 9) {
        if (rec[2] == 0) {
          if (nsect == 1 || model.distbn == 9) {
            rec[2] = -1;
          } else {
            rec[2] = -(matchAinv(fixed, "weights", sname) + 1);
          }
        }
      }
      b.add_struc(rec, sname + "!" + n);
    }
    // Step 10.
    if (lone_simple) b.section_param(sec, s);
    const long long dim = dims_product(vs, first_struc, vs.Nspat);
    const int size = vs.Nrsect[3 * static_cast<size_t>(s)];
    if (dim != size)
      throw Error(fmt("Variance structure does not match data: residual section %s has dimension %s (field 1 of "
                      "'struc', multiplied over its components), but its 'size' is %d.",
                      sname.c_str(), dim < 0 ? "beyond 2147483647" : fmt("%lld", dim).c_str(), size));
  }

  // Step 11.
  vs.nstruc = b.i;
  vs.ngamma = static_cast<int>(b.L);
  vs.strucMap.assign(20 * static_cast<size_t>(b.i), 0);
  vs.rgmstr = vs.gcon;
  check_records(vs, fixed);
}

// ---- constraints ----

namespace {

// Dimensions and names of a constraint attribute; false when it is absent.
bool read_matrix(SEXP m, const char* what, int& nr, int& nc, std::vector<double>& values,
                 std::vector<std::string>& rownames, std::vector<std::string>* colnames) {
  if (Rf_isNull(m)) return false;
  if (TYPEOF(m) != REALSXP && TYPEOF(m) != INTSXP && TYPEOF(m) != LGLSXP)
    throw Error(fmt("The attribute '%s' of the data frame must be a numeric matrix.", what));
  values = as_reals(m, fmt("attribute '%s'", what));
  SEXP dim = Rf_getAttrib(m, R_DimSymbol);
  if (TYPEOF(dim) == INTSXP && XLENGTH(dim) == 2) {
    nr = INTEGER(dim)[0];
    nc = INTEGER(dim)[1];
  } else {
    nr = static_cast<int>(values.size());
    nc = values.empty() ? 0 : 1;
  }
  rownames.clear();
  if (colnames) colnames->clear();
  SEXP dn = Rf_getAttrib(m, R_DimNamesSymbol);
  if (TYPEOF(dn) == VECSXP && XLENGTH(dn) == 2) {
    rownames = as_texts(VECTOR_ELT(dn, 0), fmt("row names of attribute '%s'", what));
    if (colnames) *colnames = as_texts(VECTOR_ELT(dn, 1), fmt("column names of attribute '%s'", what));
  }
  return true;
}

}  // namespace

void vcmStruc(VSTRUCT& vs, SEXP df) {
  for (int k = 0; k < 2; ++k) {
    vs.conRowNames[k].clear();
    vs.conColNames[k].clear();
  }
  vs.vccValues = vs.vcmValues = nullptr;
  vs.vccData.clear();
  vs.vcmData.clear();

  int nr = 0, nc = 0;
  if (read_matrix(attr(df, "vcc"), "vcc", nr, nc, vs.vccData, vs.conRowNames[0], nullptr) && !vs.vccData.empty() &&
      !R_IsNA(vs.vccData[0])) {
    if (nc != 2) throw Error("The attribute 'vcc' of the data frame must have two columns.");
    if (static_cast<int>(vs.conRowNames[0].size()) != nr)
      throw Error("The attribute 'vcc' of the data frame needs one row name per row.");
  }
  vs.conColNames[0] = {"eq", "scale"};
  if (!vs.vccData.empty()) vs.vccValues = vs.vccData.data();

  std::vector<std::string> cols;
  if (read_matrix(attr(df, "vcm"), "vcm", nr, nc, vs.vcmData, vs.conRowNames[1], &cols) && !vs.vcmData.empty()) {
    const bool none = nr == 1 && nc == 1 && vs.vcmData[0] == 0.0;
    if (!none) {
      if (static_cast<int>(vs.conRowNames[1].size()) != nr)
        throw Error("The attribute 'vcm' of the data frame needs one row name per row.");
      for (double v : vs.vcmData)
        if (!std::isfinite(v)) throw Error("The attribute 'vcm' of the data frame holds a value that is not finite.");
    }
    // Unnamed columns print as empty names.
    if (static_cast<int>(cols.size()) != nc) cols.assign(static_cast<size_t>(nc), std::string());
    vs.conColNames[1] = cols;
    if (vs.conRowNames[1].size() != static_cast<size_t>(nr)) vs.conRowNames[1].assign(static_cast<size_t>(nr), "");
    vs.vcmValues = vs.vcmData.data();
  }
}

std::vector<int> match_gam(const std::vector<std::string>& names, const std::vector<std::string>& vparameters) {
  std::map<std::string, int> first;  // first position of each parameter name
  for (size_t k = 0; k < vparameters.size(); ++k) first.emplace(vparameters[k], static_cast<int>(k + 1));
  std::vector<int> pos;
  pos.reserve(names.size());
  for (const auto& n : names) {
    auto it = first.find(n);
    if (it == first.end()) throw Error(fmt("VCM: %s not found in vparameters.\n", n.c_str()));
    pos.push_back(it->second);
  }
  return pos;
}

std::vector<int> perm(const std::vector<std::string>& rownames, const std::vector<std::string>& vparameters) {
  std::map<std::string, int> first;  // first row of each name
  for (size_t r = 0; r < rownames.size(); ++r) first.emplace(rownames[r], static_cast<int>(r));
  std::map<std::string, bool> known;
  for (const auto& p : vparameters) known[p] = true;
  for (const auto& r : rownames)
    if (known.find(r) == known.end()) throw Error(fmt("VCM: row name %s of M not in vparameters.\n", r.c_str()));
  std::vector<int> p;
  for (const auto& v : vparameters) {
    auto it = first.find(v);
    if (it != first.end()) p.push_back(it->second);
  }
  if (p.size() > rownames.size())
    throw Error("VCM: at least one rowname of M matches more than one vparameter.");
  // Fewer matches than rows: a repeated row name, which no parameter order
  // can place.
  if (p.size() < rownames.size()) throw Error("VCM: not all rownames of M are in vparameters.");
  return p;
}

bool isSorted(const std::vector<int>& v) {
  for (size_t k = 1; k < v.size(); ++k)
    if (v[k] < v[k - 1]) return false;
  return true;
}

void vccConstr(VSTRUCT& vs) {
  const size_t G = static_cast<size_t>(vs.ngamma);
  vs.Ngmcon = 0;
  vs.gequal.assign(G, 0);
  vs.Gmcon.assign(G + 1, 0.0);
  if (vs.vccValues == nullptr || vs.vccData.empty() || R_IsNA(vs.vccData[0])) return;
  const std::vector<int> pos = match_gam(vs.conRowNames[0], vs.vparameters);
  const size_t r = pos.size();
  const double* eq = vs.vccData.data();
  const double* scale = eq + r;
  auto join = [&](size_t row, int first) {
    vs.gequal[static_cast<size_t>(pos[row] - 1)] = first;
    vs.Gmcon[static_cast<size_t>(pos[row] - 1)] = scale[row];
  };
  for (size_t j = 0; j + 1 < r; ++j) {
    if (vs.gequal[static_cast<size_t>(pos[j] - 1)] != 0) continue;
    join(j, pos[j]);
    for (size_t k = j + 1; k < r; ++k)
      if (eq[k] == eq[j] && vs.gequal[static_cast<size_t>(pos[k] - 1)] == 0) join(k, pos[j]);
    vs.Ngmcon += 1;
  }
  if (r > 0 && vs.gequal[static_cast<size_t>(pos[r - 1] - 1)] == 0) {
    join(r - 1, pos[r - 1]);
    vs.Ngmcon += 1;
  }
}

void vcmConstr(VSTRUCT& vs) {
  if (vs.vcmValues == nullptr) return;
  const int m = static_cast<int>(vs.conRowNames[1].size());
  const int n = static_cast<int>(vs.conColNames[1].size());
  if (m == 1 && n == 1 && vs.vcmData[0] == 0.0) return;
  if (m < 1 || n < 1 || vs.vcmData.size() != static_cast<size_t>(m) * static_cast<size_t>(n))
    throw Error("The attribute 'vcm' of the data frame is not a matrix with named rows.");

  // Rows into parameter order, in the library's copy of the matrix.
  const std::vector<int> p = perm(vs.conRowNames[1], vs.vparameters);
  if (!isSorted(p)) {
    rwarning("Sorting the rows of the vcm matrix to match vparameters.\n");
    std::vector<std::string> rn(static_cast<size_t>(m));
    std::vector<double> v(vs.vcmData.size());
    for (int k = 0; k < m; ++k) {
      rn[static_cast<size_t>(k)] = vs.conRowNames[1][static_cast<size_t>(p[static_cast<size_t>(k)])];
      for (int c = 0; c < n; ++c)
        v[static_cast<size_t>(c) * m + k] = vs.vcmData[static_cast<size_t>(c) * m + p[static_cast<size_t>(k)]];
    }
    vs.conRowNames[1] = rn;
    vs.vcmData = v;
    vs.vcmValues = vs.vcmData.data();
  }

  vs.Ngmcon += 1;
  const size_t G = static_cast<size_t>(vs.ngamma);
  const size_t mn = static_cast<size_t>(m) * static_cast<size_t>(n);
  const size_t d = static_cast<size_t>(n) * (static_cast<size_t>(n) + 1) / 2;
  vs.Gmcon.resize(G + 1 + 2 * mn + 5 * static_cast<size_t>(m) + d, 0.0);
  vs.Gmcon[G] = m + 1000.0 * n;

  const std::vector<int> pos = match_gam(vs.conRowNames[1], vs.vparameters);
  if (!isSorted(pos)) throw Error("Rows of the vcm matrix must be in vparameters order.\n");
  for (int l = 0; l < m; ++l) vs.gequal[static_cast<size_t>(pos[static_cast<size_t>(l)] - 1)] = -pos[0];

  // M row after row: A = M' column after column.
  double* A = vs.Gmcon.data() + G + 1;
  for (int r = 0; r < m; ++r)
    for (int c = 0; c < n; ++c) A[static_cast<size_t>(r) * n + c] = vs.vcmData[static_cast<size_t>(c) * m + r];
  double* W = A + mn;
  double* R = W + mn;
  int fault = 0;
  int nn = n, mm = m;
  xxxxe(A, W, nn, mm, R, vs.gammas.data(), pos.data(), fault);
  if (fault > 0) throw Error("VCM matrix not positive definite.\n");
}

// ---- dumps ----

void print_struc(const VSTRUCT& vs) {
  Rprintf("STRUC\n");
  Rprintf("nstruc = %d, lstruc = %d\n", vs.nstruc, vs.lstruc);
  Rprintf("nfactp = %d\n", static_cast<int>(vs.tyfact.size()));
  Rprintf("tyfact:");
  for (int v : vs.tyfact) Rprintf(" %d", v);
  Rprintf("\n");
  Rprintf("nfrstg = %d\n", vs.nfrstg);
  Rprintf("length of gammas vector = %d\n", vs.ngamma);
  Rprintf("gamma, tgamma, constraint:\n");
  size_t W = 1;
  for (const auto& n : vs.vparameters) W = std::max(W, n.size());
  char line[128];
  std::snprintf(line, sizeof line, "%s %s%d%s %s %s %s %s %s\n", "%3d", "%-", static_cast<int>(std::min<size_t>(W, 9999)),
                "s", "%8.2f", "%2d", "%2d", "%3d", "%8.2f");
  auto at = [](const auto& v, size_t k, auto dflt) { return k < v.size() ? v[k] : dflt; };
  for (size_t k = 0; k < static_cast<size_t>(vs.ngamma); ++k)
    Rprintf(line, static_cast<int>(k), vs.vparameters[k].c_str(), vs.gammas[k], vs.tgamma[k], vs.gcon[k],
            at(vs.gequal, k, 0), at(vs.Gmcon, k, 0.0));
  Rprintf("Ngmcon: %d\n", vs.Ngmcon);
  if (vs.Ngmcon > 0) Rprintf("Gmcon(ngamma+1): %f\n", at(vs.Gmcon, static_cast<size_t>(vs.ngamma), 0.0));
  if (vs.nstruc > 0) {
    int w = 0;
    for (const auto& n : vs.strucNames) w = std::max(w, static_cast<int>(std::min<size_t>(n.size(), 9999)));
    Rprintf("Struc:\n");
    Rprintf("%-*s", w, "");
    for (int f = 1; f <= vs.lstruc; ++f) Rprintf("%3d", f);
    Rprintf("\n");
    for (int s = 0; s < vs.nstruc; ++s) {
      Rprintf("%-*s", w, vs.strucNames[static_cast<size_t>(s)].c_str());
      for (int f = 0; f < vs.lstruc; ++f) Rprintf("%3d", vs.struc[static_cast<size_t>(s) * vs.lstruc + f]);
      Rprintf("\n");
    }
  }
  Rprintf("Nspat = %d, Nsect = %d\n", vs.Nspat, vs.Nsect);
  Rprintf("Nrsect:\n");
  for (int k = 0; k < 3; ++k) {
    for (int s = 0; s < vs.Nsect; ++s) Rprintf("%5d", vs.Nrsect[3 * static_cast<size_t>(s) + k]);
    Rprintf("\n");
  }
}

void print_vcm(const VSTRUCT& vs) {
  const auto& rn = vs.conRowNames[1];
  const auto& cn = vs.conColNames[1];
  Rprintf("Kappa:");
  for (const auto& r : rn) Rprintf(" %s", r.c_str());
  Rprintf("\n");
  Rprintf("Theta:");
  for (const auto& c : cn) Rprintf(" %s", c.c_str());
  Rprintf("\n");
  Rprintf("Constraints (M)\n");
  const size_t m = rn.size(), n = cn.size();
  if (vs.vcmData.size() != m * n) return;
  for (size_t r = 0; r < m; ++r) {
    for (size_t c = 0; c < n; ++c) Rprintf("%5.1f", vs.vcmData[c * m + r]);
    Rprintf("\n");
  }
}

}  // namespace velmor
