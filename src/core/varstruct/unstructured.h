// Structures whose parameters are the elements of the matrix itself: the
// diagonal structure (one variance per level, model code 8) and the
// unstructured matrix (model code 9, the packed lower triangle of G), with
// the repairs of unstructured matrices that are not positive definite and
// the inverses of a multivariate residual's trait matrix restricted to the
// traits present in each pattern of missing traits.
//
// Forms pushed onto the structure stack and their request triples:
//   diagonal  v, then 1/v below it (w words each); structure map (8, aux1, v)
//             (8, aux2, 1/v); parameter L: (100 + L, aux1, 0)
//             (100 + L, aux1, 1/v);
//   US        G packed, then G^-1 packed below it; structure map (9, aux1, G)
//             (9, aux2, G^-1); element e: (1000 + e, aux1, 0)
//             (1000 + e, aux2, G^-1).
// A structure read in augmented form (field 15 = 2) stores the matrix
// itself in both vectors or triangles (the row server builds
// [[0, I], [I, -G]] from it) and adds no log-determinant or trace terms.
#pragma once

#include <cstdint>

#include "core/base/struc_records.h"
#include "core/base/words.h"

// Word 2 of a trait-pattern entry: (trait structure) x this + group count.
constexpr std::int64_t kPatternStructureScale = 10000000;

// Faults of the two families (besides 6, no room).
constexpr int kFaultDiagonal = 1008;
constexpr int kFaultUnstructured = 1009;

// What the formation driver hands the two families for record s. Arrays are
// indexed from one as in the driver: gamma position q is gamma[q-1], word a
// of the workspace work[a-1].
struct ElementForms {
  int s;                  // record number
  StrucRecord rec;        // its fields (12 and 15 are rewritten)
  int w;                  // working dimension
  int k;                  // first parameter position
  int c;                  // parameters of the family, the scale part taken off
  std::int64_t aux1;      // auxiliary values of the scale part: matrix form,
  std::int64_t aux2;      //   inverse form
  double* gamma;          // current parameters (repairs are written back)
  const double* pgamma;   // parameters of the previous iteration
  int* rgmstr;            // constraint codes
  const int* tgamma;      // type codes
  double* work;           // real workspace: stack at the top, scratch at word 1
  std::int64_t& top;      // highest free word of the stack
  std::int64_t* parmap;   // six words per parameter
  std::int64_t* strucmap; // six words per record
  double* strucld;        // log-determinant per record
  double* trace;          // tr(G^-1 dG/dtheta) per parameter
  int iter;               // iteration number (1 first)
  bool tracing;           // trace lines on the trace channel
  int trchan;
  int& uscount;           // unstructured matrices modified in this call
};

// True when the inverse the US formation takes of the packed G (order n)
// finds no singular row: the factor of G scaled by the power of 2 to a
// smallest variance of at least 1000, as the formation inverts it.
bool us_inverse_accepts(const double* G, int n);

// Residual sections and trait patterns as the unstructured form reads them.
struct ResidualContext {
  bool residual;               // record s belongs to a residual section
  int nsect;                   // number of residual sections
  double adjust;               // adjustment term (0: none)
  double weightsum;            // weight sum of the adjustment
  int units;                   // field 1 of the first structure record
  velmor::Int64Slots pattab;   // trait-pattern table, five words per entry
  int npat;                    // its entries (0: none)
  int ntrt;                    // number of traits
};

// The diagonal structure of record s. Returns 0, or 1 after setting ifault
// (1008: a parameter count other than w, a variance that is 0, negative or
// not finite; 6: no room).
int form_diagonal(const ElementForms& f, int& ifault);

// The unstructured structure of record s, repaired until it may be inverted
// (first iteration: diagonals raised; later iterations: averaged with the
// previous iteration's values), inverted, and, when the trait-pattern table
// has entries of this record, the inverse restricted to each pattern's
// present traits written into the entry. Returns 0, or 1 after setting ifault
// (1009: a parameter count other than w(w+1)/2, a dimension whose element
// codes would leave their range, a matrix that cannot be made invertible; 6:
// no room).
int form_unstructured(const ElementForms& f, const ResidualContext& rc, int& ifault);
