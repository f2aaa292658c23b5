#!/usr/bin/env bash
# Start-up benchmark of the desktop program (not a test): time from launch to
# "tray ready" and to "page loaded", and the memory of the program and of its
# Qt WebEngine helper processes once idle.
#
#   tests/bench/startup_bench.sh [PROGRAM] [RUNS]
#
# PROGRAM defaults to $VELKO_BIN, then build/velko; RUNS to 5 (after one
# warm-up start that is not counted). It starts its own Xvfb display and tray
# host (trayer) and ends them, and each program, by process id.
#
# Figures:
#   tray_ms     launch -> the tray icon is created (the program's own mark)
#   docked_ms   launch -> the icon is seen inside the tray host (xwininfo poll)
#   page_ms     launch -> the page has loaded (the program's own mark)
#   rss_mb / pss_mb   resident and proportional memory, program + helpers,
#                     after IDLE_SECONDS (default 3) of idleness
# Aims: tray within 400 ms of a warm start, page within 800 ms, PSS < 220 MB.
set -uo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
program=${1:-${VELKO_BIN:-$root/build/velko}}
runs=${2:-5}
idle_seconds=${IDLE_SECONDS:-3}

for tool in Xvfb trayer xwininfo; do
  command -v "$tool" >/dev/null || { echo "startup_bench: $tool is needed" >&2; exit 2; }
done
[ -x "$program" ] || { echo "startup_bench: no program at $program (build it first)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/velko-bench-XXXXXX")
xvfb_pid=
trayer_pid=
velko_pid=
cleanup() {
  for pid in $velko_pid $trayer_pid $xvfb_pid; do
    kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT

now_us() { date +%s%6N; }

# Xvfb writes its display number on fd 3 once it accepts connections.
Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x800x24 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
[ -s "$work/display" ] || { echo "startup_bench: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$work/display")"
unset DBUS_SESSION_BUS_ADDRESS  # dock in trayer, not in a session's watcher

trayer --SetDockType true --transparent false --edge top --align right --widthtype pixel --width 200 --height 32 \
  >"$work/trayer.log" 2>&1 &
trayer_pid=$!
for _ in $(seq 100); do xwininfo -root -tree 2>/dev/null | grep -q '("panel" "trayer")' && break; sleep 0.05; done

docked() {
  xwininfo -root -tree 2>/dev/null | awk '
    /\("panel" "trayer"\)/ { inside = 1; depth = match($0, /[^ ]/); next }
    inside && match($0, /[^ ]/) <= depth { inside = 0 }
    inside && /\("velko" "velko"\)/ { found = 1 }
    END { exit !found }'
}

# The program's process and every process below it.
descendants() {
  local pids=("$1") i=0 pid child
  while [ $i -lt ${#pids[@]} ]; do
    pid=${pids[$i]}
    for child in $(ps -o pid= --ppid "$pid" 2>/dev/null); do pids+=("$child"); done
    i=$((i + 1))
  done
  echo "${pids[@]}"
}

# kB of a field of /proc/PID/smaps_rollup (Rss, Pss).
rollup_kb() { awk -v field="$2:" '$1 == field { print $2 }' "/proc/$1/smaps_rollup" 2>/dev/null; }

mark_us() { sed -n "s/^velko-bench $1 .*epoch_us=\([0-9]*\).*/\1/p" "$2" | head -n1; }

run_once() {
  local n=$1 dir="$work/run$1" launched err
  mkdir -p "$dir/config" "$dir/run" && chmod 700 "$dir/run"
  err="$dir/stderr"
  launched=$(now_us)
  env XDG_CONFIG_HOME="$dir/config" XDG_RUNTIME_DIR="$dir/run" XDG_CACHE_HOME="$dir/cache" \
    VELKO_BENCH=1 QTWEBENGINE_DISABLE_SANDBOX=1 "$program" --background 2>"$err" >/dev/null &
  velko_pid=$!

  local docked_us= deadline=$(($(now_us) + 15000000))
  while [ "$(now_us)" -lt $deadline ]; do
    if [ -z "$docked_us" ] && docked; then docked_us=$(now_us); fi
    [ -n "$docked_us" ] && grep -q '^velko-bench page-' "$err" && break
    sleep 0.01
  done
  local tray_us page_us
  tray_us=$(mark_us tray-ready "$err")
  page_us=$(mark_us page-loaded "$err")
  if [ -z "$tray_us" ] || [ -z "$page_us" ] || [ -z "$docked_us" ]; then
    echo "run $n: the program did not get ready; its output:" >&2
    grep -v '^ ' "$err" >&2
    return 1
  fi

  sleep "$idle_seconds"  # let it settle: memory is measured idle
  local rss=0 pss=0 main_rss main_pss pid helpers=0
  main_rss=$(rollup_kb "$velko_pid" Rss)
  main_pss=$(rollup_kb "$velko_pid" Pss)
  for pid in $(descendants "$velko_pid"); do
    rss=$((rss + $(rollup_kb "$pid" Rss || echo 0)))
    pss=$((pss + $(rollup_kb "$pid" Pss || echo 0)))
    [ "$pid" != "$velko_pid" ] && helpers=$((helpers + 1))
  done

  kill "$velko_pid" 2>/dev/null
  wait "$velko_pid" 2>/dev/null
  velko_pid=

  if [ "$n" -gt 0 ]; then
    awk -v n="$n" -v tray=$(((tray_us - launched) / 1000)) -v dock=$(((docked_us - launched) / 1000)) \
      -v page=$(((page_us - launched) / 1000)) -v mr="$main_rss" -v mp="$main_pss" -v r="$rss" -v p="$pss" \
      -v h="$helpers" 'BEGIN {
        printf "%-4s %8d %9d %8d %11.1f %11.1f %8.1f %8.1f %7d\n", n, tray, dock, page, mr / 1024, mp / 1024,
          r / 1024, p / 1024, h }'
  fi
}

echo "program: $program"
echo "display: $DISPLAY, runs: $runs (after one warm-up), idle: ${idle_seconds}s"
run_once 0 >/dev/null || exit 1  # warm-up: fills the file cache
printf '%-4s %8s %9s %8s %11s %11s %8s %8s %7s\n' run tray_ms docked_ms page_ms main_rss_mb main_pss_mb rss_mb pss_mb helpers
for n in $(seq "$runs"); do run_once "$n" || exit 1; done | tee "$work/results"
awk '
  { tray[NR] = $2; dock[NR] = $3; page[NR] = $4; rss[NR] = $7; pss[NR] = $8 }
  function median(a, n,   i, j, t) {
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  END {
    printf "median: tray %d ms, docked %d ms, page %d ms, total RSS %.1f MB, total PSS %.1f MB\n",
      median(tray, NR), median(dock, NR), median(page, NR), median(rss, NR), median(pss, NR)
  }' "$work/results"
