#include "publish/track.hpp"

#include "core/config.hpp"
#include "core/log.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "publish/now_playing.hpp"
#include "publish/publisher.hpp"
#include "publish/tracklist.hpp"

namespace cuewire {

std::string trackKey(std::string_view artist, std::string_view title) {
  return text::toLower(std::string(text::trimSpace(artist)) + "|||" + std::string(text::trimSpace(title)));
}

void onTrackDetected(std::string_view rawArtist, std::string_view rawTitle, std::string_view source) {
  const std::string artist(text::trimSpace(rawArtist));
  const std::string title(text::trimSpace(rawTitle));
  if (artist.empty() && title.empty()) {
    return;
  }
  const std::string key = trackKey(artist, title);
  std::uint64_t detection = 0;
  {
    // The comparison and the recording are one critical section: of two simultaneous
    // reports of the same new track, exactly one goes on.
    std::unique_lock lock(state.mu);
    if (key == state.lastTrackKey) {
      lock.unlock();
      logDebug("Track unchanged [" + std::string(source) + "]");
      return;
    }
    state.lastTrackKey = key;
    state.lastArtist = artist;
    state.lastTitle = title;
    detection = ++state.trackDetections;
  }
  printLine("");
  logTrack("NOW PLAYING  [source: " + std::string(source) + "]");
  logInfo("  Artist : " + artist);
  logInfo("  Title  : " + title);
  printLine("");

  const auto at = std::chrono::system_clock::now();
  nowPlaying().trackStarted(detection, artist, title, at); // the pages show it now
  publishTrack({artist, title, detection, at,
                cfg.Tracklist ? std::optional(broadcasts().trackAt(at)) : std::nullopt});
}

} // namespace cuewire
