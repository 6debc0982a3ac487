// Ogg reader throughput on a 100-track chained stream in memory, next to libogg's own
// framing (ogg_sync_pageout and ogg_stream_packetout) over the same bytes in the same run.
//
//   cmake --preset bench && cmake --build --preset bench && build/bench/bench/ogg_throughput
#include <ogg/ogg.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "core/log.hpp"
#include "stream/ogg_reader.hpp"
#include "support/ogg_builder.hpp"

using namespace cuewire;
using Clock = std::chrono::steady_clock;

namespace {

// Packets seen by libogg, so the work cannot be optimised away.
std::size_t liboggPackets(const std::string& stream) {
  ogg_sync_state sync;
  ogg_sync_init(&sync);
  std::map<int, ogg_stream_state> streams;
  std::size_t packets = 0;
  constexpr std::size_t kChunk = 64 * 1024;
  for (std::size_t pos = 0; pos < stream.size(); pos += kChunk) {
    const std::size_t n = std::min(kChunk, stream.size() - pos);
    char* buf = ogg_sync_buffer(&sync, static_cast<long>(n));
    std::memcpy(buf, stream.data() + pos, n);
    ogg_sync_wrote(&sync, static_cast<long>(n));
    ogg_page page;
    while (ogg_sync_pageout(&sync, &page) == 1) {
      const int serial = ogg_page_serialno(&page);
      auto it = streams.find(serial);
      if (it == streams.end()) {
        it = streams.emplace(serial, ogg_stream_state{}).first;
        ogg_stream_init(&it->second, serial);
      }
      ogg_stream_pagein(&it->second, &page);
      ogg_packet packet;
      while (ogg_stream_packetout(&it->second, &packet) == 1) {
        ++packets;
      }
      if (ogg_page_eos(&page)) {
        ogg_stream_clear(&it->second);
        streams.erase(it);
      }
    }
  }
  for (auto& [serial, s] : streams) {
    ogg_stream_clear(&s);
  }
  ogg_sync_clear(&sync);
  return packets;
}

template <typename F>
double bestSeconds(int rounds, F&& f) {
  double best = 1e9;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

} // namespace

int main() {
  setLogSink([](std::string_view) {});
  std::string stream;
  for (std::uint32_t track = 0; track < 100; ++track) {
    // About 30 s of 320 kbit/s audio per track, in pages of about 4 KiB.
    stream += test::chainedTrack(track + 1, {"ARTIST=Artist " + std::to_string(track), "TITLE=Title"}, 300, 4000);
  }
  const double mb = static_cast<double>(stream.size()) / (1024.0 * 1024.0);

  std::size_t reported = 0;
  // The in-memory sources are made before the clock runs: copying the stream is not reading it.
  std::vector<io::MemoryReader> sources;
  for (int i = 0; i < 5; ++i) {
    sources.emplace_back(stream);
  }
  int round = 0;
  const double ours = bestSeconds(5, [&] {
    readOggStream(sources[static_cast<std::size_t>(round++)],
                  [&](std::string_view, std::string_view, std::string_view) { ++reported; });
  });
  std::size_t packets = 0;
  const double libogg = bestSeconds(5, [&] { packets = liboggPackets(stream); });

  std::printf("stream: %.1f MiB, 100 tracks, %zu packets (libogg), %zu tracks reported (5 runs)\n", mb, packets,
              reported);
  std::printf("readOggStream       %8.1f MiB/s\n", mb / ours);
  std::printf("libogg framing      %8.1f MiB/s\n", mb / libogg);
  std::printf("ratio               %8.2f x\n", libogg / ours);
  return 0;
}
