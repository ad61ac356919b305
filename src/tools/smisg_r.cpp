// .Call entry smisg: checks that user-supplied relationship matrices can be
// inverted as a fit inverts them, warning or failing on negative pivots.
// Routines: smisg.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/base/packed_index.h"
#include "core/varstruct/relationship_inverse.h"
#include "front/entries.h"
#include "front/members.h"

namespace {

using velmor::Error;
using velmor::fmt;

// Logical values count as numbers as well; factors pass too, since R stores them as integers.
bool numeric(SEXP x) {
  const int t = TYPEOF(x);
  return t == REALSXP || t == INTSXP || t == LGLSXP;
}

// An index of a triplet: a finite real truncated to an integer.
std::int64_t index_of(double v, std::int64_t k, const std::string& name) {
  // The range is tested before the cast, because converting NaN or an oversized double to an
  // integer is undefined. A fraction is dropped: 2.9 gives 2.
  if (!std::isfinite(v) || std::fabs(v) > 2147483647.0)
    throw Error(fmt("smisg: triplet %lld of %s has a missing or out-of-range index.", static_cast<long long>(k + 1),
                    name.c_str()));
  return static_cast<std::int64_t>(v);
}

// Packs matrix b into the lower triangle row by row; returns the order.
std::int64_t pack(SEXP g, const std::string& name, std::vector<double>& store) {
  // The routine's work area: the packed matrix and as much again, with
  // 2n + 1 integers beside it; checked before anything is allocated.
  auto area = [&](std::int64_t n) {
    // At the largest order let through, 2n + 1 is 2147483647, the top of a 32-bit int.
    if (n > 1073741823)  // the order and its border must fit the routine's integers
      throw Error(fmt("smisg: %s is too large (order %lld).", name.c_str(), static_cast<long long>(n)));
    const double order = static_cast<double>(n);
    // The total is in bytes, computed in double so that it cannot overflow: order 3 asks for 192
    // bytes of reals and 28 bytes of integers.
    velmor::fits_memory(16.0 * order * (order + 1) + 4.0 * (2 * order + 1), 1,
                         fmt("smisg: %s of order %lld", name.c_str(), static_cast<long long>(n)));
    // The buffer is shared by all matrices of the list, so it must be cleared here; the zeros also
    // stand for the cells that a triplet list leaves out.
    store.assign(static_cast<size_t>(2 * n * (n + 1)), 0.0);
  };
  // Reads a sparse lower triangle given as row, column and value. All triplets are checked in a
  // first pass, and only then is the store allocated and filled.
  auto triplets = [&](const std::vector<double>& r, const std::vector<double>& c, const std::vector<double>& v) {
    const std::int64_t m = static_cast<std::int64_t>(r.size());
    if (static_cast<std::int64_t>(c.size()) != m || static_cast<std::int64_t>(v.size()) != m)
      throw Error(fmt("smisg: the three columns of %s differ in length.", name.c_str()));
    // The order is the row of the last triplet, which therefore has to be the largest; with no
    // triplets it is 0.
    const std::int64_t n = m > 0 ? index_of(r[static_cast<size_t>(m - 1)], m - 1, name) : 0;
    for (std::int64_t k = 0; k < m; ++k) {
      const std::int64_t i = index_of(r[static_cast<size_t>(k)], k, name);
      const std::int64_t j = index_of(c[static_cast<size_t>(k)], k, name);
      // Only a row beyond the last one is refused. Rows that are out of order below it do no harm,
      // as each value is placed by its own indices.
      if (i > n)
        throw Error(fmt("smisg: the triplets of %s are not sorted by row: row %lld comes before the last row %lld.",
                        name.c_str(), static_cast<long long>(i), static_cast<long long>(n)));
      // Indices are one-based and the diagonal is allowed. This test, with the one above, keeps
      // every position of the second pass inside the packed triangle.
      if (i < 1 || j < 1 || j > i)
        throw Error(fmt("smisg: triplet (%lld, %lld) of %s is not in the lower triangle.", static_cast<long long>(i),
                        static_cast<long long>(j), name.c_str()));
    }
    area(n);
    for (std::int64_t k = 0; k < m; ++k) {
      const std::int64_t i = static_cast<std::int64_t>(r[static_cast<size_t>(k)]);
      const std::int64_t j = static_cast<std::int64_t>(c[static_cast<size_t>(k)]);
      // A cell given twice keeps the value of its later triplet; the values are not added up.
      store[static_cast<size_t>(packed::pos(i, j))] = v[static_cast<size_t>(k)];
    }
    return n;
  };
  // Data frames are handled first and always as triplets, taken from the first three columns;
  // further columns are ignored.
  if (velmor::is_df(g)) {
    if (TYPEOF(g) != VECSXP || XLENGTH(g) < 3)
      throw Error(fmt("smisg: the data frame %s needs three columns.", name.c_str()));
    const std::string what = "smisg: " + name;
    return triplets(velmor::as_reals(VECTOR_ELT(g, 0), what), velmor::as_reals(VECTOR_ELT(g, 1), what),
                    velmor::as_reals(VECTOR_ELT(g, 2), what));
  }
  // A square matrix of order 1 or 2 is read as dense: as a vector its
  // values would not form a packed triangle.
  SEXP gdim = Rf_getAttrib(g, R_DimSymbol);
  // A 2 x 2 matrix has 4 values while a packed triangle of order 2 has 3, so the vector branch
  // below would refuse it.
  const bool small_square = !velmor::is_df(g) && TYPEOF(gdim) == INTSXP && XLENGTH(gdim) == 2 &&
                            INTEGER(gdim)[0] == INTEGER(gdim)[1] && INTEGER(gdim)[1] < 3;
  if (velmor::is_triplet(g) || velmor::is_dense(g) || (small_square && numeric(g))) {
    if (!numeric(g)) throw Error("smisg: Invalid G matrix object.");
    SEXP dim = Rf_getAttrib(g, R_DimSymbol);
    const std::int64_t nr = INTEGER(dim)[0], nc = INTEGER(dim)[1];
    const std::vector<double> x = velmor::as_reals(g, "smisg: " + name);
    // The values lie column by column, so with 4 rows the three triplet columns start at offsets
    // 0, 4 and 8.
    if (velmor::is_triplet(g)) {
      return triplets(std::vector<double>(x.begin(), x.begin() + nr),
                      std::vector<double>(x.begin() + nr, x.begin() + 2 * nr),
                      std::vector<double>(x.begin() + 2 * nr, x.begin() + 3 * nr));
    }
    if (nr != nc)
      throw Error(fmt("smisg: the dense matrix %s is not square (%lld rows, %lld columns).", name.c_str(),
                      static_cast<long long>(nr), static_cast<long long>(nc)));
    area(nr);
    // The index picks row j of column i, which is the upper triangle: for order 3, i = 3 and j = 1
    // it is 6, the first value of column 3. Symmetry is assumed, so the values below the diagonal
    // have no influence.
    for (std::int64_t i = 1; i <= nr; ++i)
      for (std::int64_t j = 1; j <= i; ++j)
        store[static_cast<size_t>(packed::pos(i, j))] = x[static_cast<size_t>((i - 1) * nr + (j - 1))];
    return nr;
  }
  if (velmor::is_vector(g) && numeric(g)) {
    const std::vector<double> x = velmor::as_reals(g, "smisg: " + name);
    const std::int64_t L = static_cast<std::int64_t>(x.size());
    // Solves n(n + 1) / 2 = L for n and rounds down; the size test below then rejects lengths that
    // are no triangle. L = 6 gives (7 - 1) / 2 = 3 and passes, while L = 7 also gives 3, whose
    // size 6 differs.
    const std::int64_t n = static_cast<std::int64_t>(std::floor((std::sqrt(8.0 * L + 1) - 1) / 2));
    if (packed::size(n) != L)
      throw Error(fmt("smisg: the length %lld of %s is not that of a packed triangle.", static_cast<long long>(L),
                      name.c_str()));
    area(n);
    // A vector is taken to be in packed order already, so it fills the front of the store
    // unchanged and the rest stays zero.
    std::copy(x.begin(), x.end(), store.begin());
    return n;
  }
  throw Error("smisg: Invalid G matrix object.");
}

// Packs, checks and inverts the matrices one after another in a shared store, and returns their
// orders as an integer vector.
SEXP smisg_body(SEXP list, SEXP modes) {
  if (TYPEOF(list) != VECSXP) throw Error("smisg: the G matrices must be given as a named list.");
  const R_xlen_t nb = XLENGTH(list);
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  // An empty list has no names attribute, so names are demanded only when there are matrices; an
  // empty list gives an empty result.
  if (nb > 0 && (TYPEOF(names) != STRSXP || XLENGTH(names) != nb))
    throw Error("smisg: the G matrices must be given as a named list.");
  const std::vector<std::string> mode = velmor::as_texts(modes, "smisg: the modes");
  // Modes are matched to matrices by position, not by name; surplus modes are ignored.
  if (static_cast<R_xlen_t>(mode.size()) < nb)
    throw Error(fmt("smisg: %lld modes are given for %lld matrices.", static_cast<long long>(mode.size()),
                    static_cast<long long>(nb)));
  // The orders are collected on the C++ side, so no R object has to stay protected while the loop
  // runs.
  std::vector<int> order(static_cast<size_t>(nb));
  std::vector<double> store;
  std::vector<int> iw;
  for (R_xlen_t b = 0; b < nb; ++b) {
    SEXP s = STRING_ELT(names, b);
    if (s == NA_STRING || R_CHAR(s)[0] == '\0')
      throw Error(fmt("smisg: matrix %lld of the list has no name.", static_cast<long long>(b + 1)));
    const std::string name = R_CHAR(s);
    const std::int64_t n64 = pack(VECTOR_ELT(list, b), name, store);
    // A missing or infinite element would pass the inversion unnoticed (it
    // only turns pivots into NaN) while the fit refuses such a matrix.
    for (std::int64_t q = 0; q < packed::size(n64); ++q)
      if (!std::isfinite(store[static_cast<size_t>(q)]))
        throw Error(fmt("smisg: %s holds a missing or infinite value.", name.c_str()));
    // The cast cannot lose anything, since pack refuses orders above 1073741823.
    int n = static_cast<int>(n64);
    iw.assign(static_cast<size_t>(2 * n64) + 1, 0);
    double logdet = 0;
    int nneg = 0, ngroups = 0, nextra = 0, nneg2 = 0;
    // The second pointer skips n(2n + 1) reals, the size of a packed triangle of order 2n, and
    // leaves the last n reals of the store behind it. For order 3 the store has 24 reals, the
    // pointer is at 21 and 3 remain. A change to the size in pack must keep this split.
    q7vsmisg(store.data(), n, store.data() + n64 * (2 * n64 + 1), iw.data(), logdet, nneg, 99, ngroups, 0, 1e-7,
             nextra, nneg2);
    if (nneg > 0) {
      const std::string text = fmt("smisg: %d negative pivots in %s.", nneg, name.c_str());
      // Mode "nsd" turns negative pivots into a warning and the loop goes on; with another mode
      // the first such matrix ends the call, and no orders are returned.
      if (mode[static_cast<size_t>(b)] == "nsd")
        velmor::rwarning(text);
      else
        throw Error(text);
    }
    order[static_cast<size_t>(b)] = n;
  }
  // This is the last R allocation of the function, so the result needs no PROTECT.
  SEXP res = velmor::rcall([&] { return Rf_allocVector(INTSXP, nb); });
  for (R_xlen_t b = 0; b < nb; ++b) INTEGER(res)[b] = order[static_cast<size_t>(b)];
  return res;
}

}  // namespace

// Errors thrown in the body have to be caught before control returns to R, which is done by
// running it inside the guard.
extern "C" SEXP smisg(SEXP list, SEXP modes) {
  return velmor::guard([&] { return smisg_body(list, modes); });
}
