// SPDX-License-Identifier: MIT
// The pair reader: the source and the target of one worker's range read
// side by side, block by block, with the two reads of a block in flight
// together (read_ahead.hpp), holes taken as zeros unread, and a direct
// side read in whole logical blocks. zerohop-verify compares the two
// blocks, zerohop-mend makes the target's equal to the source's.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "console.hpp"
#include "hole_map.hpp"
#include "pair_export.hpp"
#include "read_ahead.hpp"
#include "stream_ring.hpp"

// Where a worker's failure line goes. A worker on a stream holds it: only
// the line of the first failure in stream order is printed, and which one
// that is shows only once the blocks before it are done. Any other worker
// prints it at once.
struct failure_line {
  bool held;
  char text[failure_text_bytes];
};

// Formats the line into line->text, and prints it unless it is held.
__attribute__((format(printf, 2, 3))) void say_failure(failure_line* line, const char* format, ...);

// One of the two paths as a worker reads it.
struct pair_side {
  const char* what;  // "source" or "target"
  const char* path;
  int fd;
  bool direct;       // reads must start, end and land on logical blocks
  size_t logical;  // the device's logical block size, for direct reads; 1 otherwise
  hole_map holes;
  // One buffer, or two that take turns: the next block lands in one while
  // the last block is used in the other.
  unsigned char* buffers[2];
  int buffer_count;
  int current;  // the buffer of the last read
  // The last direct read: where it ended in the file, and its length in its
  // buffer. Its last logical block may hold the start of the next block.
  uint64_t read_end;
  size_t read_length;
  bool exported;  // an NBD export, named by its URI, reached through remote
  pair_export remote;
};

struct pair_reader {
  pair_side source;
  pair_side target;
  void* mapping;  // the buffers of both sides
  size_t mapping_size;
  // A direct target that is written (mend's): where a block's bytes are
  // merged into the logical blocks around them and written from, apart
  // from the buffers that reads fill, which the read-ahead's helper may be
  // reading from meanwhile. nullptr for any other target.
  unsigned char* merge_buffer;
  read_ahead reader;  // the target's reads
  // The range being read, and where it stands.
  uint64_t source_offset, target_offset, length;
  uint64_t at;           // the next block's offset in the range
  bool next_in_hole;     // the target's part of the next block lies in a hole
  bool use_read_ahead;   // the paths ask for the read-ahead's helper
  failure_line failure;  // the worker's failure line, from any of its steps
};

// How a worker opens its two paths.
struct pair_paths {
  const char* source_path;
  const char* target_path;
  bool source_direct;
  bool target_direct;
  size_t source_logical;  // as the setup probed them
  size_t target_logical;
  // The source is a stream, which one reader takes into a ring for all
  // workers: the worker opens the target only, with one buffer, and holds
  // its failure lines.
  bool source_stream;
  int target_access;  // O_RDONLY to compare, O_RDWR to mend
  // The target's reads go to the read-ahead's helper thread. Where a side
  // is a device read directly, its reads wait for the device, and the
  // helper overlaps the two waits; between two files a read is the kernel
  // copying from the page cache, with read-ahead of its own, and a second
  // thread costs more than it wins.
  bool read_ahead;
  // NBD exports, named by their URIs: the worker connects to each itself.
  bool source_nbd = false;
  bool target_nbd = false;
};

// Opens both paths (the target only, for a stream) and maps the buffers,
// with the merge buffer where the target is direct and opened to be written.
// Returns 0, or -1 after a message; close_pair_reader releases what was
// opened either way.
int open_pair_reader(pair_reader* pair, const pair_paths& paths);
// Returns 0, or -1 after "Error: failed to flush target ..." where an
// export that was written could not be flushed.
int close_pair_reader(pair_reader* pair);

// The range to read: length bytes from source_offset and target_offset.
// The read-ahead's helper starts here, where the paths ask for it.
void begin_range(pair_reader* pair, uint64_t source_offset, uint64_t target_offset, uint64_t length);

// One block of both sides.
struct block_view {
  uint64_t at;                  // its offset in the range
  const unsigned char* source;  // nullptr: the block lies in a source hole and reads as zeros
  const unsigned char* target;  // nullptr: the same for the target
  size_t length;                // the block's bytes; 0 where the range has ended
  // Where the target's bytes were read into: the enclosing logical blocks
  // of a direct target, from target_begin on, target_bytes of them.
  unsigned char* target_buffer;
  uint64_t target_begin;
  size_t target_bytes;
};

// The next block of the range: its bytes on both sides, read or taken as
// zeros where they lie in a hole. Returns 0, or -1 after a message naming
// the side, the path and the byte; where both reads fail, the source's.
int next_pair_block(pair_reader* pair, block_view* view);

// A stream's block from the ring with the target's bytes for it, read at
// target_offset plus the block's offset in the image by the worker itself:
// as many target reads wait on the device at once as there are workers.
// Returns 0, or -1 after a (held) line naming the target and the byte.
int stream_pair_block(pair_reader* pair, uint64_t target_offset, const stream_block& block, block_view* view);
