// Log-determinants of known relationship matrices stored as inverses, against
// a dense Cholesky factorization in the test and closed forms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bridge_stub.h"
#include "core/varstruct/known_logdet.h"
#include "fixtures.h"

using fixtures::Dense;

namespace {

// A symmetric matrix stored as its lower triangle by rows, non-zero entries
// and the diagonal only.
struct Sparse {
  int n = 0;
  std::vector<int> rowptr, cols;
  std::vector<double> vals;
};
Sparse sparse_of(const Dense& a) {
  Sparse s;
  s.n = a.n;
  for (int i = 1; i <= a.n; ++i) {
    s.rowptr.push_back(static_cast<int>(s.cols.size()));
    for (int j = 1; j <= i; ++j)
      if (a(i, j) != 0.0 || j == i) {
        s.cols.push_back(j);
        s.vals.push_back(a(i, j));
      }
  }
  return s;
}
Dense from_rows(const std::vector<std::vector<double>>& rows) {
  Dense a(static_cast<int>(rows.size()));
  for (int i = 1; i <= a.n; ++i)
    for (int j = 1; j <= a.n; ++j) a(i, j) = rows[i - 1][j - 1];
  return a;
}

struct Ld7 {
  double logdet = -99.0;
  int nsing = -99, ifault = 0;
};
Ld7 run_ld7(const Sparse& s, std::int64_t avail = 5000, int trace = 0,
            const std::vector<std::int32_t>* known_order = nullptr) {
  std::vector<double> rw(static_cast<std::size_t>(avail) + 1, -3.0);
  std::vector<int> rowcnt(static_cast<std::size_t>(s.n)), order(static_cast<std::size_t>(s.n)),
      links(2 * static_cast<std::size_t>(avail) + 2, -4);
  Ld7 out;
  q7vld7(s.n, s.vals.data(), s.rowptr.data(), s.cols.data(), rw.data(), avail,
         velmor::Int32Slots(rowcnt.data()), velmor::Int32Slots(order.data()),
         velmor::Int32Slots(links.data()), out.logdet, out.nsing, trace, out.ifault, known_order);
  return out;
}

// The three-animal pedigree: two founders and their offspring.
Dense pedigree_inverse() {
  return from_rows({{1.5, 0.5, -1.0}, {0.5, 1.5, -1.0}, {-1.0, -1.0, 2.0}});
}

// A sparse positive definite matrix: a band of width 2 plus a few far links.
Dense sparse_spd(int n) {
  Dense a(n);
  for (int i = 1; i <= n; ++i) {
    a(i, i) = 4.0 + 0.1 * i;
    if (i > 1) a(i, i - 1) = a(i - 1, i) = -1.0 + 0.01 * i;
    if (i > 2) a(i, i - 2) = a(i - 2, i) = 0.3;
    if (i > 10 && i % 7 == 0) a(i, i - 10) = a(i - 10, i) = -0.5;
  }
  return a;
}

}  // namespace

TEST(VsLogdet, SparseInversesAgainstDenseFactorization) {
  const Ld7 ped = run_ld7(sparse_of(pedigree_inverse()));
  EXPECT_NEAR(ped.logdet, std::log(2.0), 1e-14);
  EXPECT_EQ(ped.nsing, 0);

  const Ld7 diag = run_ld7(sparse_of(from_rows({{2, 0, 0}, {0, 4, 0}, {0, 0, 8}})));
  EXPECT_NEAR(diag.logdet, std::log(64.0), 1e-14);
  EXPECT_EQ(diag.nsing, 0);

  const Dense big = sparse_spd(60);
  const Sparse sb = sparse_of(big);
  ASSERT_LE(sb.rowptr.back(), 20 * 60);  // the sparse path
  const Ld7 lb = run_ld7(sb);
  EXPECT_NEAR(lb.logdet, fixtures::cholesky_logdet(big), 1e-10);
  EXPECT_EQ(lb.nsing, 0);

  // Full rows go the dense way.
  const Dense full = fixtures::random_gram(7, 7, 0.5, 3);
  const Sparse sf = sparse_of(full);
  ASSERT_GT(sf.rowptr.back(), 2 * 7);
  const Ld7 lf = run_ld7(sf);
  EXPECT_NEAR(lf.logdet, fixtures::cholesky_logdet(full), 1e-10);
  EXPECT_EQ(lf.nsing, 0);
}

