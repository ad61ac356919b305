// Known structures of a fit: the record weights, the known relationship
// matrices (inverted here when given as they are), the places of the
// user-defined structures, the coordinates of spatial structures and a
// nested residual structure, each as a Locainv entry with its numbers in the
// real and integer stores; also the marker-effect request and the dumps of
// the stores.
// Routines: knownStruc, mefOptions, zero_rows, uniq_count, uniq_copy, mat_sum, print_ainv,
// print_llainv.
#include "front/knownStruc.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>

#include "core/base/packed_index.h"
#include "core/linalg/dense_kernels.h"
#include "core/varstruct/relationship_inverse.h"
#include "front/members.h"
#include "front/options.h"
#include "front/varStruc.h"

namespace velmor {

namespace {

using i64 = std::int64_t;

// Diagonal value that marks an empty row for the inversion.
constexpr double kEmptyRow = -1e-37;
// Positions and counts in Locainv and in the stores are 32-bit.
constexpr i64 kMaxPlace = INT_MAX - 8;

// Reads the first string only. A non-character value, a zero-length vector and NA all come back as
// an empty string, so callers have a single test for "not given".
std::string text_or_empty(SEXP x) {
  if (TYPEOF(x) != STRSXP || XLENGTH(x) < 1 || STRING_ELT(x, 0) == NA_STRING) return std::string();
  return R_CHAR(STRING_ELT(x, 0));
}

// A list without names, an NA name and a position past the end of the names all give an empty
// string, which callers treat as unnamed.
std::string name_at(SEXP list, R_xlen_t k) {
  SEXP nm = Rf_getAttrib(list, R_NamesSymbol);
  if (TYPEOF(nm) != STRSXP || k >= XLENGTH(nm) || STRING_ELT(nm, k) == NA_STRING) return std::string();
  return R_CHAR(STRING_ELT(nm, k));
}

// NULL and atomic vectors count as length 0, so a loop over an absent list runs no turns and needs
// no test of its own.
R_xlen_t list_length(SEXP x) { return TYPEOF(x) == VECSXP ? XLENGTH(x) : 0; }

// Logical vectors do not pass. num_at depends on this test: whatever is not REALSXP it reads
// through INTEGER.
bool is_numeric(SEXP x) { return TYPEOF(x) == REALSXP || TYPEOF(x) == INTSXP; }

// Element k of a numeric R vector; NA becomes NaN.
double num_at(SEXP x, i64 k) {
  // No bounds or type test here: the caller has passed x through is_numeric and keeps k below its
  // length.
  if (TYPEOF(x) == REALSXP) return REAL(x)[k];
  const int v = INTEGER(x)[k];
  return v == NA_INTEGER ? NAN : static_cast<double>(v);
}

// Dimensions of a matrix; false when x has no two-dimensional dim.
bool matrix_dims(SEXP x, i64& nr, i64& nc) {
  // On false, nr and nc stay as they were; callers that ignore the result start both at 0 and so
  // see a matrix of no rows.
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2) return false;
  nr = INTEGER(dim)[0];
  nc = INTEGER(dim)[1];
  return true;
}

// Guards each narrowing from 64 to 32 bits. The limit lies a little under INT_MAX, and a negative
// value is refused as well, so a wrapped sum cannot slip into an entry.
int to_int32(i64 v, const char* what) {
  if (v < 0 || v > kMaxPlace) throw Error(fmt("The %s of the known structures is too large.", what));
  return static_cast<int>(v);
}

// The stores as they are built. r and i are the last places in use of the
// real and of the integer store (place 1 of the real store stays 0).
struct Builder {
  // The steps share this one object: each writes behind r and i and then moves them on, so the
  // next step finds the free places without knowing what was stored before.
  FIXED& fx;
  i64 r = 1;
  i64 i = 0;

  // Brings the stores in line with r = 1 and i = 0: one real place holding zero and no integer
  // places.
  explicit Builder(FIXED& f) : fx(f) {
    fx.rstore.assign(1, 0.0);
    fx.istore.clear();
  }

  // Makes the places up to p of each store usable; new places are zero.
  void need_real(i64 p) {
    // Growing the store does not move r; the step advances r itself once its values are in. A
    // resize may move the memory, so references and pointers from A must be taken after this call.
    if (p > kMaxPlace) throw Error("The real store of the known structures is too large.");
    if (static_cast<i64>(fx.rstore.size()) < p) fx.rstore.resize(static_cast<size_t>(p), 0.0);
  }
  void need_int(i64 p) {
    if (p > kMaxPlace) throw Error("The integer store of the known structures is too large.");
    if (static_cast<i64>(fx.istore.size()) < p) fx.istore.resize(static_cast<size_t>(p), 0);
  }
  // Places count from 1 while the vector counts from 0, hence p - 1. There is no range test:
  // need_real or need_int must have covered p first.
  double& A(i64 p) { return fx.rstore[static_cast<size_t>(p - 1)]; }
  int& L(i64 p) { return fx.istore[static_cast<size_t>(p - 1)]; }

