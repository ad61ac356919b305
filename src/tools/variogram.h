// Empirical semivariogram of a variable observed at points: by distance
// class within direction sectors for scattered points, or by row and column
// displacement on a complete lattice.
#pragma once

#include <cstdint>
#include <vector>

struct VgramInput {
  int n = 0;                  // number of points
  const double* x = nullptr;  // coordinates (x runs fastest on a lattice)
  const double* y = nullptr;
  const double* z = nullptr;  // the variable; NaN is missing
  const double* u = nullptr;  // angle mode: packed upper triangle of distances with diagonal
  int na = 0;                 // number of sectors
  const double* angle = nullptr;
  const double* angle_tol = nullptr;
  double xlag = 0;  // width of a distance class
  int nlag = 0;     // number of distance classes
  int type = 0;     // 0 angle mode, 1 folded lattice, 2 lattice in both column directions
  double lag_tol = 0;
};

// Angle mode: first = sector direction, second = mean distance. Lattice
// modes: first = row displacement times x step, second = column
// displacement times y step.
struct VgramResult {
  std::vector<double> first, second, gamma;
  std::vector<int> np;
};

// Direction of (a, b) in degrees in [0, 360).
double theta(double a, double b);

// Rows of the lattice: one more than the first index where x stops rising.
int vgram_rows(int n, const double* x);

// The result's length in the lattice modes and for other types (no
// variogram: zeros): 2n for type 2, max(na max(n, nlag), n) for type 1,
// na max(n, nlag) otherwise; the angle mode's length follows the pairs.
std::int64_t vgram_length(const VgramInput& in);

void qelvgram_core(const VgramInput& in, VgramResult& out);
