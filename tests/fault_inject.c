/* Preloaded into the program under test (LD_PRELOAD) to make one chosen
 * call fail or come up short. Tests only; the program itself reads no
 * environment variable.
 *
 *   FAULT_OP        open, read, write, lseek, close, clock_gettime or
 *                   posix_memalign
 *   FAULT_PATH      open, read, write, lseek, close: the path whose calls
 *                   are affected
 *   FAULT_NTH       fire on the n-th matching call (default 1)
 *   FAULT_OFFSET    read and write: fire instead at the first matching call
 *                   made at this file offset
 *   FAULT_ERRNO     fail the call with this error number (default EIO), or
 *   FAULT_COUNT     read and write: pass at most this many bytes (0 returns
 *                   0 without calling the system)
 *   FAULT_SIZE      posix_memalign: only allocations of this many bytes match
 *   FAULT_DELAY_US  write: sleep this long before every write to FAULT_PATH
 *                   (no fault; makes a copy slow enough to interrupt)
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
#include <time.h>
#include <unistd.h>


static atomic_int calls;
static atomic_int fired;

static long env_number(const char *name, long fallback) {
  const char *v = getenv(name);
  return v && *v ? strtol(v, NULL, 10) : fallback;
}

static int same_path(const char *a, const char *b) {
  char ra[PATH_MAX], rb[PATH_MAX];
  if (!realpath(a, ra) || !realpath(b, rb)) return strcmp(a, b) == 0;
  return strcmp(ra, rb) == 0;
}

static int fd_is_fault_path(int fd) {
  const char *path = getenv("FAULT_PATH");
  char link[64], target[PATH_MAX];
  if (!path) return 0;
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n < 0) return 0;
  target[n] = '\0';
  return same_path(path, target);
}

static off_t real_lseek(int fd, off_t offset, int whence) {
  static off_t (*real)(int, off_t, int);
  if (!real) real = dlsym(RTLD_NEXT, "lseek");
  return real(fd, offset, whence);
}

static int op_is(const char *op) {
  const char *want = getenv("FAULT_OP");
  return want && strcmp(want, op) == 0;
}

/* Counts this matching call and says whether it is the one to break. */
static int nth_call_fires(void) {
  if (atomic_fetch_add(&calls, 1) + 1 != env_number("FAULT_NTH", 1)) return 0;
  return atomic_exchange(&fired, 1) == 0;
}

/* For calls on a descriptor (fd >= 0) or a path (open). */
static int should_fire(const char *op, int fd, const char *path) {
  if (!op_is(op) || atomic_load(&fired)) return 0;
  if (path) {
    if (!getenv("FAULT_PATH") || !same_path(getenv("FAULT_PATH"), path)) return 0;
  } else if (!fd_is_fault_path(fd)) {
    return 0;
  }
  long offset = env_number("FAULT_OFFSET", -1);
  if (offset >= 0) {
    if (real_lseek(fd, 0, SEEK_CUR) != offset) return 0;
    return atomic_exchange(&fired, 1) == 0;
  }
  return nth_call_fires();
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
    if (!getenv("FAULT_COUNT")) return fail_with_errno();
    count = short_count(count);
    if (count == 0) return 0;
  }
  return real(fd, buf, count);
}

ssize_t write(int fd, const void *buf, size_t count) {
  static ssize_t (*real)(int, const void *, size_t);
  if (!real) real = dlsym(RTLD_NEXT, "write");
  long delay = env_number("FAULT_DELAY_US", 0);
  if (delay > 0 && fd_is_fault_path(fd)) usleep((useconds_t)delay);
  if (should_fire("write", fd, NULL)) {
    if (!getenv("FAULT_COUNT")) return fail_with_errno();
    count = short_count(count);
    if (count == 0) return 0;
  }
  return real(fd, buf, count);
}

off_t lseek(int fd, off_t offset, int whence) {
  if (should_fire("lseek", fd, NULL)) return fail_with_errno();
  return real_lseek(fd, offset, whence);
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

int clock_gettime(clockid_t clock, struct timespec *ts) {
  static int (*real)(clockid_t, struct timespec *);
  if (!real) real = dlsym(RTLD_NEXT, "clock_gettime");
  if (op_is("clock_gettime") && !atomic_load(&fired) && nth_call_fires()) return fail_with_errno();
  return real(clock, ts);
}

int posix_memalign(void **out, size_t alignment, size_t size) {
  static int (*real)(void **, size_t, size_t);
  if (!real) real = dlsym(RTLD_NEXT, "posix_memalign");
  if (op_is("posix_memalign") && !atomic_load(&fired) && (long)size == env_number("FAULT_SIZE", -1) &&
      nth_call_fires())
    return ENOMEM;
  return real(out, alignment, size);
}
