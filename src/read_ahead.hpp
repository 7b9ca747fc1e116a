// SPDX-License-Identifier: MIT
// The pair reader's read-ahead (pair_reader.hpp): the target's reads on a
// helper thread of the worker's own, one block ahead. A block's target
// read is in flight while the worker reads the source block, and the next
// block's follows at once, while the worker uses this one. The k-th read
// asked for has slot k % 2 of two, and lands in the reader's buffer for
// it. Without the helper (not started, or not to be had) the worker makes
// each read itself when it takes it.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

// What one read brought, without a word said: the reads run on a thread of
// their own, and only the worker prints, so that a block's line comes out
// in its turn and the source's line first.
struct read_outcome {
  uint64_t begin;        // the file position of bytes[0]
  unsigned char* bytes;  // where the read landed
  uint64_t end;          // where the bytes read end in the file
  bool failed;           // the read stopped at end with error
  int error;
};

// The read itself: length bytes at offset of what from stands for, in the
// next of its buffers.
typedef void (*read_call)(void* from, uint64_t offset, size_t length, read_outcome* out);

struct read_ahead {
  read_call read;
  void* from;
  pthread_mutex_t lock;
  pthread_cond_t changed;
  uint64_t asked;  // reads asked for so far; the k-th in slot k % 2
  uint64_t done;   // reads whose outcome is in
  uint64_t taken;  // outcomes the worker has taken
  bool closing;    // no more reads: the helper ends
  uint64_t offset[2];
  size_t length[2];
  read_outcome outcome[2];
  bool running;  // without the helper the worker reads itself
  pthread_t thread;
};

// Reads through read, of from; no helper runs yet.
void init_read_ahead(read_ahead* r, read_call read, void* from);

// Starts the helper. Where it cannot be had, the worker reads itself.
void start_read_ahead(read_ahead* r);

// Waits for the read under way, then ends the helper, if it runs: the
// reads still asked for are not wanted any more. Releases the lock.
void close_read_ahead(read_ahead* r);

// Asks for the next read: length bytes at offset.
void ask_read(read_ahead* r, uint64_t offset, size_t length);

// The outcome of the oldest read not yet taken, waiting for it where the
// helper has not made it yet.
void take_read(read_ahead* r, read_outcome* out);
