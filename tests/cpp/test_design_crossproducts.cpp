// Cross-products of the working variates with the design: AveInfm against
// W'R^-1 W and every cross-product list against its row of X'R^-1 W, both
// computed densely from the design, the working variates and R^-1.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/ai/crossproduct_store.h"
#include "core/ai/design_crossproducts.h"
#include "core/ai/wv_nodes.h"
#include "core/mme/data_part.h"
#include "fixtures.h"

using fixtures::Dense;
using fixtures::DesignRows;

namespace {

using i64 = std::int64_t;
using Matrix = std::vector<std::vector<double>>;  // rows of equal length

constexpr double kTol = 1e-12;
constexpr double kMissing = -1e-37;

Matrix zeros(int rows, int cols) { return Matrix(std::size_t(rows), std::vector<double>(std::size_t(cols), 0.0)); }

// Working-variate lists written straight into a node area: heads 1..H, the
// rest taken from LAST + 1 on.
struct ListArea {
  std::vector<double> words;
  i64 last;
  ListArea(i64 heads, i64 capacity) : words(2 * std::size_t(capacity), 0.0), last(heads) {}
  wv::Nodes nodes() { return wv::Nodes(words.data()); }
  // List h holds the non-zero elements of row (key = index + 1), ascending.
  void set(i64 h, const std::vector<double>& row) {
    i64 at = 0;
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (row[i] == 0.0) continue;
      const i64 n = at == 0 ? h : ++last;
      if (at != 0) nodes().set_next(at, n);
      nodes().set(n, i64(i) + 1, 0, row[i]);
      at = n;
    }
  }
};

// The cross-product store in its start state with the equation order
// (identity order, no singular equation) and no scratch file unless a test
// gives it the channel -1.
struct XpStore : fixtures::CrossStore {
  std::vector<std::int32_t> order;
  XpStore(int neq, int nwv, i64 maxlx = 4000, int nn = wv::kSpillRecordEntries)
      : CrossStore(neq, 1, nwv, maxlx, nn), order(2 * std::size_t(neq), 1) {
    for (int e = 1; e <= neq; ++e) order[2 * std::size_t(e) - 1] = e;
    channel = 0;
  }
  void singular(int e) { order[2 * std::size_t(e - 1)] = -1; }
  velmor::Int32Slots order_pairs() { return velmor::Int32Slots(order.data()); }
  // List k as a dense row, read back from the scratch file where it was
  // moved; fails the test when it does not read back.
  std::vector<double> list(int k) {
    std::vector<double> z;
    const std::string why = read_back(k, wv::tempwv().path(), z);
    if (!why.empty()) ADD_FAILURE() << why;
    return z;
  }
  bool all_empty() {
    for (int k = 1; k <= neq; ++k)
      if (nodes().key(k) != 0) return false;
    return true;
  }
};

// What the data part should hold: W'R^-1 W (packed) and X'R^-1 W (NEQ rows),
// singular equations' rows zero.
struct Reference {
  std::vector<double> ai;
  Matrix xrw;
};
Reference reference(const DesignRows& d, int neq, const Matrix& w, const Dense& rinv,
                    const std::vector<int>& singular = {}) {
  const int n = rinv.n, nwv = int(w[0].size());
  Matrix x;
  for (int r = 1; r <= n; ++r) x.push_back(d.dense_row(r, neq));
  Matrix rw = zeros(n, nwv);  // R^-1 W
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c)
      for (int i = 0; i < nwv; ++i) rw[r][i] += rinv(r + 1, c + 1) * w[c][i];
  Reference out;
  for (int i = 0; i < nwv; ++i)
    for (int j = 0; j <= i; ++j) {
      double s = 0.0;
      for (int r = 0; r < n; ++r) s += w[r][i] * rw[r][j];
      out.ai.push_back(s);
    }
  out.xrw = zeros(neq, nwv);
  for (int k = 0; k < neq; ++k)
    for (int r = 0; r < n; ++r)
      for (int i = 0; i < nwv; ++i) out.xrw[k][i] += x[r][k] * rw[r][i];
  for (int e : singular) out.xrw[std::size_t(e - 1)].assign(std::size_t(nwv), 0.0);
  return out;
}

void expect_store(XpStore& st, const std::vector<double>& ai, const Reference& want, double tol = kTol) {
  ASSERT_EQ(ai.size(), want.ai.size());
  for (std::size_t q = 0; q < ai.size(); ++q) EXPECT_NEAR(ai[q], want.ai[q], tol) << "AveInfm " << q;
  for (int k = 1; k <= st.neq; ++k) {
    const std::vector<double> got = st.list(k);
    for (int i = 0; i < st.nwv; ++i)
      EXPECT_NEAR(got[std::size_t(i)], want.xrw[std::size_t(k - 1)][std::size_t(i)], tol)
          << "list " << k << " element " << i + 1;
  }
}

