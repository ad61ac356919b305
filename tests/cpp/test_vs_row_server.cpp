// The structure row server: every form named by a request triple, rebuilt
// row by row, against the dense matrix it stands for (built here
// independently); derivative forms against finite differences of the dense
// matrix.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/varstruct/row_server.h"
#include "fixtures.h"

using fixtures::Dense;
using fixtures::FormStore;
using fixtures::KnownStore;
using fixtures::serve_dense;
using fixtures::struc_record;

namespace {

using i64 = std::int64_t;

// T(i) counts the words held by rows 1 to i - 1 of a lower triangle packed by rows, so element (i,
// j) with j <= i is word T(i) + j, counted from 1. Element (4, 2) is word 6 + 2 = 8. Several
// derivative codes below are a base plus this number.
i64 T(i64 i) { return i * (i - 1) / 2; }

// Rows and columns passed to f count from 1. Nothing is mirrored: f is called for both triangles,
// so a function meant to be symmetric has to give the same value for (i, j) and (j, i).
Dense make(int n, const std::function<double(int, int)>& f) {
  Dense m(n);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) m(i, j) = f(i, j);
  return m;
}
Dense mul(const Dense& a, const Dense& b) { return fixtures::multiply(a, b); }
Dense scaled(const Dense& a, double f) {
  Dense c = a;
  for (double& x : c.v) x *= f;
  return c;
}
Dense transpose(const Dense& a) { return make(a.n, [&](int i, int j) { return a(j, i); }); }

// Central difference of a matrix function of one parameter.
Dense fd(const std::function<Dense(double)>& f, double x, double h = 1e-6) {
  // The truncation error falls with h squared while rounding in f is magnified by 1 / (2h), here
  // 5e5. That is why comparisons with these matrices use kFdTol and not kTol. For an f that is
  // quadratic in x the truncation error vanishes.
  const Dense up = f(x + h), dn = f(x - h);
  Dense d(up.n);
  for (std::size_t q = 0; q < d.v.size(); ++q) d.v[q] = (up.v[q] - dn.v[q]) / (2 * h);
  return d;
}

// Packed layout of a unit lower factor (below the diagonal) and a diagonal.
std::vector<double> pack_factor(const Dense& l, const Dense& d) {
  std::vector<double> p;
  for (int i = 1; i <= l.n; ++i) {
    // The unit diagonal of l is not stored; the pivot takes its place at the end of the row. Order
    // 3 gives d1, l21, d2, l31, l32, d3, so pivot c is word T(c) + c and l(i, j) is word T(i) + j.
    for (int j = 1; j < i; ++j) p.push_back(l(i, j));
    p.push_back(d(i, i));
  }
  return p;
}
std::vector<double> concat(std::vector<double> a, const std::vector<double>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A request as three consecutive words. data() points into the object itself, so a temporary may
// be written as Triple(...).data() inside one call, but the pointer must not be kept beyond that
// full expression.
struct Triple {
  i64 t[3];
  Triple(i64 code, i64 aux, i64 addr) : t{code, aux, addr} {}
  const i64* data() const { return t; }
};

// One row through the server, with its fault and result.
struct Served {
  // Indexed by column, not by position in the list: the value for column c is values[c - 1], with
  // c taken from columns.
  std::vector<double> values;
  std::vector<int> columns;
  // count and result start at -1, which no test accepts, so an output the server left unset shows
  // up as a failure.
  int count = -1, row = 0, ifault = 0, result = -1;
};
// r counts from 1 and goes in as the index r - 1; the row left there by the server comes back in
// s.row. Buffers and cursor are new for each call, so the helper carries nothing from one row to
// the next. Without a known store the pointers come from one shared empty store.
Served serve_row(const Triple& tr, int n, int r, const std::vector<int>& struc, const double* W,
                 int deriv = 0, int model = 0, const KnownStore* known = nullptr) {
  static const KnownStore empty;
  const KnownStore& k = known ? *known : empty;
  Served s;
  // A position the server does not write keeps this fill value, so a value means something only
  // where its column is listed.
  s.values.assign(static_cast<std::size_t>(n), -5.0);
  s.columns.assign(static_cast<std::size_t>(n) + 1, 0);
  std::vector<int> cursor(static_cast<std::size_t>(n), 0);
  s.row = r - 1;
  s.result = q7vvrw(s.values.data(), s.columns.data(), s.count, s.row, n, tr.data(), struc.data(),
                    W, deriv, model, k.lcainv.data(), k.ainv.data(), k.llainv.data(),
                    cursor.data(), s.ifault);
  // Cut to the served length, so comparing columns with a literal list checks the count and the
  // order as well. A negative or zero count gives an empty list, hence the tests that assert count
  // before they index columns.
  s.columns.resize(static_cast<std::size_t>(s.count > 0 ? s.count : 0));
  return s;
}

// kTol is for forms that can be rebuilt to rounding, kFdTol for comparisons with difference
// quotients.
constexpr double kTol = 1e-12;
constexpr double kFdTol = 1e-6;

}  // namespace

