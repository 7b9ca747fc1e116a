// SPDX-License-Identifier: MIT
#include "mend_step.hpp"

#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "all_zero.hpp"
#include "console.hpp"
#include "copy_limits.hpp"
#include "file_offset.hpp"
#include "pair_reader.hpp"
#include "pair_workers.hpp"

namespace {

// What is written where a block must read as zero and the target cannot
// zero it in place: never a buffer that a read may fill. Aligned for a
// direct target whose logical blocks are up to this size. Not const, so
// that it takes no room in the program file.
constexpr size_t zeros_alignment = 4096;
alignas(zeros_alignment) unsigned char zero_block[block_size];

// Writes count bytes at offset into the pair's target, calling again after
// a short write for the rest. Returns 0, or -1 after a message naming the
// byte the refused call was to write first.
int write_at(pair_reader* pair, const unsigned char* bytes, uint64_t offset, size_t count) {
  const pair_side& target = pair->target;
  size_t done = 0;
  while (done < count) {
    off_t at;
    ssize_t n = to_file_offset(offset + done, &at) < 0 ? -1 : pwrite(target.fd, bytes + done, count - done, at);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = ENOSPC;
    if (n <= 0) {
      say_failure(&pair->failure, "Error: cannot write target `%s' at byte %llu: %s\n", target.path,
                  static_cast<unsigned long long>(offset + done), std::strerror(errno));
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

// A file system or device that cannot free or zero a range says so; the
// next way is then tried, and zeros are written in the end.
bool not_offered(int error) { return error == EOPNOTSUPP || error == EINVAL || error == ENOTTY; }

// Frees the range: it reads as zeros, a file stays sparse, and a thin
// device (a loop device over a sparse file, a thin volume, a disk that
// deallocates) gets the space back. Returns 0, or -1 with errno set.
int punch_hole(int fd, off_t at, off_t count) {
  int rc;
  do rc = fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, at, count);
  while (rc < 0 && errno == EINTR);
  return rc;
}

// Has a device zero the range, by a command of its own where it has one,
// else by the kernel writing zeros. It never frees the range. Returns 0,
// or -1 with errno set.
int zero_out(int fd, uint64_t offset, uint64_t length) {
  uint64_t range[2] = {offset, length};
  int rc;
  do rc = ioctl(fd, BLKZEROOUT, range);
  while (rc < 0 && errno == EINTR);
  return rc;
}

// Makes the length bytes at offset read as zero without writing them where
// the target can: freed first, and on a device, which takes whole logical
// blocks only, zeroed next. Returns 0 when done, 1 when zeros must be
// written instead, or -1 after a message.
int zero_in_place(pair_reader* pair, uint64_t offset, uint64_t length) {
  const pair_side& target = pair->target;
  off_t at, count;
  if (to_file_offset(offset, &at) < 0 || to_file_offset(length, &count) < 0) return 1;
  if (target.direct && (offset % target.logical != 0 || length % target.logical != 0)) return 1;
  int rc = punch_hole(target.fd, at, count);
  if (rc < 0 && target.direct && not_offered(errno)) rc = zero_out(target.fd, offset, length);
  if (rc == 0) return 0;
  if (not_offered(errno)) return 1;
  say_failure(&pair->failure, "Error: cannot zero target `%s' at byte %llu: %s\n", target.path,
              static_cast<unsigned long long>(offset), std::strerror(errno));
  return -1;
}

// Whether zeros for the length bytes at offset can be written straight from
// the zero block: always to a file; to a direct target where they cover
// whole logical blocks that the block's alignment serves.
bool zeros_from_zero_block(const pair_side& target, uint64_t offset, size_t length) {
  if (!target.direct) return true;
  return target.logical <= zeros_alignment && offset % target.logical == 0 && length % target.logical == 0;
}

// Puts bytes (nullptr: zeros) of the block at target_at in place. Zeros go
// from the zero block where they can; any other write to a direct target
// goes from the pair's aligned merge buffer: the enclosing logical blocks
// as read, with the bytes laid over them, so that a block that does not end
// on a logical block keeps the device's bytes past it. The buffer the
// reads filled stays as read: the read-ahead may be copying from it.
int put_block(pair_reader* pair, const block_view& view, uint64_t target_at, const unsigned char* bytes) {
  pair_side& target = pair->target;
  if (bytes == nullptr && zeros_from_zero_block(target, target_at, view.length))
    return write_at(pair, zero_block, target_at, view.length);
  if (!target.direct) return write_at(pair, bytes, target_at, view.length);
  unsigned char* merged = pair->merge_buffer;
  const size_t head = static_cast<size_t>(target_at - view.target_begin);
  const size_t past = head + view.length;
  std::memcpy(merged, view.target_buffer, head);
  if (bytes == nullptr)
    std::memset(merged + head, 0, view.length);
  else
    std::memcpy(merged + head, bytes, view.length);
  std::memcpy(merged + past, view.target_buffer + past, view.target_bytes - past);
  return write_at(pair, merged, view.target_begin, view.target_bytes);
}

void print_block(const char* verb, uint64_t target_at, uint64_t length) {
  print_clean_row("%s: block at target byte %llu (%llu bytes)\n", verb, static_cast<unsigned long long>(target_at),
              static_cast<unsigned long long>(length));
}

}  // namespace

int mend_block(pair_job& job, pair_reader* pair, const block_view& view) {
  uint64_t target_at = job.slot.target_offset + view.at;
  bool source_zero = view.source == nullptr || is_all_zero(view.source, view.length);
  bool target_zero = view.target == nullptr || is_all_zero(view.target, view.length);
  bool equal =
      source_zero ? target_zero : view.target != nullptr && std::memcmp(view.source, view.target, view.length) == 0;
  if (pair->target.exported) {
    // Its requests go out over the worker's connection, several in flight;
    // a stream's worker tells each block before it takes the next.
    pair->target.remote.looked_at = &job.blocks;
    export_outcome outcome{equal ? nullptr : source_zero ? "Zeroed" : "Wrote",
                           equal ? &job.equal : source_zero ? &job.zeroed : &job.written,
                           target_at, view.length, false, false};
    return tell_export_block(&pair->target.remote, outcome, equal || source_zero ? nullptr : view.source,
                             job.slot.stream != nullptr, &pair->failure);
  }
  if (equal) {
    job.equal++;
  } else if (source_zero) {
    // A tail that ends inside a logical block is merged and written back.
    int in_place = zero_in_place(pair, target_at, view.length);
    if (in_place < 0) return -1;
    if (in_place > 0 && put_block(pair, view, target_at, nullptr) < 0) return -1;
    print_block("Zeroed", target_at, view.length);
    job.zeroed++;
  } else {
    if (put_block(pair, view, target_at, view.source) < 0) return -1;
    print_block("Wrote", target_at, view.length);
    job.written++;
  }
  return 0;
}