// Six records over six equations: the response, a fixed factor (2, 3) and a
// random factor (4, 5, 6).
DesignRows six_records() {
  DesignRows d;
  d.add({{1, 4.2}, {2, 1.0}, {4, 1.0}});
  d.add({{1, 5.1}, {2, 1.0}, {5, 1.0}});
  d.add({{1, 3.9}, {3, 1.0}, {4, 1.0}});
  d.add({{1, 6.8}, {3, 1.0}, {6, 1.0}});
  d.add({{1, 7.4}, {2, 1.0}, {5, 0.5}, {6, 0.5}});
  d.add({{1, 6.1}, {3, 2.0}, {6, 1.0}});
  d.close();
  return d;
}
constexpr int kNeq = 6, kNwv = 3;

// Working variates of the six records as record lists (record 3 has none).
Matrix record_variates() {
  return {{4.2, 0.3, 0.7}, {5.1, 0.0, -0.2}, {0.0, 0.0, 0.0},
          {6.8, -0.5, 0.4}, {0.0, 0.9, 1.3}, {6.1, 0.0, -0.6}};
}

// ---------------------------------------------------------------------------
// One record of a simple section
// ---------------------------------------------------------------------------

struct SimpleRecord {
  DesignRows& d;
  XpStore& st;
  ListArea eq;
  std::vector<double> ai, v;
  int ifault = 0;
  SimpleRecord(DesignRows& dr, XpStore& s)
      : d(dr), st(s), eq(s.neq, 4 * s.neq), ai(std::size_t(s.nwv) * (s.nwv + 1) / 2, 0.0),
        v(std::size_t(s.nwv), -7.0) {}
  int run(int r, std::vector<double>& w, double scale) {
    const i64 p1 = i64(d.rowstart[std::size_t(r - 1)]) + 1;
    return q7vwv1(w.data(), d.yxz.data(), d.cols(), eq.words.data(), p1, st.nwv, ai.data(),
                  st.words.data(), st.lx, st.ifree, st.nfree, st.maxlx, v.data(), scale,
                  st.channel, st.records, st.sv.data(), st.si.data(), st.rv.data(), st.ri.data(),
                  st.inverse(), st.nn, st.neqd, st.neq, st.order_pairs(), ifault);
  }
};

}  // namespace

// Every record with its own scale: w gains the equation lists of its random
// entries, AveInfm = sum_r s_r w_r w_r', list k = sum_r x_rk s_r w_r'; a
// singular equation (the response's among them) gets nothing. With a store
// too small for all lists they are moved to the scratch file on the way and
// read back the same.
TEST(DesignCrossProducts, SimpleRecordsAgainstDenseProducts) {
  const Matrix lists{{}, {}, {}, {0.0, 0.0, 0.7}, {0.0, -0.3, 1.1}, {0.0, 0.0, -0.9}};
  const std::vector<double> scale{0.5, 0.8, 1.25, 2.0, 0.4, 1.0};
  struct Case {
    std::vector<int> singular;
    bool spill;
  };
  for (const Case& c : {Case{{}, false}, Case{{3}, false}, Case{{1, 5}, false}, Case{{3}, true}}) {
    SCOPED_TRACE(c.singular.size() + (c.spill ? 10 : 0));
    const std::vector<int>& singular = c.singular;
    fixtures::ScratchDir scratch;
    DesignRows d = six_records();
    XpStore st(kNeq, kNwv, c.spill ? kNeq + 1 + 8 : 4000, c.spill ? 4 : wv::kSpillRecordEntries);
    if (c.spill) st.channel = -1;
    for (int e : singular) st.singular(e);
    SimpleRecord call(d, st);
    for (int e = 4; e <= 6; ++e) call.eq.set(e, lists[std::size_t(e - 1)]);
    Matrix w = zeros(6, kNwv);  // the working variates the routine ends with
    Dense rinv(6);
    for (int r = 1; r <= 6; ++r) {
      std::vector<double> wr{d.rows[std::size_t(r - 1)][0].second, 0.1 * r - 0.2, 0.0};
      std::vector<double> want = wr;
      for (std::size_t q = 1; q < d.rows[std::size_t(r - 1)].size(); ++q) {
        const auto [e, x] = d.rows[std::size_t(r - 1)][q];
        if (e >= 4)
          for (int i = 0; i < kNwv; ++i) want[std::size_t(i)] += x * lists[std::size_t(e - 1)][std::size_t(i)];
      }
      const double s = scale[std::size_t(r - 1)];
      ASSERT_EQ(call.run(r, wr, s), 0);
      ASSERT_EQ(call.ifault, 0);
      for (int i = 0; i < kNwv; ++i) {
        EXPECT_NEAR(wr[std::size_t(i)], want[std::size_t(i)], kTol);
        EXPECT_NEAR(call.v[std::size_t(i)], want[std::size_t(i)] * s, kTol);
      }
      w[std::size_t(r - 1)] = want;
      rinv(r, r) = s;
    }
    expect_store(st, call.ai, reference(d, kNeq, w, rinv, singular));
    EXPECT_EQ(st.records > 0, c.spill);
  }
}

