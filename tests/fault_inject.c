/* SPDX-License-Identifier: MIT */
/* Preloaded into the program under test (LD_PRELOAD) to make one chosen
 * call fail or come up short. Tests only; the program itself reads no
 * environment variable.
 *
 *   FAULT_OP        open, read, pread, write, lseek, close, fsync,
 *                   clock_gettime or mmap
 *   FAULT_PATH      open, read, pread, write, lseek, close, fsync: the path
 *                   whose calls are affected
 *   FAULT_NTH       fire on the n-th matching call (default 1)
 *   FAULT_OFFSET    read, pread and write: fire instead at the first
 *                   matching call made at this file offset
 *   FAULT_TIMES     with FAULT_OFFSET: fire at the first this many such
 *                   calls (default 1), say a source's and a target's read
 *                   of one file
 *   FAULT_ERRNO     fail the call with this error number (default EIO), or
 *   FAULT_COUNT     read and write: pass at most this many bytes (0 returns
 *                   0 without calling the system)
 *   FAULT_SIZE      mmap: only mappings of this many bytes match
 *   FAULT_WHENCE    lseek: only calls with this whence match (SEEK_SET,
 *                   SEEK_CUR, SEEK_END or SEEK_DATA)
 *   FAULT_THREAD    only calls made on this thread match: main or worker
 *   FAULT_DELAY_US  read, pread, write: sleep this long before every such
 *                   call on FAULT_DELAY_PATH, or else FAULT_PATH (no fault;
 *                   makes a run slow enough to interrupt or to watch, or
 *                   holds one path's reads in flight while another fails)
 *   FAULT_NOTIFY_FD, FAULT_NOTIFY_AFTER
 *                   write: after the n-th write to FAULT_PATH has returned,
 *                   write one byte to this descriptor (no fault; tells a
 *                   test that the copy has begun to change the target)
 *
 * The fault fires once, or FAULT_TIMES times; every other call goes through
 * unchanged. A failed close still closes the descriptor, as the kernel
 * does. */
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
#include <sys/mman.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>


static atomic_int calls;
static atomic_int fired;
static atomic_int path_writes;

/* The real functions, looked up once before the program runs, while it has
 * a single thread. */
static int (*real_open)(const char *, int, ...);
static ssize_t (*real_read)(int, void *, size_t);
static ssize_t (*real_pread)(int, void *, size_t, off_t);
static int (*real_fsync)(int);
static ssize_t (*real_write)(int, const void *, size_t);
static off_t (*real_lseek_fn)(int, off_t, int);
static int (*real_close)(int);
static int (*real_clock_gettime)(clockid_t, struct timespec *);
static void *(*real_mmap)(void *, size_t, int, int, int, off_t);

__attribute__((constructor)) static void resolve_real_functions(void) {
  real_open = dlsym(RTLD_NEXT, "open");
  real_read = dlsym(RTLD_NEXT, "read");
  real_pread = dlsym(RTLD_NEXT, "pread");
  real_fsync = dlsym(RTLD_NEXT, "fsync");
  real_write = dlsym(RTLD_NEXT, "write");
  real_lseek_fn = dlsym(RTLD_NEXT, "lseek");
  real_close = dlsym(RTLD_NEXT, "close");
  real_clock_gettime = dlsym(RTLD_NEXT, "clock_gettime");
  real_mmap = dlsym(RTLD_NEXT, "mmap");
}

/* A call made before the constructor ran (from another library's own
 * start-up, single-threaded still) resolves everything there and then. */
#define REAL(name) (real_##name ? real_##name : (resolve_real_functions(), real_##name))

static long env_number(const char *name, long fallback) {
  const char *v = getenv(name);
  return v && *v ? strtol(v, NULL, 10) : fallback;
}

static int same_path(const char *a, const char *b) {
  char ra[PATH_MAX], rb[PATH_MAX];
  if (!realpath(a, ra) || !realpath(b, rb)) return strcmp(a, b) == 0;
  return strcmp(ra, rb) == 0;
}

static int fd_is_path(int fd, const char *path) {
  char link[64], target[PATH_MAX];
  if (!path) return 0;
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n < 0) return 0;
  target[n] = '\0';
  return same_path(path, target);
}

static int fd_is_fault_path(int fd) { return fd_is_path(fd, getenv("FAULT_PATH")); }

static off_t real_lseek(int fd, off_t offset, int whence) {
  return REAL(lseek_fn)(fd, offset, whence);
}

static int on_chosen_thread(void) {
  const char *want = getenv("FAULT_THREAD");
  if (!want || !*want) return 1;
  int main_thread = gettid() == getpid();
  return strcmp(want, "main") == 0 ? main_thread : !main_thread;
}

static int op_is(const char *op) {
  const char *want = getenv("FAULT_OP");
  return want && strcmp(want, op) == 0 && on_chosen_thread();
}

