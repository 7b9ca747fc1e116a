// SPDX-License-Identifier: MIT
// A compressed file given as the source is taken byte for byte, as any
// other: writing it raw can be meant. Most often it is not, and the
// program says so on standard error, naming the decoder to pipe it through.
#pragma once

#include <cstddef>

// Where path is a regular file or a block device whose first bytes are a
// compressed format's magic number, prints "Note: source `path' begins as
// an xz file and is taken as it is; for the image inside, pipe it through
// `xz -dc` into `program /dev/stdin …`." on standard error. The bytes are
// read with pread, so that nothing else is ever consumed; a block device
// (direct) in direct mode, its first logical block (logical bytes). Any
// other path, or one that cannot be read, gets no line.
void note_compressed_source(const char* path, bool direct, size_t logical, const char* program);
