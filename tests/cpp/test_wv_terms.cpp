// Working variates of the random terms: the product of a block with one
// structure against the dense product, the equation lists of scaled-identity
// and direct-product terms against (dG/dtheta) G^-1 u computed densely, the
// log-determinant of G against its closed form and against the iteration's
// earlier stand-in, and the faults (room, table, XFA terms).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/ai/wv_block_product.h"
#include "core/ai/wv_lists.h"
#include "core/ai/wv_random_terms.h"
#include "core/iterate/pass_state.h"
#include "core/varstruct/row_server.h"
#include "fixtures.h"

using fixtures::along;
using fixtures::Dense;
using fixtures::HandStructures;
using fixtures::random_vector;
using fixtures::WvLists;

namespace {

using i64 = std::int64_t;

// The term table and everything else q7vwvg reads, with its scratch.
struct Terms {
  std::vector<int> nlfact, tyfact, submds, noeff;
  int submod = 1, xfaflag = 0, ifault = 0;
  std::vector<int> struc;
  std::vector<std::int64_t> parmap{0, 0, 0, 0, 0, 0}, strucmap{0, 0, 0, 0, 0, 0};
  std::vector<double> gamma, strucld, solutions;
  const double* W = nullptr;
  fixtures::KnownStore known;
  std::vector<std::int32_t> map;
  double loglik = 0.0;
  i64 row_room = 16, block_room = 64;

  // The records, maps, storage and parameters of formed or hand-built structures.
  void structures(const std::vector<int>& s, const std::vector<std::int64_t>& pm,
                  const std::vector<std::int64_t>& sm, const double* storage, const std::vector<double>& g) {
    struc = s;
    parmap = pm;
    strucmap = sm;
    W = storage;
    gamma = g;
  }
  void term(int m, int ty, int sub = 0, int ne = 0) {
    nlfact.push_back(m);
    tyfact.push_back(ty);
    submds.push_back(sub);
    noeff.push_back(ne);
  }
  i64 H() const {
    i64 n = 1;
    for (int m : nlfact) n += m;
    return n;
  }
  int run(WvLists& L) {
    std::vector<double> row(static_cast<std::size_t>(row_room)), block(static_cast<std::size_t>(block_room)),
        region(static_cast<std::size_t>(block_room));
    std::vector<int> cols(static_cast<std::size_t>(row_room)), slice(static_cast<std::size_t>(row_room));
    const int nfact = static_cast<int>(nlfact.size()), lstruc = 16, nstruc = static_cast<int>(struc.size() / 16);
    const i64 h = H(), maxnode = L.capacity;
    if (solutions.size() < static_cast<std::size_t>(h)) solutions.resize(static_cast<std::size_t>(h), 1.0);
    if (strucld.empty()) strucld.assign(static_cast<std::size_t>(nstruc) + 1, 0.0);
    ifault = 0;
    return q7vwvg(L.nodes(), L.last, maxnode, velmor::Int32Slots(map.data()), nfact, nlfact.data(),
                  submds.data(), submod, gamma.data(), tyfact.data(), solutions.data(), h, struc.data(),
                  lstruc, nstruc, W, loglik, noeff.data(), strucld.data(), row.data(), block.data(),
                  region.data(), cols.data(), row_room, block_room, parmap.data(), strucmap.data(),
                  known.lcainv.data(), known.ainv.data(), known.llainv.data(), slice.data(), xfaflag, ifault);
  }
};

}  // namespace

