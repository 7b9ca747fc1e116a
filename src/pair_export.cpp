// SPDX-License-Identifier: MIT
#include "pair_export.hpp"

#include <libnbd.h>

#include <cerrno>
#include <cstring>

#include "console.hpp"
#include "copy_limits.hpp"
#include "file_offset.hpp"
#include "nbd_endpoint.hpp"
#include "pair_reader.hpp"

namespace {

// Asks for the blocks after the last one asked for, while the window has
// room for a read and the plan for a block: nbd_depth reads stay in flight
// while the worker uses the block it took, whose buffer is the window's
// last.
void ask_ahead(pair_export* e) {
  while (e->ahead < e->length && e->planned < export_plan_blocks && e->window.in_flight < nbd_depth) {
    uint64_t left = e->length - e->ahead;
    export_block& b = e->plan[(e->plan_first + e->planned) % export_plan_blocks];
    b = export_block{saturating_add(e->offset, e->ahead), static_cast<size_t>(left < block_size ? left : block_size),
                     false, false};
    if (b.offset > e->size || b.length > e->size - b.offset)
      b.past_end = true;
    else if (nbd_range_reads_zero(&e->zeros, b.offset, b.length))
      b.zero = true;
    else
      submit_nbd_read(&e->window, b.offset, static_cast<uint32_t>(b.length));
    e->planned++;
    e->ahead += b.length;
  }
}

// The bytes of a block asked for; where it was read, its read is the
// window's oldest. Returns 0, or -1 after the failure's line.
int settle(pair_export* e, const export_block& b, failure_line* failure, const unsigned char** bytes) {
  *bytes = nullptr;
  if (b.past_end) {
    say_failure(failure, "Error: %s `%s' ends at byte %llu, inside the range\n", e->what, e->uri,
                static_cast<unsigned long long>(b.offset > e->size ? b.offset : e->size));
    return -1;
  }
  if (b.zero) return 0;
  nbd_retired retired;
  retire_oldest_nbd(&e->window, &retired);
  if (retired.error != 0) {
    say_failure(failure, "Error: cannot read %s `%s' at byte %llu: %s\n", e->what, e->uri,
                static_cast<unsigned long long>(b.offset), retired.text.c_str());
    return -1;
  }
  *bytes = retired.data;
  return 0;
}

// A failed write's or zeroing's line, with libnbd's text.
int refused(pair_export* e, const char* verb, uint64_t offset, failure_line* failure) {
  say_failure(failure, "Error: cannot %s target `%s' at byte %llu: %s\n", verb, e->uri,
              static_cast<unsigned long long>(offset), last_nbd_failure().text.c_str());
  return -1;
}

}  // namespace

int open_pair_export(pair_export* e, const char* what, const char* uri) {
  e->what = what;
  e->uri = uri;
  nbd_failure failure;
  e->handle = connect_nbd(uri, true, &failure);
  int64_t size = e->handle == nullptr ? -1 : nbd_get_size(e->handle);
  if (e->handle != nullptr && size < 0) failure = last_nbd_failure();
  if (size >= 0 && !open_nbd_window(&e->window, e->handle, nbd_depth + 1)) {
    failure.text = std::strerror(errno);
    size = -1;
  }
  if (size < 0) {
    print_clean_row("Error: cannot open %s `%s': %s\n", what, uri, failure.text.c_str());
    return -1;
  }
  e->window_open = true;
  e->size = static_cast<uint64_t>(size);
  e->block_status = nbd_can_meta_context(e->handle, LIBNBD_CONTEXT_BASE_ALLOCATION) == 1;
  e->can_zero = nbd_can_zero(e->handle) == 1;
  // Asked now: a connection that dies later no longer says.
  e->can_flush = nbd_can_flush(e->handle) == 1;
  e->zeros = make_nbd_zero_map(e->handle, e->block_status, e->size);
  return 0;
}

int close_pair_export(pair_export* e, const failure_line* failure) {
  int result = 0;
  if (e->window_open) close_nbd_window(&e->window);
  e->window_open = false;
  if (e->handle == nullptr) return 0;
  if (e->wrote && e->can_flush && nbd_flush(e->handle, 0) < 0) {
    if (failure->text[0] == '\0')
      print_clean_row("Error: failed to flush target `%s': %s\n", e->uri, last_nbd_failure().text.c_str());
    result = -1;
  }
  close_nbd(e->handle);
  e->handle = nullptr;
  return result;
}

void begin_export_range(pair_export* e, uint64_t offset, uint64_t length) {
  e->offset = offset;
  e->length = length;
  e->ahead = 0;
  e->plan_first = 0;
  e->planned = 0;
  uint64_t end = saturating_add(offset, length);
  e->zeros = make_nbd_zero_map(e->handle, e->block_status, end < e->size ? end : e->size);
  ask_ahead(e);
}

int take_export_block(pair_export* e, failure_line* failure, const unsigned char** bytes) {
  ask_ahead(e);
  export_block b = e->plan[e->plan_first];
  e->plan_first = (e->plan_first + 1) % export_plan_blocks;
  e->planned--;
  int result = settle(e, b, failure, bytes);
  ask_ahead(e);
  return result;
}

int read_export_now(pair_export* e, uint64_t offset, size_t length, failure_line* failure,
                    const unsigned char** bytes) {
  export_block b{offset, length, false, offset > e->size || length > e->size - offset};
  if (!b.past_end) b.zero = nbd_range_reads_zero(&e->zeros, offset, length);
  if (!b.past_end && !b.zero) submit_nbd_read(&e->window, offset, static_cast<uint32_t>(length));
  return settle(e, b, failure, bytes);
}

int write_export(pair_export* e, const unsigned char* bytes, uint64_t offset, size_t length, failure_line* failure) {
  e->wrote = true;
  return nbd_pwrite(e->handle, bytes, length, offset, 0) == 0 ? 0 : refused(e, "write", offset, failure);
}

int zero_export(pair_export* e, uint64_t offset, size_t length, failure_line* failure) {
  e->wrote = true;
  // Without NBD_CMD_FLAG_NO_HOLE: the server may free the range.
  return nbd_zero(e->handle, length, offset, 0) == 0 ? 0 : refused(e, "zero", offset, failure);
}
