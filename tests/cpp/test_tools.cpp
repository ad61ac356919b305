// Core routines of the auxiliary entry points, checked against dense
// references computed here.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "tools/aig.h"

namespace {

struct AigRun {
  std::vector<int> pairs;
  std::vector<double> values, F;
  std::int64_t nused = 0;
  double logdet = 0;
  int ifault = 0;
};

AigRun run_aig(const std::vector<int>& s, const std::vector<int>& d, int xlink = 0) {
  const int n = static_cast<int>(s.size());
  AigRun r;
  const std::int64_t cap = 5 * static_cast<std::int64_t>(n);
  r.pairs.assign(static_cast<size_t>(2 * cap), 0);
  r.values.assign(static_cast<size_t>(cap), 0.0);
  r.F.assign(static_cast<size_t>(n) + 1, 0.0);
  std::vector<int> ped;
  for (int i = 0; i < n; ++i) {
    ped.push_back(s[static_cast<size_t>(i)]);
    ped.push_back(d[static_cast<size_t>(i)]);
  }
  std::vector<double> fg(static_cast<size_t>(2 * n + 2)), onepf(static_cast<size_t>(n)), L(static_cast<size_t>(n)),
      D(static_cast<size_t>(n));
  std::vector<int> link(static_cast<size_t>(n)), st1(static_cast<size_t>(2 * n + 2)),
      st2(static_cast<size_t>(2 * n + 2)), sex(static_cast<size_t>(n));
  int groups = 0;
  q7vaig(r.pairs.data(), r.values.data(), cap, n, r.nused, r.logdet, 0.0, 0, 0, 0.0, xlink, 0, 1, ped.data(), groups,
         0.0, fg.data(), onepf.data(), r.F.data(), L.data(), D.data(), link.data(), st1.data(), st2.data(), sex.data(),
         0, r.ifault);
  return r;
}

}  // namespace

// Inbreeding of a random pedigree with full-sib families equals the diagonal
// of the tabular relationship matrix, and the row lists keep their order.
TEST(Ainverse, RandomPedigreeMatchesTabular) {
  std::mt19937 gen(11);
  const int n = 600;
  std::vector<int> s(n, 0), d(n, 0);
  for (int i = 10; i < n;) {
    std::uniform_int_distribution<int> pick(std::max(0, i - 40), i - 1);
    const int a = pick(gen) + 1, b = pick(gen) + 1;
    for (int k = 0; k < 2 && i < n; ++k, ++i) {
      s[static_cast<size_t>(i)] = a;
      d[static_cast<size_t>(i)] = (i % 7 == 0) ? 0 : b;
    }
  }
  std::vector<double> A(static_cast<size_t>(n) * n, 0.0);
  auto at = [&](int i, int j) -> double& { return A[static_cast<size_t>(i - 1) * n + (j - 1)]; };
  for (int i = 1; i <= n; ++i) {
    const int si = s[static_cast<size_t>(i - 1)], di = d[static_cast<size_t>(i - 1)];
    for (int j = 1; j < i; ++j) {
      const double v = 0.5 * ((si ? at(si, j) : 0.0) + (di ? at(di, j) : 0.0));
      at(i, j) = v;
      at(j, i) = v;
    }
    at(i, i) = 1.0 + ((si && di) ? 0.5 * at(si, di) : 0.0);
  }
  const AigRun r = run_aig(s, d);
  ASSERT_EQ(r.ifault, 0);
  double maxF = 0;
  for (int i = 1; i <= n; ++i) {
    EXPECT_NEAR(r.F[static_cast<size_t>(i)], at(i, i) - 1.0, 1e-12) << i;
    maxF = std::max(maxF, r.F[static_cast<size_t>(i)]);
  }
  EXPECT_GT(maxF, 0.1);
  EXPECT_LE(r.nused, 4 * static_cast<std::int64_t>(n));
  for (int row = 1; row <= n; ++row) {
    int prev = 0, node = row, last = 0;
    while (node != 0) {
      const int c = r.pairs[static_cast<size_t>(2 * (node - 1))];
      EXPECT_GT(c, prev);
      prev = c;
      last = c;
      node = r.pairs[static_cast<size_t>(2 * (node - 1) + 1)];
    }
    EXPECT_EQ(last, row);
  }
}

// A parent that does not precede its offspring stops the build there.
TEST(Ainverse, UnsortedParentIsAFault) {
  const AigRun r = run_aig({0, 3, 0}, {0, 0, 0});
  EXPECT_EQ(r.ifault, 2);
}