TEST(VsLogdet, LargePedigreeAgainstMendelianSamplingVariances) {
  // Founders, their offspring, and grand-offspring whose parents are never
  // inbred: log|A| is the sum of log d_i, d_i = 1, 3/4 or 1/2 by the number
  // of known parents, and A^-1 follows Henderson's rules.
  const int nf = 400, n1 = 800, n2 = 1200, n = nf + n1 + n2;
  std::mt19937 gen(99);
  std::vector<std::map<int, double>> rows(static_cast<std::size_t>(n) + 1);
  auto add = [&](int i, int j, double v) {
    if (j > i) std::swap(i, j);
    rows[static_cast<std::size_t>(i)][j] += v;
  };
  double logA = 0.0;
  for (int i = 1; i <= n; ++i) {
    int s = 0, d = 0;
    if (i > nf) {
      const int pool = i <= nf + n1 ? nf : nf + n1;
      std::uniform_int_distribution<int> pick(1, pool);
      s = pick(gen);
      do d = pick(gen); while (d == s);
      if (i % 5 == 0) d = 0;
      if (i % 11 == 0) s = 0;
    }
    const int known = (s > 0) + (d > 0);
    const double di = known == 2 ? 0.5 : known == 1 ? 0.75 : 1.0;
    logA += std::log(di);
    const double b = 1.0 / di;
    add(i, i, b);
    for (int p : {s, d})
      if (p > 0) add(i, p, -b / 2);
    for (int p : {s, d})
      for (int q : {s, d})
        if (p > 0 && q > 0 && p <= q) add(p, q, b / 4);
  }
  Sparse sp;
  sp.n = n;
  for (int i = 1; i <= n; ++i) {
    sp.rowptr.push_back(static_cast<int>(sp.cols.size()));
    for (const auto& [j, v] : rows[static_cast<std::size_t>(i)]) {
      sp.cols.push_back(j);
      sp.vals.push_back(v);
    }
  }
  const Ld7 out = run_ld7(sp, 200000);
  EXPECT_EQ(out.ifault, 0);
  EXPECT_EQ(out.nsing, 0);
  EXPECT_NEAR(out.logdet, -logA, 1e-11 * n);
}

TEST(VsLogdet, SingularAndNegativePivots) {
  // A negative pivot adds log 2; an empty row counts as singular.
  const Ld7 neg = run_ld7(sparse_of(from_rows({{3, 0, 0}, {0, -2, 0}, {0, 0, 5}})));
  EXPECT_NEAR(neg.logdet, std::log(30.0), 1e-14);
  EXPECT_EQ(neg.nsing, 0);
  const Ld7 empty = run_ld7(sparse_of(from_rows({{3, 0, 1}, {0, 0, 0}, {1, 0, 5}})));
  EXPECT_NEAR(empty.logdet, std::log(14.0), 1e-14);
  EXPECT_EQ(empty.nsing, 1);
  // A dependent row becomes singular during the elimination.
  const Ld7 dep = run_ld7(sparse_of(from_rows({{1, 1, 0}, {1, 1, 0}, {0, 0, 2}})));
  EXPECT_NEAR(dep.logdet, std::log(2.0), 1e-14);
  EXPECT_EQ(dep.nsing, 1);
  // A tiny pivot with off-diagonal entries is skipped, not divided by: the
  // rest is the matrix without that row and column.
  const Ld7 tiny = run_ld7(sparse_of(from_rows({{1e-9, 1, 0}, {1, 2, 0.5}, {0, 0.5, 3}})));
  EXPECT_NEAR(tiny.logdet, std::log(5.75), 1e-12);
  EXPECT_EQ(tiny.nsing, 1);
}

