#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "predict/design_rows.h"
#include "predict/q7vprdw.h"

using namespace velmor;

namespace {

constexpr double kMissing = -1e-37;

// A model of an intercept and one leaf object (object 3, reading data
// column 1) over no data records, and a request of
// one table whose factor record gives column 1 its values: listed (the
// leaf evaluated at each) or averaged with the given weights (none: equal
// weights). run() returns each cell's design row as equation -> value.
struct LeafDesign {
  int code = 0, p2 = 0, p4 = 0, flev = 1, nlev = 1;
  std::vector<double> means = {2.0, 0.0};  // column means of the data summary
  std::vector<double> store = std::vector<double>(64, 0.0);  // the engine's real store, W(1..)
  std::vector<int> kzbkey = {0, 0, 0};
  std::vector<double> given;
  std::vector<double> weights;
  bool averaged = false;

  Int32Slots ints() { return Int32Slots(store.data()); }  // KW(p) is ints().get(p - 1)

  std::vector<std::map<int, double>> run(int* nmsg_out = nullptr) {
    const int nfact = 3, nfactp = 2, lbin = int(means.size()), neq = 2 + flev;
    std::vector<int> inter = {0, 0, 5, 0, -8, 0, 0, 0, code, p2, 0, p4};
    std::vector<int> flevs = {1, 1, flev}, nlevs = {1, 0, nlev}, neword = {2, 3}, tyfact = {0, 0}, submds = {0, 0};
    std::vector<double> faconst(nfact, 0.0), summry(4 * lbin, 0.0);
    for (int c = 0; c < lbin; ++c) summry[4 * c + 1] = means[c];
    std::string facnam(48 * nfact, ' ');
    facnam.replace(48, 11, "(Intercept)");
    facnam.replace(96, 4, "leaf");

    // Request: descriptor record (model factor 3, column 1), then the table's
    // state record; pvals holds the listed values, the weights and the weight sums.
    std::vector<double> pvals;
    std::vector<int> state(8, 0);
    if (!averaged) {
      state[0] = 1;
      state[1] = 1;
      state[2] = int(given.size());
      pvals = given;
    } else {
      state[3] = 1;
      state[4] = int(weights.size());
      pvals = weights.empty() ? std::vector<double>{0.0} : weights;
    }
    state[7] = 1;
    int lpwts = int(pvals.size()) + 1;
    pvals.resize(pvals.size() + 2 + 20, 0.0);
    std::vector<int> npfact = {3, 1, 0, 3, 0, 0, 0, 0};
    npfact.insert(npfact.end(), state.begin(), state.end());
    std::vector<int> nptabl(16, 0);
    nptabl[5] = 1;
    std::vector<int> ivals = {0};
    int lnpvec = int(pvals.size()), nfinmd = 1;

    int mxlenpd = 200, lenpc = 1000 + 2 * neq, lpreswk = 2000;
    std::vector<double> pool(2 * mxlenpd + 1, 0.0), cells(lenpc, 0.0), workarea(lpreswk, 0.0);
    std::vector<double> eqsum(neq), rowvals(neq), sumrow(neq), basisbuf(neq), pointvals(lbin + 1);
    std::vector<int> eqcount(4 * neq), rowcols(neq), colfactor(lbin + 1), lastnode(2 * neq), msgcodes(100);
    std::vector<int> keyd(1, 0), kyz(2, 0), noeff(1, 0);
    std::vector<double> yxz(2, 0.0);
    std::vector<int> request = {1, nfinmd, lnpvec, lpwts, 0, 0, 0, 0, 0, 1, int(store.size()), int(kzbkey.size() / 3)};
    int pspace = 0, submod = 0, marker = 0, unused = 0, ntrt = 1, nclist = 0, lenhead = 1, nrow = 0;
    int nf = nfact, ne = neq, prdcount = 0, debug = 0, dvmdlu = 0, lb = lbin, nfp = nfactp, npv = 0, lenvar = 0;
    int nmsg = 0, ifault = 0;
    double dpmv = kMissing;
    q7vprdw(Int32Slots(keyd.data()), yxz.data(), Int32Slots(kyz.data()), tyfact.data(), pool.data(), cells.data(),
            lenpc, eqsum.data(), eqcount.data(), rowcols.data(), rowvals.data(), colfactor.data(), sumrow.data(),
            basisbuf.data(), lastnode.data(), workarea.data(), lpreswk, pspace, store.data(), ints(), submds.data(),
            submod, dpmv, marker, unused, ntrt, request.data(), nclist, lenhead, workarea.data() + 1, kzbkey.data(),
            nrow, unused, nf, ne, prdcount, mxlenpd, debug, dvmdlu, neword.data(), inter.data(), inter.data(),
            flevs.data(), nlevs.data(), noeff.data(), pointvals.data(), lb, summry.data(), faconst.data(), nfp, npv,
            npfact.data(), nptabl.data(), nfinmd, ivals.data(), pvals.data(), lnpvec, lpwts, lenvar, facnam.c_str(),
            nmsg, msgcodes.data(), ifault, 48);
    EXPECT_EQ(ifault, 0);
    if (nmsg_out != nullptr) *nmsg_out = nmsg;
    std::vector<std::map<int, double>> rows(std::max(npv, 0));
    NodePool nodes(pool.data(), mxlenpd);
    for (int e = 1; e <= neq; ++e) {
      if (nodes.key(e) == 0) continue;
      for (int k = e; k >= 1; k = nodes.link(k)) rows[nodes.key(k) - 1][e] = nodes.value(k);
    }
    return rows;
  }
};

// The rows expected: the intercept (equation 2) and the leaf's entries at
// equations 2 + position.
std::map<int, double> row_of(std::map<int, double> leaf) {
  std::map<int, double> r = {{2, 1.0}};
  for (const auto& e : leaf) r[2 + e.first] = e.second;
  return r;
}

void expect_rows(const std::vector<std::map<int, double>>& got, const std::vector<std::map<int, double>>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t c = 0; c < want.size(); ++c) {
    const auto w = row_of(want[c]);
    ASSERT_EQ(got[c].size(), w.size()) << "cell " << c + 1;
    for (const auto& e : w) EXPECT_NEAR(got[c].at(e.first), e.second, 1e-14) << "cell " << c + 1 << " eq " << e.first;
  }
}

}  // namespace