TEST(VsRowServer, StoredFormsAgainstDense) {
  const int n = 5;
  FormStore W;
  const std::vector<double> first_row = {1.0, 0.5, 0.25, 0.125, 0.0625};
  const i64 aT = W.put(first_row);
  // A symmetric band of width 3 stored by diagonals D0 .. D3.
  const Dense band = make(n, [](int i, int j) {
    const int k = std::abs(i - j);
    return k > 3 ? 0.0 : 1.0 / (1 + k) + 0.1 * std::min(i, j);
  });
  std::vector<double> diags;
  // The diagonals follow each other whole: 5 words of D0, then 4, 3 and 2, so D1 starts at word 6
  // and D2 at word 10. Codes 3, 4 and 5 share this block and differ in how many diagonals they
  // take from it.
  for (int k = 0; k <= 3; ++k)
    for (int i = 1; i + k <= n; ++i) diags.push_back(band(i, i + k));
  const i64 aB = W.put(diags);
  const std::vector<double> d = {2.0, 3.0, 5.0, 7.0, 11.0};
  const i64 aD = W.put(d);
  Dense P = fixtures::random_gram(n, n, 0.3, 5);
  // A zero planted in both triangles gives the packed form an entry to leave out; the count of row
  // 4 below depends on it.
  P(4, 2) = P(2, 4) = 0.0;
  const i64 aP = W.put(fixtures::pack(P));
  const i64 aS = W.put({2.5});

  struct Case {
    std::string name;
    Triple tr;
    Dense expect;
  };
  // Expected matrices are computed from the formulas, not read back from the store, so a mistake
  // in a layout cannot cancel out. The identity cases show that address 0 asks for the unit
  // pattern under several codes, while code -1 gives zeros with or without an address.
  const std::vector<Case> cases = {
      {"scaled identity", {0, 0, aS}, scaled(fixtures::identity(n), 2.5)},
      {"identity, code 0", {0, 0, 0}, fixtures::identity(n)},
      {"identity, band code", {3, 0, 0}, fixtures::identity(n)},
      {"identity, negative code", {-5, 0, 0}, fixtures::identity(n)},
      {"identity, code 50", {50, 0, 0}, fixtures::identity(n)},
      {"zero row", {-1, 0, aP}, Dense(n)},
      {"zero row, address 0", {-1, 0, 0}, Dense(n)},
      {"toeplitz", {2, 0, aT}, make(n, [&](int i, int j) { return first_row[std::abs(i - j)]; })},
      {"band 1", {3, 0, aB}, make(n, [&](int i, int j) { return std::abs(i - j) <= 1 ? band(i, j) : 0.0; })},
      {"band 2", {4, 0, aB}, make(n, [&](int i, int j) { return std::abs(i - j) <= 2 ? band(i, j) : 0.0; })},
      {"band 3", {5, 0, aB}, band},
      {"diagonal", {8, 0, aD}, make(n, [&](int i, int j) { return i == j ? d[i - 1] : 0.0; })},
      {"packed", {9, 0, aP}, P},
      {"packed, inverse address", {9, 0, -aP}, P},
  };
  const std::vector<int> struc = struc_record(n);
  for (const Case& c : cases)
    EXPECT_LT(fixtures::max_abs_diff(serve_dense(c.tr.data(), n, struc, W.data()), c.expect), kTol) << c.name;

  // Only non-zero values are listed for the packed form; a zero row is (r, 0).
  const Served r4 = serve_row({9, 0, aP}, n, 4, struc, W.data());
  // Row 4 has five columns, and the planted zero in column 2 leaves four.
  EXPECT_EQ(r4.count, 4);
  FormStore Z;
  // The second word is a negative zero, which has to count as zero too. Row 2 is then zero
  // throughout and is answered by its diagonal position with value 0 instead of an empty list.
  const i64 aZ = Z.put({0.0, -0.0, 0.0});
  const Served z2 = serve_row({9, 0, aZ}, 2, 2, struc_record(2), Z.data());
  // An assertion, not an expectation, because columns was cut to count and columns[0] would
  // otherwise be out of range.
  ASSERT_EQ(z2.count, 1);
  EXPECT_EQ(z2.columns[0], 2);
  EXPECT_EQ(z2.values[1], 0.0);
  // A Toeplitz form of order 1, and the narrow ends of the bands.
  EXPECT_EQ(serve_row({2, 0, aT}, 1, 1, struc_record(1), W.data()).values[0], 1.0);
  EXPECT_EQ(serve_row({3, 0, aB}, n, 1, struc, W.data()).columns, (std::vector<int>{1, 2}));
  EXPECT_EQ(serve_row({3, 0, aB}, n, n, struc, W.data()).columns, (std::vector<int>{4, 5}));
  // The band is wider than the matrix here: row 1 could reach column 4 but is cut at order 2.
  EXPECT_EQ(serve_row({5, 0, aB}, 2, 1, struc_record(2), W.data()).columns, (std::vector<int>{1, 2}));
}

TEST(VsRowServer, RunningIndexPeelsOneComponent) {
  FormStore W;
  // With order 3 the index 7 splits as 2 * 3 + 1. The remainder 1 picks row 2 of this component,
  // hence column 2, and the quotient 2 is left in row for the next component.
  const Served s = serve_row({0, 0, 0}, 3, 8, struc_record(3), W.data());  // index 7
  EXPECT_EQ(s.row, 2);
  ASSERT_EQ(s.count, 1);
  EXPECT_EQ(s.columns[0], 2);
}

TEST(VsRowServer, AugmentedFormsOfDoubledStructures) {
  // The structure has order 4 while the stored forms have order h = 2. The served matrix is zero
  // in the upper left block, minus the stored form in the lower right, and has unit blocks that
  // link row i with row i + h.
  const int n = 4, h = 2;
  FormStore W;
  const i64 aD = W.put({3.0, 5.0});
  const Dense P = fixtures::random_gram(h, h, 0.5, 9);
  const i64 aP = W.put(fixtures::pack(P));
  const std::vector<int> struc = struc_record(n, 2);
  auto augmented = [&](const Dense& inner) {
    return make(n, [&](int i, int j) {
      if (i <= h && j <= h) return 0.0;
      if (i <= h || j <= h) return std::abs(i - j) == h ? 1.0 : 0.0;
      return -inner(i - h, j - h);
    });
  };
  EXPECT_LT(fixtures::max_abs_diff(serve_dense(Triple(8, 0, aD).data(), n, struc, W.data()),
                                   augmented(make(h, [](int i, int j) { return i == j ? (i == 1 ? 3.0 : 5.0) : 0.0; }))),
            kTol);
  EXPECT_LT(fixtures::max_abs_diff(serve_dense(Triple(9, 0, aP).data(), n, struc, W.data()), augmented(P)), kTol);
  const Served r4 = serve_row({8, 0, aD}, n, 4, struc, W.data());
  // Row 4 is the second row of the lower half: the unit link to column 4 - 2 = 2, then minus the
  // second diagonal word, 5.
  EXPECT_EQ(r4.columns, (std::vector<int>{2, 4}));
  EXPECT_EQ(r4.values[3], -5.0);
}

