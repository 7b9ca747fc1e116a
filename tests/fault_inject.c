/* SPDX-License-Identifier: MIT */
/* Preloaded into the program under test (LD_PRELOAD) to make one chosen
 * call fail or come up short. Tests only; the program itself reads no
 * environment variable.
 *
 *   FAULT_OP        open, read, pread, write, pwrite, lseek, close, fsync,
 *                   fallocate, ioctl, poll, clock_gettime or mmap (poll: on
 *                   FAULT_PATH as the first descriptor polled)
 *   FAULT_PATH      every call but clock_gettime and mmap: the path whose
 *                   calls are affected
 *   FAULT_NTH       fire on the n-th matching call (default 1)
 *   FAULT_OFFSET    read, pread, write, pwrite and fallocate: fire instead at the first
 *                   matching call made at this file offset
 *   FAULT_TIMES     with FAULT_OFFSET: fire at the first this many such
 *                   calls (default 1), say a source's and a target's read
 *                   of one file
 *   FAULT_FROM      pread and pwrite: in place of FAULT_OFFSET, every matching
 *                   call at or past this offset fails, and one that reaches
 *                   it passes only the bytes before it (a disk that cannot
 *                   be read or written from there on); fires at every such
 *                   call, not once. read: the same, with the bytes that
 *                   read has passed on FAULT_PATH so far as the offset (a
 *                   stream's position, where it has no file offset)
 *   FAULT_ERRNO     fail the call with this error number (default EIO), or
 *   FAULT_COUNT     read, pread, write and pwrite: pass at most this many bytes (0 returns
 *                   0 without calling the system)
 *   FAULT_SIZE      mmap: only mappings of this many bytes match
 *   FAULT_WHENCE    lseek: only calls with this whence match (SEEK_SET,
 *                   SEEK_CUR, SEEK_END or SEEK_DATA)
 *   FAULT_THREAD    only calls made on this thread match: main or worker
 *   FAULT_DELAY_US  read, pread, write, pwrite: sleep this long before every
 *                   such call on FAULT_DELAY_PATH, or else FAULT_PATH (no
 *                   fault; makes a run slow enough to interrupt or to watch,
 *                   or holds one path's reads in flight while another fails)
 *   FAULT_NOTIFY_FD, FAULT_NOTIFY_AFTER
 *                   write, pwrite: after the n-th write to FAULT_PATH has
 *                   returned, write one byte to this descriptor (no fault;
 *                   tells a test that the copy has begun to change the target)
 *   FAULT_WAIT_FD   with FAULT_NOTIFY_FD: after the notice, wait until one
 *                   byte can be read from this descriptor (no fault; holds
 *                   the program still while the test looks at it)
 *   FAULT_LOG       append a line to this file for every open and close,
 *                   on any path: "open THREAD FLAGS FD PATH" with the flags
 *                   in hexadecimal and FD -1 for a failure, and
 *                   "close THREAD FD"; for every pread the bytes it
 *                   returned, "pread FD OFFSET COUNT"; and for every ioctl
 *                   its request, "ioctl FD REQUEST" in hexadecimal; THREAD
 *                   is main or worker (no fault); and, where FAULT_PATH is
 *                   set, "pwrite_peak N" each time the pwrite calls on
 *                   FAULT_PATH in progress at once (from the call's entry,
 *                   its FAULT_DELAY_US included, to its return) reach a new
 *                   highest number N: how many writes wait on the target
 *                   together. Lines of two new peaks may come out of order;
 *                   the largest N is the peak
 *
 * The fault fires once, or FAULT_TIMES times; every other call goes through
 * unchanged. A failed close still closes the descriptor, as the kernel
 * does. */
/* Each function is defined under the name the C library exports and hands
 * on to the next function of that very name. With 64-bit offsets asked for,
 * the headers would rename lseek to lseek64 and so on (on 32-bit systems
 * the two are different entry points), and fortified headers define
 * __open64_2 and friends themselves: the interposer takes neither, and
 * defines both names of each call. */
#undef _FILE_OFFSET_BITS
#undef _FORTIFY_SOURCE
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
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
static atomic_int pwrites_in_progress;
static atomic_int pwrite_peak;

/* The real functions, looked up once before the program runs, while it has
 * a single thread. */
