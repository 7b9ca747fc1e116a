// Runs onto and from loop devices; they need root and skip elsewhere.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "expected_output.hpp"

namespace {

// A loop device over a file, detached when the scope ends. path stays
// empty where loop devices cannot be had (not root, no losetup, no driver).
struct loop_device {
  std::string path;
  explicit loop_device(const std::string& backing) {
    if (geteuid() != 0) return;
    std::string cmd = "losetup -f --show '" + backing + "' 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return;
    char line[256] = {};
    if (std::fgets(line, sizeof line, p) != nullptr) path = line;
    if (pclose(p) != 0) path.clear();
    while (!path.empty() && (path.back() == '\n' || path.back() == ' ')) path.pop_back();
  }
  ~loop_device() {
    if (!path.empty()) std::system(("losetup -d " + path).c_str());
  }
};

#define SKIP_WITHOUT(dev)                                                      \
  if ((dev).path.empty()) GTEST_SKIP() << "needs root and a free loop device"

TEST(BlockDevice, FileOntoDeviceUsesDirectModeAndSkipsZeroBlocks) {
  temp_dir dir;
  std::string src = image_with_zero_blocks(4, {1}, 20);
  write_file(dir / "src", src);
  std::string backing(8 * MiB, '\0');
  backing.replace(MiB + 5, 4, "KEEP");       // in a block the copy skips
  backing.replace(6 * MiB, 5, "AFTER");      // past the copied range
  write_file(dir / "disk", backing);
  {
    loop_device dev(dir / "disk");
    SKIP_WITHOUT(dev);
    run_result r = zerohop({dir / "src", dev.path, "0", "2"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(stable_output(r.out),
              "Warning: Source smaller than target (4194304 bytes < 8388608 bytes, 4194304 smaller)\n" +
                  banner(dir / "src", 0, dev.path + " (O_DIRECT)", 0, 4 * MiB, 8 * MiB, 4 * MiB, "4.00MiB") +
                  "\n\n" + worker_line(0, 1, 2) + worker_line(1, 0, 1) + total_line(1, 3));
  }
  std::string want = backing;
  want.replace(0, 4 * MiB, src);
  want.replace(MiB + 5, 4, "KEEP");
  EXPECT_TRUE(read_file(dir / "disk") == want);
}

TEST(BlockDevice, LinkToDeviceAsSourceIsReadInDirectMode) {
  temp_dir dir;
  std::string image = image_with_zero_blocks(3, {2}, 21);
  write_file(dir / "disk", image);
  write_file(dir / "dst", std::string(3 * MiB, '\0'));
  loop_device dev(dir / "disk");
  SKIP_WITHOUT(dev);
  std::filesystem::create_symlink(dev.path, dir / "link");
  run_result r = zerohop({dir / "link", dir / "dst", "0", "3", "1M", "1M"});
  EXPECT_EQ(r.status, 1) << r.out;  // skip is not taken off the size: the last range runs past the end
  EXPECT_NE(r.out.find(banner(dir / "link (O_DIRECT)", MiB, dir / "dst", MiB, 3 * MiB, 3 * MiB, 3 * MiB,
                              "3.00MiB")),
            std::string::npos);

  run_result whole = zerohop({dir / "link", dir / "dst", "0", "3"});
  EXPECT_EQ(whole.status, 0) << whole.out;
  EXPECT_NE(whole.out.find(dir / "link (O_DIRECT) (skip 0 bytes) -> " + (dir / "dst") + " (seek 0 bytes)\n"),
            std::string::npos);
  EXPECT_TRUE(read_file(dir / "dst") == image);
}

}  // namespace
