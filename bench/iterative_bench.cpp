// Solves the same equations by absorption (natural order) and by the
// iterative solver (conjugate gradients and Gauss-Seidel) and prints, for
// each, the time, the cycles and the relative difference of the solutions
// from the absorption's: a random sparse system and an animal model. The
// solver's stopping rules are fixed and bound the relative change of the
// last cycle (1e-5 for Gauss-Seidel, 3.2e-5 for conjugate gradients, in the
// 2-norm); the relative differences printed (the largest element's, and the
// 2-norm's) are the error that remains under them. Built and run by
// bench/iterative.sh.
// Usage: iterative_bench [equations [animals]]   (default 100000 100000)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/mme/absorb.h"
#include "core/mme/iterative_solver.h"
#include "equation_systems.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

void compare(const char* name, const fixtures::System& sys, std::vector<int> eqterm, std::vector<int> tyfact,
             std::int64_t nodes_per_equation) {
  const int neq = sys.neq, neqd = sys.neqd, nterms = int(eqterm.size());
  const std::int64_t maxlx = nodes_per_equation * neq + 1000;
  fixtures::Absorption a(neq, neqd, eqterm, maxlx);
  a.st = sys.store(maxlx);
  const auto t0 = Clock::now();
  a.run();
  const auto t1 = Clock::now();
  std::printf("%s: %d equations  absorption %.3f s  ifail %d\n", name, neq, seconds(t0, t1), a.ifail);
  for (int method : {4, 0}) {
    fixtures::SparseStore st = sys.store(8LL * neq + 100);
    std::vector<double> order_words(static_cast<size_t>(neq) + 1, 0.0);
    velmor::Int32Slots order(order_words.data());
    q7vmor(nterms, eqterm.data(), order, nullptr, nullptr);
    std::vector<double> yssqu(nterms), coef(neq), vcoeff(neq), U(neq), S(std::max<std::int64_t>(neq, st.L)), W(neq);
    std::vector<int> noeff(nterms), submds(nterms, 0);
    double det = 0.0, sigma2 = 0.0;
    int nsing = 0, code = method, nedf = 2 * neq, submod = 0, ifail = 0, debug = 0, unit = 19;
    const std::int64_t lenwk = std::int64_t(S.size());
    const auto s0 = Clock::now();
    q7vslv(st.val.data(), st.pairs(), st.maxlx, st.lx, neqd, st.L, neq, nterms, eqterm.data(), order,
           int(st.maxlx), det, yssqu.data(), noeff.data(), nsing, coef.data(), vcoeff.data(), U.data(), S.data(),
           W.data(), lenwk, sigma2, code, nedf, tyfact.data(), submds.data(), submod, ifail, debug, unit);
    const auto s1 = Clock::now();
    double d = 0.0, m = 0.0, d2 = 0.0, m2 = 0.0;
    for (int e = 2; e <= neq; ++e) {
      const double diff = coef[e - 1] - a.coef[e - 1];
      d = std::max(d, std::fabs(diff));
      m = std::max(m, std::fabs(a.coef[e - 1]));
      d2 += diff * diff;
      m2 += a.coef[e - 1] * a.coef[e - 1];
    }
    std::printf("  %-20s %.3f s  cycles %6d  relative difference %.2e (largest)  %.2e (2-norm)\n",
                method == 4 ? "conjugate gradients" : "Gauss-Seidel", seconds(s0, s1), q7vslv_cycles(), d / m,
                std::sqrt(d2 / m2));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int neq = argc > 1 ? std::max(100, std::atoi(argv[1])) : 100000;
  const int nanimal = argc > 2 ? std::max(100, std::atoi(argv[2])) : 100000;
  std::vector<double> xstar;
  compare("random sparse", fixtures::random_system(neq, 4, 10, 21, xstar), {3, neq - 4}, {0, 1}, 30);
  compare("animal model", fixtures::animal_system(nanimal, 60, 7), {3, nanimal}, {0, 1}, 200);
  return 0;
}
