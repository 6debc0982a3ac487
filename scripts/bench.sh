#!/usr/bin/env bash
# Builds and runs the benchmarks (never part of the tests): publish latency on loopback, Ogg
# reader throughput next to libogg, and the process under a 320 kbit/s source for 60 s.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
need_packages "${BUILD_PACKAGES[@]}" libogg-dev pkg-config
cmake --preset bench >/dev/null && cmake --build --preset bench
cmake --preset linux-release >/dev/null && cmake --build --preset linux-release
echo "== publish latency"; build/bench/bench/publish_latency 2000
echo "== Ogg throughput"; build/bench/bench/ogg_throughput
echo "== stream load (60 s)"; build/bench/bench/stream_load build/linux-release/cuewire "${CUEWIRE_LOAD_SECONDS:-60}"
