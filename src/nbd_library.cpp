// SPDX-License-Identifier: MIT
// libnbd, loaded when the first connection is made: a copy between files
// and devices maps none of it, nor of the TLS, XML and Unicode libraries it
// brings along, and runs where it is not installed or where the address
// space is tight. Each call the programs make is defined here under its
// own name and hands on to the library's.
#include <dlfcn.h>
#include <libnbd.h>
#include <pthread.h>

#include <cerrno>
#include <cstdio>

namespace {

// The library's soname: the version its interface is kept stable under.
const char* const library_name = "libnbd.so.0";

void* library_handle;
char library_failure[512];  // why it could not be loaded
pthread_once_t library_once = PTHREAD_ONCE_INIT;

void load_library() {
  library_handle = dlopen(library_name, RTLD_NOW | RTLD_LOCAL);
  if (library_handle != nullptr) return;
  const char* why = dlerror();
  std::snprintf(library_failure, sizeof library_failure,
                "this program reaches NBD servers through libnbd, which cannot be loaded: %s",
                why != nullptr ? why : library_name);
}

// Loaded once, by the first call that needs it, whichever thread makes it.
bool library_loaded() {
  pthread_once(&library_once, load_library);
  return library_handle != nullptr;
}

// The library's own definition of name. Only calls on a handle, which
// nbd_create made, come here without asking: the library is loaded by then.
void* resolve(const char* name) { return dlsym(library_handle, name); }

}  // namespace

// Each call looks its entry point up once; threads that race to do so
// find the same one.
#define FORWARD(result, name, params, args)                                       \
  extern "C" result name params {                                                 \
    static decltype(&name) entry;                                                 \
    decltype(&name) call = __atomic_load_n(&entry, __ATOMIC_RELAXED);             \
    if (call == nullptr) {                                                        \
      call = reinterpret_cast<decltype(&name)>(resolve(#name));                   \
      __atomic_store_n(&entry, call, __ATOMIC_RELAXED);                           \
    }                                                                             \
    return call args;                                                             \
  }

extern "C" struct nbd_handle* nbd_create(void) {
  if (!library_loaded()) {
    errno = ENOSYS;
    return nullptr;
  }
  return reinterpret_cast<decltype(&nbd_create)>(resolve("nbd_create"))();
}

extern "C" void nbd_close(struct nbd_handle* h) {
  if (h == nullptr) return;
  reinterpret_cast<decltype(&nbd_close)>(resolve("nbd_close"))(h);
}

extern "C" const char* nbd_get_error(void) {
  if (!library_loaded()) return library_failure;
  return reinterpret_cast<decltype(&nbd_get_error)>(resolve("nbd_get_error"))();
}

extern "C" int nbd_get_errno(void) {
  if (!library_loaded()) return ENOSYS;
  return reinterpret_cast<decltype(&nbd_get_errno)>(resolve("nbd_get_errno"))();
}

FORWARD(int, nbd_add_meta_context, (struct nbd_handle *h, const char *name), (h, name))
FORWARD(int, nbd_connect_uri, (struct nbd_handle *h, const char *uri), (h, uri))
FORWARD(int64_t, nbd_get_size, (struct nbd_handle *h), (h))
FORWARD(int, nbd_is_read_only, (struct nbd_handle *h), (h))
FORWARD(int, nbd_can_multi_conn, (struct nbd_handle *h), (h))
FORWARD(int, nbd_can_meta_context, (struct nbd_handle *h, const char *metacontext), (h, metacontext))
FORWARD(int, nbd_can_zero, (struct nbd_handle *h), (h))
FORWARD(int, nbd_can_flush, (struct nbd_handle *h), (h))
FORWARD(int, nbd_can_trim, (struct nbd_handle *h), (h))
FORWARD(int, nbd_can_fast_zero, (struct nbd_handle *h), (h))
FORWARD(int, nbd_block_status, (struct nbd_handle *h, uint64_t count, uint64_t offset, nbd_extent_callback extent_callback, uint32_t flags), (h, count, offset, extent_callback, flags))
FORWARD(int64_t, nbd_aio_pread, (struct nbd_handle *h, void *buf, size_t count, uint64_t offset, nbd_completion_callback completion_callback, uint32_t flags), (h, buf, count, offset, completion_callback, flags))
FORWARD(int64_t, nbd_aio_pwrite, (struct nbd_handle *h, const void *buf, size_t count, uint64_t offset, nbd_completion_callback completion_callback, uint32_t flags), (h, buf, count, offset, completion_callback, flags))
FORWARD(int64_t, nbd_aio_zero, (struct nbd_handle *h, uint64_t count, uint64_t offset, nbd_completion_callback completion_callback, uint32_t flags), (h, count, offset, completion_callback, flags))
FORWARD(int64_t, nbd_aio_flush, (struct nbd_handle *h, nbd_completion_callback completion_callback, uint32_t flags), (h, completion_callback, flags))
FORWARD(int64_t, nbd_aio_block_status, (struct nbd_handle *h, uint64_t count, uint64_t offset, nbd_extent_callback extent_callback, nbd_completion_callback completion_callback, uint32_t flags), (h, count, offset, extent_callback, completion_callback, flags))
FORWARD(int, nbd_aio_get_fd, (struct nbd_handle *h), (h))
FORWARD(unsigned, nbd_aio_get_direction, (struct nbd_handle *h), (h))
FORWARD(int, nbd_aio_notify_read, (struct nbd_handle *h), (h))
FORWARD(int, nbd_aio_notify_write, (struct nbd_handle *h), (h))
FORWARD(int, nbd_aio_command_completed, (struct nbd_handle *h, uint64_t cookie), (h, cookie))
FORWARD(int, nbd_aio_in_flight, (struct nbd_handle *h), (h))
FORWARD(int, nbd_aio_is_dead, (struct nbd_handle *h), (h))
FORWARD(int, nbd_shutdown, (struct nbd_handle *h, uint32_t flags), (h, flags))
FORWARD(int, nbd_poll, (struct nbd_handle *h, int timeout), (h, timeout))
FORWARD(int, nbd_pread, (struct nbd_handle *h, void *buf, size_t count, uint64_t offset, uint32_t flags), (h, buf, count, offset, flags))
FORWARD(int, nbd_pwrite, (struct nbd_handle *h, const void *buf, size_t count, uint64_t offset, uint32_t flags), (h, buf, count, offset, flags))
FORWARD(int, nbd_zero, (struct nbd_handle *h, uint64_t count, uint64_t offset, uint32_t flags), (h, count, offset, flags))
FORWARD(int, nbd_flush, (struct nbd_handle *h, uint32_t flags), (h, flags))
FORWARD(int, nbd_trim, (struct nbd_handle *h, uint64_t count, uint64_t offset, uint32_t flags), (h, count, offset, flags))
FORWARD(int, nbd_set_handle_name, (struct nbd_handle *h, const char *handle_name), (h, handle_name))
FORWARD(int, nbd_supports_uri, (struct nbd_handle *h), (h))
FORWARD(int, nbd_set_strict_mode, (struct nbd_handle *h, uint32_t flags), (h, flags))
FORWARD(int64_t, nbd_get_block_size, (struct nbd_handle *h, int size_type), (h, size_type))
FORWARD(int, nbd_set_uri_allow_local_file, (struct nbd_handle *h, bool allow), (h, allow))
FORWARD(int, nbd_set_request_block_size, (struct nbd_handle *h, bool request), (h, request))
FORWARD(int, nbd_set_debug, (struct nbd_handle *h, bool debug), (h, debug))
