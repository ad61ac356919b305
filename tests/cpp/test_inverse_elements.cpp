#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "core/ai/inverse_elements.h"
#include "core/base/scratch_budget.h"
#include "core/linalg/dense_tail.h"
#include "core/linalg/sparse_store.h"
#include "core/mme/absorb.h"
#include "fixtures.h"

using fixtures::Absorption;
using fixtures::Dense;
using fixtures::sparse_gram;
using fixtures::sparse_order;

namespace {

// Pairs of equations (larger first) at the nonzeros of the sparse factor rows.
std::vector<std::pair<int, int>> factor_pattern(Absorption& a) {
  std::vector<std::pair<int, int>> out;
  for (int p = a.neqd + 1; p <= a.neq; ++p)
    for (std::int64_t q = a.block_start(p); q > a.block_start(p - 1); --q) {
      const int t = a.st.key(q);
      if (t < 2) continue;
      const int e = a.at(p), c = a.at(t);
      out.emplace_back(std::max(e, c), std::min(e, c));
    }
  return out;
}

// Runs the absorption and the inverse step and checks every inverse element
// against the dense inverse of the non-singular equations.
void check_inverse(Absorption& a, const Dense& m, double tol, int expect_singular = -1) {
  a.run();
  ASSERT_EQ(a.ifail, 0);
  if (expect_singular >= 0) {
    ASSERT_EQ(a.nsing, expect_singular);
  }
  const auto pattern = factor_pattern(a);
  std::vector<int> flags(static_cast<std::size_t>(a.neq) + 1, 0);
  const int L = int(a.st.L);
  const int rc = absorbed_inverse(a.st.val.data(), a.st.pairs(), a.st.lx, a.neqd, L, a.neq, a.order(),
                                  a.bso, a.vcoeff.data(), a.scratch.data(), flags.data(), a.nswap,
                                  a.debug, a.ifail, a.unit);
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(a.ifail, 0);

  std::vector<int> keep, where(static_cast<std::size_t>(a.neq) + 1, 0);
  for (int e = 2; e <= a.neq; ++e) {
    if (a.term(e) >= 0) {
      keep.push_back(e);
      where[std::size_t(e)] = int(keep.size());
    }
  }
  const Dense ci = fixtures::inverse(fixtures::submatrix(m, keep));
  auto ref = [&](int i, int j) {
    return where[std::size_t(i)] && where[std::size_t(j)] ? ci(where[std::size_t(i)], where[std::size_t(j)]) : 0.0;
  };
  auto close = [&](double got, int i, int j) {
    const double r = ref(i, j);
    const double scale = std::max(std::fabs(r), std::sqrt(std::fabs(ref(i, i) * ref(j, j))));
    return std::fabs(got - r) <= tol * scale + 1e-300;
  };
  for (int e = 2; e <= a.neq; ++e) {
    EXPECT_TRUE(close(a.vcoeff[std::size_t(e - 1)], e, e))
        << "vcoeff " << e << ": " << a.vcoeff[std::size_t(e - 1)] << " vs " << ref(e, e);
    if (a.term(e) < 0) {
      EXPECT_EQ(a.vcoeff[std::size_t(e - 1)], 0.0) << e;
    }
  }
  for (int i = 2; i <= a.neqd; ++i) {
    EXPECT_EQ(a.st.dense(i, 1), 0.0);
    for (int j = 2; j <= i; ++j)
      EXPECT_TRUE(close(a.st.dense(i, j), i, j)) << "dense " << i << "," << j << ": " << a.st.dense(i, j)
                                                 << " vs " << ref(i, j);
  }
  // Sparse runs by equation: columns rising as the node index falls, the
  // diagonal last; each value the inverse element; the factor's pattern
  // covered.
  std::map<std::pair<int, int>, double> got;
  for (int e = a.neqd + 1; e <= a.neq; ++e) {
    const std::int64_t top = a.block_start(e), bottom = a.block_start(e - 1);
    ASSERT_GT(top, bottom) << "run of " << e;
    ASSERT_EQ(a.st.key(bottom + 1), e);
    EXPECT_EQ(a.st.value(bottom + 1), a.vcoeff[std::size_t(e - 1)]);
    int last = 0;
    for (std::int64_t q = top; q > bottom; --q) {
      const int c = a.st.key(q);
      ASSERT_GT(c, last) << "run of " << e;
      last = c;
      if (c < 2) continue;
      got[{e, c}] = a.st.value(q);
      EXPECT_TRUE(close(a.st.value(q), e, c)) << "sparse " << e << "," << c << ": " << a.st.value(q)
                                              << " vs " << ref(e, c);
    }
    // The lookup used by the later steps reads the same run.
    std::int64_t k = top;
    int fl = 0;
    EXPECT_EQ(q7vxij(a.st.nodeval(), a.st.pairs(), k, e, fl), a.vcoeff[std::size_t(e - 1)]);
    EXPECT_EQ(fl, 0);
  }
  for (const auto& pr : pattern) {
    if (pr.first <= a.neqd) continue;
    EXPECT_TRUE(got.count(pr)) << "missing " << pr.first << "," << pr.second;
  }
  EXPECT_LT(a.st.lx, a.block_start(a.neqd) + 1);
}

// The dense-tail rule of the inverse step while it lives.
struct Rule {
  DenseTail before;
  explicit Rule(DenseTail r) : before(inverse_dense_tail(r)) {}
  ~Rule() { inverse_dense_tail(before); }
};

// Absorbs m (in a random sparse order when shuffle is set) and runs the
// inverse step on the factor.
std::unique_ptr<Absorption> absorb_and_invert(const Dense& m, int neqd, std::uint32_t seed, bool shuffle) {
  const int neq = m.n;
  auto a = std::make_unique<Absorption>(neq, neqd, std::vector<int>{neq - 1}, 8 * neq * neq + 100);
  a->st.load(m, seed);
  if (shuffle) a->set_order(sparse_order(neq, neqd, seed));
  a->run();
  std::vector<int> flags(static_cast<std::size_t>(neq) + 1, 0);
  const int rc = absorbed_inverse(a->st.val.data(), a->st.pairs(), a->st.lx, a->neqd, int(a->st.L), a->neq,
                                  a->order(), a->bso, a->vcoeff.data(), a->scratch.data(), flags.data(),
                                  a->nswap, a->debug, a->ifail, a->unit);
  EXPECT_EQ(rc, 0);
  return a;
}

}  // namespace

