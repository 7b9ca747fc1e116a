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
#include "file_offset.hpp"
#include "holes.hpp"
#include "huge_buffer.hpp"
#include "setup.hpp"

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
  // One buffer, or two that take turns: the next block lands in one while
  // the last block is compared in the other.
  unsigned char* buffers[2] = {nullptr, nullptr};
  int buffer_count = 1;
  int current = 0;  // the buffer of the last read
  // The last direct read: where it ended in the file, and its length in its
  // buffer. Its last logical block may hold the start of the next block.
  uint64_t read_end = 0;
  uint64_t read_length = 0;
};

// What one block's read brought, without a word said: the target's reads
// run on a thread of their own, and only the worker prints, so that a
// block's line comes out in its turn and the source's line first.
struct read_outcome {
  uint64_t begin = 0;                    // the file position of bytes[0]
  const unsigned char* bytes = nullptr;  // where the read landed
  uint64_t end = 0;                      // where the bytes read end in the file
  bool failed = false;                   // the read stopped at end with error
  int error = 0;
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
// Returns 0, or -1 with errno set.
int read_up_to(side* s, unsigned char* buffer, uint64_t offset, uint64_t length, uint64_t* got) {
  *got = 0;
  while (*got < length) {
    ssize_t n;
    off_t at;
    if (s->stream) {
      n = read(s->fd, buffer + *got, length - *got);
    } else if (to_file_offset(offset + *got, &at)) {
      n = pread(s->fd, buffer + *got, length - *got, at);
    } else {
      n = -1;
    }
    if (n < 0) return -1;
    if (n == 0) break;
    *got += static_cast<uint64_t>(n);
  }
  return 0;
}

// Reads the length bytes at offset into the side's next buffer. A direct
// read takes the logical blocks that enclose them; a logical block that the
// last read already brought is kept, not read again.
void fetch(side* s, uint64_t offset, uint64_t length, read_outcome* out) {
  const unsigned char* last = s->buffers[s->current];
  s->current = (s->current + 1) % s->buffer_count;
  unsigned char* buffer = s->buffers[s->current];
  uint64_t begin = offset, kept = 0;
  if (s->direct) {
    begin = offset - offset % s->logical;
    if (s->read_length >= s->logical && s->read_end == begin + s->logical && begin != offset) {
      std::memmove(buffer, last + s->read_length - s->logical, s->logical);
      kept = s->logical;
    }
  }
  uint64_t end = s->direct ? round_up(offset + length, s->logical) : offset + length;
  uint64_t got = 0;
  out->failed = read_up_to(s, buffer + kept, begin + kept, end - begin - kept, &got) < 0;
  out->error = out->failed ? errno : 0;
  s->read_end = begin + kept + got;
  s->read_length = kept + got;
  out->begin = begin;
  out->bytes = buffer;
  out->end = s->read_end;
}

// Points *bytes at the wanted bytes at offset, the first of the block that
// the read r brought. Fewer than the block are wanted of the target only
// where a source that may end did end there: a failure past what a read of
// just those bytes would have asked for is then no concern of theirs.
// *available is how many of them there are: all, or where a source that
// may end did end. Returns 0, or -1 after a message, also when the path
// ends before the bytes do.
int take_bytes(const side* s, const read_outcome& r, uint64_t offset, uint64_t wanted, bool may_end,
               const unsigned char** bytes, uint64_t* available) {
  uint64_t asked_end = s->direct ? round_up(offset + wanted, s->logical) : offset + wanted;
  if (r.failed && r.end < asked_end) {
    std::printf("Error: cannot read %s `%s' at byte %llu: %s\n", s->what, s->path,
                static_cast<unsigned long long>(r.end), std::strerror(r.error));
    return -1;
  }
  *available = wanted;
  if (r.end < offset + wanted) {
    if (!may_end) {
      std::printf("Error: %s `%s' ends at byte %llu, inside the range\n", s->what, s->path,
                  static_cast<unsigned long long>(r.end));
      return -1;
    }
    *available = r.end > offset ? r.end - offset : 0;
  }
  *bytes = r.bytes + (offset - r.begin);
  return 0;
}

// Whether a stream still has bytes: one more read tells. Returns 1 or 0, or
// -1 after a message.
int stream_goes_on(side* s) {
  ssize_t n;
  do n = read(s->fd, s->buffers[0], 1);
  while (n < 0 && errno == EINTR);
  if (n < 0) {
    std::printf("Error: cannot read %s `%s' past the range: %s\n", s->what, s->path, std::strerror(errno));
    return -1;
  }
  return n > 0 ? 1 : 0;
}

// The source's buffer and the target's two in one mapping, each large
// enough for the enclosing logical blocks of a 1 MiB block: the three fit
// in two huge pages, as much as one buffer on each side took on its own.
void* map_buffers(side* source, side* target, size_t* size) {
  uint64_t logical = source->logical > target->logical ? source->logical : target->logical;
  uint64_t each = round_up(block_size + 2 * logical, logical > 4096 ? logical : 4096);
  *size = static_cast<size_t>(round_up(3 * each, huge_page_size));
  unsigned char* p = static_cast<unsigned char*>(map_huge_buffer(*size));
  if (p == nullptr) return nullptr;
  source->buffers[0] = p;
  target->buffers[0] = p + each;
  target->buffers[1] = p + 2 * each;
  target->buffer_count = 2;
  return p;
}

// The target's reads, on a thread of the worker's own where a side is a
// device read directly: a block's target read is in flight while the worker
// reads the source block, and the next block's follows at once, while the
// worker compares. The worker asks for them in order, at most two ahead of
// its comparing, and takes each outcome in turn; the two reads in hand land
// in the target's two buffers. The helper touches nothing of the target's
// side but its descriptor, buffers and last read; the hole map stays with
// the worker. Between two files the worker reads the target itself when it
// takes the outcome: a read there is the kernel copying from the page cache,
// with its own read-ahead, and handing it over would cost more than it won.
struct target_reader {
  side* target = nullptr;
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
  uint64_t asked = 0;  // reads asked for so far; the k-th in slot k % 2
  uint64_t read = 0;   // reads whose outcome is in
  uint64_t taken = 0;  // outcomes the worker has taken
  bool closing = false;  // no more reads: the helper ends
  uint64_t offset[2] = {0, 0};
  uint64_t length[2] = {0, 0};
  read_outcome outcome[2];
  bool running = false;  // false: the worker reads the target itself
  pthread_t thread;
};

// Little more than pread runs on the helper.
const size_t reader_stack_size = 256 * 1024;

void* read_target(void* arg) {
  target_reader* r = static_cast<target_reader*>(arg);
  pthread_mutex_lock(&r->lock);
  for (;;) {
    while (r->read == r->asked && !r->closing) pthread_cond_wait(&r->changed, &r->lock);
    if (r->closing) break;
    int slot = static_cast<int>(r->read % 2);
    uint64_t offset = r->offset[slot], length = r->length[slot];
    pthread_mutex_unlock(&r->lock);
    read_outcome outcome;
    fetch(r->target, offset, length, &outcome);
    pthread_mutex_lock(&r->lock);
    r->outcome[slot] = outcome;
    r->read++;
    pthread_cond_broadcast(&r->changed);
  }
  pthread_mutex_unlock(&r->lock);
  return nullptr;
}

void start_reader(target_reader* r) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return;
  pthread_attr_setstacksize(&attr, reader_stack_size);
  r->running = pthread_create(&r->thread, &attr, read_target, r) == 0;
  pthread_attr_destroy(&attr);
}

