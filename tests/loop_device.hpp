// SPDX-License-Identifier: MIT
// A loop device over a file, for tests that need a block device or a file
// system of their own; they need root.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// Attached for the scope and detached when it ends. path stays empty where
// loop devices cannot be had (not root, no losetup, no driver) or where no
// backing file is named.
struct loop_device {
  std::string path;
  explicit loop_device(const std::string& backing) {
    if (geteuid() != 0 || backing.empty()) return;
    std::string cmd = "losetup -f --show '" + backing + "' 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return;
    char line[256] = {};
    if (std::fgets(line, sizeof line, p) != nullptr) path = line;
    if (pclose(p) != 0) path.clear();
    while (!path.empty() && (path.back() == '\n' || path.back() == ' ')) path.pop_back();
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
