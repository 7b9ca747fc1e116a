#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the README's recipes as written, on small files in a temporary
# directory, with the built programs first on PATH.
#   check_recipes.sh BUILD_DIR
set -euo pipefail
PATH=$(cd "$1" && pwd):$PATH
readme=$(cd "$(dirname "$0")/.." && pwd)/README.md
work=$(mktemp -d)
loop=""
cleanup() {
  [ -n "$loop" ] && losetup -d "$loop" 2>/dev/null || true
  for pid in "$work"/*.pid; do [ -f "$pid" ] && kill "$(cat "$pid")" 2>/dev/null || true; done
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

# Network block storage: the README section's sh blocks, taken from the
# README and run as they stand, in order, against the servers they start,
# with this directory in place of /tmp, without sudo, and a loop device in
# place of /dev/sdX. A block's last line that stops its server runs after
# the checks on what the block left on the export.
nbd_tools_missing=""
for tool in nbdkit qemu-nbd qemu-img nbdinfo nbdcopy; do
  command -v "$tool" >/dev/null || nbd_tools_missing="$nbd_tools_missing $tool"
done
if [ "${ZEROHOP_PROGRAMS_LOAD_LIBNBD:-1}" = 0 ]; then
  echo "recipes: not the network block storage part: this build's programs cannot load the system's libnbd, of another word size"
elif [ -z "$nbd_tools_missing" ]; then
  mkdir nbd
  awk -v dir=nbd '
    $0 == "## Network block storage" { inside = 1; next }
    inside && /^## / { exit }
    inside && !fence && /^```/ { fence = 1; kind = $0 == "```sh" ? "run" : "shown"; n[kind]++; next }
    fence && /^```$/ { fence = 0; next }
    fence { print > (dir "/" kind n[kind]) }' "$readme"
  for f in nbd/*; do sed -i -e "s|/tmp/|$work/|g" -e 's/sudo //g' "$f"; done
  [ "$(ls nbd/run* | wc -l)" = 6 ] || fail "the network block storage section has $(ls nbd/run* | wc -l) sh blocks, not 6"
  # run N: block N but its last line where that stops a server; stop N: that line.
  run() {
    if grep -q '^kill ' "nbd/run$1"; then sed '$d' "nbd/run$1" >"nbd/body$1"; else cp "nbd/run$1" "nbd/body$1"; fi
    bash -e "nbd/body$1" >out || fail "the network block storage recipe $1 failed"
  }
  # The pid file goes with its server, so that the cleanup kills no other
  # process that gets the number later.
  stop() {
    local line pidfile pid
    line=$(tail -1 "nbd/run$1")
    pidfile=$(sed -n 's/^kill "$(cat \(.*\))"$/\1/p' <<<"$line")
    [ -n "$pidfile" ] || fail "recipe $1 does not end by stopping its server: $line"
    pid=$(cat "$pidfile")
    bash -e -c "$line" || fail "recipe $1's server did not stop"
    for _ in $(seq 500); do
      if ! kill -0 "$pid" 2>/dev/null; then rm "$pidfile"; return 0; fi
      sleep 0.01
    done
    fail "recipe $1's server is still running"
  }
  image_size=$(stat -c %s raspios.img)
  # The export's bytes, read by libnbd's own copy, against the image's.
  export_holds() {
    # nbdcopy ends by the broken pipe once head has the image's bytes.
    { nbdcopy -- "$1" - 2>/dev/null || true; } | head -c "$image_size" | cmp - "$2" || fail "the export $1 does not hold $2"
  }
  disk="nbd+unix:///?socket=$work/disk.sock"

  # An image onto nbdkit's memory export, checked, with the plan as shown.
  run 1
  tail -1 out | grep -q "^Identical: $image_size bytes compared in " || fail "no Identical line for the export"
  tail -1 copy.log | grep -q '^total time: .*, total skipped: 2 blocks, total written: 4 blocks$' ||
    fail "the copy onto the export did not skip the image's 2 zero blocks"
  head -4 copy.log | cmp -s - nbd/shown1 || fail "the plan is not the one shown: $(head -4 copy.log)"
  export_holds "$disk" raspios.img

  # A newer image mended onto it, then checked.
  # Byte 100 made other than it was: random bytes are 'x' one time in 256.
  byte=x
  [ "$(od -An -c -j 100 -N 1 raspios.img | tr -d ' ')" != x ] || byte=y
  cp raspios.img raspios-new.img && printf '%s' "$byte" | dd of=raspios-new.img bs=1 seek=100 conv=notrunc status=none
  run 2
  grep -q '^Mended: 1 of 6 blocks written, 0 zeroed, 5 already equal' out || fail "not one block mended: $(cat out)"
  tail -1 out | grep -q "^Identical: $image_size bytes compared in " || fail "the mended export did not verify"
  export_holds "$disk" raspios-new.img
  stop 2

  # A qcow2 image served read-only by qemu-nbd, its zero clusters left
  # unallocated, onto a sparse file of the export's size.
  qemu-img convert -q -f raw -O qcow2 raspios.img vm.qcow2
  vm_size=$(qemu-img info --output=json vm.qcow2 | sed -n 's/^ *"virtual-size": \([0-9]*\),$/\1/p')
  run 3
  [ "$(stat -c %s vm.raw)" = "$vm_size" ] || fail "vm.raw is not the export's size"
  cmp -n "$image_size" raspios.img vm.raw || fail "the qcow2 image's copy differs"
  tail -1 copy.log | grep -q '^total time: .*, total skipped: 2 blocks, total written: 4 blocks$' ||
    fail "the copy from qemu-nbd did not skip the 2 unallocated blocks"
  [ $(($(stat -c %b vm.raw) * 512)) -le $((4 * 1048576)) ] || fail "vm.raw is not sparse where the qcow2 image has no clusters"
  # The same export onto a device.
  if [ "$(id -u)" -eq 0 ] && truncate -s 8M vmdev.img && loop=$(losetup -f --show vmdev.img 2>/dev/null); then
    head -c 8M /dev/urandom | dd of="$loop" bs=1M oflag=direct status=none  # blkdiscard -z has work to do
    sed -i "s|/dev/sdX|$loop|g" nbd/run4
    run 4
    tail -1 out | grep -q "^Identical: $vm_size bytes compared in " || fail "the device did not verify"
    cmp -n "$vm_size" vm.raw "$loop" || fail "the device does not hold the qcow2 image"
    losetup -d "$loop" && loop=""
    echo "recipes: network block storage onto a loop device"
  else
    echo "recipes: network block storage but onto a device (needs root and a loop device)"
  fi
  stop 4

  # A compressed image through a pipe onto a fresh export.
  run 5
  tail -1 out | grep -q "^Identical: $image_size bytes compared in " || fail "the piped copy onto the export did not verify"
  grep -q "^Copy $image_size bytes " copy.log || fail "the piped copy did not copy the size xz recorded"
  export_holds "nbd+unix:///?socket=$work/fresh.sock" raspios.img
  stop 5

  # TLS with a pre-shared key; the refusals shown, and no key in any line.
  run 6
  tls="nbds+unix://alice@/?socket=$work/tls.sock&tls-psk-file=$work/keys.psk"
  tail -1 copy.log | grep -q '^total time: ' || fail "the copy over TLS failed"
  export_holds "$tls" raspios.img
  { zerohop raspios.img "nbds+unix://bob@/?socket=$work/tls.sock&tls-psk-file=$work/keys.psk" 0 8 &&
      fail "a user without a key was let in"
    zerohop raspios.img "nbd+unix:///?socket=$work/tls.sock" 0 8 && fail "a URI without TLS was let in"
    zerohop-verify raspios.img "$tls" 0 8 >/dev/null || fail "the export over TLS did not verify"
    zerohop-mend raspios.img "$tls" 0 8 | tail -1
  } >refused
  head -2 refused | cmp -s - nbd/shown2 || fail "the TLS refusals are not those shown: $(head -2 refused)"
  grep -q '^Mended: 0 of 6 blocks written, 0 zeroed, 6 already equal' refused || fail "mend over TLS"
  key=$(cut -d: -f2 keys.psk)
  grep -rqF "${key:0:16}" out copy.log refused && fail "the key's content was printed"
  stop 6

  # The refusals shown: nothing to connect to, a port that refuses, and a
  # read-only export as a target, for zerohop and zerohop-mend alike.
  nbdkit -r --unix "$work/ro.sock" --pidfile "$work/ro.pid" memory 8M
  {
    zerohop raspios.img "nbd+unix:///?socket=$work/none.sock" || true
    zerohop raspios.img "nbd://localhost:1/" || true
    zerohop raspios.img "nbd+unix:///?socket=$work/ro.sock" || true
  } >refused
  cmp -s refused nbd/shown3 || fail "the refusals are not those shown: $(cat refused)"
  zerohop-mend raspios.img "nbd+unix:///?socket=$work/ro.sock" >refused && fail "mend onto a read-only export"
  tail -1 nbd/shown3 | cmp -s - refused || fail "mend's refusal of a read-only export: $(cat refused)"
  echo "recipes: network block storage, against nbdkit and qemu-nbd"
elif [ "${ZEROHOP_TEST_STRICT:-}" = 1 ]; then
  fail "the network block storage recipes need$nbd_tools_missing (Debian: nbdkit qemu-utils libnbd-bin), as a strict run does not skip them"
else
  echo "recipes: not the network block storage part, which needs$nbd_tools_missing (Debian: nbdkit qemu-utils libnbd-bin)"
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
