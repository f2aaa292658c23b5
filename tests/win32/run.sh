#!/usr/bin/env bash
# Builds the Windows system functions and their test with mingw-w64 and runs
# the test under Wine, on an X server of its own and in a Wine prefix of its
# own. Installs nothing: needs g++-mingw-w64-x86-64-posix, wine, wine64,
# googletest, xvfb, cmake and ninja-build.
#
#   tests/win32/run.sh [BUILD_DIR]     (default build-win32, under the repository)
#
# Exits with the test's status.
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD=${1:-build-win32}
[[ $BUILD = /* ]] || BUILD=$ROOT/$BUILD
# Longest time the test program may take before it is stopped.
TEST_LIMIT=180

echo "==> building the Windows system functions in $BUILD"
cmake -S "$ROOT/tests/win32" -B "$BUILD" -G Ninja -Wno-dev \
  -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-toolchain.cmake" >/dev/null || exit 1
cmake --build "$BUILD" -j "$(nproc)" --target win32_system_test || exit 1

work=$(mktemp -d "${TMPDIR:-/tmp}/velko-win32.XXXXXX") || exit 1
xvfb_pid=
export WINEPREFIX=$work/prefix
export WINEDEBUG=-all
# No Mono or Gecko installers when the prefix is made.
export WINEDLLOVERRIDES="mscoree=;mshtml="

finish() {
  # Wine's own server of this prefix (and its processes), then waits for it.
  wineserver -k >/dev/null 2>&1
  wineserver -w >/dev/null 2>&1
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap finish EXIT
trap 'exit 130' INT TERM

# An X server on a display number it chooses itself (-displayfd).
mkfifo "$work/display" || exit 1
Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 4<"$work/display"
if ! read -r -t 20 -u 4 display_number; then
  echo "Xvfb did not start:" >&2
  cat "$work/xvfb.log" >&2
  exit 1
fi
exec 4<&-
export DISPLAY=:$display_number

echo "==> Wine prefix in $WINEPREFIX, display $DISPLAY"
# Windows of their own (no window manager), so that a destroyed window does
# not stall: made once, with the prefix.
if ! wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f >"$work/prefix.log" 2>&1; then
  echo "wine could not make its prefix:" >&2
  cat "$work/prefix.log" >&2
  exit 1
fi

echo "==> win32_system_test"
status=0
timeout --kill-after=10 "$TEST_LIMIT" wine "$BUILD/win32_system_test.exe" --gtest_color=no || status=$?
if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
  echo "win32_system_test did not finish within ${TEST_LIMIT} s" >&2
fi
exit "$status"
