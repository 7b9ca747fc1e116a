// SPDX-License-Identifier: MIT
// What holds a block device, read from a made-up sysfs, mount table and
// swap table: the device mapper and RAID, which the test machine may lack,
// and escapes in the tables' paths.
#include "holders.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "run_program.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;

// What print_holders printed, through a file in place of standard output.
std::string printed_by(const std::string& path, const holder_sources& sources, const std::string& capture) {
  // Flushes what stdout already holds, which would otherwise land in the capture file once
  // descriptor 1 points there.
  std::fflush(stdout);
  int saved = dup(1);
  // The cases share one capture path, so O_TRUNC keeps the output of an earlier case from showing
  // up in the next.
  int fd = open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(fd, 1);
  close(fd);
  print_holders(path.c_str(), sources);
  // Pushes out any text still buffered while descriptor 1 is the capture file; after the restoring
  // dup2 it would go to the real standard output and be missing from the result.
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  return read_file(capture);
}

// A device directory as sysfs lays it out, linked from dev/block and
// class/block.
void make_device(const std::string& sys, const std::string& dir, const std::string& name, const std::string& number,
                 int partition) {
  fs::create_directories(sys + "/" + dir + "/holders");
  write_file(sys + "/" + dir + "/dev", number + "\n");
  // Partition 0 stands for a whole disk, which gets no partition file.
  if (partition > 0) write_file(sys + "/" + dir + "/partition", std::to_string(partition) + "\n");
  // The target is relative to the link's own directory: dev/block/259:250 leads through ../../ to
  // devices/virtual/block/fake0/fake0p1. Both link directories must exist before this call, as
  // only the device's own directories are created here.
  fs::create_directory_symlink("../../" + dir, sys + "/dev/block/" + number);
  fs::create_directory_symlink("../../" + dir, sys + "/class/block/" + name);
}

void add_holder(const std::string& sys, const std::string& dir, const std::string& holder) {
  // The link dangles, since no directory is made for the holder; the expected lines can rest only
  // on the link's name.
  fs::create_directory_symlink("../../" + holder, sys + "/" + dir + "/holders/" + holder);
}