// Random sparse problems, all-sparse, mixed and all-dense, in the natural
// and in random elimination orders, with and without aliased equations.
TEST(AbsorbedInverse, MatchesDenseInverse) {
  struct Case {
    int neq, neqd, per_row;
    std::uint32_t seed;
    bool shuffle;
    std::vector<int> alias;
    int nsing;
  };
  const std::vector<Case> cases = {
      {2, 1, 1, 1, false, {}, 0},
      {12, 1, 2, 2, false, {}, 0},
      {25, 1, 2, 3, true, {}, 0},
      {25, 5, 3, 4, true, {}, 0},
      {30, 8, 2, 5, true, {}, 0},
      {10, 10, 3, 6, false, {}, 0},
      {20, 1, 2, 7, true, {9, 4, 15}, 1},
      {20, 6, 2, 8, true, {12, 3, 17}, 1},
      {20, 6, 2, 9, false, {5, 2, 3}, 1},
      {20, 20, 3, 10, false, {8, 6, 7}, 1},
      // Dense blocks of more rows than a group of the inverse.
      {160, 140, 4, 11, true, {}, 0},
      {150, 150, 4, 12, false, {90, 3, 40}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("neq " + std::to_string(c.neq) + " neqd " + std::to_string(c.neqd) + " seed " +
                 std::to_string(c.seed));
    const Dense m = sparse_gram(c.neq, 3 * c.neq, c.per_row, c.seed, c.alias);
    Absorption a(c.neq, c.neqd, {c.neq - 1}, 4000);
    a.st.load(m, c.seed);
    if (c.shuffle) a.set_order(fixtures::sparse_order(c.neq, c.neqd, c.seed));
    check_inverse(a, m, 1e-10, c.nsing);
  }
}

// A sparse equation coupled to nothing but the response: C^-1(e,e) = 1/d.
TEST(AbsorbedInverse, DiagonalOnlyRow) {
  Dense m(4);
  m(1, 1) = 10;
  m(2, 2) = 3;
  m(3, 3) = 4;
  m(4, 4) = 5;
  m(4, 1) = m(1, 4) = 1;
  m(3, 2) = m(2, 3) = 1;
  Absorption a(4, 1, {3}, 50);
  a.st.load(m);
  check_inverse(a, m, 1e-12, 0);
  EXPECT_DOUBLE_EQ(a.vcoeff[3], 0.2);
}

// A dense exchange (equation 5's pivot vanishes and 4 takes its place): the
// inverse comes back in equation numbering, on the first call and on a
// second one that applies the kept exchange from the order area.
TEST(AbsorbedInverse, DenseExchange) {
  const int neq = 8, neqd = 6;
  const Dense m = fixtures::dense_exchange_equations();
  Absorption a(neq, neqd, {2, 1, 2, 2}, 200);
  a.st.load(m);
  check_inverse(a, m, 1e-10, 0);
  EXPECT_EQ(a.nswap, 1);
  EXPECT_EQ(a.at(4), 5);
  a.reload(m);
  a.iter = 2;
  a.nswap = 0;
  check_inverse(a, m, 1e-10, 0);
}

// The same in a dense block of many groups, the vanishing pivot inside one.
TEST(AbsorbedInverse, LargeDenseExchange) {
  Dense m = sparse_gram(180, 540, 4, 13);
  fixtures::vanish_pivot(m, 130);
  Absorption a(180, 180, {179}, 40000);
  a.st.load(m);
  check_inverse(a, m, 1e-7, 0);
  EXPECT_EQ(a.nswap, 1);
}

// A dense block past the 256 columns of a pass of the blocked updates (of
// the absorption and of the inverse's full square), with sparse rows after
// it.
TEST(AbsorbedInverse, DenseBlockPastAPassOfTheBlockedUpdates) {
  const Dense m = sparse_gram(300, 900, 4, 13);
  Absorption a(300, 290, {299}, 40000);
  a.st.load(m, 13);
  a.set_order(fixtures::sparse_order(300, 290, 13));
  check_inverse(a, m, 1e-7, 0);
}

// An inverse row that names a row missing from the store is a fault, not a
// read outside the store.
TEST(AbsorbedInverse, MissingRowIsAFault) {
  const Dense m = sparse_gram(8, 24, 3, 11);
  Absorption a(8, 1, {7}, 400);
  a.st.load(m);
  a.run();
  ASSERT_EQ(a.ifail, 0);
  // Empty the block of position 2, which later rows refer to.
  a.st.pairs().set(2 * (std::int64_t(a.bso) + 2) - 1, int(a.block_start(1)));
  std::vector<int> flags(9, 0);
  const int L = int(a.st.L);
  EXPECT_EQ(absorbed_inverse(a.st.val.data(), a.st.pairs(), a.st.lx, a.neqd, L, a.neq, a.order(), a.bso,
                             a.vcoeff.data(), a.scratch.data(), flags.data(), a.nswap, a.debug, a.ifail,
                             a.unit),
            1);
  EXPECT_EQ(a.ifail, kInverseFailed);
}

// The rows after the dense block computed as one dense block, against the
// dense inverse and against the row-by-row recursion on the same factor:
// random problems with and without aliased equations, in random orders.
TEST(AbsorbedInverse, DenseTailMatchesRowByRow) {
  std::mt19937 gen(77);
  for (int trial = 0; trial < 24; ++trial) {
    const int neq = std::uniform_int_distribution<int>(20, 110)(gen);
    const int neqd = std::uniform_int_distribution<int>(1, 6)(gen);
    const int per_row = std::uniform_int_distribution<int>(1, 4)(gen);
    std::vector<int> alias;
    if (trial % 3 == 1) alias = {neq - 3, neq - 5, neq - 7};
    const std::uint32_t seed = 900u + std::uint32_t(trial);
    const Dense m = sparse_gram(neq, 3 * neq, per_row, seed, alias);
    const DenseTail rule{std::uniform_real_distribution<double>(0.0, 0.4)(gen),
                         std::uniform_int_distribution<int>(1, 30)(gen)};
    SCOPED_TRACE("trial " + std::to_string(trial) + " neq " + std::to_string(neq) + " neqd " +
                 std::to_string(neqd) + " density " + std::to_string(rule.density) + " rows " +
                 std::to_string(rule.min_rows));
    auto run = [&](DenseTail r, bool check) {
      const Rule guard(r);
      auto a = std::make_unique<Absorption>(neq, neqd, std::vector<int>{neq - 1}, 8 * neq * neq + 100);
      a->st.load(m, seed);
      a->set_order(sparse_order(neq, neqd, seed));
      if (check) {
        check_inverse(*a, m, 1e-10, alias.empty() ? 0 : 1);
      } else {
        a->run();
        std::vector<int> flags(static_cast<std::size_t>(neq) + 1, 0);
        absorbed_inverse(a->st.val.data(), a->st.pairs(), a->st.lx, a->neqd, int(a->st.L), a->neq, a->order(),
                         a->bso, a->vcoeff.data(), a->scratch.data(), flags.data(), a->nswap, a->debug, a->ifail,
                         a->unit);
      }
      return a;
    };
    const auto ref = run({2.0, 1}, false);
    const auto got = run(rule, true);  // also checked against the dense inverse
    ASSERT_EQ(ref->ifail, 0);
    ASSERT_EQ(got->ifail, 0);
    double top = 0.0;
    for (double v : ref->vcoeff) top = std::max(top, std::fabs(v));
    const double tol = 1e-12;
    for (int e = 2; e <= neq; ++e)
      EXPECT_NEAR(got->vcoeff[std::size_t(e - 1)], ref->vcoeff[std::size_t(e - 1)],
                  tol * std::max(std::fabs(ref->vcoeff[std::size_t(e - 1)]), 1e-3 * top))
          << "diagonal " << e;
    ASSERT_EQ(got->st.lx, ref->st.lx);
    ASSERT_EQ(got->block_start(neq), ref->block_start(neq));
    for (std::int64_t q = ref->block_start(neqd) + 1; q <= ref->block_start(neq); ++q) {
      ASSERT_EQ(got->st.key(q), ref->st.key(q));
      EXPECT_NEAR(got->st.value(q), ref->st.value(q), tol * std::max(std::fabs(ref->st.value(q)), 1e-3 * top))
          << "node " << q;
    }
  }
}

// The sparse rows whose rows nest computed together in dense squares, against
// the dense inverse and against the row-by-row recursion on the same factor:
// blocks of more rows than a group, blocks whose columns reach into the dense
// block, singular equations inside blocks, random orders; the dense tail off
// so that the blocks hold the sparse part's fill.
TEST(AbsorbedInverse, SupernodesMatchRowByRow) {
  struct Rows {
    bool before;
    explicit Rows(bool on) : before(inverse_supernodes(on)) {}
    ~Rows() { inverse_supernodes(before); }
  };
  struct Case {
    int neq, neqd, per_row;
    std::uint32_t seed;
    bool shuffle;
    std::vector<int> alias;
  };
  const std::vector<Case> cases = {
      {90, 1, 12, 31, false, {}},          // one block of nearly every sparse row
      {90, 6, 12, 32, false, {40, 7, 60}},  // its columns in the dense block, a singular row
      {120, 3, 3, 33, true, {}},
      {110, 4, 2, 34, true, {50, 9, 80}},
      {140, 2, 6, 35, true, {100, 20, 130}},
  };
  const Rule off({2.0, 1});
  for (const Case& c : cases) {
    SCOPED_TRACE("neq " + std::to_string(c.neq) + " seed " + std::to_string(c.seed));
    const Dense m = sparse_gram(c.neq, 3 * c.neq, c.per_row, c.seed, c.alias);
    auto run = [&](bool blocks, bool check) {
      const Rows guard(blocks);
      auto a = std::make_unique<Absorption>(c.neq, c.neqd, std::vector<int>{c.neq - 1}, 8 * c.neq * c.neq + 100);
      a->st.load(m, c.seed);
      if (c.shuffle) a->set_order(sparse_order(c.neq, c.neqd, c.seed));
      if (check) {
        check_inverse(*a, m, 1e-10, c.alias.empty() ? 0 : 1);
        return a;
      }
      a->run();
      std::vector<int> flags(static_cast<std::size_t>(c.neq) + 1, 0);
      EXPECT_EQ(absorbed_inverse(a->st.val.data(), a->st.pairs(), a->st.lx, a->neqd, int(a->st.L), a->neq,
                                 a->order(), a->bso, a->vcoeff.data(), a->scratch.data(), flags.data(), a->nswap,
                                 a->debug, a->ifail, a->unit),
                0);
      return a;
    };
    const auto ref = run(false, false);
    const auto got = run(true, true);
    ASSERT_EQ(ref->ifail, 0);
    ASSERT_EQ(got->ifail, 0);
    double top = 0.0;
    for (double v : ref->vcoeff) top = std::max(top, std::fabs(v));
    const double tol = 1e-12;
    for (int e = 2; e <= c.neq; ++e)
      EXPECT_NEAR(got->vcoeff[std::size_t(e - 1)], ref->vcoeff[std::size_t(e - 1)],
                  tol * std::max(std::fabs(ref->vcoeff[std::size_t(e - 1)]), 1e-3 * top))
          << "diagonal " << e;
    ASSERT_EQ(got->block_start(c.neq), ref->block_start(c.neq));
    for (std::int64_t q = ref->block_start(c.neqd) + 1; q <= ref->block_start(c.neq); ++q) {
      ASSERT_EQ(got->st.key(q), ref->st.key(q));
      EXPECT_NEAR(got->st.value(q), ref->st.value(q), tol * std::max(std::fabs(ref->st.value(q)), 1e-3 * top))
          << "node " << q;
    }
  }
}

// Leaves eliminated before a separator they all meet, as a dissection
// orders them: the separator's rows nest and each extends the one before,
// and every leaf block's columns run through consecutive separator rows,
// whose nodes a block reads at the distances found in the first of them.
// Against the dense inverse, with the dense tail off, for separators
// eliminated last (low positions) in the identity order, a singular leaf
// equation and a leaf row that misses part of the separator (a row that
// extends its predecessor in no block).
TEST(AbsorbedInverse, BlocksReadSeparatorRowsAtTheirDistances) {
  struct Case {
    int sep, leaves, per_leaf;
    std::uint32_t seed;
    int alias;  // a leaf equation made the sum of two others (0: none)
  };
  const std::vector<Case> cases = {{12, 6, 8, 41, 0}, {30, 4, 20, 42, 0}, {20, 5, 10, 43, 1}, {9, 8, 5, 44, 0}};
  const Rule off({2.0, 1});
  for (const Case& c : cases) {
    SCOPED_TRACE("separator " + std::to_string(c.sep) + " seed " + std::to_string(c.seed));
    // Equation 1 the response, 2..sep+1 the separator, then the leaves'
    // equations, leaf by leaf; a record couples two neighbouring equations
    // of a leaf with a few separator equations (the first leaf with the
    // separator's first half only).
    const int neq = 1 + c.sep + c.leaves * c.per_leaf, nrec = 6 * c.leaves * c.per_leaf;
    std::mt19937 gen(c.seed);
    std::uniform_real_distribution<double> unif(-1.0, 1.0);
    Dense x(std::max(neq, nrec));
    int r = 0;
    for (int l = 0; l < c.leaves; ++l) {
      const int first = 2 + c.sep + l * c.per_leaf;
      const int span = l == 0 ? std::max(1, c.sep / 2) : c.sep;
      std::uniform_int_distribution<int> in_leaf(0, c.per_leaf - 1), in_sep(2, 1 + span);
      for (int k = 0; k < 6 * c.per_leaf; ++k) {
        ++r;
        const int e = first + in_leaf(gen);
        x(r, 1) = 3.0 * unif(gen);
        x(r, e) += unif(gen);
        if (e + 1 < first + c.per_leaf) x(r, e + 1) += unif(gen);
        for (int q = 0; q < 3; ++q) x(r, in_sep(gen)) += unif(gen);
      }
    }
    std::vector<int> alias;
    if (c.alias) {
      const int e = 2 + c.sep + c.per_leaf;  // the second leaf's first equation
      alias = {e + 2, e, e + 1};
      for (int k = 1; k <= nrec; ++k) x(k, alias[0]) = x(k, alias[1]) + x(k, alias[2]);
    }
    Dense m(neq);
    for (int i = 1; i <= neq; ++i)
      for (int j = 1; j <= neq; ++j) {
        double s = 0.0;
        for (int k = 1; k <= nrec; ++k) s += x(k, i) * x(k, j);
        m(i, j) = s;
      }
    // No ridge on the aliased equations, so that they stay exactly dependent.
    for (int i = 2; i <= neq; ++i)
      if (std::find(alias.begin(), alias.end(), i) == alias.end()) m(i, i) += 0.5;
    Absorption a(neq, 1, std::vector<int>{neq - 1}, 8 * neq * neq + 100);
    a.st.load(m, c.seed);
    check_inverse(a, m, 1e-10, c.alias ? 1 : 0);
  }
}

// The rebuild by equation straight into the runs against the rebuild through
// linked rows on the same inverse: identical runs, keys and values, and
// identical block starts, on random problems with aliased equations, empty
// rows and the dense tail on and off, in random orders.
TEST(AbsorbedInverse, DirectRebuildMatchesLinked) {
  struct Direct {
    bool before;
    explicit Direct(bool on) : before(inverse_direct_rebuild(on)) {}
    ~Direct() { inverse_direct_rebuild(before); }
  };
  std::mt19937 gen(4242);
  for (int trial = 0; trial < 30; ++trial) {
    const int neq = std::uniform_int_distribution<int>(3, 120)(gen);
    const int neqd = std::uniform_int_distribution<int>(1, std::min(8, neq - 1))(gen);
    const int per_row = std::uniform_int_distribution<int>(1, 4)(gen);
    std::vector<int> alias;
    if (trial % 3 == 1 && neq > 8) alias = {neq - 3, neq - 5, neq - 7};
    const std::uint32_t seed = 5100u + std::uint32_t(trial);
    // Sparse designs with few records leave some equations without data.
    const Dense m = sparse_gram(neq, (trial % 2 ? 3 : 1) * neq, per_row, seed, alias);
    const DenseTail rule = trial % 4 == 0 ? DenseTail{2.0, 1} : DenseTail{0.3, 4};
    SCOPED_TRACE("trial " + std::to_string(trial) + " neq " + std::to_string(neq) + " neqd " +
                 std::to_string(neqd));
    auto run = [&](bool direct) {
      const Direct d(direct);
      const Rule r(rule);
      return absorb_and_invert(m, neqd, seed, trial % 5 != 0);
    };
    const auto linked = run(false);
    const auto direct = run(true);
    ASSERT_EQ(linked->ifail, 0);
    ASSERT_EQ(direct->ifail, 0);
    EXPECT_EQ(direct->st.lx, neq - neqd);  // the direct rebuild keeps only the heads
    EXPECT_LT(direct->st.lx, direct->block_start(neqd) + 1);
    for (int e = neqd; e <= neq; ++e) ASSERT_EQ(direct->block_start(e), linked->block_start(e)) << e;
    for (std::int64_t q = linked->block_start(neqd) + 1; q <= linked->block_start(neq); ++q) {
      ASSERT_EQ(direct->st.key(q), linked->st.key(q)) << "node " << q;
      ASSERT_EQ(direct->st.value(q), linked->st.value(q)) << "node " << q;
    }
    EXPECT_EQ(direct->vcoeff, linked->vcoeff);
  }
}

// The dense tail's squares kept from one call to the next, as the
// iterations of a fit keep them, against fresh squares: byte for byte the
// same runs and diagonals over a sequence of problems of one size, some with
// aliased equations and some without (the singular rows and their columns
// move from call to call), and of other sizes between them.
TEST(AbsorbedInverse, KeptScratchMatchesFresh) {
  struct Keep {
    Keep() { inverse_keep_scratch(true); }
    ~Keep() { inverse_keep_scratch(false); }
  };
  const Rule rule(DenseTail{0.2, 4});
  auto run = [](int neq, int neqd, std::uint32_t seed, const std::vector<int>& alias) {
    return absorb_and_invert(sparse_gram(neq, 3 * neq, 3, seed, alias), neqd, seed, true);
  };
  struct Step {
    int neq, neqd;
    std::uint32_t seed;
    std::vector<int> alias;
  };
  // The last three have a dense block of its full square's size.
  const std::vector<Step> steps = {
      {60, 3, 31, {}},          {60, 3, 31, {50, 40, 45}}, {60, 3, 32, {12, 7, 9}}, {60, 3, 31, {}},
      {45, 2, 33, {30, 20, 25}}, {60, 3, 34, {58, 57, 20}}, {60, 3, 34, {}},
      {100, 70, 35, {}},        {100, 70, 36, {60, 20, 30}}, {100, 70, 35, {}},
  };
  std::vector<std::unique_ptr<Absorption>> fresh;
  for (const Step& s : steps) fresh.push_back(run(s.neq, s.neqd, s.seed, s.alias));
  const Keep keep;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    const Step& s = steps[i];
    const auto kept = run(s.neq, s.neqd, s.seed, s.alias);
    Absorption& ref = *fresh[i];
    ASSERT_EQ(kept->ifail, 0);
    ASSERT_EQ(kept->nsing, ref.nsing);
    EXPECT_EQ(kept->vcoeff, ref.vcoeff);
    EXPECT_EQ(kept->st.lx, ref.st.lx);
    for (int e = s.neqd; e <= s.neq; ++e) ASSERT_EQ(kept->block_start(e), ref.block_start(e)) << e;
    for (std::int64_t q = ref.block_start(s.neqd) + 1; q <= ref.block_start(s.neq); ++q) {
      ASSERT_EQ(kept->st.key(q), ref.st.key(q)) << "node " << q;
      ASSERT_EQ(kept->st.value(q), ref.st.value(q)) << "node " << q;
    }
    for (int r = 2; r <= s.neqd; ++r)
      for (int c = 2; c <= r; ++c) ASSERT_EQ(kept->st.dense(r, c), ref.st.dense(r, c));
  }
}

