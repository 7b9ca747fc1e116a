#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Measures zerohop with 1, 2, 4 and 8 workers and with all cores, side by
# side with dd, qemu-img and cp on the same images, and prints a Markdown
# table of medians with the minimum and the spread, the ratio of each peer
# to the best zerohop run, and peak memory; it draws the throughput against
# the worker count with gnuplot. Every tool's copy is checked once against
# the source. All cases run with a warm page cache: the image is written,
# synced and then read many times; only (vc) drops the loop devices' caches
# before each run, so that cmp reads the devices as the others do. Every
# tool's target is reset before each of its runs, timed or not.
#
#   bench/compare.sh [--quick] [--only CASES] [--out DIR]
#
# Cases: (a) a dense image, half random and half zero MiB blocks, in tmpfs,
# onto a preallocated target; (b) a sparse image with 1 % of its blocks data,
# on the working file system; (c) as root, (a) on loop devices over tmpfs
# files, with O_DIRECT; (d) a 1 TiB sparse image onto a 1 TiB sparse file;
# (e) an 8 TiB sparse image with one data block every 128 GiB onto an 8 TiB
# sparse file, where the file system takes files that large; (vb) and (vc)
# zerohop-verify checking the copies of (b) and (c), against cmp and, on the
# devices, a direct read of the target alone and the parallel-read floor:
# for each worker count W, W direct reads of each device at once, each over
# one worker's range (bench/parallel_reads.sh), with verify's time over it.
# dd, qemu-img and zerohop overwrite a prepared target; cp writes a fresh
# file, which it has to create and allocate.
# (f) zerohop-mend: an image with every other block zero onto a target of
# old random data, against qemu-img convert (which punches the zero blocks)
# and dd (which writes everything), in tmpfs and on the working file system;
# (g) zerohop-mend on a target that is already 90 % equal, against
# zerohop-verify of the same pair. (l) what the progress line costs: zerohop
# with its text in a file and standard error on a pty, against the same run
# under the same pty maker with standard error elsewhere, on (a) and (d).
# (h) a device with latency (bench/latency_device.sh): an image of library
# bytes and zeros onto it, from the file (h1) and through a pipe from zstd,
# xz and gzip (h2), zerohop-mend onto old data (h3) and zerohop-verify (h4)
# from the zstd stream, beside dd, qemu-img, nbdcopy, bmaptool (without a
# block map, and with the map its users make from a sparse copy of the
# image, in h2 and h3), the decoders alone and the device's write floor; a
# table of the ratios that the goals name closes it.
# (i), (j) and (k) network block exports reached through NBD URIs
# (bench/nbd_cases.sh, which says how): case h's image onto nbdkit's
# memory plugin behind its delay filter (i), a qcow2 image served by
# qemu-nbd (j), and zerohop-verify and zerohop-mend against an export (k),
# beside nbdcopy, qemu-img, zerohop through a loop device and nbdfuse, and
# floors of plain libnbd calls; their commands run interleaved, round by
# round, and every run's result is checked.
# --quick uses small sizes and times each command once: a smoke test, with
# no thresholds. --only runs the cases given (letters, comma-separated: the
# case's checks and line costs come with it, as vb with b) and puts their
# tables in place of the same cases' in DIR/results.md, keeping the others;
# the chart is drawn only by a run of all cases.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
out=bench/results
only=""
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    --out) out=$2; shift ;;
    --only) only=$2; shift ;;
    *) echo "usage: $0 [--quick] [--only CASES] [--out DIR]" >&2; exit 2 ;;
  esac
  shift
done
case ",$only," in
  *[!a-k,]*) echo "$0: --only takes case letters a to k, comma-separated: $only" >&2; exit 2 ;;
esac
# Whether case $1 runs.
want() { [ -z "$only" ] || [[ ",$only," == *",$1,"* ]]; }

# Tools: hyperfine for timings, GNU time for peak memory, qemu-img, gnuplot.
. scripts/deps.sh
install_missing_packages $zerohop_packages hyperfine qemu-utils gnuplot-nox time bc
# Case h's server, FUSE file, decoders and flashing tool; without them case h
# is skipped, with a line in the table saying so.
if want h; then
  install_missing_packages $nbd_packages zstd xz-utils gzip bmap-tools util-linux ||
    echo "(h) could not install its tools" >&2
fi
# Those of i, j and k; without them the cases are skipped with a line.
if want i || want j || want k; then
  install_missing_packages $nbd_packages || echo "(i, j, k) could not install their tools" >&2
fi

cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DZEROHOP_TESTS=OFF -DZEROHOP_BENCHMARKS=OFF >/dev/null
cmake --build build-bench --target zerohop zerohop-verify zerohop-mend -j "$(nproc)" >/dev/null
zerohop=$PWD/build-bench/zerohop
verify=$PWD/build-bench/zerohop-verify
mend=$PWD/build-bench/zerohop-mend
mkdir -p "$out"
out=$(cd "$out" && pwd)

if [ $quick -eq 1 ]; then
  dense_mib=64; sparse_mib=256; huge=16G; huger=32G; runs=1; slow_runs=1; mend_mib=64; line_runs=1
else
  dense_mib=2048; sparse_mib=16384; huge=1T; huger=8T; runs=10; slow_runs=3; mend_mib=1024; line_runs=15
fi
# The worker counts: 1, 2, 4, 8 and all cores.
worker_counts=$(printf '%s\n' 1 2 4 8 "$(nproc)" | sort -nu | tr '\n' ' ')

# Cases i, j and k, and what they start, stopped by the cleanup.
. bench/nbd_cases.sh

