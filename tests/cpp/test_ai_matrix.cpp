#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/ai/ai_matrix.h"
#include "core/ai/crossproduct_store.h"
#include "core/ai/spill_file.h"
#include "core/base/fault_codes.h"
#include "core/base/messages.h"
#include "fixtures.h"

using fixtures::Absorption;
using fixtures::CrossStore;
using fixtures::Dense;
using fixtures::ScratchDir;

namespace {

// The equations m (order neq, equation 1 the response) with the lists of
// X'Q and the sums Q'Q of a random design xb (nrec records) and random
// working variates q: the pieces of the AI matrix and its dense value.
struct Problem {
  Dense m;
  int neq, neqd, nwv, nrec;
  std::vector<int> terms, order;
  Dense xb, q;

  Problem(Dense eqs, int neqd_, std::vector<int> terms_, std::vector<int> order_, int nwv_, int nrec_,
          std::uint32_t seed)
      : m(std::move(eqs)), neq(m.n), neqd(neqd_), nwv(nwv_), nrec(nrec_), terms(std::move(terms_)),
        order(std::move(order_)), xb(fixtures::sparse_design(m.n, nrec_, 2, seed + 1000)),
        q(std::max(nrec_, nwv_)) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> unif(-1.0, 1.0);
    for (int r = 1; r <= nrec; ++r)
      for (int i = 1; i <= nwv; ++i) q(r, i) = unif(gen);
  }

  // Element (i, j) of Q'Q and row e of X'Q.
  double qq(int i, int j) const {
    double s = 0.0;
    for (int r = 1; r <= nrec; ++r) s += q(r, i) * q(r, j);
    return s;
  }
  double xq(int e, int i) const {
    double s = 0.0;
    for (int r = 1; r <= nrec; ++r) s += xb(r, e) * q(r, i);
    return s;
  }

  // Q'Q - (X'Q)' C^-1 (X'Q) over the equations 2..neq that are not in
  // dropped, packed.
  std::vector<double> dense_ai(const std::vector<int>& dropped) const {
    std::vector<int> keep;
    for (int e = 2; e <= neq; ++e)
      if (std::find(dropped.begin(), dropped.end(), e) == dropped.end()) keep.push_back(e);
    const Dense ci = fixtures::inverse(fixtures::submatrix(m, keep));
    const int nk = int(keep.size());
    std::vector<double> out;
    for (int i = 1; i <= nwv; ++i)
      for (int j = 1; j <= i; ++j) {
        double s = qq(i, j);
        for (int a = 1; a <= nk; ++a)
          for (int b = 1; b <= nk; ++b) s -= xq(keep[a - 1], i) * ci(a, b) * xq(keep[b - 1], j);
        out.push_back(s);
      }
    return out;
  }

  // The dense block (positions 2..neqd, equation at(p) at position p) of
  // the inverse of [C X'Q; Q'X Q'Q] over the equations not in dropped and
  // the working variates not in dropped_wv; rows and columns of the left
  // out ones are 0. Column 1 is not filled.
  template <class At>
  std::vector<double> dense_extended(const std::vector<int>& dropped, const std::vector<int>& dropped_wv,
                                     At at) const {
    auto in = [](const std::vector<int>& v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); };
    std::vector<int> keep, wvs;
    for (int e = 2; e <= neq; ++e)
      if (!in(dropped, e)) keep.push_back(e);
    for (int i = 1; i <= nwv; ++i)
      if (!in(dropped_wv, i)) wvs.push_back(i);
    const int nk = int(keep.size()), nw = int(wvs.size());
    Dense e(nk + nw);
    for (int a = 1; a <= nk; ++a) {
      for (int b = 1; b <= nk; ++b) e(a, b) = m(keep[a - 1], keep[b - 1]);
      for (int b = 1; b <= nw; ++b) e(a, nk + b) = e(nk + b, a) = xq(keep[a - 1], wvs[b - 1]);
    }
    for (int a = 1; a <= nw; ++a)
      for (int b = 1; b <= nw; ++b) e(nk + a, nk + b) = qq(wvs[a - 1], wvs[b - 1]);
    const Dense ei = fixtures::inverse(e);
    auto idx = [&](int eq) { return int(std::find(keep.begin(), keep.end(), eq) - keep.begin()) + 1; };
    std::vector<double> out(std::size_t(neqd) * (neqd + 1) / 2, 0.0);
    for (int p = 2; p <= neqd; ++p)
      for (int t = 2; t <= p; ++t) {
        const int ep = at(p), et = at(t);
        if (in(dropped, ep) || in(dropped, et)) continue;
        out[std::size_t(p * (p - 1) / 2 + t - 1)] = ei(idx(ep), idx(et));
      }
    return out;
  }
};

