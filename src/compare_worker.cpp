// SPDX-License-Identifier: MIT
#include "compare_worker.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "all_zero.hpp"
#include "block_pair.hpp"
#include "copy_limits.hpp"
#include "pair_workers.hpp"

namespace {

// Compares the range block by block. Returns 0, or -1 after a message.
int compare_blocks(pair_job& job, block_pair* pair) {
  bool may_end = job.source_may_end;
  begin_range(pair, job.source_offset, job.target_offset, job.length, may_end);
  for (;;) {
    block_view view;
    if (next_block_pair(pair, &view) < 0) return -1;
    if (view.length == 0) break;  // the range's end, or the stream's: the image is what it yielded
    uint64_t target_at = job.target_offset + view.at;
    uint64_t differs = view.source == nullptr   ? (view.target == nullptr ? view.length : first_nonzero(view.target, view.length))
                       : view.target == nullptr ? first_nonzero(view.source, view.length)
                                                : first_difference(view.source, view.target, view.length);
    job.blocks++;
    if (differs < view.length) {
      print_clean_row("Differs: block at target byte %llu (%llu bytes), first difference at byte %llu\n",
                      static_cast<unsigned long long>(target_at), static_cast<unsigned long long>(view.length),
                      static_cast<unsigned long long>(target_at + differs));
      if (job.differing == 0) job.first_difference = target_at + differs;
      job.differing++;
    }
    job.done = view.at + view.length;
    publish_progress(job.counter, job.done);
  }
  if (may_end && job.done == job.length) {
    int more = stream_goes_on(pair);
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
  pair_job& job = *static_cast<pair_job*>(arg);
  block_pair pair;
  int result = -1;
  if (open_block_pair(&pair, job.paths) == 0) result = compare_blocks(job, &pair);
  close_block_pair(&pair);
  job.result = result;
  worker_finished(job.finish);
  return nullptr;
}
