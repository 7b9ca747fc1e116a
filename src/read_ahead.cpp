// SPDX-License-Identifier: MIT
#include "read_ahead.hpp"

#include "dispatch.hpp"

namespace {

// The helper touches nothing but the read call, its slots and what the
// call reads from.
void* read_ahead_thread(void* arg) {
  read_ahead* r = static_cast<read_ahead*>(arg);
  pthread_mutex_lock(&r->lock);
  for (;;) {
    while (r->done == r->asked && !r->closing) pthread_cond_wait(&r->changed, &r->lock);
    if (r->closing) break;
    int slot = static_cast<int>(r->done % 2);
    // The request is copied out while the lock is held, since ask_read fills the slots under the
    // same lock.
    uint64_t offset = r->offset[slot];
    size_t length = r->length[slot];
    // Unlocked during the read, so the worker can ask for the next block or take the previous
    // outcome meanwhile.
    pthread_mutex_unlock(&r->lock);
    read_outcome outcome;
    r->read(r->from, offset, length, &outcome);
    pthread_mutex_lock(&r->lock);
    r->outcome[slot] = outcome;
    // Counted only once the outcome is stored, so done > taken tells take_read that its slot is
    // filled.
    r->done++;
    pthread_cond_broadcast(&r->changed);
  }
  pthread_mutex_unlock(&r->lock);
  return nullptr;
}

}  // namespace

void init_read_ahead(read_ahead* r, read_call read, void* from) {
  *r = read_ahead{};
  r->read = read;
  r->from = from;
  pthread_mutex_init(&r->lock, nullptr);
  pthread_cond_init(&r->changed, nullptr);
}

// Call before the first take_read: a read made without the helper advances taken but not done, and
// a helper started later would repeat it.
void start_read_ahead(read_ahead* r) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return;
  pthread_attr_setstacksize(&attr, small_thread_stack);
  r->running = pthread_create(&r->thread, &attr, read_ahead_thread, r) == 0;
  pthread_attr_destroy(&attr);
}

void close_read_ahead(read_ahead* r) {
  if (r->running) {
    pthread_mutex_lock(&r->lock);
    r->closing = true;
    pthread_cond_broadcast(&r->changed);
    pthread_mutex_unlock(&r->lock);
    // The helper must be gone before the lock and condition it uses are destroyed.
    pthread_join(r->thread, nullptr);
    r->running = false;
  }
  pthread_cond_destroy(&r->changed);
  pthread_mutex_destroy(&r->lock);
}

// At most two reads may be asked for and not yet taken: with asked 2 and taken 0, a third lands in
// slot 0 over the first.
void ask_read(read_ahead* r, uint64_t offset, size_t length) {
  if (r->running) pthread_mutex_lock(&r->lock);
  int slot = static_cast<int>(r->asked % 2);
  r->offset[slot] = offset;
  r->length[slot] = length;
  r->asked++;
  if (r->running) {
    pthread_cond_broadcast(&r->changed);
    pthread_mutex_unlock(&r->lock);
  }
}

void take_read(read_ahead* r, read_outcome* out) {
  int slot = static_cast<int>(r->taken % 2);
  if (r->running) {
    pthread_mutex_lock(&r->lock);
    while (r->done <= r->taken) pthread_cond_wait(&r->changed, &r->lock);
    *out = r->outcome[slot];
    pthread_mutex_unlock(&r->lock);
  } else {
    r->read(r->from, r->offset[slot], r->length[slot], out);
  }
  r->taken++;
}
