// SPDX-License-Identifier: MIT
#include "device_flush.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "console.hpp"

// Syncs a device through the caller's descriptor or, where fd is negative, through a read-only one
// that it opens and closes itself.
int flush_device_target(const char* path, int fd) {
  int own = fd < 0 ? open(path, O_RDONLY | O_CLOEXEC) : -1;
  int device = fd < 0 ? own : fd;
  int synced = -1;
  if (device >= 0) {
    do {
      synced = fdatasync(device);
    } while (synced < 0 && errno == EINTR);  // interrupted before it was done: again
  }
  // Kept before close can change errno; it also carries the reason of a failed open.
  int error = errno;
  if (own >= 0) close(own);
  if (synced < 0) {
    print_clean_row("Error: failed to flush target `%s': %s\n", path, std::strerror(error));
    return -1;
  }
  return 0;
}
