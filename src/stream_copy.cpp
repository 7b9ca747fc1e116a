// SPDX-License-Identifier: MIT
#include "stream_copy.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "all_zero.hpp"
#include "block_progress.hpp"
#include "console.hpp"
#include "copy_end.hpp"
#include "file_access.hpp"
#include "file_offset.hpp"
#include "setup.hpp"
#include "stream_walk.hpp"
#include "worker.hpp"

namespace {

// The largest logical block whose tail the worker merges: the bytes of the
// stream's last logical block are kept meanwhile in a mapping made for the
// merge, not on the stack, which may be small (128 KiB with musl).
const size_t largest_merged_logical = 65536;

// A direct target takes whole logical blocks only, and the stream's last
// block may end anywhere: the device's own last logical block of it is read
// through a descriptor of its own, the stream's bytes are laid over it, and
// the whole logical blocks are written back, so that the bytes past the
// stream's end keep what the device held. The block's room in the ring
// holds the rounded-up length, 1 MiB being a multiple of any logical block;
// the stream's bytes of the last one wait in kept meanwhile. Returns 0, or
// -1 with the failure's message in message.
int merge_tail(const copy_job& job, int target_fd, const stream_block& block, uint64_t at, unsigned char* kept,
               char* message) {
  const size_t logical = job.target_logical;
  const size_t head = block.length / logical * logical;
  const size_t tail = block.length - head;
  std::memcpy(kept, block.bytes + head, tail);
  int fd = open_path(job.target_path, O_RDONLY, true);
  if (fd < 0) {
    std::snprintf(message, failure_text_bytes, "Worker: cannot open target `%s': %s\n", job.target_path,
                  std::strerror(errno));
    return -1;
  }
  off_t position;
  ssize_t n;
  do n = to_file_offset(at + head, &position) < 0 ? -1 : pread(fd, block.bytes + head, logical, position);
  while (n < 0 && errno == EINTR);
  int error = errno;
  close(fd);
  if (n < 0) {
    std::snprintf(message, failure_text_bytes, "Worker: cannot read target `%s' at byte %llu: %s\n", job.target_path,
                  static_cast<unsigned long long>(at + head), std::strerror(error));
    return -1;
  }
  // Past the device's end there is nothing to keep: the write says so.
  if (static_cast<size_t>(n) < logical) std::memset(block.bytes + head + n, 0, logical - static_cast<size_t>(n));
  std::memcpy(block.bytes + head, kept, tail);
  return write_whole(target_fd, block.bytes, head + logical, &at, message);
}

// The merge (merge_tail) with the room it keeps the tail in.
int write_merged(const copy_job& job, int target_fd, const stream_block& block, uint64_t at, char* message) {
  void* kept = mmap(nullptr, largest_merged_logical, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (kept == MAP_FAILED) {
    std::snprintf(message, failure_text_bytes, "Worker: cannot allocate buffer: %s\n", std::strerror(errno));
    return -1;
  }
  int rc = merge_tail(job, target_fd, block, at, static_cast<unsigned char*>(kept), message);
  munmap(kept, largest_merged_logical);
  return rc;
}

// Whether the block is written through the merge: a direct target, a
// length off its logical blocks and a start on them. A start off them fails
// as any direct write there does.
bool needs_merge(const copy_job& job, const stream_block& block, uint64_t at) {
  uint64_t logical = job.target_logical;
  return job.target_direct != 0 && logical > 1 && logical <= largest_merged_logical && block_size % logical == 0 &&
         block.length % logical != 0 && at % logical == 0;
}

static_assert(nbd_depth <= static_cast<size_t>(max_stream_held), "the ring holds an export's writes in flight");

// An export target, written over the worker's own connection with
// nbd_depth blocks on their way at once, each in its place among the
// slots, whose buffer is the ring's.
struct export_turn {
  copy_end target;
  block_slot slots[nbd_depth];
};

// What the copy's walk through the stream works with.
struct copy_turn {
  copy_job* job;
  int target_fd;
  export_turn* remote;  // an export target's, else null
  char message[failure_text_bytes];
};

// Writes the block at its place unless it is all zero.
int copy_block(void* worker, const stream_block& block) {
  copy_turn& turn = *static_cast<copy_turn*>(worker);
  copy_job& job = *turn.job;
  // Only the stream's end leaves a block short: its last.
  if (block.stream_ended)
    std::printf("Worker: INFO: read only %d%% of requested size.\n",
                static_cast<int>(block.length * 100 / block.request));
  uint64_t at = job.target_offset + block.offset;
  if (is_all_zero(block.bytes, block.length)) {
    // The target already holds zeros here.
    *job.skipped_out += 1;
    return 0;
  }
  int rc = needs_merge(job, block, at) ? write_merged(job, turn.target_fd, block, at, turn.message)
                                       : write_whole(turn.target_fd, block.bytes, block.length, &at, turn.message);
  if (rc < 0) return -1;
  *job.written_out += 1;
  return 0;
}

void word_copy_failure(void* worker, stream_take take, const stream_block& block) {
  copy_turn& turn = *static_cast<copy_turn*>(worker);
  if (take == stream_read_failed)
    std::snprintf(turn.message, sizeof turn.message, "Worker: read() failed: %s\n", std::strerror(block.error));
  else
    std::snprintf(turn.message, sizeof turn.message, "Worker: no more data available.\n");
}

// The per-block text, as the copy of a range prints it.
void print_copied(void* worker, const stream_block& block, uint64_t done) {
  const copy_job& job = *static_cast<copy_turn*>(worker)->job;
  print_progress(block.request, done, *job.skipped_out, *job.written_out);
}

const stream_walk_calls copy_calls = {copy_block, word_copy_failure, print_copied, nullptr, nullptr};

// Sends the block's write to the export unless it is all zero; a write
// refused at once is kept in its slot for its turn.
void begin_export_block(void* worker, const stream_block& block, unsigned place) {
  export_turn& remote = *static_cast<copy_turn*>(worker)->remote;
  block_slot& slot = remote.slots[place];
  slot.bytes = block.bytes;
  slot.at = block.offset;
  slot.request = block.request;
  slot.count = block.length;
  slot.read_cookie = slot.write_cookie = 0;
  slot.failed = false;
  slot.short_read = block.stream_ended ? static_cast<int>(block.length * 100 / block.request) : -1;
  slot.zero = is_all_zero(block.bytes, block.length);
  remote.target.ops->write(&remote.target, &slot);
}

// The block's write done, or its failure, and its count; the short read of
// the stream's last block is told here, before its line.
int settle_export_block(void* worker, const stream_block&, unsigned place, bool wait) {
  copy_turn& turn = *static_cast<copy_turn*>(worker);
  copy_job& job = *turn.job;
  export_turn& remote = *turn.remote;
  block_slot& slot = remote.slots[place];
  if (!slot.failed && slot.write_cookie != 0) {
    int done = nbd_request_done(&remote.target, slot.write_cookie, wait, nullptr, "write()",
                                remote.target.offset + slot.at, slot.message);
    if (done == 0) return 0;
    if (done < 0) slot.failed = true;
  }
  slot.write_cookie = 0;
  if (slot.short_read >= 0) std::printf("Worker: INFO: read only %d%% of requested size.\n", slot.short_read);
  if (slot.failed) {
    std::snprintf(turn.message, sizeof turn.message, "%s", slot.message);
    return -1;
  }
  *(slot.zero ? job.skipped_out : job.written_out) += 1;
  return 1;
}

const stream_walk_calls export_calls = {nullptr, word_copy_failure, print_copied, begin_export_block,
                                        settle_export_block};

// Connects, walks and disconnects; the caller lets go of the connection
// where the run ends before. Nothing of the run is flushed, as for a file.
int copy_onto_export(copy_job& job, copy_turn* turn, copy_end* target) {
  if (target->ops->open(target, false) < 0) return -1;
  timespec start;
  if (read_worker_clock(&start) < 0) return -1;
  const stream_walk walk = {job.stream, export_calls, turn, turn->message, &job.length, job.progress, nbd_depth};
  if (walk_stream(walk) < 0) return -1;
  int target_closed = target->ops->close(target);
  return finish_worker_run(job, target_closed, errno, start);
}

// Writes still on their way use the ring's blocks: the connection goes
// before the worker ends, and the ring only after every worker.
int run_export_worker(copy_job& job, copy_turn* turn) {
  export_turn remote;
  remote.target = make_copy_end(true, job.target_path, job.target_offset, 0, false);
  turn->remote = &remote;
  int result = copy_onto_export(job, turn, &remote.target);
  if (remote.target.nbd != nullptr) remote.target.ops->close(&remote.target);
  turn->remote = nullptr;
  return result;
}

int run_stream_worker(copy_job& job, copy_turn* turn) {
  turn->target_fd = open_path(job.target_path, O_WRONLY, job.target_direct != 0);
  if (turn->target_fd < 0) {
    std::printf("Worker: cannot open target `%s': %s\n", job.target_path, std::strerror(errno));
    return -1;
  }
  timespec start;
  if (read_worker_clock(&start) < 0) return -1;
  const stream_walk walk = {job.stream, copy_calls, turn, turn->message, &job.length, job.progress, 1};
  if (walk_stream(walk) < 0) return -1;
  return end_worker_run(job, &turn->target_fd, nullptr, start);
}

}  // namespace

void* copy_stream_worker(void* arg) {
  // The input fields, and length, which is this worker's count; thread
  // creation may still be storing the handle into the record's thread field.
  copy_job& job = *static_cast<copy_job*>(arg);
  copy_turn turn;
  turn.job = &job;
  turn.target_fd = -1;
  turn.remote = nullptr;
  turn.message[0] = '\0';
  int result = job.target_nbd != 0 ? run_export_worker(job, &turn) : run_stream_worker(job, &turn);
  std::putchar('\n');
  if (turn.target_fd >= 0) close(turn.target_fd);
  worker_finished(job.finish);
  return reinterpret_cast<void*>(static_cast<intptr_t>(result));
}

int close_stream_copy(stream_source* stream, const copy_plan& plan, int status) {
  int more = end_stream_source(stream, status == 0 && !plan.image_known);
  if (more < 0) {
    std::printf("Worker: read() failed: %s\n", std::strerror(errno));
    return 1;
  }
  if (more > 0) {
    std::printf("Short: the target ends at byte %llu, and the image goes on past it\n",
                static_cast<unsigned long long>(plan.target_size));
    return 1;
  }
  return status;
}
