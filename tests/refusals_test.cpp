// SPDX-License-Identifier: MIT
// What zerohop refuses before it writes anything: a block device that is in
// use, and a copy onto its own source that would overwrite bytes of it
// before reading them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/swap.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "expected_output.hpp"
#include "loop_device.hpp"

namespace {

std::string in_use_line(const std::string& target) {
  return "Error: Target `" + target +
         "' is in use (mounted, or held by the system or another program): Device or resource busy\n";
}

const std::string same_file_line =
    "Error: Source and target are the same file, and the copy would overwrite bytes of it before reading them\n";

bool run_command(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A device node of our own for partition 1 of a loop device, made from what
// the kernel says of it: a container's /dev may lack the nodes of new
// partitions. Asks the kernel to read the table where losetup -P did not.
std::string partition_node(const std::string& device, const std::string& dir) {
  std::string name = device.substr(device.rfind('/') + 1);
  std::string sys = "/sys/block/" + name + "/" + name + "p1/dev";
  if (!std::filesystem::exists(sys)) run_command("partx -a " + device);
  std::string numbers = read_file(sys);
  unsigned major_number = 0, minor_number = 0;
  if (std::sscanf(numbers.c_str(), "%u:%u", &major_number, &minor_number) != 2) return "";
  std::string node = dir + "/part1";
  if (mknod(node.c_str(), S_IFBLK | 0600, makedev(major_number, minor_number)) < 0) return "";
  return node;
}

// An MS-DOS partition table with one partition, sectors 2048 to 10239.
std::string with_partition_table(std::string disk) {
  const unsigned char entry[16] = {0, 0, 0, 0, 0x83, 0, 0, 0, 0x00, 0x08, 0, 0, 0x00, 0x20, 0, 0};
  disk.replace(446, 16, reinterpret_cast<const char*>(entry), 16);
  disk[510] = '\x55';
  disk[511] = '\xaa';
  return disk;
}

// True when no 1 MiB block of the device's first bytes is the image's:
// nothing of the image reached it. A mounted file system may still change
// its own blocks, so the bytes are not compared with a snapshot.
bool holds_nothing_of(const std::string& device, const std::string& image) {
  std::string bytes = read_file(device);
  for (size_t at = 0; at + MiB <= image.size(); at += MiB)
    if (bytes.compare(at, MiB, image, at, MiB) == 0) return false;
  return true;
}

TEST(Refusals, ADiskInUseIsRefusedBeforeAnythingIsWrittenAndCopiedOnceFree) {
  enum holder { mounted_disk, mounted_partition, active_swap, exclusive_open, second_zerohop };
  const struct {
    const char* name;
    holder how;
  } cases[] = {
      {"the whole device mounted", mounted_disk},
      {"a partition of it mounted", mounted_partition},
      {"active swap on it", active_swap},
      {"another program's exclusive open", exclusive_open},
      {"a second zerohop while the first copies", second_zerohop},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    std::string image = random_bytes(4 * MiB, 90);
    write_file(dir / "src", image);
    write_file(dir / "disk", c.how == mounted_partition ? with_partition_table(std::string(16 * MiB, '\0'))
                                                        : std::string(16 * MiB, '\0'));
    loop_device dev(dir / "disk", c.how == mounted_partition ? "-P" : "");
    SKIP_WITHOUT(dev);
    // A blank in the mount point: the mount table writes it as \040.
    std::string mount_point = dir / "mount point";
    std::filesystem::create_directory(mount_point);
    const std::string kernel_name = dev.path.substr(dev.path.rfind('/') + 1);
    std::string held = dev.path;
    int claim = -1;
    pid_t first = -1;
    int release = -1;
    switch (c.how) {
      case mounted_partition:
        held = partition_node(dev.path, dir.path);
        ASSERT_FALSE(held.empty()) << "no partition on " << dev.path;
        [[fallthrough]];
      case mounted_disk:
        if (!run_command("mkfs.ext4 -q -F " + held) || mount(held.c_str(), mount_point.c_str(), "ext4", 0, nullptr) < 0)
          SKIP_OR_FAIL_IN_STRICT_RUNS("cannot make and mount an ext4 file system on " + held);
        break;
      case active_swap:
        if (!run_command("mkswap " + dev.path) || swapon(dev.path.c_str(), 0) < 0)
          SKIP_OR_FAIL_IN_STRICT_RUNS("cannot turn on swap on " + dev.path);
        break;
      case exclusive_open:
        claim = open(dev.path.c_str(), O_RDONLY | O_EXCL);
        ASSERT_GE(claim, 0);
        break;
      case second_zerohop:
        // Held after its first write until the refusal has been seen.
        first =
            start_until_written(ZEROHOP_BIN, {dir / "src", dev.path, "0", "2"}, dev.path, 100000, 1, &release);
        ASSERT_GT(first, 0);
        break;
    }

    // What the system shows holding the device follows the refusal; an
    // exclusive open shows nothing.
    std::string holders;
    if (c.how == mounted_disk || c.how == mounted_partition)
      holders = "  `/dev/" + kernel_name + (c.how == mounted_partition ? "p1" : "") + "' is mounted on " +
                std::filesystem::canonical(mount_point).string() + "\n";
    if (c.how == active_swap) holders = "  `/dev/" + kernel_name + "' is active swap\n";
    run_result refused = zerohop({dir / "src", dev.path, "0", "2"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, in_use_line(dev.path) + holders);
    // mend claims its target as zerohop does (beside the second zerohop,
    // whose first block is written, verify's count would differ).
    if (c.how != second_zerohop) {
      run_result mend = zerohop_mend({dir / "src", dev.path});
      EXPECT_EQ(mend.status, 1);
      EXPECT_EQ(mend.out, in_use_line(dev.path) + holders);
      // verify only reads, and claims nothing: it compares the device in use.
      run_result verify = zerohop_verify({dir / "src", dev.path});
      EXPECT_EQ(verify.status, 1) << verify.out;
      const std::string different = "Different: 4 of 4 blocks differ, the first at target byte 0\n";
      ASSERT_GE(verify.out.size(), different.size()) << verify.out;
      EXPECT_EQ(verify.out.substr(verify.out.size() - different.size()), different) << verify.out;
    }

    switch (c.how) {
      case mounted_disk:
      case mounted_partition:
        EXPECT_EQ(umount(mount_point.c_str()), 0);
        EXPECT_TRUE(holds_nothing_of(dev.path, image));
        break;
      case active_swap:
        EXPECT_EQ(swapoff(dev.path.c_str()), 0);
        EXPECT_TRUE(holds_nothing_of(dev.path, image));
        break;
      case exclusive_open:
        close(claim);
        EXPECT_TRUE(holds_nothing_of(dev.path, image));
        break;
      case second_zerohop: {
        close(release);
        int status = -1;
        waitpid(first, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        break;
      }
    }
    if (c.how == mounted_partition) run_command("partx -d " + dev.path);
    run_result copied = zerohop({dir / "src", dev.path, "0", "2"});
    EXPECT_EQ(copied.status, 0) << copied.out;
    EXPECT_TRUE(read_file(dev.path).compare(0, image.size(), image) == 0);
  }
}

// A running program cannot be opened for writing. That is a file's open
// failure, not a device in use, and no holder is looked for.
TEST(Refusals, ARunningProgramAsTheTargetFailsToOpenAndIsNotInUse) {
  temp_dir dir;
  const std::string busy = dir / "busy";
  std::filesystem::copy_file("/bin/sleep", busy);
  std::filesystem::permissions(busy, std::filesystem::perms::owner_all);
  // The pipe's write end closes on the exec: then the program runs.
  int started[2];
  ASSERT_EQ(pipe2(started, O_CLOEXEC), 0);
  pid_t child = fork();
  if (child == 0) {
    execl(busy.c_str(), busy.c_str(), "60", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(started[1]);
  char byte;
  EXPECT_EQ(read(started[0], &byte, 1), 0);
  close(started[0]);
  run_result copy = zerohop({"/dev/zero", busy});
  run_result mend = zerohop_mend({"/dev/zero", busy});
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  const std::string line = "Failed to open target `" + busy + "': Text file busy\n";
  EXPECT_EQ(copy.status, 1);
  EXPECT_EQ(copy.out, line);
  EXPECT_EQ(mend.status, 1);
  EXPECT_EQ(mend.out, line);
}

// The bytes a copy leaves in a file that is its own source, block by block:
// a zero block keeps what the file held there. Only layouts that read no
// byte after it was written are modelled.
std::string copied_onto_itself(const std::string& file, uint64_t size, uint64_t skip, uint64_t seek) {
  std::string out = file;
  for (uint64_t at = 0; at < size; at += MiB) {
    std::string block = file.substr(skip + at, std::min<uint64_t>(MiB, size - at));
    if (block.find_first_not_of('\0') != std::string::npos) out.replace(seek + at, block.size(), block);
  }
  return out;
}

TEST(Refusals, ACopyOntoItsOwnSourceIsRefusedWhereItWouldOverwriteUnreadBytes) {
  const struct {
    const char* name;
    std::string target;  // the file's other name
    uint64_t size;       // 0: the whole file
    int workers;
    uint64_t skip, seek;
    bool refused;
  } cases[] = {
      {"forward overlap, two workers", "f", 4 * MiB, 2, 0, MiB, true},
      {"backward overlap, one worker", "f", 4 * MiB, 1, MiB, 0, true},
      {"one byte of overlap", "f", 3 * MiB + 1, 1, 0, 3 * MiB, true},
      {"the whole file one block on", "f", 0, 1, 0, MiB, true},
      {"through a hard link", "hard", 4 * MiB, 3, 2 * MiB, 0, true},
      {"through a symbolic link", "soft", 4 * MiB, 1, 0, 2 * MiB, true},
      {"in place, the whole file", "f", 0, 3, 0, 0, false},
      {"in place at an offset", "hard", 2 * MiB, 2, 3 * MiB, 3 * MiB, false},
      {"apart, forward", "f", 2 * MiB, 1, 0, 4 * MiB, false},
      {"apart, backward", "soft", 2 * MiB, 2, 5 * MiB, MiB, false},
      {"touching", "f", 3 * MiB, 2, 0, 3 * MiB, false},
      {"touching, backward", "f", 2 * MiB, 2, 2 * MiB, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    // Zero blocks 2 and 5, and a target region that is not zero under them.
    std::string file = image_with_zero_blocks(8, {2, 5}, 91);
    write_file(dir / "f", file);
    std::filesystem::create_hard_link(dir / "f", dir / "hard");
    std::filesystem::create_symlink(dir / "f", dir / "soft");
    run_result r = zerohop({dir / "f", dir / c.target, std::to_string(c.size), std::to_string(c.workers),
                            std::to_string(c.skip), std::to_string(c.seek)});
    if (c.refused) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, same_file_line);
      EXPECT_TRUE(read_file(dir / "f") == file);
      // verify changes nothing: it compares the file with itself there.
      run_result v = zerohop_verify({dir / "f", dir / c.target, std::to_string(c.size), std::to_string(c.workers),
                                     std::to_string(c.skip), std::to_string(c.seek)});
      EXPECT_EQ(v.status, 1) << v.out;
      EXPECT_EQ(v.out.find(same_file_line), std::string::npos) << v.out;
    } else {
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(r.out.find("Error"), std::string::npos);
      uint64_t size = c.size == 0 ? file.size() : c.size;
      EXPECT_TRUE(read_file(dir / "f") == copied_onto_itself(file, size, c.skip, c.seek));
    }
  }
}

// Two fresh file systems give their first files one inode number: that
// does not make them one file.
TEST(Refusals, OneInodeNumberOnTwoFileSystemsIsTwoFiles) {
  temp_dir dir;
  own_mount a(dir / "a", "tmpfs"), b(dir / "b", "tmpfs");
  if (!a.mounted || !b.mounted) SKIP_OR_FAIL_IN_STRICT_RUNS("needs root to mount a tmpfs");
  const std::string image = random_bytes(3 * MiB, 92);
  write_file(a.at + "/f", image);
  write_file(b.at + "/f", std::string(3 * MiB, 'x'));
  struct stat sa, sb;
  ASSERT_EQ(stat((a.at + "/f").c_str(), &sa), 0);
  ASSERT_EQ(stat((b.at + "/f").c_str(), &sb), 0);
  if (sa.st_ino != sb.st_ino) SKIP_OR_FAIL_IN_STRICT_RUNS("the two file systems numbered their files apart");
  run_result r = zerohop({a.at + "/f", b.at + "/f", "2M", "1", "0", "1M"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(read_file(b.at + "/f") == std::string(MiB, 'x') + image.substr(0, 2 * MiB));
}

TEST(Refusals, OneBlockDeviceUnderTwoNamesIsOneFile) {
  temp_dir dir;
  std::string disk = image_with_zero_blocks(6, {1}, 92);
  write_file(dir / "disk", disk);
  loop_device dev(dir / "disk");
  SKIP_WITHOUT(dev);
  struct stat st;
  ASSERT_EQ(stat(dev.path.c_str(), &st), 0);
  std::string other = dir / "other-name";
  ASSERT_EQ(mknod(other.c_str(), S_IFBLK | 0600, st.st_rdev), 0);
  run_result r = zerohop({dev.path, other, "2M", "1", "0", "1M"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, same_file_line);
  EXPECT_TRUE(read_file(dev.path) == disk);
  run_result apart = zerohop({dev.path, other, "2M", "2", "0", "4M"});
  EXPECT_EQ(apart.status, 0) << apart.out;
  EXPECT_TRUE(read_file(dev.path) == copied_onto_itself(disk, 2 * MiB, 0, 4 * MiB));
}

}  // namespace
