// SPDX-License-Identifier: MIT
// An NBD export as an end of a copy worker: the worker's own connection, on
// which reads and writes are sent at once and answered later, in any order.
#include <libnbd.h>
#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "copy_end.hpp"
#include "nbd_endpoint.hpp"

namespace {

int nbd_open(copy_end* end, bool source) {
  nbd_failure failure;
  end->nbd = connect_nbd(end->name, source, &failure);
  int64_t size = end->nbd == nullptr ? -1 : nbd_get_size(end->nbd);
  if (end->nbd != nullptr && size < 0) failure = last_nbd_failure();
  if (size < 0) {
    std::printf("Worker: cannot open %s `%s': %s\n", source ? "source" : "target", end->name, failure.text);
    return -1;
  }
  end->size = static_cast<uint64_t>(size);
  return 0;
}

int nbd_position(copy_end* end, bool source) {
  // The map's queries stay inside the range, and inside the export.
  if (source) {
    uint64_t range_end = end->offset + end->length;
    bool offered = nbd_can_meta_context(end->nbd, LIBNBD_CONTEXT_BASE_ALLOCATION) == 1;
    end->zeros = make_nbd_zero_map(end->nbd, offered, range_end < end->size ? range_end : end->size);
  }
  return 0;
}

bool nbd_in_hole(copy_end* end, uint64_t at, size_t length) {
  return nbd_range_reads_zero(&end->zeros, end->offset + at, length);
}

void nbd_read(copy_end* end, block_slot* slot) {
  // An export ends as a file does: a short block, then no more data.
  uint64_t offset = end->offset + slot->at;
  if (offset >= end->size) {
    std::snprintf(slot->message, sizeof slot->message, "Worker: no more data available.\n");
    slot->failed = true;
    return;
  }
  slot->count = end->size - offset < slot->request ? static_cast<size_t>(end->size - offset) : slot->request;
  if (slot->count < slot->request) slot->short_read = static_cast<int>(slot->count * 100 / slot->request);
  slot->read_cookie = nbd_aio_pread(end->nbd, slot->bytes, slot->count, offset, NBD_NULL_COMPLETION, 0);
  if (slot->read_cookie < 0) {
    std::snprintf(slot->message, sizeof slot->message, "Worker: read() failed at byte %llu: %s\n",
                  static_cast<unsigned long long>(offset), last_nbd_failure().text);
    slot->read_cookie = 0;
    slot->failed = true;
  }
}

void nbd_write(copy_end* end, block_slot* slot) {
  if (slot->zero) return;  // the export already holds zeros there
  uint64_t offset = end->offset + slot->at;
  slot->write_cookie = nbd_aio_pwrite(end->nbd, slot->bytes, slot->count, offset, NBD_NULL_COMPLETION, 0);
  if (slot->write_cookie < 0) {
    std::snprintf(slot->message, sizeof slot->message, "Worker: write() failed at byte %llu: %s\n",
                  static_cast<unsigned long long>(offset), last_nbd_failure().text);
    slot->write_cookie = 0;
    slot->failed = true;
  }
}

int nbd_move(copy_end*, uint64_t) { return 0; }

int nbd_close_end(copy_end* end) {
  if (end->nbd == nullptr) return 0;
  // Whatever is still on its way was given up with the block before it.
  nbd_shutdown(end->nbd, LIBNBD_SHUTDOWN_ABANDON_PENDING);
  nbd_close(end->nbd);
  end->nbd = nullptr;
  return 0;
}

// Adds the connection's socket to fds, with what it waits for.
void watch(nbd_handle* nbd, pollfd* fds, nfds_t* n) {
  int fd = nbd_aio_get_fd(nbd);
  if (fd < 0) return;
  unsigned direction = nbd_aio_get_direction(nbd);
  short events = static_cast<short>(((direction & LIBNBD_AIO_DIRECTION_READ) ? POLLIN : 0) |
                                    ((direction & LIBNBD_AIO_DIRECTION_WRITE) ? POLLOUT : 0));
  fds[(*n)++] = pollfd{fd, events, 0};
}

// Tells the connection what its socket is ready for. Returns -1 where the
// connection fails.
int notify(nbd_handle* nbd, const pollfd& fd) {
  if ((fd.revents & (POLLIN | POLLHUP | POLLERR)) != 0 && nbd_aio_notify_read(nbd) < 0) return -1;
  if ((fd.revents & POLLOUT) != 0 && nbd_aio_notify_write(nbd) < 0) return -1;
  return 0;
}

}  // namespace

const copy_end_ops nbd_end_ops = {true,      nbd_open, nbd_position, nbd_in_hole, nbd_read,
                                  nbd_write, nbd_move, nbd_close_end};

int nbd_request_done(copy_end* end, int64_t cookie, bool wait, copy_end* other, const char* what, uint64_t byte,
                     char* message) {
  for (;;) {
    int done = nbd_aio_command_completed(end->nbd, static_cast<uint64_t>(cookie));
    if (done == 1) return 1;
    if (done == 0 && !wait) return 0;
    if (done == 0) {
      pollfd fds[2];
      nfds_t n = 0;
      watch(end->nbd, fds, &n);
      if (n == 1 && other != nullptr && other->nbd != nullptr) watch(other->nbd, fds, &n);
      int ready = n == 0 ? -1 : poll(fds, n, -1);
      if (ready < 0 && n != 0 && errno == EINTR) continue;
      if (ready >= 0) {
        if (n == 2) notify(other->nbd, fds[1]);  // its own wait sees its failure
        if (notify(end->nbd, fds[0]) == 0) continue;
      }
    }
    std::snprintf(message, failure_text_bytes, "Worker: %s failed at byte %llu: %s\n", what,
                  static_cast<unsigned long long>(byte), last_nbd_failure().text);
    return -1;
  }
}
