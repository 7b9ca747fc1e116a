// SPDX-License-Identifier: MIT
#include "setup.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console.hpp"
#include "file_access.hpp"
#include "file_offset.hpp"
#include "holders.hpp"
#include "sizes.hpp"

namespace {

// A mount, active swap, the device mapper, RAID and every other exclusive
// holder make the system answer so, for the device or one of its partitions.
bool in_use_error(int error) { return error == EBUSY || error == ETXTBSY; }

// A device in use is named with what the system shows holding it, one
// line each; another program's exclusive open shows nothing more.
void print_open_failure(const char* path, int error, bool claiming) {
  if (claiming && in_use_error(error)) {
    std::printf("Error: Target `%s' is in use (mounted, or held by the system or another program): %s\n", path,
                std::strerror(error));
    print_holders(path, system_holder_sources);
  } else {
    std::printf("Failed to open target `%s': %s\n", path, std::strerror(error));
  }
}

// The logical block size of a block device, in which its direct reads and
// writes must start, end and land: where the system does not say, 4096,
// which is what a device of large sectors has. 1 for anything else.
size_t logical_block_size(int fd, bool device) {
  if (!device) return 1;
  int logical = 0;
  return ioctl(fd, BLKSSZGET, &logical) == 0 && logical > 0 ? static_cast<size_t>(logical) : 4096;
}

// Probes both paths and measures them with descriptors opened as the workers
// will open them, or an export with a connection of its own; all are
// closed on every path. A block-device target is
// claimed first when the rules say so: the claim stays open in
// plan->target_claim. Returns 0, or -1 after a message, with no claim held.
int measure_paths(const copy_settings& settings, const setup_rules& rules, copy_plan* plan, path_facts* facts) {
  plan->target_claim = -1;
  plan->target_access = rules.target_access;
  plan->source_nbd = rules.uris != nullptr && rules.uris->names_export(settings.source) ? 1 : 0;
  plan->target_nbd = rules.uris != nullptr && rules.uris->names_export(settings.target) ? 1 : 0;
  plan->source_direct = plan->source_nbd ? 0 : is_block_device(settings.source);
  if (plan->source_direct < 0) return -1;
  plan->target_direct = plan->target_nbd ? 0 : is_block_device(settings.target);
  if (plan->target_direct < 0) return -1;
  bool claiming = rules.claim_target && plan->target_direct == 1;

  int result = -1;
  int target_fd = -1;
  int source_fd = -1;
  uint64_t source_size = 0, target_size = 0;  // an export's
  facts->source_stat = {};
  facts->target_stat = {};
  if (plan->source_nbd) {
    if (rules.uris->probe(settings.source, false, O_RDONLY, &source_size) < 0) goto clean_up;
  } else {
    source_fd = open_path(settings.source, O_RDONLY, plan->source_direct != 0);
    if (source_fd < 0) {
      std::printf("Failed to open source `%s': %s\n", settings.source, std::strerror(errno));
      goto clean_up;
    }
    if (fstat(source_fd, &facts->source_stat) < 0) {
      perror_clean("fstat");
      goto clean_up;
    }
    // A directory opens read-only, but its end offset is no size and no read
    // of it succeeds: it is refused with the error an open for writing gets.
    if (S_ISDIR(facts->source_stat.st_mode)) {
      std::printf("Failed to open source `%s': %s\n", settings.source, std::strerror(EISDIR));
      goto clean_up;
    }
  }
  if (plan->target_nbd) {
    if (rules.uris->probe(settings.target, true, rules.target_access, &target_size) < 0) goto clean_up;
  } else {
    target_fd = open_path(settings.target, rules.target_access, plan->target_direct != 0);
    if (target_fd < 0) {
      print_open_failure(settings.target, errno, claiming);
      goto clean_up;
    }
    if (fstat(target_fd, &facts->target_stat) < 0) {
      perror_clean("fstat");
      goto clean_up;
    }
    // So is a target opened read-only (verify's).
    if (S_ISDIR(facts->target_stat.st_mode)) {
      print_open_failure(settings.target, EISDIR, claiming);
      goto clean_up;
    }
  }
  // On a block device O_EXCL without O_CREAT is the kernel's exclusive
  // claim: it fails while anything holds the device, and while it is held
  // nothing can mount or claim it. The workers' own opens are not stopped.
  if (claiming) {
    plan->target_claim = open(settings.target, O_RDONLY | O_EXCL | O_CLOEXEC);
    if (plan->target_claim < 0) {
      print_open_failure(settings.target, errno, claiming);
      goto clean_up;
    }
  }
  plan->source_logical = logical_block_size(source_fd, plan->source_direct == 1);
  plan->target_logical = logical_block_size(target_fd, plan->target_direct == 1);
  facts->source_end = plan->source_nbd ? static_cast<off_t>(source_size) : lseek(source_fd, 0, SEEK_END);
  facts->target_end = plan->target_nbd ? static_cast<off_t>(target_size) : lseek(target_fd, 0, SEEK_END);
  result = 0;

clean_up:
  if (result < 0) release_claim(plan);
  if (target_fd >= 0) close(target_fd);
  if (source_fd >= 0) close(source_fd);
  return result;
}

// Regular files are one file by device and inode, block devices by device
// number; their names and links do not matter.
bool same_file(const struct stat& a, const struct stat& b) {
  if (S_ISREG(a.st_mode) && S_ISREG(b.st_mode)) return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
  if (S_ISBLK(a.st_mode) && S_ISBLK(b.st_mode)) return a.st_rdev == b.st_rdev;
  return false;
}

// An export is named by its URI: two names for one export are not told.
bool same_operand(const copy_settings& settings, const copy_plan& plan, const path_facts& facts) {
  if (plan.source_nbd || plan.target_nbd)
    return plan.source_nbd && plan.target_nbd && std::strcmp(settings.source, settings.target) == 0;
  return same_file(facts.source_stat, facts.target_stat);
}

// What the banner says of an operand beside its name.
const char* operand_mark(int nbd, int direct) { return nbd ? " (NBD)" : direct ? " (O_DIRECT)" : ""; }

}  // namespace

