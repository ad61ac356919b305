// The state of one run of the fit driver, shared by its steps: the front
// objects and core routines it works on, what the set-up fixes for the
// iterations, and what one iteration hands to the next.
#pragma once

#include <cstdint>
#include <vector>
#include <string>

#include "front/AIwork.h"

namespace velmor {

struct DriverState {
  DriverState(FIT& fit_, DATA& data_, MODEL& model_, FIXED& fixed_, VSTRUCT& vs_, OPTIONS& opt_, PREDICT& pred_,
              WORK& work_, const CoreRoutines& core_)
      : fit(fit_), data(data_), model(model_), fixed(fixed_), vs(vs_), opt(opt_), pred(pred_), work(work_),
        core(core_) {}

  FIT& fit;
  DATA& data;
  MODEL& model;
  FIXED& fixed;
  VSTRUCT& vs;
  OPTIONS& opt;
  PREDICT& pred;
  WORK& work;
  const CoreRoutines& core;

  // Fixed by the set-up.
  QUADRATURE quad;
  IMPUTATION imp;
  std::int64_t lenx = 0;    // words of the main workspace
  std::int64_t nr = 0;      // design rows: traits times records
  int ntr = 1;              // traits per record as the iteration takes them
  std::vector<int> aodev_submds;  // submodel numbers of the full model, while terms are left out
  bool glm = false;         // a GLM fit: its step runs before each pass
  bool normal = false;      // normal errors, identity link
  size_t hist_width = 0;    // length of a row of the iteration history
  std::vector<double> centre;  // the response's centre by trait (empty: not centred)
  std::vector<double> shift;   // the solutions' shift back to the user's units, by equation

  // Carried from one iteration to the next.
  int iter = 0;
  double prevLL = -1e62;  // log-likelihood of the previous accepted iteration
  double LLR = 1e-22;     // restrained count plus log-likelihood, last tested
  bool lastPass = false;
  int exceptions = 0;     // passes retried with reduced updates
  int nidr = 2;
  int sing0 = 0;          // singular equations reported so far
  int prev_nedf = 0;
  std::string line;       // format of the iteration line, once it is known
  // The status codes at the start of the fit: a parameter the fit itself
  // held at a bound (status 7 from a free status) may be released.
  std::vector<int> start_status;
  // The best accepted pass of a normal fit: its log-likelihood and the
  // parameters it evaluated (the point a fit stopped at the limit returns
  // when a later pass fell).
  double best_loglik = -1e300;
  std::vector<double> best_gammas;
  bool stopped_held = false;  // a held parameter blocks the climb: the fit stops with converge 0
};

// What the driver does after an iteration.
enum class Next {
  next_iteration,  // go on with the next iteration
  end_loop,        // leave the loop for the closing checks
  end_fit,         // the fit stopped: return at once
};

// The prediction workspace from word w, or nullptr when it has no such word.
inline double* pwork(PREDICT& pred, long long w) {
  if (w < 0 || w >= static_cast<long long>(pred.work.size())) return nullptr;
  return pred.work.data() + w;
}

// The set-up before the first iteration: workspace, design, prediction
// design and the control slots the iterations start from.
void set_up(DriverState& d);
// One iteration: passes of the core until one is accepted or fails, then the
// record of the accepted pass and the convergence tests.
Next iteration(DriverState& d);
// The checks and warnings after the last iteration, the fixed-effects
// inverse block and the Wald table.
void closing_checks(DriverState& d);
// Ends the fit with the R error "interrupted" (thrown as velmor::Error, so
// that R sees it once the fit's objects are gone) when the user has
// interrupted the core, or interrupts now.
void stop_if_interrupted();

}  // namespace velmor
