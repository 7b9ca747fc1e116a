// SPDX-License-Identifier: MIT
#include "file_offset.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace {

TEST(FileOffset, TheLargestOffsetGoesToTheSystemAndOnlyLargerOnesAreRefused) {
  off_t out = 0;
  EXPECT_EQ(to_file_offset(INT64_MAX, &out), 0);
  EXPECT_EQ(out, INT64_MAX);
  for (uint64_t past : {uint64_t{INT64_MAX} + 1, uint64_t{UINT64_MAX}}) {
    errno = 0;
    EXPECT_EQ(to_file_offset(past, &out), -1);
    EXPECT_EQ(errno, EINVAL);
  }

  // A pipe cannot seek at all: the system's ESPIPE shows that the seek was
  // asked of it, the EINVAL that it was refused before.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  errno = 0;
  EXPECT_EQ(seek_bytes(fds[0], INT64_MAX, SEEK_SET), -1);
  EXPECT_EQ(errno, ESPIPE);
  errno = 0;
  EXPECT_EQ(seek_bytes(fds[0], uint64_t{INT64_MAX} + 1, SEEK_SET), -1);
  EXPECT_EQ(errno, EINVAL);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