// One run: the absorption, the lists added record by record as the record
// pass adds them, then q7vwva.
struct AiRun {
  Absorption a;
  CrossStore cs;
  std::vector<double> ai, dense;
  std::vector<int> flags;
  int dense_output = 0;
  std::vector<double> ainv;  // receives the dense-block output when not empty
  std::int64_t writes_before = 0, writes_after = 0;
  std::vector<int> singular;

  AiRun(const Problem& pb, std::int64_t spare, int nn, std::int64_t ssp_nodes = 4000, int channel = -1)
      : a(pb.neq, pb.neqd, pb.terms, ssp_nodes), cs(pb.neq, pb.neqd, pb.nwv, pb.neq + 1 + spare, nn),
        dense(std::size_t(std::max(pb.nwv + pb.neqd, pb.neq)) + 1, 0.0), flags(std::size_t(pb.neq) + 1, 0) {
    cs.channel = channel;
    a.st.load(pb.m, 7);
    if (!pb.order.empty()) a.set_order(pb.order);
    a.run();
    EXPECT_EQ(a.ifail, 0);
    for (int e = 2; e <= pb.neq; ++e)
      if (a.term(e) < 0) singular.push_back(e);
    std::vector<double> v(std::size_t(pb.nwv));
    for (int r = 1; r <= pb.nrec; ++r) {
      for (int i = 1; i <= pb.nwv; ++i) v[std::size_t(i - 1)] = pb.q(r, i);
      for (int e = 1; e <= pb.neq; ++e) {
        if (pb.xb(r, e) == 0.0) continue;
        EXPECT_EQ(cs.add(e, pb.xb(r, e), v, a.order()), 0);
        EXPECT_GE(cs.nfree, 0) << "the record pass ran short";
      }
    }
    for (int i = 1; i <= pb.nwv; ++i)
      for (int j = 1; j <= i; ++j) ai.push_back(pb.qq(i, j));
  }

  // Term codes and structure records handed to q7vwva (none by default).
  std::vector<int> tyfact, struc;
  std::vector<double> gamma{0.0};

  void form(int debug = 0) {
    writes_before = wv::tempwv().writes();
    const int L = int(a.st.L), nfact = int(a.eqterm.size());
    const int lstruc = 16, nstruc = int(struc.size()) / 16;
    tyfact.resize(std::size_t(nfact) + 1, 0);
    std::int64_t unused = 0;
    a.ifail = 0;
    q7vwva(ainv.empty() ? nullptr : ainv.data(), dense_output, a.st.val.data(), a.st.pairs(), cs.words.data(), cs.lx, cs.ifree, cs.nfree,
           cs.maxlx, cs.nwv, ai.data(), nullptr, &unused, a.st.lx, a.neqd, L, a.neq, a.order(), a.bso,
           dense.data(), flags.data(), a.vcoeff.data(), nfact, a.eqterm.data(), &nstruc, struc.data(), lstruc,
           tyfact.data(), gamma.data(), cs.channel, cs.records, cs.sv.data(), cs.si.data(), cs.rv.data(), cs.ri.data(),
           cs.inverse(), cs.nn, a.nswap, debug, a.ifail, a.unit);
    writes_after = wv::tempwv().writes();
  }
};