static int whence_is_chosen(int whence) {
  const char *want = getenv("FAULT_WHENCE");
  if (!want || !*want) return 1;
  const char *name = whence == SEEK_SET ? "SEEK_SET" : whence == SEEK_CUR ? "SEEK_CUR"
                   : whence == SEEK_END ? "SEEK_END" : whence == SEEK_DATA ? "SEEK_DATA"
                   : whence == SEEK_HOLE ? "SEEK_HOLE" : "";
  return strcmp(want, name) == 0;
}

/* Counts this matching call and says whether it is the one to break. */
static int nth_call_fires(void) {
  if (atomic_fetch_add(&calls, 1) + 1 != env_number("FAULT_NTH", 1)) return 0;
  return atomic_exchange(&fired, 1) == 0;
}

/* For calls on a descriptor (fd >= 0) or a path (open); at: the offset of
 * a positioned call, -1 for the file position. */
static int should_fire_at(const char *op, int fd, const char *path, off_t at) {
  if (!op_is(op) || atomic_load(&fired) >= env_number("FAULT_TIMES", 1)) return 0;
  if (path) {
    if (!getenv("FAULT_PATH") || !same_path(getenv("FAULT_PATH"), path)) return 0;
  } else if (!fd_is_fault_path(fd)) {
    return 0;
  }
  long offset = env_number("FAULT_OFFSET", -1);
  if (offset >= 0) {
    if ((at >= 0 ? at : real_lseek(fd, 0, SEEK_CUR)) != offset) return 0;
    return atomic_fetch_add(&fired, 1) < env_number("FAULT_TIMES", 1);
  }
  return nth_call_fires();
}

static int should_fire(const char *op, int fd, const char *path) {
  return should_fire_at(op, fd, path, -1);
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
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, mode_t);
    va_end(ap);
  }
  if (should_fire("open", -1, path)) return fail_with_errno();
  return REAL(open)(path, flags, mode);
}

static void delay_on_fault_path(int fd) {
  long delay = env_number("FAULT_DELAY_US", 0);
  const char *path = getenv("FAULT_DELAY_PATH");
  if (delay > 0 && fd_is_path(fd, path ? path : getenv("FAULT_PATH"))) usleep((useconds_t)delay);
}

/* The checked entry points a build with _FORTIFY_SOURCE calls for open
 * when the flags are not known at compile time. */
int __open_2(const char *path, int flags) {
  if (should_fire("open", -1, path)) return fail_with_errno();
  return REAL(open)(path, flags);
}

int __open64_2(const char *path, int flags) { return __open_2(path, flags); }

ssize_t read(int fd, void *buf, size_t count) {
  delay_on_fault_path(fd);
  if (should_fire("read", fd, NULL)) {
    if (!getenv("FAULT_COUNT")) return fail_with_errno();
    count = short_count(count);
    if (count == 0) return 0;
  }
  return REAL(read)(fd, buf, count);
}

static void notify_after_write(int fd) {
  long after = env_number("FAULT_NOTIFY_AFTER", 0);
  if (after <= 0 || !fd_is_fault_path(fd)) return;
  if (atomic_fetch_add(&path_writes, 1) + 1 == after) {
    int notify = (int)env_number("FAULT_NOTIFY_FD", -1);
    if (notify >= 0) (void)REAL(write)(notify, "w", 1);
  }
}

ssize_t pread(int fd, void *buf, size_t count, off_t offset) {
  delay_on_fault_path(fd);
  if (should_fire_at("pread", fd, NULL, offset)) {
    if (!getenv("FAULT_COUNT")) return fail_with_errno();
    count = short_count(count);
    if (count == 0) return 0;
  }
  return REAL(pread)(fd, buf, count, offset);
}

int fsync(int fd) {
  if (should_fire("fsync", fd, NULL)) return fail_with_errno();
  return REAL(fsync)(fd);
}

ssize_t write(int fd, const void *buf, size_t count) {
  delay_on_fault_path(fd);
  if (should_fire("write", fd, NULL)) {
    if (!getenv("FAULT_COUNT")) return fail_with_errno();
    count = short_count(count);
    if (count == 0) return 0;
  }
  ssize_t n = REAL(write)(fd, buf, count);
  if (n > 0) notify_after_write(fd);
  return n;
}

off_t lseek(int fd, off_t offset, int whence) {
  if (whence_is_chosen(whence) && should_fire("lseek", fd, NULL)) return fail_with_errno();
  return real_lseek(fd, offset, whence);
}

int close(int fd) {
  if (should_fire("close", fd, NULL)) {
    REAL(close)(fd);
    return fail_with_errno();
  }
  return REAL(close)(fd);
}

int clock_gettime(clockid_t clock, struct timespec *ts) {
  if (op_is("clock_gettime") && !atomic_load(&fired) && nth_call_fires()) return fail_with_errno();
  return REAL(clock_gettime)(clock, ts);
}

void *mmap(void *addr, size_t size, int prot, int flags, int fd, off_t offset) {
  if (op_is("mmap") && !atomic_load(&fired) && (long)size == env_number("FAULT_SIZE", -1) && nth_call_fires()) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  return REAL(mmap)(addr, size, prot, flags, fd, offset);
}
