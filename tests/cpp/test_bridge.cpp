#include <gtest/gtest.h>

#include "bridge_stub.h"
#include "core/bridge.h"

// The record call-back ignores the sign of the record number.
TEST(Bridge, RstoreIgnoresSign) {
  testbridge::records() = {{1, 2}, {3, 4}, {5, 6}};
  double a[2] = {0, 0}, b[2] = {0, 0};
  int k = 3, mk = -3;
  rstore_(nullptr, nullptr, a, &k);
  rstore_(nullptr, nullptr, b, &mk);
  EXPECT_EQ(a[0], 5);
  EXPECT_EQ(b[1], 6);
}
