# Shared by scripts/run and scripts/test: package installation and the build.
# shellcheck shell=bash

VELKO_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

# What building and running the program needs.
BUILD_PACKAGES=(
  cmake ninja-build g++ pkg-config
  nlohmann-json3-dev libicu-dev libcurl4-openssl-dev
  qt6-base-dev qt6-webengine-dev qt6-webchannel-dev libqt6webenginecore6-bin qt6-qpa-plugins
  libx11-dev libxtst-dev libxfixes-dev libxcb1-dev libxcb-xfixes0-dev libxcb-res0-dev libgl-dev
)
# What the test suites need on top: the test libraries, a desktop of their
# own (X server, window manager, compositor, tray host, X tools), the
# terminals and the editor (gvim) the capture is tried in, and useradd for the
# tests that act as a second local user.
TEST_PACKAGES=(
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth openbox xcompmgr trayer xdotool xclip x11-utils imagemagick parcellite tk xterm lxterminal
  terminator alacritty termit vim-gtk3
  passwd
  g++-mingw-w64-x86-64-posix wine wine64 googletest
  chromium
)
# The fuzz targets (tests/fuzz): clang 19, its libFuzzer and sanitizer runtimes, its symbolizer.
FUZZ_PACKAGES=(clang-19 libclang-rt-19-dev llvm-19)

# Runs a command as root: directly when this is root, else through sudo when
# it is there; otherwise says what to run and fails.
as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo >/dev/null 2>&1; then
    sudo "$@"
  else
    echo "Installing packages needs root, and sudo is not installed. Run as root: $*" >&2
    return 1
  fi
}

# Installs the Debian packages that are not installed yet.
ensure_packages() {
  local missing=() pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "==> installing ${missing[*]}"
  as_root apt-get update -qq &&
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# Node.js and npm: Debian's, unless the machine already has a node.
ensure_node() {
  command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 && return 0
  ensure_packages nodejs npm
}

# configure_and_build DIR [cmake options...]
configure_and_build() {
  local dir=$1
  shift
  cmake -S "$VELKO_ROOT" -B "$VELKO_ROOT/$dir" -G Ninja -Wno-dev "$@" >/dev/null &&
    cmake --build "$VELKO_ROOT/$dir" -j "$(nproc)"
}
