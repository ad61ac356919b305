// Restraints of the variance parameters to their parameter space: the value
// that the Newton update of one parameter leads to, limited by rules chosen
// by the parameter's type code and status code, and the status that holds a
// parameter at a bound for the rest of the update.
#pragma once

namespace upd {

// Type codes with rules of their own.
enum ParameterType : int {
  kCorrelationType = 3,  // kept below 1 in magnitude
  kSignChangeType = 4,   // may change sign within limits
  kUnitIntervalType = 5, // kept in [0, 1)
  kLoadingType = 6,      // factor-analytic loading, not restrained
  kPoorlyDeterminedType = 7,  // may change sign when poorly determined
  kLowerBoundType = 8,   // bounded below by a given value
};

// Status codes that the restraints write.
constexpr int kHeldStatus = 7;        // held at a bound for the rest of the update
constexpr int kBoundaryCandidate = 77;  // at the boundary; decided at the next iteration
constexpr int kWasCandidate = 2;      // a boundary candidate of the last iteration

// One parameter's update as the restraints see it.
struct ParameterStep {
  int p = 0;               // parameter number
  int type = 0;            // tgamma(p)
  int gequal = 0;          // gequal(p): p for the representative of an equality group
  double cur = 0.0;        // value before this update
  double d = 0.0;          // Newton update, already scaled by the step
  double entry = 0.0;      // entry value; in/out: a parameter held at the boundary takes its new value
  double pgamma = 0.0;     // value of the previous iteration
  double se = 0.0;         // sqrt|inverse AI diagonal element| of this pass
  double lower_bound = 0.0;  // bound of a type-8 parameter
  int status = 1;          // rgmstr(p); in/out
};

// What the rules share across the parameters of one pass.
struct StepState {
  double stepsz = 1.0;             // in/out: a correlation changing sign resets it
  double prevstepsz = 1.0;         // step size of the last call's final solve
  double max_loading_ratio = 0.0;  // in/out: largest |update| / max(0.3 se, |value|) of a loading
  bool debug = false;              // trace lines
  int unit = 0;                    // trace channel
};

// The restrained new value of the parameter. A representative of an equality
// group is restrained against its own current value.
double restrain(ParameterStep& s, StepState& state);

// The share of a Newton update d of a positive parameter of type code type
// and value cur that ends it at cur / sqrt(250), where the rule of the
// general types cuts a step that ends below that value; 1 for every other
// parameter and step.
double shrink_share(int type, double cur, double d);

}  // namespace upd
