// SPDX-License-Identifier: MIT
#include "stream_source.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "command_line.hpp"
#include "file_access.hpp"
#include "setup.hpp"

// Ties the source's descriptor to the ring that reads from it: a failed open leaves no descriptor
// for the caller to close, and a successful one is ended once, by either function below.
int open_stream_source(stream_source* stream, const copy_settings& settings, const copy_plan& plan,
                       const char* open_failure, int held) {
  stream->fd = open_path(settings.source, O_RDONLY, false);
  if (stream->fd < 0) {
    std::printf("%s `%s': %s\n", open_failure, settings.source, std::strerror(errno));
    return -1;
  }
  const stream_ring_settings ring = {settings.workers, settings.skip, plan.copy_size, plan.image_known, held};
  if (open_stream_ring(&stream->ring, stream->fd, ring) < 0) {
    std::printf("Error: cannot set up the stream's reader: %s\n", std::strerror(errno));
    close(stream->fd);
    return -1;
  }
  return 0;
}

void close_stream_source(stream_source* stream) {
  // The ring goes first, since its reader works on this descriptor.
  close_stream_ring(&stream->ring);
  close(stream->fd);
}

int end_stream_source(stream_source* stream, bool ask) {
  int more = ask ? stream_goes_on(&stream->ring) : 0;
  // Closing may change errno, which the caller reads when more is -1.
  int error = errno;
  close_stream_source(stream);
  errno = error;
  return more;
}
