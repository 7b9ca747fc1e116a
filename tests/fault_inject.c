/* Preloaded into the program under test (LD_PRELOAD) to make one chosen
 * system call on one path fail or come up short. Tests only; the program
 * itself reads no environment variable.
 *
 *   FAULT_OP      open, read, write, lseek or close
 *   FAULT_PATH    the path whose descriptors are affected
 *   FAULT_NTH     fire on the n-th matching call (default 1)
 *   FAULT_OFFSET  read and write: fire instead at the first call made at
 *                 this file offset
 *   FAULT_ERRNO   fail the call with -1 and this error number, or
 *   FAULT_COUNT   read and write: pass at most this many bytes (0 returns 0
 *                 without calling the system)
 *
 * The fault fires once; every other call goes through unchanged. A failed
 * close still closes the descriptor, as the kernel does. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

static atomic_int calls;
static atomic_int fired;

static const char *fault_env(const char *name) { return getenv(name); }

static long env_number(const char *name, long fallback) {
  const char *v = fault_env(name);
  return v && *v ? strtol(v, NULL, 10) : fallback;
}

static int same_path(const char *a, const char *b) {
  char ra[PATH_MAX], rb[PATH_MAX];
  if (!realpath(a, ra) || !realpath(b, rb)) return strcmp(a, b) == 0;
  return strcmp(ra, rb) == 0;
}

static int fd_matches(int fd) {
  const char *path = fault_env("FAULT_PATH");
  char link[64], target[PATH_MAX];
  if (!path) return 0;
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n < 0) return 0;
  target[n] = '\0';
  return same_path(path, target);
}

/* Decides whether this call, of operation op on descriptor fd (or path for
 * open), is the one to break. */
static int should_fire(const char *op, int fd, const char *path) {
  const char *want = fault_env("FAULT_OP");
  if (!want || strcmp(want, op) != 0 || atomic_load(&fired)) return 0;
  if (path) {
    if (!fault_env("FAULT_PATH") || !same_path(fault_env("FAULT_PATH"), path)) return 0;
  } else if (!fd_matches(fd)) {
    return 0;
  }
  long offset = env_number("FAULT_OFFSET", -1);
  if (offset >= 0) {
    static off_t (*real_lseek)(int, off_t, int);
    if (!real_lseek) real_lseek = dlsym(RTLD_NEXT, "lseek");
    if (real_lseek(fd, 0, SEEK_CUR) != offset) return 0;
  } else if (atomic_fetch_add(&calls, 1) + 1 != env_number("FAULT_NTH", 1)) {
    return 0;
  }
  return atomic_exchange(&fired, 1) == 0;
}

static int fail_with_errno(void) {
  errno = (int)env_number("FAULT_ERRNO", EIO);
  return -1;
}

static size_t short_count(size_t count) {
  long limit = env_number("FAULT_COUNT", -1);
  return limit >= 0 && (size_t)limit < count ? (size_t)limit : count;
}

int open(const char *path, int flags, ...) {
  static int (*real)(const char *, int, ...);
  if (!real) real = dlsym(RTLD_NEXT, "open");
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, mode_t);
    va_end(ap);
  }
  if (should_fire("open", -1, path)) return fail_with_errno();
  return real(path, flags, mode);
}

ssize_t read(int fd, void *buf, size_t count) {
  static ssize_t (*real)(int, void *, size_t);
  if (!real) real = dlsym(RTLD_NEXT, "read");
  if (should_fire("read", fd, NULL)) {
    if (!fault_env("FAULT_COUNT")) return fail_with_errno();
    count = short_count(count);
    if (count == 0) return 0;
  }
  return real(fd, buf, count);
}

ssize_t write(int fd, const void *buf, size_t count) {
  static ssize_t (*real)(int, const void *, size_t);
  if (!real) real = dlsym(RTLD_NEXT, "write");
  if (should_fire("write", fd, NULL)) {
    if (!fault_env("FAULT_COUNT")) return fail_with_errno();
    count = short_count(count);
    if (count == 0) return 0;
  }
  return real(fd, buf, count);
}

off_t lseek(int fd, off_t offset, int whence) {
  static off_t (*real)(int, off_t, int);
  if (!real) real = dlsym(RTLD_NEXT, "lseek");
  if (should_fire("lseek", fd, NULL)) return fail_with_errno();
  return real(fd, offset, whence);
}

int close(int fd) {
  static int (*real)(int);
  if (!real) real = dlsym(RTLD_NEXT, "close");
  if (should_fire("close", fd, NULL)) {
    real(fd);
    return fail_with_errno();
  }
  return real(fd);
}