// |got - want| within tol of the largest element of want.
void expect_close(const std::vector<double>& got, const std::vector<double>& want, double tol, const std::string& what) {
  ASSERT_EQ(got.size(), want.size());
  double scale = 0.0;
  for (double w : want) scale = std::max(scale, std::fabs(w));
  for (std::size_t q = 0; q < want.size(); ++q)
    EXPECT_NEAR(got[q], want[q], tol * scale) << what << " element " << q;
}

struct Case {
  const char* what;
  int neq, neqd;
  std::uint32_t seed;
  bool shuffle;
  std::vector<int> alias;
  int nwv;
};

Problem problem_of(const Case& c) {
  const Dense m = fixtures::sparse_gram(c.neq, 3 * c.neq, 2, c.seed, c.alias);
  std::vector<int> order;
  if (c.shuffle) order = fixtures::sparse_order(c.neq, c.neqd, c.seed);
  return Problem(m, c.neqd, {c.neq - 1}, order, c.nwv, 3 * c.neq, c.seed);
}

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"one sparse equation", 2, 1, 1, false, {}, 3},
      {"all sparse", 25, 1, 3, true, {}, 4},
      {"dense and sparse", 30, 6, 5, true, {}, 3},
      {"all dense", 12, 12, 6, false, {}, 4},
      {"aliased sparse", 20, 1, 7, true, {9, 4, 15}, 3},
      {"aliased dense", 20, 6, 9, false, {5, 2, 3}, 4},
  };
  return all;
}

}  // namespace

// The AI matrix of absorbed equations against the dense formula, with the
// equations found singular left out; the inverse step follows.
TEST(AiMatrix, MatchesTheDenseFormula) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    ScratchDir scratch;
    const Problem pb = problem_of(c);
    AiRun run(pb, 40 * pb.neq * pb.nwv, 6800);
    ASSERT_EQ(run.cs.channel, -1);  // everything in memory
    run.form();
    ASSERT_EQ(run.a.ifail, 0);
    EXPECT_EQ(run.singular.size(), c.alias.empty() ? 0u : 1u);
    expect_close(run.ai, pb.dense_ai(run.singular), 1e-12, "AI");
    // Every list that was used is consumed; the singular ones are not.
    const wv::Nodes nd = run.cs.nodes();
    for (int p = 2; p <= pb.neq; ++p) {
      const int e = run.a.at(p);
      const bool sing = std::find(run.singular.begin(), run.singular.end(), e) != run.singular.end();
      if (sing) {
        EXPECT_NE(nd.next(p), -1) << "position " << p;
      } else if (nd.key(p) != 0) {
        EXPECT_EQ(nd.next(p), -1) << "position " << p;
      }
    }
    // The inverse elements were formed: vcoeff is the diagonal of C^-1.
    std::vector<int> keep;
    for (int e = 2; e <= pb.neq; ++e)
      if (std::find(run.singular.begin(), run.singular.end(), e) == run.singular.end()) keep.push_back(e);
    const Dense ci = fixtures::inverse(fixtures::submatrix(pb.m, keep));
    for (std::size_t k = 0; k < keep.size(); ++k)
      EXPECT_NEAR(run.a.vcoeff[std::size_t(keep[k] - 1)], ci(int(k) + 1, int(k) + 1), 1e-10 * ci(int(k) + 1, int(k) + 1));
  }
}

