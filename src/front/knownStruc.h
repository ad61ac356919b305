// Known structures of a fit: known inverse matrices, weights and the
// marker-effect requests, in an integer and a real store with a table of
// five integers per known structure.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "front/data.h"
#include "front/modelTerms.h"

namespace velmor {

// A marker term: its matrix of marker covariates and its equations.
struct MKR_ADRS {
  std::vector<int> values;
};

struct FIXED {
  int Nainv = 0;
  // Five integers per known structure: rows, type code, start in the real
  // store, start in the integer store, a fifth word (all counted from 1).
  std::vector<int> Locainv;
  std::vector<std::string> names;
  // Source and term name of each entry, by which structures find their
  // known matrix.
  std::vector<std::string> sources;
  std::vector<std::string> terms;
  std::vector<int> istore;
  std::vector<double> rstore;
  // 0-based position in the real store before the record weights.
  int weights_base = 0;
  std::map<std::string, MKR_ADRS> markers;
};

void knownStruc(FIXED& fixed, MODEL& model, const DATA& data, SEXP df, SEXP known, SEXP rstruc);
void print_ainv(const FIXED& fixed);

}  // namespace velmor