TEST(PredictionDesign, StoredValueLeaf) {
  LeafDesign t;
  t.code = -25, t.p2 = 10, t.p4 = 4;
  const double v[] = {2.5, -1.0, 4.0, 7.0};
  for (int j = 0; j < 4; ++j) t.store[10 + j] = v[j];
  t.given = {3, 1, 5};  // level 5 lies outside the four stored values
  expect_rows(t.run(), {{{1, 4.0}}, {{1, 2.5}}, {}});
  t.averaged = true;
  expect_rows(t.run(), {{{1, (2.5 - 1.0 + 4.0 + 7.0) / 4}}});
  t.weights = {0.5, 0.5, 0.0, 0.0};
  expect_rows(t.run(), {{{1, 0.75}}});
}

TEST(PredictionDesign, GroupLeaf) {
  // Four levels in three groups: level j is in group round(t_j).
  LeafDesign t;
  t.code = -37, t.p2 = 4, t.p4 = 4, t.flev = 3;
  const double g[] = {1.2, 2.0, 2.9, 1.0};
  for (int j = 0; j < 4; ++j) t.store[4 + j] = g[j];
  t.given = {2, 3, 4, 7};
  expect_rows(t.run(), {{{2, 1.0}}, {{3, 1.0}}, {{1, 1.0}}, {}});
  t.averaged = true;
  expect_rows(t.run(), {{{1, 0.5}, {2, 0.25}, {3, 0.25}}});
  t.weights = {0.1, 0.2, 0.3, 0.4};
  expect_rows(t.run(), {{{1, 0.5}, {2, 0.2}, {3, 0.3}}});
}

TEST(PredictionDesign, LevelMapLeaves) {
  // Index record 1 at g1 = 20 with three levels: -33 reads the equation
  // positions from the integer store, -35 as reals after the three level
  // values (a missing one gives nothing).
  for (int code : {-33, -35}) {
    LeafDesign t;
    t.code = code, t.p2 = 1, t.flev = 2;
    t.kzbkey = {20, 0, 3};
    const int pos[] = {2, 0, 1};
    for (int a = 1; a <= 3; ++a) {
      if (code == -33) t.ints().set(20 + a - 1, pos[a - 1]);
      else t.store[20 + 3 + a - 1] = pos[a - 1] == 0 ? kMissing : pos[a - 1];
    }
    t.given = {1, 2, 3, 4};
    expect_rows(t.run(), {{{2, 1.0}}, {}, {{1, 1.0}}, {}});
    t.averaged = true;
    expect_rows(t.run(), {{{1, 1.0 / 3}, {2, 1.0 / 3}}});
  }
}

TEST(PredictionDesign, SubsetAndNearestPointLeaves) {
  // -27: the position of x among the stored levels 10, 20, 30.
  LeafDesign t;
  t.code = -27, t.p2 = 6, t.p4 = 3, t.flev = 3;
  for (int j = 0; j < 3; ++j) t.store[6 + j] = 10.0 * (j + 1);
  t.given = {20, 25, 30};
  expect_rows(t.run(), {{{2, 1.0}}, {}, {{3, 1.0}}});

  // -5: the nearest of the stored points 1, 2, 4 (block 1: g1 = 30, g2 = 33).
  LeafDesign n;
  n.code = -5, n.p2 = 1, n.flev = 3;
  n.kzbkey = {30, 33, 0};
  const double p[] = {1.0, 2.0, 4.0};
  for (int j = 0; j < 3; ++j) n.store[30 + j] = p[j];
  n.given = {0.2, 1.6, 2.9, 3.1, 9.0};
  expect_rows(n.run(), {{{1, 1.0}}, {{2, 1.0}}, {{2, 1.0}}, {{3, 1.0}}, {{3, 1.0}}});
  n.averaged = true;
  expect_rows(n.run(), {{{1, 1.0 / 3}, {2, 1.0 / 3}, {3, 1.0 / 3}}});
}