TEST(VsRowServer, BlockAndNestedForms) {
  // Coordinate list of 5 points in two blocks (points 1-2, 3-5): code 9 serves
  // the block-diagonal matrix whose block triangles follow each other.
  const int n = 5;
  FormStore W;
  const Dense B1 = fixtures::random_gram(2, 2, 0.5, 3), B2 = fixtures::random_gram(3, 3, 0.5, 4);
  const i64 a = W.put(concat(fixtures::pack(B1), fixtures::pack(B2)));
  KnownStore K;
  // Positions in this vector count from 1, so the header begins at word 2, which is loc4. A pair
  // for each point follows it: its block number and the first point of that block.
  K.llainv = {0, 0, 2, 0, 2};  // a dummy word, then sub-code, d, cache, blocks
  const int loc4 = 2;
  for (int r = 1; r <= n; ++r) {
    K.llainv.push_back(r <= 2 ? 1 : 2);
    K.llainv.push_back(r <= 2 ? 1 : 3);
  }
  // Taken before the insertion: 5 header words and 10 pair words are in place, so the block list
  // starts at word 16. It holds size and offset for each block; the second offset is 3 because the
  // triangle of the two-point block fills 3 words.
  const int loc5 = static_cast<int>(K.llainv.size()) + 1;
  K.llainv.insert(K.llainv.end(), {2, 0, 3, 3});
  // An entry is five words. The first two are its number of rows and its type; the last two locate
  // the point list and the block list.
  K.lcainv = {n, 6001, 1, loc4, loc5};
  const std::vector<int> struc = struc_record(n, 1, -1);
  const Dense expect = make(n, [&](int i, int j) {
    if (i <= 2 && j <= 2) return B1(i, j);
    if (i > 2 && j > 2) return B2(i - 2, j - 2);
    return 0.0;
  });
  EXPECT_LT(fixtures::max_abs_diff(serve_dense(Triple(9, 0, a).data(), n, struc, W.data(), 0, 0, &K), expect), kTol);

  // Nested residual sections (type 10): code 2 serves each block's Toeplitz
  // rows, read from the block's first row on.
  KnownStore N;
  N.llainv = {0};
  for (int r = 1; r <= n; ++r) {
    N.llainv.push_back(r <= 2 ? 1 : 2);
    N.llainv.push_back(r <= 2 ? 1 : 3);
  }
  N.lcainv = {n, 10, 1, 2, 0};
  // Each block reads from the word numbered like its first point. Points 1 and 2 use words 1 and
  // 2; points 3 to 5 use words 3 to 5, so element (3, 5) is word 3 + 2, or 0.25. Entries that join
  // the two blocks are zero.
  const std::vector<double> t = {1.0, 0.6, 1.0, 0.5, 0.25};
  const i64 aT = W.put(t);
  const Dense nested = make(n, [&](int i, int j) {
    const int gi = i <= 2 ? 1 : 3, gj = j <= 2 ? 1 : 3;
    return gi == gj ? t[gi - 1 + std::abs(i - j)] : 0.0;
  });
  const std::vector<int> snested = struc_record(n, 1, -1);
  EXPECT_LT(fixtures::max_abs_diff(serve_dense(Triple(2, 0, aT).data(), n, snested, W.data(), 0, 0, &N), nested), kTol);
  // Row 4 lies inside the second block, so its columns start at 3, the block's first point, and
  // not at 1.
  EXPECT_EQ(serve_row({2, 0, aT}, n, 4, snested, W.data(), 0, 0, &N).columns, (std::vector<int>{3, 4, 5}));
}

TEST(VsRowServer, NestedFormsReadOnlyTheRowsOfTheirEntry) {
  // A structure of order 5 whose field 9 names a nesting entry of 3 rows
  // (blocks 1-2 and 3) or a coordinate list of 3 points (the same blocks):
  // rows 1 to 3 are served from the entry alone, rows 4 and 5 fault.
  const int n = 5;
  FormStore W;
  const i64 aT = W.put({1.0, 0.6, 1.0, 0.5, 0.25});
  const i64 aP = W.put({1.0, 0.6, 1.0, 1.0});  // triangles of 2 and 1 points
  KnownStore N;
  // The list starts at word 1 here, without a dummy word in front, and the fourth word of the
  // entry says so. It ends after three pairs, so a row beyond 3 has nothing to read.
  N.llainv = {1, 1, 1, 1, 3, 3};
  N.lcainv = {3, 10, 1, 1, 0};
  KnownStore C;
  // (size, offset) per block, then the header and (block, first) per point.
  C.llainv = {2, 0, 1, 3, 1, 1, 0, 2, 1, 1, 1, 1, 2, 3};
  // The block list comes first in this store, so the two locations are swapped against the
  // previous test: points from word 5, blocks from word 1. The server has to follow the locations
  // and cannot count on an order.
  C.lcainv = {3, 6001, 1, 5, 1};
  const std::vector<int> struc = struc_record(n, 1, -1);
  const struct {
    Triple tr;
    const KnownStore* known;
  } forms[] = {{{2, 0, aT}, &N}, {{9, 0, aP}, &C}};
  for (const auto& f : forms) {
    const i64 code = f.tr.t[0];
    EXPECT_EQ(serve_row(f.tr, n, 1, struc, W.data(), 0, 0, f.known).columns, (std::vector<int>{1, 2})) << code;
    const Served r3 = serve_row(f.tr, n, 3, struc, W.data(), 0, 0, f.known);
    EXPECT_EQ(r3.result, 0) << code;
    EXPECT_EQ(r3.columns, (std::vector<int>{3})) << code;
    // Both forms end in 1 by different routes: the Toeplitz form reads word 3 of its store, the
    // block form word 4, since its second triangle has offset 3.
    EXPECT_EQ(r3.values[2], 1.0) << code;
    // The structure has order 5, so these rows are within its range, but the entry describes 3.
    // The request must end in a fault and not in words read past the lists.
    for (int r : {4, 5}) {
      const Served s = serve_row(f.tr, n, r, struc, W.data(), 0, 0, f.known);
      EXPECT_EQ(s.result, 1) << code << " row " << r;
      EXPECT_EQ(s.ifault, kFaultRowUndefined) << code << " row " << r;
    }
  }
}

