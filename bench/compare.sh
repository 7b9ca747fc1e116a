#!/usr/bin/env bash
# Measures zerohop with 1, 2, 4 and 8 workers side by side with dd, qemu-img
# and cp on the same images, and prints a Markdown table of medians, the
# ratio of the best zerohop run to each peer, and peak memory; it draws the
# throughput against the worker count with gnuplot.
#
#   bench/compare.sh [--quick] [--out DIR]
#
# Cases: (a) a dense image, half random and half zero MiB blocks, in tmpfs,
# onto a preallocated target; (b) a sparse image with 1 % of its blocks data,
# on the working file system; (c) as root, (a) on loop devices over tmpfs
# files, with O_DIRECT; (d) a 1 TiB sparse image onto a 1 TiB sparse file.
# --quick uses small sizes and few runs: a smoke test, with no thresholds.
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
cmake --build build-bench --target zerohop -j "$(nproc)" >/dev/null
zerohop=$PWD/build-bench/zerohop
mkdir -p "$out"
out=$(cd "$out" && pwd)

if [ $quick -eq 1 ]; then
  dense_mib=64; sparse_mib=256; huge=16G; runs=3; slow_runs=2
else
  dense_mib=2048; sparse_mib=16384; huge=1T; runs=10; slow_runs=3
fi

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
  for ((b = 0; b < mib; b++)); do
    if (( (b * 7919 % 100) < percent )); then
      dd if="$pool" of="$path" bs=1M skip=$((b % 64)) seek=$b count=1 conv=notrunc status=none
    fi
  done
}

table="$out/results.md"
plot="$out/throughput.dat"
: >"$table"
: >"$plot"
{
  echo "Machine: $(nproc) cores, $(uname -r), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')."
  echo
} >>"$table"

