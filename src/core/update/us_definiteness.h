// Positive definiteness of the unstructured (US) matrices in the parameter
// update, with the EM fall-back: a Newton step may leave the packed triangle
// of a US matrix outside the positive-definite cone, and early in the fit
// the EM control asks for EM updates outright. The update checks the new
// values after a first solve pass that restrained parameters and again at
// the end of the solve; a matrix that is not accepted is pulled back toward
// its previous value, or replaced by a single-step EM update or the EM and
// PX-EM updates of q7vemu (em_update.h).
//
// Vectors are counted from one: element k of a pointer is p[k-1].
#pragma once

#include "core/base/words.h"
#include "core/update/em_update.h"

namespace upd {

// The update's state that the checks read and change.
struct UsScope {
  double* gamma;          // the values of the solve
  const double* pgamma;   // the previous iteration's values
  double* entry;          // the entry values (held values in a second pass)
  const double* start;    // the values at entry, never changed
  double* score;          // scores in AI order
  const double* saved_ai; // AI matrix (packed)
  int* rgmstr;
  velmor::Int32Slots wvmap;
  int n;
  int ngamma;
  int nstruc;
  const int* struc;
  int lstruc;
  const int* tyfact;
  int nfact;
  int em_control;  // EM mode (units digit) and the last iteration of forced EM (tens)
  int iteration;
  double& stepsz;
  int& us_modified;  // US matrices modified
  bool debug;
  int unit;
  EmCall em;  // the tables of q7vemu; mode, target and vectors are set by the checks
  // Per structure (nstruc): updated by EM earlier in this call, so that a
  // repeated solve does not update it again.
  char* em_done;
};

enum class FirstUsCheck { no_em, em_made, restart };

// After a first pass that restrained parameters: every eligible US matrix
// whose new values are not accepted is pulled back, updated by EM, or (with
// the step above 0.8) makes the call halve the step and solve again at once
// (restart). fault: 0 or the fault of q7vemu.
FirstUsCheck first_us_check(UsScope& u, int& fault);

// The check of US structure s at the end of a solve. counted: the
// parameters updated by EM that ask for the solve to be repeated with them
// held; final_stage: the matrix was pulled back and the call goes straight to
// its final stage; restart: a full step from a matrix inside the cone left
// it, the step is halved and the call solves again.
struct EndUsCheck {
  int counted = 0;
  bool final_stage = false;
  bool restart = false;
  int fault = 0;
};
EndUsCheck us_check_at_end(UsScope& u, int s);

// The last word on US structure s in a call: a matrix whose first variance
// is held positive (free, restrained or held at its bound) and whose new
// values are not accepted is moved back along its step toward its values at
// entry until it is. Returns true when it moved.
bool keep_definite(UsScope& u, int s);

}  // namespace upd
