// Where a source file's data lies, so that a block inside a hole can be
// taken as the zeros its read would return, without the read.
#pragma once

#include <cstdint>

// The extent of the source last learnt from SEEK_DATA and SEEK_HOLE: one
// query pair per extent, however many blocks it holds.
struct hole_map {
  int fd;
  bool enabled;      // a regular file read through the page cache
  uint64_t size;     // the file's size when the map was made
  uint64_t begin;    // the extent [begin, end) ...
  uint64_t end;
  bool is_hole;      // ... is a hole, or data
  bool fd_moved;     // a query moved fd's file position
};

// A map of the file open on fd. Direct reads and anything but a regular
// file get a disabled map, on which every block takes the read path.
hole_map make_hole_map(int fd, bool direct);

// True when the length bytes at offset lie wholly inside a hole and end
// before the file's end: the block would read as zeros. A block that reaches
// the end takes the read path, which sees a short read or the end of data.
// When the file system cannot answer, the map turns itself off.
bool block_in_hole(hole_map* map, uint64_t offset, uint64_t length);
