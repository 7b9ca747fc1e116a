// SPDX-License-Identifier: MIT
#include "pair_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "console.hpp"
#include "copy_limits.hpp"
#include "file_access.hpp"
#include "file_offset.hpp"
#include "huge_buffer.hpp"

namespace {

int open_side(pair_side* s, const char* what, const char* path, int access, bool direct, size_t logical,
              bool exported) {
  s->what = what;
  s->path = path;
  s->direct = direct;
  s->logical = logical;
  s->buffer_count = 1;
  s->exported = exported;
  if (exported) return open_pair_export(&s->remote, what, path);
  s->fd = open_path(path, access, direct);
  if (s->fd < 0) {
    print_clean_row("Error: cannot open %s `%s': %s\n", what, path, std::strerror(errno));
    return -1;
  }
  s->holes = make_hole_map(s->fd, direct);
  return 0;
}

// Reads up to length bytes at offset into buffer, calling again after a
// short read, until the end of the file, and again after a signal broke
// into a read. Sets *got. Returns 0, or -1 with errno set.
int read_up_to(pair_side* s, unsigned char* buffer, uint64_t offset, size_t length, size_t* got) {
  *got = 0;
  while (*got < length) {
    off_t at;
    if (to_file_offset(saturating_add(offset, *got), &at) < 0) return -1;
    ssize_t n = pread(s->fd, buffer + *got, length - *got, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    *got += static_cast<size_t>(n);
  }
  return 0;
}

// Reads the length bytes at offset into the side's next buffer. A direct
// read takes the logical blocks that enclose them; a logical block that the
// last read already brought is kept, not read again.
void fetch(pair_side* s, uint64_t offset, size_t length, read_outcome* out) {
  const unsigned char* last = s->buffers[s->current];
  s->current = (s->current + 1) % s->buffer_count;
  unsigned char* buffer = s->buffers[s->current];
  uint64_t begin = offset;
  size_t kept = 0;
  if (s->direct) {
    begin = offset - offset % s->logical;
    if (s->read_length >= s->logical && s->read_end == saturating_add(begin, s->logical) && begin != offset) {
      std::memmove(buffer, last + s->read_length - s->logical, s->logical);
      kept = s->logical;
    }
  }
  // Counted from begin, never as an end offset: near the largest offset an
  // end would wrap, or be pinned there and ask for fewer bytes than wanted.
  // Every byte wanted is asked for, and the system refuses what it cannot
  // reach.
  // Within a block and two logical blocks, which the buffer holds.
  size_t span = s->direct ? static_cast<size_t>(round_up(offset - begin + length, s->logical)) : length;
  size_t got = 0;
  out->failed = read_up_to(s, buffer + kept, begin + kept, span - kept, &got) < 0;
  out->error = out->failed ? errno : 0;
  s->read_end = saturating_add(begin + kept, got);
  s->read_length = kept + got;
  out->begin = begin;
  out->bytes = buffer;
  out->end = s->read_end;
}

// Points *bytes at the wanted bytes at offset, the first of the block that
// the read r brought. Fewer than the block are wanted of the target only
// where a stream ended there: a failure past what a read of just those
// bytes would have asked for is then no concern of theirs. Only bytes the
// read brought are ever pointed at: a read that failed before all of them
// came is a failure, also where their end lies past the largest offset.
// Returns 0, or -1 after the line in failure, also when the path ends
// before the bytes do.
int take_bytes(const pair_side* s, const read_outcome& r, uint64_t offset, size_t wanted, failure_line* failure,
               const unsigned char** bytes) {
  uint64_t asked_end = saturating_add(offset, wanted);
  if (s->direct) asked_end = round_up(asked_end, s->logical);
  uint64_t brought = r.end > offset ? r.end - offset : 0;
  if (r.failed && (brought < wanted || r.end < asked_end)) {
    say_failure(failure, "Error: cannot read %s `%s' at byte %llu: %s\n", s->what, s->path,
                static_cast<unsigned long long>(r.end), std::strerror(r.error));
    return -1;
  }
  if (brought < wanted) {
    say_failure(failure, "Error: %s `%s' ends at byte %llu, inside the range\n", s->what, s->path,
                static_cast<unsigned long long>(r.end));
    return -1;
  }
  *bytes = r.bytes + (offset - r.begin);
  return 0;
}

// The read-ahead's call: the target's next read.
void read_target(void* target, uint64_t offset, size_t length, read_outcome* out) {
  fetch(static_cast<pair_side*>(target), offset, length, out);
}

// The length of the block at at in the range: a whole block, or the rest.
size_t block_at(const pair_reader* pair, uint64_t at) {
  return static_cast<size_t>(pair->length - at < block_size ? pair->length - at : block_size);
}

// The target's part of the block at at in the range: in a hole, or asked of
// the reader.
void plan_target(pair_reader* pair, uint64_t at) {
  if (at >= pair->length || pair->target.exported) return;
  bool moved = false;
  size_t length = block_at(pair, at);
  uint64_t target_at = saturating_add(pair->target_offset, at);
  pair->next_in_hole = block_in_hole(&pair->target.holes, target_at, length, &moved);
  if (!pair->next_in_hole) ask_read(&pair->reader, target_at, length);
}

}  // namespace

void say_failure(failure_line* line, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(line->text, sizeof line->text, format, arguments);
  va_end(arguments);
  if (!line->held) print_clean_row("%s", line->text);
}

int open_pair_reader(pair_reader* pair, const pair_paths& paths) {
  *pair = pair_reader{};
  pair->source.fd = -1;
  pair->target.fd = -1;
  pair->failure.held = paths.source_stream;
  pair->use_read_ahead = paths.read_ahead && !paths.target_nbd;  // an export's reads fly by themselves
  init_read_ahead(&pair->reader, read_target, &pair->target);
  if (!paths.source_stream && open_side(&pair->source, "source", paths.source_path, O_RDONLY, paths.source_direct,
                                         paths.source_logical, paths.source_nbd) < 0)
    return -1;
  if (open_side(&pair->target, "target", paths.target_path, paths.target_access, paths.target_direct,
                paths.target_logical, paths.target_nbd) < 0)
    return -1;
  // The source's buffer and the target's two in one mapping: the enclosing
  // logical blocks of a 1 MiB block fit in each. Three fit in the two huge
  // pages that a buffer of its own on each would take. A stream's blocks
  // are the ring's, and its worker reads the target itself: one buffer.
  // The merge buffer, where there is one, comes last.
  uint64_t logical = pair->source.logical > pair->target.logical ? pair->source.logical : pair->target.logical;
  uint64_t each = round_up(block_size + 2 * logical, logical > 4096 ? logical : 4096);
  bool merges = paths.target_direct && paths.target_access != O_RDONLY;
  int buffers = (paths.source_stream ? 1 : 3) + (merges ? 1 : 0);
  pair->mapping_size = static_cast<size_t>(round_up(static_cast<uint64_t>(buffers) * each, huge_page_size));
  unsigned char* p = static_cast<unsigned char*>(map_huge_buffer(pair->mapping_size));
  if (p == nullptr) {
    print_clean_row("Error: cannot allocate buffers: %s\n", std::strerror(errno));
    return -1;
  }
  pair->mapping = p;
  if (merges) pair->merge_buffer = p + static_cast<size_t>(buffers - 1) * each;
  if (paths.source_stream) {
    pair->target.buffers[0] = p;
  } else {
    pair->source.buffers[0] = p;
    pair->target.buffers[0] = p + each;
    pair->target.buffers[1] = p + 2 * each;
    pair->target.buffer_count = 2;
  }
  return 0;
}

int close_pair_reader(pair_reader* pair) {
  close_read_ahead(&pair->reader);
  int result = 0;
  for (pair_side* side : {&pair->source, &pair->target})
    if (side->exported && close_pair_export(&side->remote, &pair->failure) < 0) result = -1;
  if (pair->mapping != nullptr) unmap_huge_buffer(pair->mapping, pair->mapping_size);
  pair->mapping = nullptr;
  pair->merge_buffer = nullptr;
  if (pair->target.fd >= 0) close(pair->target.fd);
  if (pair->source.fd >= 0) close(pair->source.fd);
  pair->target.fd = -1;
  pair->source.fd = -1;
  return result;
}

void begin_range(pair_reader* pair, uint64_t source_offset, uint64_t target_offset, uint64_t length) {
  pair->source_offset = source_offset;
  pair->target_offset = target_offset;
  pair->length = length;
  pair->at = 0;
  if (pair->source.exported) begin_export_range(&pair->source.remote, source_offset, length);
  if (pair->target.exported) begin_export_range(&pair->target.remote, target_offset, length);
  if (!pair->reader.running && pair->use_read_ahead && length > 0) start_read_ahead(&pair->reader);
  plan_target(pair, 0);
}

namespace {

int take_pair_block(pair_reader* pair, block_view* view) {
  *view = block_view{};
  view->at = pair->at;
  if (pair->at >= pair->length) return 0;
  size_t length = block_at(pair, pair->at);
  uint64_t source_at = saturating_add(pair->source_offset, pair->at);
  uint64_t target_at = saturating_add(pair->target_offset, pair->at);
  bool target_zero = pair->next_in_hole;
  // The next block's target read goes out before this block's source read:
  // the reader has the next buffer free while this one is in use.
  pair->at += length;
  plan_target(pair, pair->at);
  bool moved = false;
  bool source_zero = pair->source.exported || block_in_hole(&pair->source.holes, source_at, length, &moved);
  target_zero = target_zero || pair->target.exported;  // an export's blocks are taken from it

  read_outcome from_source{}, from_target{};
  if (!source_zero) fetch(&pair->source, source_at, length, &from_source);
  if (!target_zero) take_read(&pair->reader, &from_target);
  view->length = length;
  if (pair->source.exported && take_export_block(&pair->source.remote, &pair->failure, &view->source) < 0) return -1;
  if (!source_zero && take_bytes(&pair->source, from_source, source_at, length, &pair->failure, &view->source) < 0)
    return -1;
  if (pair->target.exported) return take_export_block(&pair->target.remote, &pair->failure, &view->target);
  if (!target_zero) {
    if (take_bytes(&pair->target, from_target, target_at, length, &pair->failure, &view->target) < 0) return -1;
    view->target_buffer = from_target.bytes;
    view->target_begin = from_target.begin;
    view->target_bytes = static_cast<size_t>(from_target.end - from_target.begin);
  }
  return 0;
}

}  // namespace

int next_pair_block(pair_reader* pair, block_view* view) {
  pair_export* target = pair->target.exported ? &pair->target.remote : nullptr;
  if (target == nullptr || !export_outcomes_held(target)) return take_pair_block(pair, view);
  // A mend's blocks still on their way are told before the range's end or
  // a failure is: a refusal among them is the worker's failure.
  bool held = pair->failure.held;
  pair->failure.held = true;
  int result = take_pair_block(pair, view);
  pair->failure.held = held;
  if (result == 0 && view->length > 0) return 0;
  if (finish_export_writes(target, &pair->failure) < 0) return -1;
  if (result < 0 && !held) print_clean_row("%s", pair->failure.text);
  return result;
}

int stream_pair_block(pair_reader* pair, uint64_t target_offset, const stream_block& block, block_view* view) {
  *view = block_view{};
  view->at = block.offset;
  view->source = block.bytes;
  view->length = block.length;
  // Only the bytes that came are asked of the target: past a stream's end
  // its bytes are no concern of the image's.
  uint64_t target_at = saturating_add(target_offset, block.offset);
  bool moved = false;
  if (pair->target.exported)
    return read_export_now(&pair->target.remote, target_at, block.length, &pair->failure, &view->target);
  if (block_in_hole(&pair->target.holes, target_at, block.length, &moved)) return 0;
  read_outcome from_target{};
  fetch(&pair->target, target_at, block.length, &from_target);
  if (take_bytes(&pair->target, from_target, target_at, block.length, &pair->failure, &view->target) < 0) return -1;
  view->target_buffer = from_target.bytes;
  view->target_begin = from_target.begin;
  view->target_bytes = static_cast<size_t>(from_target.end - from_target.begin);
  return 0;
}
