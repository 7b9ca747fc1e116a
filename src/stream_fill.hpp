// SPDX-License-Identifier: MIT
// Reading a stream into whole blocks, with a read that another thread can
// stop while the stream's writer is silent.
#pragma once

#include <cstddef>

enum fill_result { fill_done, fill_failed, fill_stopped };

// Reads fd into buffer until want bytes came or the stream ended (*got <
// want). A pipe hands over what its writer has written so far, often a
// few KiB: the block is read on until full, never cut at a piece. Before
// each read it waits until the read will not wait, or until stop_fd (an
// eventfd) is readable: then it returns fill_stopped. fill_failed leaves
// errno set.
fill_result fill_block(int fd, int stop_fd, unsigned char* buffer, size_t want, size_t* got);

// Makes stop_fd readable for good: every fill_block on it returns.
void stop_fills(int stop_fd);
