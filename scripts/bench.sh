#!/usr/bin/env bash
# Builds and runs the benchmarks (never part of the tests): publish latency on loopback, Ogg
# reader throughput next to libogg, the process under a 320 kbit/s source for 60 s, the
# front door under a flood of idle and slow connections, and a source against an overlay and
# searches that hang, the CPU a source's bytes cost (blast), and the DJ's collection (reading
# 100 000 entries, a look-up, a cover from a file), and 1 000 peers that ask for a 5 MB cover
# and never read it (cover flood), and what each overlay design costs Chromium (OBS's browser
# source) idle and over 20 changes, and what relaying costs (Cuewire without relays and with two,
# and Icecast 2.4.4 relayed by a second Icecast: CPU per GB). With CUEWIRE_BENCH_WINE=1 flood and stall
# also run against the Windows .exe under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
need_packages "${BUILD_PACKAGES[@]}" libogg-dev pkg-config util-linux imagemagick ffmpeg chromium chromium-driver python3-selenium \
  icecast2 vorbis-tools
cmake --preset bench >/dev/null && cmake --build --preset bench
cmake --preset linux-release >/dev/null && cmake --build --preset linux-release
echo "== publish latency"; build/bench/bench/publish_latency 2000
echo "== Ogg throughput"; build/bench/bench/ogg_throughput
echo "== stream load (60 s)"; build/bench/bench/stream_load build/linux-release/cuewire "${CUEWIRE_LOAD_SECONDS:-60}"
echo "== flood"; build/bench/bench/flood build/linux-release/cuewire "${CUEWIRE_FLOOD_SECONDS:-30}"
echo "== stall"; build/bench/bench/stall build/linux-release/cuewire
echo "== collection"; build/bench/bench/collection build/linux-release/cuewire
echo "== cover flood"; build/bench/bench/cover_flood build/linux-release/cuewire "${CUEWIRE_BENCH_BASELINE:-}"
# CUEWIRE_BENCH_BASELINE=path/to/an/older/cuewire runs the same blast against it, interleaved.
echo "== blast (a source as fast as loopback carries it)"
build/bench/bench/blast build/linux-release/cuewire "${CUEWIRE_BENCH_BASELINE:-}" "${CUEWIRE_BLAST_MB:-1024}" 16384
echo "== blast with a track change every 256 KiB"
build/bench/bench/blast build/linux-release/cuewire "${CUEWIRE_BENCH_BASELINE:-}" 128 256
echo "== overlay designs in Chromium at 1920 x 1080 (CPU, ${CUEWIRE_OVERLAY_SECONDS:-60} s quiet, then 20 changes)"
/usr/bin/python3 bench/overlay_cpu.py build/linux-release/cuewire "${CUEWIRE_OVERLAY_SECONDS:-60}"
echo "== relays: CPU per GB of the source's stream (${CUEWIRE_RELAY_MB:-1024} MB at 40 MB/s)"
/usr/bin/python3 bench/relay_cpu.py build/linux-release/cuewire "${CUEWIRE_RELAY_MB:-1024}" 40
if [ "${CUEWIRE_BENCH_WINE:-0}" = 1 ]; then
  need_packages g++-mingw-w64-x86-64-posix wine wine64 dpkg-dev libutfcpp-dev
  cmake --preset windows >/dev/null && cmake --build --preset windows --target cuewire
  export WINEPREFIX="$PWD/build/wineprefix" WINEDEBUG=-all
  scripts/wine-session start
  trap 'scripts/wine-session stop' EXIT
  echo "== flood (Wine)"; build/bench/bench/flood build/windows/cuewire.exe "${CUEWIRE_FLOOD_SECONDS:-30}"
  echo "== stall (Wine)"; build/bench/bench/stall build/windows/cuewire.exe
fi
