#include "publish/publisher.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <tuple>
#include <thread>

#include "core/state.hpp"
#include "publish/cover.hpp"
#include "publish/limits.hpp"
#include "publish/now_playing.hpp"
#include "publish/overlay_client.hpp"

namespace cuewire {
namespace {

struct Track {
  std::string artist;
  std::string title;
  std::uint64_t detection = 0;
};

class Publisher {
public:
  void enqueue(Track track) {
    {
      std::lock_guard lock(mu_);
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
      current = {state.lastArtist, state.lastTitle, state.trackDetections};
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
    {
      std::lock_guard lock(mu_);
      if (!waiting_) {
        return;
      }
      track = std::move(*waiting_);
      waiting_.reset();
      busy_ = true;
    }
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

void publishTrack(std::string artist, std::string title, std::uint64_t detection) {
  publisher().enqueue({std::move(artist), std::move(title), detection});
}

void republishIfFailed() { publisher().republishIfFailed(); }

bool waitUntilPublished(std::chrono::milliseconds limit) { return publisher().waitIdle(limit); }

} // namespace cuewire
