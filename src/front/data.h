// The data object: a reference to the data frame of the fit with copies of
// its attributes. Records are read from the frame's columns when wanted.
#pragma once

#include <string>
#include <vector>

#include "front/rguard.h"

namespace velmor {

class DATA {
 public:
  // Fills every member from the data frame. Checks the frame and its
  // attributes so that no later read leaves its bounds.
  void init(SEXP df);
  void clear();

  int nrow() const { return extent_[0]; }
  int ncol() const { return extent_[1]; }
  double mv_ind() const { return dpmv_; }
  int weights() const { return Weights_col_; }
  int offset() const { return Offset_col_; }
  int response_col() const { return Response_col_; }
  int thresholds() const { return thrlevels_; }
  std::vector<int> family() const { return family_; }
  std::vector<int> link() const { return link_; }
  std::vector<double> ovdisp() const { return dispersion_; }
  std::vector<double> glm_phi() const { return phi_; }
  bool ismv() const { return mvmethod_ == "ISMV"; }
  int ntrt() const;
  int nlhm() const { return static_cast<int>(lhs_.size()); }
  int y_keep() const;
  bool is_glm() const;
  // 0-based position of a column name; Error when absent.
  int which(const std::string& name) const;
  // Data record i (0-based), one real per column; NA becomes dpmv.
  std::vector<double> record(int i) const;
  // The same into dest (room for ncol() reals), without allocating.
  void record_into(int i, double* dest) const;
  int ijbv(const int** ibv, int* nibv, const int** jbv, int* njbv) const;
  const double* points() const { return points_; }
  int npoints() const { return npoints_; }
  std::vector<std::string> variate_names() const { return names_; }
  // Levels of data column j (0-based) when it is an R factor, else -1.
  int column_levels(int j) const { return j >= 0 && j < extent_[1] ? levels_[static_cast<size_t>(j)] : -1; }
  int lenKeep() const { return lenKeep_; }
  bool is_keep(int j) const { return keep_[j] > 0; }
  int recKeep(int i) const { return rkeep_[i] - 1; }
  std::vector<int> mvrec() const { return mvUnits_; }
  // Integer data of attribute "ilevels" of element "Lvls" of element pos of
  // the frame's attribute name.
  const int* Subset_lvls(const char* name, int pos, int* len) const;
  // Integer data of element pos of the frame's attribute "Contr".
  const int* Contr_vec(int pos, int* len) const;
  void dump() const;

 private:
  // Stops a fit whose binomial or Poisson response gives no finite estimates.
  void check_glm_bounds() const;
  SEXP df_ = nullptr;
  int extent_[2] = {0, 0};
  std::vector<std::string> names_;
  std::vector<std::string> lhs_;
  std::vector<std::string> family_names_;
  std::string mvmethod_;
  int Response_col_ = 0;
  int Offset_col_ = 0;
  int Weights_col_ = 0;
  int thrlevels_ = 0;
  std::vector<int> family_;
  std::vector<int> link_;
  std::vector<double> dispersion_;
  std::vector<double> phi_;
  int nIBV_ = 0;
  int nJBV_ = 0;
  const int* IBV_ = nullptr;
  const int* JBV_ = nullptr;
  const double* points_ = nullptr;
  int npoints_ = 0;
  double dpmv_ = 0.0;
  int lenKeep_ = 0;
  const int* keep_ = nullptr;
  const int* rkeep_ = nullptr;
  std::vector<int> mvUnits_;
  // Column data: integer columns (factors included) or real columns.
  std::vector<const int*> icol_;
  std::vector<const double*> rcol_;
  std::vector<int> levels_;
};

// The one data object of the library.
extern DATA rdata;

// Spreads a column-major array of ncol columns (leading dimension
// lenKeep, first nrow rows filled) over the records of the full data.
void restoreMV(const DATA& data, double* values, int ncol);

}  // namespace velmor
