// Times the average-information step of one iteration (the record pass that
// forms the working variates and their cross-products, and the absorption
// of the cross-products into the AI matrix) beside the absorption of the
// equations, on a model with two crossed random factors; then, on a model
// with many variance parameters and a tight work array, the time that a spill of the cross-product
// store to its scratch file adds. Built and run by bench/ai_step.sh.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/ai/spill_file.h"
#include "core/iterate/scratch_file.h"
#include "fixtures.h"

namespace {

double seconds_of(fixtures::IterationCase& c, std::int64_t words, int mode, int iter) {
  c.aiopt[4] = mode;
  c.iter = iter;
  const auto t0 = std::chrono::steady_clock::now();
  c.run(words);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A model of n records: mu and one random factor per entry of levels, each
// record at a random level of every factor.
fixtures::IterationCase crossed(int n, const std::vector<int>& levels, unsigned seed) {
  fixtures::IterationCase c;
  c.term(1, 0.0);
  for (int q : levels) c.term(q, 0.3);
  std::mt19937 gen(seed);
  std::normal_distribution<double> nd(0.0, 1.0);
  for (int r = 0; r < n; ++r) {
    std::vector<std::pair<int, double>> row{{1, 0.0}, {2, 1.0}};
    int first = 3;
    double y = 10.0 + nd(gen);
    for (int q : levels) {
      const int l = int(gen() % unsigned(q));
      row.push_back({first + l, 1.0});
      y += 0.3 * std::sin(1.7 * l + first);
      first += q;
    }
    row[0].second = y;
    c.rows.add(row);
  }
  c.neqd = 2;
  c.finish(1.0);
  c.aiopt[1] = 3;
  return c;
}

// A model of n records in g groups of n/g records: mu and `terms` random
// factors that all follow the groups.
fixtures::IterationCase grouped(int n, int g, int terms) {
  fixtures::IterationCase c;
  c.term(1, 0.0);
  for (int t = 0; t < terms; ++t) c.term(g, 0.2 + 0.1 * t);
  std::mt19937 gen(2);
  std::normal_distribution<double> nd(0.0, 1.0);
  for (int r = 0; r < n; ++r) {
    const int l = int(std::int64_t(r) * g / n);
    std::vector<std::pair<int, double>> row{{1, 3.0 + 0.5 * std::sin(l) + nd(gen)}, {2, 1.0}};
    for (int t = 0; t < terms; ++t) row.push_back({3 + g * t + l, 1.0});
    c.rows.add(row);
  }
  c.neqd = 2;
  c.finish(1.0);
  c.aiopt[1] = 3;
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::max(1000, std::atoi(argv[1])) : 100000;
  const std::string dir = fixtures::unique_temp_dir();
  q7vitr_set_tempdir(dir.c_str());
  fixtures::IterationCase c = crossed(n, {2000, 500}, 1);
  const std::int64_t words = 40000000;
  seconds_of(c, words, 3, 1);  // iteration 1 makes the order
  if (c.ifault != 0) {
    std::printf("iteration 1 failed: ifault %d\n", c.ifault);
    return 1;
  }
  // Best of three of each, as the machine's load varies.
  double absorb = 1e300, full = 1e300;
  for (int k = 0; k < 3; ++k) {
    absorb = std::min(absorb, seconds_of(c, words, 1, 2));
    full = std::min(full, seconds_of(c, words, 3, 2));
  }
  std::printf("crossed model: %d records, random factors of 2000 and 500 levels, %d equations, nwv %d\n", n, c.neq,
              c.nwv);
  std::printf("build and absorption %.3f s  AI step %.3f s  ratio %.2f  (ifault %d)\n", absorb, full - absorb,
              (full - absorb) / absorb, c.ifault);

  // Spill: six random terms on the same 5000 groups of two records: seven
  // working variates on every group equation, so that the cross-product
  // lists outgrow the store of a tight work array. Every run is a first
  // iteration on a fresh copy of the model.
  const fixtures::IterationCase model = grouped(10000, 5000, 6);
  auto fresh = [&](std::int64_t w, int slot32) {
    fixtures::IterationCase t = model;
    t.aiopt[31] = slot32;
    const double s = seconds_of(t, w, 3, 1);
    return std::make_pair(s, t);
  };
  const std::int64_t start = 20000000;
  std::int64_t lo = start / 1000, hi = start;  // the smallest work array that still fits, to 0.1%
  while (hi - lo > start / 1000) {
    const std::int64_t mid = (lo + hi) / 2;
    (fresh(mid, 8).second.ifault == 0 ? hi : lo) = mid;
  }
  // Twice that room without the scratch file: nothing is spilled.
  const std::int64_t roomy = 2 * hi;
  const auto [unspilled, base] = fresh(roomy, 0);
  const long long before = wv::spill_records_written();
  const auto [spilled, t] = fresh(hi, 8);
  const long long records = wv::spill_records_written() - before;
  double diff = 0.0;
  for (std::size_t i = 0; i < base.ai.size(); ++i)
    diff = std::max(diff, std::abs(t.ai[i] - base.ai[i]) / std::max(1.0, std::abs(base.ai[i])));
  std::printf("spill model: 10000 records, six random terms on 5000 groups, %d equations, nwv %d\n", base.neq,
              base.nwv);
  std::printf("work array %lld words: %.3f s;  %lld words: %.3f s with %lld records spilled, %.3f s added"
              "  (largest relative AI difference %.1e, ifault %d %d)\n",
              static_cast<long long>(roomy), unspilled, static_cast<long long>(hi), spilled, records,
              spilled - unspilled, diff, base.ifault, t.ifault);
  return c.ifault == 0 && t.ifault == 0 && base.ifault == 0 ? 0 : 1;
}