  // Appends an entry; returns its zero-based number.
  int add(i64 size, int type, i64 rstart, i64 istart, i64 fifth, const std::string& source,
          const std::string& term) {
    // Locainv grows by five words and the two name lists by one, so entry e lies at words 5e to 5e
    // + 4 and at index e of sources and terms. The word order is size, type, first real place,
    // first integer place, fifth word; print_ainv and the reuse of a repeated matrix rely on it.
    fx.Locainv.push_back(to_int32(size, "size of an entry"));
    fx.Locainv.push_back(type);
    fx.Locainv.push_back(to_int32(rstart, "real store"));
    fx.Locainv.push_back(to_int32(istart, "integer store"));
    fx.Locainv.push_back(to_int32(fifth, "integer store"));
    fx.sources.push_back(source);
    fx.terms.push_back(term);
    return fx.Nainv++;
  }
};

// Per-record values repeated for each design row of the record: the
// residual sections hold T design rows, reps per record.
int design_rows_per_record(const DATA& data, i64 T, const char* what) {
  // Gives T / n: 300 design rows for 100 records give 3 values per record, while 250 rows leave a
  // remainder and throw.
  const i64 n = data.nrow();
  if (T < 1 || T % n != 0)
    throw Error(fmt("The residual sections hold %d design rows, which the %d records of the %s do not fill.",
                    static_cast<int>(T), static_cast<int>(n), what));
  return static_cast<int>(T / n);
}

// ---- Step 1: weights of a normal model ----------------------------------

void weights(Builder& b, const MODEL& model, const DATA& data, SEXP rstruc) {
  // A weight column of 0 or less means no weights; otherwise it counts from 1, hence the col =
  // weights() - 1 below. GLM data are left to glm_weights.
  if (data.weights() <= 0 || data.is_glm()) return;
  const i64 T = model.N_yxz;
  const int col = data.weights() - 1;
  // A multi-trait record has one design row per trait, and its single weight is repeated for each
  // of them. With 50 records and 2 traits the sections must hold 100 design rows.
  const int reps = data.ismv() && data.ntrt() > 1 ? data.ntrt() : 1;
  if (static_cast<i64>(data.nrow()) * reps != T)
    throw Error(fmt("The weights give %d values for the %d design rows of the residual sections.",
                    data.nrow() * reps, static_cast<int>(T)));
  // The weights fill places 2 to T + 1, behind the reserved zero in place 1.
  b.need_real(1 + T);
  std::vector<double> rec(static_cast<size_t>(data.ncol()));
  i64 p = 2;
  for (int k = 0; k < data.nrow(); ++k) {
    data.record_into(k, rec.data());
    for (int t = 0; t < reps; ++t) b.A(p++) = rec[static_cast<size_t>(col)];
  }
  // The literal start 2 holds because this step runs before the others, while r is still 1. The
  // same places are read again below for the section copies.
  b.add(T, kDiagonal, 2, 0, 0, "weights", "weights");
  // The base is the place just before the first weight, so the weight of design row k, counted
  // from 1, lies at base + k. glm_weights keeps the same convention.
  b.fx.weights_base = 1;
  b.r = T + 1;

  // Sections weighted one by one: the first section has a single component
  // and there are several sections.
  const R_xlen_t nsect = list_length(rstruc);
  // The first element of a section is not a component (residual_coordinates starts at 1 too), so a
  // length of 2 means a single component.
  if (nsect < 2 || list_length(VECTOR_ELT(rstruc, 0)) != 2) return;
  const std::vector<int> sizes = sectionSize(rstruc);
  i64 offset = 0;  // first value of the section among the weights
  for (R_xlen_t s = 0; s < nsect && s < static_cast<R_xlen_t>(sizes.size()); ++s) {
    const i64 size = sizes[static_cast<size_t>(s)];
    // Tested before copying, since the copy below reads places 2 + offset to 1 + offset + size and
    // must stay inside the T weights.
    if (size < 0 || offset + size > T)
      throw Error(fmt("The residual sections hold more design rows than the %d weights.", static_cast<int>(T)));
    // Sections for which is_simple gives 0 get an entry with their own copy of the weights; the
    // others are passed over but still move the offset.
    if (is_simple(VECTOR_ELT(rstruc, s)) == 0) {
      // Place r + 1 is left zero in front of the copy. With T = 10, r is 11; a section of 4 rows
      // then takes places 13 to 16, and r becomes 11 + 4 + 1 = 16.
      const i64 start = b.r + 2;
      b.need_real(b.r + 1 + size);
      for (i64 k = 0; k < size; ++k) b.A(start + k) = b.A(2 + offset + k);
      b.add(size, kDiagonal, start, 0, 0, "weights", name_at(rstruc, s));
      b.r += size + 1;
    }
    // Moved for skipped sections too, as the weights of the sections lie one after the other in
    // section order.
    offset += size;
  }
}

// ---- Step 2: the GLM weight store ----------------------------------------

void glm_weights(Builder& b, const MODEL& model, const DATA& data, SEXP df) {
  // Collects the GLM traits first, because their number decides how many reals are needed; the
  // values are written in a second pass over the records.
  SEXP fam = attr(df, "family");
  std::vector<int> cols;  // data column of the totals of each GLM trait, -1 all 1
  std::vector<std::string> total_names;
  std::vector<char> normal;  // per trait of the family list: normal with identity link
  int first_family = 0;
  for (R_xlen_t t = 0; t < list_length(fam); ++t) {
    SEXP f = VECTOR_ELT(fam, t);
    const int id = as_int(elem(f, "id"), "family element 'id'");
    const int link = as_int(elem(f, "link"), "family element 'link'");
    // Both codes must be at most 1 for a trait to count as normal; an id of 1 with a link of 2
    // makes it a GLM trait.
    normal.push_back(!(id > 1 || link > 1));
    // A normal trait adds nothing to cols, so cols and total_names are indexed by GLM trait,
    // whereas normal is indexed by trait.
    if (normal.back()) continue;
    if (cols.empty()) first_family = id;
    const std::string total = text_or_empty(elem(f, "total"));
    if (total.empty()) {
      cols.push_back(-1);
      total_names.push_back("NULL");
    } else {
      cols.push_back(data.which(total));
      total_names.push_back(total);
    }
  }
  // With normal traits alone, nothing is stored and weights_base keeps what weights() may have
  // set.
  if (cols.empty()) return;

  const i64 T = model.N_yxz;
  const int reps = design_rows_per_record(data, T, "GLM weights");
  // The first GLM trait alone decides this; in the multinomial case only its total column is used
  // below, whatever other GLM traits follow.
  const bool multinomial = first_family == 9;
  const i64 k = static_cast<i64>(cols.size());
  // The multinomial layout has a pair of reals per design row, the other layout one real per GLM
  // trait and design row. For T = 200 and two GLM traits both come to 400.
  const i64 count = multinomial ? 2 * T : T * k;
  const i64 start = b.r + 1;
  b.need_real(b.r + count);
  // The design rows of a multi-trait record follow its traits. The GLM step
  // writes the iterative weights of the GLM trait's rows only; the rows of a
  // normal trait keep weight 1, not the totals of the GLM trait beside it.
  const bool by_trait = !multinomial && data.ismv() && data.ntrt() > 1 && reps == data.ntrt();
  // Gives true only when the rows of a record match its traits one to one; otherwise t is no trait
  // number and the row takes the totals. The size test covers a family list shorter than the
  // number of traits.
  auto normal_row = [&](int t) { return by_trait && static_cast<size_t>(t) < normal.size() && normal[size_t(t)]; };
  std::vector<double> rec(static_cast<size_t>(data.ncol()));
  i64 p = start;
  for (int n = 0; n < data.nrow(); ++n) {
    data.record_into(n, rec.data());
    for (int t = 0; t < reps; ++t) {
      if (multinomial) {
        // Each pair is a zero followed by the total, with 1 standing in when no total was named.
        b.A(p++) = 0.0;
        b.A(p++) = cols[0] < 0 ? 1.0 : rec[static_cast<size_t>(cols[0])];
      } else {
        // The values of one design row lie together, one per GLM trait: with two GLM traits the
        // order is row 1 trait 1, row 1 trait 2, row 2 trait 1, and so on.
        for (int c : cols) b.A(p++) = c < 0 || normal_row(t) ? 1.0 : rec[static_cast<size_t>(c)];
      }
    }
  }
  if (multinomial) {
    const std::string name = "multinomial weights (" + total_names[0] + ")";
    // The size word is T although 2T reals are stored, so a reader of this type must double it, as
    // print_ainv does. The fifth word carries the thresholds and is not a place in the integer
    // store.
    b.add(T, kMultinomialWeights, start, 2, data.thresholds(), name, name);
  } else {
    const std::string name = "glm weights (" + total_names[0] + ")";
    b.add(T * k, kDiagonal, start, 0, 0, name, name);
  }
  // Taken before r moves on, so that it is the place just ahead of the first value; after the next
  // line it would point at the last one.
  b.fx.weights_base = to_int32(b.r, "real store");
  b.r += count;
}

// ---- Step 3: known matrices ------------------------------------------------

// Elements of a lower triangle given as (row, column, value) triplets, in
// rising row order and, within a row, rising column order: each row ends
// with its diagonal when it has one.
struct Triplets {
  std::vector<int> row, col;
  std::vector<double> val;
  // Indices start at 1, so maxrow equals nrows exactly when no row is missing. known_matrices uses
  // this to find gaps in a given inverse.
  int maxrow = 0;
  int nrows = 0;  // distinct rows
};

// Rounds to the nearest integer, so 2.9999 from a computed column still reads as 3. The lower
// bound 0.5 is the smallest value that rounds to 1, and NA, turned into NaN by num_at, fails the
// finite test.
int triplet_index(double v, const std::string& name) {
  if (!std::isfinite(v) || v < 0.5 || v >= 2147483647.0)
    throw Error(fmt("The known matrix %s has a row or column index out of range.", name.c_str()));
  return static_cast<int>(std::lround(v));
}

// Reads a data frame or a three-column matrix of triplets. Indices must be
// at least 1, rows at most limit (the levels of the matrix's term), and
// elements lie on or below the diagonal; an element may be given once.
Triplets read_triplets(SEXP x, const std::string& name, int limit) {
  // Three vectors with three offsets let one loop read both layouts: a data frame has separate
  // columns with offsets 0, a matrix is one vector used three times.
  SEXP rs = nullptr, cs = nullptr, vs = nullptr;
  i64 e = 0, o_r = 0, o_c = 0, o_v = 0;
  if (is_df(x)) {
    if (TYPEOF(x) != VECSXP || XLENGTH(x) < 3)
      throw Error(fmt("The known matrix %s must have three columns (row, column, value).", name.c_str()));
    rs = VECTOR_ELT(x, 0);
    cs = VECTOR_ELT(x, 1);
    vs = VECTOR_ELT(x, 2);
    if (!is_numeric(rs) || !is_numeric(cs) || !is_numeric(vs)) throw Error("Invalid G matrix object\n");
    e = XLENGTH(rs);
    if (XLENGTH(cs) != e || XLENGTH(vs) != e)
      throw Error(fmt("The columns of the known matrix %s differ in length.", name.c_str()));
  } else {
    if (!is_numeric(x)) throw Error("Invalid G matrix object\n");
    i64 nr = 0, nc = 0;
    matrix_dims(x, nr, nc);
    // R stores matrices column after column, so with 4 rows the row indices start at offset 0, the
    // column indices at 4 and the values at 8.
    rs = cs = vs = x;
    e = nr;
    o_c = nr;
    o_v = 2 * nr;
  }
  if (e > kMaxPlace) throw Error(fmt("The known matrix %s has too many elements.", name.c_str()));

  // Bucket the elements by row, then order each row by column.
  Triplets t;
  std::vector<int> r(static_cast<size_t>(e)), c(static_cast<size_t>(e));
  for (i64 k = 0; k < e; ++k) {
    r[static_cast<size_t>(k)] = triplet_index(num_at(rs, o_r + k), name);
    c[static_cast<size_t>(k)] = triplet_index(num_at(cs, o_c + k), name);
    // Rejected rather than mirrored: with (1, 2) taken as (2, 1), a caller giving both triangles
    // would produce duplicates.
    if (c[static_cast<size_t>(k)] > r[static_cast<size_t>(k)])
      throw Error(fmt("The known matrix %s has an element above the diagonal (row %d, column %d); give the lower "
                      "triangle.",
                      name.c_str(), r[static_cast<size_t>(k)], c[static_cast<size_t>(k)]));
    if (!std::isfinite(num_at(vs, o_v + k)))
      throw Error(fmt("The known matrix %s holds a missing or infinite value.", name.c_str()));
    // Also bounds the bucket array below, whose length follows the largest row. If the term has no
    // known level count, limit is -1 and any row fails.
    if (r[static_cast<size_t>(k)] > limit)
      throw Error(fmt("The known matrix %s has row %d, beyond the %d levels of its term.", name.c_str(),
                      r[static_cast<size_t>(k)], limit));
    t.maxrow = std::max(t.maxrow, r[static_cast<size_t>(k)]);
  }
  // The count of row v goes to first[v + 1]; after the running sum, row v occupies first[v] up to
  // but not including first[v + 1]. Rows 1, 2, 2 give counts 0, 0, 1, 2 and then 0, 0, 1, 3: row 1
  // is position 0, row 2 is positions 1 and 2.
  std::vector<i64> first(static_cast<size_t>(t.maxrow) + 2, 0);
  for (int v : r) ++first[static_cast<size_t>(v) + 1];
  for (int v = 1; v <= t.maxrow; ++v) {
    // Must come before the addition, while the slot still holds the count of row v alone.
    if (first[static_cast<size_t>(v) + 1] > 0) ++t.nrows;
    first[static_cast<size_t>(v) + 1] += first[static_cast<size_t>(v)];
  }
  std::vector<i64> order(static_cast<size_t>(e));
  {
    // The copy serves as one write position per row and is used up; first must stay intact because
    // the sort below takes its row limits from it.
    std::vector<i64> next(first.begin(), first.end());
    for (i64 k = 0; k < e; ++k) order[static_cast<size_t>(next[static_cast<size_t>(r[static_cast<size_t>(k)])]++)] = k;
  }
  for (int v = 1; v <= t.maxrow; ++v) {
    auto b = order.begin() + first[static_cast<size_t>(v)];
    auto en = order.begin() + first[static_cast<size_t>(v) + 1];
    // After sorting by column, equal columns of a row are neighbours, so comparing each element
    // with the one before it finds every duplicate.
    std::sort(b, en, [&](i64 a, i64 z) { return c[static_cast<size_t>(a)] < c[static_cast<size_t>(z)]; });
    for (auto it = b; it != en; ++it)
      if (it != b && c[static_cast<size_t>(*it)] == c[static_cast<size_t>(*(it - 1))])
        throw Error(fmt("The known matrix %s gives element (%d, %d) more than once.", name.c_str(), v,
                        c[static_cast<size_t>(*it)]));
  }
  // Only positions were sorted so far; row, column and value are now moved together through the
  // same order.
  t.row.resize(static_cast<size_t>(e));
  t.col.resize(static_cast<size_t>(e));
  t.val.resize(static_cast<size_t>(e));
  for (i64 k = 0; k < e; ++k) {
    const i64 s = order[static_cast<size_t>(k)];
    t.row[static_cast<size_t>(k)] = r[static_cast<size_t>(s)];
    t.col[static_cast<size_t>(k)] = c[static_cast<size_t>(s)];
    t.val[static_cast<size_t>(k)] = num_at(vs, o_v + s);
  }
  return t;
}

// Order of a packed lower triangle of len values; -1 when len is none.
i64 packed_order(i64 len) {
  // Solves n(n + 1)/2 = len. The root is only a floating-point estimate, so the loops correct it
  // by whole steps. For len = 10 it gives 4, whose triangle holds exactly 10; for len = 8 it
  // settles on 3, whose triangle holds 6, and the result is -1.
  i64 n = static_cast<i64>((std::sqrt(8.0 * static_cast<double>(len) + 1.0) - 1.0) / 2.0);
  while (n > 0 && packed::size(n) > len) --n;
  while (packed::size(n + 1) <= len) ++n;
  return packed::size(n) == len ? n : -1;
}

// The inversion and the stores have no notion of a missing value, so NA, NaN and infinities stop
// the run here, under the name of the matrix.
void check_finite(SEXP x, i64 len, const std::string& name) {
  for (i64 k = 0; k < len; ++k)
    if (!std::isfinite(num_at(x, k)))
      throw Error(fmt("The known matrix %s holds a missing or infinite value.", name.c_str()));
}

// Returns the order after checking type, shape and values. The test covers the whole square,
// though dense_to_packed later reads only the lower triangle.
i64 dense_order(SEXP x, const std::string& name) {
  if (!is_numeric(x)) throw Error("Invalid G matrix object\n");
  i64 nr = 0, nc = 0;
  matrix_dims(x, nr, nc);
  if (nr != nc)
    throw Error(fmt("The known matrix %s is not square (%d x %d).", name.c_str(), static_cast<int>(nr),
                    static_cast<int>(nc)));
  check_finite(x, nr * nc, name);
  return nr;
}

// The input carries no dimensions, so the order is worked out from the length: 6 values are a
// matrix of order 3, while 7 are refused.
i64 vector_order(SEXP x, const std::string& name) {
  if (!is_numeric(x)) throw Error("Invalid G matrix object\n");
  const i64 n = packed_order(XLENGTH(x));
  if (n < 0)
    throw Error(fmt("The known matrix %s has %d values, which is not the size of a lower triangle.", name.c_str(),
                    static_cast<int>(std::min<i64>(XLENGTH(x), INT_MAX))));
  check_finite(x, XLENGTH(x), name);
  return n;
}

// Writes the lower triangle of a dense n x n matrix row by row.
void dense_to_packed(SEXP x, i64 n, double* out) {
  // The source runs down columns and the target along rows. For n = 3, element (3, 2) is read at 2
  // + 1 * 3 = 5, counted from 0.
  for (i64 i = 1; i <= n; ++i)
    for (i64 j = 1; j <= i; ++j) out[packed::pos(i, j)] = num_at(x, (i - 1) + (j - 1) * n);
}

// Exact match on the name; the first factor found wins, and -1 means no such term.
int find_factor(const MODEL& model, const std::string& term) {
  for (size_t f = 0; f < model.facnam.size(); ++f)
    if (model.facnam[f] == term) return static_cast<int>(f);
  return -1;
}

// Returns -1 for a factor without a level count. No matrix order is negative, so check_levels then
// fails instead of matching by accident.
int levels_of(const MODEL& model, int factor) {
  return factor >= 0 && static_cast<size_t>(factor) < model.flev.size() ? model.flev[static_cast<size_t>(factor)] : -1;
}

// Rows are tied to levels by position, so the order must equal the level count exactly. The size
// is clipped for the message alone; the comparison uses all 64 bits.
void check_levels(const MODEL& model, int factor, i64 size, const std::string& source, const std::string& term) {
  const int levels = levels_of(model, factor);
  if (size != levels)
    throw Error(fmt("The known matrix %s has %d rows but its term %s has %d levels.", source.c_str(),
                    static_cast<int>(std::min<i64>(size, INT_MAX)), term.c_str(), levels));
}

// The work area of an inversion: 2n(n+1) reals.
std::vector<double> inversion_area(i64 n) {
  // Four packed triangles' worth of space: 20200 reals for n = 100. Zero filling matters, because
  // triplets write only the elements they list and the rest must read as zero.
  const i64 len = 2 * n * (n + 1);
  if (n < 0 || n > 1000000 || len > static_cast<i64>(std::vector<double>().max_size())) throw std::bad_alloc();
  return std::vector<double>(static_cast<size_t>(len), 0.0);
}

// Inverts the packed matrix at the start of w (order n) as singG asks.
// Returns the order of the result; logdet receives the log-determinant.
i64 invert_known(std::vector<double>& w, int n, const std::string& singG, int groups, const std::string& name,
                 double& logdet) {
  // Integer work space of the two inversion kernels, which share the matrix at the start of w and
  // overwrite it with the result.
  std::vector<int> iw(static_cast<size_t>(2 * static_cast<i64>(n) + 1), 0);
  logdet = 0.0;
  // These two values ask for a full-rank inverse: a singularity is an error for both, a negative
  // pivot only for "pd". Every other value, an empty one included, takes the path below, which
  // copes with singular matrices.
  if (singG == "pd" || singG == "nd") {
    int nsing = 0, nneg = 0;
    q7vsmige(w.data(), 0, packed::size(n), logdet, iw.data(), nsing, n, nneg);
    if (nsing + nneg != 0) rwarning(fmt("%d singularities, %d negative pivots in %s.\n", nsing, nneg, name.c_str()));
    if (nsing > 0) throw Error(fmt("%d singularities in %s; recalculate or use PSD/NSD.\n", nsing, name.c_str()));
    if (singG == "pd" && nneg > 0)
      throw Error(fmt("%d negative pivots in %s; recalculate or use PSD/NSD/ND\n", nneg, name.c_str()));
    return n;
  }
  // Runs before the kernel and on the same memory: it puts the empty-row mark on diagonals of rows
  // without elements and counts them, and the kernel is handed that count.
  const int empty = zero_rows(w.data(), n, 0, name);
  int m = n, nneg = 0, nextra = 0, nneg2 = 0, ngroups = groups;
  // Start of the second work block inside w. For n = 3 the area has 24 reals and the block starts
  // at 21, which leaves n reals up to the end; shrinking inversion_area would make the kernel
  // write past it.
  const i64 behind = static_cast<i64>(n) * (2 * static_cast<i64>(n) + 1);
  q7vsmisg(w.data(), m, w.data() + behind, iw.data(), logdet, nneg, 99, ngroups, empty, 1e-7, nextra, nneg2);
  // Looks over the diagonal of the result, whose order m is used from here on in place of n.
  for (i64 k = 1; k <= m; ++k) {
    const double d = w[static_cast<size_t>(packed::pos(k, k))];
    if (d < 0.0)
      rwarning(fmt("%s: Negative pivot in row %d.\n", name.c_str(), static_cast<int>(k)));
    else if (d == 0.0)
      rwarning(fmt("%s: Zero pivot in row %d.\n", name.c_str(), static_cast<int>(k)));
  }
  // Only "psd" turns negative pivots into an error; for other values on this path the warnings
  // above are the only sign.
  if (singG == "psd" && nneg > 0) throw Error(fmt("%d negative pivots in %s.\n", nneg, name.c_str()));
  return m;
}

// What R says about one matrix: inverse is 1 when the values are already the inverse and 0 when
// they must be inverted, singG chooses the path in invert_known, and groups goes to the kernel or
// to the entry of a sparse inverse.
struct KnownInfo {
  int inverse = 0;
  std::string singG;
  double logdet = 0.0;
  int groups = 0;
};

// A log-determinant that R does not give (absent or NA) is stored as the
// missing code unknown, which makes the core compute it from the stored rows.
KnownInfo read_info(SEXP info, const std::string& source, double unknown) {
  if (TYPEOF(info) != VECSXP) throw Error(fmt("The description of the known matrix %s must be a list.", source.c_str()));
  KnownInfo k;
  // Set first, so that an absent logdet element needs no branch of its own.
  k.logdet = unknown;
  k.inverse = as_int(elem(info, "inverse"), "element 'inverse' of the known matrix " + source);
  if (k.inverse != 0 && k.inverse != 1)
    throw Error(fmt("Element 'inverse' of the known matrix %s must be 0 or 1.", source.c_str()));
  k.singG = text_or_empty(elem(info, "singG"));
  SEXP ld = elem(info, "logdet");
  if (!Rf_isNull(ld)) {
    k.logdet = as_real(ld, "element 'logdet' of the known matrix " + source);
    if (std::isnan(k.logdet)) k.logdet = unknown;
  }
  SEXP gg = elem(info, "geneticGroups");
  if (!Rf_isNull(gg)) {
    k.groups = as_int(gg, "element 'geneticGroups' of the known matrix " + source);
    // Must stand before the sign test: NA_INTEGER is the smallest int and would be reported as a
    // negative number of groups.
    if (k.groups == NA_INTEGER) k.groups = 0;
    if (k.groups < 0) throw Error(fmt("The known matrix %s has a negative number of genetic groups.", source.c_str()));
  }
  return k;
}

// Each matrix is stored as its log-determinant in place r + 1 and its values from r + 2, in one of
// three ways: a given sparse inverse, a given dense or packed inverse, or a matrix inverted here
// and stored packed. The elements of obj and info are paired by position; the names of obj give
// the sources, those of info the terms.
void known_matrices(Builder& b, const MODEL& model, SEXP obj, SEXP info, double dpmv) {
  FIXED& fx = b.fx;
  // Entries of earlier matrices by source: entry number and order given.
  std::map<std::string, std::pair<int, i64>> stored;
  for (R_xlen_t k = 0; k < list_length(obj); ++k) {
    const std::string source = name_at(obj, k);
    if (source.empty()) throw Error(fmt("Known matrix %d has no name.", static_cast<int>(k + 1)));
    const std::string term = k < list_length(info) ? name_at(info, k) : std::string();
    const int factor = term.empty() ? -1 : find_factor(model, term);
    if (factor < 0) throw Error(fmt("The known matrix %s is named by no term of the model.", source.c_str()));

    // The same matrix may serve several terms. A repeat gets its own entry with the same five
    // words, so both point at one set of values and nothing is read, inverted or stored twice.
    auto same = stored.find(source);
    if (same != stored.end()) {
      // Compares with the order as given, not with the size word of the entry, because the
      // inversion may return a different order.
      check_levels(model, factor, same->second.second, source, term);
      const size_t w = 5 * static_cast<size_t>(same->second.first);
      // Copied out first: inserting a vector's own range into itself is not allowed, since growth
      // may invalidate the iterators.
      const std::vector<int> words(fx.Locainv.begin() + static_cast<long>(w), fx.Locainv.begin() + static_cast<long>(w + 5));
      fx.Locainv.insert(fx.Locainv.end(), words.begin(), words.end());
      fx.sources.push_back(source);
      fx.terms.push_back(term);
      // Done by hand because add is not used here; the count must stay in step with Locainv and
      // the two name lists.
      ++fx.Nainv;
      continue;
    }

    SEXP x = VECTOR_ELT(obj, k);
    // Position k exists in info here: beyond its end the term would be empty and the throw above
    // would have ended the run.
    const KnownInfo ki = read_info(VECTOR_ELT(info, k), source, dpmv);
    const bool triplets = is_df(x) || is_triplet(x);
    b.need_real(b.r + 1);
    // Written in advance for the two branches that take an inverse as given; r moves past it only
    // at the end of a branch. The inverting branch overwrites it with its own result.
    b.A(b.r + 1) = ki.logdet;
    int entry = 0;
    i64 order = 0;

    if (ki.inverse == 1 && triplets) {
      const Triplets t = read_triplets(x, source, levels_of(model, factor));
      const i64 d = t.nrows, e = static_cast<i64>(t.val.size());
      // Rows 1, 2, 4 give maxrow 4 but three distinct rows. Such a gap would leave a level without
      // a row in the address table.
      if (t.maxrow != d)
        throw Error(fmt("The rows of the known inverse %s do not run from 1 to its number of rows.", source.c_str()));
      check_levels(model, factor, d, source, term);
      // Every row ends with its diagonal.
      for (i64 q = 0; q < e; ++q) {
        // The elements are sorted, so the last one of a row has its largest column, and none lies
        // above the diagonal; testing that one element is enough.
        const bool last = q + 1 == e || t.row[static_cast<size_t>(q + 1)] != t.row[static_cast<size_t>(q)];
        if (last && t.col[static_cast<size_t>(q)] != t.row[static_cast<size_t>(q)])
          throw Error(fmt("Row %d of the known inverse %s has no diagonal element.", t.row[static_cast<size_t>(q)],
                          source.c_str()));
      }
      // The integer part holds d row bases and then e column indices. Elements (1,1), (2,1), (2,2)
      // give d = 2, e = 3, bases 0, 1 and columns 1, 1, 2. Starting from r = 1 and i = 0, the
      // log-determinant is in real place 2, the values in 3 to 5, the integers in 1 to 5.
      const i64 rstart = b.r + 2, istart = b.i + 1;
      b.need_real(b.r + 1 + e);
      b.need_int(b.i + d + e);
      for (i64 q = 0; q < e; ++q) b.A(rstart + q) = t.val[static_cast<size_t>(q)];
      // Row base addresses: elements before each row.
      for (i64 q = 0, row = 0; q < e; ++q)
        while (row < t.row[static_cast<size_t>(q)]) b.L(istart + row++) = static_cast<int>(q);
      for (i64 q = 0; q < e; ++q) b.L(istart + d + q) = t.col[static_cast<size_t>(q)];
      entry = b.add(d, kSparseInverse, rstart, istart, ki.groups, source, term);
      // One more than the number of values, for the log-determinant in front of them.
      b.r += 1 + e;
      b.i += d + e;
      // A running maximum over the matrices: a sparse inverse enters with its last integer place,
      // the packed kinds with their order.
      fx.nan = std::max<i64>(fx.nan, b.i);
      order = d;
    } else if (ki.inverse == 1) {
      // Two input shapes for one stored form: a square matrix is packed row by row, a plain vector
      // is taken to be in that packed order already.
      const bool dense = is_dense(x);
      const i64 n = dense ? dense_order(x, source) : vector_order(x, source);
      check_levels(model, factor, n, source, term);
      const i64 rstart = b.r + 2, len = packed::size(n);
      b.need_real(b.r + 1 + len);
      if (dense) {
        // The pointer is taken after need_real, as growth would leave it dangling.
        dense_to_packed(x, n, &b.A(rstart));
      } else {
        for (i64 q = 0; q < len; ++q) b.A(rstart + q) = num_at(x, q);
      }
      entry = b.add(n, kDensePacked, rstart, 0, 0, source, term);
      b.r += 1 + len;
      fx.nan = std::max<i64>(fx.nan, n);
      order = n;
    } else {
      // A matrix to invert here.
      i64 n = 0;
      Triplets t;
      if (triplets) {
        t = read_triplets(x, source, levels_of(model, factor));
        // The largest row index sets the order when no row names are given.
        n = t.maxrow;
        SEXP rn = attr(x, "rowNames");
        if (!Rf_isNull(rn)) {
          // Row names can raise the order above the last row listed. With rows up to 8 and 10
          // names the order is 10, and rows 9 and 10 stay zero in the work area. Fewer names than
          // rows is an error.
          if (XLENGTH(rn) < n)
            throw Error(fmt("The known matrix %s has a row index beyond its row names.", source.c_str()));
          n = XLENGTH(rn);
        }
      } else if (is_dense(x)) {
        n = dense_order(x, source);
      } else if (is_vector(x) && is_numeric(x)) {
        n = vector_order(x, source);
      } else {
        throw Error("Invalid G matrix object\n");
      }
      // Checked before the inversion, so a wrong size is reported without spending the time and
      // memory on it.
      check_levels(model, factor, n, source, term);
      std::vector<double> w = inversion_area(n);
      if (triplets) {
        for (size_t q = 0; q < t.val.size(); ++q) w[static_cast<size_t>(packed::pos(t.row[q], t.col[q]))] = t.val[q];
      } else if (is_dense(x)) {
        dense_to_packed(x, n, w.data());
      } else {
        for (i64 q = 0; q < packed::size(n); ++q) w[static_cast<size_t>(q)] = num_at(x, q);
      }
      double logdet = 0.0;
      // The order m of the result sizes the stored triangle; n remains the order the user gave.
      const i64 m = invert_known(w, static_cast<int>(n), ki.singG, ki.groups, source, logdet);
      const i64 rstart = b.r + 2, len = packed::size(m);
      b.need_real(b.r + 1 + len);
      // Replaces the value taken from info, which belonged to the matrix as described by R, by the
      // one computed with this inverse.
      b.A(b.r + 1) = logdet;
      // Copies the leading triangle only; the rest of w is work space and is released at the end
      // of the branch.
      std::copy(w.begin(), w.begin() + static_cast<long>(len), &b.A(rstart));
      // The fourth word is the real place of the log-determinant here, whereas the packed inverse
      // given by the user has 0 in that word.
      entry = b.add(m, kDensePacked, rstart, b.r + 1, 0, source, term);
      b.r += 1 + len;
      fx.nan = std::max<i64>(fx.nan, n);
      // The given order is kept for the level check of a later term that uses the same source.
      order = n;
    }
    stored.emplace(source, std::make_pair(entry, order));
  }
}

// ---- Steps 5 to 8: OWN structures, coordinates, nested residuals ----------

SEXP vars_of(SEXP terms, const char* part) { return elem(elem(terms, part), "Vars"); }

// Callers index this vector up to element 8 without testing, so a shorter one must stop here, and
// NA must not pass as a negative code.
std::vector<int> struc_of(SEXP x, const std::string& what) {
  std::vector<int> s = as_ints(x, what);
  if (s.size() < 9) throw Error(fmt("%s must hold at least nine integers.", what.c_str()));
  for (int v : s)
    if (v == NA_INTEGER) throw Error(fmt("%s holds NA.", what.c_str()));
  return s;
}

// Reserves room for each structure whose Fun is "own", the mixed part before the residual part,
// which also fixes the order of their entries. Nothing is computed here: the new reals are zero.
void own_structures(Builder& b, SEXP terms) {
  for (const char* part : {"mixed", "residual"}) {
    SEXP vars = vars_of(terms, part);
    for (R_xlen_t k = 0; k < list_length(vars); ++k) {
      SEXP v = VECTOR_ELT(vars, k);
      if (text_or_empty(elem(v, "Fun")) != "own") continue;
      const std::string term = text_or_empty(elem(v, "FacNam"));
      const std::vector<int> s = struc_of(elem(v, "Struc"), "'Struc' of the structure " + term);
      // The OWN attribute of the call becomes the source of the entry; without it there would be
      // nothing to identify the structure by.
      SEXP own = attr(elem(v, "Call"), "OWN");
      if (TYPEOF(own) != STRSXP || XLENGTH(own) < 1) throw Error("Nested 'own' not allowed; missing call attribute 'OWN'\n");
      const i64 n = s[0], p = s[1];
      if (n < 0 || p < 0) throw Error(fmt("The structure %s has a negative dimension.", term.c_str()));
      // Room for p + 1 packed triangles of order n: with n = 3 and p = 2 that is 6 * 3 = 18 reals.
      // They start at r + 1, with no log-determinant in front.
      const i64 len = packed::size(n) * (p + 1);
      b.need_int(b.i + 2);
      b.need_real(b.r + len);
      b.add(n, kOwn, b.r + 1, b.i + 1, 0, text_or_empty(own), term);
      b.L(b.i + 1) = 0;
      b.L(b.i + 2) = 0;
      b.i += 2;
      b.r += len;
    }
  }
}

// A coordinate list: the points, d coordinates each, point after point in
// the real store; in the integer store the sub-code, d, a positive packed
// size (the core replaces it once it has laid out the blocks), the number of
// blocks, two integers per point (its block, the first point of its block)
// and two per block (its size and the packed offset of its triangle), the
// fifth word pointing at the block pairs. first_of (one-based, one entry per
// point) gives the blocks; empty means one block.
void coordinate_list(Builder& b, SEXP coords, int code, const std::vector<int>& first_of, const std::string& source,
                     const std::string& term) {
  // Also used by nested_residual, which passes its runs as blocks; the two plain callers pass an
  // empty list.
  i64 np = 0, d = 0;
  if (!is_numeric(coords) || !matrix_dims(coords, np, d) || np < 1 || d < 1)
    throw Error(fmt("The coordinates of %s must be a numeric matrix with a row per point.", term.c_str()));
  if (!first_of.empty() && static_cast<i64>(first_of.size()) != np)
    throw Error(fmt("The coordinates of %s must have one row per record.", term.c_str()));
  std::vector<int> block(static_cast<size_t>(np), 1), sizes;
  for (i64 p = 0; p < np; ++p) {
    // A point opens a block when it names itself as the first point. The list must therefore begin
    // with 1, otherwise sizes would still be empty below. For 1, 1, 3, 3, 3 the block sizes are 2
    // and 3 and the points get blocks 1, 1, 2, 2, 2.
    const bool starts = first_of.empty() ? p == 0 : first_of[static_cast<size_t>(p)] == p + 1;
    if (starts) sizes.push_back(0);
    ++sizes.back();
    block[static_cast<size_t>(p)] = static_cast<int>(sizes.size());
  }
  const i64 nb = static_cast<i64>(sizes.size());
  i64 total = 0;
  // Sums the triangles of the blocks: sizes 2 and 3 need 3 + 6 = 9 elements.
  for (i64 s : sizes) total += packed::size(s);

  // The block pairs follow the four leading words and the 2np point words. With istart = 1, five
  // points and two blocks they start at 15, and the list ends at 18.
  const i64 rstart = b.r + 1, istart = b.i + 1, blocks = istart + 4 + 2 * np;
  b.need_real(b.r + np * d);
  b.need_int(b.i + 4 + 2 * np + 2 * nb);
  // Turns the column order of R round, so that the d coordinates of a point lie side by side.
  for (i64 p = 0; p < np; ++p)
    for (i64 c = 0; c < d; ++c) b.A(rstart + p * d + c) = num_at(coords, p + c * np);
  b.L(istart) = code;
  b.L(istart + 1) = static_cast<int>(d);
  // Clipped to the int range, and positive because there is at least one point.
  b.L(istart + 2) = static_cast<int>(std::min<i64>(total, INT_MAX));
  b.L(istart + 3) = static_cast<int>(nb);
  for (i64 p = 0; p < np; ++p) {
    b.L(istart + 4 + 2 * p) = block[static_cast<size_t>(p)];
    b.L(istart + 5 + 2 * p) = first_of.empty() ? 1 : first_of[static_cast<size_t>(p)];
  }
  // Each block's triangle starts where the previous one ends: sizes 2 and 3 give offsets 0 and 3.
  // The offset is range-checked, unlike the clipped total above.
  i64 offset = 0;
  for (i64 k = 0; k < nb; ++k) {
    b.L(blocks + 2 * k) = sizes[static_cast<size_t>(k)];
    b.L(blocks + 2 * k + 1) = to_int32(offset, "coordinate blocks");
    offset += packed::size(sizes[static_cast<size_t>(k)]);
  }
  b.add(np, kCoordinates, rstart, istart, blocks, source, term);
  b.r += np * d;
  b.i += 4 + 2 * np + 2 * nb;
}

// A third Struc word of 6 selects the terms with coordinates, and the sixth is handed on as the
// sub-code. Each term forms a single block, and its name serves as source and term.
void g_coordinates(Builder& b, SEXP terms) {
  SEXP vars = vars_of(terms, "mixed");
  for (R_xlen_t k = 0; k < list_length(vars); ++k) {
    SEXP v = VECTOR_ELT(vars, k);
    SEXP st = elem(v, "Struc");
    if (Rf_isNull(st)) continue;
    const std::string term = text_or_empty(elem(v, "FacNam"));
    const std::vector<int> s = struc_of(st, "'Struc' of the structure " + term);
    if (s[2] != 6) continue;
    coordinate_list(b, elem(v, "Coords"), s[5], {}, term, term);
  }
}

// Goes through every section and its components from index 1, as element 0 is no component. The
// source joins factor and section, so the same factor in two sections gives two entries that can
// be told apart.
void residual_coordinates(Builder& b, SEXP rstruc) {
  for (R_xlen_t sct = 0; sct < list_length(rstruc); ++sct) {
    SEXP sec = VECTOR_ELT(rstruc, sct);
    const std::string section = name_at(rstruc, sct);
    for (R_xlen_t k = 1; k < list_length(sec); ++k) {
      SEXP comp = VECTOR_ELT(sec, k);
      SEXP st = elem(comp, "struc");
      if (Rf_isNull(st)) continue;
      const std::string facnam = text_or_empty(elem(comp, "facnam"));
      const std::vector<int> s = struc_of(st, "'struc' of the residual component " + section + "!" + name_at(sec, k));
      // A negative ninth word marks nesting and is left out here; nested_residual reads the same
      // word of the residual Struc.
      if (s[2] != 6 || s[8] < 0) continue;
      coordinate_list(b, elem(comp, "coords"), s[5], {}, facnam + "|" + section, facnam);
    }
  }
}

// Data column col (one-based) of every record as an integer.
std::vector<int> record_levels(const DATA& data, i64 col, const char* what) {
  if (col < 1 || col > data.ncol())
    throw Error(fmt("The %s column of the residual structure is not a data column.", what));
  std::vector<int> out(static_cast<size_t>(data.nrow()));
  std::vector<double> rec(static_cast<size_t>(data.ncol()));
  for (int k = 0; k < data.nrow(); ++k) {
    data.record_into(k, rec.data());
    const double v = rec[static_cast<size_t>(col - 1)];
    // Written as a negated range test so that NaN fails it too. The cast below drops decimals, and
    // for a value outside the int range it would be undefined.
    if (!(v > -2147483648.0 && v < 2147483648.0))
      throw Error(fmt("The %s column of the residual structure holds a value out of range.", what));
    out[static_cast<size_t>(k)] = static_cast<int>(v);
  }
  return out;
}

// Looks at the first residual variable only. The nested structure itself comes from the
// model.terms attribute of its call and ends up either as a coordinate list with one block per run
// or as a kNestedResidual entry.
void nested_residual(Builder& b, const MODEL& model, const DATA& data, SEXP terms) {
  SEXP rvars = vars_of(terms, "residual");
  if (list_length(rvars) < 1) return;
  SEXP rv = VECTOR_ELT(rvars, 0);
  SEXP rst = elem(rv, "Struc");
  if (Rf_isNull(rst)) return;
  const std::vector<int> rs = struc_of(rst, "'Struc' of the residual structure");
  // Both words negative marks a nested structure, and their absolute values are data columns: -4
  // in the ninth word means that column 4 holds the nesting level.
  if (!(rs[6] < 0 && rs[8] < 0)) return;
  SEXP inner = elem(attr(elem(rv, "Call"), "model.terms"), "Vars");
  if (list_length(inner) < 1) throw Error("The nested residual structure has no variable.");
  SEXP v = VECTOR_ELT(inner, 0);
  const std::string name = text_or_empty(elem(v, "FacNam"));
  const std::vector<int> vs = struc_of(elem(v, "Struc"), "'Struc' of the structure " + name);

  // Records of one nesting level that follow each other form a run; each
  // record carries its level and the first record of its run.
  const std::vector<int> level = record_levels(data, -static_cast<i64>(rs[8]), "nesting");
  // Levels 7, 7, 8, 7 give first records 1, 1, 3, 4: a level that returns later starts a new run,
  // so the records must be sorted by level if each level is to be one run.
  std::vector<int> first(level.size());
  for (size_t k = 0; k < level.size(); ++k)
    first[k] = k > 0 && level[k] == level[k - 1] ? first[k - 1] : static_cast<int>(k + 1);

  // The runs act as the blocks of the coordinate list, which itself checks that there is one row
  // per record.
  if (vs[2] == 6) {
    coordinate_list(b, elem(v, "Coords"), vs[5], first, name, name);
    return;
  }
  const i64 T = model.N_yxz;
  // The arrays below are filled by record but sized by T, so the two counts must agree.
  if (T != data.nrow())
    throw Error(fmt("The nested residual structure needs one design row per record, not %d for %d records.",
                    static_cast<int>(T), data.nrow()));
  const i64 sortcol = -static_cast<i64>(rs[6]);
  if (sortcol < 1 || sortcol > data.ncol()) throw Error("The sort column of the residual structure is not a data column.");
  // The reals hold the sort column, one per record; the integers hold a pair per record, the level
  // and the first record of its run.
  const i64 rstart = b.r + 1, istart = b.i + 1;
  b.need_real(b.r + T);
  b.need_int(b.i + 2 * T);
  std::vector<double> rec(static_cast<size_t>(data.ncol()));
  for (int k = 0; k < data.nrow(); ++k) {
    data.record_into(k, rec.data());
    b.A(rstart + k) = rec[static_cast<size_t>(sortcol - 1)];
    b.L(istart + 2 * k) = level[static_cast<size_t>(k)];
    b.L(istart + 2 * k + 1) = first[static_cast<size_t>(k)];
  }
  b.add(T, kNestedResidual, rstart, istart, 0, name, name);
  b.r += T;
  b.i += 2 * T;
}

// Reals ten to a line.
template <class F>
void print_ten(i64 count, F&& one) {
  // The callback prints one item without a line end. The break comes after every tenth item and
  // after the last, so 20 items make two lines and 0 items print nothing.
  for (i64 k = 0; k < count; ++k) {
    one(k);
    if (k % 10 == 9 || k + 1 == count) Rprintf("\n");
  }
}

}  // namespace

