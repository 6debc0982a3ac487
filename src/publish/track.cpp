#include "publish/track.hpp"

#include "core/config.hpp"
#include "core/log.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "publish/publisher.hpp"
#include "publish/tracklist.hpp"

namespace cuewire {

std::string trackKey(std::string_view artist, std::string_view title) {
  return text::toLower(std::string(text::trimSpace(artist)) + "|||" + std::string(text::trimSpace(title)));
}

void onTrackDetected(std::string_view rawArtist, std::string_view rawTitle, std::string_view source) {
  // Capped before anything else sees them: one endless title must not outgrow a page's event.
  const std::string artist(text::truncateUtf8(text::trimSpace(rawArtist), kMaxTrackTextBytes));
  const std::string title(text::truncateUtf8(text::trimSpace(rawTitle), kMaxTrackTextBytes));
  if (artist.empty() && title.empty()) {
    return;
  }
  const std::string key = trackKey(artist, title);
  const Moment at = Moment::now();
  std::uint64_t detection = 0;
  {
    // The comparison and the recording are one critical section: of two simultaneous
    // reports of the same new track, exactly one goes on, and the detection numbers (by
    // which everything downstream keeps order) follow the order the state took them in.
    std::unique_lock lock(state.mu);
    if (key == state.lastTrackKey) {
      const std::uint64_t playing = state.trackDetections;
      lock.unlock();
      logDebug("Track unchanged [" + std::string(source) + "]");
      // A source that reconnects (a Wi-Fi drop, a test before the show) begins a broadcast
      // with the track still playing: that broadcast's list begins with it.
      if (auto start = broadcasts().repeatedTrackAt(at, artist, title, playing); start && cfg->Tracklist) {
        recordTrack({.artist = artist, .title = title, .at = at, .broadcastStart = start, .listOnly = true});
      }
      return;
    }
    state.lastTrackKey = key;
    state.lastArtist = artist;
    state.lastTitle = title;
    state.lastCoverUrl.clear(); // until the new track's cover is found
    state.lastCoverFrom.clear();
    detection = ++state.trackDetections;
  }
  // Listed whether or not files are kept, in detection order.
  const Moment broadcastStart = broadcasts().trackAt(at, artist, title, detection);
  printLine("");
  logTrack("NOW PLAYING  [source: " + std::string(source) + "]");
  logInfo("  Artist : " + artist);
  logInfo("  Title  : " + title);
  printLine("");

  publishTrack({artist, title, detection, at,
                cfg->Tracklist ? std::optional(broadcastStart) : std::nullopt});
}

} // namespace cuewire
