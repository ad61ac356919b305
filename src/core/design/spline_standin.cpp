// STAND-IN until the smoothing bases are built: forms no points and no
// columns (a column count of 0 means that no columns were formed).
// Routines: spline.
#include "core/design/spline.h"

void spline(double*, int&, int&, int&, velmor::Int32Slots, velmor::Int32Slots, double*, int&, double*, int&,
            int& ncz, int& npoints, int*, int*, int*, double*, double&, int&, int&, double&, int&, int&,
            const double*, const char*, int&, double*, int&, int) {
  ncz = 0;
  npoints = 0;
}
