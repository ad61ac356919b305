// User interrupts of long work. The core asks the front through the print
// bridge (rinterrupt_) whether the user has asked to stop. Long loops weigh
// the work they have done and ask only when enough has piled up, so that the
// question costs nothing measurable in a hot loop. Once the front has
// reported an interrupt it stays reported until the next fit starts, so that
// every loop on the way out sees it at once; the loop that sees it sets the
// fault kInterruptedFault and returns through its usual fault path.
#pragma once

#include <cstdint>

#include "core/base/fault_codes.h"

namespace velmor {

// Fault code of a computation stopped by a user interrupt. The front does
// not report it through the fault texts: it asks interrupt_seen().
constexpr int kInterruptedFault = fault::kInterrupted;

// Work units (about one floating-point update each) between two questions.
constexpr std::int64_t kInterruptWork = std::int64_t(1) << 24;

// Forgets an earlier interrupt and the work counted so far; the front calls
// it at the start of every fit.
void interrupt_reset();
// True once the front has reported an interrupt in this fit.
bool interrupt_seen();

namespace detail {
extern std::int64_t interrupt_pending;
bool interrupt_ask();
}  // namespace detail

// Counts work units done since the last question and asks the front when
// they reach kInterruptWork. True when an interrupt has been reported.
inline bool interrupt_poll(std::int64_t work) {
  detail::interrupt_pending += work > 0 ? work : 1;
  return detail::interrupt_pending >= kInterruptWork && detail::interrupt_ask();
}

}  // namespace velmor