// ---- zero_rows and the small helpers --------------------------------------

int zero_rows(double* a, int n, int strict, const std::string& name) {
  // Checks the diagonal of a packed matrix and returns the number of zero pivots it counts. With
  // strict at 0 it also changes the matrix: the zero diagonal of a wholly empty row gets the
  // empty-row mark.
  int count = 0;
  const char* nm = name.c_str();
  for (i64 k = 1; k <= n; ++k) {
    // A reference into the caller's matrix, so the assignment further down is seen by the kernel
    // called next.
    double& d = a[packed::pos(k, k)];
    if (d > 0.0) continue;
    // Strict calls stop at a warning for any pivot that is not positive. A negative pivot is
    // warned of in both modes but left out of the count.
    if (strict != 0 || d != 0.0) {
      if (d < 0.0) {
        rwarning(fmt("%s: Negative pivot in row %d.\n", nm, static_cast<int>(k)));
      } else {
        rwarning(fmt("%s: Zero pivot in row %d.\n", nm, static_cast<int>(k)));
        ++count;
      }
      continue;
    }
    // A zero diagonal means an empty row only if nothing else stands in its row or column. In the
    // packed triangle these are the elements left of the diagonal and those below it; the latter
    // lie in column k, which is what gets reported.
    i64 found = 0;
    for (i64 j = 1; j < k && found == 0; ++j)
      if (a[packed::pos(k, j)] != 0.0) found = j;
    for (i64 i = k + 1; i <= n && found == 0; ++i)
      if (a[packed::pos(i, k)] != 0.0) found = k;
    // A row with other elements is neither marked nor counted, since treating it as empty would
    // discard those elements.
    if (found != 0) {
      rwarning(fmt("%s: Zero pivot in row %d; non-zero element in column %d\n", nm, static_cast<int>(k),
                   static_cast<int>(found)));
    } else {
      rwarning(fmt("%s: Zero pivot in row %d.\n", nm, static_cast<int>(k)));
      // With diagonal 2, 0, 3 and no other elements, the second diagonal gets the mark and the
      // function returns 1. mat_sum knows the mark and passes over it.
      d = kEmptyRow;
      ++count;
    }
  }
  return count;
}

