// STAND-IN until the iteration routine is built: reports success and
// computes nothing, so that a fit runs through the driver's loop to the end
// without converging.
#include "core/iterate/q7vitr.h"

void q7vitr(int&, int&, int&, double*, velmor::Int32Slots, velmor::Int32Slots, int*, int&, int&, int&, int&,
            int&, int*, int&, double&, int&, int&, int*, double*, int*, int&, int*, int*, int&, int*, int&,
            long long*, long long*, int&, double*, double*, int*, int*, double&, double&, double*,
            double*, double*, double&, int&, double*, int&, int*, int&, double*, int*, double*, int&, int&,
            std::int64_t&, double*, velmor::Int32Slots, double*, double*, double*, int&, int*, double*, int&,
            int&, int& ifault, double&) {
  ifault = 0;
}
