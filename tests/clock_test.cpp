// SPDX-License-Identifier: MIT
#include "clock.hpp"

#include <gtest/gtest.h>

namespace {

TEST(TsDiff, BorrowsAcrossTheSecond) {
  timespec later{5, 100000000};
  timespec earlier{3, 900000000};
  // The nanosecond parts differ by -800000000, which brings the 2 whole seconds down to 1.2.
  EXPECT_DOUBLE_EQ(ts_diff(later, earlier), 1.2);
  EXPECT_DOUBLE_EQ(ts_diff(earlier, earlier), 0.0);
}

}  // namespace