TEST(PredictionDesign, TableOutsideTheStoreCannotBePredicted) {
  LeafDesign t;
  t.code = -25, t.p2 = 62, t.p4 = 4;  // positions 63 .. 66 of a store of 64
  t.given = {1};
  int nmsg = 0;
  t.run(&nmsg);
  EXPECT_EQ(nmsg, 1);
}

TEST(PredictionDesign, SparseBasisLeaf) {
  // Block 1: values from W(21), column numbers from KW(31), W(31) = 30 puts
  // the row pointers at KW(70 + row). Row 1 holds (1, 0.5) and (3, 2.0),
  // row 2 nothing, row 3 (2, -1.5); the given value truncated is the row.
  LeafDesign t;
  t.code = -34, t.p2 = 1, t.flev = 3;
  t.kzbkey = {20, 30, 0};
  t.store[30] = 30.0;
  const int ptr[] = {0, 2, 2, 3}, col[] = {1, 3, 2};
  const double val[] = {0.5, 2.0, -1.5};
  for (int r = 0; r < 4; ++r) t.ints().set(70 + r, ptr[r]);
  for (int i = 0; i < 3; ++i) {
    t.ints().set(30 + i, col[i]);
    t.store[20 + i] = val[i];
  }
  t.given = {1, 2, 3.7, 0};
  expect_rows(t.run(), {{{1, 0.5}, {3, 2.0}}, {}, {{2, -1.5}}, {}});
  // A column number outside the object's equations cannot be predicted.
  t.ints().set(32, 4);
  int nmsg = 0;
  t.given = {1};
  expect_rows(t.run(&nmsg), {{{1, 0.5}, {3, 2.0}}});
  EXPECT_EQ(nmsg, 0);
  t.given = {3};
  t.run(&nmsg);
  EXPECT_EQ(nmsg, 1);
  // Averaging a basis block is refused.
  t.averaged = true;
  t.run(&nmsg);
  EXPECT_GE(nmsg, 1);
}

TEST(PredictionDesign, ColumnMapLeaf) {
  // Three data columns with means 2, 5 and 7; the leaf's factor record
  // gives column 1 its values, the other columns stay at their means.
  LeafDesign t;
  t.code = -27, t.nlev = 3, t.means = {2.0, 5.0, 7.0};
  // p2 = 0: column p3 + p4 as a covariate.
  t.p4 = 1, t.flev = 1;
  t.given = {4.0, 0.0};
  expect_rows(t.run(), {{{1, 4.0}}, {}});
  t.p4 = 3;
  expect_rows(t.run(), {{{1, 7.0}}, {{1, 7.0}}});
  t.averaged = true, t.weights = {0.2, 0.3, 0.5};
  expect_rows(t.run(), {{{1, 7.0 * 0.5}}});
  // p2 = 0 with levels: column p3 + p4 read as a level of the object.
  t.averaged = false, t.p4 = 1, t.flev = 3;
  t.given = {2.0, 3.9, 5.0};
  expect_rows(t.run(), {{{2, 1.0}}, {{3, 1.0}}, {}});
  // Stored column numbers 3 and 1 (W(11), W(12)): position a takes column
  // j = the a-th number, the mean where the point leaves it open.
  t.p2 = 10, t.p4 = 2, t.flev = 2;
  t.store[10] = 3.0, t.store[11] = 1.0;
  t.given = {4.0};
  expect_rows(t.run(), {{{1, 7.0}, {2, 4.0}}});
  t.averaged = true, t.weights = {0.2, 0.3, 0.5};
  expect_rows(t.run(), {{{1, 7.0 * 0.5}, {2, 2.0 * 0.2}}});
  t.weights = {1.0};  // fewer than p4 weights: the plain means
  expect_rows(t.run(), {{{1, 7.0}, {2, 2.0}}});
  // Levels (flev differs from p4): the stored column read as a level of
  // 1 .. flev / p4; a level column the point leaves open cannot be predicted.
  t.averaged = false, t.p4 = 1, t.flev = 3, t.store[10] = 1.0;
  t.given = {2.0, 4.0};
  expect_rows(t.run(), {{{2, 1.0}}, {}});
  t.p4 = 2, t.flev = 4, t.store[10] = 3.0;
  int nmsg = 0;
  t.run(&nmsg);
  EXPECT_EQ(nmsg, 1);
}