// A record whose working variates are all zero adds nothing; a design
// coefficient of exactly 1e-15 is used, one just below is not; products of
// magnitude 1e-15 or below are not stored.
TEST(DesignCrossProducts, SimpleRecordThresholds) {
  DesignRows d;
  d.add({{1, 0.0}, {2, 1.0}, {3, 1.0}});
  d.add({{1, 2.0}, {2, 1e-15}, {3, 0.99e-15}, {4, 1.0}});
  d.close();
  XpStore st(4, 3);
  SimpleRecord call(d, st);
  std::vector<double> w(3, 0.0);
  ASSERT_EQ(call.run(1, w, 3.0), 0);
  EXPECT_TRUE(st.all_empty());
  EXPECT_EQ(st.lx, st.neq + 1);
  for (double a : call.ai) EXPECT_EQ(a, 0.0);

  w = {1e3, 1e-3, 0.0};
  ASSERT_EQ(call.run(2, w, 1.0), 0);
  EXPECT_EQ(st.list(1), (std::vector<double>{2e3, 2e-3, 0.0}));
  const std::vector<double> tiny = st.list(2);  // 1e-15 * 1e-3 dropped
  EXPECT_DOUBLE_EQ(tiny[0], 1e-12);
  EXPECT_EQ(tiny[1], 0.0);
  EXPECT_EQ(st.list(3), (std::vector<double>(3, 0.0)));
  EXPECT_EQ(st.list(4), (std::vector<double>{1e3, 1e-3, 0.0}));
  EXPECT_DOUBLE_EQ(call.ai[0], 1e6);
  EXPECT_DOUBLE_EQ(call.ai[1], 1.0);
  EXPECT_DOUBLE_EQ(call.ai[2], 1e-6);
}

// The products summed in a dense table (q7vwv1_dense) and written once per
// equation with their marks make the lists that q7vwv1's additions make, bit
// for bit: the same elements (products of at most 1e-15 and coefficients
// below it left out, an element whose additions cancel to 0 kept), the same
// sums, the same AveInfm; singular equations get nothing.
TEST(DesignCrossProducts, DenseProductsMakeTheStoresLists) {
  const Matrix lists{{}, {}, {}, {0.0, 0.0, 0.7}, {0.0, -0.3, 1.1}, {0.0, 0.0, -0.9}};
  struct Case {
    const char* what;
    std::vector<int> singular;
  };
  for (const Case& c : {Case{"six records", {}}, Case{"six records", {3}}, Case{"cancelling pair", {}}}) {
    SCOPED_TRACE(std::string(c.what) + (c.singular.empty() ? "" : ", singular 3"));
    const bool pair = std::string(c.what) == "cancelling pair";
    DesignRows d;
    if (pair) {
      // The same variates and scale, coefficients +1 and -1 of equation 2.
      d.add({{1, 1.5}, {2, 1.0}});
      d.add({{1, 1.5}, {2, -1.0}});
      d.close();
    } else {
      d = six_records();
      d.add({{1, 2.0}, {2, 1e-15}, {3, 0.99e-15}, {4, 1.0}});
      d.close();
    }
    const int n = int(d.rows.size());
    XpStore a(kNeq, kNwv), b(kNeq, kNwv);
    for (int e : c.singular) {
      a.singular(e);
      b.singular(e);
    }
    SimpleRecord call(d, a);
    for (int e = 4; e <= 6; ++e) call.eq.set(e, lists[std::size_t(e - 1)]);
    std::vector<double> G(std::size_t(kNeq * kNwv), 0.0), ai(call.ai.size(), 0.0), v(kNwv, 0.0);
    std::vector<char> marks(G.size(), 0);
    for (int r = 1; r <= n; ++r) {
      const double y = d.rows[std::size_t(r - 1)][0].second, s = pair ? 0.5 : 0.25 * r;
      std::vector<double> w1{y, pair ? 0.3 : r == 7 ? 1e-3 : 0.1 * r - 0.2, 0.0}, w2 = w1;
      ASSERT_EQ(call.run(r, w1, s), 0);
      const i64 p1 = i64(d.rowstart[std::size_t(r - 1)]) + 1;
      int ifault = 0;
      ASSERT_EQ(q7vwv1_dense(w2.data(), d.yxz.data(), d.cols(), call.eq.words.data(), p1, kNwv, ai.data(), v.data(),
                             s, kNeq, b.order_pairs(), G.data(), marks.data(), ifault),
                0);
      EXPECT_EQ(w1, w2);
      EXPECT_EQ(call.v, v);
    }
    EXPECT_EQ(call.ai, ai);
    for (int e = 1; e <= kNeq; ++e) {
      const double* g = G.data() + (e - 1) * kNwv;
      const char* m = marks.data() + (e - 1) * kNwv;
      if (std::count(m, m + kNwv, 1) > 0) {
        ASSERT_TRUE(fill_empty_list(b.words.data(), b.lx, b.ifree, b.nfree, b.maxlx, e, g, m, kNwv));
      }
    }
    EXPECT_EQ(a.lx, b.lx);
    auto elements = [](XpStore& st, int k) {
      std::vector<std::pair<int, double>> z;
      if (st.nodes().key(k) == 0) return z;
      for (i64 q = k; q > 0; q = st.nodes().next(q)) z.emplace_back(st.nodes().key(q), st.nodes().value(q));
      return z;
    };
    for (int e = 1; e <= kNeq; ++e) EXPECT_EQ(elements(a, e), elements(b, e)) << "list " << e;
    if (pair) {
      const std::vector<std::pair<int, double>> zero{{1, 0.0}, {2, 0.0}};
      EXPECT_EQ(elements(a, 2), zero);
    }
  }
}