TEST(Holders, EachMountSwapAreaAndHolderOfADeviceOrItsPartitionsIsOneLine) {
  if (geteuid() != 0) SKIP_OR_FAIL_IN_STRICT_RUNS("needs root to make device nodes");
  temp_dir dir;
  const std::string sys = dir / "sys";
  fs::create_directories(sys + "/dev/block");
  fs::create_directories(sys + "/class/block");
  const std::string disk = "devices/virtual/block/fake0";
  make_device(sys, disk, "fake0", "7:250", 0);
  fs::create_directories(sys + "/" + disk + "/queue");  // no partition
  make_device(sys, disk + "/fake0p1", "fake0p1", "259:250", 1);
  make_device(sys, disk + "/fake0p2", "fake0p2", "259:251", 2);
  make_device(sys, disk + "/fake0p10", "fake0p10", "259:252", 10);
  add_holder(sys, disk, "dm-0");
  add_holder(sys, disk + "/fake0p2", "md127");
  // dm-10 is added before dm-2, yet the expected lines put dm-2 first, so neither creation order
  // nor plain text order passes. Partitions 2 and 10 check the same for their own order.
  add_holder(sys, disk + "/fake0p10", "dm-10");
  add_holder(sys, disk + "/fake0p10", "dm-2");
  make_device(sys, "devices/virtual/block/fake1", "fake1", "7:251", 0);

  // Nodes of our own, with the numbers sysfs was made to show.
  ASSERT_EQ(mknod((dir / "disk").c_str(), S_IFBLK | 0600, makedev(7, 250)), 0);
  ASSERT_EQ(mknod((dir / "p2").c_str(), S_IFBLK | 0600, makedev(259, 251)), 0);
  ASSERT_EQ(mknod((dir / "swap p10").c_str(), S_IFBLK | 0600, makedev(259, 252)), 0);
  ASSERT_EQ(mknod((dir / "other").c_str(), S_IFBLK | 0600, makedev(7, 251)), 0);
  // No device was made with 7:252, so the lookup under dev/block finds nothing.
  ASSERT_EQ(mknod((dir / "unknown").c_str(), S_IFBLK | 0600, makedev(7, 252)), 0);
  write_file(dir / "plain", "x");
  // The swap table's heading names no device, even where its first word
  // is the name of one.
  ASSERT_EQ(mknod((dir / "Filename").c_str(), S_IFBLK | 0600, makedev(7, 250)), 0);
  // The working directory moves to where the node Filename lies, so that the heading's first word,
  // taken as a relative path, would resolve to the disk and add a false swap line.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path);
  // The third field is matched with the device number and the fifth is the mount point. The octal
  // escapes 040, 011 and 134 are a blank, a tab and a backslash. 259:250 is mounted twice and
  // gives two lines, in table order rather than grouped by partition.
  write_file(dir / "mountinfo",
             "21 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
             "30 21 259:250 / /mnt/with\\040a\\011tab\\134 rw shared:7 - ext4 /dev/fake0p1 rw\n"
             "31 21 259:251 /sub /srv/two rw - ext4 /dev/fake0p2 rw\n"
             "32 21 0:55 / /tmpfs rw - tmpfs tmpfs rw\n"
             "33 21 259:250 / /again rw - ext4 /dev/fake0p1 rw\n");
  // Swap areas are given by path, not number: the escaped name must be decoded to reach the node
  // 259:252, which sysfs calls fake0p10. The regular file and the absent path match no device.
  write_file(dir / "swaps",
             "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n" + (dir / "swap\\040p10") +
                 "                    partition\t1020\t\t0\t\t-2\n" + (dir / "plain") +
                 "\tfile\t\t1020\t\t0\t\t-3\n/nonexistent\tfile\t\t1020\t\t0\t\t-4\n");
  // Named strings keep the pointers from c_str() valid while sources is in use.
  const std::string mountinfo = dir / "mountinfo", swaps = dir / "swaps";
  const holder_sources sources = {sys.c_str(), mountinfo.c_str(), swaps.c_str()};

  const struct {
    const char* name;
    std::string path;
    std::string lines;
  } cases[] = {
      {"the disk: its partitions' mounts, swap and holders, then its own", dir / "disk",
       "  `/dev/fake0p1' is mounted on /mnt/with a\ttab\\\n"
       "  `/dev/fake0p2' is mounted on /srv/two\n"
       "  `/dev/fake0p1' is mounted on /again\n"
       "  `/dev/fake0p10' is active swap\n"
       "  `/dev/fake0' is held by `/dev/dm-0'\n"
       "  `/dev/fake0p2' is held by `/dev/md127'\n"
       "  `/dev/fake0p10' is held by `/dev/dm-2'\n"
       "  `/dev/fake0p10' is held by `/dev/dm-10'\n"},
      {"a partition: its own only", dir / "p2",
       "  `/dev/fake0p2' is mounted on /srv/two\n"
       "  `/dev/fake0p2' is held by `/dev/md127'\n"},
      {"a partition that is swap, under a name with a blank", dir / "swap p10",
       "  `/dev/fake0p10' is active swap\n"
       "  `/dev/fake0p10' is held by `/dev/dm-2'\n"
       "  `/dev/fake0p10' is held by `/dev/dm-10'\n"},
      {"a device that nothing holds", dir / "other", ""},
      {"a device that sysfs does not show", dir / "unknown", ""},
      {"a regular file", dir / "plain", ""},
      {"nothing there", dir / "gone", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole text is compared, so an extra, missing or misplaced line fails the case.
    EXPECT_EQ(printed_by(c.path, sources, dir / "out"), c.lines);
  }
  fs::current_path(cwd);
  // Tables that cannot be read hide only what they would have shown.
  const std::string none = dir / "none";
  // With both tables absent, the mount on /srv/two drops out and the holder, read from sysfs,
  // remains.
  const holder_sources without_tables = {sys.c_str(), none.c_str(), none.c_str()};
  EXPECT_EQ(printed_by(dir / "p2", without_tables, dir / "out"), "  `/dev/fake0p2' is held by `/dev/md127'\n");
}

}  // namespace
