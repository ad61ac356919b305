// Builds the equations of a nested random model (animals within herds,
// records on days, a few fixed covariates in the dense block), absorbs them
// in natural order and prints the size, the nodes used and the time.
// Built and run by bench/absorb.sh.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "absorb_run.h"

// Simulates three records per animal, accumulates their cross-products in one store and times its
// absorption. Each record becomes a short row of (equation, value) pairs in ascending equation
// order; products landing in the first neqd equations go to the dense block, the others to linked
// sparse rows. The diagonal additions must follow before absorb_store works on the same store in
// place.
int main(int argc, char** argv) {
  const int nanimal = argc > 1 ? std::max(10, std::atoi(argv[1])) : 100000;
  const int nfix = 4, nday = 200, nherd = std::max(1, nanimal / 10);
  const int neqd = 1 + nfix;
  // Equation 1 is the response; with 100000 animals, days start at 6, herds at 206, animals at
  // 10206, and neq is 110205.
  const int day0 = neqd + 1, herd0 = day0 + nday, animal0 = herd0 + nherd;
  const int neq = animal0 + nanimal - 1;
  std::mt19937 gen(1);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::uniform_int_distribution<int> pick_day(0, nday - 1), pick_herd(0, nherd - 1);

  const std::int64_t maxlx = 40LL * neq + 4LL * nday * nday + 1000;
  fixtures::SparseStore st(neq, neqd, maxlx, true, neq + 1);
  std::vector<std::pair<int, double>> row;
  const auto t0 = std::chrono::steady_clock::now();
  for (int an = 0; an < nanimal; ++an) {
    // Drawn once per animal, so animals nest within herds, while the day is redrawn for each
    // record.
    const int herd = pick_herd(gen);
    for (int r = 0; r < 3; ++r) {
      row.clear();
      row.push_back({1, u(gen) * 5.0});
      row.push_back({2, 1.0});
      for (int f = 3; f <= neqd; ++f) row.push_back({f, u(gen)});
      row.push_back({day0 + pick_day(gen), 1.0});
      row.push_back({herd0 + herd, 1.0});
      row.push_back({animal0 + an, 1.0});
      for (const auto& [i, vi] : row) {
        if (i <= neqd) {
          for (const auto& [j, vj] : row)
            if (j <= i) st.dense(i, j) += vi * vj;
          continue;
        }
        const std::int64_t h = st.header(i);
        // A link of -1 marks a row without nodes, which gets a zero diagonal node before anything
        // is inserted.
        if (st.next(h) == -1) q7vlld(st.nodeval(), st.pairs(), st.lx, h, i, 0.0);
        std::int64_t k = h;
        for (const auto& [j, vj] : row)
          if (j <= i) q7vlli(st.nodeval(), st.pairs(), st.lx, k, j, vi * vj);
      }
    }
  }
  // Adds 2.5 to each random equation's diagonal, so levels that no record drew still get a nonzero
  // pivot.
  for (int e = day0; e <= neq; ++e) {
    const std::int64_t h = st.header(e);
    if (st.next(h) == -1) q7vlld(st.nodeval(), st.pairs(), st.lx, h, e, 0.0);
    std::int64_t k = h;
    q7vlli(st.nodeval(), st.pairs(), st.lx, k, e, 1.0 / 0.4);
  }
  const std::int64_t built = st.lx;
  const auto t1 = std::chrono::steady_clock::now();

  // The term sizes sum to neq - 1, as the response is not counted.
  const AbsorbRun r = absorb_store(st, neq, neqd, maxlx, {1, nfix - 1, nday, nherd, nanimal});
  const auto t2 = std::chrono::steady_clock::now();
  const double tb = std::chrono::duration<double>(t1 - t0).count();
  const double ta = std::chrono::duration<double>(t2 - t1).count();
  std::printf("equations %d  nodes built %lld  nodes after absorption %lld  factor nodes %lld\n", neq,
              static_cast<long long>(built), static_cast<long long>(st.lx),
              static_cast<long long>(maxlx - st.pairs().get(2 * (maxlx + neqd) - 1)));
  std::printf("build %.3f s  absorb %.3f s  ifail %d  singular %d  logdet %.6f  y'Py %.6f\n", tb, ta, r.ifail,
              r.nsing, r.det, st.val[0]);
  return r.ifail == 0 ? 0 : 1;
}