TEST(WvTerms, ProductAlongOneIndex) {
  fixtures::FormStore W;
  Dense D = fixtures::random_gram(3, 3, 0.2, 6);
  const i64 aD = W.put(fixtures::pack(D)), aS = W.put({2.5});
  // A known sparse matrix whose second diagonal element is stored as 0.
  fixtures::KnownStore k;
  k.lcainv = {3, 7, 2, 1, 0};
  k.ainv = {0.0, 1.5, 0.5, 0.0, -1.0, -1.0, 2.0};
  k.llainv = {0, 1, 3, 1, 1, 2, 1, 2, 3};
  Dense A = fixtures::unpack(k.ainv.data() + 1, 3);
  const std::vector<int> rec = fixtures::struc_record(3);
  const std::vector<double> S = random_vector(12, 4);  // NI 2, C 3, NO 2
  struct Case {
    const char* name;
    std::int64_t triple[3];
    int model;
    Dense want;
  };
  Dense A1 = A;
  for (double& x : A1.v) x *= 2.5;
  A1(2, 2) = 1.0;  // the zero diagonal replaced
  Dense scaled = fixtures::identity(3);
  for (double& x : scaled.v) x *= 2.5;
  const std::vector<Case> cases = {{"packed", {9, 0, aD}, 0, D},
                                   {"scale", {0, 0, aS}, 0, scaled},
                                   {"identity", {0, 0, 0}, 0, fixtures::identity(3)},
                                   {"known", {0, 0, aS}, -1, A1}};
  for (const Case& c : cases) {
    std::vector<double> O(12, -9.0), row(3);
    std::vector<int> cols(3), slice(3);
    int ifault = 0;
    const i64 NI = 2, NO = 2;
    const int C = 3, r = 0;
    const double one = 1.0;
    ASSERT_EQ(q7vwvp(S.data(), cols.data(), NI, C, NO, O.data(), c.triple, rec.data(), row.data(), W.data(), r,
                     c.model, k.lcainv.data(), k.ainv.data(), k.llainv.data(), slice.data(), one, ifault),
              0)
        << c.name;
    const std::vector<double> want = along(c.want, S, 2, 2);
    for (std::size_t q = 0; q < O.size(); ++q) EXPECT_NEAR(O[q], want[q], 1e-14) << c.name << " " << q;
  }
  // A request the row server does not serve.
  std::vector<double> O(12), row(3);
  std::vector<int> cols(3), slice(3);
  int ifault = 0;
  const std::int64_t bad[3] = {1, 0, aD};
  const i64 NI = 2, NO = 2;
  const int C = 3, r = 0, model = 0;
  const double one = 1.0;
  EXPECT_EQ(q7vwvp(S.data(), cols.data(), NI, C, NO, O.data(), bad, rec.data(), row.data(), W.data(), r, model,
                   k.lcainv.data(), k.ainv.data(), k.llainv.data(), slice.data(), one, ifault),
            1);
  EXPECT_EQ(ifault, kFaultRowUndefined);
}

