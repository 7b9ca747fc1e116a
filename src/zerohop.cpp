// zerohop: copy a source onto an existing, pre-zeroed target with 1 to 256
// worker threads, never writing a 1 MiB block whose bytes are all zero.
//
// main runs three stages in order: the command line, the copy setup and
// dispatch of the workers, and the run report.

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "sizes.hpp"
#include "standard_streams.hpp"
#include "split.hpp"
#include "worker.hpp"

#ifndef ZEROHOP_README_URL
#define ZEROHOP_README_URL "README.md"
#endif

namespace {

const int max_workers = 256;

// The six values the command line yields.
struct copy_settings {
  const char* source;
  const char* target;
  uint64_t size;  // 0: take the source's size
  int workers;
  uint64_t skip;
  uint64_t seek;
};

// What the setup settles and the dispatch and report work from.
struct copy_plan {
  int source_direct;
  int target_direct;
  uint64_t copy_size;
};

void perror_style(const char* word) {
  std::fprintf(stderr, "%s: %s\n", word, std::strerror(errno));
}

// ---- Command line ----

void print_usage(const char* program) {
  std::printf("Usage: %s <source> <target> [<size> <number of threads> [<skip> [<seek>]]]\n\n"
              "With size, skip and seek in bytes and optional suffix T,G,M,K for Tibi-, Gibi-, "
              "Mibi- or Kibibytes (2^n ie. the 1024 variants).\n\n"
              "What it does: parallel version of dd bs=1M conv=sparse: copy <source> to <target> "
              "with 1 or more threads, but dont copy blocks filled with zeroes. ie. it doesn't "
              "skip all zeroes, just the 1M blocks that are completely zero. Readme at "
              "%s\n\n",
              program, ZEROHOP_README_URL);
}

// Reads the operands in a fixed order and reports only the first one that
// is wrong. Returns 0, or -1 after its message.
int read_command_line(int argc, char** argv, copy_settings* settings) {
  int operands = argc - 1;
  if (operands < 2 || operands > 6) {
    // Linux hands a program started with no argument vector a single empty
    // name, so an empty name counts as none.
    bool named = argc > 0 && argv[0] != nullptr && argv[0][0] != '\0';
    print_usage(named ? argv[0] : "zerohop");
    return -1;
  }
  settings->size = 0;
  settings->workers = 1;
  settings->skip = 0;
  settings->seek = 0;

  if (operands >= 3 && parse_size(argv[3], &settings->size) < 0) {
    std::puts("Invalid size.");
    return -1;
  }
  if (operands >= 4) {
    uint64_t workers = 0;
    if (parse_size(argv[4], &workers) < 0 || workers == 0 ||
        workers > static_cast<uint64_t>(max_workers)) {
      std::puts("Invalid number of worker threads.");
      return -1;
    }
    settings->workers = static_cast<int>(workers);
  }
  if (operands >= 5 && parse_size(argv[5], &settings->skip) < 0) {
    std::puts("Invalid skip.");
    return -1;
  }
  if (operands >= 6 && parse_size(argv[6], &settings->seek) < 0) {
    std::puts("Invalid seek.");
    return -1;
  }
  settings->source = argv[1];
  settings->target = argv[2];
  if (settings->source[0] == '\0' || settings->target[0] == '\0') {
    std::puts("Invalid source or target.");
    return -1;
  }
  return 0;
}

// ---- Copy setup and dispatch ----

// 1 for a block device (links followed), 0 for anything else, -1 after a
// message when the path cannot be examined.
int is_block_device(const char* path) {
  struct stat st;
  if (stat(path, &st) < 0) {
    std::printf("stat of `%s' failed: %s\n", path, std::strerror(errno));
    return -1;
  }
  return (st.st_mode & S_IFMT) == S_IFBLK ? 1 : 0;
}

// Probes and measures both paths with the modes the workers will use,
// refuses a target that cannot take the copy, settles the copy size and
// prints the warnings and the plan banner. Returns 0, or -1 after a message.
int set_up_copy(const copy_settings& settings, copy_plan* plan) {
  plan->source_direct = is_block_device(settings.source);
  if (plan->source_direct < 0) return -1;
  plan->target_direct = is_block_device(settings.target);
  if (plan->target_direct < 0) return -1;

  int source_fd = open(settings.source, O_RDONLY | (plan->source_direct ? O_DIRECT : 0));
  if (source_fd < 0) {
    std::printf("Failed to open source `%s': %s\n", settings.source, std::strerror(errno));
    return -1;
  }
  // Never O_CREAT or O_TRUNC: the target must exist and keeps its contents.
  int target_fd = open(settings.target, O_WRONLY | (plan->target_direct ? O_DIRECT : 0));
  if (target_fd < 0) {
    std::printf("Failed to open target `%s': %s\n", settings.target, std::strerror(errno));
    close(source_fd);
    return -1;
  }

  off_t source_end = lseek(source_fd, 0, SEEK_END);
  int source_seek_errno = errno;
  off_t target_end = lseek(target_fd, 0, SEEK_END);
  uint64_t source_size = static_cast<uint64_t>(source_end);
  uint64_t target_size = static_cast<uint64_t>(target_end);

  if (target_end < 0 || target_size == 0) {
    std::puts("Error: Destination too small or not seekable, refusing to write garbage. "
              "Zero and/or size it first!");
    return -1;
  }
  // A stream can be read in order only: several workers, or a skip, would
  // each take whatever piece of it comes next and write it in the wrong place.
  if (source_end < 0 && (settings.workers > 1 || settings.skip > 0)) {
    std::printf("Error: Source `%s' cannot seek (%s); it can only be copied with one "
                "worker and no skip.\n",
                settings.source, std::strerror(source_seek_errno));
    return -1;
  }

  uint64_t copy_size = settings.size == 0 ? source_size : settings.size;
  if (target_size < copy_size) {
    std::printf("Warning: Copy will be truncated %llu bytes requested, target only has %llu bytes\n",
                static_cast<unsigned long long>(copy_size),
                static_cast<unsigned long long>(target_size));
    copy_size = target_size;
  }
  char* size_text = format_size(static_cast<double>(copy_size));
  if (size_text == nullptr) {
    perror_style("format_size");
    return -1;
  }
  if (source_size < target_size)
    std::printf("Warning: Source smaller than target (%llu bytes < %llu bytes, %llu smaller)\n",
                static_cast<unsigned long long>(source_size),
                static_cast<unsigned long long>(target_size),
                static_cast<unsigned long long>(target_size - source_size));

  close(target_fd);
  close(source_fd);

  std::printf("%s%s (skip %llu bytes) -> %s%s (seek %llu bytes)\n"
              "Source size is %llu and dst size is %llu.\n"
              "Copy %llu bytes (%s)\n",
              settings.source, plan->source_direct ? " (O_DIRECT)" : "",
              static_cast<unsigned long long>(settings.skip),
              settings.target, plan->target_direct ? " (O_DIRECT)" : "",
              static_cast<unsigned long long>(settings.seek),
              static_cast<unsigned long long>(source_size),
              static_cast<unsigned long long>(target_size),
              static_cast<unsigned long long>(copy_size), size_text);
  std::free(size_text);
  plan->copy_size = copy_size;
  return 0;
}

// A failed thread call leaves workers running that cannot be stopped
// cleanly: end the process at once, but let the message and whatever the
// workers printed reach a pipe or a file first.
[[noreturn]] void end_at_once() {
  std::fflush(stdout);
  _exit(1);
}

// Fills each record and starts its worker before filling the next, then
// joins all workers in order and stores their results.
void dispatch_workers(const copy_settings& settings, const copy_plan& plan, copy_job* jobs) {
  uint64_t share = worker_share(plan.copy_size, static_cast<uint64_t>(settings.workers));
  uint64_t assigned = 0;
  for (int i = 0; i < settings.workers; i++) {
    copy_job& job = jobs[i];
    copy_range range = worker_range(share, assigned, plan.copy_size, settings.skip, settings.seek);
    job.source_path = settings.source;
    job.source_direct = plan.source_direct;
    job.target_path = settings.target;
    job.target_direct = plan.target_direct;
    job.length = range.length;
    job.source_offset = range.source_offset;
    job.target_offset = range.target_offset;
    job.time_out = &job.time;
    job.written_out = &job.written;
    job.skipped_out = &job.skipped;
    assigned += range.length;
    int rc = pthread_create(&job.thread, nullptr, copy_worker, &job);
    if (rc != 0) {
      std::printf("pthread_create for worker thread %d failed: %s\n", i, std::strerror(rc));
      end_at_once();
    }
  }
  for (int j = 0; j < settings.workers; j++) {
    void* thread_result = nullptr;
    int rc = pthread_join(jobs[j].thread, &thread_result);
    if (rc != 0) {
      std::printf("pthread_join for worker thread %d failed: %s\n", j, std::strerror(rc));
      end_at_once();
    }
    jobs[j].result = static_cast<int>(reinterpret_cast<intptr_t>(thread_result));
  }
}

// ---- Run report ----

// Prints a line per worker up to the first that failed, then the totals.
// Returns the exit status: 0 only after the total line.
int report_run(const copy_job* jobs, int workers, uint64_t copy_size, const timespec& start) {
  uint64_t total_skipped = 0;
  uint64_t total_written = 0;
  for (int k = 0; k < workers; k++) {
    const copy_job& job = jobs[k];
    if (job.result < 0) {
      std::printf("Worker thread %d failed.\n", k);
      return 1;
    }
    char* rate = format_size(static_cast<double>(job.length) / job.time);
    if (rate == nullptr) return 1;
    std::printf("Worker %d: time: %.4f, throughput: %s/s, skipped: %llu blocks, written: %llu blocks\n",
                k, job.time, rate, static_cast<unsigned long long>(job.skipped),
                static_cast<unsigned long long>(job.written));
    std::free(rate);
    total_written += job.written;
    total_skipped += job.skipped;
  }

  timespec end;
  if (clock_gettime(CLOCK_MONOTONIC, &end) < 0) {
    perror_style("clock_gettime");
    return 1;
  }
  double seconds = ts_diff(end, start);
  char* rate = format_size(static_cast<double>(copy_size) / seconds);
  if (rate == nullptr) {
    perror_style("format_size");
    return 1;
  }
  std::printf("total time: %.4f, total throughput: %s/s, total skipped: %llu blocks, total written: %llu blocks\n",
              seconds, rate, static_cast<unsigned long long>(total_skipped),
              static_cast<unsigned long long>(total_written));
  std::free(rate);
  return 0;
}

// The three stages; returns the exit status.
int run(int argc, char** argv) {
  copy_settings settings;
  if (read_command_line(argc, argv, &settings) < 0) return 1;

  copy_plan plan;
  if (set_up_copy(settings, &plan) < 0) return 1;

  copy_job* jobs = static_cast<copy_job*>(std::calloc(static_cast<size_t>(settings.workers), sizeof(copy_job)));
  if (jobs == nullptr) {
    perror_style("calloc");
    return 1;
  }
  timespec start;
  if (clock_gettime(CLOCK_MONOTONIC, &start) < 0) {
    perror_style("clock_gettime");
    return 1;
  }
  dispatch_workers(settings, plan, jobs);

  int status = report_run(jobs, settings.workers, plan.copy_size, start);
  std::free(jobs);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (open_standard_descriptors() < 0) return 1;
  ignore_broken_pipes();
  int status = run(argc, argv);
  // A report that did not reach its reader is no complete run.
  if (standard_output_failed()) return 1;
  return status;
}