// Malformed input ends with fault 104 before the store sees it; a store with
// no room (no scratch file) ends with fault 6.
TEST(DesignCrossProducts, SimpleRecordFaults) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, double>> row;
    int list_key;
    i64 maxlx;
    int fault;
  };
  const std::vector<Case> cases{
      {"response entry 0", {{0, 1.0}, {2, 1.0}}, 1, 4000, wv::kStoreFault},
      {"equation above NEQ", {{1, 1.0}, {2, 1.0}, {5, 1.0}}, 1, 4000, wv::kStoreFault},
      {"list key above NWV", {{1, 1.0}, {3, 1.0}}, 4, 4000, wv::kStoreFault},
      {"no room", {{1, 1.0}, {2, 1.0}}, 1, 6, fault::kShortOfSpace},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DesignRows d;
    d.add(c.row);
    d.close();
    XpStore st(4, 3, c.maxlx);
    SimpleRecord call(d, st);
    call.eq.nodes().set(3, c.list_key, 0, 0.5);
    std::vector<double> w{1.0, 2.0, 3.0};
    EXPECT_EQ(call.run(1, w, 1.0), 1);
    EXPECT_EQ(call.ifault, c.fault);
    EXPECT_TRUE(st.all_empty());
  }
}

// ---------------------------------------------------------------------------
// Blocks of records of other sections
// ---------------------------------------------------------------------------

namespace {

// One call of q7vwvx with every argument at hand.
struct Block {
  DesignRows& d;
  XpStore& st;
  fixtures::Structures& sts;
  fixtures::FormStore& forms;
  ListArea rec;
  std::vector<double> ai, u, rvalues, gamma{1.0}, residuals;
  std::vector<int> rcolumns, rwork;
  std::vector<std::int64_t> pattab{0};
  std::vector<std::int32_t> patidx = std::vector<std::int32_t>(16, 0);
  std::int64_t O = 0;
  int nrow, ncol = 1, ntrt = 1, necode = 0, K = 1, ifault = 0;
  double sigma2 = 1.0;

