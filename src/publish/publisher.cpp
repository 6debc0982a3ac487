#include "publish/publisher.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "core/config.hpp"
#include "core/log.hpp"
#include "core/state.hpp"
#include "platform/system.hpp"
#include "publish/cover.hpp"
#include "publish/library_cover.hpp"
#include "publish/limits.hpp"
#include "publish/now_playing.hpp"
#include "publish/now_playing_file.hpp"
#include "publish/overlay_client.hpp"
#include "publish/tracklist.hpp"

namespace cuewire {
namespace {

using Track = DetectedTrack;

// The tracklist's lines, in detection order; a failure is logged and the overlay is served
// all the same.
void listTracks(const std::vector<Track>& tracks) {
  const auto settings = cfg.get();
  if (!settings->Tracklist) {
    return;
  }
  const std::filesystem::path folder = tracklistFolder(*settings);
  for (const Track& t : tracks) {
    if (!t.broadcastStart) {
      continue;
    }
    if (auto written = appendToTracklist(folder, *t.broadcastStart, t.at, t.artist, t.title); !written) {
      logWarn("Tracklist not written: " + written.error());
    }
  }
}

// The now-playing file shows `track`, unless it shows that one or a newer one already
// (`lastFile` is the detection it shows).
void fileTrack(const Track& track, std::uint64_t& lastFile) {
  const auto settings = cfg.get();
  if (settings->NowPlayingFile.empty() || track.detection <= lastFile) {
    return;
  }
  lastFile = track.detection;
  const std::string_view format = nowPlayingFormat(*settings);
  if (auto written = writeNowPlayingFile(nowPlayingPath(*settings), format, track.artist, track.title); !written) {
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
      state.lastCoverUrl = url;
      state.lastCoverFrom.clear();
    }
  }
  nowPlaying().coverFound(detection, url);
  heardNow().coverFound(detection, url); // ignored until the track is heard: then it is copied
}

std::atomic<PublishClock> publishClock{nullptr};

std::chrono::steady_clock::time_point publishNow() {
  const PublishClock now = publishClock.load();
  return now != nullptr ? now() : std::chrono::steady_clock::now();
}

class Publisher {
public:
  void enqueue(Track track) {
    const auto delay = announceDelay(*cfg.get());
    if (!track.listOnly) {
      track.details = libraryDetails(track.artist, track.title);
      showOnPages(track); // the picture at once, as the detection's own step
    }
    bool hearNow = false;
    {
      std::lock_guard lock(mu_);
      const bool publish = !track.listOnly && track.detection > newestQueued_;
      if (publish) {
        newestQueued_ = track.detection;
        handToWorkerLocked(track); // with its tracklist line: one wake-up takes both
      }
      list(track);
      if (publish && delay.count() == 0) {
        hearNow = true;
      } else if (publish && startThreadLocked(timerRunning_, &Publisher::timerLoop)) {
        delayLocked(track, publishNow() + delay);
      } else if (publish) {
        hearNow = true; // no thread for the timer: late is better than never
      }
      startThreadLocked(workerRunning_, &Publisher::workerLoop);
      wake_.notify_all();
    }
    if (hearNow) {
      hear(track, delay);
    }
    runHereWithoutWorker();
  }

  void republishIfFailed() {
    std::lock_guard lock(mu_);
    if (!lastFailed_ || !lastPosted_ || waiting_ || busy_) {
      return; // nothing failed, or a newer track is on its way
    }
    waiting_ = lastPosted_;
    startThreadLocked(workerRunning_, &Publisher::workerLoop);
    wake_.notify_all();
  }

  bool waitIdle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return idle_.wait_for(lock, limit, [&] {
      return !waiting_ && unlisted_.empty() && !toFile_ && !busy_ && delayed_.empty() && announcing_ == 0;
    });
  }

  void clockMoved() {
    std::lock_guard lock(mu_);
    timerWake_.notify_all();
  }

private:
  struct Delayed {
    Track track;
    std::chrono::steady_clock::time_point due;
  };

  // Every track goes to the tracklist, in detection order (a report that lost the race to the
  // state by a hair may still arrive second). Only a file system that stalls for hours could
  // fill the queue; then the oldest lines are forgotten.
  void list(const Track& track) {
    if (!track.broadcastStart) {
      return;
    }
    if (unlisted_.size() == kMaxUnlisted) {
      unlisted_.erase(unlisted_.begin());
    }
    auto place = unlisted_.end();
    while (place != unlisted_.begin() && std::prev(place)->detection > track.detection) {
      --place;
    }
    unlisted_.insert(place, track);
  }

  void delayLocked(Track track, std::chrono::steady_clock::time_point due) {
    if (delayed_.size() == kMaxDelayedTracks) {
      logDebug("Announcements queue full: " + delayed_.back().track.artist + " \u2014 " + delayed_.back().track.title +
               " is skipped");
      delayed_.pop_back();
    }
    delayed_.push_back({std::move(track), due}); // detections only grow here: the queue stays in order
    timerWake_.notify_all();
  }

  static void showOnPages(const Track& track) {
    nowPlaying().trackStarted(track.detection, track.artist, track.title, track.at.wall, track.details);
  }

