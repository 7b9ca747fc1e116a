// SPDX-License-Identifier: MIT
#include "command_line.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "build_info.hpp"
#include "copy_limits.hpp"
#include "sizes.hpp"

int read_command_line(int argc, char** argv, const program_text& text, copy_settings* settings) {
  int operands = argc - 1;
  // The program's name, not the path it was started by: the line says
  // which program and which build this is.
  if (operands == 1 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("%s %s\n", text.name, ZEROHOP_VERSION);
    return 1;
  }
  if (operands < 2 || operands > 6) {
    // Linux hands a program started with no argument vector a single empty
    // name, so an empty name counts as none.
    bool named = argc > 0 && argv[0] != nullptr && argv[0][0] != '\0';
    std::printf("Usage: %s <source> <target> [<size> <number of threads> [<skip> [<seek>]]]\n\n%s",
                named ? argv[0] : text.name, text.help);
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
    if (parse_size(argv[4], &workers) < 0 || workers == 0 || workers > static_cast<uint64_t>(max_workers)) {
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
