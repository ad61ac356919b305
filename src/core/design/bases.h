// Smoothing bases besides the cubic spline: orthonormal polynomial columns
// over a set of distinct points, and a three-level grid of bisquare basis
// functions over two coordinates. Arrays are passed at their first element
// and counted from one in the descriptions.
#pragma once

#include <cstdint>

// Orthonormal polynomial column of degree k over the n points x, one degree
// per call (0, then 1, 2, ...) by the three-term recurrence. q holds the
// column of degree k - 1 on entry and the normalized column of degree k on
// return; u receives the column before normalization; w (n + 2 reals, kept
// by the caller between the degrees) holds the previous column, the degree
// last formed and the mean of the points. fault: 0 after degree 0; 1 degree
// out of sequence; 2 two equal points; 3 no points or a column of (near)
// zero length; unchanged by a successful call for k >= 1.
void gorpol(const int& k, const double* x, double* q, double* w, const int& n, double* u, int& fault);

// The bisquare grid, kept between calls and written only by bisquare.
struct Bisqucom {
  double spacing = 0.0;
  double x0 = 0.0;
  double y0 = 0.0;
  double last_d2 = 0.0;  // last squared distance bisqubasisfun computed
  double r1 = 0.0;       // (1.5 s)^2
  double r2 = 0.0;       // (4.5 s)^2
  double r3 = 0.0;       // (13.5 s)^2
  std::int32_t nx = 0;
  std::int32_t ny = 0;
  std::int32_t xphase = 0;
  std::int32_t yphase = 0;
  std::int32_t base2 = 0;  // basis functions before the level 2 block
  std::int32_t base3 = 0;  // basis functions before the level 3 block
  std::int32_t total = 0;
};
Bisqucom& bisqucom();

// Lays out the grid for the term descriptor (element 2 the number of grid
// divisions, element 3 the first coordinate's column counted from 0,
// element 4 the second's counted from 1) from the column summaries (minimum,
// mean, maximum and one further value per data column); count := the total
// number of basis functions. Prints the grid summary on output channel 11.
void bisquare(int& count, const int* descriptor, const double* summaries);

// Values of all basis functions of the grid at the point (x, y): total
// values, zero outside the radius of each function; nothing is written when
// no grid has been laid out.
void bisqubasisfun(const double& x, const double& y, double* values);