TEST(VsRowServer, KnownMatricesTimesTheScale) {
  // Entry 1: the inverse relationship matrix of three animals (two founders
  // and their offspring), sparse. Entry 2: a diagonal. Entry 3: dense packed
  // with two leading words (type 19). Entry 4: pairs (type 3), not servable.
  KnownStore K;
  const Dense Ainv = make(3, [](int i, int j) {
    static const double a[3][3] = {{1.5, 0.5, -1.0}, {0.5, 1.5, -1.0}, {-1.0, -1.0, 2.0}};
    return a[i - 1][j - 1];
  });
  K.ainv = {0.0, 0.0, 1.5, 0.5, 1.5, -1.0, -1.0, 2.0};  // header at 2, values from 3
  // Three row starts, counted from 0, come first and the columns of the entries follow. Row 3
  // starts after 3 entries and lists columns 1, 2 and 3, which matches the six values of the
  // triangle.
  K.llainv = {0, 1, 3, 1, 1, 2, 1, 2, 3};
  const Dense G = fixtures::random_gram(3, 3, 0.4, 12);
  const std::vector<double> g = fixtures::pack(G);
  // Eight words are stored and one header word follows, so the first diagonal value is word 10. It
  // has to be computed before the insertion changes the size.
  const int a2 = static_cast<int>(K.ainv.size()) + 2;
  K.ainv.insert(K.ainv.end(), {0.0, 4.0, 9.0, 16.0});
  const int a3 = static_cast<int>(K.ainv.size()) + 2;
  K.ainv.insert(K.ainv.end(), {0.0, -1.0, -1.0, -1.0});
  K.ainv.insert(K.ainv.end(), g.begin(), g.end());
  // Five words for each of the four entries. A model value of -k in the requests below selects
  // entry k, and the scale comes from the triple.
  K.lcainv = {3, 7, 3, 1, 0, 3, 8, a2, 0, 0, 3, 19, a3, 0, 0, 3, 3, 3, 0, 0};

  FormStore W;
  const i64 aS = W.put({0.5});
  const std::vector<int> struc = struc_record(3);
  const Triple tr(0, 0, aS);
  EXPECT_LT(fixtures::max_abs_diff(serve_dense(tr.data(), 3, struc, W.data(), 0, -1, &K), scaled(Ainv, 0.5)), kTol);
  // The stored diagonal 4, 9, 16 is (i + 1) squared, so the scale 0.5 gives 2, 4.5 and 8.
  EXPECT_LT(fixtures::max_abs_diff(serve_dense(tr.data(), 3, struc, W.data(), 0, -2, &K),
                                   make(3, [](int i, int j) { return i == j ? 0.5 * (i + 1) * (i + 1) : 0.0; })),
            kTol);
  EXPECT_LT(fixtures::max_abs_diff(serve_dense(tr.data(), 3, struc, W.data(), 0, -3, &K), scaled(G, 0.5)), kTol);

  // The request fails, yet the row is still filled: the scale 0.5 on the diagonal, as for a scaled
  // identity. The fault has to be looked at, since the row alone does not tell.
  const Served bad = serve_row(tr, 3, 2, struc, W.data(), 0, -4, &K);
  EXPECT_EQ(bad.result, 1);
  EXPECT_EQ(bad.ifault, 116);
  ASSERT_EQ(bad.count, 1);
  EXPECT_EQ(bad.columns[0], 2);
  EXPECT_EQ(bad.values[1], 0.5);
}

namespace {

// A sparse symmetric matrix stored as its lower triangle by rows, the form
// the sparse gatherer reads.
struct LowerRows {
  int n;
  Dense A;
  std::vector<int> rstart, cols;
  std::vector<double> vals;
  LowerRows(int order, int seed) : n(order), A(fixtures::random_gram(order, 2, 1.0, seed)) {
    // Zeros are set in pairs below and above the diagonal, so A stays symmetric and the diagonal
    // is untouched. Large orders get a second rule that keeps a pair only if i - j is a multiple
    // of 17 or i + j a multiple of 5, which leaves long gaps within columns.
    for (int i = 1; i <= n; ++i)
      for (int j = 1; j < i; ++j)
        if ((i * j + seed) % 3 == 1 || (n > 50 && (i - j) % 17 != 0 && (i + j) % 5 != 0)) A(i, j) = A(j, i) = 0.0;
    for (int i = 1; i <= n; ++i) {
      // Offsets count from 0 while columns count from 1. Within a row the columns ascend, so a
      // non-zero diagonal is its last entry.
      rstart.push_back(static_cast<int>(cols.size()));
      for (int j = 1; j <= i; ++j)
        if (A(i, j) != 0.0) {
          cols.push_back(j);
          vals.push_back(A(i, j));
        }
    }
  }
};

}  // namespace

