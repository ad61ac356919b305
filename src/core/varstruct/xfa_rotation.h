// Rotation of extended factor-analytic loadings: the loading matrix L
// (p traits x k factors, by columns) is replaced by L V, V the unit
// eigenvectors of L'L ordered and signed to stay close to the present
// columns, so that the loading columns become orthogonal while L L' is
// unchanged.
#pragma once

#include <cstdint>

// Words of work area the rotation of k factors needs.
inline std::int64_t xfa_rotation_room(std::int64_t k) { return 2 * k * k + 5 * k + 1; }

//   psi    the p specific variances (read and changed in mode 2 only)
//   lambda the p x k loadings by columns, rotated in place
//   p, k   traits and factors
//   work   at least xfa_rotation_room(k) words
//   mode   2 first starts the last factor afresh from the specific
//          variances (k >= 2), any other value rotates only
// A failed eigen-decomposition leaves the loadings unchanged; a column that
// cannot be brought to a dominant diagonal stores "Failed to rotate XFA
// loadings" (an Error) and keeps its place and sign.
void q7vvxfar(double* psi, double* lambda, const int& p, const int& k, double* work, const int& mode);