// Each large scratch of the inverse step refused: the dense block's full
// square, the dense tail's squares and column index, and the squares of the
// blocks of nesting rows. Each goes to its smaller path (the recursion in the
// packed block, the sparse rows one by one), whose inverse elements are the
// normal path's to 1e-12. While the iterations keep their scratch, a request
// is made on the first call only, and not again once refused.
TEST(AbsorbedInverse, RefusedScratchTakesTheSmallerPath) {
  struct Case {
    const char* name;
    int neq, neqd, per_row;
    std::uint32_t seed;
    DenseTail tail;
  };
  const std::vector<Case> cases = {
      {"dense square", 160, 140, 4, 41, {2.0, 1}},
      {"dense tail", 120, 3, 3, 42, {0.2, 4}},
      {"blocks", 120, 3, 6, 43, {2.0, 1}},
  };
  struct Keep {
    Keep() { inverse_keep_scratch(true); }
    ~Keep() { inverse_keep_scratch(false); }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Dense m = sparse_gram(c.neq, 3 * c.neq, c.per_row, c.seed);
    const Rule rule(c.tail);
    long refused = 0;
    auto run = [&](std::size_t limit) {
      const velmor::ScratchLimit lim(limit);
      const long before = velmor::scratch_refusals();
      auto a = absorb_and_invert(m, c.neqd, c.seed, true);
      refused = velmor::scratch_refusals() - before;
      return a;
    };
    const auto ref = run(0);
    EXPECT_EQ(refused, 0);
    const auto got = run(1);
    EXPECT_GT(refused, 0);
    ASSERT_EQ(ref->ifail, 0);
    ASSERT_EQ(got->ifail, 0);
    double top = 0.0;
    for (double v : ref->vcoeff) top = std::max(top, std::fabs(v));
    auto near = [&](double x, double y) { return std::fabs(x - y) <= 1e-12 * std::max(std::fabs(y), 1e-3 * top); };
    for (int e = 2; e <= c.neq; ++e)
      EXPECT_TRUE(near(got->vcoeff[std::size_t(e - 1)], ref->vcoeff[std::size_t(e - 1)])) << "diagonal " << e;
    for (int r = 2; r <= c.neqd; ++r)
      for (int k = 2; k <= r; ++k) EXPECT_TRUE(near(got->st.dense(r, k), ref->st.dense(r, k))) << r << "," << k;
    ASSERT_EQ(got->block_start(c.neq), ref->block_start(c.neq));
    for (std::int64_t q = ref->block_start(c.neqd) + 1; q <= ref->block_start(c.neq); ++q) {
      ASSERT_EQ(got->st.key(q), ref->st.key(q));
      EXPECT_TRUE(near(got->st.value(q), ref->st.value(q))) << "node " << q;
    }
    // Two calls of a fit: the refusals of the first only.
    const Keep keep;
    const velmor::ScratchLimit lim(1);
    const long before = velmor::scratch_refusals();
    const auto first = absorb_and_invert(m, c.neqd, c.seed, true);
    const long once = velmor::scratch_refusals() - before;
    EXPECT_GT(once, 0);
    const auto second = absorb_and_invert(m, c.neqd, c.seed, true);
    EXPECT_EQ(velmor::scratch_refusals() - before, once);
    EXPECT_EQ(second->vcoeff, got->vcoeff);
  }
}

