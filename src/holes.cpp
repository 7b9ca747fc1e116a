#include "holes.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

hole_map make_hole_map(int fd, bool direct) {
  hole_map map{};
  map.fd = fd;
  struct stat st;
  if (direct || fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) return map;
  map.enabled = true;
  map.size = static_cast<uint64_t>(st.st_size);
  return map;
}

namespace {

// Learns the extent that holds offset, which is below the file's size.
// Returns false when the file system cannot say.
bool learn_extent(hole_map* map, uint64_t offset) {
  map->fd_moved = true;
  off_t data = lseek(map->fd, static_cast<off_t>(offset), SEEK_DATA);
  if (data < 0) {
    if (errno != ENXIO) return false;
    // No data from offset on: the file ends in a hole.
    map->begin = offset;
    map->end = map->size;
    map->is_hole = true;
    return true;
  }
  if (static_cast<uint64_t>(data) > offset) {
    map->begin = offset;
    map->end = static_cast<uint64_t>(data);
    map->is_hole = true;
    return true;
  }
  off_t hole = lseek(map->fd, static_cast<off_t>(offset), SEEK_HOLE);
  if (hole < 0) return false;
  map->begin = offset;
  map->end = static_cast<uint64_t>(hole);
  map->is_hole = false;
  return true;
}

}  // namespace

bool block_in_hole(hole_map* map, uint64_t offset, uint64_t length) {
  if (!map->enabled || offset >= map->size || length >= map->size - offset) return false;
  if (offset < map->begin || offset >= map->end) {
    if (!learn_extent(map, offset)) {
      map->enabled = false;
      return false;
    }
  }
  return map->is_hole && offset + length <= map->end;
}
