# SPDX-License-Identifier: MIT
# Cases i, j and k of bench/compare.sh, which sources this file and runs
# them with its own helpers: network block exports, reached natively
# through NBD URIs.
#
# (i) case h's image (make_library_image, h_mib MiB) onto nbdkit's memory
# plugin behind its delay filter, each write and zeroing waiting 2 ms (i1)
# or 10 ms (i2), each read half that, on a Unix socket, and with 2 ms over
# TCP on 127.0.0.1 (i3): zerohop with the URI as target at several worker
# counts, nbdcopy at its settings, qemu-img onto the URI, zerohop through a
# loop device over nbdfuse over the same socket (as root with FUSE; not
# over TCP) and the floor: plain libnbd writes of the image's data blocks
# (bench/nbd_floor.cpp, 16 connections x 4 in flight).
# (j) a qcow2 image (j_virtual virtual, case i's image at j_at) served
# read-only by qemu-nbd, onto a sparse file in tmpfs (j1) and onto an
# export as i1's (j2): zerohop from the URI, nbdcopy from the same server,
# qemu-img reading the qcow2 file itself, and the pipe of nbdcopy into
# zerohop's standard input.
# (k) zerohop-verify of a copy on i1's export, against the floor of plain
# libnbd reads of the whole export (k1); zerohop-mend onto i1's export full
# of old random data, against its floor (bench/nbd_mend_floor.cpp: the
# reads of both sides and the writes and zeroings an exact mend makes,
# 16 connections x 4 in flight) (k2).
# The commands of a table run interleaved, round by round: each round runs
# every command once, in order, the target reset before each (an export
# discarded through its socket, which the memory plugin answers with
# zeros, or filled with the old data; a file made anew), and every run's
# result compared with the image (cmp of the export copied by nbdcopy into
# a file in tmpfs; case j's 8 GiB targets with qemu-img compare, which
# reads only where either side has data and compares every byte it reads).
# A full run has one round that is not timed, then nbd_rounds timed ones.

nbd_rounds=5
nbd_workers="4 8 16 32"
nbd_loop_workers="16 64"
# The qcow2 image's data lies in one stretch, inside the range of one
# worker of 8 or 16: more workers spread it over several.
j_workers="4 8 16 32 64"
j_virtual=8G j_at=1024    # MiB
if [ $quick -eq 1 ]; then
  nbd_rounds=1 nbd_workers="8" nbd_loop_workers="16" j_workers="8" j_virtual=256M j_at=64
fi
nbd_dir=""
nbd_pids=() nbd_loops=() nbd_mounts=()

# Stops what the cases started: the loop devices, the nbdfuse mounts, then
# the servers, each by the pid it recorded.
nbd_stop_all() {
  local l m p i
  for l in "${nbd_loops[@]}"; do losetup -d "$l" 2>/dev/null || true; done
  for m in "${nbd_mounts[@]}"; do
    for ((i = 0; i < 50; i++)); do
      mountpoint -q "$m" || break
      fusermount3 -u "$m" 2>/dev/null && break
      sleep 0.1
    done
    mountpoint -q "$m" && fusermount3 -u -z "$m" 2>/dev/null
  done
  for p in "${nbd_pids[@]}"; do
    [ -s "$p" ] || continue
    kill "$(cat "$p")" 2>/dev/null || true
  done
  nbd_loops=() nbd_mounts=() nbd_pids=()
  if [ -n "$nbd_dir" ]; then
    sleep 0.2
    rm -rf "$nbd_dir"
    nbd_dir=""
  fi
}

# What the cases need that is missing, in words; empty when nothing is.
nbd_missing() {
  local tool
  for tool in nbdkit nbdcopy qemu-img qemu-nbd qemu-io pkg-config g++ python3; do
    command -v "$tool" >/dev/null || { echo "needs $tool (Debian: $nbd_packages g++ pkg-config)"; return; }
  done
  pkg-config --exists libnbd || { echo "needs libnbd-dev"; return; }
  nbdkit --filter=delay memory 1M --run true >/dev/null 2>&1 ||
    { echo "needs nbdkit's memory plugin and delay filter"; return; }
  [ -f bench/nbd_floor.cpp ] || echo "needs bench/nbd_floor.cpp"
}