// The wide kernels of the dense tails and the column index of the inverse's
// tail rows against the plain kernels and the scans: byte for byte the same
// factor and inverse on random problems with dense tails of several sizes,
// aliased equations among them, in random orders.
TEST(AbsorbedInverse, WideKernelsAndTailIndexMatchPlain) {
  struct Plain {
    bool wide, index;
    explicit Plain(bool on) : wide(dense_tail::wide_kernels(!on)), index(inverse_tail_index(!on)) {}
    ~Plain() {
      dense_tail::wide_kernels(wide);
      inverse_tail_index(index);
    }
  };
  std::mt19937 gen(9090);
  for (int trial = 0; trial < 20; ++trial) {
    const int neq = std::uniform_int_distribution<int>(60, 200)(gen);
    const int neqd = std::uniform_int_distribution<int>(1, 6)(gen);
    const int per_row = std::uniform_int_distribution<int>(1, 3)(gen);
    std::vector<int> alias;
    if (trial % 3 == 1) alias = {neq - 3, neq - 9, neq / 2};
    const std::uint32_t seed = 7300u + std::uint32_t(trial);
    const Dense m = sparse_gram(neq, 3 * neq, per_row, seed, alias);
    const DenseTail tail{std::uniform_real_distribution<double>(0.2, 0.9)(gen),
                         std::uniform_int_distribution<int>(1, 40)(gen)};
    const Rule rule(tail);
    struct AbsorbRule {
      DenseTail before;
      explicit AbsorbRule(DenseTail r) : before(absorb_dense_tail(r)) {}
      ~AbsorbRule() { absorb_dense_tail(before); }
    } absorb_rule(tail);
    SCOPED_TRACE("trial " + std::to_string(trial) + " neq " + std::to_string(neq));
    auto run = [&](bool plain) {
      const Plain p(plain);
      return absorb_and_invert(m, neqd, seed, true);
    };
    const auto ref = run(true);
    const auto got = run(false);
    ASSERT_EQ(ref->ifail, 0);
    ASSERT_EQ(got->ifail, 0);
    EXPECT_EQ(got->vcoeff, ref->vcoeff);
    EXPECT_EQ(got->st.lx, ref->st.lx);
    for (int e = neqd; e <= neq; ++e) ASSERT_EQ(got->block_start(e), ref->block_start(e)) << e;
    for (std::int64_t q = ref->block_start(neqd) + 1; q <= ref->block_start(neq); ++q) {
      ASSERT_EQ(got->st.key(q), ref->st.key(q)) << "node " << q;
      ASSERT_EQ(got->st.value(q), ref->st.value(q)) << "node " << q;
    }
    for (int r = 2; r <= neqd; ++r)
      for (int c = 2; c <= r; ++c) ASSERT_EQ(got->st.dense(r, c), ref->st.dense(r, c));
  }
}

