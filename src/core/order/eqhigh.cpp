#include "core/order/eqhigh.h"

// Stand-ins until the ordering is built: no equation is eliminated last.
void counthigh(int*, const int*, const int*, const int*, const int*, const int*, const int*) {}
void sethigh(int*, int*, const int*, const int*, const int*, const int*, const int*, const int*) {}