// A store so small that lists move to the scratch file in the record pass
// and again while they are absorbed gives the same matrix.
TEST(AiMatrix, SpillingStoreGivesTheSameMatrix) {
  int merges = 0;
  for (const Case& c : cases()) {
    if (c.neq < 12 || c.neq == c.neqd) continue;  // lists of dense equations never move
    SCOPED_TRACE(c.what);
    ScratchDir scratch;
    const Problem pb = problem_of(c);
    AiRun whole(pb, 40 * pb.neq * pb.nwv, 6800);
    whole.form();
    ASSERT_EQ(whole.a.ifail, 0);
    AiRun spilled(pb, std::int64_t(pb.neqd) * pb.nwv + 3 * pb.nwv, 2 * pb.nwv + 1);
    ASSERT_GT(spilled.cs.channel, 0);
    const int before = scratch.trace_lines("In WVT: WVXP too big");
    spilled.form();
    ASSERT_EQ(spilled.a.ifail, 0);
    EXPECT_GT(spilled.writes_after, spilled.writes_before) << "no spill while absorbing";
    merges += scratch.trace_lines("In WVT: WVXP too big") - before;
    expect_close(spilled.ai, whole.ai, 1e-12, "spilled AI");
    expect_close(spilled.ai, pb.dense_ai(spilled.singular), 1e-12, "AI");
  }
  EXPECT_GT(merges, 0) << "no merge pass while absorbing";
}

// The order of the lists follows the dense exchanges of the absorption.
TEST(AiMatrix, DenseExchange) {
  ScratchDir scratch;
  const Problem pb(fixtures::dense_exchange_equations(), 6, {2, 1, 2, 2}, {}, 3, 20, 11);
  AiRun run(pb, 400, 6800, 200);
  ASSERT_EQ(run.a.nswap, 1);
  ASSERT_EQ(run.a.at(4), 5);
  run.form();
  ASSERT_EQ(run.a.ifail, 0);
  expect_close(run.ai, pb.dense_ai(run.singular), 1e-12, "AI");
}

// With the response alone nothing is absorbed; the dense-block output is
// the one element (1, 1).
TEST(AiMatrix, ResponseOnlyLeavesTheMatrix) {
  ScratchDir scratch;
  std::vector<double> value{5.0, 0.0}, pair_words(8, 0.0), order_words(1, 0.0), ai{2.0, 0.5, 3.0};
  velmor::Int32Slots order(order_words.data());
  order.set(1, 1);
  CrossStore cs(1, 1, 2, 10, 6800);
  std::vector<double> dense(4, 0.0), vcoeff(1, 0.2);
  std::vector<int> flags(2, 0);
  int dense_output = 2, ifault = 0;
  std::vector<double> ainv(3, -7.0);
  std::int64_t lxssp = 0, unused = 0;
  const int lstruc = 16, nstruc = 0, nfact = 0;
  cs.nodes().set(1, 1, 0, 4.0);
  q7vwva(ainv.data(), dense_output, value.data(), velmor::Int32Slots(pair_words.data()), cs.words.data(), cs.lx,
         cs.ifree, cs.nfree, cs.maxlx, cs.nwv, ai.data(), nullptr, &unused, lxssp, 1, 1, 1, order, 2, dense.data(),
         flags.data(), vcoeff.data(), nfact, nullptr, &nstruc, nullptr, lstruc, nullptr, nullptr, cs.channel,
         cs.records, cs.sv.data(), cs.si.data(), cs.rv.data(), cs.ri.data(), cs.inverse(), cs.nn, 0, 0, ifault, 19);
  EXPECT_EQ(ifault, 0);
  EXPECT_EQ(ai, (std::vector<double>{2.0, 0.5, 3.0}));
  EXPECT_EQ(dense_output, 2);
  EXPECT_EQ(ainv, (std::vector<double>{-7.0, 5.0, -7.0}));  // one dense position: its (1, 1) element
  EXPECT_EQ(cs.nodes().next(1), 0);  // list 1 is not expanded
}

