// SPDX-License-Identifier: MIT
#include "compare_worker.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "all_zero.hpp"
#include "copy_limits.hpp"
#include "file_access.hpp"
#include "file_offset.hpp"
#include "holes.hpp"
#include "huge_buffer.hpp"

namespace {

// One of the two paths as the worker reads it.
struct side {
  const char* what;  // "source" or "target"
  const char* path;
  int fd = -1;
  bool direct = false;   // reads must start, end and land on logical blocks
  bool stream = false;   // read in order, without offsets
  uint64_t logical = 1;  // the device's logical block size, for direct reads
  hole_map holes{};
  unsigned char* buffer = nullptr;
  // The last direct read: where it ended in the file, and its length in the
  // buffer. Its last logical block may hold the start of the next block.
  uint64_t read_end = 0;
  uint64_t read_length = 0;
};

uint64_t round_up(uint64_t value, uint64_t unit) { return (value + unit - 1) / unit * unit; }

int open_side(side* s, const char* what, const char* path, bool direct, bool stream) {
  s->what = what;
  s->path = path;
  s->direct = direct;
  s->stream = stream;
  s->fd = open_path(path, O_RDONLY, direct);
  if (s->fd < 0) {
    std::printf("Error: cannot open %s `%s': %s\n", what, path, std::strerror(errno));
    return -1;
  }
  int logical = 0;
  if (direct) s->logical = ioctl(s->fd, BLKSSZGET, &logical) == 0 && logical > 0 ? static_cast<uint64_t>(logical) : 4096;
  s->holes = make_hole_map(s->fd, direct);
  return 0;
}

// Reads up to length bytes at offset (in order, for a stream) into buffer,
// calling again after a short read, until the end of the file. Sets *got.
// Returns 0, or -1 after a message.
int read_up_to(side* s, unsigned char* buffer, uint64_t offset, uint64_t length, uint64_t* got) {
  *got = 0;
  while (*got < length) {
    ssize_t n;
    off_t at;
    if (s->stream) {
      n = read(s->fd, buffer + *got, length - *got);
    } else if (to_file_offset(offset + *got, &at) < 0) {
      n = -1;
    } else {
      n = pread(s->fd, buffer + *got, length - *got, at);
    }
    if (n < 0) {
      std::printf("Error: cannot read %s `%s' at byte %llu: %s\n", s->what, s->path,
                  static_cast<unsigned long long>(offset + *got), std::strerror(errno));
      return -1;
    }
    if (n == 0) break;
    *got += static_cast<uint64_t>(n);
  }
  return 0;
}

// Points *bytes at the length bytes at offset. A direct read takes the
// logical blocks that enclose them; a logical block that the last read
// already brought is kept, not read again. *available is how many of them
// there are: all of them, or where a source that may end did end. Returns 0,
// or -1 after a message, also when the path ends before the bytes do.
int fetch(side* s, uint64_t offset, uint64_t length, bool may_end, const unsigned char** bytes,
          uint64_t* available) {
  uint64_t begin = offset, kept = 0;
  if (s->direct) {
    begin = offset - offset % s->logical;
    if (s->read_length >= s->logical && s->read_end == begin + s->logical && begin != offset) {
      std::memmove(s->buffer, s->buffer + s->read_length - s->logical, s->logical);
      kept = s->logical;
    }
  }
  uint64_t end = s->direct ? round_up(offset + length, s->logical) : offset + length;
  uint64_t got = 0;
  if (read_up_to(s, s->buffer + kept, begin + kept, end - begin - kept, &got) < 0) return -1;
  s->read_end = begin + kept + got;
  s->read_length = kept + got;
  *available = length;
  if (s->read_end < offset + length) {
    if (!may_end) {
      std::printf("Error: %s `%s' ends at byte %llu, inside the range\n", s->what, s->path,
                  static_cast<unsigned long long>(s->read_end));
      return -1;
    }
    *available = s->read_end > offset ? s->read_end - offset : 0;
  }
  *bytes = s->buffer + (offset - begin);
  return 0;
}

// Whether a stream still has bytes: one more read tells. Returns 1 or 0, or
// -1 after a message.
int stream_goes_on(side* s) {
  ssize_t n;
  do n = read(s->fd, s->buffer, 1);
  while (n < 0 && errno == EINTR);
  if (n < 0) {
    std::printf("Error: cannot read %s `%s' past the range: %s\n", s->what, s->path, std::strerror(errno));
    return -1;
  }
  return n > 0 ? 1 : 0;
}

// Both buffers in one mapping, each on a huge page of its own where the
// kernel offers them: the enclosing logical blocks of a 1 MiB block fit.
void* map_buffers(side* source, side* target, size_t* size) {
  uint64_t logical = source->logical > target->logical ? source->logical : target->logical;
  uint64_t each = round_up(block_size + 2 * logical, huge_page_size);
  *size = static_cast<size_t>(2 * each);
  unsigned char* p = static_cast<unsigned char*>(map_huge_buffer(*size));
  if (p == nullptr) return nullptr;
  source->buffer = p;
  target->buffer = p + each;
  return p;
}

// Compares the range block by block. Returns 0, or -1 after a message.
int compare_blocks(compare_job& job, side* source, side* target) {
  bool may_end = job.source_may_end != 0;
  for (uint64_t at = 0; at < job.length; at += block_size) {
    uint64_t length = job.length - at < block_size ? job.length - at : block_size;
    uint64_t source_at = job.source_offset + at, target_at = job.target_offset + at;
    // A hole reads as zeros, so a block in a hole on either side needs no
    // read there; on both sides, no read at all.
    bool moved = false;
    bool source_zero = block_in_hole(&source->holes, source_at, length, &moved);
    bool target_zero = block_in_hole(&target->holes, target_at, length, &moved);
    uint64_t differs = length;
    if (!(source_zero && target_zero)) {
      const unsigned char* source_bytes = nullptr;
      const unsigned char* target_bytes = nullptr;
      if (!source_zero) {
        uint64_t available = 0;
        if (fetch(source, source_at, length, may_end, &source_bytes, &available) < 0) return -1;
        // The stream ended here: the image is what it yielded.
        if (available == 0) return 0;
        length = available;
      }
      uint64_t ignored = 0;
      if (!target_zero && fetch(target, target_at, length, false, &target_bytes, &ignored) < 0) return -1;
      differs = source_zero   ? first_nonzero(target_bytes, length)
                : target_zero ? first_nonzero(source_bytes, length)
                              : first_difference(source_bytes, target_bytes, length);
    }
    job.blocks++;
    if (differs < length) {
      std::printf("Differs: block at target byte %llu (%llu bytes), first difference at byte %llu\n",
                  static_cast<unsigned long long>(target_at), static_cast<unsigned long long>(length),
                  static_cast<unsigned long long>(target_at + differs));
      if (job.differing == 0) job.first_difference = target_at + differs;
      job.differing++;
    }
    job.compared = at + length;
    __atomic_store_n(&job.done, job.compared, __ATOMIC_RELAXED);
    if (length < block_size && at + length < job.length) return 0;  // the stream's last bytes
  }
  if (may_end) {
    int more = stream_goes_on(source);
    if (more < 0) return -1;
    job.goes_on = more;
  }
  return 0;
}

}  // namespace

