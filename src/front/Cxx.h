// The inverse of the mixed-model coefficient matrix as the last iteration
// leaves it in the main workspace: the fixed-effects block for the result
// list, the stored elements of chosen factors' blocks, and single rows for
// the prediction error variances of marker effects.
#pragma once

#include "front/AIwork.h"

namespace velmor {

// Read access to the inverse in the workspace, checked once: the dense block
// (equations 1 .. neqd, packed by rows) and, for each sparse equation e, its
// lower-triangle row as a run of nodes, the smallest column at the run's
// highest node and the diagonal at its lowest. The view holds no copy.
class InverseView {
 public:
  InverseView(const WORK& work, const MODEL& model, const OPTIONS& opt, const FIT& fit);

  // The dense block and the sparse rows hold the inverse of the last pass
  // (their diagonals are the variances the pass returned in "vcoeff").
  bool dense_ok() const { return dense_ok_; }
  bool sparse_ok() const { return sparse_ok_; }

  // Element (p, q) of the dense block, 1 <= q <= p <= neqd.
  double dense(long long p, long long q) const;
  // Row r (an equation, counted from 1) from column `first` on, times x:
  // dest[k] := C^-1(r, first + k) x for k = 0 .. r - first (the lower part;
  // elements the store does not hold are 0).
  void lower_row(double* dest, long long r, long long first, double x) const;
  // Calls f(column, value) for the stored elements of the row of sparse
  // equation e, columns rising.
  template <class F>
  void each_in_row(long long e, F f) const {
    for (long long m = slot(e); m > slot(e - 1); --m) f(static_cast<long long>(key(m)), value(m));
  }

 private:
  long long slot(long long e) const;
  int key(long long m) const;
  double value(long long m) const;

  const double* V_ = nullptr;  // value array: dense block, then node values
  Int32Slots pairs_;           // node pairs, pair k for node k
  long long ndense_ = 0, noff_ = 0, maxnode_ = 0;
  int neqd_ = 0, neq_ = 0;
  bool dense_ok_ = false, sparse_ok_ = false;
};

// Row a of the symmetric matrix of order n held as a packed lower triangle by
// rows: dest[k] := P(a, k) for k = 0 .. n - 1.
void G_row(double* dest, const double* P, int a, int n);

// y := P x for the symmetric matrix P of order n held as a packed lower
// triangle by rows.
void fvc(double* y, const double* x, const double* P, int n);

// "Cfixed" (the fixed-effects block of the inverse times sigma2) when the
// option asks for it, and the stored inverse elements of the factors of
// CfacNum into work.Csparse, four reals each (factor, row, column, value).
// When the inverse is not where the last iteration should have left it, the
// elements are NA with a warning.
void Cxx(FIT& fit, const OPTIONS& opt, const MODEL& model, WORK& work);

}  // namespace velmor
