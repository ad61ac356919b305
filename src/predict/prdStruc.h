// The prediction request of a fit and its result elements.
#pragma once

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
  // The caller's request arrays, used in place and never written.
  const int* nptabl = nullptr;
  const int* npfact = nullptr;
  const int* ivals = nullptr;
  const double* pvals = nullptr;
  long long n_nptabl = 0;
  long long n_npfact = 0;
  long long n_ivals = 0;
  long long n_pvals = 0;
  unsigned long long pworkspace = 0;
  int pspace = 0;
  int offnode = 0;
  int lennode = 0;
  int offcell = 0;
  int lenpc = 0;
  int prdcount = 0;
  int mxlenpd = 0;
  int offwork = 0;
  int lpreswk = 0;
  int nclist = 0;
  int lenhead = 1;
  int offvalue = 0;
  int headvalue = 0;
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
