// SPDX-License-Identifier: MIT
// A source that cannot seek (a pipe, a FIFO, a socket, a terminal) read in
// order by one reader thread into a ring of whole 1 MiB blocks, ahead of
// the workers, which take the blocks in stream order and put each at its
// own place: block k (counted from 0 after the skip) is the image's bytes
// from k * block_size on. Reading the stream thus never waits for the
// target, and as many blocks are in the workers' hands at once as there are
// workers (times the blocks each holds at once).
//
// The ring prints nothing: each program words the stream's failures its own
// way.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "copy_limits.hpp"

// The most blocks one worker holds at once: those whose writes are on their
// way to an export at the same time.
const int max_stream_held = 4;

// The most slots a ring has, whatever its workers hold: the ring lives on
// the caller's stack, and no worker's wait depends on the slots' number.
const int max_stream_slots = 2 * max_workers + 2;

// How the ring takes the stream.
struct stream_ring_settings {
  int workers;     // 1 to 256: the ring holds held + 1 blocks per worker and 2 more, at most max_stream_slots
  uint64_t skip;   // bytes read and dropped, in whole blocks, before block 0
  uint64_t limit;  // bytes to take after the skip; the ring reads no further
  // true: the limit is a size the user gave, and a stream that ends before
  // it is a failure (stream_ended_early); false: the limit is only the
  // most there is room for, and the stream's end is the image's end.
  bool limit_is_size;
  // The blocks a worker holds at once, 1 to max_stream_held (0 is 1): a
  // worker that holds some of them waits for the reader only by way of
  // take_ready_stream_block, so that the blocks it holds still move.
  int held;
};

// One slot of the ring.
struct stream_slot {
  int state;       // free, filling (the reader's), filled, taken (a worker's)
  uint64_t index;  // the block it holds
  size_t length;   // its bytes
  size_t request;  // the bytes asked for
};

// How the reader ended, once it has.
enum stream_end {
  stream_reading,     // not yet
  stream_at_limit,    // it took the limit; the stream may go on past it
  stream_at_end,      // the stream ended (read returned 0) before the limit
  stream_read_error,  // a read failed
  stream_stopped,     // a failure or the close stopped it
};

struct stream_ring {
  int fd;  // the stream, the caller's: never closed here
  stream_ring_settings settings;
  unsigned char* mapping;  // slot i's block at mapping + i * block_size
  size_t mapping_size;
  int slot_count;  // 2 * workers + 2
  stream_slot slots[max_stream_slots];
  pthread_t reader;
  bool reader_running;
  int wake_fd;  // an eventfd: readable once the reader is to stop

  pthread_mutex_t lock;
  // Each waits for its own change, so that a block filled wakes one worker
  // and a block finished wakes the reader, not every thread at once.
  pthread_cond_t filled_one;   // a block filled, or the end: workers wait for it
  pthread_cond_t freed_one;    // a slot given back, or a stop: the reader waits for it
  pthread_cond_t finished_one;  // a block finished, a failure or the end: the failure's order and the end wait
  uint64_t filled;         // blocks the reader has filled: 0 to filled - 1
  uint64_t taken;          // blocks handed to workers, in order
  uint64_t unfinished;     // every block below it is finished; never above taken
  uint64_t first_failed;   // the first block in stream order that failed; UINT64_MAX for none
  bool stopped;            // no block is handed out any more
  stream_end end;          // how the reader ended
  int error;               // the reader's errno, for stream_read_error
  uint64_t end_position;   // where the reader ended, in stream bytes, skip included
  bool end_handed;         // the failure at the end has been handed to a worker
  uint64_t treated;        // bytes of the blocks finished without failure
};

// What take_stream_block hands out.
enum stream_take {
  stream_block_taken,   // the next block, in the caller's hands until finish_stream_block
  stream_no_more,       // the end, the limit, or a stop: nothing more to do
  stream_read_failed,   // the stream's read failed where this block would be
  stream_ended_early,   // the stream ended before a limit that was a size given
  stream_not_ready,     // take_ready_stream_block only: the next block is still being read
};

struct stream_block {
  uint64_t index;        // k: its place in stream order
  uint64_t offset;       // k * block_size: where its bytes lie in the image
  // block_size bytes of room, the caller's to use whole until it finishes
  // the block; at least page aligned, for O_DIRECT.
  unsigned char* bytes;
  size_t length;         // the bytes that came
  size_t request;        // the bytes asked for: block_size, or what was left of the limit
  bool stream_ended;     // the stream ended inside it: length < request
  // For stream_read_failed and stream_ended_early: the error (the read's
  // errno; 0 for an early end) and the stream's byte position, counted from
  // the stream's start (skip included), where the read failed or the stream
  // ended.
  int error;
  uint64_t position;
};

// Maps the ring (once: its slots' blocks, nothing more per block)
// and starts the reader on fd (stream_reader.hpp). The ring
// must stay where it is until closed. Returns 0, or -1 with errno set and
// nothing held.
int open_stream_ring(stream_ring* ring, int fd, const stream_ring_settings& settings);

// Stops the reader, also where it waits for a slot or for the stream, joins
// it and releases the ring. Blocks still in workers' hands must have been
// finished. Leaves fd open.
void close_stream_ring(stream_ring* ring);

// The next block in stream order, waiting until the reader has filled it.
// After a stream_block_taken the caller owns block->bytes until
// finish_stream_block. A stream_read_failed or stream_ended_early goes to
// one caller only, and stops the ring as a failed block does.
stream_take take_stream_block(stream_ring* ring, stream_block* block);

// The same without waiting: stream_not_ready where the reader has not yet
// filled the next block and the stream has not ended. A worker that holds
// blocks takes with it: the reader may be waiting for the slot of one of
// them.
stream_take take_ready_stream_block(stream_ring* ring, stream_block* block);

// Gives the block's slot back to the reader. failed: the caller could not
// treat it; no block is handed out any more (the blocks in other workers'
// hands still finish) and the stream is not read further.
void finish_stream_block(stream_ring* ring, const stream_block& block, bool failed);

// Waits until every block before index is finished, then tells whether none
// of them failed: the failure at index (the caller's own block, finished as
// failed, or a stream_read_failed or stream_ended_early it was handed) is
// then the first in stream order, the one whose message is printed.
bool first_failure_in_order(stream_ring* ring, uint64_t index);

// The bytes of the blocks finished without failure: what was treated, not
// what the reader has read ahead.
uint64_t stream_bytes_treated(stream_ring* ring);

// The reader's side (stream_reader.hpp), which fills the blocks in order.
// Waits until block k's slot is free and hands it to the reader to fill:
// its block_size bytes, or nullptr where the ring has been stopped.
unsigned char* slot_to_fill(stream_ring* ring, uint64_t k);

// Block k came: got bytes of request. A block the stream's end left short
// is the last: the end is told with it.
void block_filled(stream_ring* ring, uint64_t k, size_t got, size_t request);

// How the reader ended, and where, in stream bytes, skip included; the
// slot it was filling, if any, is free again.
void reader_ended(stream_ring* ring, stream_end end, int error, uint64_t position);

// Once the workers are done: whether the stream goes on past the limit.
// Waits for the reader to end. 0 when it ended before the limit, when it
// failed, or after any failure (the stream is not read further); at the
// limit, one more byte is read: 1 when it came, 0 at the stream's end, -1
// with errno set when the read failed.
int stream_goes_on(stream_ring* ring);
