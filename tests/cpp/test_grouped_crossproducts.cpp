// Cross-products of the working variates from the trait-pattern sums:
// G = W'R^-1 Q and Q'R^-1 Q against the same products taken unit by unit
// from the units' rows, their working variates formed densely.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include "core/ai/grouped_crossproducts.h"
#include "core/base/packed_index.h"
#include "core/mme/pattern_sums.h"

namespace {

using i64 = std::int64_t;

// A unit: its pattern and its rows by trait over equations 1..neq (an
// absent trait's row all zero).
struct Unit {
  int pattern;
  std::vector<std::vector<double>> rows;
};

struct Problem {
  int t, npat, neq, nwv;
  std::vector<unsigned> present;  // per pattern (1-based): bit s-1 for trait s
  std::vector<Unit> units;
  std::vector<double> Rw, D, h, beta;
  std::vector<char> has_D, has_h, take;
};

// A problem of t traits, npat patterns, neq equations (equation 1 the
// response, then sparse design entries), nwv variates with D and h set as
// the iteration sets them: some variates only D, some only h, one both.
Problem make_problem(int t, int npat, int neq, int nwv, int nunits, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> U(-1.0, 1.0);
  Problem P{t, npat, neq, nwv, {}, {}, {}, {}, {}, {}, {}, {}, {}};
  P.present.assign(std::size_t(npat) + 1, 0);
  const unsigned full = (1u << t) - 1;
  for (int p = 1; p <= npat; ++p) P.present[std::size_t(p)] = p == 1 ? full : 1 + (unsigned(p) * 5u) % full;
  for (int i = 0; i < nunits; ++i) {
    Unit u;
    u.pattern = 1 + int(rng() % unsigned(npat));
    u.rows.assign(std::size_t(t), std::vector<double>(std::size_t(neq), 0.0));
    for (int s = 0; s < t; ++s) {
      if (!(P.present[std::size_t(u.pattern)] >> s & 1u)) continue;
      std::vector<double>& r = u.rows[std::size_t(s)];
      r[0] = 3.0 + U(rng);                          // the response
      r[std::size_t(1 + s)] = 1.0;                  // a trait mean
      r[std::size_t(1 + t + s)] = U(rng);           // a covariate by trait
      const int lev = 1 + 2 * t + int(rng() % unsigned(neq - 1 - 2 * t));
      r[std::size_t(lev)] = 1.0;                    // a random level
    }
    P.units.push_back(u);
  }
  const i64 tt = i64(t) * t;
  P.Rw.assign(std::size_t(npat * tt), 0.0);
  P.take.assign(std::size_t(npat) + 1, 1);
  for (int p = 1; p <= npat; ++p) {
    // A symmetric positive definite matrix on the present traits.
    std::vector<double> B(static_cast<std::size_t>(tt));
    for (double& x : B) x = U(rng);
    for (int a = 0; a < t; ++a)
      for (int b = 0; b < t; ++b) {
        if (!(P.present[std::size_t(p)] >> a & 1u) || !(P.present[std::size_t(p)] >> b & 1u)) continue;
        double s = a == b ? 2.0 : 0.0;
        for (int c = 0; c < t; ++c) s += B[std::size_t(a * t + c)] * B[std::size_t(b * t + c)];
        P.Rw[std::size_t((p - 1) * tt + a * t + b)] = s;
      }
  }
  P.D.assign(std::size_t(i64(nwv) * npat * tt), 0.0);
  P.h.assign(std::size_t(i64(neq) * nwv), 0.0);
  P.has_D.assign(std::size_t(nwv), 0);
  P.has_h.assign(std::size_t(nwv), 0);
  for (int k = 1; k <= nwv; ++k) {
    const bool d = k % 3 != 1, hh = k % 3 != 2;
    P.has_D[std::size_t(k - 1)] = d;
    P.has_h[std::size_t(k - 1)] = hh;
    if (d)
      for (int p = 1; p <= npat; ++p)
        for (i64 j = 0; j < tt; ++j) P.D[std::size_t((i64(k - 1) * npat + p - 1) * tt + j)] = U(rng);
    if (hh) {
      if (k == 1) P.h[0] = 1.0;  // the response's variate: equation 1
      else
        for (int e = 2; e <= neq; ++e) P.h[std::size_t(i64(e - 1) * nwv + k - 1)] = e > 1 + 2 * t ? U(rng) : 0.0;
    }
  }
  P.beta.assign(std::size_t(neq), 0.0);
  P.beta[0] = 1.0;
  for (int e = 2; e <= neq; ++e) P.beta[std::size_t(e - 1)] = U(rng);
  return P;
}

// The sums of the units as the pattern-sums module lays them out: block
// (p, s <= u), every distinct (e, f) once, diagonal blocks both ways.
psums::PatternSums sums_of(const Problem& P) {
  psums::PatternSums S;
  S.t = P.t;
  S.npat = P.npat;
  S.neq = P.neq;
  S.nsect = 1;
  S.units.assign(std::size_t(P.npat) + 1, 0);
  S.section.assign(std::size_t(P.npat) + 1, 1);
  const i64 pb = packed::size(P.t);
  std::vector<std::map<std::pair<int, int>, double>> blocks(std::size_t(P.npat * pb));
  for (const Unit& u : P.units) {
    ++S.units[std::size_t(u.pattern)];
    for (int s = 1; s <= P.t; ++s)
      for (int v = s; v <= P.t; ++v) {
        auto& blk = blocks[std::size_t((u.pattern - 1) * pb + packed::pos(v, s))];
        for (int e = 1; e <= P.neq; ++e) {
          const double x = u.rows[std::size_t(s - 1)][std::size_t(e - 1)];
          if (x == 0.0) continue;
          for (int f = 1; f <= P.neq; ++f) {
            const double z = u.rows[std::size_t(v - 1)][std::size_t(f - 1)];
            if (z != 0.0) blk[{e, f}] += x * z;
          }
        }
      }
  }
  S.start.push_back(0);
  for (const auto& blk : blocks) {
    for (const auto& kv : blk) {
      S.e.push_back(kv.first.first);
      S.f.push_back(kv.first.second);
      S.m.push_back(kv.second);
    }
    S.start.push_back(i64(S.e.size()));
  }
  return S;
}

wv::GroupedVariates variates_of(const Problem& P) {
  wv::GroupedVariates in;
  in.nwv = P.nwv;
  in.t = P.t;
  in.npat = P.npat;
  in.neq = P.neq;
  in.take = P.take.data();
  in.Rw = P.Rw.data();
  in.D = P.D.data();
  in.has_D = P.has_D.data();
  in.has_h = P.has_h.data();
  in.h = P.h.data();
  in.beta = P.beta.data();
  return in;
}

// G and Q'R^-1 Q unit by unit: q_k = D_k e + W h_k over the unit's traits.
void unitwise(const Problem& P, std::vector<double>& G, std::vector<double>& AI) {
  const int t = P.t, nwv = P.nwv, neq = P.neq;
  const i64 tt = i64(t) * t;
  G.assign(std::size_t(i64(neq) * nwv), 0.0);
  AI.assign(std::size_t(packed::size(nwv)), 0.0);
  for (const Unit& u : P.units) {
    const int p = u.pattern;
    const double* Rw = P.Rw.data() + (p - 1) * tt;
    std::vector<double> e(std::size_t(t), 0.0), q(std::size_t(i64(nwv) * t), 0.0), Rq(q.size(), 0.0);
    for (int s = 0; s < t; ++s)
      for (int c = 0; c < neq; ++c) e[std::size_t(s)] += u.rows[std::size_t(s)][std::size_t(c)] * P.beta[std::size_t(c)];
    for (int k = 0; k < nwv; ++k)
      for (int s = 0; s < t; ++s) {
        double v = 0.0;
        const double* D = P.D.data() + (i64(k) * P.npat + p - 1) * tt;
        for (int c = 0; c < t; ++c) v += D[s * t + c] * e[std::size_t(c)];
        for (int c = 0; c < neq; ++c) v += u.rows[std::size_t(s)][std::size_t(c)] * P.h[std::size_t(i64(c) * nwv + k)];
        q[std::size_t(k * t + s)] = v;
      }
    for (int k = 0; k < nwv; ++k)
      for (int s = 0; s < t; ++s)
        for (int c = 0; c < t; ++c) Rq[std::size_t(k * t + s)] += Rw[s * t + c] * q[std::size_t(k * t + c)];
    for (int k = 0; k < nwv; ++k) {
      for (int s = 0; s < t; ++s)
        for (int c = 0; c < neq; ++c)
          G[std::size_t(i64(c) * nwv + k)] += u.rows[std::size_t(s)][std::size_t(c)] * Rq[std::size_t(k * t + s)];
      for (int l = 0; l <= k; ++l)
        for (int s = 0; s < t; ++s)
          AI[std::size_t(packed::pos(k + 1, l + 1))] += q[std::size_t(k * t + s)] * Rq[std::size_t(l * t + s)];
    }
  }
}

double largest(const std::vector<double>& v) {
  double m = 0.0;
  for (double x : v) m = std::max(m, std::fabs(x));
  return m;
}

TEST(GroupedCrossproducts, EqualsTheUnitwiseProducts) {
  struct Case {
    int t, npat, neq, nwv, nunits;
  };
  for (const Case c : {Case{2, 3, 20, 5, 40}, Case{3, 5, 30, 7, 60}, Case{4, 6, 40, 8, 90}}) {
    SCOPED_TRACE(testing::Message() << c.t << " traits, " << c.npat << " patterns");
    const Problem P = make_problem(c.t, c.npat, c.neq, c.nwv, c.nunits, 17u + unsigned(c.t));
    const psums::PatternSums S = sums_of(P);
    std::vector<double> G, AIref, Gref;
    std::vector<double> AI(std::size_t(packed::size(c.nwv)), 0.0);
    int ifault = 0;
    ASSERT_EQ(wv::grouped_crossproducts(S, variates_of(P), G, AI.data(), ifault), 0);
    EXPECT_EQ(ifault, 0);
    unitwise(P, Gref, AIref);
    ASSERT_EQ(G.size(), Gref.size());
    const double gs = largest(Gref), as = largest(AIref);
    for (std::size_t i = 0; i < G.size(); ++i) EXPECT_NEAR(G[i], Gref[i], 1e-12 * gs) << "G element " << i;
    for (std::size_t i = 0; i < AI.size(); ++i) EXPECT_NEAR(AI[i], AIref[i], 1e-12 * as) << "AI element " << i;
  }
}

TEST(GroupedCrossproducts, PatternsOutsideTheSectionAddNothing) {
  Problem P = make_problem(3, 4, 24, 6, 50, 5u);
  const psums::PatternSums S = sums_of(P);
  P.take[2] = 0;
  Problem Q = P;
  Q.units.erase(std::remove_if(Q.units.begin(), Q.units.end(), [](const Unit& u) { return u.pattern == 2; }),
                Q.units.end());
  std::vector<double> G, Gref, AIref, AI(std::size_t(packed::size(6)), 0.0);
  int ifault = 0;
  ASSERT_EQ(wv::grouped_crossproducts(S, variates_of(P), G, AI.data(), ifault), 0);
  unitwise(Q, Gref, AIref);
  for (std::size_t i = 0; i < G.size(); ++i) EXPECT_NEAR(G[i], Gref[i], 1e-12 * largest(Gref));
  for (std::size_t i = 0; i < AI.size(); ++i) EXPECT_NEAR(AI[i], AIref[i], 1e-12 * largest(AIref));
}

TEST(GroupedCrossproducts, SumsOfAnotherShapeAreAFault) {
  const Problem P = make_problem(2, 3, 20, 4, 30, 9u);
  psums::PatternSums S = sums_of(P);
  std::vector<double> G, AI(std::size_t(packed::size(4)), 0.0);
  int ifault = 0;
  S.e[0] = P.neq + 1;  // an equation outside the equations
  EXPECT_EQ(wv::grouped_crossproducts(S, variates_of(P), G, AI.data(), ifault), 1);
  EXPECT_EQ(ifault, 104);
  S = sums_of(P);
  S.npat = 2;
  ifault = 0;
  EXPECT_EQ(wv::grouped_crossproducts(S, variates_of(P), G, AI.data(), ifault), 1);
  EXPECT_EQ(ifault, 104);
}

// The records of a problem's units as the design store holds them: record
// (unit i, trait s) starts with its response (equation 1; missing when the
// trait is absent) and goes on with its design entries in rising
// equations; a closing entry of equation 1 ends the last row.
struct Store {
  std::vector<double> yxz;
  std::vector<std::int32_t> kyxz, rowstart, patidx;
  psums::RecordRows rows() { return {yxz.data(), velmor::Int32Slots(kyxz.data()), velmor::Int32Slots(rowstart.data())}; }
};

constexpr double kMissing = -1e37;

Store store_of(const Problem& P) {
  Store st;
  for (const Unit& u : P.units) {
    st.patidx.push_back(u.pattern);
    for (int s = 0; s < P.t; ++s) {
      st.rowstart.push_back(std::int32_t(st.yxz.size()));
      const bool present = P.present[std::size_t(u.pattern)] >> s & 1u;
      st.yxz.push_back(present ? u.rows[std::size_t(s)][0] : kMissing);
      st.kyxz.push_back(1);
      for (int e = 2; e <= P.neq && present; ++e) {
        const double x = u.rows[std::size_t(s)][std::size_t(e - 1)];
        if (x == 0.0) continue;
        st.yxz.push_back(x);
        st.kyxz.push_back(e);
      }
    }
  }
  st.yxz.push_back(0.0);
  st.kyxz.push_back(1);
  return st;
}

TEST(GroupedCrossproducts, FromTheRecordsEqualsTheUnitwiseProducts) {
  // With the records, the residual variates act on z = R_p^-1 e: D_k holds
  // Q_k (q_k = Q_k z + W h_k), or the variate is flagged with c_k (q_k =
  // c_k e + W h_k), and Rw = d0 R_p^-1. The reference takes the same
  // variates as D_k e with D_k = Q_k R_p^-1, or c_k I.
  struct Case {
    int t, npat, neq, nwv, nunits;
    double d0;
  };
  for (const Case c : {Case{2, 3, 20, 5, 40, 1.0}, Case{3, 5, 30, 7, 60, 0.5}, Case{4, 6, 40, 8, 90, 2.0}}) {
    SCOPED_TRACE(testing::Message() << c.t << " traits, " << c.npat << " patterns");
    Problem P = make_problem(c.t, c.npat, c.neq, c.nwv, c.nunits, 29u + unsigned(c.t));
    const i64 tt = i64(c.t) * c.t;
    // Ri: the problem's weight taken as R_p^-1; Rw = d0 Ri.
    const std::vector<double> Ri = P.Rw;
    for (double& x : P.Rw) x *= c.d0;
    std::vector<double> escale(std::size_t(c.nwv), 0.0);
    const std::vector<double> Q = P.D;
    Problem ref = P;
    for (int k = 1; k <= c.nwv; ++k) {
      if (!P.has_D[std::size_t(k - 1)]) continue;
      const bool flag = k == 2;
      if (flag) escale[std::size_t(k - 1)] = 0.7;
      for (int p = 1; p <= c.npat; ++p) {
        const double* q = Q.data() + (i64(k - 1) * c.npat + p - 1) * tt;
        const double* ri = Ri.data() + (p - 1) * tt;
        double* D = ref.D.data() + (i64(k - 1) * c.npat + p - 1) * tt;
        for (int a = 0; a < c.t; ++a)
          for (int b = 0; b < c.t; ++b) {
            double v = 0.0;
            if (flag) v = a == b ? 0.7 : 0.0;
            else
              for (int m = 0; m < c.t; ++m) v += q[a * c.t + m] * ri[m * c.t + b];
            D[a * c.t + b] = v;
          }
      }
    }
    const psums::PatternSums S = sums_of(P);
    Store st = store_of(P);
    const psums::RecordRows rows = st.rows();
    wv::GroupedVariates in = variates_of(P);
    in.rows = &rows;
    in.patidx = velmor::Int32Slots(st.patidx.data());
    in.nunits = i64(P.units.size());
    in.dpmv = kMissing;
    in.Ri = Ri.data();
    in.d0 = c.d0;
    in.escale = escale.data();
    std::vector<double> G, AIref, Gref;
    std::vector<double> AI(std::size_t(packed::size(c.nwv)), 0.0);
    int ifault = 0;
    ASSERT_EQ(wv::grouped_crossproducts(S, in, G, AI.data(), ifault), 0);
    EXPECT_EQ(ifault, 0);
    unitwise(ref, Gref, AIref);
    ASSERT_EQ(G.size(), Gref.size());
    const double gs = largest(Gref), as = largest(AIref);
    for (std::size_t i = 0; i < G.size(); ++i) EXPECT_NEAR(G[i], Gref[i], 1e-12 * gs) << "G element " << i;
    for (std::size_t i = 0; i < AI.size(); ++i) EXPECT_NEAR(AI[i], AIref[i], 1e-12 * as) << "AI element " << i;
  }
}

}  // namespace
