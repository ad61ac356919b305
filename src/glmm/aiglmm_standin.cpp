// STAND-IN until the GLM step is built: leaves the design store as it is
// and reports no message.
// Routines: aiglmm.
#include "glmm/aiglmm.h"

void aiglmm(double*, velmor::Int32Slots, double*, int&, int&, int&, int&, int*, int&, int&, int&, int&, int&,
            double*, velmor::Int32Slots, velmor::Int32Slots, velmor::Int32Slots, double*, double*, int&, double*,
            int&, int&, int&, int&, int&, int*, double&, double&, double*, double&, int&, double*, int*, int*,
            int&, int&, int& nmsg) {
  nmsg = 0;
}