// Counts runs of equal neighbours after rounding, not distinct values: 1, 1, 2, 1 gives 3, so sort
// first if distinct values are wanted. An empty vector gives 1, the same as a single value.
int uniq_count(const std::vector<double>& v) {
  if (v.size() < 2) return 1;
  int n = 1;
  for (size_t k = 1; k < v.size(); ++k)
    if (std::lround(v[k]) != std::lround(v[k - 1])) ++n;
  return n;
}

// Compares exactly, without the rounding of uniq_count: 1.0, 1.2 stays as two values here but
// counts as one there. The two arguments must be different vectors, as out is cleared before v is
// read.
int uniq_copy(const std::vector<double>& v, std::vector<double>& out) {
  out.clear();
  for (size_t k = 0; k < v.size(); ++k)
    if (k == 0 || v[k] != v[k - 1]) out.push_back(v[k]);
  return static_cast<int>(out.size());
}

// Summarises the diagonal of a packed matrix, leaving out zeros and marked rows. If nothing
// remains, the mean prints as 0 and the minimum and maximum show their starting values.
void mat_sum(const double* a, int n) {
  double mn = 1e37, mx = -1e37, sum = 0.0;
  int count = 0;
  for (i64 k = 1; k <= n; ++k) {
    const double d = a[packed::pos(k, k)];
    if (d == 0.0 || d == kEmptyRow) continue;
    mn = std::min(mn, d);
    mx = std::max(mx, d);
    sum += d;
    ++count;
  }
  Rprintf("Min %f Mean %f Max %f of %d elements.\n", mn, count > 0 ? sum / count : 0.0, mx, count);
}

