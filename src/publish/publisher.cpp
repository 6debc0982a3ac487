#include "publish/publisher.hpp"

#include <condition_variable>
#include <filesystem>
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

// The now-playing file and the tracklist, in detection order; a failure is logged and the
// overlay is served all the same.
void recordTracks(const std::vector<Track>& tracks) {
  if (tracks.empty()) {
    return;
  }
  if (cfg.Tracklist) {
    const std::filesystem::path folder = cfgPath().parent_path() / "tracklists";
    for (const Track& t : tracks) {
      if (!t.broadcastStart) {
        continue;
      }
      if (auto written = appendToTracklist(folder, *t.broadcastStart, t.at, t.artist, t.title); !written) {
        logWarn("Tracklist not written: " + written.error());
      }
    }
  }
  if (!cfg.NowPlayingFile.empty()) {
    const Track& now = tracks.back();
    const std::string_view format = cfg.NowPlayingFormat.empty() ? kDefaultNowPlayingFormat : cfg.NowPlayingFormat;
    if (auto written = writeNowPlayingFile(platform::pathFromText(cfg.NowPlayingFile), format, now.artist, now.title);
        !written) {
      logWarn("Now-playing file not written: " + written.error());
    }
  }
}

class Publisher {
public:
  void enqueue(Track track) {
    {
      std::lock_guard lock(mu_);
      if (unrecorded_.size() == kMaxUnrecorded) {
        unrecorded_.erase(unrecorded_.begin());
      }
      unrecorded_.push_back(track);
      enqueueLocked(std::move(track)); // an older one still waiting is skipped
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
    return idle_.wait_for(lock, limit, [&] { return !waiting_ && !busy_; });
  }

private:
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
        wake_.wait(lock, [&] { return waiting_.has_value(); });
      }
      publishWaiting();
    }
  }

  void publishWaiting() {
    Track track;
    std::vector<Track> unrecorded;
    {
      std::lock_guard lock(mu_);
      if (!waiting_) {
        return;
      }
      track = std::move(*waiting_);
      waiting_.reset();
      unrecorded.swap(unrecorded_);
      busy_ = true;
    }
    recordTracks(unrecorded);
    const std::string cover = fetchCoverWithTimeout(track.artist, track.title, publishLimits.coverWait);
    {
      std::lock_guard lock(state.mu);
      state.lastCoverFound = !cover.empty();
    }
    nowPlaying().coverFound(track.detection, cover); // the pages show the cover next to the title
    const bool sent = sendToOverlay(track.artist, track.title, cover);
    std::lock_guard lock(mu_);
    lastKey_ = {std::move(track.artist), std::move(track.title)};
    lastFailed_ = !sent;
    busy_ = false;
    idle_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::optional<Track> waiting_;
  std::vector<Track> unrecorded_; // for the files: every track, the skipped ones too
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

void republishIfFailed() { publisher().republishIfFailed(); }

bool waitUntilPublished(std::chrono::milliseconds limit) { return publisher().waitIdle(limit); }

} // namespace cuewire
