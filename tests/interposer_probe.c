/* SPDX-License-Identifier: MIT */
/* Runs under the fault interposer, armed for nothing, and checks that each
 * call it takes comes back as it would without it, offsets past 4 GiB and
 * files past 2 GiB included. Built with 64-bit offsets, a 32-bit program
 * calls open64, lseek64, pread64 and mmap64: entry points apart from open,
 * lseek, pread and mmap, which the interposer must hand on to the same
 * entry point, or every offset the fault table runs with is misread.
 * Exits 0, or 1 after naming what came back wrong. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

static int failures;

static void expect(int ok, const char *what) {
  if (!ok) {
    printf("wrong: %s\n", what);
    failures++;
  }
}

int main(void) {
  /* Not under the interposer, the probe would test nothing. */
  Dl_info where;
  void *seek = (void *)lseek;
  if (!dladdr(seek, &where) || !where.dli_fname || !strstr(where.dli_fname, "fault_inject")) {
    printf("wrong: lseek is not the interposer's\n");
    return 1;
  }

  const char *tmp = getenv("TMPDIR");
  char dir[4096];
  snprintf(dir, sizeof dir, "%s/zerohop-probe-XXXXXX", tmp && *tmp ? tmp : "/tmp");
  if (!mkdtemp(dir)) {
    perror("mkdtemp");
    return 1;
  }
  char small[4200], large[4200];
  snprintf(small, sizeof small, "%s/small", dir);
  snprintf(large, sizeof large, "%s/large", dir);

  static char bytes[5000];
  memset(bytes, 'x', sizeof bytes);
  int fd = open(small, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  expect(fd >= 0 && write(fd, bytes, sizeof bytes) == (ssize_t)sizeof bytes, "write of the small file");
  close(fd);
  fd = open(small, O_RDONLY);
  expect(lseek(fd, 0, SEEK_END) == 5000, "lseek to the end of a 5000-byte file");
  close(fd);

  /* Sparse: 5 GiB and a page, "probe" 7 bytes past 5 GiB. */
  const off_t five_gib = (off_t)5 << 30;
  fd = open(large, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  expect(fd >= 0 && ftruncate(fd, five_gib + 4096) == 0 && pwrite(fd, "probe", 5, five_gib + 7) == 5,
         "writing the large file");
  close(fd);
  fd = open(large, O_RDONLY);
  expect(fd >= 0, "open of a file past 2 GiB");
  if (fd >= 0) {
    expect(lseek(fd, 0, SEEK_END) == five_gib + 4096, "lseek to the end of the large file");
    expect(lseek(fd, five_gib + 7, SEEK_SET) == five_gib + 7, "lseek to 5 GiB");
    char got[6] = {0};
    expect(read(fd, got, 5) == 5 && memcmp(got, "probe", 5) == 0, "read after the lseek to 5 GiB");
    memset(got, 0, sizeof got);
    expect(pread(fd, got, 5, five_gib + 7) == 5 && memcmp(got, "probe", 5) == 0, "pread at 5 GiB");
    char *page = mmap(NULL, 4096, PROT_READ, MAP_SHARED, fd, five_gib);
    expect(page != MAP_FAILED && memcmp(page + 7, "probe", 5) == 0, "mmap at 5 GiB");
    if (page != MAP_FAILED) munmap(page, 4096);
    close(fd);
  }

  unlink(small);
  unlink(large);
  rmdir(dir);
  return failures ? 1 : 0;
}
