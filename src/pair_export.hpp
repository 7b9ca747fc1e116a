// SPDX-License-Identifier: MIT
// An NBD export as one side of the pair reader (pair_reader.hpp): the
// worker's own connection, on which the reads of the next blocks of its
// range are in flight while it uses this one, retired in block order, and
// blocks that the server's map says read as zero are taken unread. A
// mend's writes and zeroings go over the same connection.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nbd_extents.hpp"
#include "nbd_window.hpp"

struct nbd_handle;
struct failure_line;

// A block asked for and not yet taken.
struct export_block {
  uint64_t offset;  // in the export
  size_t length;
  bool zero;        // reads as zero by the server's map: no request
  bool past_end;    // the export ends inside it: no request
};

// The blocks a side has asked for ahead of the one being used: nbd_depth
// reads, and the holes between them.
const unsigned export_plan_blocks = 4 * nbd_depth;

// A mend's block whose line and count wait until the requests before it,
// and its own, are done: they come in block order, and a refused request
// ends the worker before any block after it is told.
struct export_outcome {
  const char* verb;  // "Wrote" or "Zeroed"; nullptr: already equal, no line
  uint64_t* count;   // the worker's count it adds to
  uint64_t target_at, length;
  bool sent;         // its request is in the write window
  bool zeroing;      // the request is the server's zeroing
};

const unsigned export_outcome_blocks = 4 * nbd_depth;

struct pair_export {
  const char* what;  // "source" or "target"
  const char* uri;   // as given
  nbd_handle* handle;
  bool window_open;
  nbd_window window;  // nbd_depth in flight, and the buffer of the block in use
  nbd_zero_map zeros;
  uint64_t size;   // the export's
  bool block_status;  // the server offers base:allocation
  bool can_zero;   // the server takes a zeroing request
  bool can_flush;  // and a flush
  bool wrote;      // a write or a zeroing went out: flushed at the end
  // A mend's writes and zeroings in flight, and the blocks waiting to be
  // told; those after a refusal are taken off *looked_at, the worker's
  // count of blocks looked at.
  bool writes_open;
  nbd_window writes;
  uint64_t* looked_at;
  export_outcome outcomes[export_outcome_blocks];
  unsigned outcome_first, outcomes_held;
  // The range being read: length bytes from offset, and the next block's
  // place in it that is not yet asked for.
  uint64_t offset, length, ahead;
  export_block plan[export_plan_blocks];
  unsigned plan_first, planned;
};

// Connects to the URI for the side what ("source" or "target") and readies
// the window. Returns 0, or -1 after "Error: cannot open ..." with
// libnbd's text.
int open_pair_export(pair_export* e, const char* what, const char* uri);

// Waits for what is in flight, then disconnects. Where the side was
// written, its connection is flushed first: -1 where the flush fails,
// after "Error: failed to flush target ..." unless failure already holds
// a line: a connection that failed tells nothing new at its end. Else 0.
int close_pair_export(pair_export* e, const failure_line* failure);

// The range the worker reads: its first blocks are asked for at once.
void begin_export_range(pair_export* e, uint64_t offset, uint64_t length);

// The next block of the range, in order, at *bytes (nullptr where it reads
// as zero), valid until the next block is taken; the block after the last
// one asked for is asked for in its place. Returns 0, or -1 after the
// failure's line (say_failure) naming the side, the URI and the block's
// byte, where its read failed or the export ends inside it.
int take_export_block(pair_export* e, failure_line* failure, const unsigned char** bytes);

// The same for the length bytes at offset, read now: a stream's block,
// which no order foretells.
int read_export_now(pair_export* e, uint64_t offset, size_t length, failure_line* failure,
                    const unsigned char** bytes);

// A mend's block: an equal one (verb nullptr), or one to write with
// bytes, or to zero (bytes nullptr): by the server's zeroing request where
// it offers one, else with zeros written. Up to nbd_depth requests stay in
// flight; with wait, every one is done and told before it returns.
// Returns 0, or -1 after the line of a refused request, "Error: cannot
// write target ..." or "Error: cannot zero target ...", naming its block.
int tell_export_block(pair_export* e, export_outcome outcome, const unsigned char* bytes, bool wait,
                      failure_line* failure);

// Blocks of a mend still waiting to be told.
bool export_outcomes_held(const pair_export* e);

// Waits for every request of a mend and tells their blocks. Returns 0, or
// -1 after the line of a refused one.
int finish_export_writes(pair_export* e, failure_line* failure);
