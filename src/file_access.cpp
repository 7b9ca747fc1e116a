// SPDX-License-Identifier: MIT
#include "file_access.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "console.hpp"

int is_block_device(const char* path) {
  struct stat st;
  if (stat(path, &st) < 0) {
    std::printf("stat of `%s' failed: %s\n", path, std::strerror(errno));
    return -1;
  }
  return (st.st_mode & S_IFMT) == S_IFBLK ? 1 : 0;
}

int flush_target(const char* path) {
  int fd = open_path(path, O_RDONLY, false);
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

int open_path(const char* path, int access, bool direct) {
  // Never O_CREAT or O_TRUNC: the target must exist and keeps its contents.
  return open(path, access | (direct ? O_DIRECT : 0));
}
