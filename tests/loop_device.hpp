// SPDX-License-Identifier: MIT
// Loop devices over files in a test's temporary directory; they need root
// and are missing elsewhere.
#pragma once

#include <unistd.h>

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

// A loop device over a file, detached when the scope ends. path stays
// empty where loop devices cannot be had (not root, no losetup, no driver).
struct loop_device {
  std::string path;
  explicit loop_device(const std::string& backing, const std::string& options = "") {
    if (geteuid() == 0) path = first_line_of("losetup -f --show " + options + " '" + backing + "' 2>/dev/null");
  }
  ~loop_device() {
    if (!path.empty() && std::system(("losetup -d " + path).c_str()) != 0)
      std::fprintf(stderr, "could not detach %s\n", path.c_str());
  }
};

#define SKIP_WITHOUT(dev) \
  if ((dev).path.empty()) SKIP_OR_FAIL_IN_STRICT_RUNS("needs root and a free loop device")