  // The now-playing file and the post, by the worker.
  void handToWorkerLocked(const Track& track) {
    toFile_ = track;
    waiting_ = track; // an older one still waiting is skipped
    startThreadLocked(workerRunning_, &Publisher::workerLoop);
    wake_.notify_all();
  }

  // The viewers' turn outside the picture (the chat, Discord), `delay` after the detection;
  // the cover the picture has by then comes along.
  static void hear(const Track& track, std::chrono::milliseconds delay) {
    heardNow().trackStarted(track.detection, track.artist, track.title,
                            track.at.wall + std::chrono::duration_cast<std::chrono::system_clock::duration>(delay),
                            track.details);
    const NowPlaying shown = nowPlaying().current();
    if (shown.detection == track.detection) {
      heardNow().coverFound(track.detection, shown.coverUrl);
    }
  }

  // Starts `loop` on a thread of its own unless `running`; false when no thread could be had.
  bool startThreadLocked(bool& running, void (Publisher::*loop)()) {
    if (!running) {
      try {
        std::thread([this, loop] { (this->*loop)(); }).detach();
        running = true;
      } catch (const std::system_error&) {
        // tried again with the next track
      }
    }
    return running;
  }

  // No worker could be had: its work is done here rather than lost.
  void runHereWithoutWorker() {
    {
      std::lock_guard lock(mu_);
      if (workerRunning_) {
        return;
      }
    }
    publishWaiting();
  }

  void workerLoop() {
    for (;;) {
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [&] { return waiting_.has_value() || !unlisted_.empty() || toFile_.has_value(); });
      }
      publishWaiting();
    }
  }

  void timerLoop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (delayed_.empty()) {
        timerWake_.wait(lock);
        continue;
      }
      const auto now = publishNow();
      if (delayed_.front().due > now) {
        timerWake_.wait_for(lock, delayed_.front().due - now); // a test's clock wakes it itself
        continue;
      }
      Delayed next = std::move(delayed_.front());
      delayed_.pop_front();
      ++announcing_;
      const auto delay = announceDelay(*cfg.get());
      lock.unlock();
      hear(next.track, delay);
      lock.lock();
      --announcing_;
      idle_.notify_all();
    }
  }

  void publishWaiting() {
    std::optional<Track> track;
    std::optional<Track> toFile;
    std::vector<Track> unlisted;
    {
      std::lock_guard lock(mu_);
      if (!waiting_ && unlisted_.empty() && !toFile_) {
        return;
      }
      track.swap(waiting_);
      toFile.swap(toFile_);
      unlisted.swap(unlisted_);
      busy_ = true;
    }
    listTracks(unlisted);
    if (track || !unlisted.empty()) {
      writeRecordingLists(); // the set's cue sheet and chapters, while one is recorded
    }
    if (toFile) {
      fileTrack(*toFile, lastFile_);
    }
    if (track) {
      publish(*track);
    }
    std::lock_guard lock(mu_);
    busy_ = false;
    idle_.notify_all();
  }

  void publish(const Track& track) {
    const std::uint64_t detection = track.detection;
    std::string cover;
    std::string from;
    // The DJ's own file first: no web search for a track whose file has its cover. A file
    // that does not answer in time is given up for the web search.
    if (auto own = libraryCover(track.artist, track.title, publishLimits.coverWait)) {
      logOK("[COVER] From the collection: " + own->from);
      cover = std::move(own->url);
      from = std::move(own->from);
    } else {
      cover = fetchCoverWithTimeout(track.artist, track.title, publishLimits.coverWait,
                                    [detection](const std::string& url) { coverArrivedLate(detection, url); });
    }
    {
      std::lock_guard lock(state.mu);
      if (state.trackDetections == detection) {
        state.lastCoverFound = !cover.empty();
        state.lastCoverUrl = cover;
        state.lastCoverFrom = from;
      }
    }
    nowPlaying().coverFound(detection, cover); // the pages show the cover next to the title
    heardNow().coverFound(detection, cover);   // and the chat, once it hears the track
    const bool sent =
        sendToOverlay(track.artist, track.title, cover, cfg->PostDetails ? track.details : collection::Details{});
    std::lock_guard lock(mu_);
    lastPosted_ = track;
    lastFailed_ = !sent;
  }

  // Lines for the tracklist waiting for the worker; see list().
  static constexpr std::size_t kMaxUnlisted = 1000;

  std::mutex mu_;
  std::condition_variable wake_;      // the worker's
  std::condition_variable timerWake_; // the timer's
  std::condition_variable idle_;
  std::optional<Track> waiting_;      // the next post
  std::optional<Track> toFile_;       // the next track for the now-playing file
  std::vector<Track> unlisted_;       // for the tracklist: every track, the skipped ones too
  std::deque<Delayed> delayed_;       // not heard yet, oldest first
  int announcing_ = 0;                // taken off delayed_, not yet heard
  std::uint64_t newestQueued_ = 0;    // the newest detection handed on for publishing
  std::uint64_t lastFile_ = 0;        // the detection the now-playing file shows; the worker's only
  bool busy_ = false;
  bool workerRunning_ = false;
  bool timerRunning_ = false;
  std::optional<Track> lastPosted_;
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

void setPublishClock(PublishClock now) { publishClock.store(now); }

void publishClockMoved() { publisher().clockMoved(); }

bool waitUntilPublished(std::chrono::milliseconds limit) { return publisher().waitIdle(limit); }

} // namespace cuewire