shm=$(mktemp -d /dev/shm/zerohop-bench-XXXXXX)
work=$(mktemp -d "$PWD/build-bench/work-XXXXXX")
loops=()
latency_dir=""
cleanup() {
  nbd_stop_all
  for l in "${loops[@]}"; do losetup -d "$l" 2>/dev/null || true; done
  if [ -n "$latency_dir" ]; then
    bash bench/latency_device.sh stop "$latency_dir" || true
    rmdir "$latency_dir" 2>/dev/null || true
  fi
  rm -rf "$shm" "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# An image of mib MiB blocks, every block data with the given percentage
# and zero otherwise; zero blocks are written out (dense) or left as holes.
make_image() {
  local path=$1 mib=$2 percent=$3 kind=$4
  local pool="$work/pool"
  [ -f "$pool" ] || head -c 64M /dev/urandom >"$pool"
  rm -f "$path"
  if [ "$kind" = dense ]; then
    head -c "${mib}M" /dev/zero >"$path"
  else
    truncate -s "${mib}M" "$path"
  fi
  local b
  : >"$path.blocks"
  for ((b = 0; b < mib; b++)); do
    if (( (b * 7919 % 100) < percent )); then
      dd if="$pool" of="$path" bs=1M skip=$((b % 64)) seek=$b count=1 conv=notrunc status=none
      echo "$b" >>"$path.blocks"
    fi
  done
  sync
}

# A sparse image of the given size with 64 data blocks spread evenly.
make_huge_image() {
  local path=$1 size=$2
  local pool="$work/pool"
  [ -f "$pool" ] || head -c 64M /dev/urandom >"$pool"
  rm -f "$path"
  truncate -s "$size" "$path" || return 1
  local bytes i b
  bytes=$(stat -c %s "$path")
  : >"$path.blocks"
  for ((i = 0; i < 64; i++)); do
    b=$((bytes / 1048576 / 64 * i))
    dd if="$pool" of="$path" bs=1M skip=$i seek=$b count=1 conv=notrunc status=none
    echo "$b" >>"$path.blocks"
  done
  sync
}

# A copy of a sparse image, checked without reading its holes: it has the
# image's size, every data block of the image, and no more allocated than
# those blocks (the target started empty, so the rest reads as zero).
check_sparse_copy() {
  local src=$1 dst=$2 b at count=0
  [ "$(stat -c %s "$dst")" = "$(stat -c %s "$src")" ] || return 1
  while read -r b; do
    at=$((b * 1048576))
    cmp -s -n 1048576 -i "$at:$at" "$src" "$dst" || return 1
    count=$((count + 1))
  done <"$src.blocks"
  [ $(($(stat -c %b "$dst") * $(stat -c %B "$dst"))) -le $(((count + 1) * 1048576)) ]
}

# cmp of a command's target against the image, for commands that have one.
check_unless_none() { [ "$2" = - ] || cmp -s "$1" "$2"; }

# A run of some cases writes its tables apart and then puts them in place
# of the same cases' in the results; the chart stays as it is.
table="$out/results.md"
plot="$out/throughput.dat"
if [ -n "$only" ]; then
  table="$work/results.md"
  plot="$work/throughput.dat"
fi
: >"$table"
: >"$plot"
{
  echo "Machine: $(nproc) cores, $(uname -r), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')."
  echo "All cases with a warm page cache but vc, which reads the loop devices themselves."
  echo "dd, qemu-img and zerohop overwrite a prepared target; cp writes a fresh file."
  echo "Every tool's target is reset before each run."
  echo
} >>"$table"

# Times each command with hyperfine, resetting the target before every run,
# then runs each once more on a reset target, measuring its peak memory and
# checking its copy, and appends a table for the case. Commands are given as
# "label|target|command"; reset and check are shell commands, check taking
# the command's target as its argument. A command labelled "floor N" is the
# parallel-read floor of the one labelled "zerohop-verify N": a second table
# gives the one's time over the other's. With --quick each command runs once.
run_case() {
  local name=$1 bytes=$2 nruns=$3 reset=$4 check=$5
  shift 5
  local csv="$work/case.csv"
  local args=() labels=() targets=() cmds=() entry label target cmd
  for entry in "$@"; do
    IFS='|' read -r label target cmd <<<"$entry"
    labels+=("$label")
    targets+=("$target")
    cmds+=("$cmd")
    args+=(--command-name "$label" "$cmd")
  done
  printf '%s\n' "$reset" "${before_each_run:-:}" >"$work/prepare.sh"
  local timing=(--warmup 1 --min-runs "$nruns")
  [ $quick -eq 1 ] && timing=(--runs 1)
  hyperfine -N --style none "${timing[@]}" --prepare "bash $work/prepare.sh" --export-csv "$csv" "${args[@]}" \
    >/dev/null

  local -A median minimum spread
  local label
  while IFS=, read -r label _mean sd med _user _system min _max; do
    [ "$label" = command ] && continue
    median[$label]=$med
    minimum[$label]=$min
    spread[$label]=$sd
  done <"$csv"

  local best="" best_label=""
  for label in "${labels[@]}"; do
    case "$label" in zerohop*)
      if [ -z "$best" ] || (( $(echo "${median[$label]} < $best" | bc -l) )); then
        best=${median[$label]}; best_label=$label
      fi ;;
    esac
  done

  {
    echo "### $name"
    echo
    echo "| command | median s | min s | ± s | GiB/s | peak RSS MiB | peer's time ÷ best zerohop's ($best_label) |"
    echo "|---|---|---|---|---|---|---|"
  } >>"$table"
  local i
  for i in "${!labels[@]}"; do
    label=${labels[$i]}
    local med=${median[$label]}
    local rss shown=${cmds[$i]} target=${targets[$i]}
    eval "$reset"
    /usr/bin/time -o "$work/rss" -f '%M' ${cmds[$i]} >/dev/null 2>&1 || true
    rss=$(tail -1 "$work/rss")
    if ! eval "$check \"$target\""; then
      echo "wrong copy: $label ($target)" >&2
      exit 1
    fi
    shown=${shown//$verify/zerohop-verify}
    shown=${shown//$mend/zerohop-mend}
    shown=${shown//$zerohop/zerohop}
    shown=${shown//$shm\//}
    shown=${shown//$work\//}
    shown=${shown//$PWD\//}
    local gibs ratio=""
    gibs=$(echo "scale=2; $bytes / $med / 1073741824" | bc -l)
    case "$label" in
      zerohop*)
        local workers=${label##* }
        echo "${name%%:*} $workers $gibs" >>"$plot" ;;
      *) ratio=$(printf '%.2f×' "$(echo "$med / $best" | bc -l)") ;;
    esac
    printf '| `%s` | %.4f | %.4f | %.4f | %s | %.1f | %s |\n' "$shown" "$med" "${minimum[$label]}" \
      "${spread[$label]}" "$gibs" "$(echo "$rss / 1024" | bc -l)" "$ratio" >>"$table"
  done
  echo >>"$table"
  local floors="" workers
  for label in "${labels[@]}"; do
    case "$label" in floor*)
      workers=${label##* }
      floors+=$(printf '| %s | %.4f | %.4f | %.2f× |' "$workers" "${median["zerohop-verify $workers"]}" \
        "${median[$label]}" "$(echo "${median["zerohop-verify $workers"]} / ${median[$label]}" | bc -l)")$'\n' ;;
    esac
  done
  if [ -n "$floors" ]; then
    {
      echo "zerohop-verify over the parallel-read floor: W direct reads of each device at once, each over one worker's range."
      echo
      echo "| workers W | zerohop-verify median s | floor median s | zerohop-verify ÷ floor |"
      echo "|---|---|---|---|"
      printf '%s\n' "$floors"
    } >>"$table"
  fi
  echo "done: $name"
}

# Fills the array zr with the zerohop commands for each worker count.
zerohop_runs() {
  local src=$1 dst=$2 n
  zr=()
  for n in $worker_counts; do zr+=("zerohop $n|$dst|$zerohop $src $dst 0 $n"); done
}

# Fills the array vr with the zerohop-verify commands for each worker count.
verify_runs() {
  local src=$1 dst=$2 n
  vr=()
  for n in $worker_counts; do vr+=("zerohop-verify $n|$dst|$verify $src $dst 0 $n"); done
}

# Fills the array fr with the parallel-read floor for each worker count.
floor_runs() {
  local bytes=$1 src=$2 dst=$3 n
  fr=()
  for n in $worker_counts; do fr+=("floor $n|-|bash $PWD/bench/parallel_reads.sh $n $bytes $src $dst"); done
}

qemu="qemu-img convert -n --target-is-zero -f raw -O raw -S 1M -m 16 -W"

# Fills the array mr with the zerohop-mend commands for each worker count.
mend_runs() {
  local src=$1 dst=$2 n
  mr=()
  for n in $worker_counts; do mr+=("zerohop-mend $n|$dst|$mend $src $dst 0 $n"); done
}

# The bytes a file has allocated.
allocated() { echo $(($(stat -c %b "$1") * $(stat -c %B "$1"))); }

# The image of (f) and (g): mend_mib MiB blocks, every other one zero.
make_mend_image() {
  local img=$1 b
  [ -f "$work/pool" ] || head -c 64M /dev/urandom >"$work/pool"
  rm -f "$img"
  for ((b = 0; b < mend_mib; b++)); do
    if ((b % 2 == 0)); then
      dd if="$work/pool" bs=1M skip=$((b % 64)) count=1 status=none
    else
      head -c 1M /dev/zero
    fi
  done >"$img"
}

# (f) a used target mended, in the directory given: the image's every other
# block zero, the target old random data, restored before every run.
mend_case() {
  local letter=$1 dir=$2 where=$3
  local img="$dir/mend.img" old="$dir/mend-old.img" dst="$dir/mend-dst.img"
  make_mend_image "$img"
  head -c "${mend_mib}M" /dev/urandom >"$old"
  sync
  mend_runs "$img" "$dst"
  run_case "$letter: a ${mend_mib} MiB image, every other block zero, onto old data $where, warm cache" \
    $((mend_mib * 1048576)) "$runs" "cp $old $dst" "cmp -s $img" \
    "${mr[@]}" \
    "qemu-img|$dst|qemu-img convert -n -f raw -O raw -m 16 -W $img $dst" \
    "dd|$dst|dd if=$img of=$dst bs=1M conv=notrunc status=none"
  cp "$old" "$dst" && "$mend" "$img" "$dst" 0 8 >/dev/null
  local mended
  mended=$(allocated "$dst")
  cp "$old" "$dst" && qemu-img convert -n -f raw -O raw -m 16 -W "$img" "$dst"
  printf 'Allocated afterwards: zerohop-mend %s bytes, qemu-img %s bytes (%.3f×).\n\n' "$mended" \
    "$(allocated "$dst")" "$(echo "$mended / $(allocated "$dst")" | bc -l)" >>"$table"
  rm -f "$old" "$dst"
  [ "$letter" = f ] || rm -f "$img"
}

# (l) the progress line's cost, on a pty made by script(1): the line drawn
# against the same run with standard error elsewhere.
line_cost() {
  local name=$1 src=$2 dst=$3 reset=$4 n=8
  local log="$work/line.log" csv="$work/line.csv"
  printf '%s\n' "$reset" >"$work/prepare.sh"
  local timing=(--warmup 1 --min-runs "$line_runs")
  [ $quick -eq 1 ] && timing=(--runs 1)
  hyperfine -N --style none "${timing[@]}" --prepare "bash $work/prepare.sh" --export-csv "$csv" \
    --command-name "line drawn" "script -qec '$zerohop $src $dst 0 $n >$log' /dev/null" \
    --command-name "no line" "script -qec '$zerohop $src $dst 0 $n >$log 2>/dev/null' /dev/null" >/dev/null
  local drawn plain
  drawn=$(awk -F, '$1 == "line drawn" { print $4 }' "$csv")
  plain=$(awk -F, '$1 == "no line" { print $4 }' "$csv")
  {
    echo "### $name"
    echo
    echo "| zerohop $n, text in a file | median s |"
    echo "|---|---|"
    printf '| standard error on the pty: the line drawn | %.4f |\n' "$drawn"
    printf '| standard error elsewhere: no line | %.4f |\n' "$plain"
    printf '| drawn ÷ not drawn | %.3f× |\n\n' "$(echo "$drawn / $plain" | bc -l)"
  } >>"$table"
  echo "done: $name"
}

# (h) a device with latency: bench/latency_device.sh's loop device over
# nbdfuse over nbdkit's memory plugin, each write waiting 2 ms and each read
# 1 ms. The image: MiB blocks, 60 % of them the bytes of the machine's
# libraries (the files under /usr/lib named *.so*, in the order of their
# names, concatenated), the others zero, block b data when b * 7919 % 100 <
# 60; it and its zstd -3, xz -6 -T0 (16 MiB blocks) and gzip -6 forms are
# in tmpfs. Every command runs h_runs times, the target reset before each
# run: discarded (the server then holds zeros), or for h3 overwritten with
# old random data through the server's socket. bmaptool's block map is made
# as its users make it: from a sparse copy of the image (cp --sparse=always,
# then bmaptool create), so that it leaves out every zero 4 KiB block.
# Every run's peak memory and status are taken with GNU time, of the
# program that writes, compares or mends (not of the decoder before it);
# after the runs the target is compared with the image (cmp -n, the
# device's cache dropped).
h_mib=512 h_device=1G h_runs=5
[ $quick -eq 1 ] && h_mib=16 h_device=64M h_runs=1
h_workers="1 4 8 16"        # for a file
h_stream_workers="1 8 16"   # for a stream
h_floor_threads="16 64"     # the server: 16 requests at once per connection, nbdfuse's 4 connections

# The image of h: mib MiB blocks, as said above.
make_library_image() {
  local path=$1 mib=$2 pool="$work/library-pool" b k=0 data=0
  for ((b = 0; b < mib; b++)); do ((b * 7919 % 100 < 60)) && data=$((data + 1)); done
  # head ends the pipe early: the broken pipe of cat and xargs is expected.
  (
    set +o pipefail
    find /usr/lib -type f -name '*.so*' -print0 2>/dev/null | LC_ALL=C sort -z |
      xargs -0 cat 2>/dev/null | head -c "${data}M" >"$pool"
  )
  [ -s "$pool" ] || { echo "(h) no libraries under /usr/lib" >&2; return 1; }
  while [ "$(stat -c %s "$pool")" -lt $((data * 1048576)) ]; do
    cat "$pool" "$pool" | head -c "${data}M" >"$pool.more"
    mv "$pool.more" "$pool"
  done
  head -c 1M /dev/zero >"$work/zero-block"
  for ((b = 0; b < mib; b++)); do
    if ((b * 7919 % 100 < 60)); then
      dd if="$pool" bs=1M skip=$k count=1 status=none
      k=$((k + 1))
    else
      cat "$work/zero-block"
    fi
  done >"$path"
  rm -f "$pool" "$work/zero-block"
}

# Whether the device holds the image wherever the block map says the image
# has data: what bmaptool writes with the map, leaving the old bytes
# elsewhere. The device is read as h_same reads it.
h_same_in_map() {
  blockdev --flushbufs "$h_dev"
  dd if="$h_dev" of="$shm/h-device" iflag=direct,count_bytes bs=16M count="$h_bytes" status=none
  python3 - "$h_map" "$h_img" "$shm/h-device" <<'EOF'
import re, sys
xml = open(sys.argv[1]).read()
size = int(re.search(r"<BlockSize>\s*(\d+)", xml).group(1))
with open(sys.argv[2], "rb") as image, open(sys.argv[3], "rb") as device:
    for first, last in re.findall(r"<Range[^>]*>\s*(\d+)(?:\s*-\s*(\d+))?\s*</Range>", xml):
        start, end = int(first) * size, (int(last or first) + 1) * size
        image.seek(start)
        device.seek(start)
        if image.read(end - start) != device.read(end - start):
            sys.exit(1)
EOF
  local same=$?
  rm -f "$shm/h-device"
  return $same
}

# Whether the device holds the image: cmp of its first bytes, read direct
# in large requests (a buffered read waits for the device at every 128 KiB
# of read-ahead), after writing back what a buffered writer left in the
# device's cache.
h_same() {
  blockdev --flushbufs "$h_dev"
  dd if="$h_dev" iflag=direct,count_bytes bs=16M count="$h_bytes" status=none | cmp -s -n "$h_bytes" "$h_img" -
}

# What h_run measured, by label.
declare -A h_med h_min h_sd h_rss h_status h_check h_note h_shown
h_order=()

# Times one command of case h with hyperfine, resetting the target before
# each run with the shell command reset. The word TIME in the command
# stands for GNU time measuring the program after it; a command without it
# is measured whole. Every status is accepted and recorded, with a line of
# what the last run printed when one was not 0. check is "copy" (the target
# must equal the image afterwards), "map" (bmaptool with its block map: the
# target must equal the image, or at least in the map's blocks) or "-"
# (nothing to check: the decoder alone).
h_run() {
  local label=$1 reset=$2 cmd=$3 check=$4
  local i=${#h_order[@]}
  local rss="$work/h-$i.rss" log="$work/h-$i.log" csv="$work/h-$i.csv"
  [[ $cmd == *TIME* ]] || cmd="TIME $cmd"
  local shown=${cmd//TIME /}
  shown=${shown//$verify/zerohop-verify}
  shown=${shown//$mend/zerohop-mend}
  shown=${shown//$zerohop/zerohop}
  shown=${shown//$latency_dir\//}
  shown=${shown//$shm\//}
  : >"$rss"
  # A decoder alone writes into /dev/null; everything else's output is kept
  # for the note.
  local into=">$log 2>&1"
  [[ $cmd == *'>/dev/null' ]] && into="2>$log"
  local timer="/usr/bin/time -a -o $rss -f '%M %x'"
  printf '%s\n' "${cmd//TIME/$timer} $into" >"$work/h-$i.sh"
  printf '%s\n' "$reset" >"$work/h-prepare-$i.sh"
  hyperfine -N --style none --runs "$h_runs" -i --prepare "bash $work/h-prepare-$i.sh" --export-csv "$csv" \
    --command-name "$label" "bash $work/h-$i.sh" >/dev/null 2>&1
  local _l _mean sd med _user _system min _max
  IFS=, read -r _l _mean sd med _user _system min _max < <(tail -1 "$csv")
  h_med[$label]=$med h_min[$label]=$min h_sd[$label]=$sd h_shown[$label]=$shown
  h_rss[$label]=$(awk 'NF == 2 && $1 ~ /^[0-9]+$/ && $1 > m { m = $1 } END { printf "%.1f", m / 1024 }' "$rss")
  h_status[$label]=$(awk 'NF == 2 && $1 ~ /^[0-9]+$/ { print $2 }' "$rss" | sort -nu | paste -sd/)
  h_note[$label]=""
  if [ "${h_status[$label]}" != 0 ]; then
    h_note[$label]=$(grep -m1 -E 'Error|rror:|no more data|failed' "$log" | sed 's/.*blocks\(Worker\)/\1/' | cut -c1-120 || true)
    [ -n "${h_note[$label]}" ] || h_note[$label]=$(grep -v '^ *$' "$log" | tail -1 | cut -c1-120)
    h_note[$label]=${h_note[$label]//\`/\'}
  fi
  case "$check" in
    copy) if h_same; then h_check[$label]=exact; else h_check[$label]=differs; fi ;;
    map)
      if h_same; then h_check[$label]=exact
      elif h_same_in_map; then h_check[$label]="exact in the map only"
      else h_check[$label]=differs
      fi ;;
    *) h_check[$label]=- ;;
  esac
  h_order+=("$label")
  printf '  %s: %.4f s, status %s, %s\n' "$label" "$med" "${h_status[$label]}" "${h_check[$label]}" >&2
}

# The write floor with n threads (bench/write_floor.cpp): its own time for
# the writes alone, h_runs times on a discarded target; the median.
h_floor() {
  local label=$1 n=$2 r times=()
  for ((r = 0; r < h_runs; r++)); do
    blkdiscard "$h_dev"
    times+=("$("$write_floor" "$n" "$h_img" "$h_dev" | cut -d' ' -f1)")
  done
  local sorted
  sorted=$(printf '%s\n' "${times[@]}" | sort -g)
  h_med[$label]=$(echo "$sorted" | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }')
  h_min[$label]=$(echo "$sorted" | head -1)
  h_sd[$label]=$(echo "$sorted" | awk '{ s += $1; q += $1 * $1 } END { m = s / NR; v = q / NR - m * m; print (v > 0 ? sqrt(v) : 0) }')
  h_shown[$label]="write_floor $n (the data blocks' direct writes alone, $n threads)"
  h_rss[$label]=- h_status[$label]=0 h_note[$label]="" h_check[$label]=-
  h_same && h_check[$label]=exact
  h_order+=("$label")
  printf '  %s: %.4f s\n' "$label" "${h_med[$label]}" >&2
}

# Whether a command did its job: made an exact copy (bmaptool with its map:
# exact in the map's blocks, which is all it promises), or, with nothing to
# check (verify, a decoder alone), answered 0 every time.
h_did_its_job() {
  case "${h_check[$1]}" in
    exact | "exact in the map only") return 0 ;;
    -) [ "${h_status[$1]}" = 0 ] ;;
    *) return 1 ;;
  esac
}

# The best median among the labels given that did their job; sets best
# and best_label, empty when there is none.
h_best() {
  local l
  best="" best_label=""
  for l in "$@"; do
    [ -n "${h_med[$l]:-}" ] || continue
    h_did_its_job "$l" || continue
    if [ -z "$best" ] || (($(echo "${h_med[$l]} < $best" | bc -l))); then best=${h_med[$l]} best_label=$l; fi
  done
}

# The median of a label that did its job; empty otherwise.
h_done_median() { if h_did_its_job "$1"; then echo "${h_med[$1]}"; fi; }

ratio() { if [ -n "$1" ] && [ -n "$2" ]; then printf '%.2f×' "$(echo "$1 / $2" | bc -l)"; else echo "–"; fi; }
larger() {
  if [ -z "$2" ] || { [ -n "$1" ] && (($(echo "$1 > $2" | bc -l))); }; then echo "$1"; else echo "$2"; fi
}

# A table of the labels given, each beside the best of those whose label
# starts with the prefix given (the section's zerohop runs) and the
# section's floor.
h_table() {
  local title=$1 prefix=$2 floor=$3 floor_what=$4
  shift 4
  local labels=("$@") l notes=""
  local zh=()
  for l in "${labels[@]}"; do [[ $l == "$prefix"* ]] && zh+=("$l"); done
  h_best "${zh[@]}"
  {
    echo "### $title"
    echo
    [ -z "${h_intro:-}" ] || { echo "$h_intro"; echo; }
    h_intro=""
    echo "${h_ref_title:-Floor}: $floor_what, $(printf '%.4f' "$floor") s. Best zerohop: ${best_label:-none made an exact copy}."
    echo
    echo "| command | median s | min s | ± s | MiB/s | peak RSS MiB | status | target | ÷ best zerohop | ÷ ${h_ref_column:-floor} |"
    echo "|---|---|---|---|---|---|---|---|---|---|"
    for l in "${labels[@]}"; do
      # A run that did not do its job has no rate and no ratio.
      local rate=– to_best=– to_floor=–
      if h_did_its_job "$l"; then
        rate=$(printf '%.0f' "$(echo "$h_mib / ${h_med[$l]}" | bc -l)")
        to_best=$(ratio "${h_med[$l]}" "$best") to_floor=$(ratio "${h_med[$l]}" "$floor")
      fi
      printf '| `%s` | %.4f | %.4f | %.4f | %s | %s | %s | %s | %s | %s |\n' "${h_shown[$l]}" "${h_med[$l]}" \
        "${h_min[$l]}" "${h_sd[$l]}" "$rate" "${h_rss[$l]}" "${h_status[$l]}" "${h_check[$l]}" "$to_best" "$to_floor"
      [ -z "${h_note[$l]}" ] || notes+="- \`${h_shown[$l]}\`: status ${h_status[$l]}, \"${h_note[$l]}\""$'\n'
    done
    echo
    if [ -n "$notes" ]; then
      printf 'Statuses other than 0, with a line the last run printed:\n\n%s\n' "$notes"
    fi
  } >>"$table"
}

# A row of the goals' table: what, the two medians (seconds, empty where
# none did its job) whose ratio is measured, the goal in words and its
# limit (none: the ratio is only shown).
h_goal() {
  local what=$1 a=$2 b=$3 target=$4 limit=$5 met="–" measured of="–"
  measured=$(ratio "$a" "$b")
  [ -z "$a" ] || [ -z "$b" ] || of=$(printf '%.3f s ÷ %.3f s' "$a" "$b")
  if [ "$measured" != "–" ] && [ -n "$limit" ]; then
    met=no
    (($(echo "${measured%×} <= $limit" | bc -l))) && met=yes
  fi
  echo "| $what | $measured | $of | $target | $met |"
}

latency_case() {
  local why=""
  if [ "$(id -u)" -ne 0 ]; then why="needs root"
  elif [ ! -c /dev/fuse ]; then why="needs /dev/fuse"
  else
    local tool
    for tool in nbdkit nbdfuse nbdcopy fusermount3 losetup blkdiscard zstd xz gzip bmaptool python3; do
      command -v "$tool" >/dev/null || { why="needs $tool (Debian: $nbd_packages zstd xz-utils bmap-tools)"; break; }
    done
  fi
  if [ -n "$why" ]; then
    echo "(h) skipped: $why" | tee -a "$table"
    return 0
  fi
  g++ -std=c++20 -O2 -Wall -Wextra -pthread bench/write_floor.cpp -o build-bench/write_floor
  write_floor=$PWD/build-bench/write_floor
  h_img="$shm/lib.img" h_bytes=$((h_mib * 1048576))
  echo "(h) making the images" >&2
  make_library_image "$h_img" "$h_mib"
  local pz px pg
  zstd -q -3 -c "$h_img" >"$h_img.zst" & pz=$!
  xz -6 -T0 --block-size=16MiB -c "$h_img" >"$h_img.xz" & px=$!
  gzip -6 -c "$h_img" >"$h_img.gz" & pg=$!
  wait $pz && wait $px && wait $pg
  head -c "$h_device" /dev/urandom >"$shm/old-data"
  # bmaptool's block map, made as its users make it.
  h_map="$h_img.bmap"
  cp --sparse=always "$h_img" "$shm/lib-sparse.img"
  bmaptool -q create -o "$h_map" "$shm/lib-sparse.img"
  rm -f "$shm/lib-sparse.img"
  local mapped
  mapped=$(sed -n 's/.*<MappedBlocksCount>[[:space:]]*\([0-9]*\).*/\1/p' "$h_map")
  mapped=$(echo "scale=1; $mapped * $(sed -n 's/.*<BlockSize>[[:space:]]*\([0-9]*\).*/\1/p' "$h_map") / 1048576" | bc)
  sync

  latency_dir=$(mktemp -d /tmp/zerohop-latency-XXXXXX)
  local started
  started=$(bash bench/latency_device.sh start "$latency_dir" "$h_device")
  h_dev=$(echo "$started" | sed -n 1p)
  local socket uri
  socket=$(echo "$started" | sed -n 2p)
  uri="nbd+unix:///?socket=$socket"
  # The reset must leave zeros: a discard through the loop device and FUSE
  # reaches the server as a trim, which the memory plugin answers with zeros.
  dd if=/dev/urandom of="$h_dev" bs=1M count=4 oflag=direct status=none
  blkdiscard "$h_dev"
  cmp -s -n 4194304 "$h_dev" /dev/zero || { echo "(h) a discard does not zero $h_dev" >&2; return 1; }

  local zero="blkdiscard $h_dev"
  local old="nbdcopy $shm/old-data '$uri' && blockdev --flushbufs $h_dev"
  local w c
  echo "(h1) the image onto the zeroed device" >&2
  h_intro="The device: nbdkit's memory plugin ($h_device) behind its delay filter (each write waits 2 ms, each \
read 1 ms, each zeroing 2 ms), on a Unix socket, made a file by nbdfuse (4 connections), under a loop device \
with direct I/O (bench/latency_device.sh). The image and its compressed forms in tmpfs. Medians of $h_runs runs on the $(nproc) cores the benchmark may use, \
the target reset before each: discarded (zeros), for h3 old random data written through the socket. \
Peak RSS: of the program after the pipe. Status: every run's; target: cmp of the device against the image \
after the last run. bmaptool's block map: \`cp --sparse=always lib.img lib-sparse.img\`, then \
\`bmaptool create -o lib.img.bmap lib-sparse.img\`; it maps $mapped MiB of the image's $h_mib MiB."
  local h1=()
  for w in $h_workers; do
    h_run "zerohop $w" "$zero" "$zerohop $h_img $h_dev 0 $w" copy; h1+=("zerohop $w")
  done
  h_run "dd" "$zero" "dd if=$h_img of=$h_dev oflag=direct conv=sparse,notrunc bs=1M status=none" copy
  h_run "qemu-img" "$zero" "qemu-img convert -n --target-is-zero -S 1M -m 16 -W -t none -f raw -O raw $h_img $h_dev" copy
  h_run "nbdcopy" "$zero" "nbdcopy $h_img '$uri'" copy
  h_run "nbdcopy --target-is-zero" "$zero" "nbdcopy --target-is-zero $h_img '$uri'" copy
  h1+=(dd qemu-img nbdcopy "nbdcopy --target-is-zero")
  local floors=() n
  for n in $h_floor_threads; do h_floor "floor $n" "$n"; floors+=("floor $n"); h1+=("floor $n"); done
  h_best "${floors[@]}"
  local floor1=$best floor1_label=$best_label
  h_best "zerohop 1" "zerohop 4" "zerohop 8" "zerohop 16"
  local zh1=$best
  h_table "h1: the ${h_mib} MiB image (60 % library bytes, 40 % zero) onto the zeroed latency device" \
    "zerohop " "$floor1" "the image's data blocks written alone ($floor1_label threads, direct, 1 MiB each)" "${h1[@]}"

  # zerohop-verify of the file image against the copy zerohop made: h4's
  # reference. The device's cache is dropped before each run.
  blkdiscard "$h_dev" && "$zerohop" "$h_img" "$h_dev" 0 8 >/dev/null
  local v1=()
  for w in $h_workers; do
    h_run "zerohop-verify $w" "blockdev --flushbufs $h_dev" "$verify $h_img $h_dev 0 $w" -; v1+=("zerohop-verify $w")
  done
  h_best "${v1[@]}"
  local verify1=$best verify1_label=$best_label

  echo "(h2) each compressed image through a pipe onto the zeroed device" >&2
  local -A decoder=([zst]="zstd -dc" [xz]="xz -T0 -dc" [gz]="gzip -dc")
  local -A h2_best h2_floor h2_decoder
  for c in zst xz gz; do
    local d=${decoder[$c]} h2=()
    h_run "$c decoder" : "$d $h_img.$c >/dev/null" -
    for w in $h_stream_workers; do
      h_run "zerohop $c $w" "$zero" "$d $h_img.$c | TIME $zerohop /dev/stdin $h_dev 0 $w" copy
      h2+=("zerohop $c $w")
    done
    h_run "dd $c" "$zero" "$d $h_img.$c | TIME dd of=$h_dev bs=4M iflag=fullblock oflag=direct conv=sparse,notrunc status=none" copy
    h_run "bmaptool $c" "$zero" "bmaptool copy --nobmap $h_img.$c $h_dev" copy
    h_run "bmaptool $c map" "$zero" "bmaptool copy --bmap $h_map $h_img.$c $h_dev" map
    h2_decoder[$c]=${h_med["$c decoder"]}
    h2_floor[$c]=$(larger "${h2_decoder[$c]}" "$zh1")
    h_table "h2 $c: \`$d\` through a pipe onto the zeroed device" "zerohop $c " "${h2_floor[$c]}" \
      "the larger of the decoder alone and h1's best zerohop" "$c decoder" "${h2[@]}" "dd $c" "bmaptool $c" \
      "bmaptool $c map"
    h_best "${h2[@]}"
    h2_best[$c]=$best
  done

  echo "(h3) zerohop-mend from the zstd stream onto old data" >&2
  local h3=()
  for w in $h_stream_workers; do
    h_run "zerohop-mend $w" "$old" "zstd -dc $h_img.zst | TIME $mend /dev/stdin $h_dev 0 $w" copy
    h3+=("zerohop-mend $w")
  done
  # bmaptool with its map writes the mapped blocks alone: the old bytes of
  # the others stay. dd writes every block.
  h_run "bmaptool zst map onto old data" "$old" "bmaptool copy --bmap $h_map $h_img.zst $h_dev" map
  h_run "dd zst onto old data" "$old" \
    "zstd -dc $h_img.zst | TIME dd of=$h_dev bs=4M iflag=fullblock oflag=direct conv=notrunc status=none" copy
  h_table "h3: \`zstd -dc\` through a pipe, zerohop-mend onto the device full of old random data; bmaptool with \
its map and dd beside it" "zerohop-mend " "${h2_floor[zst]}" "h2's for zstd" "${h3[@]}" \
    "bmaptool zst map onto old data" "dd zst onto old data"
  h_best "${h3[@]}"
  local mend3=$best

  echo "(h4) zerohop-verify from the zstd stream" >&2
  blkdiscard "$h_dev" && "$zerohop" "$h_img" "$h_dev" 0 8 >/dev/null
  local h4=()
  for w in $h_stream_workers; do
    h_run "zerohop-verify zst $w" "blockdev --flushbufs $h_dev" "zstd -dc $h_img.zst | TIME $verify /dev/stdin $h_dev 0 $w" -
    h4+=("zerohop-verify zst $w")
  done
  local floor4
  floor4=$(larger "${h2_decoder[zst]}" "$verify1")
  h_table "h4: \`zstd -dc\` through a pipe, zerohop-verify against the copy; the file image's verify beside it" \
    "zerohop-verify zst " "$floor4" "the larger of the decoder alone and the file image's best zerohop-verify ($verify1_label)" \
    "${h4[@]}" "${v1[@]}"
  h_best "${h4[@]}"
  local verify4=$best

  # The goals side by side.
  local rss_file=${h_rss["zerohop 8"]} rss_stream=${h_rss["zerohop zst 8"]}
  {
    echo "### h: the goals, side by side"
    echo
    echo "| ratio | measured | of | goal | met |"
    echo "|---|---|---|---|---|"
    h_goal "h1: best zerohop ÷ the write floor" "$zh1" "$floor1" "≤ 1.2×" 1.2
    h_goal "h1: qemu-img ÷ best zerohop (zerohop's lead)" "${h_med[qemu-img]}" "$zh1" \
      "holds its lead (about 1.8×)" ""
    h_goal "h1: nbdcopy on the socket ÷ best zerohop" "${h_med[nbdcopy]}" "$zh1" "shown" ""
    h_goal "h2 zstd: best zerohop ÷ floor" "${h2_best[zst]}" "${h2_floor[zst]}" "≤ 1.25×" 1.25
    h_goal "h2 zstd: best zerohop ÷ bmaptool" "${h2_best[zst]}" "${h_med["bmaptool zst"]}" "≤ 0.4×" 0.4
    local -A name=([zst]=zstd [xz]="xz -T0" [gz]=gzip)
    for c in zst xz gz; do
      h_goal "h2 ${name[$c]}: best zerohop ÷ bmaptool with its map" "${h2_best[$c]}" "$(h_done_median "bmaptool $c map")" \
        "shown" ""
    done
    h_goal "h2 zstd: dd ÷ floor" "${h_med["dd zst"]}" "${h2_floor[zst]}" "shown" ""
    h_goal "h2 xz -T0: best zerohop ÷ the decoder alone" "${h2_best[xz]}" "${h2_decoder[xz]}" "≤ 1.1×" 1.1
    h_goal "h2 xz -T0: dd ÷ the decoder alone" "${h_med["dd xz"]}" "${h2_decoder[xz]}" "shown" ""
    h_goal "h2 gzip: best zerohop ÷ the decoder alone" "${h2_best[gz]}" "${h2_decoder[gz]}" "≤ 1.15×" 1.15
    h_goal "h2 gzip: dd ÷ the decoder alone" "${h_med["dd gz"]}" "${h2_decoder[gz]}" "shown" ""
    h_goal "h3: best zerohop-mend ÷ h2's zstd floor" "$mend3" "${h2_floor[zst]}" "≤ 1.3×" 1.3
    h_goal "h3: best zerohop-mend ÷ bmaptool with its map (not exact outside it)" "$mend3" \
      "$(h_done_median "bmaptool zst map onto old data")" "shown" ""
    h_goal "h3: best zerohop-mend ÷ dd" "$mend3" "$(h_done_median "dd zst onto old data")" "shown" ""
    h_goal "h4: best zerohop-verify of the stream ÷ max(decoder, file verify)" "$verify4" "$floor4" "≤ 1.2×" 1.2
    local more="–" met="–"
    if [ "${h_check["zerohop zst 8"]}" = exact ]; then
      more=$(printf '%.1f' "$(echo "$rss_stream - $rss_file" | bc -l)")
      met=no
      (($(echo "$more <= 10" | bc -l))) && met=yes
    fi
    local stream_rss=–
    [ "$more" = – ] || stream_rss=$rss_stream
    printf "| peak RSS of zerohop 8, MiB: the zstd stream's − the file's | %s | %s MiB − %s MiB | ≤ 10 | %s |\n" \
      "$more" "$stream_rss" "$rss_file" "$met"
    echo
    echo "A best is taken among the runs that made an exact copy (verify: that answered 0); – where none did."
    echo
    [ $quick -eq 0 ] || { echo "--quick: $h_mib MiB, one run each; these ratios measure nothing."; echo; }
  } >>"$table"

  bash bench/latency_device.sh stop "$latency_dir"
  rmdir "$latency_dir"
  latency_dir=""
  rm -f "$h_img" "$h_img".* "$shm/old-data"
  echo "done: h"
}

# (a) dense image in tmpfs onto a preallocated target; (c) copies it too.
if want a || want c; then make_image "$shm/dense.img" "$dense_mib" 50 dense; fi
if want a; then
  zerohop_runs "$shm/dense.img" "$shm/dense-dst.img"
  run_case "a: ${dense_mib} MiB dense image in tmpfs, half zero, warm cache" $((dense_mib * 1048576)) "$runs" \
    "rm -f $shm/dense-dst.img $shm/cp-dst.img; fallocate -l ${dense_mib}M $shm/dense-dst.img" \
    "cmp -s $shm/dense.img" \
    "${zr[@]}" \
    "dd|$shm/dense-dst.img|dd if=$shm/dense.img of=$shm/dense-dst.img bs=1M conv=sparse,notrunc status=none" \
    "qemu-img|$shm/dense-dst.img|$qemu $shm/dense.img $shm/dense-dst.img" \
    "cp|$shm/cp-dst.img|cp --sparse=always $shm/dense.img $shm/cp-dst.img"
  rm -f "$shm/cp-dst.img"
  line_cost "la: the progress line's cost on case a" "$shm/dense.img" "$shm/dense-dst.img" \
    "rm -f $shm/dense-dst.img; fallocate -l ${dense_mib}M $shm/dense-dst.img"
fi

# (f) and (g): a used target mended.
if want f; then
  mend_case f "$shm" "in tmpfs"
  mend_case f2 "$work" "on the working file system"
fi
# (g) a copy cut at 90 %: case f's image on the target, its last tenth
# overwritten with written zeros; mend against verify of the same pair.
if want g; then
  [ -f "$shm/mend.img" ] || make_mend_image "$shm/mend.img"
  cut=$((mend_mib * 9 / 10))
  cp "$shm/mend.img" "$shm/cut.img"
  dd if=/dev/zero of="$shm/cut.img" bs=1M seek="$cut" count=$((mend_mib - cut)) conv=notrunc status=none
  # verify reads the same freshly reset target, and finds the pair different:
  # its status 1 is the expected answer.
  printf '%s\n' "$verify $shm/mend.img $shm/cut-dst.img 0 8 >/dev/null; [ \$? -eq 1 ]" >"$work/verify-cut.sh"
  run_case "g: the image of f onto a target 90 % equal (a cut copy), in tmpfs" $((mend_mib * 1048576)) \
    $((runs > 1 ? 15 : 1)) "cp $shm/cut.img $shm/cut-dst.img" "check_unless_none $shm/mend.img" \
    "zerohop-mend 8|$shm/cut-dst.img|$mend $shm/mend.img $shm/cut-dst.img 0 8" \
    "verify 8 of the same pair before the mend|-|bash $work/verify-cut.sh"
fi
rm -f "$shm/mend.img" "$shm/cut.img" "$shm/cut-dst.img"

# (b) sparse image with 1 % data on the working file system.
if want b; then
  make_image "$work/sparse.img" "$sparse_mib" 1 sparse
  zerohop_runs "$work/sparse.img" "$work/sparse-dst.img"
  run_case "b: ${sparse_mib} MiB sparse image, 1 % data, warm cache" $((sparse_mib * 1048576)) "$runs" \
    "rm -f $work/sparse-dst.img $work/cp-dst.img; truncate -s ${sparse_mib}M $work/sparse-dst.img" \
    "check_sparse_copy $work/sparse.img" \
    "${zr[@]}" \
    "dd|$work/sparse-dst.img|dd if=$work/sparse.img of=$work/sparse-dst.img bs=1M conv=sparse,notrunc status=none" \
    "qemu-img|$work/sparse-dst.img|$qemu $work/sparse.img $work/sparse-dst.img" \
    "cp|$work/cp-dst.img|cp --sparse=always $work/sparse.img $work/cp-dst.img"
  # (b) checked: zerohop-verify against cmp, on a copy zerohop made.
  "$zerohop" "$work/sparse.img" "$work/sparse-dst.img" 0 4 >/dev/null
  verify_runs "$work/sparse.img" "$work/sparse-dst.img"
  run_case "vb: checking case b's copy, warm cache" $((sparse_mib * 1048576)) "$slow_runs" ":" "true" \
    "${vr[@]}" \
    "cmp|-|cmp -n $((sparse_mib * 1048576)) $work/sparse.img $work/sparse-dst.img"
  rm -f "$work/cp-dst.img" "$work/sparse.img" "$work/sparse-dst.img"
fi

# (c) loop devices over tmpfs files, O_DIRECT on both sides.
if ! want c; then
  :
elif [ "$(id -u)" -eq 0 ] && command -v losetup >/dev/null && src_dev=$(losetup -f --show "$shm/dense.img" 2>/dev/null); then
  loops+=("$src_dev")
  truncate -s "${dense_mib}M" "$shm/dev-dst.img"
  dst_dev=$(losetup -f --show "$shm/dev-dst.img")
  loops+=("$dst_dev")
  zerohop_runs "$src_dev" "$dst_dev"
  run_case "c: ${dense_mib} MiB on loop devices over tmpfs, O_DIRECT, warm cache" $((dense_mib * 1048576)) \
    "$slow_runs" "blkdiscard -z $dst_dev" "cmp -s $src_dev" \
    "${zr[@]}" \
    "dd|$dst_dev|dd if=$src_dev of=$dst_dev bs=1M conv=sparse,notrunc iflag=direct oflag=direct status=none" \
    "qemu-img|$dst_dev|$qemu -t none -T none $src_dev $dst_dev"
  # (c) checked: zerohop-verify against cmp, against a direct read of the
  # target alone and against the parallel-read floor, on a copy zerohop
  # made. zerohop-verify and dd read the devices; so that cmp does too,
  # rather than their page cache, the devices' caches are dropped before
  # each run. All the runs of the fast cases: verify's time over the floor
  # is a ratio of two short times.
  "$zerohop" "$src_dev" "$dst_dev" 0 8 >/dev/null
  verify_runs "$src_dev" "$dst_dev"
  floor_runs $((dense_mib * 1048576)) "$src_dev" "$dst_dev"
  before_each_run="blockdev --flushbufs $src_dev $dst_dev"
  run_case "vc: checking case c's copy on the loop devices, their caches dropped before each run" \
    $((dense_mib * 1048576)) "$runs" ":" "true" \
    "${vr[@]}" "${fr[@]}" \
    "cmp|-|cmp -n $((dense_mib * 1048576)) $src_dev $dst_dev" \
    "dd read of the target|-|dd if=$dst_dev of=/dev/null bs=1M iflag=direct status=none"
  before_each_run=
else
  echo "(c) skipped: needs root and loop devices" | tee -a "$table"
fi
rm -f "$shm/dense-dst.img" "$shm/dense.img"
# (d) and (e): huge sparse images onto huge sparse files, 64 MiB of data
# spread out.
huge_case() {
  local letter=$1 size=$2
  if ! make_huge_image "$work/huge.img" "$size" 2>/dev/null; then
    echo "($letter) skipped: the working file system takes no file of $size" | tee -a "$table"
    return 0
  fi
  local bytes
  bytes=$(stat -c %s "$work/huge.img")
  zerohop_runs "$work/huge.img" "$work/huge-dst.img"
  run_case "$letter: $size sparse image onto a $size sparse file, 64 MiB of data, warm cache" "$bytes" "$runs" \
    "rm -f $work/huge-dst.img $work/cp-dst.img; truncate -s $size $work/huge-dst.img" \
    "check_sparse_copy $work/huge.img" \
    "${zr[@]}" \
    "qemu-img|$work/huge-dst.img|$qemu $work/huge.img $work/huge-dst.img" \
    "cp|$work/cp-dst.img|cp --sparse=always $work/huge.img $work/cp-dst.img"
  if [ "$letter" = d ]; then
    line_cost "ld: the progress line's cost on case d" "$work/huge.img" "$work/huge-dst.img" \
      "rm -f $work/huge-dst.img; truncate -s $size $work/huge-dst.img"
  fi
  rm -f "$work/huge.img" "$work/huge-dst.img" "$work/cp-dst.img"
}
if want d; then huge_case d "$huge"; fi
if want e; then huge_case e "$huger"; fi

# (h) a device with latency.
if want h; then latency_case; fi
# (i), (j) and (k) network block exports.
if want i || want j || want k; then nbd_cases; fi

if [ -n "$only" ]; then
  # The sections of the cases run replace the same cases' sections in the
  # results: a section is a "### " heading and what follows up to the next,
  # its case the heading's first word less a leading l or v (la, vb) and
  # trailing digits (f2, h1); a case's skip line goes with it.
  results="$out/results.md"
  if [ ! -s "$results" ]; then
    cp "$table" "$results"
  else
    awk -v only=",$only," '
      /^### / { key = $2; sub(/:$/, "", key); sub(/^[lv]/, "", key); sub(/[0-9]+$/, "", key)
                drop = index(only, "," key ",") > 0 }
      /^\([a-k]\) skipped:/ { drop = index(only, "," substr($1, 2, 1) ",") > 0 }
      !drop { print }' "$results" >"$work/kept.md"
    awk '/^### |^\([a-k]\) skipped:/ { body = 1 } body' "$table" >>"$work/kept.md"
    cp "$work/kept.md" "$results"
  fi
  cat "$table"
  echo "table: $results (cases $only replaced)"
  exit 0
fi

# One line per case, titled by the case's heading.
plots=()
for c in a b c d e; do
  grep -q "^$c " "$plot" || continue
  title=$(grep -m1 "^### $c:" "$table" | sed 's/^### //; s/"//g')
  plots+=("\"$plot\" using 2:(strcol(1) eq \"$c\" ? \$3 : 1/0) with linespoints title \"$title\"")
done
plot_list=$(IFS=,; echo "${plots[*]}")
gnuplot <<EOF
set terminal png size 1000,560 noenhanced
set output "$out/throughput.png"
set title "zerohop throughput by worker count ($(nproc) cores)"
set xlabel "workers"
set ylabel "GiB/s (log scale)"
set logscale y
set xtics ($(echo $worker_counts | sed 's/ /, /g'))
set key below
plot $plot_list
EOF

cat "$table"
echo "table: $table; chart: $out/throughput.png"
