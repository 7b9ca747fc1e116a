// SPDX-License-Identifier: MIT
#include "target_flush.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "console.hpp"
#include "file_access.hpp"

// Flushes through a read-only descriptor of its own, which fsync accepts, and closes it on either
// outcome.
int flush_target(const char* path) {
  int fd = open_path(path, O_RDONLY, false);
  // Stays -1 where the open fails, so one branch reports both failures from errno.
  int synced = -1;
  if (fd >= 0) {
    do {
      synced = fsync(fd);
    } while (synced < 0 && errno == EINTR);  // interrupted before it was done: again
  }
  if (synced < 0) {
    print_clean_row("Error: failed to flush target `%s': %s\n", path, std::strerror(errno));
    if (fd >= 0) close(fd);
    return -1;
  }
  close(fd);
  return 0;
}
