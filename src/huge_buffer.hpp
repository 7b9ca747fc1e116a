// SPDX-License-Identifier: MIT
// Buffers for whole-block transfers: private memory on a 2 MiB boundary,
// offered to the kernel for transparent huge pages.
#pragma once

#include <cstddef>

// A transparent huge page on x86-64 and arm64, and the buffers' alignment.
const size_t huge_page_size = 2 * 1024 * 1024;

// Maps size bytes, a multiple of huge_page_size, on a huge_page_size
// boundary where the address space allows and page aligned otherwise.
// Returns nullptr with errno set when there is no memory.
void* map_huge_buffer(size_t size);

void unmap_huge_buffer(void* buffer, size_t size);