// ---- the reader ------------------------------------------------------------

int mefOptions(FIXED& fx, SEXP mef) {
  // Clears earlier requests, so that a second call does not add to the first.
  fx.markers.clear();
  fx.mef_names.clear();
  fx.se = 0;
  for (R_xlen_t k = 0; k < list_length(mef); ++k) {
    // The name decides the meaning: "effects" and "se" are options, and any other name is that of
    // a marker matrix.
    const std::string t = name_at(mef, k);
    SEXP x = VECTOR_ELT(mef, k);
    if (t == "effects") {
      const std::vector<std::string> e = as_texts(x, "element 'effects' of the marker-effect list");
      fx.mef_names.insert(fx.mef_names.end(), e.begin(), e.end());
    } else if (t == "se") {
      fx.se = as_int(x, "element 'se' of the marker-effect list");
      if (fx.se != 0 && fx.se != 1) throw Error("Element 'se' of the marker-effect list must be 0 or 1.");
    } else {
      if (t.empty()) throw Error(fmt("Element %d of the marker-effect list has no name.", static_cast<int>(k + 1)));
      i64 nr = 0, nc = 0;
      // Integer matrices are refused because the values are not copied: REAL needs double storage
      // to point at.
      if (TYPEOF(x) != REALSXP || !matrix_dims(x, nr, nc))
        throw Error(fmt("The marker matrix %s must be a real matrix.", t.c_str()));
      SEXP dn = Rf_getAttrib(x, R_DimNamesSymbol);
      SEXP cn = TYPEOF(dn) == VECSXP && XLENGTH(dn) == 2 ? VECTOR_ELT(dn, 1) : R_NilValue;
      if (TYPEOF(cn) != STRSXP || XLENGTH(cn) != nc)
        throw Error(fmt("The marker matrix %s has no column names (dimnames).", t.c_str()));
      SEXP sc = attr(x, "scale");
      if (!Rf_isNull(sc) && (TYPEOF(sc) != REALSXP || XLENGTH(sc) < 1))
        throw Error(fmt("The attribute 'scale' of the marker matrix %s must be a real value.", t.c_str()));
      // The first matrix of a name is kept. A repeat is still checked in full before it is passed
      // over.
      if (fx.markers.count(t) != 0) continue;
      MKR_ADRS m;
      // Dimensions, values and scale are pointers into R's memory, not copies; the marker list
      // must stay protected from R's garbage collector for as long as these pointers are used. The
      // column names are copied.
      m.dims = INTEGER(Rf_getAttrib(x, R_DimSymbol));
      m.values = REAL(x);
      m.colnames.reserve(static_cast<size_t>(nc));
      for (i64 c = 0; c < nc; ++c) m.colnames.push_back(R_CHAR(STRING_ELT(cn, c)));
      m.scale = Rf_isNull(sc) ? nullptr : REAL(sc);
      fx.markers.emplace(t, std::move(m));
    }
  }
  // Counts the elements of the list, the options "effects" and "se" included, not just the
  // matrices.
  return static_cast<int>(list_length(mef));
}

