#!/usr/bin/env bash
# Builds Cuewire (Linux, release) and starts it, headless, with any arguments given
# (-d for debug logging). config.json is created beside the binary on first start:
# build/linux-release/config.json.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
need_packages "${BUILD_PACKAGES[@]}"
cmake --preset linux-release >/dev/null
cmake --build --preset linux-release
exec build/linux-release/cuewire "$@"