# Times each command with hyperfine, measures its peak memory once, and
# appends a table for the case. Commands are given as "label|command".
run_case() {
  local name=$1 bytes=$2 nruns=$3
  shift 3
  local csv="$work/case.csv"
  local args=() labels=() cmds=() entry
  for entry in "$@"; do
    labels+=("${entry%%|*}")
    cmds+=("${entry#*|}")
    args+=(--command-name "${entry%%|*}" "${entry#*|}")
  done
  hyperfine -N --style none --warmup 1 --runs "$nruns" --export-csv "$csv" "${args[@]}" >/dev/null

  local -A median
  local label
  while IFS=, read -r label _mean _sd med _rest; do
    [ "$label" = command ] && continue
    median[$label]=$med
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
    echo "| command | median s | GiB/s | peak RSS MiB | best zerohop ($best_label) is faster by |"
    echo "|---|---|---|---|---|"
  } >>"$table"
  local i
  for i in "${!labels[@]}"; do
    label=${labels[$i]}
    local med=${median[$label]}
    local rss shown=${cmds[$i]}
    /usr/bin/time -o "$work/rss" -f '%M' ${cmds[$i]} >/dev/null 2>&1 || true
    rss=$(tail -1 "$work/rss")
    shown=${shown//$zerohop/zerohop}
    shown=${shown//$shm\//}
    shown=${shown//$work\//}
    local gibs ratio=""
    gibs=$(echo "scale=2; $bytes / $med / 1073741824" | bc -l)
    case "$label" in
      zerohop*)
        local workers=${label##* }
        echo "${name%%:*} $workers $gibs" >>"$plot" ;;
      *) ratio=$(printf '%.2f×' "$(echo "$med / $best" | bc -l)") ;;
    esac
    printf '| `%s` | %.4f | %s | %.1f | %s |\n' "$shown" "$med" "$gibs" \
      "$(echo "$rss / 1024" | bc -l)" "$ratio" >>"$table"
  done
  echo >>"$table"
  echo "done: $name"
}

# Fills the array zr with the zerohop commands for 1, 2, 4 and 8 workers.
zerohop_runs() {
  local src=$1 dst=$2 n
  zr=()
  for n in 1 2 4 8; do zr+=("zerohop $n|$zerohop $src $dst 0 $n"); done
}

# (a) dense image in tmpfs onto a preallocated target.
make_image "$shm/dense.img" "$dense_mib" 50 dense
fallocate -l "${dense_mib}M" "$shm/dense-dst.img"
zerohop_runs "$shm/dense.img" "$shm/dense-dst.img"
run_case "a: ${dense_mib} MiB dense image in tmpfs, half zero" $((dense_mib * 1048576)) "$runs" \
  "${zr[@]}" \
  "dd|dd if=$shm/dense.img of=$shm/dense-dst.img bs=1M conv=sparse,notrunc status=none" \
  "qemu-img|qemu-img convert -n -f raw -O raw -S 1M -m 16 -W $shm/dense.img $shm/dense-dst.img" \
  "cp|cp --sparse=always $shm/dense.img $shm/cp-dst.img"
rm -f "$shm/cp-dst.img"

# (b) sparse image with 1 % data on the working file system.
make_image "$work/sparse.img" "$sparse_mib" 1 sparse
truncate -s "${sparse_mib}M" "$work/sparse-dst.img"
zerohop_runs "$work/sparse.img" "$work/sparse-dst.img"
run_case "b: ${sparse_mib} MiB sparse image, 1 % data" $((sparse_mib * 1048576)) "$slow_runs" \
  "${zr[@]}" \
  "dd|dd if=$work/sparse.img of=$work/sparse-dst.img bs=1M conv=sparse,notrunc status=none" \
  "qemu-img|qemu-img convert -n -f raw -O raw -S 1M -m 16 -W $work/sparse.img $work/sparse-dst.img" \
  "cp|cp --sparse=always $work/sparse.img $work/cp-dst.img"
rm -f "$work/cp-dst.img" "$work/sparse.img" "$work/sparse-dst.img"

# (c) loop devices over tmpfs files, O_DIRECT on both sides.
if [ "$(id -u)" -eq 0 ] && command -v losetup >/dev/null && src_dev=$(losetup -f --show "$shm/dense.img" 2>/dev/null); then
  loops+=("$src_dev")
  truncate -s "${dense_mib}M" "$shm/dev-dst.img"
  dst_dev=$(losetup -f --show "$shm/dev-dst.img")
  loops+=("$dst_dev")
  zerohop_runs "$src_dev" "$dst_dev"
  run_case "c: ${dense_mib} MiB on loop devices over tmpfs, O_DIRECT" $((dense_mib * 1048576)) "$slow_runs" \
    "${zr[@]}" \
    "dd|dd if=$src_dev of=$dst_dev bs=1M conv=sparse,notrunc iflag=direct oflag=direct status=none" \
    "qemu-img|qemu-img convert -n -f raw -O raw -S 1M -m 16 -W -t none -T none $src_dev $dst_dev"
else
  echo "(c) skipped: needs root and loop devices" | tee -a "$table"
fi
rm -f "$shm/dense-dst.img"

# (d) a huge sparse image onto a huge sparse file: 64 MiB of data spread out.
truncate -s "$huge" "$work/huge.img"
huge_bytes=$(stat -c %s "$work/huge.img")
for ((i = 0; i < 64; i++)); do
  dd if="$work/pool" of="$work/huge.img" bs=1M skip=$i seek=$((huge_bytes / 1048576 / 64 * i)) count=1 conv=notrunc status=none
done
truncate -s "$huge" "$work/huge-dst.img"
zerohop_runs "$work/huge.img" "$work/huge-dst.img"
run_case "d: $huge sparse image onto a $huge sparse file" "$huge_bytes" "$slow_runs" \
  "${zr[@]}" \
  "qemu-img|qemu-img convert -n -f raw -O raw -S 1M -m 16 -W $work/huge.img $work/huge-dst.img" \
  "cp|cp --sparse=always $work/huge.img $work/cp-dst.img"

# One line per case, titled by the case's heading.
plots=()
for c in a b c d; do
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
set xtics (1, 2, 4, 8)
set key below
plot $plot_list
EOF

cat "$table"
echo "table: $table; chart: $out/throughput.png"
