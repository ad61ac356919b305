// The prediction request of a fit and its result elements.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "front/fitStruc.h"

namespace velmor {

struct PREDICT {
  int npred = 0;
  int nfinmd = 0;
  int lnpvec = 0;
  int lpwts = 0;
  int lenPrdvals = 0;
  int pvcol = 0;
  int lenVpvals = 0;
  int npv = 0;
  int lenvar = 0;
  // The fit's own copies of the request arrays: the design writes into
  // them, the caller's R vectors stay as they were.
  std::vector<int> nptabl;
  std::vector<int> npfact;
  std::vector<int> ivals;
  std::vector<double> pvals;
  unsigned long long pworkspace = 0;
  int pspace = 0;
  // Region offsets and lengths of the workspace, in words.
  std::int64_t offnode = 0;
  std::int64_t lennode = 0;
  std::int64_t offcell = 0;
  int lenpc = 0;
  int prdcount = 0;
  int mxlenpd = 0;
  std::int64_t offwork = 0;
  int lpreswk = 0;
  int nclist = 0;
  int lenhead = 1;
  std::int64_t offvalue = 0;
  std::int64_t headvalue = 0;
  std::vector<double> work;
  std::vector<double> eqsum;
  std::vector<int> eqcount;
  std::vector<int> rowcols;
  std::vector<double> rowvals;
  std::vector<int> colfactor;
  std::vector<double> sumrow;
  std::vector<double> basisbuf;
  std::vector<int> lastnode;
  std::vector<std::string> heading;
};

// Reads the prediction request; when tables are asked for, allocates
// "prdvals", "vpvmat" and "avsed" in the result list.
void prdStruc(PREDICT& pred, FIT& fit, SEXP request, SEXP result);

}  // namespace velmor
