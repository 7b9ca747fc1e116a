// SPDX-License-Identifier: MIT
#include "block_pair.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "copy_limits.hpp"
#include "file_access.hpp"
#include "file_offset.hpp"
#include "huge_buffer.hpp"
#include "terminal_progress.hpp"

namespace {

int open_side(pair_side* s, const char* what, const char* path, int access, bool direct, bool stream) {
  *s = pair_side{};
  s->what = what;
  s->path = path;
  s->direct = direct;
  s->stream = stream;
  s->logical = 1;
  s->fd = open_path(path, access, direct);
  if (s->fd < 0) {
    print_clean_row("Error: cannot open %s `%s': %s\n", what, path, std::strerror(errno));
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
int read_up_to(pair_side* s, unsigned char* buffer, uint64_t offset, uint64_t length, uint64_t* got) {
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
      print_clean_row("Error: cannot read %s `%s' at byte %llu: %s\n", s->what, s->path,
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
int fetch(pair_side* s, uint64_t offset, uint64_t length, bool may_end, const unsigned char** bytes,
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
      print_clean_row("Error: %s `%s' ends at byte %llu, inside the range\n", s->what, s->path,
                  static_cast<unsigned long long>(s->read_end));
      return -1;
    }
    *available = s->read_end > offset ? s->read_end - offset : 0;
  }
  *bytes = s->buffer + (offset - begin);
  return 0;
}

}  // namespace

int open_block_pair(block_pair* pair, const pair_paths& paths) {
  *pair = block_pair{};
  pair->source.fd = -1;
  pair->target.fd = -1;
  if (open_side(&pair->source, "source", paths.source_path, O_RDONLY, paths.source_direct, paths.source_stream) < 0)
    return -1;
  if (open_side(&pair->target, "target", paths.target_path, paths.target_access, paths.target_direct, false) < 0)
    return -1;
  // Both buffers in one mapping, each on a huge page of its own where the
  // kernel offers them: the enclosing logical blocks of a 1 MiB block fit.
  uint64_t logical = pair->source.logical > pair->target.logical ? pair->source.logical : pair->target.logical;
  uint64_t each = round_up(block_size + 2 * logical, huge_page_size);
  pair->mapping_size = static_cast<size_t>(2 * each);
  unsigned char* p = static_cast<unsigned char*>(map_huge_buffer(pair->mapping_size));
  if (p == nullptr) {
    print_clean_row("Error: cannot allocate buffers: %s\n", std::strerror(errno));
    return -1;
  }
  pair->mapping = p;
  pair->source.buffer = p;
  pair->target.buffer = p + each;
  return 0;
}

void close_block_pair(block_pair* pair) {
  if (pair->mapping != nullptr) unmap_huge_buffer(pair->mapping, pair->mapping_size);
  pair->mapping = nullptr;
  if (pair->target.fd >= 0) close(pair->target.fd);
  if (pair->source.fd >= 0) close(pair->source.fd);
  pair->target.fd = -1;
  pair->source.fd = -1;
}

int read_block_pair(block_pair* pair, uint64_t source_at, uint64_t target_at, uint64_t length, bool source_may_end,
                    block_view* view) {
  *view = block_view{};
  view->length = length;
  // A hole reads as zeros, so a block in a hole on either side needs no
  // read there; on both sides, no read at all.
  bool moved = false;
  bool source_zero = block_in_hole(&pair->source.holes, source_at, length, &moved);
  bool target_zero = block_in_hole(&pair->target.holes, target_at, length, &moved);
  if (!source_zero) {
    if (fetch(&pair->source, source_at, length, source_may_end, &view->source, &view->length) < 0) return -1;
    if (view->length == 0) return 0;
  }
  if (!target_zero) {
    uint64_t ignored = 0;
    if (fetch(&pair->target, target_at, view->length, false, &view->target, &ignored) < 0) return -1;
    view->target_buffer = pair->target.buffer;
    view->target_begin = pair->target.read_end - pair->target.read_length;
    view->target_bytes = pair->target.read_length;
  }
  return 0;
}

int stream_goes_on(block_pair* pair) {
  pair_side* s = &pair->source;
  ssize_t n;
  do n = read(s->fd, s->buffer, 1);
  while (n < 0 && errno == EINTR);
  if (n < 0) {
    print_clean_row("Error: cannot read %s `%s' past the range: %s\n", s->what, s->path, std::strerror(errno));
    return -1;
  }
  return n > 0 ? 1 : 0;
}