TEST(VsRowServer, SparseGathererSkipsRowsWithinAPass) {
  // Rows asked for in ascending order with gaps, one cursor vector per
  // matrix; passes over several matrices interleaved (more of them than the
  // gatherer keeps column lists for, so some go on by the scan), small
  // matrices and large ones.
  struct Case {
    std::vector<int> orders;
    int step;
  };
  for (const Case& cs : {Case{{7}, 3}, Case{{300}, 1}, Case{{300}, 7}, Case{{260, 300, 7, 280, 290, 310}, 2}}) {
    std::vector<LowerRows> m;
    for (std::size_t k = 0; k < cs.orders.size(); ++k) m.emplace_back(cs.orders[k], int(21 + k));
    std::vector<std::vector<int>> cursor;
    // The cursors start with a meaningless value, so the gatherer has to set them up itself at row
    // 1. They are kept across both passes, and the second pass starts again from whatever the
    // first one left.
    for (const LowerRows& l : m) cursor.emplace_back(std::size_t(l.n), -9);
    for (int pass = 0; pass < 2; ++pass)
      for (int r = 1; r <= 310; r += (r == 1 ? 1 : cs.step))
        for (std::size_t k = 0; k < m.size(); ++k) {
          const LowerRows& l = m[k];
          // Matrices in one case differ in order, so the small ones drop out while the others go
          // on.
          if (r > l.n) continue;
          std::vector<double> values(std::size_t(l.n));
          std::vector<int> columns(std::size_t(l.n));
          int count = -1;
          const int got = q7vvar(values.data(), columns.data(), count, r, l.n, l.vals.data(), 2.0, l.rstart.data(),
                                 l.cols.data(), 0, cursor[k].data());
          EXPECT_EQ(got, count);
          std::vector<double> row(std::size_t(l.n) + 1, 0.0);
          // The served values are spread into a dense row by column, so the comparison does not
          // depend on the order of the list, and a missing column shows as zero.
          for (int q = 0; q < count; ++q) row[std::size_t(columns[q])] = values[columns[q] - 1];
          // Ascending order is required from the diagonal on; columns before it may come in
          // another order.
          for (int q = 1; q < count; ++q)
            if (columns[q - 1] >= r) {
              EXPECT_LT(columns[q - 1], columns[q]) << "row " << r;
            }
          double worst = 0.0;
          for (int c = 1; c <= l.n; ++c) worst = std::max(worst, std::abs(row[std::size_t(c)] - 2.0 * l.A(r, c)));
          // Exact equality is meant: multiplying by 2.0 does not round, so each value must be
          // twice the stored one to the last bit.
          EXPECT_EQ(worst, 0.0) << "order " << l.n << ", row " << r;
        }
  }
}

TEST(VsRowServer, ElementAndLagPatterns) {
  const int n = 4;
  FormStore W;
  const Dense P = fixtures::random_gram(n, n, 0.3, 31);
  const i64 aP = W.put(fixtures::pack(P));
  const std::vector<int> struc = struc_record(n);
  // The unit pattern of one symmetric element: two ones off the diagonal, a single one when i
  // equals j. It is the derivative of a symmetric matrix by that element.
  auto E = [&](int i, int j) {
    return make(n, [&](int r, int c) { return (r == i && c == j) || (r == j && c == i) ? 1.0 : 0.0; });
  };
  auto lag = [&](int k) { return make(n, [&](int r, int c) { return std::abs(r - c) == k ? 1.0 : 0.0; }); };
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= i; ++j) {
      // Element (4, 4) has code 1000 + 6 + 4 = 1010. With address 0 the pattern itself is served;
      // with the address of P it is P E P, the change of an inverse P apart from its sign.
      const i64 code = 1000 + T(i) + j;
      EXPECT_LT(fixtures::max_abs_diff(serve_dense(Triple(code, 0, 0).data(), n, struc, W.data()), E(i, j)), kTol);
      EXPECT_LT(fixtures::max_abs_diff(serve_dense(Triple(code, 0, aP).data(), n, struc, W.data()),
                                       mul(mul(P, E(i, j)), P)),
                kTol)
          << i << j;
      if (i < n) {
        // These codes number the elements below the diagonal alone, hence the shift to row i + 1.
        // The pair i = 3, j = 2 gives 5105 and stands for element (4, 2).
        const i64 c2 = 5100 + T(i) + j;
        EXPECT_LT(fixtures::max_abs_diff(serve_dense(Triple(c2, 0, 0).data(), n, struc, W.data()), E(i + 1, j)), kTol);
        EXPECT_LT(fixtures::max_abs_diff(serve_dense(Triple(c2, 0, -aP).data(), n, struc, W.data()),
                                         mul(mul(P, E(i + 1, j)), P)),
                  kTol);
      }
    }
  for (int k = 1; k <= 3; ++k) {
    EXPECT_LT(fixtures::max_abs_diff(serve_dense(Triple(5000 + k, 0, 0).data(), n, struc, W.data()), lag(k)), kTol);
    EXPECT_LT(fixtures::max_abs_diff(serve_dense(Triple(5000 + k, 0, aP).data(), n, struc, W.data()),
                                     mul(mul(P, lag(k)), P)),
              kTol);
  }
  // A lag row with r <= k and r + k > n is empty.
  EXPECT_EQ(serve_row({5003, 0, 0}, n, 2, struc, W.data()).count, 0);
  // Single diagonal element L: unit pattern, or the square of word L.
  for (int L = 1; L <= n; ++L) {
    // Addresses count from 1, so word L sits at index aP + L - 2. It is the L-th word of the
    // packed block, not the L-th diagonal: word 2 is P(2, 1), although its square is served at (2,
    // 2).
    const double wl = W.w[static_cast<std::size_t>(aP + L - 2)];
    EXPECT_LT(fixtures::max_abs_diff(serve_dense(Triple(100 + L, 0, aP).data(), n, struc, W.data()),
                                     make(n, [&](int r, int c) { return r == L && c == L ? wl * wl : 0.0; })),
              kTol);
    EXPECT_LT(fixtures::max_abs_diff(serve_dense(Triple(100 + L, 0, 0).data(), n, struc, W.data()),
                                     make(n, [&](int r, int c) { return r == L && c == L ? 1.0 : 0.0; })),
              kTol);
  }
}

