// SPDX-License-Identifier: MIT
#include "worker.hpp"

#include "all_zero.hpp"
#include "block_progress.hpp"
#include "clock.hpp"
#include "console.hpp"
#include "file_access.hpp"
#include "file_offset.hpp"
#include "hole_map.hpp"
#include "huge_buffer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Blocks taken from a source hole, one after another, whose move of the
// target is still owed: the worker moves the target once for all of them.
struct hole_run {
  uint64_t blocks;
  uint64_t bytes;          // the move owed
  uint64_t first_total;    // total_read when the run began
  uint64_t first_skipped;  // skipped when the run began
};

// Everything a worker holds, so that one clean-up can release exactly what
// is still open or allocated, however the run ended.
struct worker_state {
  int source_fd = -1;
  int target_fd = -1;
  void* allocation = nullptr;
  unsigned char* window = nullptr;
  uint64_t total_read = 0;
  hole_map source_holes{};
  // The source's file position is not where the copy stands: a hole query
  // moved it, or a block was taken unread.
  bool source_stale = false;
  hole_run run{};
  progress_batch batch{};  // the lines of the run's blocks
};

// The worker's one allocation: the 1 MiB window lies inside it, aligned
// for direct I/O, and the rest holds the text of the progress batch.
const size_t buffer_size = 2 * block_size;

// Highest multiple of block_size at or below block_size bytes past the
// allocation's start: 1 MiB of the 2 MiB allocation, aligned for O_DIRECT.
unsigned char* transfer_window(void* allocation) {
  uintptr_t past = reinterpret_cast<uintptr_t>(allocation) + block_size;
  return reinterpret_cast<unsigned char*>(past - past % block_size);
}

// The batch's text takes the larger part of the allocation beside the
// window: all of the first MiB where the allocation lies on a 2 MiB
// boundary, as it usually does, and never less than half a MiB. Only hole
// runs write to it, so a dense copy never touches its pages.
void place_batch(worker_state& st) {
  unsigned char* start = static_cast<unsigned char*>(st.allocation);
  size_t before = static_cast<size_t>(st.window - start);
  size_t after = buffer_size - before - static_cast<size_t>(block_size);
  if (before >= after)
    start_batch(&st.batch, reinterpret_cast<char*>(start), before);
  else
    start_batch(&st.batch, reinterpret_cast<char*>(st.window + block_size), after);
}

// Takes the block of request bytes at the copy's position as the zeros of
// a source hole: the target's move is owed, and its line waits in the batch.
void add_to_hole_run(const copy_job& job, worker_state& st, size_t request) {
  if (st.run.blocks == 0) {
    st.run.first_total = st.total_read;
    st.run.first_skipped = *job.skipped_out;
  }
  st.run.blocks++;
  st.run.bytes += request;
  st.total_read += request;
  *job.skipped_out += 1;
  add_progress(&st.batch, request, st.total_read, *job.skipped_out, *job.written_out);
}

// Moves the target past the pending hole run and hands its lines over. One
// move stands for one per block. Where the system refuses it, the run is
// redone block by block, so that the copy fails at the very block whose own
// move is refused, after the lines of the blocks before it and no more:
// where the limit lies (a device's end, a file system's largest position)
// is the system's to say. Returns 0, or -1 after a message.
int end_hole_run(const copy_job& job, worker_state& st) {
  if (st.run.blocks == 0) return 0;
  hole_run run = st.run;
  st.run = hole_run{};
  if (seek_bytes(st.target_fd, run.bytes, SEEK_CUR) >= 0) {
    hand_over(&st.batch, run.blocks);
    publish_progress(job.progress, st.total_read);
    return 0;
  }
  uint64_t position = run.first_total;
  for (uint64_t done = 0; done < run.blocks; done++) {
    uint64_t left = job.length - position;
    uint64_t count = left < block_size ? left : block_size;
    if (seek_bytes(st.target_fd, count, SEEK_CUR) < 0) {
      int error = errno;
      hand_over(&st.batch, done);
      *job.skipped_out = run.first_skipped + done;
      std::printf("Worker: failed to seek in target: %s\n", std::strerror(error));
      return -1;
    }
    position += count;
  }
  hand_over(&st.batch, run.blocks);
  publish_progress(job.progress, st.total_read);
  return 0;
}

