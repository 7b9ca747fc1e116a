// SPDX-License-Identifier: MIT
// Where an NBD source reads as zero, from the server's base:allocation map,
// so that a block there is taken as the zeros its read would return,
// without the read: what the hole map does for a sparse file.
#pragma once

#include <cstddef>
#include <cstdint>

struct nbd_handle;

// A run of the export that reads as zero: [begin, end).
struct nbd_zero_run {
  uint64_t begin;
  uint64_t end;
};

// What the last block status answer told: the runs that read as zero
// inside [known_begin, known_end), in order, adjacent runs merged. One
// query asks for up to nbd_status_window bytes, so a worker asks once for
// many blocks. An answer with more runs than the map holds is known only
// up to the start of the first run that does not fit: past it, a block is
// asked about again.
const size_t nbd_zero_runs = 256;

struct nbd_zero_map {
  nbd_handle* handle;
  bool enabled;  // the server offers base:allocation and has answered so far
  uint64_t end;  // no query reaches past here: the worker's range end
  uint64_t known_begin;
  uint64_t known_end;
  size_t run_count;
  nbd_zero_run zero_runs[nbd_zero_runs];
};

const uint64_t nbd_status_window = 64 * 1048576;

// A map for the connection, whose queries stay below end. With offered
// false (the server has no base:allocation, or the connection did not ask
// for it) the map is disabled and every block takes the read path.
nbd_zero_map make_nbd_zero_map(nbd_handle* handle, bool offered, uint64_t end);

// True when the length bytes at offset all read as zero by the server's
// map. A range past end, a server that answers with less than the range,
// and a failed query (which turns the map off) all say false: the read
// path then sees what is there.
bool nbd_range_reads_zero(nbd_zero_map* map, uint64_t offset, uint64_t length);
