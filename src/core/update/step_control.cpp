// Step-size control of the parameter update.
#include "core/update/step_control.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>

#include "core/base/messages.h"
#include "core/linalg/node_view.h"

namespace upd {

KeptSteps& kept_steps() {
  static KeptSteps kept;
  return kept;
}

namespace {

int clamp_to_int(std::int64_t v) { return int(std::min<std::int64_t>(std::max<std::int64_t>(v, INT_MIN), INT_MAX)); }

// The inflation percentage after the last change of the log-likelihood
// (iteration above 1), and whether the step size is cut.
int adapted_inflation(std::int64_t IF, double delta_ll, bool& cut) {
  cut = false;
  if (delta_ll < -5.0) {
    cut = true;
    return clamp_to_int(std::min<std::int64_t>(IF + 5, 50));
  }
  if (delta_ll < -0.5) {
    cut = true;
    return clamp_to_int(IF + 3 <= 10 ? IF + 3 : IF + 2);
  }
  if (delta_ll <= 0.0) return clamp_to_int(IF + 7);
  if (delta_ll <= 5.0) return clamp_to_int((IF + 1) / 2);
  if (delta_ll > 5.0) return clamp_to_int((3 * IF + 1) / 4);
  return int(IF);  // a change that is not a number leaves IF alone
}

}  // namespace

double entry_step_control(int iteration, double delta_ll, double& stepsz, int& xfaif, KeptSteps& kept) {
  const int before = xfaif;
  if (iteration == 1) {
    // A fit starts without inflation memory, so that its loadings' pivots
    // do not depend on an earlier fit (nor are halved on the first one).
    kept.prevstepsz = stepsz;
    kept.prevmaxif = 1.0;
  } else if (iteration > 1) {
    bool cut = false;
    xfaif = adapted_inflation(xfaif, delta_ll, cut);
    if (cut) stepsz = std::min(kStepCut * stepsz, 0.5);
  }
  if (xfaif <= 0) return 1.0;
  if (xfaif == before && xfaif == 1) {
    return kept.prevmaxif <= double(1.002f) ? (kept.prevmaxif + double(1.0001f)) / 2
                                            : (kept.prevmaxif + double(1.001f)) / 2;
  }
  return double(1.0f + 0.01f * float(xfaif));
}

int raised_inflation(double F, int xfaif) {
  if (xfaif <= 0) return 15;
  const double v = (F - 1.0) * 100.0999984741211 + 10.0;
  if (!(v > double(INT_MIN) && v < double(INT_MAX))) return xfaif;
  return int(v);
}

double solve_step(double stepsz) { return std::min(stepsz, 1.0 / stepsz); }

int step_thousandths(double s) {
  if (!(s >= 0.0 && s < 1.0)) return 1000;
  return int(1000.0 * s);
}

void limits_before_second_pass(double max_loading_ratio, int xfaif, bool em_made, int restrained,
                               double delta_ll, double& F, double& stepsz) {
  if (max_loading_ratio > 3.0 && xfaif > 0) {
    F = std::max(F, 1.1);
    stepsz = std::min(stepsz, 0.75);
  }
  if (!em_made && restrained > 2 && delta_ll > 1.0) stepsz = std::min(stepsz, 0.74);
}

bool centre_oscillations(int n, velmor::Int32Slots wvmap, const double* entry, const double* pgamma,
                         double* gamma, const int* gequal, const int* rgmstr, int iteration,
                         double prevstepsz_at_entry, int restraint_count, double& stepsz, int unit) {
  if (!(stepsz == 1.0 && prevstepsz_at_entry == 1.0 && iteration % 2 == 0 && n > 0)) return false;
  const store::Pairs map(wvmap);
  const bool ch19 = unit == kTraceChannel;
  int oscillating = 0, centred = 0;
  for (int k = 1; k <= n; ++k) {
    const int p = map.second(k);
    const double e = entry[p - 1], pg = pgamma[p - 1];
    double& g = gamma[p - 1];
    if (e <= 0.0) continue;
    if (gequal[p - 1] != 0) return false;
    bool centre = false;
    if (pg > e && g > double(1.01f) * e) {
      ++oscillating;
      centre = g - e > pg - e;
    } else if (pg < e && g < double(0.99f) * e) {
      ++oscillating;
      centre = e - g > e - pg;
    }
    if (!centre) continue;
    if (++centred == 1 && ch19) {
      q7vchan_line(unit, "Oscillating and diverging variance parameters centred");
      q7vchan_line(unit, "Previous Current Next  ");
    }
    g = (e + g) / 2;
    if (ch19) TraceLine().I(6, p).I(4, rgmstr[p - 1]).G(14, 6, pg).G(14, 6, e).G(14, 6, g).put(unit);
  }
  if (centred <= 1) return false;
  if (ch19)
    TraceLine().text(" Reset StepSz in AISCOR/q7vupd ").I(6, oscillating).I(6, centred).I(6, n).put(unit);
  if (restraint_count == 0) {
    stepsz = 0.5;
    return true;
  }
  if (oscillating > centred) stepsz = 0.25;
  return false;
}

double exit_step(double stepsz, int slow, int restraint_count, int percent_change) {
  double s = solve_step(stepsz);
  if (slow >= 1) {
    s = std::min(1.0, s + double(0.1f / float(slow)));
  } else if (s > double(0.7f) ||
             (s >= double(0.51f) && restraint_count < 2 && percent_change <= 100)) {
    s = 1.0;
  } else {
    s = std::sqrt(s);
  }
  return stepsz > 1.0 ? 1.0 / s : s;
}

}  // namespace upd

void q7vupd_reset() { upd::kept_steps() = upd::KeptSteps(); }