  Block(DesignRows& dr, XpStore& s, fixtures::Structures& t, fixtures::FormStore& f)
      : d(dr), st(s), sts(t), forms(f), rec(i64(dr.rowstart.size()), 8 * i64(dr.rowstart.size())),
        ai(std::size_t(s.nwv) * (s.nwv + 1) / 2, 0.0), u(std::size_t(s.nwv), -5.0),
        rvalues(200, -3.0), rcolumns(200, -3), rwork(64, 0), nrow(int(dr.rowstart.size())) {}
  void lists(const Matrix& w) {
    for (std::size_t r = 0; r < w.size(); ++r) rec.set(i64(r) + 1, w[r]);
  }
  // The residual table with column 1 e and the other columns marked.
  void table(const std::vector<double>& e, int columns) {
    ncol = columns;
    residuals.assign(std::size_t(nrow) * std::size_t(columns), -99.0);
    for (int r = 0; r < nrow; ++r) residuals[std::size_t(r)] = e[std::size_t(r)];
  }
  double cell(int row, int c) const { return residuals[std::size_t(c - 1) * nrow + row - 1]; }
  int run(int irec0, int rows, int s) {
    if (residuals.empty()) residuals.assign(std::size_t(nrow), 0.0);
    return q7vwvx(d.yxz.data(), d.cols(), rec.words.data(), irec0, st.nwv, ai.data(),
                  st.words.data(), st.lx, st.ifree, st.nfree, st.maxlx, d.starts(irec0 + 1), rows,
                  s, K, sts.struc.data(), sts.smap.data(), 16, gamma.data(), forms.data(), kMissing,
                  u.data(), rvalues.data(), rcolumns.data(), sigma2, ntrt, necode,
                  velmor::Int64Slots(pattab.data()), velmor::Int32Slots(patidx.data()), O,
                  sts.known.lcainv.data(), sts.known.ainv.data(), sts.known.llainv.data(),
                  rwork.data(), st.channel, st.records, st.sv.data(), st.si.data(), st.rv.data(),
                  st.ri.data(), st.inverse(), st.nn, st.neqd, st.neq, st.order_pairs(), residuals.data(),
                  nrow, ncol, ifault);
  }
};

// A block call with everything it refers to: design, store, structures,
// forms and the record lists w.
struct BlockCase {
  DesignRows d;
  XpStore st;
  fixtures::Structures sts;
  fixtures::FormStore forms;
  Block blk;
  BlockCase(DesignRows rows, int neq, int nwv, const Matrix& w)
      : d(std::move(rows)), st(neq, nwv), blk(d, st, sts, forms) {
    blk.lists(w);
  }
};

Dense diagonal(const std::vector<double>& v) {
  Dense a(int(v.size()));
  for (int i = 1; i <= a.n; ++i) a(i, i) = v[std::size_t(i - 1)];
  return a;
}

}  // namespace

// The sectionwise path for every kind of R^-1 row: a scaled identity with
// its own parameter, a known diagonal, a known dense matrix (with record
// weights), and the product of an identity with a dense 2 x 2 inverse served
// in blocks of two records. Record 3 has no working variates: it still adds
// its design row under general rows.
TEST(DesignCrossProducts, SectionRowsAgainstDenseProducts) {
  const Dense a = fixtures::random_gram(6, 6, 0.5, 7);
  const Dense b = fixtures::random_gram(2, 2, 0.5, 8);
  const std::vector<double> known_diag{2.0, 0.5, 1.5, 1.0, 0.25, 3.0};
  const std::vector<double> sw{1.0, 0.5, 2.0, 1.5, 0.75, 1.25};  // square roots of weights
  enum Kind { kIdentity, kDiagonal, kDense, kDenseWeighted, kBlocks };
  for (int kind : {kIdentity, kDiagonal, kDense, kDenseWeighted, kBlocks}) {
    SCOPED_TRACE(kind);
    BlockCase bc(six_records(), kNeq, kNwv, record_variates());
    auto& [d, st, sts, forms, blk] = bc;
    st.singular(3);
    blk.sigma2 = 2.0;
    Dense rinv;
    int s = 0;
    if (kind == kIdentity) {
      s = sts.add(6, 0, 2, 1);
      blk.gamma = {9.0, 4.0};
      rinv = diagonal(std::vector<double>(6, 1.0 / 8.0));
    } else if (kind == kDiagonal) {
      s = sts.add(6, -sts.add_known(8, known_diag, 6), 1, 1);
      blk.gamma = {4.0};
      rinv = diagonal(known_diag);
      for (double& x : rinv.v) x /= 8.0;
    } else if (kind == kDense || kind == kDenseWeighted) {
      s = sts.add(6, -sts.add_known(9, fixtures::pack(a), 6));
      sts.inverse_triple(s, 0, 0, forms.put({1.0}));
      rinv = a;
      if (kind == kDenseWeighted) {
        blk.O = forms.put(sw) - 1;
        for (int i = 1; i <= 6; ++i)
          for (int j = 1; j <= 6; ++j) rinv(i, j) *= sw[std::size_t(i - 1)] * sw[std::size_t(j - 1)];
      }
      for (double& x : rinv.v) x /= 2.0;
    } else {
      s = sts.add(99, 0);
      const int s2 = sts.add(2, 9);
      sts.inverse_triple(s2, 9, 0, forms.put(fixtures::pack(b)));
      blk.K = 2;
      rinv = fixtures::kron(fixtures::identity(3), b);
      for (double& x : rinv.v) x /= 2.0;
    }
    if (kind == kBlocks) {
      for (int first = 0; first < 6; first += 2) {
        ASSERT_EQ(blk.run(first, 2, s), 0);
        EXPECT_EQ(sts.field(s, 1), 99);  // restored after the call
      }
    } else {
      ASSERT_EQ(blk.run(0, 6, s), 0);
    }
    ASSERT_EQ(blk.ifault, 0);
    expect_store(st, blk.ai, reference(d, kNeq, record_variates(), rinv, {3}));
  }
}

