// Restraints of one parameter's Newton update.
#include "core/update/restraints.h"

#include <algorithm>
#include <cmath>

#include "core/base/messages.h"
#include "core/update/step_control.h"

namespace upd {

namespace {

double sign_of(double x) { return x < 0.0 ? -1.0 : 1.0; }

// A correlation-like parameter: the step limited to 0.3, a change of sign
// beyond half undone, a value moving outward from a value already near 1
// held, and at most a third of the way from the old value to +-1.
double restrain_correlation(ParameterStep& s, StepState& state, double o, double pg) {
  const bool numbered_high = s.gequal == s.p && s.p > 99990;
  double v = s.cur + sign_of(s.d) * std::min(std::fabs(s.d), 0.3);
  if (numbered_high && o == 0.0) return v;
  if (!numbered_high && std::fabs(v) < double(1e-5f)) v = double(0.1f) * o;
  // The sign test needs a value to compare with: o = 0 keeps the limited step.
  double g;
  if (o != 0.0 && v / o < -0.5) {
    state.stepsz = state.prevstepsz;
    g = -o;
  } else if (!numbered_high && std::fabs(v) > std::fabs(o) && std::fabs(o) >= std::fabs(pg) &&
             std::fabs(pg) >= double(0.994f)) {
    s.status = kHeldStatus;
    g = o;
  } else {
    g = std::fabs(v) <= (std::fabs(o) + 2.0) / 3.0 ? v : (2.0 * sign_of(v) + o) / 3.0;
  }
  if (!numbered_high && std::fabs(g) >= std::fabs(o) && std::fabs(g) == 0.995) s.status = kHeldStatus;
  return g;
}

double restrain_unit_interval(ParameterStep& s, double o) {
  const double t = s.cur + s.d;
  if (t > 0.999) {
    if (o > 0.999) s.status = kHeldStatus;
    return double(0.1f) * o + 0.8999099761605263;
  }
  if (t < 0.0) {
    if (o < 2e-07) s.status = kHeldStatus;
    return double(0.1f) * o;
  }
  return t;
}

// A positive parameter whose step would end at or below zero: shrunk, and
// held at the boundary when its entry value is negligible against its
// standard error, else marked as a boundary candidate. Either way the shrunk
// value becomes the entry value, so that a repeated solve keeps it: a
// candidate that went back to its entry value would never approach the
// boundary, and the next iteration could not see it shrink.
double boundary_test(ParameterStep& s, const StepState& state, double o, double pg) {
  const double g = o > 1e-9 ? s.cur / kRoot250 : s.cur;
  // Halves round away from zero, so z rounds to 0 exactly when |z| < 0.5;
  // a zero standard error gives no finite z, which does not round to 0.
  const double z = (pg / kRoot250 - o) / s.se * 10000.0;
  const bool z_zero = std::isfinite(z) && std::fabs(z) < 0.5;
  const bool held = (z_zero && o < double(1e-4f) * s.se) || o < 1e-6 || (s.status == kWasCandidate && o < double(1e-5f));
  s.status = held ? kHeldStatus : kBoundaryCandidate;
  s.entry = g;
  if (state.debug)
    TraceLine().text(" Update Temp Fix").I(6, s.p).I(4, s.status).G(14, 6, pg).G(14, 6, o).G(14, 6, g).put(state.unit);
  return g;
}

// The rule of every type code without one of its own.
double restrain_general(ParameterStep& s, const StepState& state, double o, double pg) {
  const double cur = s.cur, d = s.d, t = cur + d;
  if (cur < 0.0) {
    if (s.type > 3) return d < 0.0 ? cur + std::max(d, 100.0 * cur) : cur + std::min(d, -100.0 * cur);
    if (cur <= -0.99) return d < 0.0 ? std::max(cur + double(0.7f) * d, 10.0 * cur) : t;
    if (d > cur) return t;
    return t < -0.99 ? std::max(cur + 0.5 * d, -0.99) : std::max(cur + 0.5 * d, 10.0 * cur);
  }
  if (cur == 0.0) return d / 3.0;
  if (d > 0.0) return std::min(kRoot250 * cur, t);
  if (t > 0.0) return std::max(t, cur / kRoot250);
  if (s.type == kSignChangeType) return std::max(t, -double(0.3f) * cur);
  if (cur > double(0.1f) * s.se) return cur / kRoot250;
  if (cur > double(1e-4f) && state.stepsz < double(0.99f)) return cur / kRoot250;
  if (s.se > cur && (s.type == kPoorlyDeterminedType || s.status == 3)) return -(cur * state.stepsz);
  if (s.status > 2 || s.type >= 3) return cur + double(0.2f) * std::max(d, -0.5);
  return boundary_test(s, state, o, pg);
}

}  // namespace

double shrink_share(int type, double cur, double d) {
  if (type == kCorrelationType || type == kUnitIntervalType || type == kLoadingType || type == kLowerBoundType ||
      type == kSignChangeType)
    return 1.0;
  if (!(cur > 0.0) || !(d < 0.0)) return 1.0;
  const double floor = cur / kRoot250;
  if (!(cur + d < floor)) return 1.0;
  return (cur - floor) / -d;
}

double restrain(ParameterStep& s, StepState& state) {
  // Parameters of a linear model take their step here; their restraints
  // follow the back transformation at the end of the update.
  if (s.gequal < 0) return s.cur + s.d;
  const bool representative = s.gequal == s.p;
  const double o = representative ? s.cur : s.entry;
  const double pg = representative ? double(0.8f) * s.cur : s.pgamma;
  switch (s.type) {
    case kCorrelationType: return restrain_correlation(s, state, o, pg);
    case kUnitIntervalType: return restrain_unit_interval(s, o);
    case kLoadingType: {
      const double den = std::max(double(0.3f) * s.se, std::fabs(s.cur));
      const double ratio = den > 0.0 ? std::fabs(s.d) / den : (s.d != 0.0 ? HUGE_VAL : 0.0);
      state.max_loading_ratio = std::max(state.max_loading_ratio, ratio);
      return s.cur + s.d;
    }
    case kLowerBoundType: {
      const double t = s.cur + s.d;
      return s.lower_bound > t ? (2.0 * s.lower_bound + s.cur) / 3.0 : t;
    }
    default: return restrain_general(s, state, o, pg);
  }
}

}  // namespace upd
