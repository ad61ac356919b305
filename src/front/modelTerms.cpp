// The model description of a fit: factors, fitted terms and their equation
// counts, the GLM settings, the packed factor names, and the dump and the
// equation-count check of the model.
// Routines: modelTerms, glmStruc, pack_facnam, print_model, chkNeq.
#include "front/modelTerms.h"

#include <algorithm>
#include <cmath>

#include "front/members.h"

namespace velmor {

namespace {

std::string mname(const char* name) { return fmt("'%s' of the model description", name); }

SEXP need(SEXP list, const char* name, const std::string& what) {
  SEXP x = elem(list, name);
  if (Rf_isNull(x)) throw Error(fmt("%s is missing.", what.c_str()));
  return x;
}

int need_int(SEXP list, const char* name, const std::string& what) {
  const int v = as_int(need(list, name, what), what);
  if (v == NA_INTEGER) throw Error(fmt("%s is NA.", what.c_str()));
  return v;
}

// Integers of an element; NA is not a valid table entry.
std::vector<int> table(SEXP list, const char* name, const std::string& what) {
  std::vector<int> v = as_ints(need(list, name, what), what);
  for (int x : v)
    if (x == NA_INTEGER) throw Error(fmt("%s holds NA.", what.c_str()));
  return v;
}

// The factor table 'inter', four values per factor; an NA names its value
// and factor (with the factor's name where 'facnam' gives one).
std::vector<int> inter_table(SEXP description) {
  const std::string what = mname("inter");
  std::vector<int> v = as_ints(need(description, "inter", what), what);
  for (size_t q = 0; q < v.size(); ++q) {
    if (v[q] != NA_INTEGER) continue;
    const size_t f = q / 4;
    SEXP fn = elem(description, "facnam");
    std::string name;
    if (TYPEOF(fn) == STRSXP && f < static_cast<size_t>(XLENGTH(fn)) &&
        STRING_ELT(fn, static_cast<R_xlen_t>(f)) != NA_STRING)
      name = fmt(" (%s)", R_CHAR(STRING_ELT(fn, static_cast<R_xlen_t>(f))));
    throw Error(fmt("%s holds NA: value %d of factor %d%s.", what.c_str(), static_cast<int>(q % 4 + 1),
                    static_cast<int>(f + 1), name.c_str()));
  }
  return v;
}

int count_of(size_t n, const std::string& what) {
  if (n > 1000000000u) throw Error(fmt("%s is too long.", what.c_str()));
  return static_cast<int>(n);
}

std::vector<std::string> names_of(SEXP x) {
  SEXP nm = Rf_getAttrib(x, R_NamesSymbol);
  return TYPEOF(nm) == STRSXP ? as_texts(nm, "names") : std::vector<std::string>();
}

// Factors name other factors by number: an interaction its two components,
// a reference (kind -40) the factor it stands for (0: none), a plain factor
// (kind -2) whose data column is past the last one the factor after that
// column. The walks of the design step that follow these links must stay in
// the factor table and must end.
void check_factor_links(const MODEL& m, int lbin) {
  const int nf = m.nfact;
  auto is_node = [&](int f) {
    return m.inter_of(f, 1) >= 0 && (m.inter_of(f, 2) != 0 || m.nlev[static_cast<size_t>(f - 1)] <= 0);
  };
  // The factors that factor f names (0 for none).
  auto links = [&](int f, long long out[2]) {
    out[0] = out[1] = 0;
    const int k1 = m.inter_of(f, 1), k3 = m.inter_of(f, 3);
    if (is_node(f)) {
      out[0] = k1;
      out[1] = m.inter_of(f, 2);
    } else if (k1 == -40) {
      out[0] = k3;
    } else if (k1 == -2 && k3 >= lbin) {
      out[0] = static_cast<long long>(k3) + 1;
    }
  };
  for (int f = 1; f <= nf; ++f) {
    long long c[2];
    links(f, c);
    for (int k = 0; k < 2; ++k)
      if (c[k] < 0 || c[k] > nf)
        throw Error(fmt("Factor %d of the model refers to factor %lld, which is not in the factor table.", f, c[k]));
  }
  // Depth-first walk over the links: 0 unseen, 1 on the path, 2 done.
  std::vector<char> state(static_cast<size_t>(nf) + 1, 0);
  std::vector<std::pair<int, int>> stack;
  for (int root = 1; root <= nf; ++root) {
    if (state[root] != 0) continue;
    stack.assign(1, {root, 0});
    state[root] = 1;
    while (!stack.empty()) {
      auto& [f, next] = stack.back();
      long long c[2];
      links(f, c);
      int child = 0;
      while (next < 2 && child == 0) child = static_cast<int>(c[next++]);
      if (child == 0) {
        state[f] = 2;
        stack.pop_back();
        continue;
      }
      if (state[child] == 1)
        throw Error(fmt("Factor %d of the model is part of a cyclic interaction.", child));
      if (state[child] == 0) {
        state[child] = 1;
        stack.push_back({child, 0});
      }
    }
  }
}

// Level counts against the data and the terms against the equation count:
// every fitted term takes flev equations from the second on (the first is
// the response), and the core places the terms by these counts. A plain
// factor that reads an R factor column has one equation per level of it.
void check_levels(const MODEL& m, const DATA& data) {
  long long equations = 1;
  for (int j = 0; j < m.nfactp; ++j) {
    const int f = m.neword[static_cast<size_t>(j)];
    const int n = m.flev[static_cast<size_t>(f - 1)];
    const std::string& name = m.facnam[static_cast<size_t>(f - 1)];
    const int k1 = m.inter_of(f, 1), k3 = m.inter_of(f, 3);
    // An overlay term (kind -12) adds into the columns of the term before it.
    if (n < 1 && k1 != -12)
      throw Error(fmt("The model table 'flev' gives the term %s %d equations; a term needs at least one.",
                      name.c_str(), n));
    if (k1 == -2 && m.nlev[static_cast<size_t>(f - 1)] == 1 && k3 >= 0 && k3 < data.ncol()) {
      const int levels = data.column_levels(k3);
      if (levels >= 0 && n != levels)
        throw Error(fmt("The model table 'flev' gives the factor %s %d levels, but its data column %s has %d.",
                        name.c_str(), n, m.variate_names[static_cast<size_t>(k3)].c_str(), levels));
    }
    equations += n;
  }
  if (equations != m.neq)
    throw Error(fmt("The model description's 'neq' is %d, but the level counts ('flev') of its terms give %lld "
                    "equations.",
                    m.neq, equations));
}

// For each data column the factor (from 1) that reads it as values, 0 for
// none: the data columns k3 + 1 to k3 + nlev of every factor that reads
// data, the response factors (the first nlhm) left to the response check.
// Interactions, references (kinds -2 past the last column, -40), overlays
// (-12) and spline points (-5) read no values of their own.
std::vector<int> value_readers(const MODEL& m, int nlhm) {
  std::vector<int> reader(static_cast<size_t>(std::max(m.lbin, 0)), 0);
  for (int f = nlhm + 1; f <= m.nfact; ++f) {
    const int k1 = m.inter_of(f, 1), k2 = m.inter_of(f, 2), k3 = m.inter_of(f, 3);
    const long long n = m.nlev[static_cast<size_t>(f - 1)];
    if (n < 1 || (k1 >= 0 && k2 != 0) || k1 == -40 || k1 == -12 || k1 == -5 || k3 < 0 || k3 >= m.lbin) continue;
    for (long long c = k3; c < std::min<long long>(static_cast<long long>(k3) + n, m.lbin); ++c)
      if (reader[static_cast<size_t>(c)] == 0) reader[static_cast<size_t>(c)] = f;
  }
  return reader;
}

// One matrix of the equation map: row names are term names, column 1 the
// first equation (from 1), column 2 the number of equations.
void add_equations(MODEL& m, SEXP mat, const char* what) {
  if (Rf_isNull(mat)) return;
  SEXP dim = Rf_getAttrib(mat, R_DimSymbol);
  if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2 || (TYPEOF(mat) != INTSXP && TYPEOF(mat) != REALSXP))
    throw Error(fmt("The equations '%s' of the model description must be a numeric matrix.", what));
  const int nr = INTEGER(dim)[0];
  if (nr == 0) return;
  if (INTEGER(dim)[1] < 2)
    throw Error(fmt("The equations '%s' of the model description must have two columns.", what));
  const std::vector<int> v = as_ints(mat, fmt("equations '%s'", what));
  std::vector<std::string> rn;
  SEXP dn = Rf_getAttrib(mat, R_DimNamesSymbol);
  if (TYPEOF(dn) == VECSXP && XLENGTH(dn) >= 1 && TYPEOF(VECTOR_ELT(dn, 0)) == STRSXP)
    rn = as_texts(VECTOR_ELT(dn, 0), "row names");
  if (static_cast<int>(rn.size()) != nr)
    throw Error(fmt("The equations '%s' of the model description need one row name per term.", what));
  for (int r = 0; r < nr; ++r) {
    const int first = v[static_cast<size_t>(r)];
    const int count = v[static_cast<size_t>(nr + r)];
    // The range labels equations of the solution: within the model's neq.
    if (first == NA_INTEGER || count == NA_INTEGER || first < 1 || count < 0 ||
        static_cast<long long>(first) - 1 + count > m.neq)
      throw Error(fmt("The equations '%s' of the model description hold an invalid range for %s.", what,
                      rn[static_cast<size_t>(r)].c_str()));
    m.equations.emplace(rn[static_cast<size_t>(r)], EQN_ADRS{first - 1, count});
  }
}

}  // namespace

