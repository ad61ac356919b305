// Symmetric mixed-model equations built directly in their sparse form, for
// the iterative solver's tests and benches: random diagonally dominant
// systems with a known solution, and animal models (pedigree inverse plus
// one record per animal).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "fixtures.h"

namespace fixtures {

// Symmetric equations by their lower triangles: row e holds (column, value)
// for columns 2 .. e-1 in ascending order, its diagonal, and the right-hand
// side b_e (column 1); equation 1 is the response with y'y.
struct System {
  int neq = 0, neqd = 0;
  double yy = 0.0;
  std::vector<std::vector<std::pair<int, double>>> low;  // by equation, index e - 1
  std::vector<double> diag, rhs;
  System(int n, int nd) : neq(n), neqd(nd), low(n), diag(n, 0.0), rhs(n, 0.0) {}
  // A x over equations 2 .. neq.
  std::vector<double> times(const std::vector<double>& x) const {
    std::vector<double> y(neq, 0.0);
    for (int e = 2; e <= neq; ++e) {
      y[e - 1] += diag[e - 1] * x[e - 1];
      for (const auto& [c, v] : low[e - 1]) {
        y[e - 1] += v * x[c - 1];
        y[c - 1] += v * x[e - 1];
      }
    }
    return y;
  }
  Dense dense() const {
    Dense m(neq);
    m(1, 1) = yy;
    for (int e = 2; e <= neq; ++e) {
      m(e, 1) = m(1, e) = rhs[e - 1];
      m(e, e) = diag[e - 1];
      for (const auto& [c, v] : low[e - 1]) m(e, c) = m(c, e) = v;
    }
    return m;
  }
  // The store the equation builders leave: the dense block, then each
  // sparse row from its header (b_e), its columns ascending, diagonal last.
  fixtures::SparseStore store(std::int64_t maxlx) const {
    fixtures::SparseStore st(neq, neqd, maxlx, true, neq + 1);
    st.dense(1, 1) = yy;
    for (int e = 2; e <= neq; ++e) {
      if (e <= neqd) {
        st.dense(e, 1) = rhs[e - 1];
        st.dense(e, e) = diag[e - 1];
        for (const auto& [c, v] : low[e - 1]) st.dense(e, c) = v;
        continue;
      }
      const std::int64_t h = st.header(e);
      st.value(h) = rhs[e - 1];
      if (low[e - 1].empty() && diag[e - 1] == 0.0) continue;
      std::int64_t k = h;
      for (const auto& [c, v] : low[e - 1]) {
        q7vlld(st.nodeval(), st.pairs(), st.lx, k, c, v);
        k = st.lx;
      }
      q7vlld(st.nodeval(), st.pairs(), st.lx, k, e, diag[e - 1]);
    }
    return st;
  }
};

// A random diagonally dominant system: neqd - 1 fixed equations in the dense
// block, every sparse equation linked to up to three earlier ones within
// `band` and to the fixed ones, with the right-hand side of a known
// solution xstar.
inline System random_system(int neq, int neqd, int band, std::uint32_t seed, std::vector<double>& xstar) {
  System s(neq, neqd);
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> absrow(neq, 0.0);
  for (int e = 3; e <= neq; ++e) {
    std::vector<int> cols;
    for (int j = 0; j < 3; ++j) cols.push_back(std::max(2, e - 1 - int(gen() % unsigned(std::min(band, e - 2)))));
    if (e > neqd)
      for (int c = 2; c <= neqd; ++c) cols.push_back(c);
    std::sort(cols.begin(), cols.end());
    cols.erase(std::unique(cols.begin(), cols.end()), cols.end());
    for (int c : cols) {
      const double v = u(gen);
      s.low[e - 1].push_back({c, v});
      absrow[e - 1] += std::fabs(v);
      absrow[c - 1] += std::fabs(v);
    }
  }
  for (int e = 2; e <= neq; ++e) s.diag[e - 1] = absrow[e - 1] + 0.5 + std::fabs(u(gen));
  xstar.assign(neq, 0.0);
  for (int e = 2; e <= neq; ++e) xstar[e - 1] = u(gen) * 3.0;
  s.rhs = s.times(xstar);
  double bx = 0.0;
  for (int e = 2; e <= neq; ++e) bx += s.rhs[e - 1] * xstar[e - 1];
  s.yy = bx + 50.0;
  return s;
}


// Animal model of n animals: a 3-level fixed factor in the dense block
// (equations 2 to 4), the animals from equation 5 on with one record each
// and the inverse relationship matrix by the rules without inbreeding,
// scaled by 0.7 / 0.3 (heritability 0.3). Parents (each known with
// probability 0.8) are drawn among the `window` animals before each one.
// The right-hand side is that of the records y = 10 + level + noise.
inline System animal_system(int n, int window, std::uint32_t seed) {
  const int neqd = 4, neq = neqd + n;
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<std::vector<std::pair<int, double>>> rows(static_cast<size_t>(neq) + 1);
  System sys(neq, neqd);
  auto add = [&](int i, int j, double v) {  // lower-triangle element (i, j)
    if (i < j) std::swap(i, j);
    if (i == j) {
      sys.diag[i - 1] += v;
    } else {
      rows[i].push_back({j, v});
    }
  };
  const double alpha = 0.7 / 0.3;
  auto parent = [&](int an) { return an > 1 && u(gen) < 0.8 ? an - 1 - int(u(gen) * std::min(window, an - 1)) : 0; };
  for (int an = 1; an <= n; ++an) {
    const int e = neqd + an;
    const int s = parent(an);
    int d = parent(an);
    if (d == s) d = 0;
    const double w = s && d ? 2.0 : (s || d ? 4.0 / 3.0 : 1.0);
    std::vector<std::pair<int, double>> k{{e, 1.0}};
    if (s) k.push_back({neqd + s, -0.5});
    if (d) k.push_back({neqd + d, -0.5});
    for (auto [a, va] : k)
      for (auto [b, vb] : k)
        if (a >= b) add(a, b, alpha * w * va * vb);
    const int level = 2 + an % 3;
    const double y = 10.0 + level + (u(gen) - 0.5) * 4.0;
    sys.yy += y * y;
    add(level, level, 1.0);
    add(e, e, 1.0);
    add(e, level, 1.0);
    sys.rhs[level - 1] += y;
    sys.rhs[e - 1] += y;
  }
  for (int e = 2; e <= neq; ++e) {
    auto& r = rows[e];
    std::sort(r.begin(), r.end());
    for (const auto& cv : r) {
      auto& low = sys.low[e - 1];
      if (!low.empty() && low.back().first == cv.first) {
        low.back().second += cv.second;
      } else {
        low.push_back(cv);
      }
    }
  }
  return sys;
}

}  // namespace fixtures
