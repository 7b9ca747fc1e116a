// SPDX-License-Identifier: MIT
// The source and the target of one worker read side by side, block by
// block: zerohop-verify compares the two blocks, zerohop-mend makes the
// target's equal to the source's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "holes.hpp"

// One of the two paths as a worker reads it.
struct pair_side {
  const char* what;  // "source" or "target"
  const char* path;
  int fd;
  bool direct;       // reads must start, end and land on logical blocks
  bool stream;       // read in order, without offsets
  uint64_t logical;  // the device's logical block size, for direct reads
  hole_map holes;
  unsigned char* buffer;
  // The last direct read: where it ended in the file, and its length in the
  // buffer. Its last logical block may hold the start of the next block.
  uint64_t read_end;
  uint64_t read_length;
};

struct block_pair {
  pair_side source;
  pair_side target;
  void* mapping;  // both buffers
  size_t mapping_size;
};

// How a worker opens its two paths.
struct pair_paths {
  const char* source_path;
  const char* target_path;
  bool source_direct;
  bool target_direct;
  bool source_stream;
  int target_access;  // O_RDONLY to compare, O_RDWR to mend
};

// Opens both paths and maps the buffers. Returns 0, or -1 after a message;
// close_block_pair releases what was opened either way.
int open_block_pair(block_pair* pair, const pair_paths& paths);
void close_block_pair(block_pair* pair);

// One block of both sides.
struct block_view {
  const unsigned char* source;  // nullptr: the block lies in a source hole and reads as zeros
  const unsigned char* target;  // nullptr: the same for the target
  uint64_t length;              // the block's bytes: fewer where a stream that may end has ended
  // Where the target's bytes were read into: the enclosing logical blocks
  // of a direct target, from target_begin on, target_bytes of them.
  unsigned char* target_buffer;
  uint64_t target_begin;
  uint64_t target_bytes;
};

// Reads the length bytes at source_at and at target_at, or takes them as
// zeros where they lie in a hole. A source that may end (a stream without a
// size) can come short: view->length says how much came, 0 at its end.
// Returns 0, or -1 after a message naming the side, the path and the byte;
// where both reads fail, the source's.
int read_block_pair(block_pair* pair, uint64_t source_at, uint64_t target_at, uint64_t length, bool source_may_end,
                    block_view* view);

// Whether a stream still has bytes once the range is read: one more read
// tells. Returns 1 or 0, or -1 after a message.
int stream_goes_on(block_pair* pair);

// Rounds value up to a multiple of unit.
inline uint64_t round_up(uint64_t value, uint64_t unit) { return (value + unit - 1) / unit * unit; }
