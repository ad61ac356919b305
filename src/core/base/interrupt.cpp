// User interrupts asked of the front through the print bridge.
// Routines: interrupt_reset, interrupt_seen, interrupt_ask.
#include "core/base/interrupt.h"

#include "core/base/bridge.h"

namespace velmor {

namespace {
bool seen = false;
}  // namespace

namespace detail {
std::int64_t interrupt_pending = 0;

// Asks the front unless it has already said so; after an interrupt every
// later poll asks again at once and keeps the answer.
bool interrupt_ask() {
  if (!seen) seen = rinterrupt_() != 0;
  interrupt_pending = seen ? kInterruptWork : 0;
  return seen;
}
}  // namespace detail

void interrupt_reset() {
  seen = false;
  detail::interrupt_pending = 0;
}

bool interrupt_seen() { return seen; }

}  // namespace velmor
