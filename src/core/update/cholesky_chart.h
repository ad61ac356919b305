// The Cholesky chart of an unstructured (US) matrix: what a Newton step in
// the elements of its lower Cholesky factor L (G = L L') needs, and the map
// back. Every L gives a positive semi-definite G, so the chart has no cone
// to leave, and a maximum on the boundary (a singular G) is a smooth
// stationary point in L (a column of L going to 0).
//
// Matrices are packed lower triangles by rows (base/packed_index.h), G's
// elements g_ij and L's elements L_ak in the same order; np = d(d+1)/2.
// Full matrices of order np are row-major.
#pragma once

#include <vector>

namespace upd {

// L with G = L L' (packed); false, L unchanged, unless every pivot is
// positive.
bool chart_factor(const double* g, int d, double* L);

// G = L L' (packed).
void chart_product(const double* L, int d, double* g);

// J = dg/dL (np x np; row: element g_ij, column: element L_ak):
// dg_ij/dL_ak = [a == i] L_jk + [a == j] L_ik.
void chart_jacobian(const double* L, int d, double* J);

// The score's second-order term of the curvature in L (np x np): with s the
// scores of G's elements, the log-likelihood gains sum_ij s_ij (dL dL')_ij
// to second order, so minus its Hessian C has C_(a,k),(c,k) = -s_ac for
// a != c (s_ac the score of the lower element of the sorted indices),
// -2 s_aa on the diagonal, and 0 between elements of different columns.
void chart_curvature(const double* s, int d, double* C);

// C replaced by its positive semi-definite part, column block by column
// block (the blocks of C are its only nonzero parts): the part of the
// second-order term that adds curvature is kept, the part that would make
// the model's curvature indefinite dropped. False when an eigen-solve fails
// (C unchanged).
bool chart_convex_part(int d, double* C);

// The least eigenvalue, relative to 1, of the correlation form
// D^-1/2 G D^-1/2 of the packed G; NaN when a variance is not positive or
// the eigen-solve fails.
double correlation_least(const double* g, int d);

// The inverse of the full matrix A (order k, row-major) by elimination with
// partial pivoting; false when a pivot vanishes.
bool dense_inverse(const double* A, int k, double* Ainv);

// The floor of a mapped-back G: where the least eigenvalue of its
// correlation form lies below the least floor f that the fit can work at,
// that eigenvalue (every one below f) is raised to f, the eigenvectors and
// the variances' scale kept. The scores at G are formed through G^-1, and
// their rounding grows as epsilon over the square of that eigenvalue: f
// starts at kChartFloorStart = sqrt(8 epsilon), where that ratio is 1/8
// (below it the steps follow rounding), and doubles until the formation of
// G's inverse (the definiteness test and the inverse's factor) takes the
// raised matrix. Returns the floor applied (0 when G was left as it is), or
// -1 when no floor up to 1e-3 is accepted (G unchanged).
constexpr double kChartFloorStart = 4.2146848510894035e-08;  // sqrt(8) 2^-26
double chart_floor(double* g, int d);

// One US matrix taken in its chart within a solve over R rows: its np
// parameters are rows row .. row + np - 1 (counted from 0), L its factor
// at the call's point (packed, order d).
struct ChartBlock {
  int row = 0;
  int d = 0;
  std::vector<double> L{};
};

// The AI model of the log-likelihood in the chart's coordinates: the rows
// of the charted matrices in L, the others as they are. With T the
// Jacobian of the map (J on each block, 1 elsewhere): scores T's, and
// curvature T'AT + C (C the score's second-order term of each block);
// where that is not positive definite, C's convex part (convex true).
// x = A_chart^-1 s_chart, the Newton step, decrement s_chart'x / 2 the
// gain of that step on the model, and inverse = T A_chart^-1 T', the model's
// inverse in G's elements, so that standard errors stay in the parameters'
// own units. All R x R matrices are full and row-major. False when neither
// curvature is positive definite (nothing is set then).
struct ChartModel {
  std::vector<double> T{}, A{}, s{}, x{}, inverse{};
  double decrement = 0.0;
  bool convex = false;
};
bool chart_model(int R, const double* A, const double* s, const std::vector<ChartBlock>& blocks, ChartModel& out);

// The longest step one chart step may take any column of L, as a share of
// that column's length: each column keeps at least a tenth of its length,
// so a column that the maximum sends to 0 (a singular G) shrinks
// geometrically, a factor 10 per step at the most, and the model's step is
// never taken past the chart's origin of that column. The same bound holds
// a column's growth to less than twice its length, a trust bound on a
// model formed at the short column.
constexpr double kChartColumnShare = 0.9;

// The largest t in (0, 1] with every column's step t dL no longer than
// kChartColumnShare times that column's length in L (both packed, order
// d), so that every column of L + t dL keeps at least 1 - kChartColumnShare
// of it.
double chart_column_share(const double* L, const double* dL, int d);

}  // namespace upd