TEST(VsRowServer, FactorDerivativesAgainstFiniteDifferences) {
  const int n = 4;
  std::mt19937 gen(41);
  std::uniform_real_distribution<double> u(-0.8, 0.8);
  Dense L = fixtures::identity(n), D(n);
  for (int i = 1; i <= n; ++i) {
    for (int j = 1; j < i; ++j) L(i, j) = u(gen);
    D(i, i) = 1.0 + 0.5 * i;
  }
  // X and E are the factor of the inverse, since V = L D L' gives V^-1 = X' E X. Codes from 6000
  // vary L and D, codes from 7000 vary X and E, and both kinds are asked of both stored blocks.
  const Dense X = fixtures::inverse(L), E = fixtures::inverse(D);
  auto V_of = [&](const Dense& l, const Dense& d) { return mul(mul(l, d), transpose(l)); };
  const Dense V = V_of(L, D), Vi = fixtures::inverse(V);
  FormStore W;
  // Matrix form: the factor of V, then V; inverse form: the factor of V^-1
  // (rows of L^-1 and D^-1), then V^-1.
  const i64 aM = W.put(concat(pack_factor(L, D), fixtures::pack(V)));
  const i64 aI = W.put(concat(pack_factor(X, E), fixtures::pack(Vi)));
  const std::vector<int> struc = struc_record(n);
  // A positive address returns dV and a negative one Vi dV Vi, so one reference matrix checks
  // both. Without an address these codes have no factor to work from and give an empty row.
  auto check = [&](i64 code, i64 aux, const Dense& dV, const std::string& what) {
    EXPECT_LT(fixtures::max_abs_diff(serve_dense(Triple(code, aux, aM).data(), n, struc, W.data()), dV), kFdTol) << what;
    EXPECT_LT(fixtures::max_abs_diff(serve_dense(Triple(code, aux, -aI).data(), n, struc, W.data()), mul(mul(Vi, dV), Vi)),
              kFdTol)
        << what << " sandwich";
    EXPECT_EQ(serve_row({code, aux, 0}, n, 1, struc, W.data()).count, 0);
  };
  for (int c = 1; c <= n; ++c) {
    // V = L D L' by the pivots of the matrix factor ...
    check(6000 + T(c) + c, -c, fd([&](double x) { Dense d = D; d(c, c) = x; return V_of(L, d); }, D(c, c)),
          "pivot " + std::to_string(c));
    // ... and V = (X' E X)^-1 by the pivots of the inverse factor.
    check(7000 + T(c) + c, -c,
          fd([&](double x) { Dense e = E; e(c, c) = x; return fixtures::inverse(mul(mul(transpose(X), e), X)); }, E(c, c)),
          "inverse pivot " + std::to_string(c));
  }
  // Off the diagonal the auxiliary word is the element's row i, while pivots pass -c. Element (3,
  // 1) gives codes 6004 and 7004 with auxiliary 3.
  for (int i = 2; i <= n; ++i)
    for (int j = 1; j < i; ++j) {
      check(6000 + T(i) + j, i, fd([&](double x) { Dense l = L; l(i, j) = x; return V_of(l, D); }, L(i, j)),
            "factor " + std::to_string(i) + std::to_string(j));
      check(7000 + T(i) + j, i,
            fd([&](double x) { Dense m = X; m(i, j) = x; return fixtures::inverse(mul(mul(transpose(m), E), m)); }, X(i, j)),
            "inverse factor " + std::to_string(i) + std::to_string(j));
    }
}

TEST(VsRowServer, LoadingDerivativesAgainstFiniteDifferences) {
  const int n = 4, nf = 2;
  const i64 N = n * (n + 1) / 2;
  Dense lam(n);  // columns 1..nf used
  std::mt19937 gen(51);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (int i = 1; i <= n; ++i)
    for (int q = 1; q <= nf; ++q) lam(i, q) = u(gen);
  // The variant with a zero diagonal does not change there when a loading does, so its derivative
  // has a zero at (r0, r0).
  auto V_of = [&](const Dense& l, bool offdiag_only) {
    return make(n, [&](int i, int j) {
      double s = 0.0;
      for (int q = 1; q <= nf; ++q) s += l(i, q) * l(j, q);
      if (i == j) s = offdiag_only ? 0.0 : s + 0.5 + 0.1 * i;
      return s;
    });
  };
  const Dense V = V_of(lam, false), Vi = fixtures::inverse(V);
  FormStore W;
  // As the formation lays them out: V^-1 lambda_q for q = nf .. 1 below the
  // inverse, then the inverse, V and the loading vectors.
  std::vector<double> block;
  // The vectors go in from the last factor to the first, so V^-1 lambda_q begins q * n words below
  // the inverse whatever the number of factors.
  for (int q = nf; q >= 1; --q)
    for (int i = 1; i <= n; ++i) {
      double s = 0.0;
      for (int l = 1; l <= n; ++l) s += Vi(i, l) * lam(l, q);
      block.push_back(s);
    }
  block = concat(block, concat(fixtures::pack(Vi), fixtures::pack(V)));
  for (int q = 1; q <= nf; ++q)
    for (int i = 1; i <= n; ++i) block.push_back(lam(i, q));
  // put gives the start of the block and the inverse lies n * nf = 8 words further. V follows
  // after the N = 10 words of the packed inverse. The requests use these inner addresses and reach
  // the vectors on either side of them.
  const i64 aInv = W.put(block) + n * nf, aMat = aInv + N;
  const std::vector<int> struc = struc_record(n);
  for (int q = 0; q < nf; ++q)
    for (int r0 = 1; r0 <= n; ++r0) {
      // Loadings are numbered factor by factor: q = 1, r0 = 3 is number 4 + 3 = 7.
      const i64 k = q * n + r0;
      for (bool offdiag : {false, true}) {
        const Dense dV = fd([&](double x) { Dense l = lam; l(r0, q + 1) = x; return V_of(l, offdiag); }, lam(r0, q + 1));
        const i64 code = (offdiag ? 10000 : 13000) + k;
        const std::string what = std::to_string(code);
        EXPECT_LT(fixtures::max_abs_diff(serve_dense(Triple(code, 0, aMat).data(), n, struc, W.data()), dV), kFdTol) << what;
        const Dense served = serve_dense(Triple(code, 0, -aInv).data(), n, struc, W.data());
        EXPECT_LT(fixtures::max_abs_diff(served, mul(mul(Vi, dV), Vi)), kFdTol) << what << " sandwich";
        // Against the exact derivative e_r0 x' + x e_r0' (its (r0, r0)
        // element 0 on the correlation scale).
        const Dense exact = make(n, [&](int i, int j) {
          if (offdiag && i == r0 && j == r0) return 0.0;
          return (i == r0 ? lam(j, q + 1) : 0.0) + (j == r0 ? lam(i, q + 1) : 0.0);
        });
        EXPECT_LT(fixtures::max_abs_diff(served, mul(mul(Vi, exact), Vi)), 1e-12) << what << " exact sandwich";
      }
      // Above 17500: the doubled forms while k stays below n(n-1)/2.
      const i64 code = 17500 + k;
      const Served m = serve_row({code, 0, aMat}, n, 1, struc, W.data());
      const Served s = serve_row({code, 0, -aInv}, n, 1, struc, W.data());
      // n(n - 1)/2 is 6 here. Beyond it both requests fault; at exactly 6 the matrix form is
      // served and the sandwich is not; below it both are.
      if (k > 6) {
        EXPECT_EQ(m.ifault, 119);
        EXPECT_EQ(s.ifault, 119);
      } else {
        EXPECT_EQ(m.ifault, 0);
        EXPECT_EQ(s.ifault, k == 6 ? 119 : 0);
      }
    }
}

