// SPDX-License-Identifier: MIT
// Conversions between byte counts and the text the user reads and writes.
#pragma once

#include <cstdint>

// Reads decimal digits with an optional binary suffix K, M, G or T (powers of
// 1024) into *out. Returns 0 on success; on failure prints its own one-line
// message, leaves *out untouched and returns -1. Values that do not fit in 64
// bits are rejected rather than wrapped.
int parse_size(const char* text, uint64_t* out);

// Renders a byte count or a rate in binary units ("1.50MiB", "1023B") into
// 20 bytes of newly allocated storage that the caller frees. Returns nullptr
// when the storage cannot be allocated; prints nothing.
char* format_size(double value);
