#!/usr/bin/env bash
# Checks that the commands and libraries the builds need are there, and installs what is
# missing with apt-get where there is one (as root, or with sudo).
#   scripts/bootstrap.sh            the host and firmware builds and the tests
#   scripts/bootstrap.sh flash      also the flashing tools (openocd, stm32flash)
#   scripts/bootstrap.sh debug      also the debugger (gdb-multiarch; the tests need it too)
#   scripts/bootstrap.sh debug-board  also OpenOCD for debugging a real board
# `make BOOTSTRAP=0 ...` skips this script, for a machine set up by hand (a toolchain from a
# tarball on the PATH, say).
set -euo pipefail

have() { command -v "$1" >/dev/null 2>&1; }
# A library the cross compiler finds by itself (newlib's libc, its libstdc++).
cross_lib() { have arm-none-eabi-g++ && [[ "$(arm-none-eabi-g++ -print-file-name="$1")" == /* ]]; }
pc() { have pkg-config && pkg-config --exists "$1"; }
header() { [[ -f "/usr/include/$1" || -f "/usr/local/include/$1" ]]; }
gtest() { pc gtest || header gtest/gtest.h; }
# clang's libFuzzer runtime, for the fuzz build.
fuzzer_lib() {
  have clang++-14 &&
    [[ -f "$(clang++-14 -print-resource-dir)/lib/linux/libclang_rt.fuzzer-$(uname -m).a" ]]
}

# Each check: what is needed, how to tell it is there, and the Debian package that brings it.
checks=(
  "cmake (3.25 or later)|have cmake|cmake"
  "make|have make|make"
  "a C++20 compiler (c++)|have c++|g++"
  "pkg-config|have pkg-config|pkg-config"
  "python3|have python3|python3"
  "arm-none-eabi-gcc|have arm-none-eabi-gcc|gcc-arm-none-eabi"
  "newlib for arm-none-eabi|cross_lib libc.a|libnewlib-arm-none-eabi"
  "libstdc++ for arm-none-eabi|cross_lib libstdc++.a|libstdc++-arm-none-eabi-newlib"
  "GoogleTest|gtest|libgtest-dev"
  "the Unicorn CPU engine (pkg-config unicorn)|pc unicorn|libunicorn-dev"
  "gnuplot|have gnuplot|gnuplot-nox"
  "clang 14 (clang++-14)|have clang++-14|clang-14"
  "libFuzzer for clang 14|fuzzer_lib|libclang-rt-14-dev"
  "gdb-multiarch (the debugger tests)|have gdb-multiarch|gdb-multiarch"
  "stm32flash (the serial flashing tests)|have stm32flash|stm32flash"
  "lldb (the debugger tests)|have lldb|lldb"
  "clang-tidy 22 (the static analysis)|have clang-tidy-22|clang-tidy-22"
  "cppcheck (the static analysis)|have cppcheck|cppcheck"
)
case "${1:-}" in
  flash) checks+=("openocd|have openocd|openocd") ;;
  debug) checks+=("gdb-multiarch|have gdb-multiarch|gdb-multiarch") ;;
  debug-board)
    checks+=("gdb-multiarch|have gdb-multiarch|gdb-multiarch" "openocd|have openocd|openocd")
    ;;
esac

missing=() packages=()
for check in "${checks[@]}"; do
  IFS='|' read -r what test package <<<"$check"
  if ! eval "$test"; then
    missing+=("$what")
    packages+=("$package")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

list=$(printf '%s, ' "${missing[@]}")
list=${list%, }
if ! have apt-get; then
  echo "bootstrap: missing: $list" >&2
  echo "bootstrap: install them (or put them on the PATH), or run make with BOOTSTRAP=0" \
       "if they are where this check does not look" >&2
  exit 1
fi
sudo=()
if [[ $(id -u) -ne 0 ]]; then
  if ! have sudo; then
    echo "bootstrap: missing: $list" >&2
    echo "bootstrap: run as root to install ${packages[*]}, or install them by hand" >&2
    exit 1
  fi
  sudo=(sudo)
fi
echo "bootstrap: installing ${packages[*]} (for $list)" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${packages[@]}"
