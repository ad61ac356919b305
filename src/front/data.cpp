// The data object of a fit: the frame's columns and attributes referred to
// in place, the records read from them on demand (also for the core through
// rstore_), and the restoring of missing values.
// Routines: DATA::init, check_glm_bounds, clear, ntrt, y_keep, is_glm, which, record_into, record, ijbv, Subset_lvls,
// Contr_vec, dump; restoreMV, rstore_.
#include "front/data.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "front/members.h"

namespace velmor {

DATA rdata;

namespace {
SEXP need_attr(SEXP df, const char* name) {
  SEXP a = attr(df, name);
  if (Rf_isNull(a)) throw Error(fmt("The data frame has no attribute '%s'.", name));
  return a;
}
std::string attr_name(const char* name) { return fmt("attribute '%s' of the data frame", name); }

// Integers of an R integer vector referred to in place.
const int* int_data(SEXP x, const char* name, R_xlen_t* len) {
  if (TYPEOF(x) != INTSXP) throw Error(fmt("%s must be an integer vector.", attr_name(name).c_str()));
  *len = XLENGTH(x);
  return INTEGER(x);
}
}  // namespace

void DATA::init(SEXP df) {
  // Nothing of an earlier fit survives, even when this one fails half way.
  *this = DATA();
  if (TYPEOF(df) != VECSXP || !is_df(df)) throw Error("The data must be a data frame.");
  df_ = df;

  SEXP names = Rf_getAttrib(df, R_NamesSymbol);
  if (TYPEOF(names) != STRSXP || XLENGTH(names) != XLENGTH(df))
    throw Error("The columns of the data frame must be named.");
  names_ = as_texts(names, "the data frame's names");
  // Compact row names are expanded by R: an allocation.
  SEXP rn = rcall([&] { return Rf_getAttrib(df, R_RowNamesSymbol); });
  const R_xlen_t nrec = Rf_isNull(rn) ? 0 : XLENGTH(rn);
  if (nrec < 1) throw Error("The data frame has no records.");
  if (nrec > 2147483647 || XLENGTH(df) > 2147483647) throw Error("The data frame is too large.");
  extent_[0] = static_cast<int>(nrec);
  extent_[1] = static_cast<int>(XLENGTH(df));

  // Columns: integer (factors included) or real, each one value per record.
  icol_.assign(static_cast<size_t>(extent_[1]), nullptr);
  rcol_.assign(static_cast<size_t>(extent_[1]), nullptr);
  for (int j = 0; j < extent_[1]; ++j) {
    SEXP col = VECTOR_ELT(df, j);
    if (TYPEOF(col) == INTSXP)
      icol_[j] = INTEGER(col);
    else if (TYPEOF(col) == REALSXP)
      rcol_[j] = REAL(col);
    else
      throw Error(fmt("Data column %d (%s) is neither INT nor REAL; coerce to factor?\n", j + 1,
                      names_[static_cast<size_t>(j)].c_str()));
    if (XLENGTH(col) != nrec)
      throw Error(fmt("Data column %d (%s) does not have one value per record.", j + 1,
                      names_[static_cast<size_t>(j)].c_str()));
  }

  // A factor's codes number its levels; the design reads them as levels, so
  // a code outside 1 to the number of levels would silently drop or move
  // the record. NA stays a missing value.
  levels_.assign(static_cast<size_t>(extent_[1]), -1);
  for (int j = 0; j < extent_[1]; ++j) {
    SEXP col = VECTOR_ELT(df, j);
    if (icol_[j] == nullptr || !Rf_isFactor(col)) continue;
    SEXP lv = Rf_getAttrib(col, R_LevelsSymbol);
    const R_xlen_t nl = TYPEOF(lv) == STRSXP ? XLENGTH(lv) : 0;
    levels_[static_cast<size_t>(j)] = static_cast<int>(std::min<R_xlen_t>(nl, 2147483647));
    for (R_xlen_t i = 0; i < nrec; ++i) {
      const int v = icol_[j][i];
      if (v != NA_INTEGER && (v < 1 || v > nl))
        throw Error(fmt("Data column %d (%s) is a factor of %d levels but holds the code %d in record %d.", j + 1,
                        names_[static_cast<size_t>(j)].c_str(), levels_[static_cast<size_t>(j)], v,
                        static_cast<int>(i + 1)));
    }
  }

  SEXP traits = need_attr(df, "traits");
  if (TYPEOF(traits) != VECSXP) throw Error("attribute 'traits' of the data frame must be a list.");
  lhs_ = as_texts(elem(traits, "lhs"), "element 'lhs' of attribute 'traits'");
  family_names_ = as_texts(elem(traits, "family"), "element 'family' of attribute 'traits'");
  mvmethod_ = as_text(elem(traits, "mvar.method"), "element 'mvar.method' of attribute 'traits'");
  if (lhs_.empty()) throw Error("element 'lhs' of attribute 'traits' names no response.");

  Response_col_ = as_int(need_attr(df, "Response.col"), attr_name("Response.col"));
  Offset_col_ = as_int(need_attr(df, "Offset.col"), attr_name("Offset.col"));
  if (Offset_col_ == NA_INTEGER) Offset_col_ = 0;
  Weights_col_ = as_int(need_attr(df, "Weights.col"), attr_name("Weights.col"));
  if (Weights_col_ == NA_INTEGER) Weights_col_ = 0;
  for (int c : {Response_col_, Offset_col_, Weights_col_})
    if (c == NA_INTEGER || c < 0 || c > extent_[1])
      throw Error("A response, offset or weights column of the data frame is not a column number.");

  SEXP fam = need_attr(df, "family");
  if (TYPEOF(fam) != VECSXP || XLENGTH(fam) < 1)
    throw Error("attribute 'family' of the data frame must be a non-empty list.");
  for (R_xlen_t t = 0; t < XLENGTH(fam); ++t) {
    SEXP f = VECTOR_ELT(fam, t);
    if (TYPEOF(f) != VECSXP) throw Error("each element of attribute 'family' must be a list.");
    family_.push_back(as_int(elem(f, "id"), "family element 'id'"));
    link_.push_back(as_int(elem(f, "link"), "family element 'link'"));
    dispersion_.push_back(as_real(elem(f, "dispersion"), "family element 'dispersion'"));
    phi_.push_back(as_real(elem(f, "phi"), "family element 'phi'"));
  }
  // The engine's families; a code without one would fit with no weights.
  for (const std::string& name : family_names_)
    if (name == "inverse.gaussian")
      throw Error("The inverse Gaussian family is not available: the library has no family code for it.");
  for (int id : family_)
    if (!(id >= 1 && id <= 5) && id != 9)
      throw Error(fmt("Family code %d is not a family of the library (1 normal, 2 binomial, 3 Poisson, 4 Gamma, "
                      "5 negative binomial, 9 cumulative multinomial).",
                      id));

  thrlevels_ = as_int(elem(traits, "thrlevels"), "element 'thrlevels' of attribute 'traits'");
  if (thrlevels_ == NA_INTEGER) throw Error("element 'thrlevels' of attribute 'traits' is NA.");
  // The cumulative multinomial takes its weights as a tridiagonal block over
  // the design rows of a record, one row per threshold; with one row per
  // record the residual could not read them.
  if (!family_.empty() && family_[0] == 9) {
    if (thrlevels_ < 2)
      throw Error(fmt("The cumulative multinomial family needs at least 2 thresholds (3 ordered categories), but "
                      "element 'thrlevels' of attribute 'traits' is %d; fit two categories with the binomial family.",
                      thrlevels_));
    if (mvmethod_ != "ASMN")
      throw Error("The cumulative multinomial family takes one design row per record and threshold: element "
                  "'mvar.method' of attribute 'traits' must be \"ASMN\".");
  }

  check_glm_bounds();

  SEXP env = attr(df, "points.env");
  if (!Rf_isNull(env)) {
    if (!Rf_isEnvironment(env)) throw Error("attribute 'points.env' of the data frame must be an environment.");
    SEXP pts = rcall([&] { return Rf_findVarInFrame(env, Rf_install("points")); });
    SEXP ibv = rcall([&] { return Rf_findVarInFrame(env, Rf_install("IBV")); });
    SEXP jbv = rcall([&] { return Rf_findVarInFrame(env, Rf_install("JBV")); });
    if (TYPEOF(pts) != REALSXP || TYPEOF(ibv) != INTSXP || TYPEOF(jbv) != INTSXP)
      throw Error("'points.env' must hold a real vector 'points' and integer vectors 'IBV' and 'JBV'.");
    points_ = REAL(pts);
    npoints_ = static_cast<int>(std::min<R_xlen_t>(XLENGTH(pts), 2147483647));
    IBV_ = INTEGER(ibv);
    JBV_ = INTEGER(jbv);
    nIBV_ = static_cast<int>(std::min<R_xlen_t>(XLENGTH(ibv) / 4, 2147483647));
    nJBV_ = static_cast<int>(std::min<R_xlen_t>(XLENGTH(jbv) / 4, 2147483647));
  }

  dpmv_ = as_real(need_attr(df, "dpmv"), attr_name("dpmv"));

  R_xlen_t nkeep = 0, nrkeep = 0;
  keep_ = int_data(need_attr(df, "keep"), "keep", &nkeep);
  rkeep_ = int_data(need_attr(df, "rkeep"), "rkeep", &nrkeep);
  if (nkeep < nrec || nkeep > 2147483647)
    throw Error("attribute 'keep' of the data frame must have a value for every record of the full data.");
  lenKeep_ = static_cast<int>(nkeep);
  if (nrkeep != nrec) throw Error("attribute 'rkeep' of the data frame must have one value per record.");
  // rkeep rises through the full-data records; restoreMV relies on it.
  for (R_xlen_t i = 0; i < nrkeep; ++i) {
    const int r = rkeep_[i];
    if (r == NA_INTEGER || r < 1 || r > lenKeep_ || (i > 0 && r <= rkeep_[i - 1]))
      throw Error("attribute 'rkeep' of the data frame must hold rising record numbers of the full data.");
  }

  mvUnits_ = as_ints(need_attr(df, "mvUnits"), attr_name("mvUnits"));
  if (mvUnits_.empty()) throw Error("attribute 'mvUnits' of the data frame is empty.");
  for (int& u : mvUnits_) {
    if (u == NA_INTEGER) throw Error("attribute 'mvUnits' of the data frame holds NA.");
    u -= 1;
  }
  if (mvUnits_[0] >= 0)
    for (int u : mvUnits_)
      if (u < 0 || u >= lenKeep_)
        throw Error("attribute 'mvUnits' of the data frame names a record outside the full data.");
}

// A binomial or Poisson response at one bound in every record (0, or a
// binomial response at its total) leaves the linear predictor without a
// finite estimate: the GLM iteration would only drive the working weights to
// zero and end in a fault that does not say why. Stopped here, naming the
// response. Only the first trait is fitted as non-normal; a record takes part
// as in the GLM step: its response present and, with a column of binomial
// totals or Poisson weights, its total positive.
void DATA::check_glm_bounds() const {
  if (family_.empty() || (family_[0] != 2 && family_[0] != 3)) return;
  const int c = Response_col_ - 1;
  if (c < 0 || c >= extent_[1]) return;
  const bool binomial = family_[0] == 2;
  auto value = [&](int j, R_xlen_t i, bool& missing) {
    double v;
    if (icol_[j] != nullptr) {
      missing = icol_[j][i] == NA_INTEGER;
      v = static_cast<double>(icol_[j][i]);
    } else {
      v = rcol_[j][i];
      missing = std::isnan(v);
    }
    return v;
  };
  long long n = 0, zero = 0, one = 0, at_total = 0;
  bool counts = false;
  for (R_xlen_t i = 0; i < extent_[0]; ++i) {
    bool missing = false;
    const double y = value(c, i, missing);
    if (missing) continue;
    double N = 1.0;
    if (Weights_col_ > 0) {
      bool none = false;
      N = value(Weights_col_ - 1, i, none);
      if (none || !(N > 0)) continue;
    }
    ++n;
    if (y == 0) ++zero;
    if (y == 1) ++one;
    if (y == N) ++at_total;
    if (y > 1) counts = true;
  }
  if (n == 0) return;
  const char* name = Response_col_ <= static_cast<int>(names_.size()) ? names_[static_cast<size_t>(c)].c_str() : "";
  if (zero == n)
    throw Error(fmt("The %s response %s is 0 in every record: the model has no finite estimates.",
                    binomial ? "binomial" : "Poisson", name));
  // Binomial responses are proportions unless one is above 1 (counts).
  if (binomial && (counts ? at_total : one) == n)
    throw Error(fmt("The binomial response %s is at its total in every record: the model has no finite estimates.",
                    name));
}

void DATA::clear() {
  extent_[0] = extent_[1] = 0;
  names_.clear();
  lhs_.clear();
  family_names_.clear();
}

int DATA::ntrt() const {
  int n = (!family_.empty() && family_[0] == 9) ? thrlevels_ : nlhm();
  return n < 1 ? 1 : n;
}

int DATA::y_keep() const {
  if (mvmethod_ == "ISMV") return nlhm();
  if (mvmethod_ == "ASMN") return thrlevels_;
  return 1;
}

bool DATA::is_glm() const {
  for (int f : family_)
    if (f > 1) return true;
  return false;
}

int DATA::which(const std::string& name) const {
  for (size_t j = 0; j < names_.size(); ++j)
    if (names_[j] == name) return static_cast<int>(j);
  throw Error(fmt("Internal error: %s not found in data\n", name.c_str()));
}

void DATA::record_into(int i, double* dest) const {
  if (i < 0 || i >= extent_[0]) throw Error(fmt("Data record %d does not exist.", i + 1));
  for (int j = 0; j < extent_[1]; ++j) {
    if (icol_[j] != nullptr) {
      const int v = icol_[j][i];
      dest[j] = v == NA_INTEGER ? dpmv_ : static_cast<double>(v);
    } else {
      const double v = rcol_[j][i];
      dest[j] = R_IsNA(v) ? dpmv_ : v;
    }
  }
}

std::vector<double> DATA::record(int i) const {
  std::vector<double> out(static_cast<size_t>(extent_[1]));
  record_into(i, out.data());
  return out;
}

int DATA::ijbv(const int** ibv, int* nibv, const int** jbv, int* njbv) const {
  *ibv = IBV_;
  *nibv = nIBV_;
  *jbv = JBV_;
  *njbv = nJBV_;
  return nJBV_;
}

const int* DATA::Subset_lvls(const char* name, int pos, int* len) const {
  SEXP e = ielem(attr(df_, name), pos);
  SEXP lv = attr(elem(e, "Lvls"), "ilevels");
  if (TYPEOF(lv) != INTSXP) throw Error(fmt("Levels of element %d of attribute '%s' are missing.", pos + 1, name));
  *len = static_cast<int>(XLENGTH(lv));
  return INTEGER(lv);
}

const int* DATA::Contr_vec(int pos, int* len) const {
  SEXP e = ielem(attr(df_, "Contr"), pos);
  if (TYPEOF(e) != INTSXP) throw Error(fmt("Element %d of attribute 'Contr' must be an integer vector.", pos + 1));
  *len = static_cast<int>(XLENGTH(e));
  return INTEGER(e);
}

void DATA::dump() const {
  Rprintf("RAWDATA\n");
  Rprintf("Extent: %d rows x %d columns\n", extent_[0], extent_[1]);
  Rprintf("Names:");
  for (const auto& n : names_) Rprintf(" %s", n.c_str());
  Rprintf("\n");
  Rprintf("Response column: %d\n", Response_col_);
  Rprintf("Offset column: %d\n", Offset_col_);
  Rprintf("Weights column: %d\n", Weights_col_);
  std::vector<double> rec(static_cast<size_t>(extent_[1]));
  for (int i = 0; i < extent_[0]; ++i) {
    record_into(i, rec.data());
    for (double v : rec) Rprintf(" %f", v);
    Rprintf("\n");
  }
}

void restoreMV(const DATA& data, double* values, int ncol) {
  const int nrow = data.nrow();
  const long len = data.lenKeep();
  if (nrow < len && ncol > 0) {
    for (int c = ncol - 1; c >= 0; --c) {
      double* col = values + static_cast<long>(c) * len;
      for (int i = nrow - 1; i >= 0; --i) col[data.recKeep(i)] = col[i];
    }
    for (int c = 0; c < ncol; ++c)
      for (long j = 0; j < len; ++j)
        if (!data.is_keep(static_cast<int>(j))) values[static_cast<long>(c) * len + j] = NA_REAL;
  }
  const std::vector<int> mv = data.mvrec();
  if (!mv.empty() && mv[0] >= 0)
    for (int u : mv)
      for (int c = 0; c < ncol; ++c) values[static_cast<long>(c) * len + u] = NA_REAL;
}

}  // namespace velmor

extern "C" void rstore_(double*, int*, double* dest, int* k) {
  // Records are checked when the fit reads them; the core only asks for
  // records it has counted, so a bad number here is a fault of the core.
  const int r = (*k < 0 ? -*k : *k) - 1;
  if (r < 0 || r >= velmor::rdata.nrow()) return;
  velmor::rdata.record_into(r, dest);
}
