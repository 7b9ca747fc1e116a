// SPDX-License-Identifier: MIT
#include "standard_streams.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

int open_standard_descriptors() {
  const int modes[] = {O_RDONLY, O_WRONLY, O_WRONLY};
  // In ascending order every lower descriptor is open, so open takes the
  // lowest free one: the one that was closed.
  for (int fd = 0; fd < 3; fd++) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    int opened = open("/dev/null", modes[fd]);
    if (opened != fd) return -1;
  }
  return 0;
}

void ignore_broken_pipes() { std::signal(SIGPIPE, SIG_IGN); }

int flush_standard_output() {
  int flushed = std::fflush(stdout);
  int flush_errno = errno;
  if (flushed == 0 && !std::ferror(stdout)) return 0;
  // A write that failed earlier drops its buffer; when nothing was left to
  // flush, the stream keeps only the fact of an error, not its number.
  std::fprintf(stderr, "standard output: %s\n", std::strerror(flushed != 0 ? flush_errno : EIO));
  return -1;
}
