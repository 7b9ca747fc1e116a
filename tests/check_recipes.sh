#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the README's recipes as written, on small files in a temporary
# directory, with the built programs first on PATH.
#   check_recipes.sh BUILD_DIR
set -euo pipefail
PATH=$(cd "$1" && pwd):$PATH
work=$(mktemp -d)
loop=""
cleanup() {
  [ -n "$loop" ] && losetup -d "$loop" 2>/dev/null || true
  for pid in "$work"/*.pid; do [ -f "$pid" ] && kill "$(cat "$pid")" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
fail() { echo "recipe failed: $*" >&2; exit 1; }

# An image of 3 MiB of data, 2 MiB of zeros and a 1000-byte tail.
{ head -c 3M /dev/urandom; head -c 2M /dev/zero; head -c 1000 /dev/urandom; } >raspios.img
xz -k -T1 raspios.img

# A compressed image through a pipe, with its size.
truncate -s 6M disk.img
size=$(xz --robot --list raspios.img.xz | awk '$1 == "totals" { print $5 }')
xz -dc raspios.img.xz | zerohop /dev/stdin disk.img "$size" >copy.log
cmp -n "$size" raspios.img disk.img || fail "the piped copy differs"
# Without the size, with several workers: copied up to the stream's end,
# status 0.
truncate -s 0 disk.img && truncate -s 6M disk.img
xz -dc raspios.img.xz | zerohop /dev/stdin disk.img 0 4 >out || fail "a pipe without a size did not end with status 0"
grep -q '^Copy the stream up to its end, at most 6291456 bytes (6.00MiB): ' out || fail "no stream plan without a size"
grep -q 'no more data' out && fail "a 'no more data' message without a size"
cmp -n "$size" raspios.img disk.img || fail "the piped copy without a size differs"

# A decoder that fails half-way, through the recipes as the README gives
# them, each in a shell of its own (this script's pipefail is not the
# recipe's): each fails. The listing of a cut file fails, and nothing is
# run after it; a size known from the whole file makes zerohop fail at the
# stream's early end; without a size only the decoder's status tells.
recipe() { bash -c "$1" 2>/dev/null; }
xz_size='size=$(xz --robot --list "$0" | awk '"'"'$1 == "totals" { print $5 }'"'"')'
zstd_size='size=$(zstd -lv "$0" | sed -n '"'"'s/^Decompressed Size: .*(\([0-9]*\) B)$/\1/p'"'"')'
head -c 1000000 raspios.img.xz >cut.xz
truncate -s 0 disk.img && truncate -s 6M disk.img
: >out
if bash -c "set -o pipefail; $xz_size &&"' xz -T0 -dc "$0" | zerohop /dev/stdin disk.img "$size" 8 >out' cut.xz 2>/dev/null; then
  fail "a cut .xz through the recipe succeeded"
fi
[ -s out ] && fail "the recipe ran zerohop after the listing of a cut .xz failed"
# zerohop's own status, apart from the decoder's.
if recipe "xz -T0 -dc cut.xz | zerohop /dev/stdin disk.img $size 8 >out; exit \${PIPESTATUS[1]}"; then
  fail "zerohop took a cut .xz as the whole image of its size"
fi
# The workers share standard output, and a progress text carries no line
# end: the line may follow another worker's on the same row, but it ends one.
grep -q 'Worker: no more data available\.$' out || fail "a cut .xz with a size did not fail with 'no more data'"
if recipe "set -o pipefail; xz -T0 -dc cut.xz | zerohop /dev/stdin disk.img 0 8 >out"; then
  fail "a cut .xz without a size succeeded under pipefail"
fi
if command -v zstd >/dev/null; then
  zstd -q raspios.img -o raspios.img.zst
  head -c 1000000 raspios.img.zst >cut.zst
  truncate -s 0 disk.img && truncate -s 6M disk.img
  bash -c "set -o pipefail; $zstd_size &&"' zstd -dc "$0" | zerohop /dev/stdin disk.img "$size" 8 >out' raspios.img.zst \
    2>/dev/null || fail "the zstd recipe failed"
  grep -q "^Copy $size bytes " out || fail "the zstd recipe did not copy the size it recorded"
  cmp -n "$size" raspios.img disk.img || fail "the zstd recipe's copy differs"
  : >out
  if bash -c "set -o pipefail; $zstd_size &&"' zstd -dc "$0" | zerohop /dev/stdin disk.img "$size" 8 >out' cut.zst \
    2>/dev/null; then
    fail "a cut .zst through the recipe succeeded"
  fi
  [ -s out ] && fail "the recipe ran zerohop after the listing of a cut .zst failed"
fi

# The fourth operand is the worker count; a lone third one is a size.
truncate -s 0 disk.img && truncate -s 6M disk.img
zerohop raspios.img disk.img 4 >out
grep -q '^Copy 4 bytes (4B)$' out || fail "'zerohop img dev 4' did not copy 4 bytes"
zerohop raspios.img disk.img 0 4 >out
grep -q '^total time: .*, total skipped: 2 blocks, total written: 4 blocks$' out || fail "'0 4' did not copy with 4 workers"

# Checking a copy, and checking beforehand that a target reads as zero.
truncate -s 0 disk.img && truncate -s "$(stat -c %s raspios.img)" disk.img
zerohop-verify /dev/zero disk.img 0 4 >out || fail "a zeroed target did not verify as zero"
grep -q '^Warning' out && fail "a warning for /dev/zero"
grep -q "^Compare $(stat -c %s disk.img) bytes" out || fail "/dev/zero did not check the whole target"
zerohop raspios.img disk.img 0 4 >copy.log && zerohop-verify raspios.img disk.img 0 4 >out ||
  fail "copy and verify did not both succeed"
tail -1 copy.log | grep -q '^total time: ' || fail "copy.log does not end with the report's total line"
tail -1 out | grep -q '^Identical: 5243880 bytes compared in ' || fail "no Identical line"
xz -dc raspios.img.xz | zerohop-verify /dev/stdin disk.img >out || fail "the stream did not verify"
tail -1 out | grep -q '^Identical: 5243880 bytes compared in ' || fail "no Identical line for the stream"

# A card used before: mended from the stream, with several workers, then
# checked through the same decoder.
head -c "$(stat -c %s raspios.img)" /dev/urandom >used.img
xz -T0 -dc raspios.img.xz | zerohop-mend /dev/stdin used.img 0 8 >out || fail "the stream did not mend"
tail -1 out | grep -q '^Mended: ' || fail "no Mended line for the stream"
xz -T0 -dc raspios.img.xz | zerohop-verify /dev/stdin used.img 0 8 >out || fail "the mended card did not verify"
cmp raspios.img used.img || fail "the mended card differs"

# Network block storage: an image onto nbdkit's export, read back from it,
# verified and mended, a compressed image piped onto a fresh export, and a
# qcow2 image served read-only by qemu-nbd onto a sparse file.
if command -v nbdkit >/dev/null && command -v qemu-nbd >/dev/null && command -v qemu-img >/dev/null; then
  nbdkit --unix "$work/disk.sock" --pidfile "$work/nbdkit.pid" memory 8M
  zerohop raspios.img "nbd+unix:///?socket=$work/disk.sock" 0 8 >out || fail "the copy onto the export failed"
  grep -q '(NBD) (seek 0 bytes)$' out || fail "the plan does not mark the export"
  truncate -s 8M back.img
  zerohop "nbd+unix:///?socket=$work/disk.sock" back.img 0 8 >out || fail "the copy from the export failed"
  cmp -n "$(stat -c %s raspios.img)" raspios.img back.img || fail "the export does not hold the image"
  zerohop-verify raspios.img "nbd+unix:///?socket=$work/disk.sock" 0 8 >out || fail "the export did not verify"
  tail -1 out | grep -q '^Identical: 5243880 bytes compared in ' || fail "no Identical line for the export"
  cp raspios.img raspios-new.img && printf 'x' | dd of=raspios-new.img bs=1 seek=100 conv=notrunc status=none
  zerohop-mend raspios-new.img "nbd+unix:///?socket=$work/disk.sock" 0 8 >out || fail "the export did not mend"
  tail -1 out | grep -q '^Mended: 1 of 6 blocks written, 0 zeroed, 5 already equal' || fail "not one block mended"
  xz -dc raspios.img.xz | zerohop-mend /dev/stdin "nbd+unix:///?socket=$work/disk.sock" 0 8 >out ||
    fail "the stream did not mend onto the export"
  tail -1 out | grep -q '^Mended: 1 of 6 blocks written, 0 zeroed, 5 already equal' || fail "not one block mended back"
  zerohop-verify raspios.img "nbd+unix:///?socket=$work/disk.sock" 0 8 >/dev/null || fail "the mended export differs"
  nbdkit --unix "$work/fresh.sock" --pidfile "$work/fresh.pid" memory 8M
  xz -dc raspios.img.xz | zerohop /dev/stdin "nbd+unix:///?socket=$work/fresh.sock" 0 8 >out ||
    fail "the stream's copy onto the export failed"
  zerohop-verify raspios.img "nbd+unix:///?socket=$work/fresh.sock" 0 8 >out || fail "the stream's export differs"
  qemu-img convert -q -f raw -O qcow2 raspios.img vm.qcow2
  qemu-nbd --read-only --persistent --shared=0 --format=qcow2 --socket="$work/vm.sock" \
    --pid-file="$work/qemu-nbd.pid" vm.qcow2 &
  for _ in $(seq 300); do [ -S "$work/vm.sock" ] && break; sleep 0.01; done
  truncate -s 8M vm.raw
  zerohop "nbd+unix:///?socket=$work/vm.sock" vm.raw 0 8 >out || fail "the copy from qemu-nbd failed"
  cmp -n "$(stat -c %s raspios.img)" raspios.img vm.raw || fail "the qcow2 image's copy differs"
else
  echo "recipes: the network block storage part needs nbdkit, qemu-nbd and qemu-img"
fi

# Padding an image to a multiple of 4096 bytes.
head -c 1000 /dev/urandom >small.img
truncate -s %4096 small.img
[ "$(stat -c %s small.img)" = 4096 ] || fail "truncate -s %4096 did not pad to 4096 bytes"
if [ "$(id -u)" -eq 0 ] && truncate -s 1M dev.img && loop=$(losetup -f --show dev.img 2>/dev/null); then
  [ "$(blockdev --getss "$loop")" = 512 ] || fail "blockdev --getss did not give 512"
  head -c 1000 /dev/urandom >odd.img
  if zerohop odd.img "$loop" >out; then fail "a 1000-byte image onto a device succeeded"; fi
  grep -q 'Invalid argument' out || fail "no 'Invalid argument' for an odd size"
  truncate -s %4096 odd.img
  zerohop odd.img "$loop" >out || fail "the padded image did not copy"
  echo "recipes: all, with a loop device"
else
  echo "recipes: all but the device part (needs root and a loop device)"
fi
