// SPDX-License-Identifier: MIT
#include "stream_reader.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

#include "stream_fill.hpp"
#include "stream_ring.hpp"

namespace {

// Drops the skip, a block at a time, into slot 0's room, which no block
// holds yet. Returns true when the blocks may follow.
bool drop_skip(stream_ring* ring) {
  const uint64_t skip = ring->settings.skip;
  uint64_t dropped = 0;
  while (dropped < skip) {
    size_t want = static_cast<size_t>(skip - dropped < block_size ? skip - dropped : block_size);
    size_t got = 0;
    fill_result r = fill_block(ring->fd, ring->wake_fd, ring->mapping, want, &got);
    if (r == fill_stopped) {
      reader_ended(ring, stream_stopped, 0, dropped + got);
      return false;
    }
    if (r == fill_failed) {
      reader_ended(ring, stream_read_error, errno, dropped + got);
      return false;
    }
    dropped += got;
    if (got < want) {
      reader_ended(ring, stream_at_end, 0, dropped);
      return false;
    }
  }
  return true;
}

void* read_stream(void* arg) {
  stream_ring* ring = static_cast<stream_ring*>(arg);
  const stream_ring_settings& s = ring->settings;
  if (!drop_skip(ring)) return nullptr;
  for (uint64_t k = 0;; k++) {
    // No block is asked for past the limit, so this never wraps.
    uint64_t offset = k * block_size;
    if (offset >= s.limit) {
      reader_ended(ring, stream_at_limit, 0, s.skip + s.limit);
      return nullptr;
    }
    size_t request = static_cast<size_t>(s.limit - offset < block_size ? s.limit - offset : block_size);
    unsigned char* bytes = slot_to_fill(ring, k);
    if (bytes == nullptr) {
      reader_ended(ring, stream_stopped, 0, s.skip + offset);
      return nullptr;
    }
    size_t got = 0;
    fill_result r = fill_block(ring->fd, ring->wake_fd, bytes, request, &got);
    int error = errno;
    if (r != fill_done || got == 0) {
      stream_end end = r == fill_stopped ? stream_stopped : r == fill_failed ? stream_read_error : stream_at_end;
      reader_ended(ring, end, r == fill_failed ? error : 0, s.skip + offset + got);
      return nullptr;
    }
    block_filled(ring, k, got, request);
    if (got < request) return nullptr;
  }
}

}  // namespace

int start_stream_reader(stream_ring* ring) {
  // A pipe's writer that fills 64 KiB and waits wakes the reader sixteen
  // times a block; with a block's room it wakes it about once. Where the
  // system refuses (a user's pipe memory is capped), the default does.
  struct stat st;
  if (fstat(ring->fd, &st) == 0 && S_ISFIFO(st.st_mode)) {
    int size = fcntl(ring->fd, F_GETPIPE_SZ);
    if (size >= 0 && static_cast<uint64_t>(size) < block_size)
      fcntl(ring->fd, F_SETPIPE_SZ, static_cast<int>(block_size));
  }
  return pthread_create(&ring->reader, nullptr, read_stream, ring);
}
