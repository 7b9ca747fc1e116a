#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# How many 1 MiB requests a connection should keep in flight: the NBD floor
# (bench/nbd_floor.cpp) writing the data blocks of a 512 MiB image, 40 % of
# whose blocks are zero, onto nbdkit's memory plugin behind its delay
# filter (a write's delay as given, a read's half of it), for 8 and 16
# connections at depths 1, 2, 4 and 8. Every run gets a fresh export; the
# runs are interleaved. Prints a Markdown table of medians and minima.
#   bench/nbd_depth.sh [RUNS]     (default 5)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
for tool in nbdkit pkg-config g++; do
  command -v "$tool" >/dev/null || { echo "needs $tool (Debian: nbdkit pkg-config libnbd-dev g++)" >&2; exit 1; }
done
work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
g++ -std=c++20 -O2 -Wall -Wextra -pthread bench/nbd_floor.cpp $(pkg-config --cflags --libs libnbd) -o "$work/nbd_floor"

# 307 blocks of random bytes and 205 zero blocks, spread by a fixed shuffle.
python3 - "$work/image" <<'PY'
import os, random, sys
random.seed(7)
zero = set(random.sample(range(512), 205))
with open(sys.argv[1], "wb") as f:
    for b in range(512):
        f.write(bytes(1048576) if b in zero else os.urandom(1048576))
PY

# $1: the write's delay in ms (even), $2 connections, $3 depth. Prints the
# seconds; the run's own failure ends the script.
one_run() {
  rm -f "$work/socket" "$work/pid"
  nbdkit --unix "$work/socket" --pidfile "$work/pid" --filter=delay memory 512M \
    delay-write="$1"ms delay-read="$(($1 / 2))"ms delay-zero="$1"ms || exit 1
  # The server forks into the background before it writes its pid file.
  for _ in $(seq 200); do [ -s "$work/pid" ] && [ -S "$work/socket" ] && break; sleep 0.01; done
  pid=$(cat "$work/pid") || exit 1
  local out
  out=$("$work/nbd_floor" write "$work/image" "nbd+unix:///?socket=$work/socket" "$2" "$3") || exit 1
  kill "$pid" || exit 1
  while kill -0 "$pid" 2>/dev/null; do sleep 0.01; done
  pid=
  echo "${out%% *}"
}

declare -A times
for ((run = 0; run < runs; run++)); do
  for ms in 2 10; do
    for n in 8 16; do
      for d in 1 2 4 8; do
        t=$(one_run "$ms" "$n" "$d") || exit 1
        times[$ms,$n,$d]+="$t "
      done
    done
  done
done

echo "| write delay | connections | depth 1 | depth 2 | depth 4 | depth 8 |"
echo "|---|---|---|---|---|---|"
for ms in 2 10; do
  for n in 8 16; do
    row="| $ms ms | $n |"
    for d in 1 2 4 8; do
      row+=" $(tr ' ' '\n' <<<"${times[$ms,$n,$d]}" | grep . | sort -n |
        awk '{ t[NR] = $1 } END { printf "%.3f (min %.3f)", (NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2), t[1] }') |"
    done
    echo "$row"
  done
done
echo
echo "Seconds, median (and minimum) of $runs runs, from the first connection to the last reply."
