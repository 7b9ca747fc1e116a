// SPDX-License-Identifier: MIT
// Where a source file's holes lie, so that a block inside a hole can be
// taken as the zeros its read would return, without the read.
#pragma once

#include <cstdint>

// What SEEK_DATA has told of the source. Only SEEK_DATA is asked: it answers
// at once where there is data, while SEEK_HOLE may scan a whole data extent
// (tmpfs walks its pages) under the inode's lock. A hole is known to its end
// from one query; data is trusted for a window that doubles while the data
// goes on, so a long extent costs a few queries, not one per block.
struct hole_map {
  int fd;
  bool enabled;        // a regular file read through the page cache
  uint64_t size;       // the file's size when the map was made
  uint64_t hole_begin;  // the last hole found: [hole_begin, hole_end)
  uint64_t hole_end;
  uint64_t data_until;  // data is assumed from the last query up to here
  uint64_t window;      // how far the next data answer is trusted
};

// A map of the file open on fd. Direct reads and anything but a regular
// file get a disabled map, on which every block takes the read path.
hole_map make_hole_map(int fd, bool direct);

// True when the length bytes at offset lie wholly inside a hole, which may
// end at the file's end: the block would read as zeros. A block that goes
// past the end takes the read path, which sees a short read or the end of
// data.
// When the file system cannot answer, the map turns itself off. A query
// moves fd's file position: *moved is then set to true.
bool block_in_hole(hole_map* map, uint64_t offset, uint64_t length, bool* moved);
