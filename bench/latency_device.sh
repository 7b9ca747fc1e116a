#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A block device whose every request waits, as on a card or a network disk:
# nbdkit's memory plugin behind its delay filter (each write waits 2 ms, each
# read 1 ms, each zeroing 2 ms; a discard does not wait) on a Unix socket,
# made a file by nbdfuse, under a loop device with direct I/O, so that no
# page cache between the loop device and the server hides the latency.
#
#   latency_device.sh start DIR [SIZE]   prints the loop device, then the socket
#   latency_device.sh stop DIR           detaches, unmounts and stops it all
#
# DIR holds the socket, the mount point, the pid files and the logs; start
# makes it, stop leaves it empty. SIZE is the server's memory, in nbdkit's
# notation (default 1G); it is sparse, so only what is written takes memory.
# A failed start stops whatever it started. Callers trap stop on EXIT, so
# that the device never outlives them; stop is harmless when nothing runs.
# The server takes 16 requests at once on each connection, and nbdfuse opens
# 4 connections: its concurrency is 64. Needs root, /dev/fuse, nbdkit,
# nbdfuse (Debian: libnbd-bin), fusermount3 (fuse3) and losetup.
set -euo pipefail

usage() { echo "usage: $0 start DIR [SIZE] | stop DIR" >&2; exit 2; }

# Waits up to five seconds for a process to end.
wait_gone() {
  local pid=$1 i
  for ((i = 0; i < 50; i++)); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  return 1
}

stop_device() {
  local dir=$1 i pid
  if [ -s "$dir/loop" ]; then
    losetup -d "$(cat "$dir/loop")" 2>/dev/null || true
    rm -f "$dir/loop"
  fi
  if [ -d "$dir/mnt" ]; then
    # The loop device lets go of the file a moment after it is detached.
    for ((i = 0; i < 50; i++)); do
      mountpoint -q "$dir/mnt" || break
      fusermount3 -u "$dir/mnt" 2>/dev/null && break
      sleep 0.1
    done
    mountpoint -q "$dir/mnt" && fusermount3 -u -z "$dir/mnt" 2>/dev/null
    rmdir "$dir/mnt" 2>/dev/null || true
  fi
  for pid in nbdfuse nbdkit; do
    [ -s "$dir/$pid.pid" ] || continue
    pid=$(cat "$dir/$pid.pid")
    kill "$pid" 2>/dev/null || true
    wait_gone "$pid" || kill -9 "$pid" 2>/dev/null || true
  done
  rm -f "$dir/nbdfuse.pid" "$dir/nbdkit.pid" "$dir/socket" "$dir/nbdfuse.log" "$dir/nbdkit.log"
}

start_device() {
  local dir=$1 size=${2:-1G} i
  mkdir -p "$dir/mnt"
  trap 'stop_device "$dir"' ERR
  nbdkit --unix "$dir/socket" --pidfile "$dir/nbdkit.pid" --filter=delay memory "$size" \
    delay-write=2ms delay-read=1ms delay-zero=2ms >"$dir/nbdkit.log" 2>&1 </dev/null
  # nbdfuse stays in the foreground: its output goes to a log, so that a
  # caller reading this script's output through a pipe is not kept waiting.
  nbdfuse -P "$dir/nbdfuse.pid" "$dir/mnt" --unix "$dir/socket" >"$dir/nbdfuse.log" 2>&1 </dev/null &
  for ((i = 0; i < 100; i++)); do
    [ -s "$dir/nbdfuse.pid" ] && [ -e "$dir/mnt/nbd" ] && break
    sleep 0.1
  done
  if [ ! -e "$dir/mnt/nbd" ]; then
    echo "nbdfuse did not make the export a file:" >&2
    cat "$dir/nbdfuse.log" >&2
    false
  fi
  local loop
  loop=$(losetup -f --show --direct-io=on "$dir/mnt/nbd")
  echo "$loop" >"$dir/loop"
  if [ "$(cat "/sys/block/${loop#/dev/}/loop/dio")" != 1 ]; then
    echo "$loop does not use direct I/O on $dir/mnt/nbd" >&2
    false
  fi
  trap - ERR
  echo "$loop"
  echo "$dir/socket"
}

[ $# -ge 2 ] || usage
case "$1" in
  start) [ $# -le 3 ] || usage; start_device "$2" "${3:-}" ;;
  stop) [ $# -eq 2 ] || usage; stop_device "$2" ;;
  *) usage ;;
esac
