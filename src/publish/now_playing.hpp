// What is playing now, for the read-only routes of the built-in overlay (the page's event
// stream and /nowplaying.json), and what viewers hear of it, for the chat. A track is shown the
// moment it is detected (heard after the on-air delay), without a cover; its cover follows when
// the lookup ends, as a second change.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "collection/index.hpp"

namespace cuewire {

struct NowPlaying {
  std::string artist;
  std::string title;
  std::string coverUrl;                              // "" until a cover was found
  std::chrono::system_clock::time_point startedAt{}; // the zero time: nothing played yet
  std::uint64_t serial = 0;                          // grows with every change
  std::uint64_t detection = 0;                       // which detection this track is (0: none yet)
  collection::Details details;                       // what the DJ's collection knows of it
};

// {"artist":…,"title":…,"coverUrl":…}, and the details the collection knows ("album",
// "label", "genre", "year", "bpm", "key"): one event of the page's stream.
std::string eventJson(const NowPlaying& np);
// Its members without the braces, for a JSON object with more of them.
std::string eventMembers(const NowPlaying& np);
// The same with "startedAt" (UTC, ISO 8601, or null before the first track).
std::string nowPlayingJson(const NowPlaying& np);
// The test card's event: "event: test" with the card and how long it shows.
inline constexpr std::string_view kTestCardEvent =
    "event: test\ndata: {\"artist\":\"Moonfold\",\"title\":\"Test Signal\",\"coverUrl\":\"\",\"seconds\":6}\n\n";

// The tracks shown last that a hub keeps, with their covers and details (for the history).
inline constexpr std::size_t kRecentTracks = 50;

class NowPlayingHub {
public:
  using Listener = std::function<void()>;

  NowPlaying current() const;
  // The last kRecentTracks tracks as shown, each with the cover it got; oldest first.
  std::vector<NowPlaying> recent() const;
  // A new track, detected as number `detection` (detections are numbered in the order the
  // live state took them, so two at once land in that order here too).
  void trackStarted(std::uint64_t detection, std::string artist, std::string title,
                    std::chrono::system_clock::time_point at, collection::Details details = {});
  // The cover of the track of `detection`; ignored once another track has started.
  void coverFound(std::uint64_t detection, std::string coverUrl);

  // A test card on every page for a while; what plays, /nowplaying.json and the files stay.
  void showTestCard();
  // How many test cards were asked for so far.
  std::uint64_t testCards() const;

  // `listener` runs after every change, on the thread that made it: it must return at once
  // (the front door's posts a task to its loop). Once stopListening returns, it never runs again.
  int listen(Listener listener);
  void stopListening(int id);
  // Back to nothing played, for tests.
  void reset();

private:
  void notify();

  mutable std::mutex mu_;
  NowPlaying now_;
  std::deque<NowPlaying> recent_; // now_ the last of them
  std::uint64_t testCards_ = 0;
  std::mutex listenersMu_;
  std::vector<std::pair<int, Listener>> listeners_;
  int nextListener_ = 0;
};

// What the stream's picture shows, with Traktor: the pages, /nowplaying.*, the now-playing file
// and the overlay post follow each detection at once (the platform delays picture and sound
// alike).
NowPlayingHub& nowPlaying();
// What reaches viewers outside the picture, the chat and Discord: each track announceDelay
// after its detection, when the stream's listeners hear it.
NowPlayingHub& heardNow();

} // namespace cuewire
