#!/bin/sh
# SPDX-License-Identifier: MIT
# An nbdkit sh plugin over a file that answers chosen requests late or
# refuses them, for tests of the order in which a client takes answers:
#   nbdkit sh nbd_test_plugin.sh file=PATH [late=OFFSET after=OFFSET] [fail=OFFSET] [extent=BYTES]
# The request at late waits until the request at after has been done (at
# most 30 seconds); requests at fail end with EIO. With extent, the export
# reads as zero by its map, told in pieces of BYTES whose kind alternates
# between hole,zero and zero, four pieces an answer at most.
case "$1" in
  thread_model) echo parallel ;;
  config)
    case "$2" in
      file) ln -s "$3" "$tmpdir/file" ;;
      late | after | fail | extent) echo "$3" >"$tmpdir/$2" ;;
      *) echo "EINVAL unknown parameter $2" >&2; exit 1 ;;
    esac ;;
  get_size) stat -L -c %s "$tmpdir/file" ;;
  can_write | can_flush) exit 0 ;;
  can_extents) [ -e "$tmpdir/extent" ] || exit 3 ;;
  extents)
    piece=$(cat "$tmpdir/extent")
    at=$4 end=$(($4 + $3)) told=0
    while [ "$at" -lt "$end" ] && [ $told -lt 4 ]; do
      next=$(((at / piece + 1) * piece))
      if [ $((at / piece % 2)) = 0 ]; then kind=hole,zero; else kind=zero; fi
      echo "$at $((next - at)) $kind"
      at=$next told=$((told + 1))
    done ;;
  pread | pwrite | flush)
    if [ "$1" != flush ]; then
      if [ -e "$tmpdir/late" ] && [ "$4" = "$(cat "$tmpdir/late")" ]; then
        tries=0
        while [ ! -e "$tmpdir/done.$(cat "$tmpdir/after")" ] && [ $tries -lt 3000 ]; do
          sleep 0.01
          tries=$((tries + 1))
        done
      fi
      if [ -e "$tmpdir/fail" ] && [ "$4" = "$(cat "$tmpdir/fail")" ]; then
        echo "EIO refused by the test server" >&2
        exit 1
      fi
    fi
    case "$1" in
      pread) dd if="$tmpdir/file" skip="$4" count="$3" iflag=skip_bytes,count_bytes status=none ;;
      pwrite) dd of="$tmpdir/file" seek="$4" oflag=seek_bytes conv=notrunc status=none ;;
    esac || exit 1
    [ "$1" = flush ] || touch "$tmpdir/done.$4" ;;
  *) exit 2 ;;
esac
