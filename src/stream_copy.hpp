// SPDX-License-Identifier: MIT
// zerohop's copy of a stream (a source that cannot seek): one reader takes
// the stream in whole blocks into a ring, and every worker takes the next
// block in stream order and writes it at its own place in the target, so
// that as many writes wait on the target at once as there are workers.
#pragma once

#include <cstdint>

#include "stream_source.hpp"

struct copy_plan;

// The worker's thread body for a stream: arg is its copy_job, whose stream
// is the ring and whose target_offset the seek. It takes blocks until the
// ring has no more, writes each that is not all zero at the seek plus the
// block's offset in the image, and counts, prints and reports as the copy
// worker does. Returns 0 or -1 as the thread result.
void* copy_stream_worker(void* arg);

// After the report, whose exit status is status: a stream copied to its end
// that reached the target's room is asked whether it goes on, and where it
// does, says so ("Short: ..."); then the ring and the source are closed.
// Returns the exit status.
int close_stream_copy(stream_source* stream, const copy_plan& plan, int status);