// Under general rows with NCOL > 3 every row's columns 2..4 get R^-1 e, the
// diagonal element divided by sigma2 once more, and sigma2; column 2 stays 0
// when the first residual is the missing-value code. With NCOL = 3 the
// table is not touched.
TEST(DesignCrossProducts, SectionResidualTable) {
  const Dense a = fixtures::random_gram(6, 6, 0.5, 17);
  const std::vector<double> e{0.5, -1.0, 0.25, 2.0, -0.75, 1.5};
  for (int variant = 0; variant < 3; ++variant) {
    SCOPED_TRACE(variant);
    BlockCase bc(six_records(), kNeq, kNwv, record_variates());
    auto& [d, st, sts, forms, blk] = bc;
    blk.sigma2 = 2.0;
    const int s = sts.add(6, -sts.add_known(9, fixtures::pack(a), 6));
    sts.inverse_triple(s, 0, 0, forms.put({1.0}));
    std::vector<double> e1 = e;
    if (variant == 1) e1[0] = kMissing;
    blk.table(e1, variant == 2 ? 3 : 4);
    ASSERT_EQ(blk.run(0, 6, s), 0);
    for (int r = 1; r <= 6; ++r) {
      if (variant == 2) {
        for (int c = 2; c <= 3; ++c) EXPECT_EQ(blk.cell(r, c), -99.0);
        continue;
      }
      double re = 0.0;
      for (int c = 1; c <= 6; ++c) re += a(r, c) / 2.0 * e1[std::size_t(c - 1)];
      EXPECT_NEAR(blk.cell(r, 2), variant == 1 ? 0.0 : re, kTol);
      EXPECT_NEAR(blk.cell(r, 3), a(r, r) / 4.0, kTol);
      EXPECT_EQ(blk.cell(r, 4), 2.0);
    }
  }
}

// Faults of the sectionwise path: structures that serve another number of
// rows than the block has, a known diagonal shorter than the block, a zero
// scale, a table with too few rows. The product's first dimension is
// restored after a failure too.
TEST(DesignCrossProducts, SectionFaults) {
  struct Case {
    const char* what;
    int kind;
    int fault;
  };
  const std::vector<Case> cases{{"rows of the product", 0, fault::kStructureMismatch},
                                {"short known diagonal", 1, fault::kStructureMismatch},
                                {"zero scale", 2, fault::kZeroResidualVariance},
                                {"table too short", 3, fault::kBadPosition},
                                {"product dimension 0", 4, fault::kStructureMismatch}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BlockCase bc(six_records(), kNeq, kNwv, record_variates());
    auto& [d, st, sts, forms, blk] = bc;
    int s = 0, rows = 6;
    if (c.kind == 0 || c.kind == 4) {
      s = sts.add(99, 0);
      const int s2 = sts.add(c.kind == 4 ? 0 : 4, 9);
      sts.inverse_triple(s2, 9, 0, forms.put(fixtures::pack(fixtures::identity(4))));
      blk.K = 2;
    } else if (c.kind == 1) {
      s = sts.add(6, -sts.add_known(8, {1.0, 1.0, 1.0}, 3));
    } else {
      s = sts.add(6, 0);
      if (c.kind == 2) blk.sigma2 = 0.0;
      if (c.kind == 3) {
        blk.table(std::vector<double>(6, 0.0), 4);
        blk.nrow = 5;
      }
    }
    EXPECT_EQ(blk.run(0, rows, s), 1);
    EXPECT_EQ(blk.ifault, c.fault);
    EXPECT_TRUE(st.all_empty());
    if (c.kind == 0 || c.kind == 4) {
      EXPECT_EQ(sts.field(s, 1), 99);
    }
  }
}

