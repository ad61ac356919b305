// Orders the equations of a grid and of a random sparse pattern with
// variant B and prints the time, the nodes used and the fill beside the
// natural order. Built and run by bench/order.sh.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/order/order.h"
#include "fixtures.h"

namespace {

struct Words {
  std::vector<double> w;
  explicit Words(std::int64_t n) : w(static_cast<std::size_t>(n) + 1, 0.0) {}
  velmor::Int32Slots view() { return velmor::Int32Slots(w.data()); }
};

void bench(const std::string& name, const fixtures::Pattern& pat, bool natural) {
  fixtures::SparseStore st = fixtures::pattern_store(pat);
  const int NEQ = pat.neq, neqd = pat.neqd;
  std::vector<int> natseq;
  for (int e = NEQ; e > neqd; --e) natseq.push_back(e);
  if (natural)
    std::printf("%-14s neq %7d  natural order fill %12lld\n", name.c_str(), NEQ, fixtures::symbolic_fill(pat, natseq));
  for (int code : {1, 2, 3}) {
    const int MAXLX = static_cast<int>(std::min<long long>(400 * st.lx + 400LL * NEQ, 150000000LL));
    Words LNODE(MAXLX), IW(NEQ), ISZ(NEQ), EQPOS(NEQ), MARK(NEQ);
    int LX = static_cast<int>(st.lx), IFAIL = 0;
    const std::vector<int> termeqs = {NEQ - 1}, termstruc = {10001};
    std::vector<int> struc(16, 0), slots(12, 0);
    struc[0] = 1;
    const int nterms = 1, lstruc = 16, nstruc = 1, neqhigh = 0, unit = 6;
    const bool trace = false;
    const auto t0 = std::chrono::steady_clock::now();
    order_equations(st.val.data(), st.pairs(), LNODE.view(), LX, MAXLX, IW.view(), ISZ.view(), EQPOS.view(),
                    MARK.view(), neqd, NEQ, termeqs.data(), nterms, termstruc.data(), struc.data(), lstruc, nstruc,
                    neqhigh, nullptr, code, slots.data(), trace, unit, IFAIL);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::vector<int> seq;
    for (int p = NEQ; p > neqd; --p) seq.push_back(velmor::Int32Slots(EQPOS.w.data()).get(2 * p - 1));
    // FNV-1a hash of the whole permutation, to compare orders between builds.
    std::uint64_t hash = 1469598103934665603ULL;
    for (int p = 1; p <= NEQ; ++p) {
      hash ^= static_cast<std::uint32_t>(velmor::Int32Slots(EQPOS.w.data()).get(2 * p - 1));
      hash *= 1099511628211ULL;
    }
    std::printf("%-14s code %d  time %8.3f s  nodes used %10d  fault %d  fill %12lld  order %016llx\n", name.c_str(),
                code, secs, LX, IFAIL, fixtures::symbolic_fill(pat, seq), static_cast<unsigned long long>(hash));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 100000;
  int side = 1;
  while ((side + 1) * (side + 1) <= n) ++side;
  bench("grid " + std::to_string(side) + "x" + std::to_string(side), fixtures::grid_pattern(side, side), true);
  bench("random", fixtures::random_pattern(n, 2.0, 7), n <= 20000);
  return 0;
}