void modelTerms(MODEL& model, SEXP description, SEXP rstruc, const DATA& data) {
  if (TYPEOF(description) != VECSXP) throw Error("The model description must be a named list.");
  MODEL& m = model;

  // Step 1: counts and the model tables (copies: the set-up writes into some).
  m.varLevels = elem(description, "varLevels");
  m.flev = table(description, "flev", mname("flev"));
  m.neword = table(description, "neword", mname("neword"));
  SEXP ne12 = elem(description, "neword.ne12");
  m.neword_ne12 = Rf_isNull(ne12) ? std::vector<int>() : table(description, "neword.ne12", mname("neword.ne12"));
  m.nfact = count_of(m.flev.size(), mname("flev"));
  m.nfactp = count_of(m.neword.size(), mname("neword"));
  m.nne12 = count_of(m.neword_ne12.size(), mname("neword.ne12"));
  m.neq = need_int(description, "neq", mname("neq"));
  m.neqd = need_int(description, "neqd", mname("neqd"));
  m.submod = need_int(description, "submod", mname("submod"));
  if (m.neq < 0 || m.neqd < 0 || m.neqd > m.neq)
    throw Error("The equation counts 'neq' and 'neqd' of the model description are inconsistent.");
  SEXP aov = need(description, "aov", mname("aov"));
  if (TYPEOF(aov) != VECSXP) throw Error("The element 'aov' of the model description must be a list.");
  m.nfactd = need_int(aov, "nfactd", "'nfactd' of element 'aov'");
  m.nfactdsub = need_int(aov, "nfactdsub", "'nfactdsub' of element 'aov'");
  if (m.nfactd < 0 || m.nfactd > m.nfactp || m.nfactdsub < 0 || m.nfactdsub > m.nfactp)
    throw Error("The term counts of element 'aov' of the model description are out of range.");
  m.inter = inter_table(description);
  m.nlev = table(description, "nlev", mname("nlev"));
  m.submds = table(description, "submds", mname("submds"));
  m.faconst = as_reals(need(description, "faconst", mname("faconst")), mname("faconst"));
  m.whichTrm = table(aov, "whichTrm", "'whichTrm' of element 'aov'");
  m.factdsub = as_ints(elem(aov, "factdsub"), "'factdsub' of element 'aov'");
  m.factd = as_ints(elem(aov, "factd"), "'factd' of element 'aov'");

  const size_t nf = static_cast<size_t>(m.nfact);
  const size_t np = static_cast<size_t>(m.nfactp);
  if (m.inter.size() != 4 * nf) throw Error("The model table 'inter' must hold four values per factor.");
  if (m.nlev.size() != nf) throw Error("The model table 'nlev' must hold one value per factor.");
  if (m.faconst.size() != nf) throw Error("The model table 'faconst' must hold one value per factor.");
  if (m.submds.size() != np) throw Error("The model table 'submds' must hold one value per fitted term.");
  if (m.whichTrm.size() != np) throw Error("The table 'whichTrm' of 'aov' must hold one value per fitted term.");
  for (int v : m.flev)
    if (v < 0) throw Error("The model table 'flev' holds a negative level count.");
  for (size_t j = 0; j < np; ++j)
    if (m.neword[j] < 1 || m.neword[j] > m.nfact)
      throw Error(fmt("Term %d of the model refers to factor %d, which is not in the factor table.",
                      static_cast<int>(j + 1), m.neword[j]));
  for (size_t j = 0; j < m.neword_ne12.size(); ++j)
    if (m.neword_ne12[j] < 1 || m.neword_ne12[j] > m.nfact)
      throw Error(fmt("Entry %d of 'neword.ne12' refers to factor %d, which is not in the factor table.",
                      static_cast<int>(j + 1), m.neword_ne12[j]));
  check_factor_links(m, data.ncol());

  // Step 2: names.
  std::vector<std::string> fn = as_texts(need(description, "facnam", mname("facnam")), mname("facnam"));
  if (fn.size() < nf) throw Error("The model description has fewer factor names than factors.");
  m.facnam.assign(fn.begin(), fn.begin() + static_cast<long>(nf));
  m.term_names = names_of(elem(description, "neword"));
  m.term_names.resize(np);
  m.str_group = as_texts(elem(description, "str.group"), mname("str.group"));
  m.CfacNum = as_ints(elem(description, "CfacNum"), mname("CfacNum"));
  // Factors whose inverse blocks are returned; a first value below 1 asks
  // for none.
  if (!m.CfacNum.empty() && m.CfacNum[0] >= 1)
    for (int f : m.CfacNum) in_range(f, 1, m.nfact, mname("CfacNum") + " (a factor number)");

  // Step 3: equations of each fitted term.
  m.term_sizes.resize(np);
  for (size_t j = 0; j < np; ++j) m.term_sizes[j] = m.flev[static_cast<size_t>(m.neword[j] - 1)];

  // Step 4: from the data object.
  m.lbin = data.ncol();
  m.nrow = data.nrow();
  m.ntrt = data.ntrt();
  m.keep = data.y_keep();
  m.mvmeth = -1;
  for (int f = 1; f <= m.nfact; ++f)
    if (m.inter_of(f, 1) == -4) m.mvmeth = f;
  m.mvinclude = 0;
  data.ijbv(&m.IBV, &m.nIBV, &m.JBV, &m.nJBV);
  m.variate_names = data.variate_names();

  check_levels(m, data);

  // Step 5: design rows, the sizes of the first component of each section.
  // The sections share out the design rows, one per record and trait; a
  // section needs two of them for its variance.
  m.N_yxz = 0;
  if (TYPEOF(rstruc) != VECSXP || XLENGTH(rstruc) < 1)
    throw Error("The residual-structure list has no section; a fit needs at least one.");
  {
    long long total = 0;
    const std::vector<std::string> snames = names_of(rstruc);
    for (R_xlen_t s = 0; s < XLENGTH(rstruc); ++s) {
      const std::string sec = static_cast<size_t>(s) < snames.size() && !snames[static_cast<size_t>(s)].empty()
                                  ? snames[static_cast<size_t>(s)]
                                  : fmt("%d", static_cast<int>(s + 1));
      SEXP first = ielem(VECTOR_ELT(rstruc, s), 0);
      const std::string what = fmt("'size' of residual section %s", sec.c_str());
      const int size = as_int(elem(first, "size"), what);
      if (size == NA_INTEGER || size < 0) throw Error(fmt("%s must be a count.", what.c_str()));
      if (size < 2)
        throw Error(fmt("Variance structure does not match data: residual section %s holds %d design rows; a "
                        "residual variance needs at least 2.",
                        sec.c_str(), size));
      total += size;
    }
    const long long rows = static_cast<long long>(m.ntrt) * m.nrow;
    if (total != rows)
      throw Error(fmt("Variance structure does not match data: the residual sections ('size') hold %lld design "
                      "rows, but the data give %lld (%d records, %d traits).",
                      total, rows, m.nrow, m.ntrt));
    if (total > 2000000000LL) throw Error("The residual sections hold too many design rows.");
    m.N_yxz = static_cast<int>(total);
  }

  // Step 6: the response factor's data column.
  if (m.nfact > 0 && (m.inter_of(1, 3) < 0 || m.inter_of(1, 3) >= m.lbin))
    throw Error(fmt("The third inter value of factor 1 (the response's data column, counted from 0) is %d; the "
                    "data have %d columns.",
                    m.inter_of(1, 3), m.lbin));
  m.nycol = m.nfact > 0 ? m.inter_of(1, 3) + 1 : 1;
  m.nyfac = 1;
  m.plusnn.assign(nf, 0);
  for (int k = 0; k < data.nlhm() && k < m.nfact; ++k) m.plusnn[static_cast<size_t>(k)] = k + 1;

  // Step 7: data summary, four reals per column.
  const int nc = m.lbin;
  const double dpmv = data.mv_ind();
  m.summary.assign(4 * static_cast<size_t>(nc), 0.0);
  for (int c = 0; c < nc; ++c) {
    m.summary[4 * c] = 1e37;
    m.summary[4 * c + 2] = -1e37;
  }
  // The columns that the model's factors read as values: a value there is a
  // finite number or missing (NA), else the design would carry it into the
  // equations. The responses are checked with the traits when the workspace
  // is laid out.
  const std::vector<int> reader = value_readers(m, data.nlhm());
  std::vector<double> rec(static_cast<size_t>(nc));
  for (int i = 0; i < m.nrow; ++i) {
    data.record_into(i, rec.data());
    for (int c = 0; c < nc; ++c) {
      const double v = rec[static_cast<size_t>(c)];
      if (v == dpmv) continue;
      if (!std::isfinite(v) && reader[static_cast<size_t>(c)] > 0)
        throw Error(fmt("Data column %d (%s), which the factor %s reads, is %s in record %d; a value is a finite "
                        "number or NA.",
                        c + 1, m.variate_names[static_cast<size_t>(c)].c_str(),
                        m.facnam[static_cast<size_t>(reader[static_cast<size_t>(c)] - 1)].c_str(),
                        std::isnan(v) ? "NaN" : (v > 0 ? "Inf" : "-Inf"), i + 1));
      if (std::isnan(v)) continue;
      double* s = &m.summary[4 * static_cast<size_t>(c)];
      if (v < s[0]) s[0] = v;
      s[1] += v;
      if (v > s[2]) s[2] = v;
      s[3] += 1.0;
    }
  }
  for (int c = 0; c < nc; ++c) {
    double* s = &m.summary[4 * static_cast<size_t>(c)];
    s[1] = s[3] > 0 ? s[1] / s[3] : dpmv;
  }

  // Step 8: equation map, hidden terms first; the first entry of a name stays.
  m.equations.clear();
  SEXP eqs = elem(description, "equations");
  if (!Rf_isNull(eqs)) {
    if (TYPEOF(eqs) != VECSXP) throw Error("The element 'equations' of the model description must be a list.");
    SEXP hidden = elem(eqs, "hidden");
    if (TYPEOF(hidden) == VECSXP)
      for (R_xlen_t k = 0; k < XLENGTH(hidden); ++k) add_equations(m, VECTOR_ELT(hidden, k), "hidden");
    add_equations(m, elem(eqs, "fixed"), "fixed");
    add_equations(m, elem(eqs, "random"), "random");
    add_equations(m, elem(eqs, "sparse"), "sparse");
  }

  // Step 9: dense summary.
  m.dense_summary[0] = m.dense_summary[1] = 0;
  SEXP dense = elem(eqs, "dense");
  SEXP ddim = Rf_isNull(dense) ? R_NilValue : Rf_getAttrib(dense, R_DimSymbol);
  if (TYPEOF(ddim) == INTSXP && XLENGTH(ddim) == 2 && INTEGER(ddim)[0] >= 1 && INTEGER(ddim)[1] >= 2) {
    const int nr = INTEGER(ddim)[0];
    const std::vector<int> v = as_ints(dense, "equations 'dense'");
    long long sum = 0;
    for (int r = 0; r < nr; ++r)
      if (v[static_cast<size_t>(nr + r)] != NA_INTEGER) sum += v[static_cast<size_t>(nr + r)];
    m.dense_summary[0] = nr;
    m.dense_summary[1] = static_cast<int>(std::min<long long>(sum, 2000000000LL));
  }

  // Step 10: up to three (factor, level cap) pairs of equations eliminated last.
  m.last.assign(6, 0);
  SEXP last = elem(description, "last");
  if (!Rf_isNull(last) && XLENGTH(last) > 0) {
    const std::vector<std::string> ln = names_of(last);
    const R_xlen_t n = XLENGTH(last);
    if (static_cast<R_xlen_t>(ln.size()) != n) throw Error("The components of last must be named by factor.");
    if (n > 3) throw Error("The list last may name at most 3 factors.");
    for (R_xlen_t k = 0; k < n; ++k) {
      int pos = 0;
      for (int f = 0; f < m.nfact && pos == 0; ++f)
        if (m.facnam[static_cast<size_t>(f)] == ln[static_cast<size_t>(k)]) pos = f + 1;
      if (pos == 0)
        throw Error(fmt("Component %s of last not found in factor names.", ln[static_cast<size_t>(k)].c_str()));
      SEXP v = TYPEOF(last) == VECSXP ? VECTOR_ELT(last, k) : R_NilValue;
      int cap;
      if (TYPEOF(last) == VECSXP) {
        cap = as_int(v, "a component of last");
      } else {
        cap = as_ints(last, "last")[static_cast<size_t>(k)];
      }
      if (cap == NA_INTEGER || cap < 0) throw Error("The level counts of last must be counts.");
      m.last[2 * static_cast<size_t>(k)] = pos;
      m.last[2 * static_cast<size_t>(k) + 1] = cap;
    }
  }
}