namespace {

// Two traits of four records (rows trait-major within a record), responses
// 3 and 6 missing; equations 2, 3 the trait means, 4..7 a random effect per
// record.
DesignRows two_trait_records() {
  const double m = kMissing;
  const std::vector<std::pair<double, double>> y{{1.5, 2.0}, {0.5, m}, {m, -1.0}, {2.5, 0.25}};
  DesignRows d;
  for (int g = 1; g <= 4; ++g) {
    const auto [y1, y2] = y[std::size_t(g - 1)];
    d.add({{1, y1}, {2, 1.0}, {3 + g, 1.0}});
    d.add({{1, y2}, {3, 1.0}, {3 + g, 0.5 * g}});
  }
  d.close();
  return d;
}

// Record lists of the eight rows; the missing rows 4 and 5 have lists too,
// which must take no part.
Matrix two_trait_variates() {
  return {{1.5, 0.2, 0.0, 0.4}, {2.0, 0.0, -0.3, 0.1}, {0.5, 0.6, 0.0, 0.0}, {9.0, 9.0, 9.0, 9.0},
          {9.0, 9.0, 9.0, 9.0}, {-1.0, 0.0, 0.7, -0.2}, {2.5, -0.4, 0.0, 0.3}, {0.25, 0.0, 0.5, 0.0}};
}

}  // namespace

// The multitrait path: per record the trait rows of the inverse of the
// trait matrix restricted to the present traits (packed pattern inverses, as
// the unstructured family will serve them), divided by sigma2, and in the
// second variant also by the structure's scale gamma(1) and times a known
// diagonal per record. Missing rows add nothing, the table gets the
// unscaled rows.
TEST(DesignCrossProducts, MultitraitAgainstDenseProducts) {
  const Dense sigma = fixtures::random_gram(2, 2, 0.5, 21);
  const std::vector<double> factor{2.0, 0.5, 1.0, 1.5};
  const std::vector<double> e{0.5, -0.25, 1.0, kMissing, kMissing, 0.75, -1.5, 2.0};
  for (int variant = 0; variant <= 1; ++variant) {
    SCOPED_TRACE(variant);
    BlockCase bc(two_trait_records(), 7, 4, two_trait_variates());
    auto& [d, st, sts, forms, blk] = bc;
    blk.ntrt = 2;
    blk.necode = 1;
    blk.sigma2 = 2.0;
    blk.gamma = {1.25};
    blk.table(e, 4);
    const int s = variant ? sts.add(4, -sts.add_known(8, factor, 4), 1, 1) : sts.add(4, 0);
    sts.add(2, 9);
    const std::vector<int> nrsect{8, 1, s};
    int npat = 0;
    std::vector<std::int64_t> area(15, 0);
    ASSERT_EQ(q7vemv(d.yxz.data(), d.starts(), nullptr, 2, velmor::Int64Slots(area.data()), 15, npat,
                     velmor::Int32Slots(blk.patidx.data()), kMissing, 1, nrsect.data()),
              0);
    std::vector<Dense> embed;
    for (int p = 1; p <= npat; ++p) {
      const Dense inv = fixtures::pattern_inverse(area[std::size_t(5 * (p - 1))], sigma);
      embed.push_back(inv);
      area[std::size_t(5 * (p - 1) + 2)] = 9;
      area[std::size_t(5 * (p - 1) + 4)] = forms.put(fixtures::pack(inv));
    }
    blk.pattab = area;
    ASSERT_EQ(blk.run(0, 8, s), 0);
    ASSERT_EQ(blk.ifault, 0);
    Dense rinv(8), unscaled(8);
    for (int g = 1; g <= 4; ++g) {
      const Dense& inv = embed[std::size_t(blk.patidx[std::size_t(g - 1)] - 1)];
      const double f = variant ? factor[std::size_t(g - 1)] / (2.0 * 1.25) : 0.5;
      for (int i = 1; i <= 2; ++i)
        for (int j = 1; j <= 2; ++j) {
          unscaled(2 * g - 2 + i, 2 * g - 2 + j) = inv(i, j);
          rinv(2 * g - 2 + i, 2 * g - 2 + j) = f * inv(i, j);
        }
    }
    Matrix w = two_trait_variates();
    w[3].assign(4, 0.0);
    w[4].assign(4, 0.0);
    expect_store(st, blk.ai, reference(d, 7, w, rinv));
    for (int r = 1; r <= 8; ++r) {
      if (r == 4 || r == 5) {
        for (int c = 2; c <= 4; ++c) EXPECT_EQ(blk.cell(r, c), -99.0);
        continue;
      }
      const int g0 = 2 * ((r - 1) / 2);
      double re = 0.0;
      for (int c = g0 + 1; c <= g0 + 2; ++c) re += unscaled(r, c) * e[std::size_t(c - 1)];
      EXPECT_NEAR(blk.cell(r, 2), re, kTol);
      EXPECT_NEAR(blk.cell(r, 3), unscaled(r, r) / 2.0, kTol);
      EXPECT_EQ(blk.cell(r, 4), 2.0);
    }
  }
}

