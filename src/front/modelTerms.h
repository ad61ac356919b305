// The model description of a fit: factors, fitted terms, equation counts,
// the Wald-table terms and the equation ranges of each term.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "front/data.h"

namespace velmor {

// First equation (0-based) and number of equations of a term.
struct EQN_ADRS {
  int first = 0;
  int count = 0;
};

struct MODEL {
  SEXP varLevels = nullptr;
  int lbin = 0;
  int nrow = 0;
  int nfact = 0;
  int nfactp = 0;
  int nne12 = 0;
  int neq = 0;
  int neqd = 0;
  int ntrt = 1;
  int nycol = 0;
  int nyfac = 1;
  int keep = 1;
  int nIBV = 0;
  int nJBV = 0;
  int submod = 0;
  int nfactd = 0;
  int nfactdsub = 0;
  int N_yxz = 0;
  int mvmeth = -1;
  int mvinclude = 0;
  double dispersion_used = 0.0;
  double dispersion = 0.0;
  double phi = 0.0;
  int distbn = 1;
  int link = 0;
  int glm_work = 0;
  int thrlevels = 0;
  int weights_col = 0;
  int threshold_flag = 1;
  int offset_col = 0;
  int glm_counter = 0;
  int neq_glm = 0;
  std::vector<int> term_sizes;
  std::vector<int> plusnn;
  std::vector<int> CfacNum;
  std::vector<int> last = std::vector<int>(6, 0);
  std::vector<double> summary;
  std::vector<std::string> facnam;
  std::vector<std::string> variate_names;
  std::vector<std::string> term_names;
  std::vector<std::string> str_group;
  // Model tables handed to the core. They are the fit's own copies of the
  // R vectors: the workspace set-up writes into some of them.
  std::vector<int> inter;
  std::vector<int> flev;
  std::vector<int> nlev;
  std::vector<int> neword;
  std::vector<int> neword_ne12;
  std::vector<int> submds;
  std::vector<int> factd;
  std::vector<int> factdsub;
  std::vector<int> whichTrm;
  const int* IBV = nullptr;
  const int* JBV = nullptr;
  std::vector<double> faconst;
  std::map<std::string, EQN_ADRS> equations;
  int dense_summary[2] = {0, 0};

  // Four inter values of factor f (1-based); k counts from 1.
  int inter_of(int f, int k) const { return inter[static_cast<size_t>(4 * (f - 1) + (k - 1))]; }
};

struct VSTRUCT;

// Reads the model description (and the design-row count from the residual
// structures) into model.
void modelTerms(MODEL& model, SEXP description, SEXP rstruc, const DATA& data);
// The GLM settings of the first trait.
void glmStruc(MODEL& model, const DATA& data);
// Names as blank-padded fields of width characters (index < 0: all names).
std::string pack_facnam(const std::vector<std::string>& names, int width, int index);
void print_model(const MODEL& model);
// One line of equation counts by kind of term (debug report of the fit driver).
void chkNeq(const MODEL& model, const VSTRUCT& vs);

}  // namespace velmor