uint64_t first_difference(const unsigned char* a, const unsigned char* b, uint64_t count) {
  if (std::memcmp(a, b, count) == 0) return count;
  uint64_t i = 0;
  while (a[i] == b[i]) i++;
  return i;
}

uint64_t first_nonzero(const unsigned char* block, uint64_t count) {
  if (is_all_zero(block, count)) return count;
  uint64_t i = 0;
  while (block[i] == 0) i++;
  return i;
}

void* compare_worker(void* arg) {
  compare_job& job = *static_cast<compare_job*>(arg);
  job.first_difference = UINT64_MAX;
  side source, target;
  void* mapping = nullptr;
  size_t mapping_size = 0;
  int result = -1;
  if (open_side(&source, "source", job.source_path, job.source_direct != 0, job.source_stream != 0) < 0) goto clean_up;
  if (open_side(&target, "target", job.target_path, job.target_direct != 0, false) < 0) goto clean_up;
  mapping = map_buffers(&source, &target, &mapping_size);
  if (mapping == nullptr) {
    std::printf("Error: cannot allocate buffers: %s\n", std::strerror(errno));
    goto clean_up;
  }
  result = compare_blocks(job, &source, &target);

clean_up:
  if (mapping != nullptr) unmap_huge_buffer(mapping, mapping_size);
  if (target.fd >= 0) close(target.fd);
  if (source.fd >= 0) close(source.fd);
  job.result = result;
  __atomic_store_n(&job.finished, 1, __ATOMIC_RELEASE);
  return nullptr;
}
