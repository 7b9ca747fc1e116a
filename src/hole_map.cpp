// SPDX-License-Identifier: MIT
#include "hole_map.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "file_offset.hpp"
#include "copy_limits.hpp"

namespace {

// The most data trusted from one answer: past it the next hole is looked
// for again, so at most this much of a hole after long data is read.
const uint64_t max_window = 32 * block_size;

}  // namespace

hole_map make_hole_map(int fd, bool direct) {
  hole_map map{};
  map.fd = fd;
  map.window = block_size;
  struct stat st;
  if (direct || fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) return map;
  map.enabled = true;
  map.size = static_cast<uint64_t>(st.st_size);
  return map;
}

bool block_in_hole(hole_map* map, uint64_t offset, uint64_t length, bool* moved) {
  if (!map->enabled || offset >= map->size || length > map->size - offset) return false;
  if (offset >= map->hole_begin && offset < map->hole_end) return offset + length <= map->hole_end;
  if (offset < map->data_until) return false;

  *moved = true;
  off_t data = seek_bytes(map->fd, offset, SEEK_DATA);
  uint64_t next_data;
  if (data >= 0) {
    next_data = static_cast<uint64_t>(data);
  } else if (errno == ENXIO) {
    next_data = map->size;  // no data from offset on: the file ends in a hole
  } else {
    map->enabled = false;  // the file system cannot say
    return false;
  }
  if (next_data > offset) {
    map->hole_begin = offset;
    map->hole_end = next_data;
    map->window = block_size;
    return offset + length <= next_data;
  }
  map->data_until = offset + map->window;
  if (map->window < max_window) map->window *= 2;
  return false;
}
