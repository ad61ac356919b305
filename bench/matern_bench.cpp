// Times the formation of a Matern correlation structure on n random points
// in the plane (matrix, derivatives, inverse, sandwich forms) through the
// formation step, and prints the time and the size.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/base/words.h"
#include "core/varstruct/formation.h"

// Lays out by hand the argument arrays for a single q7vvsf call on one structure of order n, and
// times that call alone. The coordinates go in through ainv and the two parameters through gamma;
// strucld[0] and ifault come back for the printed line. The exit status is 0 on success, 1 for a
// size out of range and 2 for a fault.
int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  const double phi = argc > 2 ? std::atof(argv[2]) : 1.5, nu = argc > 3 ? std::atof(argv[3]) : 1.3;
  // Text that is not a number becomes 0 in atoi and so ends here too.
  if (n < 2 || n > 20000) return 1;
  // Points of a low-discrepancy sequence on a 50 x 50 field (the peer in
  // bench/matern.sh builds the same).
  std::vector<double> ainv(1 + 2 * static_cast<size_t>(n));
  // Point i fills slots 2i-1 and 2i, leaving slot 0 unused: point 1 is about (30.90, 37.74).
  for (int i = 1; i <= n; ++i) {
    ainv[2 * static_cast<size_t>(i) - 1] = 50.0 * std::fmod(i * 0.6180339887498949, 1.0);
    ainv[2 * static_cast<size_t>(i)] = 50.0 * std::fmod(i * 0.7548776662466927, 1.0);
  }
  std::vector<int> llainv(4 + 2 * static_cast<size_t>(n) + 2, 1);
  llainv[0] = 9;
  llainv[1] = 2;
  llainv[3] = 1;
  // These are the last two entries: 4004 and 4005 for n = 2000.
  llainv[4 + 2 * static_cast<size_t>(n)] = n;
  llainv[5 + 2 * static_cast<size_t>(n)] = 0;
  std::vector<int> lcainv = {n, 6001, 2, 1, 5 + 2 * n};
  std::vector<int> rec(16, 0);
  rec[0] = n;
  rec[1] = 2;
  rec[2] = 6;
  rec[3] = 1;
  rec[14] = 1;
  std::vector<double> gamma = {phi, nu}, pgamma = gamma;
  std::vector<int> rgmstr(2, 1), tgamma(2, 0), gequal(2, 0), iwslice(4, 0);
  const std::int64_t G = std::int64_t(n) * (n + 1) / 2;
  // That is 15G + 16 words. The sum needs 64 bits: at n = 20000 it is 3000150016, beyond a 32-bit
  // int.
  std::vector<double> work(static_cast<size_t>(2 * G * 3 + 9 * G + 16));
  std::vector<std::int64_t> parmap(12), strucmap(6);
  std::vector<double> strucld(1), trace(2), knownld(1), rslice(4), lower(2);
  std::int64_t top = static_cast<std::int64_t>(work.size());
  int aiopt38 = 0, aiopt55 = 0, nrotcon = 0, changed = 0, uscount = 0, ifault = 0;
  const int nstruc = 1, lstruc = 16, ng = 2, nainv = 1, necode = 0, ctl = 0, ntrt = 1, nresid = 1, nsect = 1,
            iter = 1, trsw = 0, trchan = 19;
  const double ctlr = 0.0, dloglik = 0.0, dpmv = -1e-37, usvalue = 0.0, bound = 0.98;
  // The vectors are allocated and filled before the clock starts, so that cost is not timed.
  const auto t0 = std::chrono::steady_clock::now();
  // work is passed twice, as doubles and as 64-bit integer slots over the same memory.
  q7vvsf(nstruc, rec.data(), lstruc, gamma.data(), pgamma.data(), ng, work.data(), velmor::Int64Slots(work.data()),
         top, parmap.data(), strucmap.data(), nainv, lcainv.data(), knownld.data(), ainv.data(), llainv.data(),
         rgmstr.data(), tgamma.data(), gequal.data(), strucld.data(), trace.data(),
         velmor::Int32Slots(iwslice.data()), necode, ctl, ctlr, ctl, ctlr, ntrt, rslice.data(), lower.data(), nresid,
         nsect, aiopt38, aiopt55, bound, dloglik, nrotcon, changed, iter, dpmv, trsw, usvalue, uscount, ifault,
         trchan);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("Matern structure: points %d, packed size %lld, fault %d, log|C| %.10g, formed in %.3f s\n", n,
              static_cast<long long>(G), ifault, strucld[0], secs);
  return ifault == 0 ? 0 : 2;
}