// Reads the block of request bytes at the copy's position and writes it,
// or moves the target past it when it is all zero. Returns 0, or -1 after
// a message.
int copy_read_block(const copy_job& job, worker_state& st, size_t request) {
  if (st.source_stale) {
    // Put the file position where the copy stands before reading.
    if (seek_bytes(st.source_fd, job.source_offset + st.total_read, SEEK_SET) < 0) {
      std::printf("Worker: failed to seek in source: %s\n", std::strerror(errno));
      return -1;
    }
    st.source_stale = false;
  }
  ssize_t got;
  do {
    got = read(st.source_fd, st.window, request);
  } while (got < 0 && errno == EINTR);  // a signal came before anything was read: again
  if (got < 0) {
    std::printf("Worker: read() failed: %s\n", std::strerror(errno));
    return -1;
  }
  if (got == 0) {
    std::puts("Worker: no more data available.");
    return -1;
  }
  size_t count = static_cast<size_t>(got);
  if (count < request)
    std::printf("Worker: INFO: read only %d%% of requested size.\n", static_cast<int>(count * 100 / request));
  st.total_read += count;

  if (is_all_zero(st.window, count)) {
    // The target already holds zeros here: move past instead of writing.
    if (seek_bytes(st.target_fd, count, SEEK_CUR) < 0) {
      std::printf("Worker: failed to seek in target: %s\n", std::strerror(errno));
      return -1;
    }
    *job.skipped_out += 1;
  } else {
    char message[failure_text_bytes];
    if (write_whole(st.target_fd, st.window, count, nullptr, message) < 0) {
      std::printf("%s", message);
      return -1;
    }
    *job.written_out += 1;
  }
  print_progress(request, st.total_read, *job.skipped_out, *job.written_out);
  publish_progress(job.progress, st.total_read);
  return 0;
}

// Copies the range block by block from the current positions of both
// descriptors. Returns 0 when the whole range is done, -1 after a message.
int copy_blocks(const copy_job& job, worker_state& st) {
  for (;;) {
    uint64_t left = job.length - st.total_read;
    size_t request = static_cast<size_t>(left < block_size ? left : block_size);
    if (request == 0) return end_hole_run(job, st);

    // A block inside a hole of the source is the zeros a read would return.
    if (block_in_hole(&st.source_holes, job.source_offset + st.total_read, request, &st.source_stale)) {
      st.source_stale = true;
      add_to_hole_run(job, st, request);
      if (batch_full(st.batch) && end_hole_run(job, st) < 0) return -1;
      continue;
    }
    // The run's lines and move come before anything this block does or says.
    if (end_hole_run(job, st) < 0) return -1;
    if (copy_read_block(job, st, request) < 0) return -1;
  }
}

// Opens, positions, copies and closes; the caller releases what is left.
int run_worker(const copy_job& job, worker_state& st) {
  st.source_fd = open_path(job.source_path, O_RDONLY, job.source_direct != 0);
  if (st.source_fd < 0) {
    std::printf("Worker: cannot open source `%s': %s\n", job.source_path, std::strerror(errno));
    return -1;
  }
  st.target_fd = open_path(job.target_path, O_WRONLY, job.target_direct != 0);
  if (st.target_fd < 0) {
    std::printf("Worker: cannot open target `%s': %s\n", job.target_path, std::strerror(errno));
    return -1;
  }
  st.allocation = map_huge_buffer(buffer_size);
  if (st.allocation == nullptr) {
    std::printf("Worker: cannot allocate buffer: %s\n", std::strerror(errno));
    return -1;
  }
  st.window = transfer_window(st.allocation);
  place_batch(st);

  timespec start;
  if (read_worker_clock(&start) < 0) return -1;
  if (job.source_offset != 0 &&
      seek_bytes(st.source_fd, job.source_offset, SEEK_SET) < 0) {
    std::printf("Worker: failed to seek in source: %s\n", std::strerror(errno));
    return -1;
  }
  if (job.target_offset != 0 &&
      seek_bytes(st.target_fd, job.target_offset, SEEK_SET) < 0) {
    std::printf("Worker: failed to seek in target: %s\n", std::strerror(errno));
    return -1;
  }

  st.source_holes = make_hole_map(st.source_fd, job.source_direct != 0);
  if (copy_blocks(job, st) < 0) return -1;

  return end_worker_run(job, &st.target_fd, &st.source_fd, start);
}

}  // namespace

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

int read_worker_clock(timespec* t) {
  if (clock_gettime(CLOCK_MONOTONIC, t) == 0) return 0;
  std::printf("Worker: failed to retrieve time: %s\n", std::strerror(errno));
  return -1;
}

int end_worker_run(const copy_job& job, int* target_fd, int* source_fd, const timespec& start) {
  // The close of the target is where a file system may report data it could
  // not store; such a range has not been copied.
  int target_closed = close(*target_fd);
  int close_errno = errno;
  *target_fd = -1;
  if (source_fd != nullptr) {
    close(*source_fd);
    *source_fd = -1;
  }
  if (target_closed < 0) {
    std::printf("Worker: failed to close target: %s\n", std::strerror(close_errno));
    return -1;
  }
  timespec end;
  if (read_worker_clock(&end) < 0) return -1;
  *job.time_out = ts_diff(end, start);
  return 0;
}

void* copy_worker(void* arg) {
  // Only the input fields are read: thread creation may still be storing
  // the handle into this record's thread field.
  const copy_job& job = *static_cast<const copy_job*>(arg);
  worker_state st;
  int result = run_worker(job, st);

  std::putchar('\n');
  if (st.target_fd >= 0) close(st.target_fd);
  if (st.source_fd >= 0) close(st.source_fd);
  if (st.allocation != nullptr) unmap_huge_buffer(st.allocation, buffer_size);
  worker_finished(job.finish);
  return reinterpret_cast<void*>(static_cast<intptr_t>(result));
}