TEST(VsRowServer, ExtendedFactorAnalyticForms) {
  // Five rows: three traits (1..3) and two factors (4, 5).
  const int n = 5, m = 3;
  FormStore W;
  const Dense P = fixtures::random_gram(n, n, 0.2, 61);
  const i64 a = W.put(fixtures::pack(P));
  const std::vector<int> struc = struc_record(n);
  auto E = [&](int i, int j) {
    return make(n, [&](int r, int c) { return (r == i && c == j) || (r == j && c == i) ? 1.0 : 0.0; });
  };
  auto outer_sym = [&](int i, const std::vector<double>& p) {  // e_i p' + p e_i'
    return make(n, [&](int r, int c) { return (r == i ? p[c - 1] : 0.0) + (c == i ? p[r - 1] : 0.0); });
  };
  // Specific variance of trait 2.
  EXPECT_LT(fixtures::max_abs_diff(serve_dense(Triple(15002, m, a).data(), n, struc, W.data()),
                                   make(n, [](int r, int c) { return r == 2 && c == 2 ? 1.0 : 0.0; })),
            kTol);
  // Column 2 of P with the other traits set to zero. Its outer product is the expected sandwich,
  // so the factor rows 4 and 5 enter but traits 1 and 3 do not.
  std::vector<double> v = {0.0, P(2, 2), 0.0, P(4, 2), P(5, 2)};
  EXPECT_LT(fixtures::max_abs_diff(serve_dense(Triple(15002, m, -a).data(), n, struc, W.data()),
                                   make(n, [&](int r, int c) { return v[r - 1] * v[c - 1]; })),
            kTol);
  // Loading k = 5: factor row i = 4, trait j = 2.
  const std::vector<double> p = {P(4, 1), P(4, 2), P(4, 3), 0.0, 0.0};
  // The sign of the auxiliary word decides whether the unit pattern at (4, 2) is added to the
  // outer product; its size is the number of traits either way.
  for (i64 aux : {i64(m), -i64(m)}) {
    const Triple tr(15005, aux, a);
    Dense expect = outer_sym(2, p);
    // The closure reads expect while the new matrix is built separately, and the assignment
    // happens afterwards, so the old values are the ones used.
    if (aux > 0) expect = make(n, [&](int r, int c) { return expect(r, c) + E(4, 2)(r, c); });
    EXPECT_LT(fixtures::max_abs_diff(serve_dense(tr.data(), n, struc, W.data()), expect), kTol) << aux;
    EXPECT_EQ(tr.t[1], aux);  // the request triple stays as it was
  }
  const std::vector<double> qv = {0.0, 0.0, 0.0, P(4, 2), P(5, 2)};
  EXPECT_LT(fixtures::max_abs_diff(serve_dense(Triple(15005, m, -a).data(), n, struc, W.data()),
                                   make(n, [&](int r, int c) { return P(2, 2) * E(4, 2)(r, c) + outer_sym(4, qv)(r, c); })),
            kTol);
  // With a vanished specific variance the loading's sandwich is the unit pattern.
  FormStore Z = W;
  // P(2, 2) is word 3 of the packed block. The change is made in a copy of the store, where the
  // address a still holds, and W keeps its values.
  Z.w[static_cast<std::size_t>(a + T(2) + 2 - 2)] = 0.0;
  EXPECT_LT(fixtures::max_abs_diff(serve_dense(Triple(15005, m, -a).data(), n, struc, Z.data()), E(4, 2)), kTol);
}

