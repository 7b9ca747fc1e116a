// SPDX-License-Identifier: MIT
// A file or a device as an end of a copy worker: one descriptor, whose file
// position walks with the copy; every call is done when it returns. The
// stream's copy writes and closes its target through the same descriptor
// calls (write_whole, end_worker_run).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "copy_end.hpp"
#include "file_access.hpp"
#include "file_offset.hpp"

namespace {

int file_open(copy_end* end, bool source) {
  end->fd = open_path(end->name, source ? O_RDONLY : O_WRONLY, end->direct);
  if (end->fd >= 0) return 0;
  std::printf("Worker: cannot open %s `%s': %s\n", source ? "source" : "target", end->name, std::strerror(errno));
  return -1;
}

int file_position(copy_end* end, bool source) {
  if (end->offset != 0 && seek_bytes(end->fd, end->offset, SEEK_SET) < 0) {
    std::printf("Worker: failed to seek in %s: %s\n", source ? "source" : "target", std::strerror(errno));
    return -1;
  }
  if (source) end->holes = make_hole_map(end->fd, end->direct);
  return 0;
}

bool file_in_hole(copy_end* end, uint64_t at, size_t length) {
  if (!block_in_hole(&end->holes, end->offset + at, length, &end->stale)) return false;
  end->stale = true;  // taken unread: the position stays behind
  return true;
}

void file_read(copy_end* end, block_slot* slot) {
  slot->failed = true;
  if (end->stale) {
    // Put the file position where the copy stands before reading.
    if (seek_bytes(end->fd, end->offset + slot->at, SEEK_SET) < 0) {
      std::snprintf(slot->message, sizeof slot->message, "Worker: failed to seek in source: %s\n",
                    std::strerror(errno));
      return;
    }
    end->stale = false;
  }
  ssize_t got;
  do {
    got = read(end->fd, slot->bytes, slot->request);
  } while (got < 0 && errno == EINTR);  // a signal came before anything was read: again
  if (got < 0) {
    std::snprintf(slot->message, sizeof slot->message, "Worker: read() failed: %s\n", std::strerror(errno));
    return;
  }
  if (got == 0) {
    std::snprintf(slot->message, sizeof slot->message, "Worker: no more data available.\n");
    return;
  }
  slot->count = static_cast<size_t>(got);
  if (slot->count < slot->request) slot->short_read = static_cast<int>(slot->count * 100 / slot->request);
  slot->failed = false;
}

void file_write(copy_end* end, block_slot* slot) {
  if (slot->zero) {
    // The target already holds zeros here: move past instead of writing.
    if (seek_bytes(end->fd, slot->count, SEEK_CUR) < 0) {
      std::snprintf(slot->message, sizeof slot->message, "Worker: failed to seek in target: %s\n",
                    std::strerror(errno));
      slot->failed = true;
    }
    return;
  }
  if (write_whole(end->fd, slot->bytes, slot->count, nullptr, slot->message) < 0) slot->failed = true;
}

int file_move(copy_end* end, uint64_t bytes) { return seek_bytes(end->fd, bytes, SEEK_CUR) < 0 ? -1 : 0; }

int file_close(copy_end* end) {
  int closed = close(end->fd);
  end->fd = -1;
  return closed;
}

}  // namespace

const copy_end_ops file_end_ops = {false,     file_open, file_position, file_in_hole, file_read,
                                   file_write, file_move, file_close};

int write_whole(int fd, const unsigned char* bytes, size_t count, const uint64_t* at, char* message) {
  size_t done = 0;
  while (done < count) {
    size_t asked = count - done;
    off_t position;
    ssize_t n = at == nullptr                                   ? write(fd, bytes + done, asked)
                : to_file_offset(*at + done, &position) < 0 ? -1
                                                              : pwrite(fd, bytes + done, asked, position);
    if (n < 0 && errno == EINTR) continue;  // a signal came before anything was written: again
    if (n < 0) {
      std::snprintf(message, failure_text_bytes, "Worker: write() failed: %s\n", std::strerror(errno));
      return -1;
    }
    if (n == 0) {
      std::snprintf(message, failure_text_bytes, "Worker: no more space left.\n");
      return -1;
    }
    if (static_cast<size_t>(n) < asked)
      std::printf("Worker: INFO: written only %d%% of requested size.\n",
                  static_cast<int>(static_cast<size_t>(n) * 100 / asked));
    done += static_cast<size_t>(n);
  }
  return 0;
}

int end_worker_run(const copy_job& job, int* target_fd, int* source_fd, const timespec& start) {
  int target_closed = close(*target_fd);
  int close_errno = errno;
  *target_fd = -1;
  if (source_fd != nullptr) {
    close(*source_fd);
    *source_fd = -1;
  }
  return finish_worker_run(job, target_closed, close_errno, start);
}

copy_end make_copy_end(bool nbd, const char* name, uint64_t offset, uint64_t length, bool direct) {
  copy_end end{};
  end.length = length;
  end.ops = nbd ? &nbd_end_ops : &file_end_ops;
  end.name = name;
  end.offset = offset;
  end.direct = direct;
  end.fd = -1;
  return end;
}