TEST(WvTerms, ListsAndLogDeterminantOfTheTerms) {
  // Terms: fixed (2 equations); 0.6 I (3); 2 I x 0.8 K (6, K known dense);
  // another sub-model's term (2); a term whose parameter is 0 (1); 1.5 A
  // (3, A a pedigree with rank deficiency 1).
  fixtures::Formation F;
  const Dense K = fixtures::random_gram(3, 3, 0.5, 14);
  F.known = fixtures::dense_and_pedigree(K, 1);
  const int s1 = F.add(2, 0, {2.0});
  F.add(3, -1, {0.8});
  const int s3 = F.add(3, -2, {1.5});
  F.run();
  ASSERT_EQ(F.ifault, 0);

  Terms T;
  T.structures(F.struc, F.parmap, F.strucmap, F.work.data(), F.gamma);  // gamma 1..3: the scales
  T.known = F.known;
  T.strucld = F.strucld;
  T.gamma.push_back(0.6);  // 4: the scaled identity
  T.gamma.push_back(0.9);  // 5: the other sub-model's term
  T.gamma.push_back(0.0);  // 6: a parameter at 0
  T.map = fixtures::wv_map({2, 3, 4, 5, 6, 7});
  T.term(2, 0);
  T.term(3, 4, 0, 3);
  T.term(6, 2 * 10000 + s1);
  T.term(2, 5, 2, 2);
  T.term(1, 6, 0, 1);
  T.term(3, 10000 + s3);
  const i64 H = T.H();
  ASSERT_EQ(H, 18);
  T.solutions = random_vector(18, 99);
  T.solutions[4] = 0.0;  // equation 5, of the scaled identity
  WvLists L(H, 200);
  ASSERT_EQ(T.run(L), 0);
  ASSERT_EQ(T.ifault, 0);

  // Scaled identity: u / g where u is not 0.
  for (int e = 4; e <= 6; ++e) {
    EXPECT_EQ(L.has(e, 5), e != 5) << e;
    EXPECT_NEAR(L.at(e, 5), T.solutions[static_cast<std::size_t>(e - 1)] / 0.6, 1e-15);
  }
  // The direct product and the pedigree: (dG/ds) G^-1 u along each index.
  const std::vector<double> u3(T.solutions.begin() + 6, T.solutions.begin() + 12);
  const std::vector<double> u6(T.solutions.begin() + 15, T.solutions.begin() + 18);
  const Dense I2 = fixtures::identity(2);
  Dense G1 = I2, G2 = K;
  for (double& x : G1.v) x *= 2.0;
  for (double& x : G2.v) x *= 0.8;
  const std::vector<double> w1 = along(fixtures::multiply(I2, fixtures::inverse(G1)), u3, 3, 1);
  const std::vector<double> w2 = along(fixtures::multiply(K, fixtures::inverse(G2)), u3, 1, 2);
  for (int q = 0; q < 6; ++q) {
    EXPECT_NEAR(L.at(7 + q, 2), w1[static_cast<std::size_t>(q)], 1e-13);
    EXPECT_NEAR(L.at(7 + q, 3), w2[static_cast<std::size_t>(q)], 1e-13);
  }
  for (int q = 0; q < 3; ++q) EXPECT_NEAR(L.at(16 + q, 4), u6[static_cast<std::size_t>(q)] / 1.5, 1e-14);
  for (int e : {1, 2, 3, 13, 14, 15}) EXPECT_TRUE(L.list(e).empty()) << e;
  EXPECT_EQ(L.last, H + 6);  // the second key of the 6 product equations

  // log|G|: 3 ln 0.6, 3 L(s1) + 2 L(s2), and L(s3) alone.
  const double want = 3 * std::log(0.6) + 3 * F.strucld[0] + 2 * F.strucld[1] + F.strucld[2];
  EXPECT_NEAR(T.loglik, want, 1e-12);
  EXPECT_NEAR(F.strucld[0], 2 * std::log(2.0), 1e-14);
}

TEST(WvTerms, LogDeterminantMultipliers) {
  // Structures without parameters (no lists): a 3-level one, a 10-level
  // known matrix of rank deficiency 2, a 4-level one and a full-rank known
  // matrix of 2 levels.
  struct Case {
    const char* name;
    std::vector<int> structures;  // dimensions; negative: known entry
    double want;
  };
  const double L[5] = {0.0, 0.7, -1.3, 0.25, 2.0};  // per structure
  const std::vector<Case> cases = {
      {"3 x K10(r 2)", {3, -1}, 8 * L[1] + 3 * L[2]},
      {"K10(r 2) alone", {-1}, L[1]},
      {"3 x K10(r 2) x 4", {3, -1, 4}, ((120 / 10) * 8 / 3) * L[1] + 12 * L[2] + ((120 / 10) * 8 / 4) * L[3]},
      {"3 x K2", {3, -2}, 2 * L[1] + 3 * L[2]},
  };
  for (const Case& c : cases) {
    Terms T;
    T.known.lcainv = {10, 7, 1, 1, 2, 2, 8, 1, 0, 0};
    HandStructures hs;
    for (int d : c.structures) hs.add(d < 0 ? (d == -1 ? 10 : 2) : d, d < 0 ? d : 0, 0);
    T.struc = hs.struc;
    T.strucld.assign(L + 1, L + 5);
    int N = 1;
    for (int s = 1; s <= hs.nstruc(); ++s) N *= hs.field(s, 1);
    T.term(N, 10000 * static_cast<int>(c.structures.size()) + 1);
    T.map = fixtures::wv_map({});
    T.block_room = 120;
    WvLists lists(T.H(), 200);
    ASSERT_EQ(T.run(lists), 0) << c.name;
    EXPECT_NEAR(T.loglik, c.want, 1e-13) << c.name;
    EXPECT_EQ(lists.last, T.H());
  }
}