void glmStruc(MODEL& model, const DATA& data) {
  const std::vector<int> fam = data.family();
  const std::vector<int> lnk = data.link();
  const std::vector<double> disp = data.ovdisp();
  const std::vector<double> phi = data.glm_phi();
  model.distbn = fam.empty() ? 1 : fam[0];
  model.link = lnk.empty() ? 0 : lnk[0];
  model.dispersion = disp.empty() ? NA_REAL : disp[0];
  model.dispersion_used = R_IsNA(model.dispersion) ? 0.0 : model.dispersion;
  model.phi = phi.empty() ? 0.0 : phi[0];
  model.threshold_flag = model.distbn == 9 ? 2 : 1;
  model.weights_col = data.weights();
  model.offset_col = data.offset();
  model.thrlevels = data.thresholds();
  model.glm_work = 0;
  model.neq_glm = model.neq;
}

std::string pack_facnam(const std::vector<std::string>& names, int width, int index) {
  const size_t w = width > 0 ? static_cast<size_t>(width) : 0;
  // A name longer than its field is cut to the field.
  auto put = [&](std::string& out, size_t at, const std::string& n) { out.replace(at, std::min(n.size(), w), n, 0, w); };
  if (index < 0) {
    std::string out(names.size() * w + 1, ' ');
    for (size_t k = 0; k < names.size(); ++k) put(out, k * w, names[k]);
    return out;
  }
  std::string out(w + 1, ' ');
  put(out, 0, names.at(static_cast<size_t>(index)));
  return out;
}

