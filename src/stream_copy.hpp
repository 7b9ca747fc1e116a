// SPDX-License-Identifier: MIT
// zerohop's copy of a stream (a source that cannot seek): one reader takes
// the stream in whole blocks into a ring, and every worker takes the next
// block in stream order and writes it at its own place in the target, so
// that as many writes wait on the target at once as there are workers.
#pragma once

#include <cstdint>

#include "stream_ring.hpp"

struct copy_settings;
struct copy_plan;

struct stream_copy {
  int fd;  // the source
  stream_ring ring;
  // No size was given: the stream's end is the image's end, and the
  // target's room from the seek is the most that is copied.
  bool to_its_end;
};

// Opens the source and starts the ring's reader on it, with the skip and
// the copy size as its limit. Returns 0, or -1 after a message.
int open_stream_copy(stream_copy* copy, const copy_settings& settings, const copy_plan& plan);

// The worker's thread body for a stream: arg is its copy_job, whose stream
// is the ring and whose target_offset the seek. It takes blocks until the
// ring has no more, writes each that is not all zero at the seek plus the
// block's offset in the image, and counts, prints and reports as the copy
// worker does. Returns 0 or -1 as the thread result.
void* copy_stream_worker(void* arg);

// The bytes the workers copied or skipped: what the total line's rate is of.
uint64_t stream_bytes_copied(stream_copy* copy);

// After the report, whose exit status is status: a stream copied to its end
// that reached the target's room is asked whether it goes on, and where it
// does, says so ("Short: ..."); then the ring and the source are closed.
// Returns the exit status.
int close_stream_copy(stream_copy* copy, const copy_plan& plan, int status);