// Builds everything anew. The steps append to shared stores, so their order fixes the entry
// numbers and places; weights must come first, as it writes from the fixed place 2.
void knownStruc(FIXED& fx, MODEL& model, const DATA& data, SEXP df, SEXP known, SEXP rstruc) {
  // Has to precede the Builder, whose constructor prepares the stores of this same object.
  fx = FIXED();
  Builder b(fx);
  SEXP obj = elem(known, "obj");
  SEXP info = elem(known, "info");
  if (!Rf_isNull(obj) && TYPEOF(obj) != VECSXP) throw Error("Element 'obj' of the known structures must be a list.");
  SEXP terms = attr(df, "model.terms");

  weights(b, model, data, rstruc);
  glm_weights(b, model, data, df);
  // mv_ind serves as the code for an unknown log-determinant, which read_info puts in where R
  // gives none.
  known_matrices(b, model, obj, info, data.mv_ind());
  own_structures(b, terms);
  g_coordinates(b, terms);
  residual_coordinates(b, rstruc);
  nested_residual(b, model, data, terms);

  // Without entries the stores still get a minimal size, so none of the three arrays is empty, and
  // a base of -1 tells that there are no weights.
  if (fx.Nainv == 0) {
    fx.rstore.assign(1, 0.0);
    fx.istore.assign(2, 0);
    fx.Locainv.assign(5, 0);
    fx.weights_base = -1;
  } else {
    // Adds one real and three integer places behind the last ones used, all zero. need_real and
    // need_int also apply the size limit before the final sizes are set.
    b.need_real(b.r + 1);
    b.need_int(b.i + 3);
    fx.rstore.resize(static_cast<size_t>(b.r + 1));
    fx.istore.resize(static_cast<size_t>(b.i + 3));
  }

  SEXP mef = elem(known, "mef");
  // Marker effects are read only beside at least one known matrix; otherwise the request keeps the
  // defaults of the fresh FIXED.
  if (list_length(obj) > 0 && list_length(mef) > 0) mefOptions(fx, mef);
}

