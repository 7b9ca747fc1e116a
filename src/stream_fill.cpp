// SPDX-License-Identifier: MIT
#include "stream_fill.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace {

// A reader blocked in read() could not be told to stop while the stream's
// writer is silent: it waits in poll for either. Returns false when it is
// to stop.
bool wait_readable(int fd, int stop_fd) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  for (;;) {
    int n = poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // Where poll itself fails the read decides, waiting if it must.
    if (n < 0) return true;
    return fds[1].revents == 0;
  }
}

}  // namespace

fill_result fill_block(int fd, int stop_fd, unsigned char* buffer, size_t want, size_t* got) {
  *got = 0;
  while (*got < want) {
    if (!wait_readable(fd, stop_fd)) return fill_stopped;
    ssize_t n = read(fd, buffer + *got, want - *got);
    // A stream that another program made non-blocking: poll waits for it.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return fill_failed;
    if (n == 0) break;
    *got += static_cast<size_t>(n);
  }
  return fill_done;
}

void stop_fills(int stop_fd) {
  uint64_t one = 1;
  // The counter only grows: a write that fails has found it readable already.
  ssize_t ignored = write(stop_fd, &one, sizeof one);
  (void)ignored;
}
