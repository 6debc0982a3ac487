#include "publish/publisher.hpp"

#include <condition_variable>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <optional>
#include <system_error>
#include <tuple>
#include <thread>
#include <vector>

#include "core/config.hpp"
#include "core/log.hpp"
#include "core/state.hpp"
#include "platform/system.hpp"
#include "publish/cover.hpp"
#include "publish/limits.hpp"
#include "publish/now_playing.hpp"
#include "publish/now_playing_file.hpp"
#include "publish/overlay_client.hpp"
#include "publish/tracklist.hpp"

namespace cuewire {
namespace {

using Track = DetectedTrack;

// Tracks detected but not yet written to the files. Only a file system that stalls for
// hours could fill it; then the oldest are forgotten.
constexpr std::size_t kMaxUnrecorded = 1000;

// The tracklist and the now-playing file, in detection order; a failure is logged and the
// overlay is served all the same. `lastFile` is the detection the now-playing file shows.
void recordTracks(const std::vector<Track>& tracks, std::uint64_t& lastFile) {
  if (tracks.empty()) {
    return;
  }
  if (cfg.Tracklist) {
    const std::filesystem::path folder = tracklistFolder(cfg);
    for (const Track& t : tracks) {
      if (!t.broadcastStart) {
        continue;
      }
      if (auto written = appendToTracklist(folder, *t.broadcastStart, t.at, t.artist, t.title); !written) {
        logWarn("Tracklist not written: " + written.error());
      }
    }
  }
  if (cfg.NowPlayingFile.empty()) {
    return;
  }
  const Track* newest = nullptr;
  for (const Track& t : tracks) {
    if (!t.listOnly && t.detection > lastFile) {
      newest = &t; // in detection order: the last one that counts
    }
  }
  if (newest == nullptr) {
    return; // only what the file shows already, or older
  }
  lastFile = newest->detection;
  const std::string_view format = nowPlayingFormat(cfg);
  if (auto written = writeNowPlayingFile(nowPlayingPath(cfg), format, newest->artist, newest->title); !written) {
    logWarn("Now-playing file not written: " + written.error());
  }
}

// A cover that arrives after the wait still reaches the pages (not the overlay post, which
// went out without it), as long as its track is the one playing.
void coverArrivedLate(std::uint64_t detection, const std::string& url) {
  {
    std::lock_guard lock(state.mu);
    if (state.trackDetections == detection) {
      state.lastCoverFound = true;
    }
  }
  nowPlaying().coverFound(detection, url);
}

class Publisher {
public:
  void enqueue(Track track) {
    {
      std::lock_guard lock(mu_);
      const bool publish = !track.listOnly && track.detection > newestQueued_;
      if (publish) {
        newestQueued_ = track.detection;
      }
      remember(track);
      if (publish) {
        enqueueLocked(std::move(track)); // an older one still waiting is skipped
      } else {
        startThreadLocked();
        wake_.notify_all(); // the files alone
      }
      if (threadRunning_) {
        return;
      }
    }
    // No thread could be had: publish here rather than lose the track.
    publishWaiting();
  }

  void republishIfFailed() {
    std::lock_guard lock(mu_);
    if (!lastFailed_ || waiting_ || busy_) {
      return;
    }
    Track current;
    {
      std::lock_guard stateLock(state.mu);
      current = {state.lastArtist, state.lastTitle, state.trackDetections, {}, std::nullopt};
    }
    if (std::tie(current.artist, current.title) == std::tie(lastKey_.first, lastKey_.second)) {
      enqueueLocked(std::move(current));
    }
  }

  bool waitIdle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return idle_.wait_for(lock, limit, [&] { return !waiting_ && unrecorded_.empty() && !busy_; });
  }

private:
  // Every track goes to the files, in detection order (a report that lost the race to the
  // state by a hair may still arrive second).
  void remember(const Track& track) {
    if (unrecorded_.size() == kMaxUnrecorded) {
      unrecorded_.erase(unrecorded_.begin());
    }
    auto place = unrecorded_.end();
    while (place != unrecorded_.begin() && std::prev(place)->detection > track.detection) {
      --place;
    }
    unrecorded_.insert(place, track);
  }

  void enqueueLocked(Track track) {
    waiting_ = std::move(track);
    startThreadLocked();
    wake_.notify_all();
  }

  void startThreadLocked() {
    if (threadRunning_) {
      return;
    }
    try {
      std::thread([this] { loop(); }).detach();
      threadRunning_ = true;
    } catch (const std::system_error&) {
      // tried again with the next track
    }
  }

  void loop() {
    for (;;) {
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [&] { return waiting_.has_value() || !unrecorded_.empty(); });
      }
      publishWaiting();
    }
  }

  void publishWaiting() {
    std::optional<Track> track;
    std::vector<Track> unrecorded;
    {
      std::lock_guard lock(mu_);
      if (!waiting_ && unrecorded_.empty()) {
        return;
      }
      track.swap(waiting_);
      unrecorded.swap(unrecorded_);
      busy_ = true;
    }
    recordTracks(unrecorded, lastFile_);
    if (track) {
      publish(*track);
    }
    std::lock_guard lock(mu_);
    busy_ = false;
    idle_.notify_all();
  }

  void publish(Track& track) {
    const std::uint64_t detection = track.detection;
    const std::string cover =
        fetchCoverWithTimeout(track.artist, track.title, publishLimits.coverWait,
                              [detection](const std::string& url) { coverArrivedLate(detection, url); });
    {
      std::lock_guard lock(state.mu);
      state.lastCoverFound = !cover.empty();
    }
    nowPlaying().coverFound(track.detection, cover); // the pages show the cover next to the title
    const bool sent = sendToOverlay(track.artist, track.title, cover);
    std::lock_guard lock(mu_);
    lastKey_ = {std::move(track.artist), std::move(track.title)};
    lastFailed_ = !sent;
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::optional<Track> waiting_;
  std::vector<Track> unrecorded_; // for the files: every track, the skipped ones too
  std::uint64_t newestQueued_ = 0; // the newest detection handed on for publishing
  std::uint64_t lastFile_ = 0;     // the detection the now-playing file shows; the publisher's thread only
  bool busy_ = false;
  bool threadRunning_ = false;
  std::pair<std::string, std::string> lastKey_; // the track of the last post
  bool lastFailed_ = false;
};

Publisher& publisher() {
  static Publisher* p = new Publisher; // never destroyed: its thread runs until the process ends
  return *p;
}

} // namespace

void publishTrack(DetectedTrack track) { publisher().enqueue(std::move(track)); }

void recordTrack(DetectedTrack track) {
  track.listOnly = true;
  publisher().enqueue(std::move(track));
}

void republishIfFailed() { publisher().republishIfFailed(); }

bool waitUntilPublished(std::chrono::milliseconds limit) { return publisher().waitIdle(limit); }

} // namespace cuewire
