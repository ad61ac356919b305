// Minimum-degree orders for the nested dissection.
// Routines: library_minimum_degree, own_minimum_degree.

#include "core/order/minimum_degree.h"

#include <amd.h>

#include <algorithm>
#include <new>

#include "core/order/approximate_minimum_degree.h"

namespace eqorder {

static_assert(sizeof(int) == sizeof(std::int32_t), "AMD's int orders the 32-bit graph");

namespace {

// The graph and order of remember_minimum_degree, one per thread.
struct Remembered {
  std::vector<std::int32_t> xadj, adjncy, order;
};
thread_local Remembered remembered;

constexpr std::int32_t kSmallestRemembered = 2048;

// Whether (n, xadj, adjncy) is the remembered graph; forgets it either way,
// moving its order to `order` when it is.
bool take_remembered(std::int32_t n, const std::int32_t* xadj, const std::int32_t* adjncy,
                     std::vector<std::int32_t>& order) {
  Remembered r;
  std::swap(r, remembered);
  if (r.order.empty() || std::size_t(n) != r.order.size() || !std::equal(xadj, xadj + n + 1, r.xadj.begin()) ||
      !std::equal(adjncy, adjncy + xadj[n], r.adjncy.begin(), r.adjncy.end()))
    return false;
  order.swap(r.order);
  return true;
}

}  // namespace

void remember_minimum_degree(std::int32_t n, const std::int32_t* xadj, const std::int32_t* adjncy,
                             const std::vector<std::int32_t>& order) noexcept {
  remembered = Remembered{};
  if (n < kSmallestRemembered || order.size() != std::size_t(n)) return;
  try {
    Remembered r;
    r.xadj.assign(xadj, xadj + n + 1);
    r.adjncy.assign(adjncy, adjncy + xadj[n]);
    r.order = order;
    std::swap(r, remembered);
  } catch (const std::bad_alloc&) {
  }
}

void forget_minimum_degree() noexcept { remembered = Remembered{}; }

bool minimum_degree_remembered() { return !remembered.order.empty(); }

MinimumDegree library_minimum_degree(std::int32_t n, const std::int32_t* xadj, const std::int32_t* adjncy,
                                     std::vector<std::int32_t>& order) {
  if (n > 0 && take_remembered(n, xadj, adjncy, order)) return MinimumDegree::Done;
  order.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  if (n <= 0) return MinimumDegree::Done;
  double control[AMD_CONTROL];
  amd_defaults(control);
  // AMD reads the pattern as a matrix's columns; a symmetric one reads the
  // same by rows. An empty graph still needs a valid row-index pointer.
  static const int none = 0;
  const int rc = amd_order(n, xadj, xadj[n] > 0 ? adjncy : &none, order.data(), control, nullptr);
  switch (rc) {
    case AMD_OK:
    case AMD_OK_BUT_JUMBLED:
      return MinimumDegree::Done;
    case AMD_OUT_OF_MEMORY:
      return MinimumDegree::OutOfMemory;
    default:
      return MinimumDegree::BadInput;
  }
}

MinimumDegree own_minimum_degree(std::int32_t n, const std::int32_t* xadj, const std::int32_t* adjncy,
                                 std::vector<std::int32_t>& order) {
  try {
    approximate_minimum_degree(n, xadj, adjncy, order);
  } catch (const std::bad_alloc&) {
    return MinimumDegree::OutOfMemory;
  }
  return MinimumDegree::Done;
}

}  // namespace eqorder