void print_model(const MODEL& m) {
  Rprintf("INTER++++++++++++++++++++\n");
  Rprintf("%5s %5s %5s %5s %5s %5s\n", "ntrt", "nycol", "nyfac", "keep", "distbn", "link");
  Rprintf("%5d %5d %5d %5d %5d %5d\n", m.ntrt, m.nycol, m.nyfac, m.keep, m.distbn, m.link);
  Rprintf("thrlevels: %d\n", m.thrlevels);
  Rprintf("plusnn:");
  for (int v : m.plusnn) Rprintf("%5d", v);
  Rprintf("\n");
  Rprintf("%5s %5s %5s %5s %5s %5s\n", "lbin", "nfact", "nfactp", "neq", "neqd", "N_yxz");
  Rprintf("%5d %5d %5d %5d %5d %5d\n", m.lbin, m.nfact, m.nfactp, m.neq, m.neqd, m.N_yxz);
  Rprintf("\n");
  Rprintf("%50s %5s %5s\n", "inter[1:4]", "flev", "nlev");
  for (int f = 1; f <= m.nfact; ++f) {
    Rprintf("%3d %35s", f, m.facnam[static_cast<size_t>(f - 1)].c_str());
    for (int k = 1; k <= 4; ++k) Rprintf("%5d", m.inter_of(f, k));
    Rprintf(" %5d %5d\n", m.flev[static_cast<size_t>(f - 1)], m.nlev[static_cast<size_t>(f - 1)]);
  }
  Rprintf("\n");
  Rprintf("%5s %5s %5s\n", "neword", "submds", "faconst");
  for (int j = 0; j < m.nfactp; ++j)
    Rprintf("%5d %5d %8.2f\n", m.neword[static_cast<size_t>(j)], m.submds[static_cast<size_t>(j)],
            m.faconst[static_cast<size_t>(m.neword[static_cast<size_t>(j)] - 1)]);
  Rprintf("\n");
  Rprintf("Eqhigh:\n");
  for (int k = 0; k < 3; ++k) Rprintf(" %d", m.last[2 * static_cast<size_t>(k)]);
  Rprintf("\n");
  for (int k = 0; k < 3; ++k) Rprintf(" %d", m.last[2 * static_cast<size_t>(k) + 1]);
  Rprintf("\n\n");
  Rprintf("Data summary (min, mean, max, nnmiss):\n");
  for (int c = 0; c < m.lbin; ++c) {
    const char* name = static_cast<size_t>(c) < m.variate_names.size() ? m.variate_names[static_cast<size_t>(c)].c_str() : "";
    Rprintf("%20s", name);
    for (int k = 0; k < 4; ++k) Rprintf("%8.2f", m.summary[4 * static_cast<size_t>(c) + static_cast<size_t>(k)]);
    Rprintf("\n");
  }
}

void chkNeq(const MODEL& m, const VSTRUCT&) {
  long long E = 0, T = 0, S = 0, F = 0;
  int NF = 0, NO = 0;
  for (int j = 0; j < m.nfactp; ++j) {
    const int size = m.term_sizes[static_cast<size_t>(j)];
    const bool fixed = m.submds[static_cast<size_t>(j)] <= m.submod;
    if (fixed) E += size;
    T += size;
    if (T < m.neqd) {
      S += size;
      if (fixed) {
        F += size;
        ++NF;
      } else {
        ++NO;
      }
    }
  }
  Rprintf("Forming %d equations (%d) with %d dense (%d) (%d fixed terms, %d hidden, %d random).\n",
          static_cast<int>(E), static_cast<int>(T), static_cast<int>(F + m.dense_summary[1]), static_cast<int>(S), NF,
          NO, m.dense_summary[0]);
}

}  // namespace velmor
