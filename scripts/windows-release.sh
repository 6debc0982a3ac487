#!/usr/bin/env bash
# Builds the Windows release and packs it for download:
#   build/windows/cuewire-VERSION-windows-x64.zip  (cuewire.exe and LIESMICH.txt, German and English)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
need_packages "${BUILD_PACKAGES[@]}" g++-mingw-w64-x86-64-posix python3 dpkg-dev libutfcpp-dev
cmake --preset windows >/dev/null
cmake --build --preset windows --target cuewire
version=$(sed -n 's/^project(cuewire VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
zip="build/windows/cuewire-$version-windows-x64.zip"
python3 - "$zip" "$version" <<'PY'
import sys, zipfile
target, version = sys.argv[1], sys.argv[2]
readme = open("packaging/windows/LIESMICH.txt", encoding="utf-8").read().replace("@VERSION@", version)
with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as z:
    z.write("build/windows/cuewire.exe", "cuewire.exe")
    # Notepad's line ends, and UTF-8 with a byte order mark, which every Notepad reads as UTF-8
    # (an older one took text without it for the ANSI code page and garbled the umlauts).
    z.writestr("LIESMICH.txt", ("\ufeff" + readme.replace("\n", "\r\n")).encode("utf-8"))
PY
echo "$zip"
