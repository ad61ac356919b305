// Console output of the front end and the print bridge of the core: clock
// texts, the processor-time counter and the number formats of the iteration
// line.
#pragma once

#include <string>

#include "core/base/bridge.h"

namespace velmor {

// Time of day as "hh:mm:ss".
std::string xtime();
// Full date text of the current local time, ending in a newline.
std::string stime();
// Processor seconds since the previous call; reset non-zero returns 0. Both
// move the mark.
double etime(int reset);
// printf format of one value of the iteration line.
std::string xfmt(double x);
// printf format of a whole iteration line, built from its first values.
std::string format(double loglik, double sigma2);

}  // namespace velmor
