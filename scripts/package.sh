#!/usr/bin/env bash
# Builds the Debian package of Cuewire for this machine in one step, installing what the build
# needs with apt-get when missing, and prints the package's path on its last line:
#   scripts/package.sh            ->  build/linux-release/cuewire_VERSION_ARCH.deb
# Install it with: sudo apt install ./build/linux-release/cuewire_VERSION_ARCH.deb
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
need_packages "${BUILD_PACKAGES[@]}" dpkg-dev
cmake --preset linux-release >/dev/null
cmake --build --preset linux-release --target package >&2
version=$(sed -n 's/^project(cuewire VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
deb="build/linux-release/cuewire_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || { echo "package.sh: $deb was not made" >&2; exit 1; }
echo "$(pwd)/$deb"
