// STAND-IN until the prediction design is built: forms no predicted values
// and reports success.
// Routines: q7vprdw.
#include "predict/q7vprdw.h"

void q7vprdw(velmor::Int32Slots, double*, velmor::Int32Slots, int*, double*, double*, int&, double*, int*, int*,
             double*, int*, double*, double*, int*, double*, int&, int&, double*, velmor::Int32Slots, int*, int&,
             double&, int&, int&, int&, int*, int&, int&, double*, int*, int&, int&, int&, int&, int&, int&, int&,
             int&, int*, int*, int*, int*, int*, int*, double*, int&, double*, double*, int&, int& npv,
             int*, int*, int&, const int*, double*, int&, int&, int& c20, const char*,
             int& nmsg, int*, int& ifault, int) {
  npv = 0;
  c20 = 0;
  nmsg = 0;
  ifault = 0;
}