// A multitrait block under a structure of positive model code fails with
// 2000 + the structure number before anything is added.
TEST(DesignCrossProducts, MultitraitInvalidStructure) {
  BlockCase bc(two_trait_records(), 7, 4, two_trait_variates());
  auto& [d, st, sts, forms, blk] = bc;
  blk.ntrt = 2;
  blk.necode = 1;
  blk.table(std::vector<double>(8, 1.0), 4);
  sts.add(1, 0);
  const int s = sts.add(4, 3);
  sts.add(2, 9);
  EXPECT_EQ(blk.run(0, 8, s), 1);
  EXPECT_EQ(blk.ifault, 2000 + s);
  EXPECT_TRUE(st.all_empty());
  for (double a : blk.ai) EXPECT_EQ(a, 0.0);
  for (int r = 1; r <= 8; ++r) EXPECT_EQ(blk.cell(r, 2), -99.0);
}

// ---------------------------------------------------------------------------
// Compound-structure terms
// ---------------------------------------------------------------------------

// Terms: 1 fixed (equations 2, 3); 2 compound of two structures with field
// 15 product 2 (4..7); 3 compound with product 1 (8, 9); 4 a simple random
// term (10, 11); 5 compound of another sub-model (12, 13); 6 compound with
// product 2 in the current sub-model, of three equations (14..16). Only
// terms 2 and 6 have their equation lists copied, a singular equation among
// them, an element of 1e-16 dropped, an empty list left empty.
TEST(DesignCrossProducts, CompoundTermsCopyTheirEquationLists) {
  const int neq = 16, nwv = 3;
  fixtures::Structures sts;
  const int a1 = sts.add(2, 9), a2 = sts.add(2, 0);
  sts.field(a1, 15) = 2;
  const int b1 = sts.add(2, 9);
  const int c1 = sts.add(2, 9);
  sts.field(c1, 15) = 2;
  const int e1 = sts.add(3, 9);
  sts.field(e1, 15) = 2;
  (void)a2;
  const std::vector<int> nlfact{2, 4, 2, 2, 2, 3};
  const std::vector<int> tyfact{0, 20000 + a1, 10000 + b1, 3, 10000 + c1, 10000 + e1};
  const std::vector<int> submds{0, 1, 1, 1, 2, 1};
  const int submod = 1;
  ListArea eq(neq, 4 * neq);
  Matrix lists = zeros(neq, nwv);
  for (int e = 2; e <= neq; ++e) {
    if (e == 6) continue;  // an empty list in term 2
    lists[std::size_t(e - 1)] = {0.1 * e, e % 3 == 0 ? 0.0 : -0.05 * e, e == 5 ? 1e-16 : 0.3};
    eq.set(e, lists[std::size_t(e - 1)]);
  }
  XpStore st(neq, nwv);
  st.singular(5);
  std::vector<double> v(nwv, 0.0);
  int ifault = 0;
  const int progress = 1, trchan = 19;
  const std::string trace = fixtures::capture_channel(19, [&] {
    ASSERT_EQ(q7vwvc(eq.words.data(), st.words.data(), st.lx, st.ifree, st.nfree, st.maxlx,
                     st.order_pairs(), st.channel, st.records, st.sv.data(), st.si.data(),
                     st.rv.data(), st.ri.data(), st.inverse(), st.nn, nwv, 6, nlfact.data(), submds.data(), submod,
                     tyfact.data(), neq, sts.struc.data(), 16, v.data(), st.neqd, progress, trchan,
                     ifault),
              0);
  });
  EXPECT_EQ(ifault, 0);
  for (double x : v) EXPECT_EQ(x, 0.0);
  for (int e = 1; e <= neq; ++e) {
    SCOPED_TRACE(e);
    std::vector<double> want(nwv, 0.0);
    if ((e >= 4 && e <= 7) || e >= 14) want = lists[std::size_t(e - 1)];
    if (e == 5) want[2] = 0.0;
    EXPECT_EQ(st.list(e), want);
  }
  std::size_t lines = 0;
  for (std::size_t p = trace.find("Q7VWVC IFN"); p != std::string::npos; p = trace.find("Q7VWVC IFN", p + 1)) ++lines;
  EXPECT_EQ(lines, 2u);
}