# Starts nbdkit's memory plugin of the given size behind the delay filter,
# a write and a zeroing waiting ms milliseconds (even: nbdkit takes whole
# milliseconds) and a read half that, on a
# Unix socket or on a free TCP port of 127.0.0.1 (a few ports tried), and
# sets nbd_uri.
nbd_memory() {
  local name=$1 size=$2 ms=$3 how=${4:-unix} port tries
  local serve=(--pidfile "$nbd_dir/$name.pid" --filter=delay memory "$size"
    delay-write="${ms}ms" delay-read="$((ms / 2))ms" delay-zero="${ms}ms")
  if [ "$how" = unix ]; then
    nbdkit --unix "$nbd_dir/$name.sock" "${serve[@]}" >"$nbd_dir/$name.log" 2>&1 </dev/null || return 1
    nbd_uri="nbd+unix:///?socket=$nbd_dir/$name.sock"
  else
    for ((tries = 0; tries < 5; tries++)); do
      port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
      nbdkit --ipaddr 127.0.0.1 --port "$port" "${serve[@]}" >"$nbd_dir/$name.log" 2>&1 </dev/null && break
      port=""
    done
    [ -n "$port" ] || return 1
    nbd_uri="nbd://127.0.0.1:$port"
  fi
  nbd_pids+=("$nbd_dir/$name.pid")
}

# Makes the export on a socket a block device: nbdfuse, then a loop device
# with direct I/O over its file, as bench/latency_device.sh does; sets
# nbd_dev, or returns 1 where that cannot be done.
nbd_loop_device() {
  local name=$1 socket=$2 mnt="$nbd_dir/$1.mnt" i
  nbd_dev=""
  [ "$(id -u)" -eq 0 ] && [ -c /dev/fuse ] || return 1
  command -v nbdfuse >/dev/null && command -v fusermount3 >/dev/null && command -v losetup >/dev/null || return 1
  mkdir -p "$mnt"
  nbdfuse -P "$nbd_dir/$name.fuse.pid" "$mnt" --unix "$socket" >"$nbd_dir/$name.fuse.log" 2>&1 </dev/null &
  nbd_mounts+=("$mnt")
  nbd_pids+=("$nbd_dir/$name.fuse.pid")
  for ((i = 0; i < 100; i++)); do
    [ -s "$nbd_dir/$name.fuse.pid" ] && [ -e "$mnt/nbd" ] && break
    sleep 0.1
  done
  [ -e "$mnt/nbd" ] || return 1
  nbd_dev=$(losetup -f --show --direct-io=on "$mnt/nbd") || return 1
  nbd_loops+=("$nbd_dev")
}

# The commands of a table: label, reset, command, check ("cmp IMAGE URI",
# "compare IMAGE TARGET", "file IMAGE FILE", or "-": the status alone) and
# whether the time is the command's own first word of output (a floor).
n_labels=() n_resets=() n_cmds=() n_checks=() n_own=()
nbd_add() {
  n_labels+=("$1") n_resets+=("$2") n_cmds+=("$3") n_checks+=("$4") n_own+=("${5:-0}")
}

# Whether one run's result is right.
nbd_check() {
  local how=$1 image=${2:-} target=${3:-}
  case "$how" in
    cmp)
      # Into a file: into a pipe nbdcopy has one request in flight.
      rm -f "$shm/nbd-check.img"
      nbdcopy "$target" "$shm/nbd-check.img" && cmp -s "$shm/nbd-check.img" "$image"
      local same=$?
      rm -f "$shm/nbd-check.img"
      return $same ;;
    compare | file) qemu-img compare -q -f raw -F raw "$image" "$target" ;;
    *) return 0 ;;
  esac
}

