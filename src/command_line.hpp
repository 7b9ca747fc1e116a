// SPDX-License-Identifier: MIT
// The operands both programs take:
//   <source> <target> [<size> <number of threads> [<skip> [<seek>]]]
#pragma once

#include "setup.hpp"

// How a program names itself in its usage line.
struct program_text {
  const char* name;  // the name shown when the argument vector has none
  const char* help;  // printed after the usage line, its own line ends included
};

// Reads the operands in a fixed order and reports only the first one that
// is wrong; with too few or too many it prints the usage line and the help
// text. Returns 0, or -1 after its message.
int read_command_line(int argc, char** argv, const program_text& text, copy_settings* settings);