// A factor entry that cancels to zero: equation 6 (an animal without record
// or offspring) ties 4 and 5 by exactly the element 4 and 5 hold, so its
// elimination leaves (5, 4) zero. Position 5 still names column 4 in its
// block, and its inverse element needs C^-1(4, 3), which the block of 4
// holds only when 5's columns below 4 reach it. Every row storage of the
// absorption and its dense tail.
TEST(AbsorbedInverse, CancelledEntryKeepsTheFill) {
  struct Storage {
    int contiguous;
    bool defer;
    DenseTail tail;
    Storage(int from, bool d, DenseTail t)
        : contiguous(absorb_contiguous_rows_from(from)), defer(absorb_defer_merges(d)), tail(absorb_dense_tail(t)) {}
    ~Storage() {
      absorb_contiguous_rows_from(contiguous);
      absorb_defer_merges(defer);
      absorb_dense_tail(tail);
    }
  };
  Dense m(6);
  const double records[6][6] = {{30, 6, 3, 4, 5, 0}, {6, 3, 1, 1, 1, 0}, {3, 1, 3, 0, 0.4, 0},
                                {4, 1, 0, 2.5, 0.5, -1}, {5, 1, 0.4, 0.5, 2.5, -1}, {0, 0, 0, -1, -1, 2}};
  for (int i = 1; i <= 6; ++i)
    for (int j = 1; j <= 6; ++j) m(i, j) = records[i - 1][j - 1];
  struct Case {
    const char* name;
    int contiguous_from;
    bool defer;
    DenseTail tail;
  };
  const std::vector<Case> cases = {{"linked", INT_MAX, false, {2.0, 1}},
                                   {"deferred", INT_MAX, true, {2.0, 1}},
                                   {"contiguous", 0, false, {2.0, 1}},
                                   {"dense tail", INT_MAX, true, {0.0, 1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Storage storage(c.contiguous_from, c.defer, c.tail);
    for (const bool blocks : {false, true}) {
      const bool before = inverse_supernodes(blocks);
      Absorption a(6, 2, {1, 4}, 400);
      a.st.load(m);
      check_inverse(a, m, 1e-12, 0);
      inverse_supernodes(before);
    }
  }
}

namespace {

// The BLAS kernels of the dense blocks on or off while it lives.
struct Blas {
  bool before;
  explicit Blas(bool on) : before(dense_tail::blas_kernels(on)) {}
  ~Blas() { dense_tail::blas_kernels(before); }
};

// The dense-tail rule of the absorption while it lives.
struct AbsorbRule {
  DenseTail before;
  explicit AbsorbRule(DenseTail r) : before(absorb_dense_tail(r)) {}
  ~AbsorbRule() { absorb_dense_tail(before); }
};

// Equation i made a copy of equation j: rows and columns i and j equal, so
// that whichever of the two is eliminated later has a singular pivot.
void copy_equation(Dense& m, int i, int j) {
  for (int k = 1; k <= m.n; ++k) m(i, k) = m(k, i) = m(j, k);
  m(i, i) = m(i, j) = m(j, i) = m(j, j);
}

// A random dense block for the block inverse: the unit upper factor's
// multipliers w ((r-1) n + t-1 for t < r, zero where zero(r, t)), pivots d
// and the singular rows (from 1) marked in sing.
struct UnitUpper {
  std::int64_t n;
  std::vector<char> sing;
  std::vector<double> w, d;
  template <class Zero>
  UnitUpper(std::int64_t order, const std::vector<std::int64_t>& singular, std::mt19937& gen, Zero zero)
      : n(order), sing(std::size_t(order), 0), w(std::size_t(order * order), 0.0), d(std::size_t(order), 0.0) {
    std::uniform_real_distribution<double> u(-0.3, 0.3), p(0.5, 2.0);
    for (std::int64_t r : singular) sing[std::size_t(r - 1)] = 1;
    for (std::int64_t r = 1; r <= n; ++r) {
      d[std::size_t(r - 1)] = p(gen);
      for (std::int64_t t = 1; t < r; ++t)
        w[std::size_t((r - 1) * n + t - 1)] = zero(r, t) ? 0.0 : u(gen) / std::sqrt(double(r));
    }
  }
};

}  // namespace

// The dense blocks through the BLAS (the absorption's updates between panels
// and the inverse's products of the groups of rows): every inverse element
// against the dense inverse, on dense blocks, dense tails and nesting blocks
// below, at and above a group of the inverse and a panel of the absorption
// (32 rows), past the 128 rows of a band of the absorption's products and the
// 256 columns of a band of the inverse's, with singular equations inside a
// group and in groups and panels apart; the natural and random orders.
TEST(AbsorbedInverse, BlasKernelsMatchDenseInverse) {
  struct Case {
    int neq, neqd, per_row;
    std::uint32_t seed;
    bool shuffle;
    std::vector<std::pair<int, int>> copies;  // (i, j): equation i a copy of j
    bool tails;                               // the dense tails of both steps forced
  };
  const std::vector<Case> cases = {
      {20, 20, 3, 41, false, {}, false},          // below a group
      {34, 34, 3, 42, false, {{20, 5}}, false},   // a group and two rows
      {100, 100, 4, 43, false, {{70, 12}, {71, 12}, {40, 8}}, false},
      {300, 300, 4, 44, false, {{280, 3}, {150, 10}, {151, 4}}, false},
      {60, 1, 6, 45, false, {{30, 9}}, true},
      {200, 2, 5, 46, true, {{120, 40}, {121, 40}, {60, 33}}, true},
      {320, 4, 4, 47, true, {{300, 200}, {100, 7}}, true},
      {140, 2, 8, 48, true, {{100, 20}}, false},  // nesting blocks
  };
  const Blas on(true);
  for (const Case& c : cases) {
    SCOPED_TRACE("neq " + std::to_string(c.neq) + " neqd " + std::to_string(c.neqd) + " seed " +
                 std::to_string(c.seed));
    Dense m = sparse_gram(c.neq, 3 * c.neq, c.per_row, c.seed);
    for (const auto& ij : c.copies) copy_equation(m, ij.first, ij.second);
    const Rule inverse_rule(c.tails ? DenseTail{0.0, 1} : DenseTail{0.5, 128});
    const AbsorbRule absorb_rule(c.tails ? DenseTail{0.0, 1} : DenseTail{0.5, 128});
    Absorption a(c.neq, c.neqd, {c.neq - 1}, 8 * c.neq * c.neq + 100);
    a.st.load(m, c.seed);
    if (c.shuffle) a.set_order(sparse_order(c.neq, c.neqd, c.seed));
    check_inverse(a, m, 1e-8, int(c.copies.size()));
  }
}

// The same factor and inverse with the BLAS kernels and with the built-in
// ones: the log-determinant, the singular equations and every value of the
// store agree to rounding.
TEST(AbsorbedInverse, BlasKernelsMatchBuiltIn) {
  const int neq = 260, neqd = 3;
  Dense m = sparse_gram(neq, 3 * neq, 5, 51);
  copy_equation(m, 200, 17);
  copy_equation(m, 90, 33);
  const Rule inverse_rule({0.0, 1});
  const AbsorbRule absorb_rule({0.0, 1});
  auto run = [&](bool blas) {
    const Blas guard(blas);
    return absorb_and_invert(m, neqd, 51, true);
  };
  const auto ref = run(false);
  const auto got = run(true);
  ASSERT_EQ(ref->ifail, 0);
  ASSERT_EQ(got->ifail, 0);
  EXPECT_EQ(got->nsing, ref->nsing);
  EXPECT_EQ(ref->nsing, 2);
  EXPECT_NEAR(got->det, ref->det, 1e-10 * std::fabs(ref->det));
  for (int e = 1; e <= neq; ++e) EXPECT_EQ(got->term(e), ref->term(e)) << e;
  double top = 0.0;
  for (double v : ref->vcoeff) top = std::max(top, std::fabs(v));
  for (int e = 2; e <= neq; ++e)
    EXPECT_NEAR(got->vcoeff[std::size_t(e - 1)], ref->vcoeff[std::size_t(e - 1)], 1e-10 * top) << e;
  ASSERT_EQ(got->st.lx, ref->st.lx);
  for (std::int64_t q = ref->block_start(neqd) + 1; q <= ref->block_start(neq); ++q) {
    ASSERT_EQ(got->st.key(q), ref->st.key(q));
    EXPECT_NEAR(got->st.value(q), ref->st.value(q), 1e-10 * top) << "node " << q;
  }
}

// The dense block's inverse from its factor, a group of rows at a time,
// against the brute-force product U^-T D U^-1 (U the unit factor, U(t, r) the
// multiplier of row r on t < r, D the reciprocal pivots), with the singular
// rows' multipliers and pivots zero: orders below, at and above a group (64
// rows) and two, past the 32 known columns from which a group calls the BLAS and the
// 256 columns of one of its products, singular rows inside a group and in
// groups apart; the built-in kernels and the BLAS.
TEST(DenseBlockInverse, MatchesBruteForce) {
  struct Case {
    std::int64_t n;
    std::vector<std::int64_t> singular;  // rows, from 1
  };
  const std::vector<Case> cases = {{1, {}}, {5, {3}}, {31, {}}, {32, {32}}, {33, {1, 33}}, {63, {}}, {64, {64}},
                                   {65, {40, 41, 5}}, {100, {34, 66, 67, 99}}, {129, {64, 65}},
                                   {300, {2, 150, 290}}};
  std::mt19937 gen(21);
  for (bool blas : {false, true}) {
    const Blas guard(blas);
    for (const Case& c : cases) {
      SCOPED_TRACE("order " + std::to_string(c.n) + (blas ? " blas" : " built-in"));
      const std::int64_t n = c.n;
      UnitUpper block(n, c.singular, gen, [](std::int64_t, std::int64_t) { return false; });
      const std::vector<char>& sing = block.sing;
      std::vector<double> &w = block.w, &d = block.d;
      // Brute force: Ui = U^-1 of the unit upper U with the singular rows'
      // and columns' multipliers zero, then Ui' D Ui.
      auto U = [&](std::int64_t t, std::int64_t r) {
        if (t == r) return 1.0;
        if (t > r || sing[std::size_t(t - 1)] || sing[std::size_t(r - 1)]) return 0.0;
        return w[std::size_t((r - 1) * n + t - 1)];
      };
      std::vector<double> ui(std::size_t(n * n), 0.0);  // ui[(t-1) n + r-1] = Ui(t, r)
      for (std::int64_t r = 1; r <= n; ++r) {
        ui[std::size_t((r - 1) * n + r - 1)] = 1.0;
        for (std::int64_t t = r - 1; t >= 1; --t) {
          double s = 0.0;
          for (std::int64_t k = t + 1; k <= r; ++k) s += U(t, k) * ui[std::size_t((k - 1) * n + r - 1)];
          ui[std::size_t((t - 1) * n + r - 1)] = -s;
        }
      }
      std::vector<double> want(std::size_t(n * n), 0.0);
      for (std::int64_t i = 1; i <= n; ++i)
        for (std::int64_t j = 1; j <= n; ++j) {
          double s = 0.0;
          for (std::int64_t k = 1; k <= std::min(i, j); ++k)
            if (!sing[std::size_t(k - 1)])
              s += ui[std::size_t((k - 1) * n + i - 1)] * d[std::size_t(k - 1)] * ui[std::size_t((k - 1) * n + j - 1)];
          want[std::size_t((i - 1) * n + j - 1)] = s;
        }
      std::vector<double> got(std::size_t(n * n), -1.0), dg = d;
      ASSERT_TRUE(dense_block_inverse(n, w.data(), dg.data(), sing.data(), false, got.data()));
      for (std::int64_t i = 1; i <= n; ++i) {
        EXPECT_NEAR(dg[std::size_t(i - 1)], want[std::size_t((i - 1) * n + i - 1)], 1e-12) << "diagonal " << i;
        for (std::int64_t j = 1; j <= n; ++j)
          ASSERT_NEAR(got[std::size_t((i - 1) * n + j - 1)], want[std::size_t((i - 1) * n + j - 1)], 1e-12)
              << i << "," << j;
      }
    }
  }
}

// The group recursion of the built-in kernels against the plain recursion
// c(r, t) = -sum over s of w(r, s) c(s, t), s = 1..r-1 in turn, and the
// diagonal d(r) - sum over t of w(r, t) c(r, t): the same terms in the same
// order, so equal to the last bit. Orders at and across the blocks of eight
// rows within a group, the groups of 32 rows, the passes of 64 rows of the
// known inverse and its strips of 16 columns, with zero multipliers and
// singular rows in and at the edges of the blocks.
TEST(DenseBlockInverse, GroupsAreThePlainRecursion) {
  struct Case {
    std::int64_t n;
    std::vector<std::int64_t> singular;  // rows, from 1
  };
  const std::vector<Case> cases = {{7, {}},          {9, {8}},         {17, {1, 9}},     {33, {32, 33}},
                                   {41, {24, 25}},   {66, {8, 40, 65}}, {97, {}},        {130, {17, 64, 96, 129}},
                                   {161, {100}}};
  std::mt19937 gen(58);
  const Blas guard(false);
  for (bool wide : {true, false}) {
    const bool before = dense_tail::wide_kernels(wide);
    for (const Case& c : cases) {
      SCOPED_TRACE("order " + std::to_string(c.n) + (wide ? " wide" : " narrow"));
      const std::int64_t n = c.n;
      UnitUpper block(n, c.singular, gen,
                      [](std::int64_t r, std::int64_t t) { return (r + 3 * t) % 5 == 0 || (t / 8) % 3 == 1; });
      const std::vector<char>& sing = block.sing;
      std::vector<double> &w = block.w, &d = block.d;
      auto W = [&](std::int64_t r, std::int64_t t) {
        return sing[std::size_t(r - 1)] || sing[std::size_t(t - 1)] ? 0.0 : w[std::size_t((r - 1) * n + t - 1)];
      };
      std::vector<double> want(std::size_t(n * n), 0.0), wd = d;
      auto C = [&](std::int64_t i, std::int64_t j) -> double& { return want[std::size_t((i - 1) * n + j - 1)]; };
      for (std::int64_t r = 1; r <= n; ++r) {
        if (sing[std::size_t(r - 1)]) {
          wd[std::size_t(r - 1)] = 0.0;
          continue;
        }
        for (std::int64_t t = 1; t < r; ++t) {
          double x = 0.0;
          for (std::int64_t s = 1; s < r; ++s) x -= W(r, s) * C(s, t);
          C(r, t) = C(t, r) = x;
        }
        double diag = d[std::size_t(r - 1)];
        for (std::int64_t t = 1; t < r; ++t) diag -= W(r, t) * C(r, t);
        C(r, r) = wd[std::size_t(r - 1)] = diag;
      }
      std::vector<double> got(std::size_t(n * n), -1.0), dg = d;
      ASSERT_TRUE(dense_block_inverse(n, w.data(), dg.data(), sing.data(), false, got.data()));
      for (std::int64_t i = 1; i <= n; ++i) {
        ASSERT_EQ(dg[std::size_t(i - 1)], wd[std::size_t(i - 1)]) << "diagonal " << i;
        for (std::int64_t j = 1; j <= n; ++j)
          ASSERT_EQ(got[std::size_t((i - 1) * n + j - 1)], C(i, j)) << i << "," << j;
      }
    }
    dense_tail::wide_kernels(before);
  }
}
