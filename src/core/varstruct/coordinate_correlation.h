// Correlation models on coordinates (model code 6) of the formation step.
//
// The points come from a coordinate list, a known structure of the record:
//   real store:    the coordinates, d per point, point after point (only the
//                  first two are used);
//   integer store: from its start b: the sub-code c, d, a packed-size cache,
//                  the number of blocks nb, then (block number, first point
//                  of the point's block) per point; from its fifth word,
//                  (block size, packed offset of the block's triangle) per
//                  block. The points of a block are consecutive; the matrix
//                  is block diagonal and each block is formed by itself.
// The sub-code selects the model:
//   4 spherical, 5 circular, 6 linear with a rate, 7 linear with a range:
//          parameter 1 the range (the rate for 6), 2 (optional) the scale s
//          of the off-diagonal part;
//   9      Matern (phi, nu, delta, alpha, lambda; absent ones 0.5, 1, 0, 2);
//   other |c| <= 10: exponential rho^D in one of several metrics of the
//          coordinate differences (one parameter, or one per direction);
//          a rho outside [1e-7, 0.999] is set to the nearer bound and held
//          there (constraint code 7, kept when fixed), with a warning;
//   |c| >= 11: power exponential, distance to the power |c|/100.
// The forms, all packed (request code 9), blocks one after the other: C and
// dC/dtheta_k above, C^-1 and C^-1 (dC/dtheta_k) C^-1 below them.
#pragma once

#include "core/varstruct/family_record.h"

// The coordinate list as the formation step found it.
struct CoordinateList {
  const double* coords;  // d values per point
  const int* header;     // sub-code, d, packed-size cache, nb, point table
  const int* blocks;     // (size, packed offset) per block
  int points;            // the entry's row count
};

// Forms the coordinate correlation of the record (f.w points, f.c
// correlation parameters). lower is the lower-bound vector from the record's
// first parameter (written for a finite range). singular returns the number
// of singular pivots of the inversion (the caller then tries another list).
// Returns 0, or 1 after setting ifault: 6 no room; 1006 a list that does not
// fit the structure, a parameter out of its domain; 1010 or -1010 from the
// Matern correlation.
int q7vvdg(FamilyRecord& f, const CoordinateList& list, double* lower, int& singular);
