// SPDX-License-Identifier: MIT
#include "pair_export.hpp"

#include <libnbd.h>

#include <cerrno>
#include <cstdio>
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
                static_cast<unsigned long long>(b.offset), retired.text);
    return -1;
  }
  *bytes = retired.data;
  return 0;
}

// Waits for the oldest request and tells its block, and the blocks after
// it that have none. Returns 0, or -1 after the line of a refused request:
// the blocks after it are not told, nor counted as looked at, among them
// the unheld ones that the worker has looked at and not yet handed on.
int tell_oldest(pair_export* e, failure_line* failure, unsigned unheld = 0) {
  for (bool waited = false; e->outcomes_held > 0;) {
    const export_outcome& o = e->outcomes[e->outcome_first];
    if (o.sent) {
      if (waited) return 0;
      waited = true;
      nbd_retired retired;
      retire_oldest_nbd(&e->writes, &retired);
      if (retired.error != 0) {
        say_failure(failure, "Error: cannot %s target `%s' at byte %llu: %s\n", o.zeroing ? "zero" : "write", e->uri,
                    static_cast<unsigned long long>(o.target_at), retired.text);
        *e->looked_at -= e->outcomes_held - 1 + unheld;
        e->outcomes_held = 0;
        return -1;
      }
    }
    if (o.verb != nullptr)
      print_clean_row("%s: block at target byte %llu (%llu bytes)\n", o.verb,
                      static_cast<unsigned long long>(o.target_at), static_cast<unsigned long long>(o.length));
    (*o.count)++;
    e->outcome_first = (e->outcome_first + 1) % export_outcome_blocks;
    e->outcomes_held--;
  }
  return 0;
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
    std::snprintf(failure.text, sizeof failure.text, "%s", std::strerror(errno));
    size = -1;
  }
  if (size < 0) {
    print_clean_row("Error: cannot open %s `%s': %s\n", what, uri, failure.text);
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
  if (e->writes_open) close_nbd_window(&e->writes);
  e->window_open = false;
  e->writes_open = false;
  if (e->handle == nullptr) return 0;
  if (e->wrote && e->can_flush && nbd_flush(e->handle, 0) < 0) {
    if (failure->text[0] == '\0')
      print_clean_row("Error: failed to flush target `%s': %s\n", e->uri, last_nbd_failure().text);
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

bool export_outcomes_held(const pair_export* e) { return e->outcomes_held > 0; }

int tell_export_block(pair_export* e, export_outcome outcome, const unsigned char* bytes, bool wait,
                      failure_line* failure) {
  bool request = outcome.verb != nullptr;
  if (!request && e->outcomes_held == 0) {
    (*outcome.count)++;  // nothing before it to wait for
    return 0;
  }
  while (e->outcomes_held == export_outcome_blocks || (request && e->writes_open && nbd_window_full(&e->writes)))
    if (tell_oldest(e, failure, 1) < 0) return -1;
  if (request) {
    if (!e->writes_open && !open_nbd_window(&e->writes, e->handle, nbd_depth)) {
      say_failure(failure, "Error: cannot allocate buffers: %s\n", std::strerror(errno));
      return -1;
    }
    e->writes_open = true;
    e->wrote = true;
    outcome.sent = true;
    outcome.zeroing = bytes == nullptr && e->can_zero;
    uint32_t length = static_cast<uint32_t>(outcome.length);
    if (outcome.zeroing) {
      // Without NBD_CMD_FLAG_NO_HOLE: the server may free the range.
      submit_nbd_zero(&e->writes, outcome.target_at, length, 0);
    } else {
      unsigned char* buffer = next_nbd_buffer(&e->writes);
      if (bytes != nullptr)
        std::memcpy(buffer, bytes, length);
      else
        std::memset(buffer, 0, length);
      submit_nbd_write(&e->writes, outcome.target_at, length);
    }
  }
  // The front one always has a request: those after it wait for it.
  e->outcomes[(e->outcome_first + e->outcomes_held) % export_outcome_blocks] = outcome;
  e->outcomes_held++;
  return wait ? finish_export_writes(e, failure) : 0;
}

int finish_export_writes(pair_export* e, failure_line* failure) {
  while (e->outcomes_held > 0)
    if (tell_oldest(e, failure) < 0) return -1;
  return 0;
}
