// SPDX-License-Identifier: MIT
#include "holders.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

const holder_sources system_holder_sources = {"/sys", "/proc/self/mountinfo", "/proc/swaps"};

namespace {

// A device by its number and its kernel name (loop3, loop3p1, sda2).
struct block_name {
  dev_t number;
  char name[NAME_MAX + 1];
};

// The device first, then its partitions in the order of their names.
struct device_family {
  block_name* members;
  int count;
};

// Formats a path into out. Returns false where it does not fit.
__attribute__((format(printf, 3, 4))) bool path_of(char* out, size_t size, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(out, size, format, ap);
  va_end(ap);
  return n >= 0 && static_cast<size_t>(n) < size;
}

// A "major:minor" line, as sysfs writes a device's number.
bool read_device_number(const char* file, dev_t* number) {
  FILE* f = std::fopen(file, "re");
  if (f == nullptr) return false;
  unsigned major_number = 0, minor_number = 0;
  bool read = std::fscanf(f, "%u:%u", &major_number, &minor_number) == 2;
  std::fclose(f);
  if (read) *number = makedev(major_number, minor_number);
  return read;
}

bool add_member(device_family* family, dev_t number, const char* name) {
  if (std::strlen(name) >= sizeof family->members[0].name) return false;
  block_name& m = family->members[family->count++];
  m.number = number;
  std::strcpy(m.name, name);
  return true;
}

// The device at path and its partitions, found by its number: sysfs links
// <sys>/dev/block/MAJ:MIN to the device's directory, whose last name is
// the kernel's, and a partition is a directory in it that holds a
// "partition" file. Returns false, with nothing held, where path is no
// block device that sysfs shows.
bool find_family(const char* path, const holder_sources& sources, device_family* family) {
  *family = device_family{};
  struct stat st;
  if (stat(path, &st) < 0 || !S_ISBLK(st.st_mode)) return false;
  char link[PATH_MAX], target[PATH_MAX];
  if (!path_of(link, sizeof link, "%s/dev/block/%u:%u", sources.sys, major(st.st_rdev), minor(st.st_rdev)))
    return false;
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return false;
  target[n] = '\0';
  const char* slash = std::strrchr(target, '/');
  const char* name = slash != nullptr ? slash + 1 : target;

  char dir[PATH_MAX];
  dirent** entries = nullptr;
  int listed = path_of(dir, sizeof dir, "%s/class/block/%s", sources.sys, name)
                   ? scandir(dir, &entries, nullptr, versionsort)
                   : -1;
  family->members =
      static_cast<block_name*>(std::calloc(static_cast<size_t>(listed > 0 ? listed : 0) + 1, sizeof(block_name)));
  bool found = family->members != nullptr && add_member(family, st.st_rdev, name);
  for (int k = 0; k < listed; k++) {
    char file[PATH_MAX];
    dev_t number;
    const char* part = entries[k]->d_name;
    if (found && part[0] != '.' && path_of(file, sizeof file, "%s/%s/partition", dir, part) &&
        access(file, F_OK) == 0 && path_of(file, sizeof file, "%s/%s/dev", dir, part) &&
        read_device_number(file, &number))
      add_member(family, number, part);
    std::free(entries[k]);
  }
  std::free(entries);
  if (!found) {
    std::free(family->members);
    *family = device_family{};
  }
  return found;
}

const block_name* member_of(const device_family& family, dev_t number) {
  for (int k = 0; k < family.count; k++)
    if (family.members[k].number == number) return &family.members[k];
  return nullptr;
}

// The member that the block device node at path is, if any.
const block_name* member_at(const device_family& family, const char* path) {
  struct stat st;
  if (stat(path, &st) < 0 || !S_ISBLK(st.st_mode)) return nullptr;
  return member_of(family, st.st_rdev);
}

// Undoes, in place, the octal escapes (\040 for a blank, \011, \012, \134)
// with which the kernel writes paths into its tables.
void unescape(char* text) {
  char* out = text;
  for (const char* in = text; *in != '\0';) {
    if (in[0] == '\\' && in[1] >= '0' && in[1] <= '3' && in[2] >= '0' && in[2] <= '7' && in[3] >= '0' &&
        in[3] <= '7') {
      *out++ = static_cast<char>((in[1] - '0') << 6 | (in[2] - '0') << 3 | (in[3] - '0'));
      in += 4;
    } else {
      *out++ = *in++;
    }
  }
  *out = '\0';
}

// Each line of the mount table begins with the mount's id, its parent's,
// the device number, the root within the file system and the mount point.
void print_mounts(const device_family& family, const char* mountinfo) {
  FILE* f = std::fopen(mountinfo, "re");
  if (f == nullptr) return;
  char* line = nullptr;
  size_t capacity = 0;
  while (getline(&line, &capacity, f) > 0) {
    char* save = nullptr;
    char* fields[5];
    int count = 0;
    for (char* field = strtok_r(line, " \n", &save); field != nullptr && count < 5;
         field = strtok_r(nullptr, " \n", &save))
      fields[count++] = field;
    if (count < 5) continue;
    unsigned major_number = 0, minor_number = 0;
    const block_name* m = nullptr;
    if (std::sscanf(fields[2], "%u:%u", &major_number, &minor_number) == 2)
      m = member_of(family, makedev(major_number, minor_number));
    if (m == nullptr) continue;
    unescape(fields[4]);
    std::printf("  `/dev/%s' is mounted on %s\n", m->name, fields[4]);
  }
  std::free(line);
  std::fclose(f);
}

// A heading, then one line per swap area that begins with its path.
void print_swaps(const device_family& family, const char* swaps) {
  FILE* f = std::fopen(swaps, "re");
  if (f == nullptr) return;
  char* line = nullptr;
  size_t capacity = 0;
  bool heading = true;
  while (getline(&line, &capacity, f) > 0) {
    char* save = nullptr;
    char* path = strtok_r(line, " \t\n", &save);
    if (heading || path == nullptr) {
      heading = false;
      continue;
    }
    unescape(path);
    const block_name* m = member_at(family, path);
    if (m != nullptr) std::printf("  `/dev/%s' is active swap\n", m->name);
  }
  std::free(line);
  std::fclose(f);
}

// The devices built on one, such as dm-0 or md127, each a link in its
// holders directory.
void print_held_by(const block_name& m, const char* sys) {
  char dir[PATH_MAX];
  if (!path_of(dir, sizeof dir, "%s/class/block/%s/holders", sys, m.name)) return;
  dirent** entries = nullptr;
  int listed = scandir(dir, &entries, nullptr, versionsort);
  for (int k = 0; k < listed; k++) {
    if (entries[k]->d_name[0] != '.') std::printf("  `/dev/%s' is held by `/dev/%s'\n", m.name, entries[k]->d_name);
    std::free(entries[k]);
  }
  if (listed >= 0) std::free(entries);
}

}  // namespace

void print_holders(const char* path, const holder_sources& sources) {
  device_family family;
  if (!find_family(path, sources, &family)) return;
  print_mounts(family, sources.mountinfo);
  print_swaps(family, sources.swaps);
  for (int k = 0; k < family.count; k++) print_held_by(family.members[k], sources.sys);
  std::free(family.members);
}
