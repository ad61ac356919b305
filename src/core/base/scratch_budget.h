// The budget of large optional scratch: whether a routine that has a smaller
// path may ask for a large array. The system maps a request that it cannot
// back (its pages are taken only when first written), and writing them may
// then end the process; such a routine asks here first and takes the smaller
// path when refused.
#pragma once

#include <cstddef>

namespace velmor {

// Whether bytes more may be asked for: within half the memory the system
// reports available (less the reservations below), and within the test
// limit when one is set. Counts the refusals.
bool scratch_fits(double bytes);

// The memory the system reports available to this process, in bytes: the
// available memory, within the control group's limit where one is set.
double available_bytes();

// Test hook: the most bytes (with the reservations) that scratch_fits grants,
// 0 for no limit beyond the system's. Returns the previous limit.
std::size_t set_scratch_limit(std::size_t bytes);

// Requests refused so far in this process.
long scratch_refusals();

// Sets the limit while it lives; then puts the previous one back.
class ScratchLimit {
 public:
  explicit ScratchLimit(std::size_t bytes) : before_(set_scratch_limit(bytes)) {}
  ~ScratchLimit() { set_scratch_limit(before_); }
  ScratchLimit(const ScratchLimit&) = delete;
  ScratchLimit& operator=(const ScratchLimit&) = delete;

 private:
  std::size_t before_;
};

// Memory a caller has mapped, or is about to use, beside the scratch, that
// the system does not count yet (pages not written so far): counted against
// the budget while it lives.
class ScratchReserve {
 public:
  explicit ScratchReserve(double bytes);
  ~ScratchReserve();
  ScratchReserve(const ScratchReserve&) = delete;
  ScratchReserve& operator=(const ScratchReserve&) = delete;

 private:
  double bytes_;
};

}  // namespace velmor
