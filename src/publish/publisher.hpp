// The publisher: one thread writes each new track to the now-playing file and the tracklist,
// gives it its cover and posts it to the overlay, in the order tracks were detected, so
// reading a source or answering an admin update never waits for a file, a search or a post.
// When tracks come faster than they can be published, the ones still waiting are skipped for
// the newest (the overlay shows what is playing now); the tracklist still gets every one.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace cuewire {

struct DetectedTrack {
  std::string artist;
  std::string title;
  std::uint64_t detection = 0; // the live state's number for it
  std::chrono::system_clock::time_point at{};
  // The start of its broadcast, when a tracklist is kept.
  std::optional<std::chrono::system_clock::time_point> broadcastStart;
};

// Queues a track that was just announced; returns at once.
void publishTrack(DetectedTrack track);

// The overlay is back: posts the current track again when its last post failed, unless a
// newer one is already waiting.
void republishIfFailed();

// True once nothing waits or is under way; false when `limit` passed first. For tests and
// benchmarks.
bool waitUntilPublished(std::chrono::milliseconds limit);

} // namespace cuewire