// ---- dumps -----------------------------------------------------------------

void print_ainv(const FIXED& fx) {
  Rprintf("AINV\n");
  Rprintf("Nainv = %d\n", fx.Nainv);
  // The placeholder words written for an empty set are no entry, so the dump ends here.
  if (fx.Nainv == 0) return;
  const auto word = [&](int e, int w) { return fx.Locainv[static_cast<size_t>(5 * e + w)]; };
  const i64 nr = static_cast<i64>(fx.rstore.size()), ni = static_cast<i64>(fx.istore.size());
  // Store places (from 1) that exist; anything else prints as 0.
  const auto R = [&](i64 p) { return p >= 1 && p <= nr ? fx.rstore[static_cast<size_t>(p - 1)] : 0.0; };
  // Bounds-checked like R above, so a wrong place in an entry prints zeros instead of reading
  // outside the store.
  const auto I = [&](i64 p) { return p >= 1 && p <= ni ? fx.istore[static_cast<size_t>(p - 1)] : 0; };
  Rprintf("Locainv\n");
  for (int e = 0; e < fx.Nainv; ++e) {
    Rprintf("%2d:", e + 1);
    for (int w = 0; w < 5; ++w) Rprintf("%6d", word(e, w));
    Rprintf(" Source: %s Term: %s\n", fx.sources[static_cast<size_t>(e)].c_str(),
            fx.terms[static_cast<size_t>(e)].c_str());
  }
  for (int e = 0; e < fx.Nainv; ++e) {
    const i64 n = word(e, 0), type = word(e, 1), s = word(e, 2), t = word(e, 3);
    Rprintf("Ainv structure %d:", e);
    if (type == kMultinomialWeights) {
      Rprintf(" type code 3 (Tridiagonal)\n");
      // Two reals per design row, while the size word counts the rows.
      print_ten(2 * n, [&](i64 k) { Rprintf("%7.2g", R(s + k)); });
    } else if (type == kSparseInverse) {
      Rprintf(" type code 7 (sparse Ainverse)\n");
      Rprintf("  Row base addresses\n");
      print_ten(n, [&](i64 k) { Rprintf("%6d", I(t + k)); });
      Rprintf("\n  Column indices\n");
      // The number of elements is not part of the entry, so it is found by scanning the columns.
      // Column n can occur only as the diagonal that ends the last row: for n = 2 and columns 1,
      // 1, 2 the scan stops at the third, giving 3.
      i64 count = 0;
      for (i64 p = t + n; p <= ni; ++p) {
        ++count;
        if (I(p) >= n) break;
      }
      print_ten(count, [&](i64 k) { Rprintf("%6d", I(t + n + k)); });
      // Known matrices keep the log-determinant in the place just before their first value.
      Rprintf("  Log determinant %12.4g\n", R(s - 1));
      Rprintf("  Ainverse elements (%d)\n", static_cast<int>(count));
      print_ten(count, [&](i64 k) { Rprintf("%9.2g", R(s + k)); });
    } else if (type == kDiagonal) {
      Rprintf(" type code 8\n");
      print_ten(n, [&](i64 k) { Rprintf("%7.2g", R(s + k)); });
    } else if (type == kDensePacked) {
      Rprintf(" type code 9 (Dense matrix)\n");
      // Shows at most the first ten rows, to keep the dump of a large matrix readable.
      for (i64 row = 1; row <= std::min<i64>(n, 10); ++row) {
        for (i64 j = 1; j <= row; ++j) Rprintf("%9.2g", R(s + packed::pos(row, j)));
        Rprintf("\n");
      }
    } else if (type == kNestedResidual) {
      Rprintf(" type code 10 (nested R)\n");
      Rprintf("sortcol:\n");
      print_ten(n, [&](i64 k) { Rprintf("%6.0f", R(s + k)); });
      Rprintf("nestcol:\n");
      for (i64 k = 0; k < n; ++k) {
        Rprintf("%4d,%4d ", I(t + 2 * k), I(t + 2 * k + 1));
        if (k % 5 == 4 || k + 1 == n) Rprintf("\n");
      }
    } else if (type >= kCoordinates) {
      Rprintf(" type code %d (Diggle/Own)\n", static_cast<int>(type));
      // The second integer is the number of coordinates per point. Entries from own_structures
      // hold 0 there as long as nothing else has filled it, and then no values are printed.
      const i64 dim = I(t + 1);
      Rprintf("  Power = %d, dim = %d\n", I(t), static_cast<int>(dim));
      print_ten(dim * n, [&](i64 k) { Rprintf("%7.2g", R(s + k)); });
    }
  }
}

