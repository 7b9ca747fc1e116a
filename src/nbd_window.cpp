// SPDX-License-Identifier: MIT
#include "nbd_window.hpp"

#include <libnbd.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "nbd_endpoint.hpp"

namespace {

// A text too long for the slot keeps its start, which names the call.
void keep_text(nbd_slot* slot, const nbd_failure& failure) {
  slot->error = failure.error;
  const int most = static_cast<int>(sizeof slot->text) - 1;
  std::snprintf(slot->text, sizeof slot->text, "%.*s", most, failure.text);
}

unsigned char* slot_buffer(const nbd_window* window, unsigned slot) {
  // The slot number is widened before the multiplication, so the byte offset is computed in
  // size_t.
  return window->buffers + static_cast<size_t>(slot) * nbd_request_size;
}

// The slot the next submission goes into, or nullptr when none may.
nbd_slot* take_slot(nbd_window* window, nbd_request kind, uint64_t offset, uint32_t length) {
  if (window->in_flight == window->depth) return nullptr;
  // A flush covers no range and comes with length 0; any other request must fit the one buffer its
  // slot owns.
  if (kind != nbd_request::flush && (length == 0 || length > nbd_request_size)) return nullptr;
  // The slots form a ring. With depth 4, oldest 3 and 2 in flight, the next is (3 + 2) % 4 = slot
  // 1.
  nbd_slot* slot = &window->slots[(window->oldest + window->in_flight) % window->depth];
  slot->kind = kind;
  slot->offset = offset;
  slot->length = length;
  // The slot may still hold the failure of an earlier request.
  slot->error = 0;
  slot->text[0] = '\0';
  return slot;
}

// Records libnbd's answer to a submission; a refusal is kept for the slot's turn.
void keep(nbd_window* window, nbd_slot* slot, int64_t cookie) {
  // A negative cookie marks a refused submission. It still counts as in flight, so its failure
  // comes out in submission order, and the submit call returns true.
  slot->cookie = cookie;
  if (cookie < 0) {
    keep_text(slot, last_nbd_failure());
  }
  window->in_flight++;
}

// Waits for the slot's request; its failure, if any, goes into the slot.
void wait_for(nbd_handle* handle, nbd_slot* slot) {
  // A refused submission has no reply to wait for, and its failure is in the slot already.
  if (slot->cookie < 0) return;
  for (;;) {
    // Answers 1 when done, 0 when still in flight and -1 when the request failed. With no
    // completion callback given, this call is also what retires the command inside libnbd.
    int done = nbd_aio_command_completed(handle, static_cast<uint64_t>(slot->cookie));
    if (done == 1) return;
    if (done < 0) break;
    // Waits without a time limit. Replies to other requests may arrive meanwhile; each is picked
    // up when its own slot is the oldest.
    if (nbd_poll(handle, -1) < 0) {
      // The connection is gone; the reply may have come in before it went.
      nbd_failure polled = last_nbd_failure();
      if (nbd_aio_command_completed(handle, static_cast<uint64_t>(slot->cookie)) == 1) return;
      keep_text(slot, polled);
      return;
    }
  }
  keep_text(slot, last_nbd_failure());
}

}  // namespace

bool open_nbd_window(nbd_window* window, nbd_handle* handle, unsigned depth) {
  // A depth of 0 would also make the ring's modulo divide by zero.
  if (depth == 0 || depth > max_nbd_depth) {
    errno = EINVAL;
    return false;
  }
  void* buffers = mmap(nullptr, static_cast<size_t>(depth) * nbd_request_size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (buffers == MAP_FAILED) return false;
  window->handle = handle;
  window->depth = depth;
  window->oldest = 0;
  window->in_flight = 0;
  window->buffers = static_cast<unsigned char*>(buffers);
  return true;
}

void close_nbd_window(nbd_window* window) {
  nbd_retired retired;
  // Every request must be finished before the buffers are unmapped, as libnbd may still read from
  // or write into them. Their results are dropped. The handle must still be open here.
  while (retire_oldest_nbd(window, &retired)) {
  }
  munmap(window->buffers, static_cast<size_t>(window->depth) * nbd_request_size);
  window->buffers = nullptr;
}

bool nbd_window_full(const nbd_window* window) { return window->in_flight == window->depth; }

unsigned char* next_nbd_buffer(nbd_window* window) {
  // The same slot that the next submission takes, so a writer fills this buffer first and then
  // submits. It needs a window that is not full: otherwise this is the oldest request's buffer,
  // still in use.
  return slot_buffer(window, (window->oldest + window->in_flight) % window->depth);
}

namespace {

// A read into the next buffer, or a write from it.
bool submit_transfer(nbd_window* window, nbd_request kind, uint64_t offset, uint32_t length) {
  // Fetched before the request is counted in flight, which would move this on to the following
  // slot.
  unsigned char* buffer = next_nbd_buffer(window);
  nbd_slot* slot = take_slot(window, kind, offset, length);
  if (slot == nullptr) return false;
  keep(window, slot,
       kind == nbd_request::read ? nbd_aio_pread(window->handle, buffer, length, offset, NBD_NULL_COMPLETION, 0)
                                 : nbd_aio_pwrite(window->handle, buffer, length, offset, NBD_NULL_COMPLETION, 0));
  return true;
}

}  // namespace

bool submit_nbd_read(nbd_window* window, uint64_t offset, uint32_t length) {
  return submit_transfer(window, nbd_request::read, offset, length);
}

bool submit_nbd_write(nbd_window* window, uint64_t offset, uint32_t length) {
  return submit_transfer(window, nbd_request::write, offset, length);
}

bool submit_nbd_zero(nbd_window* window, uint64_t offset, uint32_t length, uint32_t flags) {
  // No data is sent, so the slot's buffer goes unused, but the length limit of one buffer still
  // holds.
  nbd_slot* slot = take_slot(window, nbd_request::zero, offset, length);
  if (slot == nullptr) return false;
  keep(window, slot, nbd_aio_zero(window->handle, length, offset, NBD_NULL_COMPLETION, flags));
  return true;
}

bool submit_nbd_flush(nbd_window* window) {
  nbd_slot* slot = take_slot(window, nbd_request::flush, 0, 0);
  if (slot == nullptr) return false;
  keep(window, slot, nbd_aio_flush(window->handle, NBD_NULL_COMPLETION, 0));
  return true;
}

bool retire_oldest_nbd(nbd_window* window, nbd_retired* retired) {
  if (window->in_flight == 0) return false;
  nbd_slot* slot = &window->slots[window->oldest];
  // Only the oldest is waited for, so results come out in submission order even when the server
  // replies in another.
  wait_for(window->handle, slot);
  retired->kind = slot->kind;
  retired->offset = slot->offset;
  retired->length = slot->length;
  // Points into the window, not at a copy: the data holds until a later submission reuses this
  // slot or the window is closed.
  retired->data = slot_buffer(window, window->oldest);
  retired->error = slot->error;
  std::memcpy(retired->text, slot->text, sizeof retired->text);
  window->oldest = (window->oldest + 1) % window->depth;
  window->in_flight--;
  return true;
}
