// Short history of the variance parameters over the accepted passes of a
// fit: resets parameters that zig-zag, and pulls parameters back after a
// failed pass.
// Routines: keepGammas, keepGammas_reset.
#include <cmath>

#include "front/AIwork.h"

namespace velmor {

namespace {
// Slot s of parameter j at 7j + s; slots 0 to 5 are used.
std::vector<double> gm;
std::vector<double> ll(7, 0.0);
// Slot of the last stored pass; -1 before the first accepted pass of a fit.
int locgm = -1;
}  // namespace

void keepGammas_reset() { locgm = -1; }

void keepGammas(const double* evaluated, std::vector<double>& gammas, const std::vector<int>& tgamma, int iter,
                double loglik, double& stepsz, int oscillate, const std::vector<int>& rgmstr, int mode,
                double& change) {
  const size_t n = gammas.size();
  if (iter == 1 || gm.size() != 7 * n) {
    gm.assign(7 * n, 0.0);
    ll.assign(7, 0.0);
  }

  if (mode == -1) {
    change = 0.0;
    int c = 0;
    for (size_t j = 0; j < n; ++j) {
      const double e = evaluated[j];
      if (e == 0.0) continue;
      // Before any accepted pass there is no value to return to: the
      // evaluated value is kept.
      const double k = locgm >= 0 ? gm[7 * j + static_cast<size_t>(locgm)] : e;
      gammas[j] = 0.9 * k + (1.0 - 0.9) * e;
      change += std::fabs(e - k) / (std::fabs(k) + std::fabs(e));
      ++c;
    }
    if (c >= 2) change /= c;
    return;
  }
  if (mode != 0) return;

  ++locgm;
  bool turn = false;
  if (locgm >= 6) {
    turn = (ll[5] > ll[4] && ll[5] > loglik) || (ll[4] > ll[5] && loglik > ll[5]);
    locgm = 1;
  }
  const bool test = turn && oscillate != 0;
  bool reset = false;
  const size_t L = static_cast<size_t>(locgm);
  for (size_t j = 0; j < n; ++j) {
    const double e = evaluated[j];
    const double u = gammas[j];
    const double* s = &gm[7 * j];
    if (s[0] == 0.0 && e == 0.0) continue;
    const int con = j < rgmstr.size() ? rgmstr[j] : 0;
    const bool resettable = j < tgamma.size() && tgamma[j] == 3 && con != 4 && con != 5 && con != 6 && con != 7;
    if (test && resettable && (u / e < 0 || (u / e > 0 && std::fabs((u - e) / (u + e)) > 0.05))) {
      const double s1 = s[1], s2 = s[2], s3 = s[3], s4 = s[4], s5 = s[5];
      const double A = (s3 - s5) * (s3 - s5) + (s1 - s3) * (s1 - s3) + (s2 - s4) * (s2 - s4);
      const double B = (s4 - s5) * (s4 - s5) + (s3 - s4) * (s3 - s4) + (s1 - s2) * (s1 - s2);
      const bool osc = 1e-6 * B > A || (e > u && e > s5 && s4 > s5 && s4 > s3 && s2 > s3) ||
                       (u > e && s5 > e && s5 > s4 && s3 > s4 && s3 > s2);
      if (osc) {
        rwarning(fmt("Oscillating parameter(s) reset to average value (iteration %d).\n", iter));
        gammas[j] = (e + u) / 2;
        reset = true;
      }
    }
    gm[7 * j + L] = e;
    ll[L] = loglik;
  }
  if (reset) stepsz = 0.4 * stepsz;
}

}  // namespace velmor
