// SPDX-License-Identifier: MIT
#include "nbd_extents.hpp"

#include <libnbd.h>

#include <algorithm>
#include <cstring>

namespace {

// Takes the base:allocation extents of one answer into the map, from
// known_end on; a server may repeat a context or send others, which are
// ignored. Adjacent extents that both read as zero (a hole beside a zeroed
// cluster) make one run. A run that finds the map full ends what is known
// at its start.
int take_extents(void* user_data, const char* context, uint64_t offset, uint32_t* entries,
                 size_t count, int* /*error*/) {
  nbd_zero_map* map = static_cast<nbd_zero_map*>(user_data);
  if (std::strcmp(context, LIBNBD_CONTEXT_BASE_ALLOCATION) != 0 || offset != map->known_end) return 0;
  uint64_t at = offset;
  for (size_t i = 0; i + 1 < count; i += 2) {
    uint64_t end = at + entries[i];
    if ((entries[i + 1] & LIBNBD_STATE_ZERO) != 0 && end > at) {
      if (map->run_count > 0 && map->zero_runs[map->run_count - 1].end == at) {
        map->zero_runs[map->run_count - 1].end = end;
      } else if (map->run_count == nbd_zero_runs) {
        break;
      } else {
        map->zero_runs[map->run_count++] = {at, end};
      }
    }
    at = end;
  }
  map->known_end = at;
  return 0;
}

// Asks the server about the window from offset on. False when it fails.
bool query(nbd_zero_map* map, uint64_t offset) {
  map->known_begin = offset;
  map->known_end = offset;
  map->run_count = 0;
  nbd_extent_callback callback{take_extents, map, nullptr};
  return nbd_block_status(map->handle, std::min(nbd_status_window, map->end - offset), offset, callback, 0) >= 0;
}

// True when [offset, offset + length) lies inside one zero run of the map.
bool inside_zero_run(const nbd_zero_map* map, uint64_t offset, uint64_t length) {
  const nbd_zero_run* runs = map->zero_runs;
  const nbd_zero_run* after = std::upper_bound(runs, runs + map->run_count, offset,
                                               [](uint64_t at, const nbd_zero_run& run) { return at < run.begin; });
  if (after == runs) return false;
  const nbd_zero_run& run = *(after - 1);
  return offset < run.end && offset + length <= run.end;
}

}  // namespace

nbd_zero_map make_nbd_zero_map(nbd_handle* handle, bool offered, uint64_t end) {
  nbd_zero_map map{};
  map.handle = handle;
  map.enabled = offered;
  map.end = end;
  return map;
}

bool nbd_range_reads_zero(nbd_zero_map* map, uint64_t offset, uint64_t length) {
  if (!map->enabled || length == 0 || offset >= map->end || length > map->end - offset) return false;
  bool known = offset >= map->known_begin && offset + length <= map->known_end;
  if (!known) {
    if (!query(map, offset)) {
      map->enabled = false;
      return false;
    }
  }
  return inside_zero_run(map, offset, length);
}
