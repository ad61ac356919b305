// EM and parameter-expanded EM updates of unstructured variance matrices:
// q7vemu. When the parameter update does not take the Newton step of an
// unstructured (US) matrix, q7vemu replaces the matrix by an EM-type update:
// a single-step EM update from the scores for every block it treats, refined
// for a random term with an identity partner by iterated EM or PX-EM on a
// local model built from the absorbed equations. Each treated block has its
// status codes raised (by 60, or by 7 when it is held) and the scores of the
// other parameters corrected for the change to first order.
//
// Vectors are counted from one (element k of a pointer is p[k-1]); packed
// matrices are lower triangles by rows (base/packed_index.h).
#pragma once

#include "core/base/words.h"

namespace upd {

// What one call of q7vemu reads and writes.
struct EmCall {
  // The stored inverse rows of the absorbed equations: node values and node
  // pairs, the second integer of pair equation_offset + e naming the row of
  // sparse equation e; the equations 1 .. dense_equations have no row.
  const double* inverse_values = nullptr;
  velmor::Int32Slots inverse_pairs;
  int equation_offset = 0;
  int dense_equations = 0;
  int mode = 5;    // EM mode: the EM control modulo 10, 0 read as 5
  int target = 0;  // parameter whose block is treated; 0 or below: every eligible block
  int nstruc = 0;
  const int* struc = nullptr;
  int lstruc = 0;
  int* rgmstr = nullptr;            // status codes, raised for the treated blocks
  const double* solution = nullptr;  // solutions of the mixed-model equations
  int nwv = 0;                      // order of the AI matrix and of the score
  int nsect = 0;
  int nspat = 0;
  const int* nrsect = nullptr;  // three integers per residual section
  velmor::Int32Slots wvmap;     // working-variate map
  int ngamma = 0;
  const double* ai = nullptr;  // AI matrix (packed, order nwv)
  double* score = nullptr;     // scores; corrected for the treated blocks
  int nfact = 0;
  const int* nlfact = nullptr;
  const int* tyfact = nullptr;
  double sigma2 = 1.0;
  double* new_values = nullptr;        // receives the EM values (ngamma)
  const double* current = nullptr;     // values the equations were built with (ngamma)
  bool debug = false;
  int unit = 0;
  int em_trace = 0;  // printed in the PX-EM trace line

  int em_count = 0;    // out: EM updates made (single steps and EM iterations)
  int em_updated = 0;  // out: parameters updated by EM
};

// Status a treated block passes to the marking: updated (+60), or held (+7).
constexpr int kEmUpdated = 61;
constexpr int kEmHeld = 8;

// The EM update of the eligible blocks. Returns 0, or fault::kBadPosition when
// a structure, term or parameter named by the tables lies outside its range
// (nothing is marked for the block met then).
int q7vemu(EmCall& c);

// The single-step EM update of one US block of order d with npar parameters:
// out = G + G S G / divisor, G the packed current matrix and S the packed
// scores with the diagonal doubled (S is overwritten by that doubled copy).
void single_step_em(double* out, const double* G, double* S, int d, double divisor);

// Counts of the generalised inverse of a packed matrix of order d (a copy is
// inverted; ginv, when given, receives the inverse). True when there is no
// singular and no negative pivot.
struct Definiteness {
  int singular = 0;
  int negative = 0;
  double first_inverse = 0.0;  // element (1, 1) of the generalised inverse
  double logdet = 0.0;
  bool positive_definite() const { return singular == 0 && negative == 0; }
};
Definiteness definiteness(const double* G, int d, double* ginv = nullptr);

}  // namespace upd
