// Zeroed arrays: zero until written, and backing memory ahead of use keeps
// their values.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstddef>

#include "core/base/zeroed_array.h"

namespace {

// A mapped array (several megabytes) and a small one: written in part,
// backed over ranges that start and end inside pages, beyond the end and
// empty, then every element is what was written or zero.
TEST(ZeroedArray, PopulateKeepsValues) {
  for (std::size_t n : {std::size_t(3) << 19, std::size_t(1000)}) {
    SCOPED_TRACE(n);
    velmor::ZeroedArray<double> a(n);
    for (std::size_t k = 0; k < n; k += 7) a[k] = double(k) + 0.5;
    a.populate(5, 333);
    a.populate(n / 3 + 1, n / 2 + 17);
    a.populate(n - 3, n + 4096);
    a.populate(9, 9);
    a.populate(n / 2, 10);
    a.populate(n);
    std::size_t bad = 0;
    for (std::size_t k = 0; k < n; ++k) bad += a[k] != (k % 7 == 0 ? double(k) + 0.5 : 0.0);
    EXPECT_EQ(bad, 0u);
  }
  velmor::ZeroedArray<std::int32_t> empty;
  empty.populate(10);
  EXPECT_TRUE(empty.empty());
}

}  // namespace
