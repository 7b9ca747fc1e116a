// SPDX-License-Identifier: MIT
#include "stream_ring.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "huge_buffer.hpp"
#include "stream_fill.hpp"
#include "stream_reader.hpp"

namespace {

// A slot's state; a zero-filled slot is free.
enum slot_state { slot_free, slot_filling, slot_filled, slot_taken };

// Block k's slot.
stream_slot& slot_of(stream_ring* ring, uint64_t k) {
  return ring->slots[k % static_cast<uint64_t>(ring->slot_count)];
}

// Under the lock: the first unfinished block moves past those that are done.
// A block below taken is unfinished only while its slot still holds it in a
// worker's hands; a slot given back is free, or holds a later block.
void advance_unfinished(stream_ring* ring) {
  while (ring->unfinished < ring->taken) {
    const stream_slot& slot = slot_of(ring, ring->unfinished);
    if (slot.state == slot_taken && slot.index == ring->unfinished) break;
    ring->unfinished++;
  }
}

// Under the lock: no block is handed out any more, and every thread that
// waits learns it.
void stop_ring(stream_ring* ring) {
  ring->stopped = true;
  pthread_cond_broadcast(&ring->filled_one);
  pthread_cond_broadcast(&ring->freed_one);
  pthread_cond_broadcast(&ring->finished_one);
}

// Under the lock: a failure at index stops the ring.
void mark_failed(stream_ring* ring, uint64_t index) {
  if (index < ring->first_failed) ring->first_failed = index;
  stop_ring(ring);
}

// What open_stream_ring made, once no thread uses it.
void release_ring(stream_ring* ring) {
  pthread_cond_destroy(&ring->filled_one);
  pthread_cond_destroy(&ring->freed_one);
  pthread_cond_destroy(&ring->finished_one);
  pthread_mutex_destroy(&ring->lock);
  close(ring->wake_fd);
  unmap_huge_buffer(ring->mapping, ring->mapping_size);
  ring->mapping = nullptr;
}

}  // namespace

int open_stream_ring(stream_ring* ring, int fd, const stream_ring_settings& settings) {
  // Every slot free, nothing read, taken or failed, the reader not started.
  *ring = stream_ring{};
  ring->fd = fd;
  ring->settings = settings;
  int workers = settings.workers < 1 ? 1 : settings.workers > max_workers ? max_workers : settings.workers;
  int held = settings.held < 1 ? 1 : settings.held > max_stream_held ? max_stream_held : settings.held;
  ring->slot_count = (held + 1) * workers + 2;
  if (ring->slot_count > max_stream_slots) ring->slot_count = max_stream_slots;
  ring->first_failed = UINT64_MAX;

  size_t blocks = static_cast<size_t>(ring->slot_count) * block_size;
  ring->mapping_size = (blocks + huge_page_size - 1) / huge_page_size * huge_page_size;
  ring->mapping = static_cast<unsigned char*>(map_huge_buffer(ring->mapping_size));
  if (ring->mapping == nullptr) return -1;
  ring->wake_fd = eventfd(0, EFD_CLOEXEC);
  if (ring->wake_fd < 0) {
    int error = errno;
    unmap_huge_buffer(ring->mapping, ring->mapping_size);
    errno = error;
    return -1;
  }
  pthread_mutex_init(&ring->lock, nullptr);
  pthread_cond_init(&ring->filled_one, nullptr);
  pthread_cond_init(&ring->freed_one, nullptr);
  pthread_cond_init(&ring->finished_one, nullptr);

  int rc = start_stream_reader(ring);
  if (rc != 0) {
    release_ring(ring);
    errno = rc;
    return -1;
  }
  ring->reader_running = true;
  return 0;
}

void close_stream_ring(stream_ring* ring) {
  pthread_mutex_lock(&ring->lock);
  stop_ring(ring);
  pthread_mutex_unlock(&ring->lock);
  stop_fills(ring->wake_fd);
  if (ring->reader_running) pthread_join(ring->reader, nullptr);
  ring->reader_running = false;
  release_ring(ring);
}

unsigned char* slot_to_fill(stream_ring* ring, uint64_t k) {
  stream_slot& slot = slot_of(ring, k);
  pthread_mutex_lock(&ring->lock);
  while (slot.state != slot_free && !ring->stopped) pthread_cond_wait(&ring->freed_one, &ring->lock);
  bool stopped = ring->stopped;
  if (!stopped) {
    slot.state = slot_filling;
    slot.index = k;
  }
  pthread_mutex_unlock(&ring->lock);
  if (stopped) return nullptr;
  return ring->mapping + static_cast<size_t>(k % static_cast<uint64_t>(ring->slot_count)) * block_size;
}

