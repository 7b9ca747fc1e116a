// SPDX-License-Identifier: MIT
// Byte offsets, which the program holds as unsigned 64-bit values, handed to
// the system as off_t.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

// Built with _FILE_OFFSET_BITS=64: a 32-bit off_t would cut every offset
// past 2 GiB and write at the wrong place.
static_assert(sizeof(off_t) == 8, "off_t must be 64 bits wide");

// a + b, or the largest value where the sum would wrap: an offset past the
// end of every file, which the system refuses, where a wrapped one would
// name a real position near the start.
inline uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Rounds value up to a multiple of unit; where that multiple lies past the
// largest value, the largest value.
inline uint64_t round_up(uint64_t value, uint64_t unit) {
  uint64_t rest = value % unit;
  return rest == 0 ? value : value > UINT64_MAX - (unit - rest) ? UINT64_MAX : value + (unit - rest);
}

// The one conversion. A value past the largest off_t fails with EINVAL, the
// error the system gives for a position it cannot take. Returns 0, or -1
// with errno set.
inline int to_file_offset(uint64_t value, off_t* out) {
  if (value > static_cast<uint64_t>(INT64_MAX)) {
    errno = EINVAL;
    return -1;
  }
  *out = static_cast<off_t>(value);
  return 0;
}

// lseek by an unsigned offset: the new position, or -1 with errno set.
inline off_t seek_bytes(int fd, uint64_t offset, int whence) {
  off_t position;
  if (to_file_offset(offset, &position) < 0) return -1;
  return lseek(fd, position, whence);
}
