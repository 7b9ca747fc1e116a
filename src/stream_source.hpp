// SPDX-License-Identifier: MIT
// A stream source, opened once for all workers, and the ring its one
// reader takes it into (stream_ring.hpp): opened before the workers start,
// asked whether it goes on and closed after they are joined.
#pragma once

#include "stream_ring.hpp"

struct copy_settings;
struct copy_plan;

struct stream_source {
  int fd;
  stream_ring ring;
};

// Opens the source and starts the ring's reader on it: the skip is read
// and dropped, then the copy size at most is taken. A size given is the
// image, which the stream must not end before; without one the stream's
// end is the image's. Each worker holds up to held blocks at once (the
// ring's held). Returns 0, or -1 after "<open_failure> `<source>':
// <error>" or "Error: cannot set up the stream's reader: <error>".
int open_stream_source(stream_source* stream, const copy_settings& settings, const copy_plan& plan,
                       const char* open_failure, int held);

// Closes the ring, then the source.
void close_stream_source(stream_source* stream);

// Once the workers are joined: where ask (a stream without a size that
// they took to the room without a failure), whether it goes on past the
// room (stream_goes_on); then closes it. Returns 1 or 0, or -1 with errno
// set where the read failed.
int end_stream_source(stream_source* stream, bool ask);
