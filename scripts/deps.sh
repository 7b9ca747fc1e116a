# SPDX-License-Identifier: MIT
# Installs Debian packages where they are missing, with sudo when not root.
# Sourced by the other scripts.

# What building and testing zerohop needs (mkfs.ext4 from e2fsprogs, losetup
# from mount: the tests that format and mount file systems of their own;
# libnbd-dev, found through pkg-config, for network block devices; xz-utils
# and zstd for the README's recipes that pipe a decoder).
zerohop_packages="cmake make g++ pkg-config libnbd-dev libgtest-dev libgmock-dev libbenchmark-dev mount e2fsprogs man-db mandoc xz-utils zstd"

# What the tests against network block servers need besides: nbdkit, whose
# package holds its plugins and filters (memory, sh, delay, error, log);
# qemu-nbd, qemu-img and qemu-io (qemu-utils) for qcow2 images; nbdfuse and
# nbdinfo (libnbd-bin); fusermount3 (fuse3).
nbd_packages="nbdkit qemu-utils libnbd-bin fuse3"

install_missing_packages() {
  local missing=()
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null 2>&1 || { echo "need root (or sudo) to install: ${missing[*]}" >&2; return 1; }
    sudo=(sudo)
  fi
  echo "Installing ${missing[*]}"
  # A fresh machine may be installing its updates: wait for the package
  # system's lock instead of failing at once. apt-get update does not wait
  # for the lock of the package lists (apt 2.6): it is tried again, for as
  # long.
  local apt=("${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300)
  local tries=1
  until "${apt[@]}" update -q; do
    [ "$tries" -lt 30 ] || return 1
    tries=$((tries + 1))
    echo "apt-get update failed; trying again in 10 seconds" >&2
    sleep 10
  done
  "${apt[@]}" install -y -q --no-install-recommends "${missing[@]}"
}