static int (*real_open)(const char *, int, ...);
static int (*real_open64)(const char *, int, ...);
static int (*real___open_2)(const char *, int);
static int (*real___open64_2)(const char *, int);
static ssize_t (*real_read)(int, void *, size_t);
static ssize_t (*real_pread)(int, void *, size_t, off_t);
static ssize_t (*real_pread64)(int, void *, size_t, off64_t);
static int (*real_fsync)(int);
static ssize_t (*real_write)(int, const void *, size_t);
static off_t (*real_lseek)(int, off_t, int);
static off64_t (*real_lseek64)(int, off64_t, int);
static int (*real_close)(int);
static int (*real_clock_gettime)(clockid_t, struct timespec *);
static void *(*real_mmap)(void *, size_t, int, int, int, off_t);
static void *(*real_mmap64)(void *, size_t, int, int, int, off64_t);
static ssize_t (*real_pwrite)(int, const void *, size_t, off_t);
static ssize_t (*real_pwrite64)(int, const void *, size_t, off64_t);
static int (*real_fallocate)(int, int, off_t, off_t);
static int (*real_fallocate64)(int, int, off64_t, off64_t);
static int (*real_ioctl)(int, unsigned long, ...);
static int (*real_poll)(struct pollfd *, nfds_t, int);

__attribute__((constructor)) static void resolve_real_functions(void) {
  real_open = dlsym(RTLD_NEXT, "open");
  real_open64 = dlsym(RTLD_NEXT, "open64");
  real___open_2 = dlsym(RTLD_NEXT, "__open_2");
  real___open64_2 = dlsym(RTLD_NEXT, "__open64_2");
  real_read = dlsym(RTLD_NEXT, "read");
  real_pread = dlsym(RTLD_NEXT, "pread");
  real_pread64 = dlsym(RTLD_NEXT, "pread64");
  real_fsync = dlsym(RTLD_NEXT, "fsync");
  real_write = dlsym(RTLD_NEXT, "write");
  real_lseek = dlsym(RTLD_NEXT, "lseek");
  real_lseek64 = dlsym(RTLD_NEXT, "lseek64");
  real_close = dlsym(RTLD_NEXT, "close");
  real_clock_gettime = dlsym(RTLD_NEXT, "clock_gettime");
  real_mmap = dlsym(RTLD_NEXT, "mmap");
  real_mmap64 = dlsym(RTLD_NEXT, "mmap64");
  real_pwrite = dlsym(RTLD_NEXT, "pwrite");
  real_pwrite64 = dlsym(RTLD_NEXT, "pwrite64");
  real_fallocate = dlsym(RTLD_NEXT, "fallocate");
  real_fallocate64 = dlsym(RTLD_NEXT, "fallocate64");
  real_ioctl = dlsym(RTLD_NEXT, "ioctl");
  real_poll = dlsym(RTLD_NEXT, "poll");
}

/* A call made before the constructor ran (from another library's own
 * start-up, single-threaded still) resolves everything there and then. */
#define REAL(name) (real_##name ? real_##name : (resolve_real_functions(), real_##name))