// Faults: a store without room while the lists are absorbed (6); a factor
// row naming column 0 (104, never list 0); an XFA structure whose variables
// with zero specific variance would need their lists moved onto the factor
// equations, which are last and empty, have them moved there without a
// fault (a specific variance that is not exactly 0 is no such variable).
TEST(AiMatrix, Faults) {
  ScratchDir scratch;
  const Problem pb = problem_of(cases()[2]);
  {
    // Few records, each with one working variate: the lists fill in as
    // they are absorbed.
    Problem sparse = pb;
    sparse.nrec = 4;
    for (int r = 1; r <= sparse.nrec; ++r)
      for (int i = 1; i <= sparse.nwv; ++i)
        if (i != r % sparse.nwv + 1) sparse.q(r, i) = 0.0;
    AiRun whole(sparse, 40 * pb.neq * pb.nwv, 6800);
    const std::int64_t used = whole.cs.lx - (pb.neq + 1);
    AiRun tight(sparse, used + pb.nwv, 6800, 4000, 0);
    ASSERT_EQ(tight.cs.ifault, 0);
    tight.form();
    EXPECT_EQ(tight.a.ifail, fault::kShortOfSpace);
    EXPECT_TRUE(scratch.spill_files().empty());
  }
  {
    AiRun run(pb, 40 * pb.neq * pb.nwv, 6800);
    const int p = pb.neq;
    const std::int64_t top = run.a.block_start(p), bottom = run.a.block_start(p - 1);
    ASSERT_GE(top, bottom + 2) << "the last row has no off-diagonal node";
    run.a.st.set_key(top - 1 > bottom + 1 ? top - 1 : top, 0);
    run.form();
    EXPECT_EQ(run.a.ifail, wv::kStoreFault);
    EXPECT_GT(scratch.trace_lines("aiwva WVA line 631 calling VWVV"), 0);
  }
  for (const double psi : {0.0, 1e-300}) {
    SCOPED_TRACE(psi);
    Dense m(4);
    m(1, 1) = 10;
    m(2, 2) = 3;
    m(3, 3) = 4;
    m(2, 1) = m(1, 2) = 1;
    m(3, 2) = m(2, 3) = 0.5;
    const Problem xfa(m, 1, {1, 1, 1}, {}, 2, 6, 3);
    AiRun run(xfa, 100, 6800);
    // The row of position 4 as the absorption leaves a row with nothing in
    // it: one node of key 0.
    run.a.st.set_key(run.a.block_start(4), 0);
    // Term 3 is the direct product of one structure, an XFA structure of 1
    // variable and 1 factor whose parameters are psi and a loading.
    run.tyfact = {0, 0, 10001};
    run.struc.assign(16, 0);
    run.struc[0] = 2;
    run.struc[2] = 15;
    run.struc[3] = 1;
    run.struc[5] = 1;
    run.gamma = {psi, 0.7};
    q7vxer_reset();
    run.form();
    EXPECT_EQ(run.a.ifail, 0);
    q7vxer_reset();
  }
}

