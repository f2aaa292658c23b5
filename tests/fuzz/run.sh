#!/usr/bin/env bash
# Builds the libFuzzer targets (tests/fuzz/CMakeLists.txt, in build-fuzz) and
# runs each one for a bounded time, starting from its seed corpus in
# tests/fuzz/corpus/<target>. Prints one line per target and exits non-zero
# when any target crashed, hung, leaked or broke one of its properties; the
# input that did it is kept in build-fuzz/artifacts.
#
#   tests/fuzz/run.sh [TARGET...]
#
# Environment:
#   FUZZ_SECONDS  seconds per target (default 60)
#   FUZZ_JOBS     targets run at once (default: half the processors, at least 1)
#   FUZZ_CXX      the clang++ to build with (default: the first of clang++-19,
#                 clang++ that is version 19 or later)
#   FUZZ_BUILD    build folder (default <repo>/build-fuzz)
#
# Inputs found on the way go to build-fuzz/corpus/<target> (kept between
# runs); the seed corpus in the repository is only read.
set -uo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-$(( $(nproc) / 2 ))}
[ "$jobs" -ge 1 ] 2>/dev/null || jobs=1
build=${FUZZ_BUILD:-$root/build-fuzz}

clang_major() { "$1" --version 2>/dev/null | sed -n 's/.*clang version \([0-9]*\).*/\1/p' | head -n1; }

cxx=${FUZZ_CXX:-}
if [ -z "$cxx" ]; then
  for candidate in clang++-19 clang++; do
    command -v "$candidate" >/dev/null 2>&1 || continue
    major=$(clang_major "$candidate")
    if [ -n "$major" ] && [ "$major" -ge 19 ]; then cxx=$candidate; break; fi
  done
fi
if [ -z "$cxx" ]; then
  echo "fuzz: no clang++ 19 or later (Debian 12: apt-get install clang-19 libclang-rt-19-dev llvm-19)" >&2
  exit 2
fi

echo "==> building fuzz targets with $cxx in $build"
mkdir -p "$build"
if ! cmake -S "$root/tests/fuzz" -B "$build" -G Ninja -Wno-dev -DCMAKE_CXX_COMPILER="$cxx" >"$build/configure.log" 2>&1; then
  cat "$build/configure.log" >&2
  exit 2
fi
cmake --build "$build" -j "$(nproc)" || exit 2

if [ $# -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets <"$build/targets.txt"
fi

mkdir -p "$build/logs" "$build/artifacts"
# Readable stacks: the symbolizer of the compiler's own version, else any.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ]; then
  for symbolizer in "llvm-symbolizer-$(clang_major "$cxx")" llvm-symbolizer; do
    if command -v "$symbolizer" >/dev/null 2>&1; then
      export ASAN_SYMBOLIZER_PATH
      ASAN_SYMBOLIZER_PATH=$(command -v "$symbolizer")
      break
    fi
  done
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

pids=()
# Ends the runs this script started: each runner and the fuzzer it started.
cleanup() {
  for pid in "${pids[@]}"; do
    pkill -TERM -P "$pid" 2>/dev/null
    kill "$pid" 2>/dev/null
  done
}
trap 'cleanup; exit 130' INT TERM

run_target() {
  local target=$1
  local seeds="$root/tests/fuzz/corpus/$target"
  local work="$build/corpus/$target"
  mkdir -p "$work"
  rm -f "$build/artifacts/$target-"*
  "$build/fuzz_$target" "$work" "$seeds" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$target-" >"$build/logs/$target.log" 2>&1
  echo $? >"$build/logs/$target.rc"
}

echo "==> running ${#targets[@]} targets, ${seconds} s each, $jobs at a time"
for target in "${targets[@]}"; do
  if [ ! -x "$build/fuzz_$target" ]; then
    echo "fuzz: no target $target" >&2
    exit 2
  fi
  rm -f "$build/logs/$target.rc"
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
  run_target "$target" &
  pids+=($!)
done
wait

failed=0
for target in "${targets[@]}"; do
  log="$build/logs/$target.log"
  rc=$(cat "$build/logs/$target.rc" 2>/dev/null || echo "?")
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n1)
  rss=$(sed -n 's/^stat::peak_rss_mb: *//p' "$log" | tail -n1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n1 | cut -d' ' -f2)
  corpus=$(find "$build/corpus/$target" -type f | wc -l)
  if [ "$rc" = 0 ]; then
    printf '%-18s ok     %9s runs  cov %5s  corpus %5s  peak %5s MB\n' "$target" "${runs:-?}" "${cov:-?}" "$corpus" "${rss:-?}"
  else
    failed=1
    what=$(grep -m1 -E 'ERROR: (libFuzzer|AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer)|runtime error:|fuzz property broken' "$log")
    artifact=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -n1)
    printf '%-18s FAILED (exit %s) %s\n' "$target" "$rc" "${what:-see $log}"
    [ -n "$artifact" ] && printf '%-18s input: %s\n' "" "$artifact"
    printf '%-18s log:   %s\n' "" "$log"
  fi
done
exit "$failed"
