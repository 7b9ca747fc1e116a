#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# zerohop against a real network block server: nbdkit's memory plugin serves
# an export on a Unix socket, nbdfuse makes it a file, and zerohop writes an
# image with zero blocks onto that file with several workers. The bytes must
# match, and the server must report every skipped block as a hole: it was
# never sent a single byte of it.
#   check_nbd.sh ZEROHOP
# Exits 77 (skipped) where root, /dev/fuse or the tools are missing, after
# a line on standard error that says which (ctest -V shows it); with
# ZEROHOP_TEST_STRICT=1 it fails there instead.
set -euo pipefail
zerohop=$1

skip() {
  if [ "${ZEROHOP_TEST_STRICT:-}" = 1 ]; then
    echo "nbd_server failed, as a strict run does where it would skip: $*" >&2
    exit 1
  fi
  echo "nbd_server skipped: $*" >&2
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "needs root to mount a FUSE file"
[ -c /dev/fuse ] || skip "needs /dev/fuse"
for tool in nbdkit nbdfuse nbdinfo fusermount3; do
  command -v "$tool" >/dev/null || skip "needs $tool (Debian: nbdkit libnbd-bin fuse3; scripts/test installs them)"
done

work=$(mktemp -d)
mkdir "$work/mnt"
cleanup() {
  fusermount3 -u "$work/mnt" 2>/dev/null || true
  [ -f "$work/nbdfuse.pid" ] && kill "$(cat "$work/nbdfuse.pid")" 2>/dev/null || true
  [ -f "$work/nbdkit.pid" ] && kill "$(cat "$work/nbdkit.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Twelve 1 MiB blocks, D for data and Z for zeros.
layout=DZZDDZDZZZDD
: >"$work/image"
for ((b = 0; b < ${#layout}; b++)); do
  if [ "${layout:b:1}" = D ]; then head -c 1M /dev/urandom; else head -c 1M /dev/zero; fi >>"$work/image"
done

nbdkit --unix "$work/socket" --pidfile "$work/nbdkit.pid" memory 12M
nbdfuse -P "$work/nbdfuse.pid" "$work/mnt" --unix "$work/socket" &
for _ in $(seq 100); do [ -f "$work/nbdfuse.pid" ] && [ -e "$work/mnt/nbd" ] && break; sleep 0.1; done
[ -e "$work/mnt/nbd" ] || { echo "nbdfuse did not make the export a file" >&2; exit 1; }

"$zerohop" "$work/image" "$work/mnt/nbd" 0 4 >"$work/out"
grep -q 'total skipped: 6 blocks, total written: 6 blocks$' "$work/out" || { tail -c 400 "$work/out" >&2; exit 1; }
cmp "$work/image" "$work/mnt/nbd"
fusermount3 -u "$work/mnt"

# What the server holds: data where the image has data, holes elsewhere.
want=""
for ((b = 0; b < ${#layout}; b++)); do
  kind=$([ "${layout:b:1}" = D ] && echo data || echo "hole,zero")
  want+="$((b * 1048576)) $kind"$'\n'
done
got=$(nbdinfo --map "nbd+unix:///?socket=$work/socket" |
  awk '{ for (at = $1; at < $1 + $2; at += 1048576) print at, $4 }')
if [ "$got"$'\n' != "$want" ]; then
  echo "the server's map differs from the image's blocks:" >&2
  nbdinfo --map "nbd+unix:///?socket=$work/socket" >&2
  exit 1
fi
echo "nbd: 6 blocks written, the 6 zero blocks never sent: the server reports them as holes"