// The dense-block output of the extended matrix against the dense inverse
// of [C X'Q; Q'X Q'Q]: every element of the absorbed lists of the dense
// positions enters; singular equations and a working variate that repeats
// another (its pivot vanishes) drop out; column 1 is the absorbed column-1
// element; nothing outside the block is written.
TEST(AiMatrix, DenseBlockOutputIsTheExtendedInverse) {
  for (const bool repeat : {false, true})
    for (const Case& c : cases()) {
      SCOPED_TRACE(std::string(c.what) + (repeat ? ", repeated working variate" : ""));
      ScratchDir scratch;
      Problem pb = problem_of(c);
      // X'Q from the design of C itself, so that the extended matrix is
      // positive (semi)definite.
      pb.xb = fixtures::sparse_design(c.neq, pb.nrec, 2, c.seed, c.alias);
      std::vector<int> dropped_wv;
      if (repeat) {
        for (int r = 1; r <= pb.nrec; ++r) pb.q(r, pb.nwv) = pb.q(r, pb.nwv - 1);
        dropped_wv.push_back(pb.nwv - 1);
      }
      AiRun run(pb, 40 * pb.neq * pb.nwv, 6800);
      const std::size_t nd = std::size_t(pb.neqd) * (pb.neqd + 1) / 2;
      run.ainv.assign(nd + 4, -7.0);
      run.dense_output = 3;
      std::vector<double> col1(std::size_t(pb.neqd));
      for (int p = 1; p <= pb.neqd; ++p) col1[std::size_t(p - 1)] = run.a.st.val[std::size_t(p * (p - 1) / 2)];
      run.form();
      ASSERT_EQ(run.a.ifail, 0);
      ASSERT_EQ(run.dense_output, 3);
      std::vector<double> want = pb.dense_extended(run.singular, dropped_wv, [&](int p) { return run.a.at(p); });
      for (int p = 1; p <= pb.neqd; ++p) want[std::size_t(p * (p - 1) / 2)] = col1[std::size_t(p - 1)];
      const std::vector<double> got(run.ainv.begin() + 2, run.ainv.begin() + 2 + std::ptrdiff_t(nd));
      expect_close(got, want, 1e-9, "dense block");
      for (std::size_t k : {std::size_t(0), std::size_t(1), nd + 2, nd + 3}) EXPECT_EQ(run.ainv[k], -7.0);
      // The working variates add to the plain inverse of C.
      if (pb.neqd > 2 && !repeat) {
        std::vector<int> all_wv;
        for (int i = 1; i <= pb.nwv; ++i) all_wv.push_back(i);
        const std::vector<double> plain = pb.dense_extended(run.singular, all_wv, [&](int p) { return run.a.at(p); });
        double diff = 0.0;
        for (int p = 2; p <= pb.neqd; ++p)
          for (int t = 2; t <= p; ++t) {
            const std::size_t k = std::size_t(p * (p - 1) / 2 + t - 1);
            diff = std::max(diff, std::fabs(got[k] - plain[k]));
          }
        EXPECT_GT(diff, 1e-6);
      }
      expect_close(run.ai, pb.dense_ai(run.singular), 1e-12, "AI");
    }
}

// Without room above the last node of the cross-product store for the
// extended matrix the output is off (slot 0) with a warning, ainv is not
// written, and the AI matrix is formed as usual.
TEST(AiMatrix, DenseBlockOutputWithoutRoom) {
  ScratchDir scratch;
  const Problem pb = problem_of(cases()[2]);
  AiRun whole(pb, 40 * pb.neq * pb.nwv, 6800);
  whole.form();
  ASSERT_EQ(whole.a.ifail, 0);
  // Room for (nwv + neqd)(nwv + neqd + 1)/2 - 1 words but not more.
  const std::int64_t S = std::int64_t(pb.nwv + pb.neqd) * (pb.nwv + pb.neqd + 1) / 2;
  for (const std::int64_t extra : {(S - 1) / 2, (S + 1) / 2}) {
    SCOPED_TRACE(extra);
    AiRun tight(pb, whole.cs.lx - (pb.neq + 1) + extra, 6800, 4000, 0);
    tight.ainv.assign(std::size_t(pb.neqd) * (pb.neqd + 1) / 2, -7.0);
    tight.dense_output = 1;
    q7vxer_reset();
    tight.form();
    ASSERT_EQ(tight.a.ifail, 0);
    ASSERT_EQ(tight.cs.lx, whole.cs.lx);
    const bool fits = 2 * extra >= S;
    EXPECT_EQ(tight.dense_output, fits ? 1 : 0);
    EXPECT_EQ(q7verrlev(3), fits ? 0 : 1);
    EXPECT_EQ(tight.ainv[1] == -7.0, !fits);
    expect_close(tight.ai, whole.ai, 1e-14, "AI");
    q7vxer_reset();
  }
}