/* 64 bits wide also on 32-bit systems: offsets and sizes past 4 GiB. */
static long long env_number(const char *name, long long fallback) {
  const char *v = getenv(name);
  return v && *v ? strtoll(v, NULL, 10) : fallback;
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
static int should_fire_at(const char *op, int fd, const char *path, long long at) {
  if (!op_is(op) || atomic_load(&fired) >= env_number("FAULT_TIMES", 1)) return 0;
  if (path) {
    if (!getenv("FAULT_PATH") || !same_path(getenv("FAULT_PATH"), path)) return 0;
  } else if (!fd_is_fault_path(fd)) {
    return 0;
  }
  long long offset = env_number("FAULT_OFFSET", -1);
  if (offset >= 0) {
    if ((at >= 0 ? at : REAL(lseek64)(fd, 0, SEEK_CUR)) != offset) return 0;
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
  long long limit = env_number("FAULT_COUNT", -1);
  return limit >= 0 && (unsigned long long)limit < count ? (size_t)limit : count;
}

/* One line to the FAULT_LOG file in one write, errno kept. */
static void log_line(const char *format, ...) {
  const char *log = getenv("FAULT_LOG");
  if (!log || !*log) return;
  int saved = errno;
  char line[PATH_MAX + 64];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  if (n >= (int)sizeof line) n = (int)sizeof line - 1;
  int fd = REAL(open)(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0 && n > 0) (void)REAL(write)(fd, line, (size_t)n);
  if (fd >= 0) REAL(close)(fd);
  errno = saved;
}

static const char *thread_name(void) { return gettid() == getpid() ? "main" : "worker"; }

static int logged_open(const char *path, int flags, int fd) {
  log_line("open %s %#x %d %s\n", thread_name(), (unsigned)flags, fd, path);
  return fd;
}

/* The mode argument, present only when the flags create a file. */
#define OPEN_MODE(flags, mode)             \
  do {                                     \
    if ((flags) & (O_CREAT | O_TMPFILE)) { \
      va_list ap;                          \
      va_start(ap, flags);                 \
      (mode) = va_arg(ap, mode_t);         \
      va_end(ap);                          \
    }                                      \
  } while (0)

int open(const char *path, int flags, ...) {
  mode_t mode = 0;
  OPEN_MODE(flags, mode);
  if (should_fire("open", -1, path)) return fail_with_errno();
  return logged_open(path, flags, REAL(open)(path, flags, mode));
}

int open64(const char *path, int flags, ...) {
  mode_t mode = 0;
  OPEN_MODE(flags, mode);
  if (should_fire("open", -1, path)) return fail_with_errno();
  return logged_open(path, flags, REAL(open64)(path, flags, mode));
}

/* The checked entry points that a build with _FORTIFY_SOURCE calls for
 * open when the flags are not known at compile time. */
int __open_2(const char *path, int flags) {
  if (should_fire("open", -1, path)) return fail_with_errno();
  return logged_open(path, flags, REAL(__open_2)(path, flags));
}

int __open64_2(const char *path, int flags) {
  if (should_fire("open", -1, path)) return fail_with_errno();
  return logged_open(path, flags, REAL(__open64_2)(path, flags));
}

static void delay_on_fault_path(int fd) {
  long long delay = env_number("FAULT_DELAY_US", 0);
  const char *path = getenv("FAULT_DELAY_PATH");
  if (delay > 0 && fd_is_path(fd, path ? path : getenv("FAULT_PATH"))) usleep((useconds_t)delay);
}

/* Whether a read or write of count bytes at offset at (-1: at the file
 * position) goes on to the system, with count cut short where the fault
 * says so; where it ends here, *result is what the call returns. */
static int call_goes_on(const char *op, int fd, long long at, size_t *count, ssize_t *result) {
  delay_on_fault_path(fd);
  long long from = env_number("FAULT_FROM", -1);
  if (from >= 0 && at >= 0 && op_is(op) && fd_is_fault_path(fd)) {
    if (at >= from) {
      *result = fail_with_errno();
      return 0;
    }
    if ((unsigned long long)(from - at) < *count) *count = (size_t)(from - at);
    return 1;
  }
  if (!should_fire_at(op, fd, NULL, at)) return 1;
  if (!getenv("FAULT_COUNT")) {
    *result = fail_with_errno();
    return 0;
  }
  *count = short_count(*count);
  *result = 0;
  return *count != 0;
}

/* The bytes read has passed on FAULT_PATH: the position of a stream. */
static atomic_llong stream_position;

ssize_t read(int fd, void *buf, size_t count) {
  ssize_t result;
  int counted = getenv("FAULT_FROM") && op_is("read") && fd_is_fault_path(fd);
  long long at = counted ? atomic_load(&stream_position) : -1;
  if (!call_goes_on("read", fd, at, &count, &result)) return result;
  ssize_t n = REAL(read)(fd, buf, count);
  if (counted && n > 0) atomic_fetch_add(&stream_position, n);
  return n;
}

static ssize_t logged_pread(int fd, long long offset, ssize_t result) {
  if (result > 0) log_line("pread %d %lld %lld\n", fd, offset, (long long)result);
  return result;
}

ssize_t pread(int fd, void *buf, size_t count, off_t offset) {
  ssize_t result;
  if (!call_goes_on("pread", fd, offset, &count, &result)) return result;
  return logged_pread(fd, offset, REAL(pread)(fd, buf, count, offset));
}

ssize_t pread64(int fd, void *buf, size_t count, off64_t offset) {
  ssize_t result;
  if (!call_goes_on("pread", fd, offset, &count, &result)) return result;
  return logged_pread(fd, offset, REAL(pread64)(fd, buf, count, offset));
}

static void notify_after_write(int fd) {
  long long after = env_number("FAULT_NOTIFY_AFTER", 0);
  if (after <= 0 || !fd_is_fault_path(fd)) return;
  if (atomic_fetch_add(&path_writes, 1) + 1 == after) {
    int notify = (int)env_number("FAULT_NOTIFY_FD", -1);
    if (notify >= 0) (void)REAL(write)(notify, "w", 1);
    int wait_fd = (int)env_number("FAULT_WAIT_FD", -1);
    char byte;
    if (notify >= 0 && wait_fd >= 0) (void)REAL(read)(wait_fd, &byte, 1);
  }
}

int fsync(int fd) {
  if (should_fire("fsync", fd, NULL)) return fail_with_errno();
  return REAL(fsync)(fd);
}

/* The C library declares the descriptors as written by poll alone: here
 * they are read before the call, as the caller filled them. */
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
int poll(struct pollfd *fds, nfds_t count, int timeout) {
  if (count > 0 && should_fire("poll", fds[0].fd, NULL)) return fail_with_errno();
  return REAL(poll)(fds, count, timeout);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

ssize_t write(int fd, const void *buf, size_t count) {
  ssize_t result;
  if (!call_goes_on("write", fd, -1, &count, &result)) return result;
  ssize_t n = REAL(write)(fd, buf, count);
  if (n > 0) notify_after_write(fd);
  return n;
}

/* Counts a pwrite on FAULT_PATH into those in progress, and logs a new
 * peak; returns whether it was counted. */
static int pwrite_begins(int fd) {
  const char *log = getenv("FAULT_LOG");
  if (!log || !*log || !fd_is_fault_path(fd)) return 0;
  int now = atomic_fetch_add(&pwrites_in_progress, 1) + 1;
  int peak = atomic_load(&pwrite_peak);
  while (now > peak)
    if (atomic_compare_exchange_weak(&pwrite_peak, &peak, now)) {
      log_line("pwrite_peak %d\n", now);
      break;
    }
  return 1;
}

static void pwrite_ends(int counted) {
  if (counted) atomic_fetch_sub(&pwrites_in_progress, 1);
}

ssize_t pwrite(int fd, const void *buf, size_t count, off_t offset) {
  ssize_t result;
  int counted = pwrite_begins(fd);
  if (!call_goes_on("pwrite", fd, offset, &count, &result)) {
    pwrite_ends(counted);
    return result;
  }
  ssize_t n = REAL(pwrite)(fd, buf, count, offset);
  pwrite_ends(counted);
  if (n > 0) notify_after_write(fd);
  return n;
}

ssize_t pwrite64(int fd, const void *buf, size_t count, off64_t offset) {
  ssize_t result;
  int counted = pwrite_begins(fd);
  if (!call_goes_on("pwrite", fd, offset, &count, &result)) {
    pwrite_ends(counted);
    return result;
  }
  ssize_t n = REAL(pwrite64)(fd, buf, count, offset);
  pwrite_ends(counted);
  if (n > 0) notify_after_write(fd);
  return n;
}

int fallocate(int fd, int mode, off_t offset, off_t length) {
  if (should_fire_at("fallocate", fd, NULL, offset)) return fail_with_errno();
  return REAL(fallocate)(fd, mode, offset, length);
}

int fallocate64(int fd, int mode, off64_t offset, off64_t length) {
  if (should_fire_at("fallocate", fd, NULL, offset)) return fail_with_errno();
  return REAL(fallocate64)(fd, mode, offset, length);
}

/* Every request on the path matches, BLKZEROOUT and BLKSSZGET alike: pick
 * the call with FAULT_NTH. */
int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  if (should_fire("ioctl", fd, NULL)) return fail_with_errno();
  log_line("ioctl %d %#lx\n", fd, request);
  return REAL(ioctl)(fd, request, arg);
}

off_t lseek(int fd, off_t offset, int whence) {
  if (whence_is_chosen(whence) && should_fire("lseek", fd, NULL)) return fail_with_errno();
  return REAL(lseek)(fd, offset, whence);
}

off64_t lseek64(int fd, off64_t offset, int whence) {
  if (whence_is_chosen(whence) && should_fire("lseek", fd, NULL)) return fail_with_errno();
  return REAL(lseek64)(fd, offset, whence);
}

int close(int fd) {
  /* Before the descriptor is free again for another thread's open. */
  log_line("close %s %d\n", thread_name(), fd);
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

static int mmap_fails(size_t size) {
  if (!op_is("mmap") || atomic_load(&fired) || (long long)size != env_number("FAULT_SIZE", -1) || !nth_call_fires())
    return 0;
  errno = ENOMEM;
  return 1;
}

void *mmap(void *addr, size_t size, int prot, int flags, int fd, off_t offset) {
  if (mmap_fails(size)) return MAP_FAILED;
  return REAL(mmap)(addr, size, prot, flags, fd, offset);
}

void *mmap64(void *addr, size_t size, int prot, int flags, int fd, off64_t offset) {
  if (mmap_fails(size)) return MAP_FAILED;
  return REAL(mmap64)(addr, size, prot, flags, fd, offset);
}
