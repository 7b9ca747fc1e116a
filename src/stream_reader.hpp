// SPDX-License-Identifier: MIT
// The stream's one reader thread: it reads and drops the skip, then fills
// the ring's slots (stream_ring.hpp) in stream order, block k into the
// slot the ring hands it for k, until the limit, the stream's end, a read
// that fails, or a stop. It prints nothing: the ring tells the workers how
// it ended.
#pragma once

struct stream_ring;

// Raises a pipe's buffer to a block, and starts the reader on the ring
// that open_stream_ring has made, its handle in ring->reader. Returns 0,
// or the error number of the thread call.
int start_stream_reader(stream_ring* ring);
