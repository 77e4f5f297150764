#!/usr/bin/env bash
# Installs every Debian package Quorvane needs and builds the tree.
# Idempotent; runs as root on a fresh Debian 12. Usage: scripts/setup.sh [--no-build]
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

packages=(
  build-essential cmake ninja-build pkg-config clang-format
  libgtest-dev libgmock-dev googletest
  libsqlite3-dev sqlite3
  qt6-base-dev qt6-base-dev-tools libgl-dev
  libtsk-dev sleuthkit
  ntfs-3g libfuse3-dev fuse3
  libpam0g-dev libpam-wrapper pamtester
  attr libattr1-dev
  qemu-utils python3-libvhdi libvhdi-utils
  xorriso genisoimage wimtools libwim-dev
  util-linux
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "setup: these packages are missing and installing them needs root: ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [[ "${1:-}" != "--no-build" ]]; then
  cmake --preset default -S "$here" >/dev/null
  cmake --build --preset default -j "$(nproc)"
fi
