// SPDX-License-Identifier: MIT
// A stream as a decoder writes it: a pipe that a feeder process fills in
// pieces of chosen sizes, for tests of a source that cannot seek.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

// The name the interposer knows a pipe by.
inline std::string pipe_name_of(int fd) {
  struct stat st;
  fstat(fd, &st);
  return "pipe:[" + std::to_string(st.st_ino) + "]";
}

// A pipe that a feeder process fills with the stream's bytes in pieces of
// the given sizes, in turn, and then closes. The program under test
// inherits the read end and names it /proc/self/fd/N.
struct fed_stream {
  int read_fd = -1;
  pid_t feeder = -1;
  std::string path;
  fed_stream(const std::string& bytes, const std::vector<size_t>& pieces) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) < 0) return;
    fcntl(fds[0], F_SETFD, 0);
    feeder = fork();
    if (feeder == 0) {
      // A program that stops reading ends the feeder's writes, not the feeder.
      signal(SIGPIPE, SIG_IGN);
      close(fds[0]);
      size_t at = 0;
      for (size_t i = 0; at < bytes.size(); i++) {
        size_t n = std::min(pieces[i % pieces.size()], bytes.size() - at);
        ssize_t w = write(fds[1], bytes.data() + at, n);
        if (w <= 0) break;
        at += static_cast<size_t>(w);
      }
      _exit(0);
    }
    close(fds[1]);
    read_fd = fds[0];
    path = "/proc/self/fd/" + std::to_string(read_fd);
  }
  std::string pipe_name() const { return pipe_name_of(read_fd); }
  ~fed_stream() {
    if (read_fd >= 0) close(read_fd);
    if (feeder > 0) waitpid(feeder, nullptr, 0);
  }
  fed_stream(const fed_stream&) = delete;
  fed_stream& operator=(const fed_stream&) = delete;
};