bool overwrites_own_source(uint64_t size, uint64_t skip, uint64_t seek) {
  // With skip == seek every block is read before it is written in place.
  if (size == 0 || skip == seek) return false;
  return skip < saturating_add(seek, size) && seek < saturating_add(skip, size);
}

void release_claim(copy_plan* plan) {
  if (plan->target_claim >= 0) close(plan->target_claim);
  plan->target_claim = -1;
}

int set_up(const copy_settings& settings, const setup_rules& rules, copy_plan* plan) {
  path_facts facts;
  if (measure_paths(settings, rules, plan, &facts) < 0) return -1;
  plan->source_size = static_cast<uint64_t>(facts.source_end);
  plan->target_size = static_cast<uint64_t>(facts.target_end);
  plan->source_stream = facts.source_end < 0 ? 1 : 0;
  plan->image_known = !(plan->source_stream && settings.size == 0);
  plan->image_length = 0;
  plan->room = 0;

  char* size_text = nullptr;
  settled_size settled;
  if (facts.target_end < 0 || plan->target_size == 0) {
    std::puts("Error: Destination too small or not seekable, refusing to write garbage. "
              "Zero and/or size it first!");
    goto refused;
  }
  if (rules.settle(settings, facts, plan, &settled) < 0) goto refused;
  // Only skip == seek rewrites a file in place safely; any other overlap
  // reads bytes the copy has already overwritten, and skipped zero blocks
  // would keep the file's old bytes where the image has zeros.
  if (rules.refuse_same_file && same_operand(settings, *plan, facts) &&
      overwrites_own_source(settled.size, settings.skip, settings.seek)) {
    std::puts("Error: Source and target are the same file, and the copy would overwrite bytes of it "
              "before reading them");
    goto refused;
  }

  if (rules.seek_on_logical_blocks && settings.seek % plan->target_logical != 0) {
    std::printf("Error: on block device `%s' the seek must be a multiple of its logical block size, %llu bytes\n",
                settings.target, static_cast<unsigned long long>(plan->target_logical));
    goto refused;
  }
  if (settled.cut)
    std::printf("Warning: Copy will be truncated %llu bytes requested, target only has %llu bytes\n",
                static_cast<unsigned long long>(settled.requested),
                static_cast<unsigned long long>(settled.available));
  size_text = format_size(static_cast<double>(settled.size));
  if (size_text == nullptr) {
    perror_clean("format_size");
    goto refused;
  }
  if (settled.smaller)
    std::printf("Warning: Source smaller than target (%llu bytes < %llu bytes, %llu smaller)\n",
                static_cast<unsigned long long>(settled.smaller_size),
                static_cast<unsigned long long>(settled.larger_size),
                static_cast<unsigned long long>(settled.larger_size - settled.smaller_size));

  // The plan's line. For a stream without a size it says what is known in
  // place of the size that is not: the most there is room for.
  char plan_line[256];
  if (plan->source_stream && settings.size == 0)
    std::snprintf(plan_line, sizeof plan_line,
                  "%s the stream up to its end, at most %llu bytes (%s): the target's room from the seek\n",
                  rules.verb, static_cast<unsigned long long>(settled.size), size_text);
  else
    std::snprintf(plan_line, sizeof plan_line, "%s %llu bytes (%s)\n", rules.verb,
                  static_cast<unsigned long long>(settled.size), size_text);
  std::printf("%s%s (skip %llu bytes) -> %s%s (seek %llu bytes)\n"
              "Source size is %llu and dst size is %llu.\n%s",
              settings.source, operand_mark(plan->source_nbd, plan->source_direct),
              static_cast<unsigned long long>(settings.skip), settings.target,
              operand_mark(plan->target_nbd, plan->target_direct), static_cast<unsigned long long>(settings.seek),
              static_cast<unsigned long long>(plan->source_size),
              static_cast<unsigned long long>(plan->target_size), plan_line);
  std::free(size_text);
  plan->copy_size = settled.size;

  // A size given past the end of a file or device: the source is not what
  // the command line says it is.
  if (settled.ends_inside) {
    std::printf("Error: source `%s' ends at byte %llu, inside the range\n", settings.source,
                static_cast<unsigned long long>(plan->source_size));
    goto refused;
  }
  return 0;

refused:
  release_claim(plan);
  return -1;
}
