// SPDX-License-Identifier: MIT
#include "nbd_endpoint.hpp"

#include <libnbd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// A flag libnbd reports as -1 (failure), 0 or 1.
bool read_flag(int answer, bool* flag) {
  // On -1 the flag is left untouched, so a failed question is not taken for a "no".
  if (answer < 0) return false;
  *flag = answer == 1;
  return true;
}

}  // namespace

bool is_nbd_uri(const char* operand) {
  static const char* const schemes[] = {"nbd://",       "nbds://",       "nbd+unix://",
                                        "nbds+unix://", "nbd+vsock://", "nbds+vsock://"};
  for (const char* scheme : schemes) {
    if (std::strncmp(operand, scheme, std::strlen(scheme)) == 0) return true;
  }
  return false;
}

nbd_failure last_nbd_failure() {
  nbd_failure failure{};
  failure.error = nbd_get_errno();
  if (failure.error == 0) failure.error = EIO;
  const char* text = nbd_get_error();
  // The text is copied because libnbd's string lasts only until the thread's next libnbd call. The
  // fallback needs the error number settled above.
  std::snprintf(failure.text, sizeof failure.text, "%s", text != nullptr ? text : std::strerror(failure.error));
  return failure;
}

nbd_handle* connect_nbd(const char* uri, bool block_status, nbd_failure* failure) {
  nbd_handle* handle = nbd_create();
  if (handle == nullptr) {
    *failure = last_nbd_failure();
    return nullptr;
  }
  // Both settings must come before the connect, since the handshake is where metadata contexts are
  // negotiated. The first call to fail ends the chain, so the failure recorded is its own.
  if (nbd_set_uri_allow_local_file(handle, true) < 0 ||
      (block_status && nbd_add_meta_context(handle, LIBNBD_CONTEXT_BASE_ALLOCATION) < 0) ||
      nbd_connect_uri(handle, uri) < 0) {
    *failure = last_nbd_failure();
    nbd_close(handle);
    return nullptr;
  }
  return handle;
}

void close_nbd(nbd_handle* handle) {
  if (handle == nullptr) return;
  nbd_shutdown(handle, 0);
  nbd_close(handle);
}

bool probe_nbd(const char* uri, nbd_facts* facts, nbd_failure* failure) {
  nbd_handle* handle = connect_nbd(uri, true, failure);
  if (handle == nullptr) return false;
  nbd_facts found{};
  int64_t size = nbd_get_size(handle);
  // Stops at the first answer of -1, before a later call can replace libnbd's error. A size of -1
  // is a failure too, so it is checked before the cast to unsigned below.
  bool ok = size >= 0 && read_flag(nbd_is_read_only(handle), &found.read_only) &&
            read_flag(nbd_can_multi_conn(handle), &found.can_multi_conn) &&
            read_flag(nbd_can_meta_context(handle, LIBNBD_CONTEXT_BASE_ALLOCATION), &found.block_status) &&
            read_flag(nbd_can_zero(handle), &found.can_zero) &&
            read_flag(nbd_can_fast_zero(handle), &found.can_fast_zero) &&
            read_flag(nbd_can_flush(handle), &found.can_flush) &&
            read_flag(nbd_can_trim(handle), &found.can_trim);
  if (!ok) {
    *failure = last_nbd_failure();
    nbd_close(handle);
    return false;
  }
  // The caller's facts are filled only here, after every answer has come; on a failure they keep
  // what they held.
  found.size = static_cast<uint64_t>(size);
  *facts = found;
  close_nbd(handle);
  return true;
}
