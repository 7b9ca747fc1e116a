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
#   bench/compare.sh [--quick] [--out DIR]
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
# --quick uses small sizes and times each command once: a smoke test, with
# no thresholds.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
out=bench/results
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    --out) out=$2; shift ;;
    *) echo "usage: $0 [--quick] [--out DIR]" >&2; exit 2 ;;
  esac
  shift
done

# Tools: hyperfine for timings, GNU time for peak memory, qemu-img, gnuplot.
. scripts/deps.sh
install_missing_packages $zerohop_packages hyperfine qemu-utils gnuplot-nox time bc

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

shm=$(mktemp -d /dev/shm/zerohop-bench-XXXXXX)
work=$(mktemp -d "$PWD/build-bench/work-XXXXXX")
loops=()
cleanup() {
  for l in "${loops[@]}"; do losetup -d "$l" 2>/dev/null || true; done
  rm -rf "$shm" "$work"
}
trap cleanup EXIT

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

table="$out/results.md"
plot="$out/throughput.dat"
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

# (f) a used target mended, in the directory given: the image's every other
# block zero, the target old random data, restored before every run.
mend_case() {
  local letter=$1 dir=$2 where=$3
  local img="$dir/mend.img" old="$dir/mend-old.img" dst="$dir/mend-dst.img"
  [ -f "$work/pool" ] || head -c 64M /dev/urandom >"$work/pool"
  rm -f "$img"
  local b
  for ((b = 0; b < mend_mib; b++)); do
    if ((b % 2 == 0)); then
      dd if="$work/pool" bs=1M skip=$((b % 64)) count=1 status=none
    else
      head -c 1M /dev/zero
    fi
  done >"$img"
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

# (a) dense image in tmpfs onto a preallocated target.
make_image "$shm/dense.img" "$dense_mib" 50 dense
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

# (f) and (g): a used target mended.
mend_case f "$shm" "in tmpfs"
mend_case f2 "$work" "on the working file system"
# (g) a copy cut at 90 %: case f's image on the target, its last tenth
# overwritten with written zeros; mend against verify of the same pair.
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
rm -f "$shm/mend.img" "$shm/cut.img" "$shm/cut-dst.img"

# (b) sparse image with 1 % data on the working file system.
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

# (c) loop devices over tmpfs files, O_DIRECT on both sides.
if [ "$(id -u)" -eq 0 ] && command -v losetup >/dev/null && src_dev=$(losetup -f --show "$shm/dense.img" 2>/dev/null); then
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
rm -f "$shm/dense-dst.img"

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
huge_case d "$huge"
huge_case e "$huger"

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