// Waits for the read under way, then ends the helper: the reads still asked
// for are not wanted any more.
void stop_reader(target_reader* r) {
  if (!r->running) return;
  pthread_mutex_lock(&r->lock);
  r->closing = true;
  pthread_cond_broadcast(&r->changed);
  pthread_mutex_unlock(&r->lock);
  pthread_join(r->thread, nullptr);
  r->running = false;
}

// Without the helper the read waits until it is taken: the buffer it lands
// in may still hold the block being compared.
void ask_target(target_reader* r, uint64_t offset, uint64_t length) {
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

// The outcome of the oldest read not yet taken.
void take_target(target_reader* r, read_outcome* out) {
  int slot = static_cast<int>(r->taken % 2);
  if (r->running) {
    pthread_mutex_lock(&r->lock);
    while (r->read <= r->taken) pthread_cond_wait(&r->changed, &r->lock);
    *out = r->outcome[slot];
    pthread_mutex_unlock(&r->lock);
  } else {
    fetch(r->target, r->offset[slot], r->length[slot], out);
  }
  r->taken++;
}

// Compares the range block by block. Returns 0, or -1 after a message.
int compare_blocks(compare_job& job, side* source, side* target, target_reader* reader) {
  bool may_end = job.source_may_end != 0;
  bool moved = false;
  // A hole reads as zeros, so a block in a hole on either side needs no
  // read there; on both sides, no read at all. The target's part of each
  // block is settled one block ahead, its read asked for then.
  bool target_zero = false, next_zero = false;
  if (job.length > 0) {
    uint64_t length = job.length < block_size ? job.length : block_size;
    next_zero = block_in_hole(&target->holes, job.target_offset, length, &moved);
    if (!next_zero) ask_target(reader, job.target_offset, length);
  }
  for (uint64_t at = 0; at < job.length; at += block_size) {
    uint64_t length = job.length - at < block_size ? job.length - at : block_size;
    uint64_t source_at = job.source_offset + at, target_at = job.target_offset + at;
    target_zero = next_zero;
    uint64_t next = at + block_size;
    if (next < job.length) {
      uint64_t next_length = job.length - next < block_size ? job.length - next : block_size;
      next_zero = block_in_hole(&target->holes, job.target_offset + next, next_length, &moved);
      if (!next_zero) ask_target(reader, job.target_offset + next, next_length);
    }
    bool source_zero = block_in_hole(&source->holes, source_at, length, &moved);
    uint64_t differs = length;
    if (!(source_zero && target_zero)) {
      read_outcome from_source, from_target;
      if (!source_zero) fetch(source, source_at, length, &from_source);
      if (!target_zero) take_target(reader, &from_target);
      const unsigned char* source_bytes = nullptr;
      const unsigned char* target_bytes = nullptr;
      if (!source_zero) {
        uint64_t available = 0;
        if (take_bytes(source, from_source, source_at, length, may_end, &source_bytes, &available) < 0) return -1;
        // The stream ended here: the image is what it yielded.
        if (available == 0) return 0;
        length = available;
      }
      uint64_t ignored = 0;
      if (!target_zero && take_bytes(target, from_target, target_at, length, false, &target_bytes, &ignored) < 0)
        return -1;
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
  target_reader reader;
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
  reader.target = &target;
  if ((source.direct || target.direct) && job.length > 0) start_reader(&reader);
  result = compare_blocks(job, &source, &target, &reader);
  stop_reader(&reader);

clean_up:
  if (mapping != nullptr) unmap_huge_buffer(mapping, mapping_size);
  if (target.fd >= 0) close(target.fd);
  if (source.fd >= 0) close(source.fd);
  job.result = result;
  __atomic_store_n(&job.finished, 1, __ATOMIC_RELEASE);
  return nullptr;
}
