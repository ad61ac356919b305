// Positive definiteness of the unstructured (US) matrices in the parameter
// update: a Newton step may leave the packed triangle of a US matrix outside
// the positive-definite cone. A matrix whose parameters are all free takes
// a cone step: the Newton step of the AI model constrained to keep the new
// matrix at least a tenth of the old one (and above a floor), the other
// parameters solved with it, so that a maximum on the boundary of the cone
// is approached geometrically. Where the EM control asks for EM updates
// outright, or parameters of the matrix are restrained or held, the checks
// after a first solve pass that restrained parameters and at the end of the
// solve pull a matrix that is not accepted back toward its previous value,
// or replace it by a single-step EM update or the EM and PX-EM updates of
// q7vemu (em_update.h).
//
// Vectors are counted from one: element k of a pointer is p[k-1].
#pragma once

#include "core/base/words.h"
#include <vector>

#include "core/update/em_update.h"

namespace upd {

// The cone steps of one US matrix in one call: the shift of its scores
// applied so far (nu, one per parameter) and the constrained solves made.
struct ConeShift {
  std::vector<double> nu;
  int rounds = 0;
};

// The update's state that the checks read and change.
struct UsScope {
  double* gamma;          // the values of the solve
  const double* pgamma;   // the previous iteration's values
  double* entry;          // the entry values (held values in a second pass)
  const double* start;    // the values at entry, never changed
  double* score;          // scores in AI order
  const double* saved_ai; // AI matrix (packed)
  // The matrix the solve passes eliminate (packed): the shift of a cone
  // step is solved with it, so that the repeated solve meets the cone.
  const double* solve_ai;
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
  // Per structure (nstruc): what this call did to it, so that a repeated
  // solve does not do it again: 0 nothing, 1 updated by EM or held on the
  // cone.
  char* em_done;
  ConeShift* cone;  // per structure (nstruc + 1, counted from one)
  // The step size the first check last halved in this call (0: none).
  double& halved_from;
};

// True when US structure s takes cone steps in this call: a US matrix of
// order 2 or more, positive definite at entry, all of its parameters free
// (status 1 to 3) with consecutive AI rows, after the iterations of forced
// EM. The first check leaves it to the check at the end of the solve.
bool cone_kept(const UsScope& u, int s);

enum class FirstUsCheck { no_em, em_made, restart };

// After a first pass that restrained parameters: every eligible US matrix
// whose new values are not accepted is pulled back, updated by EM, or (with
// the step above 0.8) makes the call halve the step and solve again at once
// (restart). fault: 0 or the fault of q7vemu.
FirstUsCheck first_us_check(UsScope& u, int& fault);

// The check of US structure s at the end of a solve. counted: the
// parameters updated by EM or held on the cone that ask for the solve to be
// repeated with them held; final_stage: the matrix was pulled back and the
// call goes straight to its final stage; restart: the scores were shifted to
// constrain the step to the cone (or the step halved) and the call solves
// again.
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

namespace upd {

// Eigenvalues (ascending, w) and unit eigenvectors (column j at V[j d]) of
// the packed symmetric matrix g of order d; false on a fault of the solver.
bool packed_eigen(const double* g, int d, std::vector<double>& w, std::vector<double>& V);

// The correlation form r = D^-1/2 g D^-1/2 of the packed symmetric g of
// order d (packed), and sd the square roots of its diagonal D; false when a
// variance is not positive or not finite.
bool correlation_form(const double* g, int d, std::vector<double>& r, std::vector<double>& sd);

// A US matrix counts as singular when the smallest eigenvalue of its
// correlation form is at most this share of the largest (a measure that does
// not depend on the variables' units).
constexpr double kSingularShare = 1e-6;

// The structures (model code 9, counted from one) whose US matrix at gamma
// is singular in that sense, for the fit's warning that names them.
std::vector<int> singular_us_structures(const double* gamma, int ngamma, int nstruc, const int* struc, int lstruc);

// For the convergence test at the boundary of the cone: the gain of the
// Newton step of the AI model, 1/2 s'A^-1 s over the AI rows kept (rows[k-1]
// true), with every singular US matrix (above) whose Newton step lowers a
// near-null eigenvalue held on its face: for each such eigenvector v the
// constraint v'dG v = 0, so the gain is 1/2 s'A^-1 s - 1/2 b'(C'A^-1 C)^-1 b
// with b = C'A^-1 s. The score along a direction out of the cone does not
// count; the scores within the face and along directions back into it do.
// ai packed (order n), score in AI order, wvmap the working-variate map.
// Returns 0 when the kept rows' AI matrix is not positive definite.
double face_gain(int n, const double* ai, const double* score, const bool* rows, const double* gamma, int ngamma,
                 velmor::Int32Slots wvmap, int nstruc, const int* struc, int lstruc);

}  // namespace upd
