// Linear models of variance parameters (VCM) in the parameter update: m
// modelled parameters sigma_m = M sigma_n of n underlying parameters. The n
// underlying values live in the slots (parameter values, AI rows and
// scores) of the first n modelled parameters; the other m - n are derived
// and take no part in the Newton step. vcmcs rewrites the values, the score
// and the AI matrix onto the underlying parameters before the step, vcminv
// maps the new values and the inverse AI matrix back after it, and
// vcm_restrain keeps the modelled values in their parameter space.
//
// The model comes from the constraint reals gmcon: after the lgmcon scales
// of the equality constraints, one word m + 1000 n, then M (m by n, row by
// row) and B = (M'M)^-1 M' (n by m, by columns). Every modelled parameter
// carries gequal = -(first modelled parameter). Vectors are counted from
// one: element k of a pointer is p[k-1].
#pragma once

#include <vector>

#include "core/base/words.h"

namespace upd {

// Fault of the update: the linear model of variance parameters does not
// match the parameters that carry it (sizes, parameter count or AI rows).
constexpr int kVcmTable = 2140;

struct VcmBlock {
  int n = 0;               // underlying parameters
  int m = 0;               // modelled parameters
  std::vector<double> M;   // m by n, row by row
  std::vector<double> B;   // n by m, by columns
  std::vector<int> params; // the modelled parameters in parameter order
  std::vector<int> rows;   // their AI rows
  std::vector<int> shifts; // type-code shift of each underlying slot
  bool set_up = false;

  double Mij(int i, int j) const { return M[std::size_t(i - 1) * n + (j - 1)]; }
  double Bji(int j, int i) const { return B[std::size_t(i - 1) * n + (j - 1)]; }
};

// Reads the model and the lists of modelled parameters. Returns 0, or
// kVcmTable (with an Error message) when the model does not fit the
// parameters; the block is then not to be used.
int vcm_read(VcmBlock& b, const double* gmcon, int lgmcon, int ngamma, const int* gequal,
             velmor::Int32Slots wvmap, int nwv);

// The update's vectors the transformations work on.
struct VcmScope {
  double* gamma;
  double* pgamma;
  double* entry;
  double* update;
  double* score;
  double* work_ai;
  double* saved_ai;
  int* types;   // the update's copy of the type codes
  int* rgmstr;
  int n;        // AI order
  int iteration;
  bool debug;
  int unit;
};

// Onto the underlying parameters: values (also of the previous iteration),
// the score held in the update vector, and the work and saved AI matrices.
void vcmcs(VcmBlock& b, VcmScope& s);

// Back onto the modelled parameters: values (and entry values) and the
// inverse AI matrix; the type codes are restored.
void vcminv(const VcmBlock& b, VcmScope& s, double* inverse_ai);

// The restraints of the modelled parameters after vcminv (pgamma holding
// the start values): returns the number restrained.
int vcm_restrain(const VcmBlock& b, VcmScope& s, const int* gequal, velmor::Int32Slots wvmap);

}  // namespace upd