# Runs the commands added, interleaved round by round, and fills case h's
# tables of figures (h_med, h_min, h_sd, h_rss, h_status, h_check, h_note,
# h_shown) for h_table, h_best and h_goal. A result is exact when every
# run's check held.
nbd_measure() {
  local rounds=$nbd_rounds r i first=1 t0 t1 t status rss check
  [ $quick -eq 1 ] && first=0
  local -A times rsss statuses wrong
  for ((r = 1 - first; r <= rounds; r++)); do
    for i in "${!n_labels[@]}"; do
      local label=${n_labels[$i]} out="$work/n-$i.out" err="$work/n-$i.err"
      # A run after a failed reset proves nothing: it counts as wrong.
      if ! eval "${n_resets[$i]}" >/dev/null 2>&1; then
        echo "  $label: the reset failed" >&2
        wrong[$label]=$((${wrong[$label]:-0} + 1))
      fi
      printf 'set -o pipefail\n%s\n' "${n_cmds[$i]}" >"$work/n-$i.sh"
      t0=$EPOCHREALTIME
      /usr/bin/time -o "$work/n-$i.rss" -f '%M %x' bash "$work/n-$i.sh" >"$out" 2>"$err" </dev/null || true
      t1=$EPOCHREALTIME
      read -r rss status < <(tail -1 "$work/n-$i.rss") || true
      t=$(echo "$t1 - $t0" | bc -l)
      [ "${n_own[$i]}" = 1 ] && t=$(awk 'NR == 1 { print $1 }' "$out")
      [ -n "$t" ] || t=0
      read -r -a check <<<"${n_checks[$i]}"
      nbd_check "${check[@]}" || wrong[$label]=$((${wrong[$label]:-0} + 1))
      ((r >= 1)) || continue
      times[$label]+="$t "
      rsss[$label]+="$rss "
      statuses[$label]+="$status "
      if [ "$status" != 0 ]; then
        h_note[$label]=$(grep -m1 -hE 'rror|failed|Failed|no more' "$out" "$err" | cut -c1-120 || true)
        h_note[$label]=${h_note[$label]//\`/\'}
      fi
    done
  done
  for i in "${!n_labels[@]}"; do
    local label=${n_labels[$i]} sorted shown=${n_cmds[$i]}
    sorted=$(tr ' ' '\n' <<<"${times[$label]}" | grep . | sort -g)
    h_med[$label]=$(awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }' <<<"$sorted")
    h_min[$label]=$(head -1 <<<"$sorted")
    h_sd[$label]=$(awk '{ s += $1; q += $1 * $1 } END { m = s / NR; v = q / NR - m * m; print (v > 0 ? sqrt(v) : 0) }' <<<"$sorted")
    h_rss[$label]=$(tr ' ' '\n' <<<"${rsss[$label]}" | awk '$1 > m { m = $1 } END { printf "%.1f", m / 1024 }')
    h_status[$label]=$(tr ' ' '\n' <<<"${statuses[$label]}" | grep . | sort -nu | paste -sd/)
    [ "${h_status[$label]}" = 0 ] && h_note[$label]=""
    : "${h_note[$label]:=}"
    if [ "${n_checks[$i]}" = - ]; then h_check[$label]=-
    elif [ -z "${wrong[$label]:-}" ]; then h_check[$label]=exact
    else h_check[$label]="differs in ${wrong[$label]} of $((rounds + first))"
    fi
    shown=${shown//$verify/zerohop-verify}
    shown=${shown//$mend/zerohop-mend}
    shown=${shown//$zerohop/zerohop}
    shown=${shown//$nbd_dir\//}
    shown=${shown//$shm\//}
    shown=${shown//$work\//}
    shown=${shown//$PWD\//}
    h_shown[$label]=$shown
    printf '  %s: %.4f s, status %s, %s\n' "$label" "${h_med[$label]}" "${h_status[$label]}" "${h_check[$label]}" >&2
  done
  n_labels=() n_resets=() n_cmds=() n_checks=() n_own=()
}

# Sets nbd_best_peer and its label to the best of the labels given that
# did their job.
nbd_best_of() { h_best "$@"; nbd_best_peer=$best nbd_best_peer_label=$best_label; }

# Sets up what the cases share: the image, the floors, the directory.
nbd_prepare() {
  nbd_dir=$(mktemp -d /tmp/zerohop-nbd-XXXXXX)
  nbd_img="$shm/nbd.img" nbd_bytes=$((h_mib * 1048576))
  local libnbd
  libnbd=$(pkg-config --cflags --libs libnbd)
  # shellcheck disable=SC2086
  g++ -std=c++20 -O2 -Wall -Wextra -pthread bench/nbd_floor.cpp $libnbd -o build-bench/nbd_floor &&
    g++ -std=c++20 -O2 -Wall -Wextra -pthread bench/nbd_mend_floor.cpp $libnbd -o build-bench/nbd_mend_floor ||
    return 1
  nbd_floor=$PWD/build-bench/nbd_floor nbd_mend_floor=$PWD/build-bench/nbd_mend_floor
  echo "(i, j, k) making the image" >&2
  make_library_image "$nbd_img" "$h_mib"
  sync
}

# The words that open a case's first table: how it was measured, then
# what is said of the case.
nbd_intro() {
  echo "Commands interleaved round by round: each round runs every command once, in the order of the table; \
$nbd_rounds timed round(s) after $([ $quick -eq 1 ] && echo "none" || echo "one") untimed; medians and minima of the rounds, on the $(nproc) cores \
the benchmark may use, the servers on the same cores. Every run's result checked against the image; peak RSS: GNU \
time's, of the whole command. Floors: the floor program's own time. $1"
}

# The discard of a whole export of the given bytes: its reset to zeros,
# in requests of 1 GiB at most (qemu-io's limit is below 2 GiB).
nbd_zero_cmd() {
  local at=0 step=1073741824 cmd="qemu-io -f raw"
  while ((at < $2)); do
    cmd+=" -c 'discard $at $(($2 - at < step ? $2 - at : step))'"
    at=$((at + step))
  done
  echo "$cmd '$1'"
}

# (i) one export: its table, and its goals' rows in i_goals.
i_export() {
  local key=$1 what=$2 uri=$3 socket=${4:-} w
  local zero labels=() peers=() loops=()
  i_skipped_loop=""
  zero=$(nbd_zero_cmd "$uri" "$nbd_bytes")
  for w in $nbd_workers; do
    nbd_add "$key zerohop $w" "$zero" "$zerohop $nbd_img '$uri' 0 $w" "cmp $nbd_img $uri"
    labels+=("$key zerohop $w")
  done
  local nc="nbdcopy --target-is-zero --request-size=1048576 --requests=64"
  nbd_add "$key nbdcopy" "$zero" "nbdcopy $nbd_img '$uri'" "cmp $nbd_img $uri"
  nbd_add "$key nbdcopy z" "$zero" "nbdcopy --target-is-zero $nbd_img '$uri'" "cmp $nbd_img $uri"
  nbd_add "$key nbdcopy 1M" "$zero" "$nc $nbd_img '$uri'" "cmp $nbd_img $uri"
  nbd_add "$key nbdcopy 1M c4" "$zero" "$nc --connections=4 $nbd_img '$uri'" "cmp $nbd_img $uri"
  nbd_add "$key nbdcopy 1M c8" "$zero" "$nc --connections=8 $nbd_img '$uri'" "cmp $nbd_img $uri"
  nbd_add "$key qemu-img" "$zero" "qemu-img convert -n --target-is-zero -m 16 -W -f raw -O raw $nbd_img '$uri'" \
    "cmp $nbd_img $uri"
  peers=("$key nbdcopy" "$key nbdcopy z" "$key nbdcopy 1M" "$key nbdcopy 1M c4" "$key nbdcopy 1M c8" "$key qemu-img")
  if [ -n "$socket" ] && nbd_loop_device "$key" "$socket"; then
    for w in $nbd_loop_workers; do
      nbd_add "$key loop zerohop $w" "$zero; blockdev --flushbufs $nbd_dev" "$zerohop $nbd_img $nbd_dev 0 $w" \
        "cmp $nbd_img $uri"
      loops+=("$key loop zerohop $w")
    done
  elif [ -n "$socket" ]; then
    i_skipped_loop="zerohop through a loop device and nbdfuse not run: needs root, /dev/fuse, nbdfuse, fusermount3 and losetup"
  fi
  nbd_add "$key floor" "$zero" "$nbd_floor write $nbd_img '$uri' 16 4" "cmp $nbd_img $uri" 1
  if [ "$key" = i1 ]; then
    nbd_add "file: zerohop 8" "rm -f $shm/nbd-file.img; truncate -s ${h_mib}M $shm/nbd-file.img" \
      "$zerohop $nbd_img $shm/nbd-file.img 0 8" "file $nbd_img $shm/nbd-file.img"
  fi
  echo "($key) $what" >&2
  nbd_measure
  [ "$key" != i1 ] || h_intro=$(nbd_intro "zerohop wrote with the URI as target, and through a loop device with \
direct I/O over nbdfuse (4 connections) over the same socket; the target discarded through the socket before each \
run, which the memory plugin answers with zeros; a read waits half a write's delay, a zeroing as long as a write. \
nbdcopy's 1M settings: \`--target-is-zero --request-size=1048576 --requests=64\`.")
  local extra=()
  [ "$key" = i1 ] && extra=("file: zerohop 8")
  h_ref_title="" h_ref_column=""
  h_table "$key: the ${h_mib} MiB image (60 % library bytes, 40 % zero) onto $what" "$key zerohop " \
    "${h_med["$key floor"]}" "nbd_floor: the image's data blocks written with plain libnbd calls, 16 connections × 4 \
in flight, its own time" "${labels[@]}" "${peers[@]}" "${loops[@]}" "$key floor" "${extra[@]}"
  [ -z "${i_skipped_loop:-}" ] || { echo "$i_skipped_loop."; echo; } >>"$table"
  h_best "${labels[@]}"
  local zh=$best zh_label=$best_label
  nbd_best_of "${peers[@]}"
  i_goals+=("$(h_goal "$key: best zerohop ($zh_label) ÷ the best peer ($nbd_best_peer_label)" "$zh" "$nbd_best_peer" "≤ 1.0×" 1.0)")
  i_goals+=("$(h_goal "$key: best zerohop ÷ the floor" "$zh" "$(h_done_median "$key floor")" "≤ 1.15×" 1.15)")
  if [ ${#loops[@]} -gt 0 ]; then
    h_best "${loops[@]}"
    local limit="" goal=shown
    [ "$key" = i2 ] && limit=0.334 goal="≤ 0.33× (3× faster)"
    i_goals+=("$(h_goal "$key: best zerohop ÷ zerohop through the loop device and nbdfuse ($best_label)" "$zh" "$best" "$goal" "$limit")")
  fi
}

i_case() {
  i_goals=() i_skipped_loop=""
  local s
  nbd_memory i1 "${h_mib}M" 2 && i_export i1 "nbdkit's memory plugin, 2 ms a write, on a Unix socket" "$nbd_uri" \
    "$nbd_dir/i1.sock"
  nbd_memory i2 "${h_mib}M" 10 && i_export i2 "nbdkit's memory plugin, 10 ms a write, on a Unix socket" "$nbd_uri" \
    "$nbd_dir/i2.sock"
  if nbd_memory i3 "${h_mib}M" 2 tcp; then
    i_export i3 "nbdkit's memory plugin, 2 ms a write, over TCP on 127.0.0.1" "$nbd_uri"
  else
    echo "(i) i3 skipped: nbdkit found no free port on 127.0.0.1" | tee -a "$table"
  fi
  local more="–" met="–" file=${h_rss["file: zerohop 8"]:-} uri=${h_rss["i1 zerohop 8"]:-}
  if [ -n "$uri" ] && [ -n "$file" ] && h_did_its_job "i1 zerohop 8" && h_did_its_job "file: zerohop 8"; then
    more=$(printf '%.1f' "$(echo "$uri - $file" | bc -l)")
    met=no
    (($(echo "$more <= 40" | bc -l))) && met=yes
  fi
  {
    echo "### i: the goals, side by side"
    echo
    echo "| ratio | measured | of | goal | met |"
    echo "|---|---|---|---|---|"
    printf '%s\n' "${i_goals[@]}"
    printf "| peak RSS of zerohop 8, MiB: onto i1's URI − onto a file in tmpfs | %s | %s MiB − %s MiB | ≤ 40 | %s |\n" \
      "$more" "${uri:-–}" "${file:-–}" "$met"
    echo
    echo "The best peer: the best of nbdcopy's settings and qemu-img in the same table."
    echo
    [ $quick -eq 0 ] || { echo "--quick: $h_mib MiB, one run each; these ratios measure nothing."; echo; }
  } >>"$table"
  for s in i1 i2 i3; do [ -s "$nbd_dir/$s.pid" ] && [ "$s" != i1 ] && kill "$(cat "$nbd_dir/$s.pid")" 2>/dev/null; done
  echo "done: i"
}

# (j) the qcow2 image, made from case i's image placed at j_at MiB.
j_case() {
  local raw="$shm/j.raw" qcow="$shm/j.qcow2" w key target reset check q
  rm -f "$raw"
  truncate -s "$j_virtual" "$raw"
  dd if="$nbd_img" of="$raw" bs=1M seek="$j_at" conv=notrunc,sparse status=none
  qemu-img convert -f raw -O qcow2 "$raw" "$qcow"
  local on_disk
  on_disk=$(($(stat -c %b "$qcow") * $(stat -c %B "$qcow") / 1000000))
  qemu-nbd -r -f qcow2 -t -e 0 -k "$nbd_dir/j.sock" --pid-file "$nbd_dir/j.pid" --fork "$qcow" || {
    echo "(j) skipped: qemu-nbd did not start" | tee -a "$table"
    return 0
  }
  nbd_pids+=("$nbd_dir/j.pid")
  q="nbd+unix:///?socket=$nbd_dir/j.sock"
  local j_goals=()
  for key in j1 j2; do
    if [ $key = j1 ]; then
      target="$shm/j-target.img"
      reset="rm -f $target; truncate -s $j_virtual $target"
      check="compare $raw $target"
      what="a sparse file in tmpfs"
    else
      nbd_memory j2 "$j_virtual" 2 || { echo "(j) j2 skipped: nbdkit did not start" | tee -a "$table"; continue; }
      target=$nbd_uri
      reset=$(nbd_zero_cmd "$nbd_uri" "$(stat -c %s "$raw")")
      check="compare $raw $target"
      what="nbdkit's memory plugin as in i1, 2 ms a write, on a Unix socket"
    fi
    local labels=() peers=()
    for w in $j_workers; do
      nbd_add "$key zerohop $w" "$reset" "$zerohop '$q' '$target' 0 $w" "$check"
      labels+=("$key zerohop $w")
    done
    nbd_add "$key nbdcopy" "$reset" "nbdcopy '$q' '$target'" "$check"
    nbd_add "$key nbdcopy z" "$reset" "nbdcopy --target-is-zero '$q' '$target'" "$check"
    nbd_add "$key qemu-img" "$reset" "qemu-img convert -n --target-is-zero -f qcow2 -O raw -m 16 -W $qcow '$target'" "$check"
    nbd_add "$key pipe" "$reset" "nbdcopy '$q' - | $zerohop /dev/stdin '$target' 0 8" "$check"
    echo "($key) the qcow2 image onto $what" >&2
    nbd_measure
    [ $key != j1 ] || h_intro=$(nbd_intro "The targets reset before each run: the file made anew (\`truncate\`), the \
export discarded. Checked with \`qemu-img compare\` against the raw image. The pipe: \`nbdcopy URI - | zerohop \
/dev/stdin TARGET 0 8\`, today's way.")
    h_ref_title="qemu-img" h_ref_column="qemu-img"
    h_table "$key: a qcow2 image ($j_virtual virtual, case i's image at $j_at MiB, $on_disk MB on disk) served \
read-only by qemu-nbd (\`qemu-nbd -r -f qcow2 -t -e 0\`), onto $what" "$key zerohop " "$(h_done_median "$key qemu-img")" \
      "\`qemu-img convert\` reading the qcow2 file itself" "${labels[@]}" "$key nbdcopy" "$key nbdcopy z" "$key qemu-img" \
      "$key pipe"
    h_ref_title="" h_ref_column=""
    h_best "${labels[@]}"
    local zh=$best zh_label=$best_label
    nbd_best_of "$key nbdcopy" "$key nbdcopy z"
    j_goals+=("$(h_goal "$key: best zerohop ($zh_label) ÷ the best nbdcopy ($nbd_best_peer_label)" "$zh" "$nbd_best_peer" "≤ 1.0×" 1.0)")
    j_goals+=("$(h_goal "$key: best zerohop ÷ qemu-img" "$zh" "$(h_done_median "$key qemu-img")" "≤ 1.5×" 1.5)")
    j_goals+=("$(h_goal "$key: the pipe ÷ best zerohop" "$(h_done_median "$key pipe")" "$zh" "shown" "")")
    [ $key = j2 ] && kill "$(cat "$nbd_dir/j2.pid")" 2>/dev/null
  done
  {
    echo "### j: the goals, side by side"
    echo
    echo "| ratio | measured | of | goal | met |"
    echo "|---|---|---|---|---|"
    printf '%s\n' "${j_goals[@]}"
    echo
    [ $quick -eq 0 ] || { echo "--quick: one run each; these ratios measure nothing."; echo; }
  } >>"$table"
  rm -f "$raw" "$qcow" "$shm/j-target.img"
  echo "done: j"
}

# (k) verify and mend against i1's export.
k_case() {
  [ -s "$nbd_dir/i1.pid" ] || nbd_memory i1 "${h_mib}M" 2 || { echo "(k) skipped: nbdkit did not start" | tee -a "$table"; return 0; }
  local uri="nbd+unix:///?socket=$nbd_dir/i1.sock" old="$shm/nbd-old.img" w
  head -c "${h_mib}M" /dev/urandom >"$old"
  eval "$(nbd_zero_cmd "$uri" "$nbd_bytes")" >/dev/null
  "$zerohop" "$nbd_img" "$uri" 0 8 >/dev/null 2>&1 || true
  nbd_check cmp "$nbd_img" "$uri" || { echo "(k) skipped: zerohop made no copy on the export" | tee -a "$table"; return 0; }
  local v=() m=()
  for w in $nbd_workers; do
    nbd_add "k1 zerohop-verify $w" : "$verify $nbd_img '$uri' 0 $w" -
    v+=("k1 zerohop-verify $w")
  done
  nbd_add "k1 nbdcopy | cmp" : "nbdcopy '$uri' - | cmp - $nbd_img" -
  nbd_add "k1 floor" : "$nbd_floor read '$uri' 16 4" - 1
  echo "(k1) zerohop-verify against the export" >&2
  nbd_measure
  h_intro=$(nbd_intro "zerohop-verify's target: a copy zerohop made on i1's export; it answered 0 every time where \
its status says 0. zerohop-mend's target: filled with the same old random data through the socket before each run.")
  h_table "k1: zerohop-verify of the image against its copy on i1's export (2 ms a write, 1 ms a read)" \
    "k1 zerohop-verify " "${h_med["k1 floor"]}" "nbd_floor: the whole export read with plain libnbd calls, 16 \
connections × 4 in flight, its own time" "${v[@]}" "k1 nbdcopy | cmp" "k1 floor"
  h_best "${v[@]}"
  local verify_best=$best verify_label=$best_label
  local fill="nbdcopy $old '$uri'"
  for w in $nbd_workers; do
    nbd_add "k2 zerohop-mend $w" "$fill" "$mend $nbd_img '$uri' 0 $w" "cmp $nbd_img $uri"
    m+=("k2 zerohop-mend $w")
  done
  nbd_add "k2 nbdcopy" "$fill" "nbdcopy $nbd_img '$uri'" "cmp $nbd_img $uri"
  nbd_add "k2 qemu-img" "$fill" "qemu-img convert -n -m 16 -W -f raw -O raw $nbd_img '$uri'" "cmp $nbd_img $uri"
  nbd_add "k2 floor" "$fill" "$nbd_mend_floor $nbd_img $old '$uri' 16 4" "cmp $nbd_img $uri" 1
  echo "(k2) zerohop-mend onto the export full of old data" >&2
  nbd_measure
  h_table "k2: zerohop-mend of the image onto i1's export full of old random data" "k2 zerohop-mend " \
    "${h_med["k2 floor"]}" "nbd_mend_floor: every block of the export and of the image read, the differing data \
blocks written and the zero blocks zeroed by the server, plain libnbd calls, 16 connections × 4 in flight, its own time" \
    "${m[@]}" "k2 nbdcopy" "k2 qemu-img" "k2 floor"
  h_best "${m[@]}"
  {
    echo "### k: the goals, side by side"
    echo
    echo "| ratio | measured | of | goal | met |"
    echo "|---|---|---|---|---|"
    h_goal "k1: best zerohop-verify ($verify_label) ÷ the read floor" "$verify_best" "$(h_done_median "k1 floor")" "≤ 1.2×" 1.2
    h_goal "k2: best zerohop-mend ($best_label) ÷ mend's floor" "$best" "$(h_done_median "k2 floor")" "≤ 1.3×" 1.3
    h_goal "k2: nbdcopy onto the old data ÷ best zerohop-mend" "$(h_done_median "k2 nbdcopy")" "$best" "shown" ""
    echo
    [ $quick -eq 0 ] || { echo "--quick: one run each; these ratios measure nothing."; echo; }
  } >>"$table"
  rm -f "$old"
  echo "done: k"
}

# Cases i, j and k, those of them wanted.
nbd_cases() {
  local why
  why=$(nbd_missing)
  if [ -n "$why" ]; then
    local c
    for c in i j k; do if want $c; then echo "($c) skipped: $why" | tee -a "$table"; fi; done
    return 0
  fi
  nbd_prepare || { echo "(i) skipped: the floors did not build" | tee -a "$table"; return 0; }
  if want i; then i_case; fi
  if want j; then j_case; fi
  if want k; then k_case; fi
  nbd_stop_all
  rm -f "$nbd_img" "$shm/nbd-file.img"
}
