// Console output: the print bridge of the core (vprt_, fmessage_, and the
// user-interrupt check rinterrupt_), clock texts, the processor-time counter
// and the formats of the iteration line.
// Routines: vprt_, fmessage_, rinterrupt_, xtime, stime, etime, xfmt, format.
#include "front/printing.h"

#define R_NO_REMAP
#include <R_ext/Print.h>
#include <Rinternals.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <ctime>

extern "C" void vprt_(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  Rvprintf(format, ap);
  va_end(ap);
}

extern "C" void fmessage_(const char* text, int /*len*/) {
  Rprintf("%s %s\n", text, velmor::xtime().c_str());
}

namespace {
void check_interrupt(void*) { R_CheckUserInterrupt(); }
}  // namespace

// R's interrupt jumps to the top level; R_ToplevelExec stops that jump here
// and returns FALSE, so the interrupt comes back as a value, never as a jump
// across the caller's frames.
extern "C" int rinterrupt_(void) { return R_ToplevelExec(check_interrupt, nullptr) ? 0 : 1; }

namespace velmor {

namespace {
std::clock_t etime_mark = 0;

std::tm local_now() {
  const std::time_t now = std::time(nullptr);
  std::tm out{};
  localtime_r(&now, &out);
  return out;
}
}  // namespace

std::string xtime() {
  const std::tm t = local_now();
  char buf[16];
  std::snprintf(buf, sizeof buf, "%2.2d:%2.2d:%2.2d", t.tm_hour, t.tm_min, t.tm_sec);
  return buf;
}

std::string stime() {
  const std::time_t now = std::time(nullptr);
  char buf[64];
  return ctime_r(&now, buf) ? std::string(buf) : std::string("\n");
}

double etime(int reset) {
  const std::clock_t ticks = std::clock();
  double out = 0.0;
  if (reset == 0) out = static_cast<double>(ticks - etime_mark) / CLOCKS_PER_SEC;
  etime_mark = ticks;
  return out;
}

std::string xfmt(double x) {
  const double a = std::fabs(x);
  if (!(a < 1000000.0) || a < 0.001) return "%13.6g";
  char buf[16];
  if (std::fabs(1.0 - a) < 1e-5) {
    std::snprintf(buf, sizeof buf, "%%13.%df", 1);
    return buf;
  }
  static const double thresholds[] = {100000, 10000, 100, 10, 1, 0.1, 0.01, 0.001};
  for (int d = 1; d <= 8; ++d) {
    if (a > thresholds[d - 1]) {
      std::snprintf(buf, sizeof buf, "%%13.%df", d);
      return buf;
    }
  }
  return "%13.6g";
}

std::string format(double loglik, double sigma2) {
  return "%2d " + xfmt(loglik) + " " + xfmt(sigma2) + " %6d %s %6.1f";
}

}  // namespace velmor
