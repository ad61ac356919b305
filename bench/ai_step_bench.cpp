// Times the average-information step of one iteration (the record pass that
// forms the working variates and their cross-products, and the absorption
// of the cross-products into the AI matrix) beside the absorption of the
// equations, on a model with two crossed random factors; then, on a model
// with many variance parameters, the time that a spill of the cross-product
// store to its scratch file adds. Built and run by bench/ai_step.sh.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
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
  const double absorb = seconds_of(c, words, 1, 2);
  const double full = seconds_of(c, words, 3, 2);
  std::printf("crossed model: %d records, random factors of 2000 and 500 levels, %d equations, nwv %d\n", n, c.neq,
              c.nwv);
  std::printf("build and absorption %.3f s  AI step %.3f s  ratio %.2f  (ifault %d)\n", absorb, full - absorb,
              (full - absorb) / absorb, c.ifault);

  // Spill: six crossed factors of 2000 levels on 12000 records; the
  // cross-product lists then outgrow the store of a tight work array.
  fixtures::IterationCase m = crossed(12000, {2000, 2000, 2000, 2000, 2000, 2000}, 2);
  m.aiopt[31] = 0;
  const std::int64_t roomy = 8000000;
  seconds_of(m, roomy, 3, 1);
  const double unspilled = seconds_of(m, roomy, 3, 2);
  const std::vector<double> ai = m.ai;
  // The smallest work array (in steps of 2%) that still fits with the spill on.
  m.aiopt[31] = 8;
  std::int64_t tight = roomy;
  for (std::int64_t w = roomy; w > roomy / 50; w -= roomy / 50) {
    fixtures::IterationCase t = m;
    seconds_of(t, w, 3, 1);
    if (t.ifault != 0) break;
    tight = w;
  }
  fixtures::IterationCase t = m;
  seconds_of(t, tight, 3, 1);
  const long long before = wv::spill_records_written();
  const double spilled = seconds_of(t, tight, 3, 2);
  const long long records = wv::spill_records_written() - before;
  double diff = 0.0;
  for (std::size_t i = 0; i < ai.size(); ++i) diff = std::max(diff, std::abs(t.ai[i] - ai[i]) / std::max(1.0, std::abs(ai[i])));
  std::printf("spill model: 12000 records, six random factors of 2000 levels, %d equations, nwv %d\n", m.neq, m.nwv);
  std::printf("work array %lld words: %.3f s  %lld words: %.3f s with %lld records spilled  added %.3f s"
              "  (largest relative AI difference %.1e, ifault %d)\n",
              static_cast<long long>(roomy), unspilled, static_cast<long long>(tight), spilled, records,
              spilled - unspilled, diff, t.ifault);
  return c.ifault == 0 && t.ifault == 0 ? 0 : 1;
}
