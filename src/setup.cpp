// SPDX-License-Identifier: MIT
#include "setup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sizes.hpp"

namespace {

// The two end offsets, as the probe descriptors report them.
struct path_ends {
  off_t source_end;
  int source_errno;  // why the source's end seek failed
  off_t target_end;
};

// Probes both paths and measures their ends with descriptors opened as the
// workers will open them. Both descriptors are closed on every path.
// Returns 0, or -1 after a message.
int measure_ends(const copy_settings& settings, int target_access, copy_plan* plan, path_ends* ends) {
  plan->source_direct = is_block_device(settings.source);
  if (plan->source_direct < 0) return -1;
  plan->target_direct = is_block_device(settings.target);
  if (plan->target_direct < 0) return -1;

  int result = -1;
  int target_fd = -1;
  int source_fd = open_path(settings.source, O_RDONLY, plan->source_direct != 0);
  if (source_fd < 0) {
    std::printf("Failed to open source `%s': %s\n", settings.source, std::strerror(errno));
    goto clean_up;
  }
  target_fd = open_path(settings.target, target_access, plan->target_direct != 0);
  if (target_fd < 0) {
    std::printf("Failed to open target `%s': %s\n", settings.target, std::strerror(errno));
    goto clean_up;
  }
  ends->source_end = lseek(source_fd, 0, SEEK_END);
  ends->source_errno = errno;
  ends->target_end = lseek(target_fd, 0, SEEK_END);
  result = 0;

clean_up:
  if (target_fd >= 0) close(target_fd);
  if (source_fd >= 0) close(source_fd);
  return result;
}

}  // namespace

void perror_style(const char* word) { std::fprintf(stderr, "%s: %s\n", word, std::strerror(errno)); }

int is_block_device(const char* path) {
  struct stat st;
  if (stat(path, &st) < 0) {
    std::printf("stat of `%s' failed: %s\n", path, std::strerror(errno));
    return -1;
  }
  return (st.st_mode & S_IFMT) == S_IFBLK ? 1 : 0;
}

int open_path(const char* path, int access, bool direct) {
  // Never O_CREAT or O_TRUNC: the target must exist and keeps its contents.
  return open(path, access | (direct ? O_DIRECT : 0));
}

size_rule settle_copy_size(uint64_t requested, uint64_t source_size, uint64_t target_size) {
  size_rule rule;
  rule.copy_size = requested == 0 ? source_size : requested;
  rule.cut = target_size < rule.copy_size;
  if (rule.cut) rule.copy_size = target_size;
  rule.source_smaller = source_size < target_size;
  return rule;
}

int set_up(const copy_settings& settings, int target_access, const char* verb, copy_plan* plan) {
  path_ends ends;
  if (measure_ends(settings, target_access, plan, &ends) < 0) return -1;
  plan->source_size = static_cast<uint64_t>(ends.source_end);
  plan->target_size = static_cast<uint64_t>(ends.target_end);
  plan->source_stream = ends.source_end < 0 ? 1 : 0;

  if (ends.target_end < 0 || plan->target_size == 0) {
    std::puts("Error: Destination too small or not seekable, refusing to write garbage. "
              "Zero and/or size it first!");
    return -1;
  }
  // A stream can be read in order only: several workers, or a skip, would
  // each take whatever piece of it comes next and use it in the wrong place.
  if (ends.source_end < 0 && (settings.workers > 1 || settings.skip > 0)) {
    std::printf("Error: Source `%s' cannot seek (%s); it can only be copied with one "
                "worker and no skip.\n",
                settings.source, std::strerror(ends.source_errno));
    return -1;
  }

  size_rule rule = settle_copy_size(settings.size, plan->source_size, plan->target_size);
  if (rule.cut)
    std::printf("Warning: Copy will be truncated %llu bytes requested, target only has %llu bytes\n",
                static_cast<unsigned long long>(settings.size == 0 ? plan->source_size : settings.size),
                static_cast<unsigned long long>(plan->target_size));
  char* size_text = format_size(static_cast<double>(rule.copy_size));
  if (size_text == nullptr) {
    perror_style("format_size");
    return -1;
  }
  if (rule.source_smaller)
    std::printf("Warning: Source smaller than target (%llu bytes < %llu bytes, %llu smaller)\n",
                static_cast<unsigned long long>(plan->source_size),
                static_cast<unsigned long long>(plan->target_size),
                static_cast<unsigned long long>(plan->target_size - plan->source_size));

  std::printf("%s%s (skip %llu bytes) -> %s%s (seek %llu bytes)\n"
              "Source size is %llu and dst size is %llu.\n"
              "%s %llu bytes (%s)\n",
              settings.source, plan->source_direct ? " (O_DIRECT)" : "",
              static_cast<unsigned long long>(settings.skip), settings.target,
              plan->target_direct ? " (O_DIRECT)" : "", static_cast<unsigned long long>(settings.seek),
              static_cast<unsigned long long>(plan->source_size),
              static_cast<unsigned long long>(plan->target_size), verb,
              static_cast<unsigned long long>(rule.copy_size), size_text);
  std::free(size_text);
  plan->copy_size = rule.copy_size;
  return 0;
}
