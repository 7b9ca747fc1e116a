// SPDX-License-Identifier: MIT
#include "compare_worker.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "all_zero.hpp"
#include "block_pair.hpp"
#include "copy_limits.hpp"

namespace {

// Compares the range block by block. Returns 0, or -1 after a message.
int compare_blocks(compare_job& job, block_pair* pair) {
  bool may_end = job.source_may_end != 0;
  for (uint64_t at = 0; at < job.length; at += block_size) {
    uint64_t length = job.length - at < block_size ? job.length - at : block_size;
    uint64_t source_at = job.source_offset + at, target_at = job.target_offset + at;
    block_view view;
    if (read_block_pair(pair, source_at, target_at, length, may_end, &view) < 0) return -1;
    if (view.length == 0) return 0;  // the stream ended here: the image is what it yielded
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
    job.compared = at + view.length;
    publish_progress(job.counter, job.compared);
    if (view.length < length) return 0;  // the stream's last bytes
  }
  if (may_end) {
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
  compare_job& job = *static_cast<compare_job*>(arg);
  job.first_difference = UINT64_MAX;
  block_pair pair;
  const pair_paths paths = {job.source_path,          job.target_path,           job.source_direct != 0,
                            job.target_direct != 0, job.source_stream != 0, O_RDONLY};
  int result = -1;
  if (open_block_pair(&pair, paths) == 0) result = compare_blocks(job, &pair);
  close_block_pair(&pair);
  job.result = result;
  worker_finished(job.finish);
  return nullptr;
}
