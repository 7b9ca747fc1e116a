// SPDX-License-Identifier: MIT
// The operands all three programs take:
//   <source> <target> [<size> <number of threads> [<skip> [<seek>]]]
#pragma once

#include <cstdint>

// The six values the command line yields.
struct copy_settings {
  const char* source;
  const char* target;
  uint64_t size;  // 0: not given
  int workers;
  uint64_t skip;
  uint64_t seek;
};

// The first paragraph of the three help texts: the size notation they share.
#define SIZE_NOTATION_HELP                                                                              \
  "With size, skip and seek in bytes and optional suffix T,G,M,K for Tibi-, Gibi-, Mibi- or Kibibytes " \
  "(2^n ie. the 1024 variants).\n\n"

// How a program names itself in its usage line and its version line.
struct program_text {
  const char* name;  // the version line's name, and the usage line's when the argument vector has none
  const char* help;  // printed after the usage line, its own line ends included
};

// Reads the operands in a fixed order and reports only the first one that
// is wrong; with too few or too many it prints the usage line and the help
// text. With --version as the only operand it prints "<name> <version>"
// and returns 1: the program ends there with status 0. Returns 0 when the
// settings are read, or -1 after its message.
int read_command_line(int argc, char** argv, const program_text& text, copy_settings* settings);
