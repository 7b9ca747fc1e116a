#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The parallel-read floor for zerohop-verify with W workers over the first
# BYTES (whole MiB) of each device: W direct reads of each device, all at
# once, each over one worker's range as zerohop-verify lays them (a share of
# floor(BYTES/W) + 1 bytes rounded up to whole MiB blocks, the last range
# what is left).
#
#   bench/parallel_reads.sh W BYTES DEVICE...
set -euo pipefail
workers=$1 bytes=$2
shift 2
mib=1048576
share=$(((bytes + workers) / workers / mib + 1))
blocks=$((bytes / mib))
pids=()
for device in "$@"; do
  for ((k = 0; k < workers; k++)); do
    start=$((k * share))
    count=$((blocks - start))
    [ "$count" -gt "$share" ] && count=$share
    [ "$count" -gt 0 ] || continue  # a worker with nothing to compare reads nothing
    dd if="$device" of=/dev/null bs=1M skip="$start" count="$count" iflag=direct status=none &
    pids+=($!)
  done
done
failed=0
for p in "${pids[@]}"; do wait "$p" || failed=1; done
exit $failed
