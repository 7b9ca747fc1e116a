// SPDX-License-Identifier: MIT
// A loop device over a file, for tests that need a block device or a file
// system of their own; they need root.
#pragma once

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "run_program.hpp"

// The first line a command prints, without its line end; empty when the
// command fails.
inline std::string first_line_of(const std::string& command) {
  std::string line;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return line;
  char buf[256] = {};
  if (std::fgets(buf, sizeof buf, p) != nullptr) line = buf;
  if (pclose(p) != 0) line.clear();
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
  return line;
}

// Attached for the scope and detached when it ends. path stays empty where
// loop devices cannot be had (not root, no losetup, no driver) or where no
// backing file is named.
struct loop_device {
  std::string path;
  // options: more of losetup's, such as -P to read a partition table.
  explicit loop_device(const std::string& backing, const std::string& options = "") {
    if (geteuid() != 0 || backing.empty()) return;
    path = first_line_of("losetup -f --show " + options + " '" + backing + "' 2>/dev/null");
  }
  // A device left attached would hold its backing file, and one more such
  // test run would find one device fewer.
  ~loop_device() {
    if (!path.empty() && std::system(("losetup -d " + path).c_str()) != 0)
      ADD_FAILURE() << "cannot detach " << path;
  }
  loop_device(const loop_device&) = delete;
  loop_device& operator=(const loop_device&) = delete;
};

#define SKIP_WITHOUT(dev) \
  if ((dev).path.empty()) SKIP_OR_FAIL_IN_STRICT_RUNS("needs root and a free loop device")

// A fresh file system of a kind that needs no device (tmpfs, ramfs),
// mounted for the scope; mounted stays false where that cannot be had (not
// root).
struct own_mount {
  std::string at;
  bool mounted;
  own_mount(const std::string& mount_point, const char* type) : at(mount_point) {
    mounted = geteuid() == 0 && mkdir(at.c_str(), 0700) == 0 && mount("zerohop-test", at.c_str(), type, 0, nullptr) == 0;
  }
  // A loop device over a file in it lets the file go at its last close:
  // another program that has the device open as it is detached (a
  // concurrent losetup looking for a free device) keeps the file, and so
  // the mount, busy a moment longer.
  ~own_mount() {
    if (!mounted) return;
    for (int tries = 1; umount2(at.c_str(), 0) != 0; tries++) {
      if (errno != EBUSY || tries == 500) {
        ADD_FAILURE() << "cannot unmount " << at;
        umount2(at.c_str(), MNT_DETACH);
        return;
      }
      usleep(10000);
    }
  }
  own_mount(const own_mount&) = delete;
  own_mount& operator=(const own_mount&) = delete;
};
