// The live state shared by every thread, under its one mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace cuewire {

struct State {
  // Guards every field below. Held only to copy values in or out: no input or output, no
  // sleep and no other lock while it is held.
  std::mutex mu;
  // A source connection has been answered and is streaming: sourcesStreaming > 0.
  bool traktorConnected = false;
  int sourcesStreaming = 0;
  std::string lastTrackKey;
  std::uint64_t trackDetections = 0; // new tracks so far: numbers each detection
  std::string lastArtist;
  std::string lastTitle;
  bool apiReachable = false;
  bool lastCoverFound = false;
  std::string lastCoverUrl;  // of the last track, "" while it has none
  std::string lastCoverFrom; // the file it came from, or "" for the web search
  std::chrono::system_clock::time_point lastSentAt{}; // the zero time: never
};

extern State state;

} // namespace cuewire
