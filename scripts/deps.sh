# SPDX-License-Identifier: MIT
# Installs Debian packages where they are missing, with sudo when not root.
# Sourced by the other scripts.

# What building and testing zerohop needs.
zerohop_packages="cmake make g++ libgtest-dev libgmock-dev libbenchmark-dev mount man-db mandoc xz-utils"

# What the test against a network block server needs besides.
nbd_packages="nbdkit libnbd-bin fuse3"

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
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}
