// SPDX-License-Identifier: MIT
// An operand that names a network block device export by its URI: how it
// is told from a path, what its server offers, and a connection of its own
// for each worker.
#pragma once

#include <cstddef>
#include <cstdint>

#include "console.hpp"

struct nbd_handle;

// A failure on an export: an errno-style value (EIO where libnbd gives none)
// and libnbd's text for it, which names the call and the cause but never
// the content of a key or PSK file. A failure to connect may repeat the
// URI or a key file's path, so the text has room for a long one, and a
// worker's failure line (failure_text_bytes) still has room for its words
// and a byte number around it. It lives only on the stack of the call
// that reports it.
const size_t nbd_failure_text_bytes = failure_text_bytes - 256;

struct nbd_failure {
  int error;
  char text[nbd_failure_text_bytes];
};

// What one connection learned of an export at its handshake.
struct nbd_facts {
  uint64_t size;
  bool read_only;
  bool can_multi_conn;  // connections see each other's writes after a flush
  bool block_status;    // base:allocation offered: where the export reads as zero
  bool can_zero;
  bool can_fast_zero;
  bool can_flush;
  bool can_trim;
};

// True for the URI schemes nbd_connect_uri reads: nbd://, nbds://,
// nbd+unix://, nbds+unix://, nbd+vsock:// and nbds+vsock://. Anything else,
// ./nbd://... among it, is a path.
bool is_nbd_uri(const char* operand);

// libnbd's last failure on this thread.
nbd_failure last_nbd_failure();

// Connects to the URI, asking for base:allocation when block_status is set.
// TLS is libnbd's own (nbds:// requires it and verifies the peer); local
// files a URI names (tls-psk-file, tls-certificates) are allowed. Returns
// nullptr with *failure filled when the export cannot be reached.
nbd_handle* connect_nbd(const char* uri, bool block_status, nbd_failure* failure);

// Shuts the connection down cleanly (after every reply has come) and frees
// the handle. nullptr is allowed.
void close_nbd(nbd_handle* handle);

// Connects once, fills *facts and disconnects. False with *failure filled
// when the export cannot be reached or does not say what it offers.
bool probe_nbd(const char* uri, nbd_facts* facts, nbd_failure* failure);