TEST(WvTerms, Faults) {
  auto xfa_pair = [](HandStructures& hs, bool xfa_middle, int X) {
    for (int k = 0; k < X; ++k) {
      const bool x = xfa_middle ? k == 1 : k == 0;
      const int s = hs.add(x ? 3 : 2, x ? 15 : 0, 1);
      if (x) {
        hs.field(s, 6) = 1;
        hs.field(s, 7) = 1;
      } else {
        hs.scale(s, 2.0);
        hs.unit_derivative(hs.field(s, 4));
      }
    }
  };
  struct Case {
    const char* name;
    int fault;
    std::vector<std::string> messages;
  };
  // An XFA structure in the middle of three (refused), first of two (its
  // working variates formed), and alone (never an XFA position: no lists
  // for it); then the same first of two with the XFA flag clear (no lists
  // for it).
  const std::vector<Case> xfa = {
      {"middle", 3020, {"XFA component MUST be first or last", "in 3 way structure"}},
      {"first", 0, {}},
      {"alone", 0, {}},
      {"flag clear", 0, {}}};
  for (const Case& c : xfa) {
    const std::string name = c.name;
    HandStructures hs;
    const int X = name == "middle" ? 3 : (name == "alone" ? 1 : 2);
    xfa_pair(hs, name == "middle", X);
    int N = 1;
    for (int s = 1; s <= X; ++s) N *= hs.field(s, 1);
    Terms T;
    T.structures(hs.struc, hs.pmap, hs.smap, hs.W.data(), hs.gamma);
    T.map = fixtures::wv_map({2, 3, 4});
    T.xfaflag = name == "flag clear" ? 2 : 1;
    T.term(N, 10000 * X + 1);
    WvLists L(T.H(), 200);
    std::vector<fixtures::StoredMessage> stored = fixtures::messages_of([&] { T.run(L); });
    EXPECT_EQ(T.ifault, c.fault) << c.name;
    ASSERT_EQ(stored.size(), c.messages.size()) << c.name;
    for (std::size_t q = 0; q < stored.size(); ++q) {
      EXPECT_EQ(stored[q].text, c.messages[q]);
      EXPECT_EQ(stored[q].level, 4);
    }
    if (name == "flag clear") {
      // The XFA's parameter (key 2) has no lists; the identity's (key 3)
      // has them except at the XFA's factor position (block entries 5, 6).
      for (i64 e = 2; e <= T.H(); ++e) {
        EXPECT_FALSE(L.has(e, 2));
        EXPECT_EQ(L.has(e, 3), e < 6) << e;
      }
    } else if (c.fault == 0) {
      bool any = false;
      for (i64 e = 2; e <= T.H(); ++e) any = any || L.has(e, 2);
      EXPECT_EQ(any, name == "first") << c.name;
    }
  }

  // Room: a scaled-identity term of 3 equations with 2 nodes left; a term
  // that passes the equations; structures beyond the table.
  {
    Terms T;
    T.gamma = {0.5};
    T.map = fixtures::wv_map({1});
    T.term(3, 1);
    WvLists L(T.H(), T.H() + 2);
    EXPECT_EQ(T.run(L), 1);
    EXPECT_EQ(T.ifault, 6);
    EXPECT_TRUE(L.guard_intact());
  }
  {
    HandStructures hs;
    hs.add(2, 0, 0);
    hs.add(3, 0, 0);
    Terms T;
    T.struc = hs.struc;
    T.gamma = {0.5};
    T.map = fixtures::wv_map({1});
    T.term(5, 20001);  // 2 x 3 = 6 equations in a term of 5, the last term
    WvLists L(T.H(), 50);
    EXPECT_EQ(T.run(L), 1);
    EXPECT_EQ(T.ifault, 3001);
    Terms U = T;
    U.tyfact[0] = 30001;  // three structures, two in the table
    U.nlfact[0] = 6;
    WvLists M(U.H(), 50);
    EXPECT_EQ(U.run(M), 1);
    EXPECT_EQ(U.ifault, 3001);
  }
}
