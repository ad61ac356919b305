// Variance structures of a fit: parameters, structure records, term
// addresses, residual sections and their constraints.
#pragma once

#include <string>
#include <vector>

#include "front/knownStruc.h"
#include "front/modelTerms.h"
#include "front/options.h"

namespace velmor {

struct VSTRUCT {
  int lstruc = 16;
  int nstruc = 0;
  int Nspat = 0;
  int Nsect = 0;
  int ngamma = 0;
  int Ngmcon = 0;
  int nfrstg = 1;
  std::vector<std::string> vparameters;
  std::vector<std::string> strucNames;
  std::vector<int> tyfact;
  std::vector<int> gcon;
  std::vector<int> rgmstr;
  std::vector<int> gequal;
  std::vector<int> tgamma;
  std::vector<int> Nrsect;
  std::vector<int> struc;
  std::vector<double> gammas;
  std::vector<double> Gmcon;
  std::vector<long long> strucMap;
  // Values of the vcc and vcm attributes, column after column. They point
  // into the library's own copies below (the vcm rows may be reordered), not
  // into the caller's attributes; nullptr when the attribute is absent.
  const double* vcmValues = nullptr;
  const double* vccValues = nullptr;
  std::vector<double> vccData;
  std::vector<double> vcmData;
  // First entry for vcc, second for vcm.
  std::vector<std::string> conRowNames[2];
  std::vector<std::string> conColNames[2];
};

void vcmStruc(VSTRUCT& vs, SEXP df);
void varStruc(VSTRUCT& vs, FIXED& fixed, MODEL& model, OPTIONS& opt, SEXP rstruc, SEXP gstruc);
void vccConstr(VSTRUCT& vs);
void vcmConstr(VSTRUCT& vs);
// 0 simple, 1 known one-dimensional, 2 structured (an element of a
// structure list).
int is_simple(SEXP el);
// The 'size' of the variance entry of every element of a structure list.
std::vector<int> sectionSize(SEXP list);
void print_struc(const VSTRUCT& vs);
void print_vcm(const VSTRUCT& vs);

// One-based positions in vparameters of each name; an unknown name is an Error.
std::vector<int> match_gam(const std::vector<std::string>& names, const std::vector<std::string>& vparameters);
// Zero-based rows of M in the order of the parameters they name.
std::vector<int> perm(const std::vector<std::string>& rownames, const std::vector<std::string>& vparameters);
bool isSorted(const std::vector<int>& v);

}  // namespace velmor