TEST(VsLogdet, NoRoomAndBrokenRows) {
  const Sparse ped = sparse_of(pedigree_inverse());
  std::vector<fixtures::StoredMessage> stored;
  Ld7 out;
  stored = fixtures::messages_of([&] { out = run_ld7(ped, 4); });
  EXPECT_EQ(out.logdet, double(std::log(3.0f)));
  EXPECT_EQ(out.nsing, 0);
  EXPECT_TRUE(fixtures::holds(stored, 3, "Not enough workspace to calculate LogDet of GIV matrix"));
  EXPECT_TRUE(fixtures::holds(stored, 3, "Log Likelihood value will not be correct"));

  const Sparse full = sparse_of(fixtures::random_gram(7, 7, 0.5, 3));
  stored = fixtures::messages_of([&] { out = run_ld7(full, 30); });
  EXPECT_EQ(out.logdet, double(std::log(7.0f)));
  EXPECT_EQ(stored.size(), 2u);

  // Row 3 lists column 2 before column 1.
  Sparse bad = ped;
  std::swap(bad.cols[3], bad.cols[4]);
  testbridge::clear_console();
  out = run_ld7(bad);
  EXPECT_EQ(out.ifault, kFaultKnownRowOrder);
  EXPECT_NE(testbridge::console().find("row 3"), std::string::npos);
}

// With the room q7vld7_room names the log-determinant is formed; where no
// entry of the factor is small enough to be dropped (the pedigree, a matrix
// factored densely) one node less does not do. The banded matrices' far
// fill decays below the drop tolerance: the room is what the elimination
// takes at most.
TEST(VsLogdet, RoomOfTheElimination) {
  struct Case {
    Sparse s;
    bool tight;
  };
  const std::vector<Case> cases = {{sparse_of(pedigree_inverse()), true},
                                   {sparse_of(fixtures::random_gram(7, 7, 0.5, 3)), true},
                                   {sparse_of(sparse_spd(40)), false},
                                   {sparse_of(sparse_spd(150)), false}};
  for (std::size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE("matrix " + std::to_string(k));
    const Sparse& s = cases[k].s;
    const std::int64_t room = q7vld7_room(s.n, s.rowptr.data(), s.cols.data());
    const Ld7 ref = run_ld7(s, room + 5000);
    std::vector<fixtures::StoredMessage> stored;
    Ld7 out;
    stored = fixtures::messages_of([&] { out = run_ld7(s, room); });
    EXPECT_TRUE(stored.empty());
    EXPECT_EQ(out.logdet, ref.logdet);
    if (!cases[k].tight) continue;
    stored = fixtures::messages_of([&] { out = run_ld7(s, room - 1); });
    EXPECT_TRUE(fixtures::holds(stored, 3, "Not enough workspace to calculate LogDet of GIV matrix"));
  }
}

TEST(VsLogdet, DensePackedInverse) {
  const Dense a = fixtures::random_gram(6, 6, 0.3, 8);
  std::vector<double> packed = fixtures::pack(a);
  std::vector<double> rw(6 + packed.size() + 12, -1.0);
  std::vector<int> iw(12, 0);
  const velmor::Int32Slots iws(iw.data());
  double logdet = 0.0;
  int nsing = -1;
  const int n = 6, type = 9, trace = 0;
  auto stored = fixtures::messages_of([&] {
    q7vvsd(n, packed.data(), nullptr, nullptr, rw.data(), iws, nullptr, type, logdet, nsing, trace);
  });
  EXPECT_NEAR(logdet, fixtures::cholesky_logdet(a), 1e-11);
  EXPECT_EQ(nsing, 0);
  EXPECT_TRUE(stored.empty());
  EXPECT_EQ(packed, fixtures::pack(a));  // the stored matrix is left alone

  // A negative pivot stores the message.
  std::vector<double> ind = {3.0, 0.0, -2.0, 0.0, 0.0, 5.0};
  const int n3 = 3;
  stored = fixtures::messages_of([&] {
    q7vvsd(n3, ind.data(), nullptr, nullptr, rw.data(), iws, nullptr, type, logdet, nsing, trace);
  });
  EXPECT_NEAR(logdet, std::log(30.0), 1e-14);
  EXPECT_TRUE(fixtures::holds(stored, 3, "GIV matrix not positive definite: Negative pivots"));

  // A row exchange without negative pivots stores nothing.
  std::vector<double> swap = {1e-9, 0.0, 1.0};
  const int n2 = 2;
  stored = fixtures::messages_of([&] {
    q7vvsd(n2, swap.data(), nullptr, nullptr, rw.data(), iws, nullptr, type, logdet, nsing, trace);
  });
  EXPECT_EQ(nsing, 1);
  EXPECT_NEAR(logdet, 0.0, 1e-15);
  EXPECT_TRUE(stored.empty());
}

