// The options list of a fit and the two control vectors that go to the core.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/base/control_slots.h"
#include "front/rguard.h"

namespace velmor {

struct OPTIONS {
  int maxit = 0;
  int knots = 0;
  int nsppoints = 0;
  int splflag = 1;
  int naiopt = 70;
  int aom = 0;
  int debug = 0;
  int trace = 0;
  int design = 0;
  int ai_loadings = 0;
  int ai_penalty = 0;
  int ai_sing = 0;
  int Cfixed = 0;
  int fixgammas = 0;
  int extra = 0;
  int fail = 2;
  int glmminloop = 0;
  int oscillate = 0;
  // The caller asked for the "score" element. The score room is made for
  // every fit: the driver reads each pass's scores and AI matrix there.
  bool score_asked = false;
  std::vector<int> aiopt = std::vector<int>(70, 0);
  std::vector<double> optvec = std::vector<double>(70, 0.0);
  std::vector<double> splstp = std::vector<double>(10, 0.0);
  double step_size = 0.316;
  double spline_scale = 0.0;
  double workspace = 0.0;
  double pworkspace = 0.0;
  int denDF = 0;
  int ssType = 0;
  int aodev = 0;
  int Ftest1 = 0;
  int kenadj = 0;
  int kenadd = 0;
  // The caller's "Ftest" integers, referred to in place (R keeps the options
  // list alive for the length of the fit).
  const int* Ftest = nullptr;
  int nFtest = 0;

  // Slot s of the integer control vector, by its name in ctl::Aiopt.
  int& slot(ctl::Aiopt s) { return aiopt[static_cast<size_t>(s - 1)]; }
  int slot(ctl::Aiopt s) const { return aiopt[static_cast<size_t>(s - 1)]; }
};

// Fills opt from the options list. A missing key, a wrong type or a value
// out of range is an Error naming the key.
void qelOptions(OPTIONS& opt, SEXP options);

// Constraint letters of the variance parameters and their codes.
std::map<std::string, int> gcncode_map();

}  // namespace velmor