TEST(VsRowServer, FinalScalingAndItsDerivatives) {
  const int n = 4;
  FormStore W;
  const Dense R = fixtures::random_gram(n, n, 0.5, 71), Ri = fixtures::inverse(R);
  const std::vector<double> v = {0.5, 2.0, 3.0, 1.5};
  std::vector<double> sd, isd;
  for (double x : v) {
    sd.push_back(std::sqrt(x));
    isd.push_back(1.0 / std::sqrt(x));
  }
  const i64 aR = W.put(fixtures::pack(R)), aRi = W.put(fixtures::pack(Ri));
  const i64 as = W.put(sd), asi = W.put(isd), asig = W.put({1.7});
  // An auxiliary value up to 1000 is not taken as a vector address, so the cases below mean
  // something only if the vectors lie above it.
  ASSERT_GT(as, 1000);
  const std::vector<int> struc = struc_record(n);
  auto matrix = [&](const std::vector<double>& vv) {
    return make(n, [&](int i, int j) { return std::sqrt(vv[i - 1] * vv[j - 1]) * R(i, j); });
  };
  auto inverse = [&](const std::vector<double>& vv) {
    return make(n, [&](int i, int j) { return Ri(i, j) / std::sqrt(vv[i - 1] * vv[j - 1]); });
  };
  EXPECT_LT(fixtures::max_abs_diff(serve_dense(Triple(9, as, aR).data(), n, struc, W.data()), matrix(v)), kTol);
  EXPECT_LT(fixtures::max_abs_diff(serve_dense(Triple(9, asi, aRi).data(), n, struc, W.data()), inverse(v)), kTol);
  for (int k = 1; k <= n; ++k) {
    // The stored scales are square roots, but the derivative is taken by the variance v_k. For v_1
    // = 0.5, the entries that row 1 shares with others are multiplied by 1 / (2 * 0.5) = 1 and
    // element (1, 1) by 1 / 0.5 = 2.
    auto at = [&](double x) { std::vector<double> vv = v; vv[k - 1] = x; return vv; };
    EXPECT_LT(fixtures::max_abs_diff(serve_dense(Triple(9, as, aR).data(), n, struc, W.data(), k),
                                     fd([&](double x) { return matrix(at(x)); }, v[k - 1])),
              kFdTol)
        << k;
    // A negative selector gives minus the derivative of the inverse, which has the sign of the
    // sandwich V^-1 dV V^-1; hence the factor -1 on the difference.
    EXPECT_LT(fixtures::max_abs_diff(serve_dense(Triple(9, asi, aRi).data(), n, struc, W.data(), -k),
                                     scaled(fd([&](double x) { return inverse(at(x)); }, v[k - 1]), -1.0)),
              kFdTol)
        << -k;
  }
  // A scalar scale: sigma for the plain form (and selector n - 1 when n > 2),
  // sigma^2 for a negative selector, nothing otherwise.
  const Triple tr(9, -asig, aR);
  EXPECT_LT(fixtures::max_abs_diff(serve_dense(tr.data(), n, struc, W.data(), 0), scaled(R, 1.7)), kTol);
  EXPECT_LT(fixtures::max_abs_diff(serve_dense(tr.data(), n, struc, W.data(), n - 1), scaled(R, 1.7)), kTol);
  EXPECT_LT(fixtures::max_abs_diff(serve_dense(tr.data(), n, struc, W.data(), -2), scaled(R, 1.7 * 1.7)), kTol);
  EXPECT_LT(fixtures::max_abs_diff(serve_dense(tr.data(), n, struc, W.data(), 1), R), kTol);
  // An auxiliary value of 1000 scales nothing; 1001 is a vector address.
  FormStore low(1);
  // The filler takes addresses 1 to 1000, so the pair of 2s starts exactly at 1001. Reading 1000
  // as an address would scale by the filler, which the identity result rules out; 1001 gives 2 * 2
  // = 4 on the diagonal.
  const i64 a1 = low.put(std::vector<double>(1000, 3.0));
  low.put({2.0, 2.0});
  const i64 aI = low.put(fixtures::pack(fixtures::identity(2)));
  ASSERT_EQ(a1, 1);
  EXPECT_LT(fixtures::max_abs_diff(serve_dense(Triple(9, 1000, aI).data(), 2, struc_record(2), low.data()), fixtures::identity(2)), kTol);
  EXPECT_LT(fixtures::max_abs_diff(serve_dense(Triple(9, 1001, aI).data(), 2, struc_record(2), low.data()),
                                   scaled(fixtures::identity(2), 4.0)),
            kTol);
}

TEST(VsRowServer, RequestsThatCannotBeServed) {
  const int n = 3;
  FormStore W;
  const i64 a = W.put(fixtures::pack(fixtures::identity(n)));
  struct Case {
    Triple tr;
    int field15, fault;
    const char* message;
  };
  const std::vector<Case> cases = {
      {{1, 0, a}, 1, 119, nullptr},
      {{6, 0, a}, 1, 115, nullptr},
      {{7, 0, a}, 1, 119, "Q7VVRW Undefined Scructure"},
      {{50, 0, a}, 1, 119, "Q7VVRW Undefined Scructure"},
      {{100, 0, 0}, 1, 119, "Q7VVRW Undefined Scructure"},
      {{-3, 0, a}, 1, 119, "Q7VVRW Undefined Scructure"},
      {{102, 0, 0}, 2, 108, "Q7VVRW DERIV DIAG SING G"},
  };
  for (const Case& c : cases) {
    Served s;
    // Row 2 is asked for in each case, and the messages are collected during the call so that the
    // cases without a text can be checked for silence.
    const auto stored = fixtures::messages_of([&] { s = serve_row(c.tr, n, 2, struc_record(n, c.field15), W.data()); });
    EXPECT_EQ(s.result, 1) << c.tr.t[0];
    EXPECT_EQ(s.ifault, c.fault) << c.tr.t[0];
    if (c.message) {
      EXPECT_TRUE(fixtures::holds(stored, 4, std::string(" ") + c.message)) << c.tr.t[0];
    } else {
      EXPECT_TRUE(stored.empty()) << c.tr.t[0];
    }
  }
}

TEST(VsRowServer, DerivativeCodesStayInTheirRange) {
  int ifault = 0;
  // The last usable code: 1000 + 4000 lands exactly on the upper limit 5000 and is still accepted.
  EXPECT_EQ(q7vvcode(1000, 5000, 4000, 1009, ifault), 5000);
  EXPECT_EQ(ifault, 0);
  // US of 89 rows: 89*90/2 = 4005 elements do not fit 1001-5000.
  EXPECT_EQ(q7vvcode(1000, 5000, 4005, 1009, ifault), 0);
  EXPECT_EQ(ifault, 1009);
  // The split undoes the packed numbering, and the two checks together fix the pair uniquely.
  // Number 7 is (4, 1), the start of a row, and 10 is (4, 4), its end; 123456 is (497, 200), as
  // T(497) = 123256.
  for (i64 k : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 100, 5000, 123456}) {
    i64 i = 0, j = 0;
    q7vvsplit(k, i, j);
    EXPECT_EQ(T(i) + j, k);
    EXPECT_TRUE(j >= 1 && j <= i) << k;
  }
}
