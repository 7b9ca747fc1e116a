// SPDX-License-Identifier: MIT
// The two ends of a copy worker's range, each reached through one small set
// of calls for its kind: a file or a device through a descriptor and its
// file position, or an NBD export through the worker's own connection with
// requests in flight. The worker's walk over its blocks is the same for all.
#pragma once

#include <cstddef>
#include <cstdint>

#include "console.hpp"
#include "hole_map.hpp"
#include "nbd_extents.hpp"
#include "nbd_window.hpp"
#include "worker.hpp"

struct nbd_handle;


// One block of the range on its way from the source to the target. Its
// line, its count and any failure are told only when its turn comes, after
// every block before it.
struct block_slot {
  unsigned char* bytes;  // its buffer, block_size bytes on a block_size boundary
  uint64_t at;           // where it begins in the range
  size_t request;        // bytes asked
  size_t count;          // bytes the read yields
  int64_t read_cookie;   // an export's read still on its way, else 0
  int64_t write_cookie;  // an export's write still on its way, else 0
  bool zero;             // all zero: not written
  bool failed;           // message says why
  int short_read;        // the percentage of a short read, or -1
  char message[failure_text_bytes];
};

struct copy_end_ops;

// One end, as the worker holds it.
struct copy_end {
  const copy_end_ops* ops;
  const char* name;  // the path or the URI, as given
  uint64_t offset;   // where the range begins in it
  uint64_t length;   // the range's bytes
  bool direct;       // a device, read and written with O_DIRECT
  int fd;            // a file's or a device's, or -1
  nbd_handle* nbd;   // an export's connection, or null
  uint64_t size;     // an export's size
  hole_map holes;    // a file source's holes
  // The source's file position is not where the copy stands: a hole query
  // moved it, or a block was taken unread.
  bool stale;
  nbd_zero_map zeros;  // an export source's
};

struct copy_end_ops {
  bool asynchronous;  // its requests complete later, in any order
  // Opens the end for the worker (source: for reading) and learns what it
  // needs of it. Returns 0, or -1 after "Worker: cannot open ...".
  int (*open)(copy_end* end, bool source);
  // Puts the end at the range's start. Returns 0, or -1 after a message.
  int (*position)(copy_end* end, bool source);
  // A source's block of length bytes at the range's position at reads as
  // zeros, without a read.
  bool (*in_hole)(copy_end* end, uint64_t at, size_t length);
  // Reads, or starts reading, the slot's block; a failure is kept in it.
  void (*read)(copy_end* end, block_slot* slot);
  // Writes, or starts writing, the slot's block, or moves past a zero one;
  // a failure is kept in it.
  void (*write)(copy_end* end, block_slot* slot);
  // Moves a target past bytes taken from a source hole: -1 with errno set
  // where the system refuses.
  int (*move)(copy_end* end, uint64_t bytes);
  // Lets go of the end. Returns the close's result: -1 with errno set.
  int (*close)(copy_end* end);
};

extern const copy_end_ops file_end_ops;
extern const copy_end_ops nbd_end_ops;

// An end not yet open, of the given kind, named by name, its range at offset.
copy_end make_copy_end(bool nbd, const char* name, uint64_t offset, uint64_t length, bool direct);

// Waits, where wait is set, until the request with cookie on end's
// connection is answered, keeping the other end's requests moving meanwhile
// (other may be null or a file). Returns 1 when it was done, 0 while it is
// still on its way (only without wait), or -1 with the failure's text in
// message, after the given words.
int nbd_request_done(copy_end* end, int64_t cookie, bool wait, copy_end* other, const char* what, uint64_t byte,
                     char* message);
