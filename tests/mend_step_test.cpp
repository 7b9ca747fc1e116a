// SPDX-License-Identifier: MIT
// mend's step on a block that must read as zero, in-process: the range
// freed, else zeroed by the device, else zeros written, each next way
// taken only where the last one is not offered. This test defines
// fallocate and ioctl, which take the step's calls: a row says what each
// call returns, and none of them touches the file, so that the target's
// old bytes still there show the range zeroed in place, and zeros show
// zeros that the step wrote.
#include "mend_step.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/falloc.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace {

// The calls taken, "punch" or "zero out" with their range, and what the
// next ones return: an errno each, 0 for success, and success past the list.
std::vector<std::string> calls;
std::vector<int> punch_results, zero_out_results;
int punch_mode = 0;

int scripted(std::vector<int>& results) {
  int error = 0;
  if (!results.empty()) {
    error = results.front();
    results.erase(results.begin());
  }
  if (error == 0) return 0;
  errno = error;
  return -1;
}

std::string range_text(const char* what, uint64_t offset, uint64_t length) {
  return std::string(what) + " " + std::to_string(offset) + " " + std::to_string(length);
}

}  // namespace

// Declared as the C library's headers declare them, noexcept clauses and
// all, so that these definitions take the calls.
extern "C" int fallocate(int, int mode, off_t offset, off_t length) noexcept(noexcept(fallocate(0, 0, 0, 0))) {
  punch_mode = mode;
  calls.push_back(range_text("punch", static_cast<uint64_t>(offset), static_cast<uint64_t>(length)));
  return scripted(punch_results);
}

#ifdef __GLIBC__
using ioctl_request = unsigned long;
#else
using ioctl_request = int;
#endif

extern "C" int ioctl(int fd, ioctl_request request, ...) noexcept(noexcept(ioctl(0, 0))) {
  va_list arguments;
  va_start(arguments, request);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  if (static_cast<unsigned long>(request) != BLKZEROOUT)
    return static_cast<int>(syscall(SYS_ioctl, fd, static_cast<unsigned long>(request), argument));
  const uint64_t* range = static_cast<const uint64_t*>(argument);
  calls.push_back(range_text("zero out", range[0], range[1]));
  return scripted(zero_out_results);
}

namespace {

struct zeroing_case {
  const char* name;
  bool device;               // a direct target with 512-byte logical blocks, else a file
  std::vector<int> punch;    // what each punch returns
  std::vector<int> zero_out; // what each BLKZEROOUT returns
  const char* asked;         // the calls in order: p for a punch, z for a zero out
  bool written;              // zeros written by the step, else left to the calls
  const char* error;         // the reason of the failure line, nullptr for none
  size_t length = MiB;       // the block's
};

TEST(MendStep, ABlockToZeroIsFreedElseZeroedElseWritten) {
  const zeroing_case cases[] = {
      {"a file frees it", false, {0}, {}, "p", false, nullptr},
      {"a file system without holes", false, {EOPNOTSUPP}, {}, "p", true, nullptr},
      {"a file system that refuses the mode", false, {EINVAL}, {}, "p", true, nullptr},
      {"a file that takes no fallocate", false, {ENOTTY}, {}, "p", true, nullptr},
      {"a punch interrupted is asked again", false, {EINTR, 0}, {}, "pp", false, nullptr},
      {"a punch that fails on a file", false, {EIO}, {}, "p", false, "Input/output error"},
      {"a device frees it", true, {0}, {}, "p", false, nullptr},
      {"a device zeroes it", true, {EOPNOTSUPP}, {0}, "pz", false, nullptr},
      {"a zero out interrupted is asked again", true, {EINVAL}, {EINTR, 0}, "pzz", false, nullptr},
      {"a device that offers neither", true, {EOPNOTSUPP}, {EOPNOTSUPP}, "pz", true, nullptr},
      {"a zero out refused as invalid", true, {ENOTTY}, {EINVAL}, "pz", true, nullptr},
      {"a zero out not known", true, {EINVAL}, {ENOTTY}, "pz", true, nullptr},
      {"a zero out that fails", true, {EOPNOTSUPP}, {EIO}, "pz", false, "Input/output error"},
      {"a punch that fails on a device", true, {ENOSPC}, {}, "p", false, "No space left on device"},
      {"off a device's logical grid, written", true, {}, {}, "", true, nullptr, 1000},
  };
  const uint64_t at = MiB;  // the block's target byte
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    const std::string path = dir / "dst";
    const std::string old_bytes(3 * MiB, 'm');
    write_file(path, old_bytes);
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);

    // The target's bytes as read: the block's logical blocks for a device.
    std::vector<unsigned char> target(MiB + 512, 'm');
    pair_reader pair{};
    pair.target.what = "target";
    pair.target.path = path.c_str();
    pair.target.fd = fd;
    pair.target.direct = c.device;
    pair.target.logical = c.device ? 512 : 1;
    // Where a direct target's partial block is merged before it is written.
    std::vector<unsigned char> merge(MiB + 512);
    pair.merge_buffer = merge.data();
    pair_job job{};
    block_view view{};
    view.at = at;
    view.source = nullptr;  // a source hole: zeros
    view.target = target.data();
    view.length = c.length;
    view.target_buffer = target.data();
    view.target_begin = at;
    view.target_bytes = (c.length + 511) / 512 * 512;

    calls.clear();
    punch_results = c.punch;
    zero_out_results = c.zero_out;
    testing::internal::CaptureStdout();
    int rc = mend_block(job, &pair, view);
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    close(fd);

    std::vector<std::string> want_calls;
    for (const char* a = c.asked; *a; a++)
      want_calls.push_back(range_text(*a == 'p' ? "punch" : "zero out", at, c.length));
    EXPECT_EQ(calls, want_calls);
    if (!calls.empty()) {
      EXPECT_EQ(punch_mode, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE);
    }
    std::string want = old_bytes;
    if (c.written) want.replace(at, c.length, c.length, '\0');
    EXPECT_TRUE(read_file(path) == want) << "target differs";
    if (c.error != nullptr) {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(out, "Error: cannot zero target `" + path + "' at byte 1048576: " + c.error + "\n");
      EXPECT_EQ(job.zeroed, 0u);
    } else {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(out, "Zeroed: block at target byte 1048576 (" + std::to_string(c.length) + " bytes)\n");
      EXPECT_EQ(job.zeroed, 1u);
    }
  }
}

}  // namespace
