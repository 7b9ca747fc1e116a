// SPDX-License-Identifier: MIT
// What holds a block device, as the system shows it: the refusal of a
// target in use goes on to say what uses it.
#pragma once

// Where the system shows it: the root of sysfs, this process's mount table
// and the table of active swap areas.
struct holder_sources {
  const char* sys;        // "/sys"
  const char* mountinfo;  // "/proc/self/mountinfo"
  const char* swaps;      // "/proc/swaps"
};

extern const holder_sources system_holder_sources;

// Prints, on standard output, one line for each thing found holding the
// block device at path or one of its partitions, each device named
// /dev/<its kernel name>:
//   "  `%s' is mounted on %s\n"  for each mount of it, in the mount table's order;
//   "  `%s' is active swap\n"    for each swap area on it;
//   "  `%s' is held by `%s'\n"   for each holder (the device mapper, RAID),
//                                the device's first, then each partition's.
// Prints nothing where it finds none, or path is no block device the
// system knows.
void print_holders(const char* path, const holder_sources& sources);
