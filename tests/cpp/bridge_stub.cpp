/*
 * Implements the extern "C" call-backs over process-wide state: both print routines append to one
 * console string, and the records and interrupt count persist, so what one test leaves is seen by
 * the next until cleared or replaced.
 */
#include "bridge_stub.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "core/base/bridge.h"
#include "core/base/interrupt.h"

namespace testbridge {
std::string& console() {
  static std::string text;
  return text;
}
void clear_console() { console().clear(); }
std::vector<std::vector<double>>& records() {
  static std::vector<std::vector<double>> rows;
  return rows;
}
namespace {
long interrupt_at = 0, interrupt_count = 0;
}  // namespace
void interrupt_from_call(long n, bool ask_now) {
  interrupt_at = n;
  interrupt_count = 0;
  velmor::interrupt_reset();
  if (ask_now) velmor::detail::interrupt_pending = velmor::kInterruptWork;
}
long interrupt_calls() { return interrupt_count; }
}  // namespace testbridge

extern "C" int rinterrupt_(void) {
  ++testbridge::interrupt_count;
  // With interrupt_at 3, calls one and two return 0 and later ones return 1.
  return testbridge::interrupt_at > 0 && testbridge::interrupt_count >= testbridge::interrupt_at ? 1 : 0;
}

extern "C" void vprt_(const char* format, ...) {
  char buf[4096];
  va_list ap;
  va_start(ap, format);
  // Text past 4095 characters is cut off.
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  testbridge::console() += buf;
}

extern "C" void fmessage_(const char* text, int /*len*/) {
  testbridge::console() += text;
  testbridge::console() += " 00:00:00\n";
}

extern "C" void rstore_(double*, int*, double* dest, int* k) {
  const auto& rows = testbridge::records();
  // The sign of k is ignored: -3 serves rows[2], while 0 gives r = -1 and leaves dest untouched.
  const long r = std::labs(static_cast<long>(*k)) - 1;
  if (r < 0 || r >= static_cast<long>(rows.size())) return;
  for (double v : rows[static_cast<size_t>(r)]) *dest++ = v;
}