namespace {

// log|det| by Gaussian elimination with row exchanges, for the references
// below.
double lu_logdet(Dense a) {
  const int n = a.n;
  double ld = 0.0;
  for (int k = 1; k <= n; ++k) {
    int p = k;
    for (int i = k + 1; i <= n; ++i)
      if (std::fabs(a(i, k)) > std::fabs(a(p, k))) p = i;
    if (p != k)
      for (int j = 1; j <= n; ++j) std::swap(a(k, j), a(p, j));
    ld += std::log(std::fabs(a(k, k)));
    for (int i = k + 1; i <= n; ++i) {
      const double f = a(i, k) / a(k, k);
      for (int j = k; j <= n; ++j) a(i, j) -= f * a(k, j);
    }
  }
  return ld;
}

}  // namespace

// The sparse path in its fill-reducing order: an indefinite matrix's
// log|det| is the sum of its pivots' log magnitudes in any order, and a
// graph's Laplacian has one zero pivot whatever the order, the others'
// product being its number of spanning trees (n for a cycle of n).
TEST(VsLogdet, FillReducingOrderIndefiniteAndSingular) {
  Dense ind = sparse_spd(80);
  for (int i = 5; i <= 80; i += 9) ind(i, i) = -ind(i, i);
  const Sparse si = sparse_of(ind);
  std::vector<fixtures::StoredMessage> stored;
  Ld7 out;
  stored = fixtures::messages_of([&] { out = run_ld7(si, q7vld7_room(si.n, si.rowptr.data(), si.cols.data())); });
  EXPECT_TRUE(stored.empty());
  EXPECT_EQ(out.ifault, 0);
  EXPECT_EQ(out.nsing, 0);
  EXPECT_NEAR(out.logdet, lu_logdet(ind), 1e-9);

  for (const int n : {7, 600, 2500}) {
    SCOPED_TRACE("cycle of " + std::to_string(n));
    Sparse lap;
    lap.n = n;
    for (int i = 1; i <= n; ++i) {
      lap.rowptr.push_back(static_cast<int>(lap.cols.size()));
      if (i > 1) {
        if (i == n) {
          lap.cols.push_back(1);
          lap.vals.push_back(-1.0);
        }
        lap.cols.push_back(i - 1);
        lap.vals.push_back(-1.0);
      }
      lap.cols.push_back(i);
      lap.vals.push_back(2.0);
    }
    const Ld7 c = run_ld7(lap, q7vld7_room(n, lap.rowptr.data(), lap.cols.data()));
    EXPECT_EQ(c.ifault, 0);
    EXPECT_EQ(c.nsing, 1);
    EXPECT_NEAR(c.logdet, std::log(double(n)), 1e-8);
  }
}

// The order the room finds serves the log-determinant unchanged; any other
// order given is taken and still gives the dense value.
TEST(KnownLogdet, TakesTheOrderItIsGiven) {
  const Dense a = sparse_spd(300);
  const Sparse s = sparse_of(a);
  std::vector<std::int32_t> room_order;
  const std::int64_t room = q7vld7_room(s.n, s.rowptr.data(), s.cols.data(), &room_order);
  ASSERT_EQ(room_order.size(), std::size_t(s.n));
  std::vector<std::int32_t> reversed(room_order.size());
  for (int k = 0; k < s.n; ++k) reversed[std::size_t(k)] = s.n - 1 - k;
  const Ld7 own = run_ld7(s, room);
  const Ld7 given = run_ld7(s, room, 0, &room_order);
  EXPECT_EQ(given.logdet, own.logdet);  // the same order: the same arithmetic
  // Reversed rows of a band fill no more than the band, so the room holds.
  const Ld7 rev = run_ld7(s, 5 * room, 0, &reversed);
  for (const Ld7* o : {&own, &given, &rev}) {
    EXPECT_EQ(o->ifault, 0);
    EXPECT_EQ(o->nsing, 0);
    EXPECT_NEAR(o->logdet, lu_logdet(a), 1e-9 * std::fabs(lu_logdet(a)));
  }
  // Where the matrix is factored densely no order is found.
  const Sparse full = sparse_of(from_rows({{3, 1, 1, 1}, {1, 3, 1, 1}, {1, 1, 3, 1}, {1, 1, 1, 3}}));
  q7vld7_room(full.n, full.rowptr.data(), full.cols.data(), &room_order);
  EXPECT_TRUE(room_order.empty());
}
