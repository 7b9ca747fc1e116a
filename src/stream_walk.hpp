// SPDX-License-Identifier: MIT
// A worker's walk through a stream's blocks, the same in every program:
// take the next block in stream order, treat it, give it back, count it.
// A failure stops the ring (the blocks in other workers' hands finish, no
// more are handed out), and its line is printed only where it is the first
// in stream order. Each program brings its own calls: what it does with a
// block, and how it words the failures the ring hands out.
#pragma once

#include <cstdint>

#include "stream_ring.hpp"

struct progress_counter;

// What one kind of worker does in the walk; worker is the walk's.
struct stream_walk_calls {
  // Treats the block. Returns 0, or -1 with the failure's line in the
  // walk's failure text; an empty text: the worker has printed why.
  int (*treat)(void* worker, const stream_block& block);
  // Words in the failure text a failure the ring hands out in place of a
  // block: take is stream_read_failed (the read's errno in block.error)
  // or stream_ended_early, at the stream position block.position.
  void (*word_failure)(void* worker, stream_take take, const stream_block& block);
  // After a block was treated and given back, with the worker's bytes so
  // far: its per-block text, where it has one; may be null.
  void (*treated)(void* worker, const stream_block& block, uint64_t done);
  // A worker whose blocks are on their way several at once (a depth above
  // 1) calls these in place of treat: begin starts the block's treatment in
  // place (0 to depth - 1, the block's until it is settled) and keeps any
  // failure for settle; settle is asked of the worker's blocks oldest
  // first, and returns 1 once the block is done, 0 while it is still on
  // its way (only without wait), or -1 with the failure's line in the
  // failure text. Null for a depth of 1.
  void (*begin)(void* worker, const stream_block& block, unsigned place);
  int (*settle)(void* worker, const stream_block& block, unsigned place, bool wait);
};

struct stream_walk {
  stream_ring* ring;
  stream_walk_calls calls;
  void* worker;                // handed to each call
  const char* failure;         // where the calls leave the failure's line
  uint64_t* done;              // the bytes of the blocks this worker treated
  progress_counter* progress;  // where they are published after each block
  // The blocks in the worker's hands at once, 1 to max_stream_held: with
  // more than 1, each is told (given back, counted, its text printed) once
  // settled, in the order it was taken, and a worker that holds blocks
  // waits for its oldest to be settled rather than for the reader.
  unsigned depth;
};

// Takes blocks until the ring has no more. Returns 0, or -1 after a
// failure, whose line is printed where it is the first in stream order.
// Where a block held fails, the blocks the worker took after it are given
// up, as failed, untold: no block after a failure is told by its worker.
int walk_stream(const stream_walk& walk);