void block_filled(stream_ring* ring, uint64_t k, size_t got, size_t request) {
  stream_slot& slot = slot_of(ring, k);
  pthread_mutex_lock(&ring->lock);
  slot.state = slot_filled;
  slot.length = got;
  slot.request = request;
  ring->filled = k + 1;
  // A block the stream's end left short is the last: the end is told with it.
  if (got < request) {
    ring->end = stream_at_end;
    ring->end_position = ring->settings.skip + k * block_size + got;
    pthread_cond_broadcast(&ring->filled_one);
    pthread_cond_broadcast(&ring->finished_one);
  } else {
    pthread_cond_signal(&ring->filled_one);
  }
  pthread_mutex_unlock(&ring->lock);
}

void reader_ended(stream_ring* ring, stream_end end, int error, uint64_t position) {
  pthread_mutex_lock(&ring->lock);
  // The reader fills the blocks in order: the one it was filling, if any,
  // is the next after those filled.
  stream_slot& slot = slot_of(ring, ring->filled);
  if (slot.state == slot_filling) slot.state = slot_free;
  ring->end = end;
  ring->error = error;
  ring->end_position = position;
  pthread_cond_broadcast(&ring->filled_one);
  pthread_cond_broadcast(&ring->finished_one);
  pthread_mutex_unlock(&ring->lock);
}

namespace {

// A take that waits for the next block to be filled, or, without wait,
// says stream_not_ready.
stream_take take_next(stream_ring* ring, stream_block* block, bool wait) {
  *block = stream_block{};
  const stream_ring_settings& s = ring->settings;
  stream_take result = stream_no_more;
  pthread_mutex_lock(&ring->lock);
  for (;;) {
    if (ring->stopped) break;
    uint64_t k = ring->taken;
    block->index = k;
    block->offset = k * block_size;
    if (k < ring->filled) {
      int at = static_cast<int>(k % static_cast<uint64_t>(ring->slot_count));
      stream_slot& slot = ring->slots[at];
      slot.state = slot_taken;
      ring->taken = k + 1;
      block->bytes = ring->mapping + static_cast<size_t>(at) * block_size;
      block->length = slot.length;
      block->request = slot.request;
      block->stream_ended = slot.length < slot.request;
      result = stream_block_taken;
      break;
    }
    if (ring->end != stream_reading) {
      uint64_t p = ring->end_position;
      bool early = ring->end == stream_at_end && s.limit_is_size && (p < s.skip || p - s.skip < s.limit);
      if ((ring->end == stream_read_error || early) && !ring->end_handed) {
        ring->end_handed = true;
        mark_failed(ring, k);
        block->error = ring->end == stream_read_error ? ring->error : 0;
        block->position = p;
        result = ring->end == stream_read_error ? stream_read_failed : stream_ended_early;
      }
      break;
    }
    if (!wait) {
      result = stream_not_ready;
      break;
    }
    pthread_cond_wait(&ring->filled_one, &ring->lock);
  }
  pthread_mutex_unlock(&ring->lock);
  return result;
}

}  // namespace

stream_take take_stream_block(stream_ring* ring, stream_block* block) { return take_next(ring, block, true); }

stream_take take_ready_stream_block(stream_ring* ring, stream_block* block) {
  return take_next(ring, block, false);
}

void finish_stream_block(stream_ring* ring, const stream_block& block, bool failed) {
  pthread_mutex_lock(&ring->lock);
  slot_of(ring, block.index).state = slot_free;
  if (failed)
    mark_failed(ring, block.index);
  else
    ring->treated += block.length;
  advance_unfinished(ring);
  pthread_cond_signal(&ring->freed_one);
  pthread_cond_broadcast(&ring->finished_one);
  pthread_mutex_unlock(&ring->lock);
  // The reader may wait for the stream's writer: it is not to read on.
  if (failed) stop_fills(ring->wake_fd);
}

bool first_failure_in_order(stream_ring* ring, uint64_t index) {
  pthread_mutex_lock(&ring->lock);
  while (ring->first_failed >= index && ring->unfinished < index) pthread_cond_wait(&ring->finished_one, &ring->lock);
  bool first = ring->first_failed >= index;
  pthread_mutex_unlock(&ring->lock);
  return first;
}

uint64_t stream_bytes_treated(stream_ring* ring) {
  pthread_mutex_lock(&ring->lock);
  uint64_t treated = ring->treated;
  pthread_mutex_unlock(&ring->lock);
  return treated;
}

int stream_goes_on(stream_ring* ring) {
  pthread_mutex_lock(&ring->lock);
  while (ring->end == stream_reading && !ring->stopped) pthread_cond_wait(&ring->finished_one, &ring->lock);
  // After a failure the stream is not read further.
  bool at_limit = ring->end == stream_at_limit && !ring->stopped;
  pthread_mutex_unlock(&ring->lock);
  if (!at_limit) return 0;
  // The reader has ended and every block is finished: slot 0 is free.
  ssize_t n;
  do n = read(ring->fd, ring->mapping, 1);
  while (n < 0 && errno == EINTR);
  if (n < 0) return -1;
  return n > 0 ? 1 : 0;
}
