// Known structures of a fit: the weights of the records, the known
// relationship matrices (given as an inverse, or inverted here), the places
// of user-defined structures, the coordinates of spatial structures and a
// nested residual structure. Each is an entry of five integers in Locainv
// with its numbers in a real store (ainv) and an integer store (llainv),
// which go to the core on every iteration. Also the marker-effect request.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "front/data.h"
#include "front/modelTerms.h"
#include "front/options.h"

namespace velmor {

// One marker matrix of the marker-effect request. The pointers refer to the
// R objects of the known-structure list, which R keeps alive for the call.
struct MKR_ADRS {
  const int* dims = nullptr;         // rows (levels), columns (markers)
  const double* values = nullptr;    // column after column
  std::vector<const char*> colnames;  // one per column
  const double* scale = nullptr;     // attribute "scale"; null when absent
};

// Type codes of known structures (second word of a Locainv entry).
enum KnownType : int {
  kMultinomialWeights = 3,
  kSparseInverse = 7,
  kDiagonal = 8,
  kDensePacked = 9,
  kNestedResidual = 10,
  kCoordinates = 6000,  // plus the number of the structure that uses it
  kOwn = 7000,          // plus the number of the structure that uses it
};

struct FIXED {
  // Largest size of a known matrix, for the design step.
  int nan = 0;
  int Nainv = 0;
  // Five integers per entry: size, type code, start in the real store,
  // start in the integer store (0 when none), a fifth word; starts are
  // counted from 1.
  std::vector<int> Locainv;
  // Source and term name of each entry, by which structures find their
  // known matrix.
  std::vector<std::string> sources;
  std::vector<std::string> terms;
  // The integer store (llainv) and the real store (ainv); place p counted
  // from 1 is element p - 1. A known matrix keeps its log-determinant in the
  // real store just before its first value.
  std::vector<int> istore;
  std::vector<double> rstore;
  // Place (from 1) just before the first value of the weights; -1 when the
  // fit has none.
  int weights_base = -1;
  // The marker-effect request: marker matrices by name, the terms whose
  // effects are wanted, and whether their standard errors are.
  std::map<std::string, MKR_ADRS> markers;
  std::vector<std::string> mef_names;
  int se = 0;
};

// Fills fixed from the data, the known-structure list and the residual list.
// Bad input is an Error; warnings go to R.
void knownStruc(FIXED& fixed, MODEL& model, const DATA& data, SEXP df, SEXP known, SEXP rstruc);

// Reads the marker-effect list into fixed; returns the list's length.
int mefOptions(FIXED& fixed, SEXP mef);

// Checks the diagonal of a packed lower triangle of order n and returns the
// number of zero pivots; with strict 0 an all-zero row is marked empty (its
// diagonal set to -1e-37) and counted. Warns about each such row.
int zero_rows(double* packed, int n, int strict, const std::string& name);

// Small helpers that the reader does inline.
int uniq_count(const std::vector<double>& sorted);
int uniq_copy(const std::vector<double>& sorted, std::vector<double>& out);
void mat_sum(const double* packed, int n);

// Debug dumps: the known structures, and the tail of the integer store with
// the control slots that point into it.
void print_ainv(const FIXED& fixed);
void print_llainv(const FIXED& fixed, const OPTIONS& opt);

}  // namespace velmor
