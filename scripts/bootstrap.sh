#!/usr/bin/env bash
# Installs, with apt-get, what the builds need, and only what is missing.
#   scripts/bootstrap.sh            packages for the host and firmware builds and the tests
#   scripts/bootstrap.sh flash      also the flashing tools (openocd, stm32flash)
set -euo pipefail

packages=(
  cmake make g++ pkg-config python3
  gcc-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib
  libgtest-dev libunicorn-dev gnuplot-nox
  clang-14 libclang-rt-14-dev
)
if [[ "${1:-}" == flash ]]; then
  packages+=(openocd stm32flash)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "bootstrap: installing ${missing[*]}" >&2
sudo=()
if [[ $(id -u) -ne 0 ]]; then
  if ! command -v sudo >/dev/null; then
    echo "bootstrap: missing packages (${missing[*]}); run as root or install them" >&2
    exit 1
  fi
  sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
