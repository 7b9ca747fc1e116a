// SPDX-License-Identifier: MIT
#include "file_access.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int is_block_device(const char* path) {
  struct stat st;
  if (stat(path, &st) < 0) {
    std::printf("stat of `%s' failed: %s\n", path, std::strerror(errno));
    return -1;
  }
  return (st.st_mode & S_IFMT) == S_IFBLK ? 1 : 0;
}

int open_path(const char* path, int access, bool direct) {
  // Never O_CREAT or O_TRUNC: the target must exist and keeps its contents.
  return open(path, access | (direct ? O_DIRECT : 0));
}
