// SPDX-License-Identifier: MIT
// Requests in flight on one NBD connection, retired in the order they were
// submitted whatever order the server answers in: a worker that retires
// the oldest request before it reports the next block reports its blocks
// in order, and keeps the server busy with up to depth requests meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>

struct nbd_handle;

// The most requests a window keeps in flight, and the largest request.
const unsigned max_nbd_depth = 16;
const uint32_t nbd_request_size = 1048576;

// The most 1 MiB blocks one worker has on their way at once when one of its
// ends is an export: with 8 workers the server has 32 requests to work on,
// enough to hide a link's latency, for 4 MiB of buffers a worker. Every
// program's workers keep this many on each export they reach.
const size_t nbd_depth = 4;

// libnbd's text for a failed request: the call and the cause, which the
// longest of its request messages (a server's reply out of bounds, with
// four numbers) takes under 250 bytes of. Each window holds max_nbd_depth
// of them, and a verify or mend worker's four windows live on its stack.
const size_t nbd_request_text_bytes = 256;

enum class nbd_request : uint8_t { read, write, zero, flush };

// One request in flight. cookie is libnbd's, or -1 when the request failed
// before it was sent (error and text then say why).
struct nbd_slot {
  nbd_request kind;
  uint64_t offset;
  uint32_t length;
  int64_t cookie;
  int error;
  char text[nbd_request_text_bytes];
};

// The ring of slots, each with its own buffer of nbd_request_size bytes in
// one page-aligned mapping made once.
struct nbd_window {
  nbd_handle* handle;
  unsigned depth;
  unsigned oldest;     // the slot retired next
  unsigned in_flight;  // slots from oldest on that hold a request
  unsigned char* buffers;
  nbd_slot slots[max_nbd_depth];
};

// A retired request: error is 0 when the server did it, else an errno-style
// value with libnbd's text. data is the request's buffer (a read's bytes);
// it stays as it is until the next submission.
struct nbd_retired {
  nbd_request kind;
  uint64_t offset;
  uint32_t length;
  const unsigned char* data;
  int error;
  char text[nbd_request_text_bytes];
};

// Makes an empty window of depth slots (1 to max_nbd_depth) on a connection.
// False with errno set (EINVAL, ENOMEM) when it cannot.
bool open_nbd_window(nbd_window* window, nbd_handle* handle, unsigned depth);

// Waits for every request still in flight, then frees the buffers. The
// connection stays open.
void close_nbd_window(nbd_window* window);

bool nbd_window_full(const nbd_window* window);

// The buffer the next submission uses: a write's bytes are put here first.
unsigned char* next_nbd_buffer(nbd_window* window);

// Each submission takes the next slot. A request that libnbd refuses at
// once (a dead connection, a range past the end) still takes its slot and
// retires there with its failure, so failures come in block order too.
// False, with nothing submitted, only when the window is full or length is
// 0 or above nbd_request_size: the caller's mistake.
bool submit_nbd_read(nbd_window* window, uint64_t offset, uint32_t length);
bool submit_nbd_write(nbd_window* window, uint64_t offset, uint32_t length);
// flags are libnbd's LIBNBD_CMD_FLAG_* for a zeroing: without NO_HOLE the
// server may free the range.
bool submit_nbd_zero(nbd_window* window, uint64_t offset, uint32_t length, uint32_t flags);
bool submit_nbd_flush(nbd_window* window);

// Waits until the oldest request is done and takes it out of the window.
// False when the window is empty.
bool retire_oldest_nbd(nbd_window* window, nbd_retired* retired);