void print_llainv(const FIXED& fx, const OPTIONS& opt) {
  Rprintf("LLAINV\n");
  Rprintf("Amap (opt45) %d\n", opt.slot(ctl::amap_pos));
  Rprintf("Kenadd (opt42) %d\n", opt.slot(ctl::ddf_flag));
  Rprintf("Eqhigh length (opt46) %d\n", opt.slot(ctl::eqhigh_count));
  Rprintf("Eqhigh address (opt47) %d\n", opt.slot(ctl::eqhigh_start));
  Rprintf("llainv[opt45...end]\n");
  // Starts nine places before the slot's position, but not below place 1: a position of 25 starts
  // at 16, and one of 4 at 1.
  const i64 from = std::max<i64>(1, static_cast<i64>(opt.slot(ctl::amap_pos)) - 9);
  const i64 to = static_cast<i64>(fx.istore.size());
  // Prints the place numbers in one line and the contents in the next, with equal widths so that
  // they line up. If from lies beyond the store, both lines are empty.
  for (i64 p = from; p <= to; ++p) Rprintf("%7d", static_cast<int>(p));
  Rprintf("\n");
  for (i64 p = from; p <= to; ++p) Rprintf("%7d", fx.istore[static_cast<size_t>(p - 1)]);
  Rprintf("\n");
}

}  // namespace velmor
