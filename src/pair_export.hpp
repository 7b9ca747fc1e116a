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

// A mend's writes: the bytes, or zeros by the server's own request
// (zero_export, only where can_zero), in place. Returns 0, or -1 after
// "Error: cannot write target ..." or "Error: cannot zero target ...".
int write_export(pair_export* e, const unsigned char* bytes, uint64_t offset, size_t length, failure_line* failure);
int zero_export(pair_export* e, uint64_t offset, size_t length, failure_line* failure);
