// The publisher: one thread writes each new track to the now-playing file and the tracklist,
// gives it its cover and posts it to the overlay, in the order tracks were detected, so
// reading a source or answering an admin update never waits for a file, a search or a post.
// When tracks come faster than they can be published, the ones still waiting are skipped for
// the newest (the overlay shows what is playing now); the tracklist still gets every one.
//
// What the stream's picture shows (the pages, /nowplaying.json and .txt, the now-playing file,
// the overlay post) follows each detection at once: the platform delays picture and sound
// alike. What reaches viewers outside the picture (heardNow: the chat's answers and
// announcements, Discord) follows it by announceDelay, when the stream's listeners hear the
// change; the tracklist keeps detection times. The delay is kept by a second thread, a timer
// over a bounded queue of the tracks not yet heard.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "collection/index.hpp"
#include "publish/tracklist.hpp"

namespace cuewire {

struct DetectedTrack {
  std::string artist;
  std::string title;
  std::uint64_t detection = 0; // the live state's number for it: the order of detection
  Moment at{};
  // The start of its broadcast, when a tracklist is kept.
  std::optional<Moment> broadcastStart;
  bool listOnly = false; // for the tracklist alone (the track was playing already)
  collection::Details details{}; // the DJ's collection's, looked up when it is published
};

// Queues a track that was just announced; returns at once. A track detected before the one
// published last (two paths reporting at the same moment) goes to the files in its place but
// is never published after the newer one.
void publishTrack(DetectedTrack track);
// Queues a line of the tracklist alone; returns at once.
void recordTrack(DetectedTrack track);

// The overlay is back: posts the current track again when its last post failed, unless a
// newer one is already waiting.
void republishIfFailed();

// True once nothing waits or is under way, delayed tracks included; false when `limit`
// passed first. For tests and benchmarks.
bool waitUntilPublished(std::chrono::milliseconds limit);

// Tracks announced late, at most: past this, a newcomer takes the place of the newest one
// still waiting (the earlier ones keep their time, and the last word is the newest track).
inline constexpr std::size_t kMaxDelayedTracks = 1000;

// The clock the delay is measured on: the steady clock, or a test's (nullptr: back to the
// steady clock). A test that moves its clock calls publishClockMoved to wake the timer.
using PublishClock = std::chrono::steady_clock::time_point (*)();
void setPublishClock(PublishClock now);
void publishClockMoved();

} // namespace cuewire
