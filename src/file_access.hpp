// SPDX-License-Identifier: MIT
// How every part of the programs opens the two paths: block devices in
// direct mode, and nothing ever created or truncated.
#pragma once

// 1 for a block device (links followed), 0 for anything else, -1 after a
// message when the path cannot be examined.
int is_block_device(const char* path);

// Opens path with the access mode (O_RDONLY, O_WRONLY, O_RDWR), adding
// O_DIRECT when direct, and never creating or truncating it. A descriptor,
// or -1 with errno set.
int open_path(const char* path, int access, bool direct);
