/*
 * Passes one live source's stream on to a set of relay targets, each with its own thread,
 * connection and queue, so a slow server delays neither the source nor the other targets. A Feed
 * cuts incoming bytes into whole units, hands them to its recording if it has one, then to the
 * hub, which pushes them to the targets. The hub gives each source an id and ignores calls whose
 * id is no longer live. Locks go from the hub's mutex to a target's, never back, and connecting
 * and writing run with neither held.
 */
#include "relay/relays.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <thread>

#include "core/log.hpp"
#include "core/text.hpp"

namespace cuewire::relay {

using Clock = net::Clock;

namespace {

// The title an admin update carries: "Artist - Title", or the title alone.
std::string songText(std::string_view artist, std::string_view title) {
  return artist.empty() ? std::string(title) : std::string(artist) + " - " + std::string(title);
}

} // namespace

std::string_view phaseName(TargetPhase phase) {
  switch (phase) {
  case TargetPhase::waiting:
    return "waiting";
  case TargetPhase::connecting:
    return "connecting";
  case TargetPhase::streaming:
    return "streaming";
  case TargetPhase::retrying:
    return "retrying";
  case TargetPhase::refused:
    return "refused";
  case TargetPhase::looped:
    return "looped";
  }
  return "";
}

// One target: its queue, its connection and the thread that writes to it.
class Target {
public:
  Target(RelayTarget config, RelayUrl url, RelayTiming timing, OwnMount own)
      : config_(std::move(config)), url_(std::move(url)), timing_(timing), own_(std::move(own)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Target() {
    stop();
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;

  const RelayTarget& config() const { return config_; }

  // Only asks for the end; the destructor joins. stop_ serves the waits under mu_, stopping_
  // serves write, which looks at it without the lock.
  void stop() {
    std::lock_guard lock(mu_);
    stop_ = true;
    stopping_ = true;
    cv_.notify_all();
  }

  // Drops the units an earlier source left, and the new id makes the thread's waits return. The
  // headers may still be null here and come later through setHeaders.
  void sourceBegan(std::uint64_t id, std::shared_ptr<const SourceInfo> info, std::shared_ptr<const std::string> headers,
                   std::string song) {
    std::lock_guard lock(mu_);
    source_ = id;
    info_ = std::move(info);
    headers_ = std::move(headers);
    song_ = std::move(song);
    songDue_ = !song_.empty();
    queue_.clear();
    queued_ = 0;
    cv_.notify_all();
  }

  // The queue stays, so a streaming connection can send what is left before it closes. Another id
  // is ignored: the end of a replaced source must not stop its successor.
  void sourceEnded(std::uint64_t id) {
    std::lock_guard lock(mu_);
    if (source_ == id) {
      source_ = 0;
      cv_.notify_all();
    }
  }

  // Wakes nobody, since headers are used only when a connection begins.
  void setHeaders(std::shared_ptr<const std::string> headers) {
    std::lock_guard lock(mu_);
    headers_ = std::move(headers);
  }

  void setSong(const std::string& song) {
    std::lock_guard lock(mu_);
    song_ = song;
    songDue_ = true;
    cv_.notify_all();
  }

  void push(std::string_view units) {
    bool say = false;
    {
      std::lock_guard lock(mu_);
      if (source_ == 0) {
        return;
      }
      const auto now = Clock::now();
      queue_.push_back({std::string(units), now});
      queued_ += units.size();
      // Drops from the front by size or age, yet keeps the newest chunk even if it alone is over
      // the limit. With queueBytes at 100, a chunk of 60 followed by one of 50 makes 110, so the
      // 60 goes and 50 remain. Age is checked only here, when new units arrive.
      while (queue_.size() > 1 && (queued_ > timing_.queueBytes || now - queue_.front().at > timing_.backlog)) {
        queued_ -= queue_.front().bytes.size();
        dropped_ += queue_.front().bytes.size();
        queue_.pop_front();
        // Said once while it streams; a target that is not connected drops by design.
        if (phase_ == TargetPhase::streaming && !dropSaid_) {
          dropSaid_ = true;
          lastDropSaid_ = now;
          say = true;
        }
      }
      cv_.notify_one();
    }
    if (say) {
      logWarn("Relay " + text::quote(config_.name) + " falls behind: the oldest of its stream is dropped (it keeps " +
              std::to_string(timing_.backlog.count() / 1000) + " s)");
    }
  }

  TargetStatus status() const {
    std::lock_guard lock(mu_);
    return {config_.name, config_.url, phase_, problem_, sent_, dropped_};
  }

private:
  struct Chunk {
    std::string bytes;
    Clock::time_point at;
  };

  // Writes every byte, or says why not: an error, a server that took nothing for the stall
  // limit, a stop. Never waits longer than a quarter second without looking at the stop.
  bool write(SourceLink& conn, std::string_view bytes, std::string& why) {
    auto progress = Clock::now();
    while (!bytes.empty()) {
      const auto now = Clock::now();
      // The deadline never passes the stall limit. With a limit of 10 s and nothing taken for 9.9
      // s, this waits 0.1 s, not 0.25.
      const auto n = conn.writeSome(bytes, std::min(now + std::chrono::milliseconds(250), progress + timing_.stallLimit));
      if (n) {
        // Any accepted part begins the stall time anew, so a slow server is kept as long as it
        // takes something.
        bytes.remove_prefix(*n);
        progress = Clock::now();
        std::lock_guard lock(mu_);
        sent_ += *n;
        continue;
      }
      if (n.error().kind != io::ErrorKind::timeout) {
        why = n.error().message;
        return false;
      }
      if (stopping_) {
        why = "stopped";
        return false;
      }
      if (Clock::now() - progress >= timing_.stallLimit) {
        why = "the server took nothing for " +
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timing_.stallLimit).count()) + " s";
        return false;
      }
    }
    return true;
  }

  // Runs without the lock, for up to the connect limit, while units gather in the queue. A failure
  // is only logged: the audio connection stays up.
  void sendSong(const std::string& song) {
    if (auto sent = sendAdminUpdate(url_, config_, song, Clock::now() + timing_.connectLimit); !sent) {
      logWarn("Relay " + text::quote(config_.name) + ": the title did not reach the server: " + sent.error());
    } else {
      logDebug("Relay " + text::quote(config_.name) + ": title sent: " + song);
    }
  }

  // A pause before the next attempt, cut short by a stop or by the source's end or change; the
  // next one is twice as long.
  void pause(std::unique_lock<std::mutex>& lock, std::uint64_t source, std::chrono::milliseconds& backoff) {
    // With a first pause of 1 s and a longest of 5 s, the waits are 1, 2, 4, 5, 5. The lock is
    // released while waiting and held again on return.
    cv_.wait_for(lock, backoff, [&] { return stop_ || source_ != source; });
    backoff = std::min(backoff * 2, timing_.longestRetry);
  }

  // The thread's whole life: wait for a source, connect, stream until it ends, fails or changes,
  // then begin again. The lock is dropped around network calls and logging, so stop_ and source_
  // are checked again afterwards.
  void run() {
    std::unique_lock lock(mu_);
    std::chrono::milliseconds backoff = timing_.firstRetry;
    SourceMethod method = SourceMethod::put;
    std::string said; // the last failure logged, so a server that stays away is not named every time
    while (!stop_) {
      // Refused and looped last for this object's life: only a stop ends the wait below, even when
      // a new source connects. To try again, configure must replace the Target.
      if (source_ == 0 || phase_ == TargetPhase::refused || phase_ == TargetPhase::looped) {
        if (source_ == 0 && phase_ != TargetPhase::refused && phase_ != TargetPhase::looped) {
          phase_ = TargetPhase::waiting;
          problem_.clear();
          backoff = timing_.firstRetry;
        }
        const bool blocked = phase_ == TargetPhase::refused || phase_ == TargetPhase::looped;
        cv_.wait(lock, [&] { return stop_ || (!blocked && source_ != 0); });
        continue;
      }
      // Copied because sourceBegan may replace the members while the lock is off; comparing
      // source_ with this id later shows whether it did.
      const std::uint64_t source = source_;
      const std::shared_ptr<const SourceInfo> info = info_;
      phase_ = TargetPhase::connecting;
      lock.unlock();
      auto conn = openSource(method, url_, config_, *info, own_, Clock::now() + timing_.connectLimit);
      if (!conn && conn.error().kind == Answer::methodRefused && method == SourceMethod::put) {
        method = SourceMethod::source; // an older server: its own verb, from now on
        conn = openSource(method, url_, config_, *info, own_, Clock::now() + timing_.connectLimit);
      }
      lock.lock();
      if (stop_) {
        break;
      }
      if (!conn) {
        const Answer& a = conn.error();
        problem_ = a.text;
        if (a.kind == Answer::badCredentials) {
          phase_ = TargetPhase::refused;
          lock.unlock();
          logWarn("Relay " + text::quote(config_.name) + ": " + url_.hostPort() + " refused the user or password (" +
                  a.text + ") \u2014 not tried again until the settings change");
          lock.lock();
          continue;
        }
        if (a.kind == Answer::loop) {
          phase_ = TargetPhase::looped;
          lock.unlock();
          logWarn("Relay " + text::quote(config_.name) + " reaches Cuewire itself (" + url_.hostPort() + url_.mount +
                  "): the stream would loop back \u2014 not started");
          lock.lock();
          continue;
        }
        phase_ = TargetPhase::retrying;
        // The same failure text is not logged twice in a row; a successful connection clears it,
        // so a later outage is named again.
        if (a.text != said) {
          said = a.text;
          lock.unlock();
          logWarn("Relay " + text::quote(config_.name) + ": " + url_.hostPort() + " not reached: " + a.text +
                  " \u2014 trying again");
          lock.lock();
        }
        pause(lock, source, backoff);
        continue;
      }
      if (source_ != source) {
        continue; // the source ended or changed while this one connected
      }
      // A connection begins at a unit's start: the bitstream's header pages, then what comes.
      queue_.clear();
      queued_ = 0;
      // Taken under the same lock that emptied the queue, so units pushed from here on follow
      // these headers. The shared pointer keeps the text alive and unchanged while it is written
      // without the lock.
      const std::shared_ptr<const std::string> headers = headers_;
      const bool titles = info->format != StreamFormat::ogg;
      // A new connection is told the current title even if an earlier one already got it.
      songDue_ = titles && !song_.empty();
      phase_ = TargetPhase::streaming;
      problem_.clear();
      said.clear();
      backoff = timing_.firstRetry; // a loss after this begins the pauses anew
      lock.unlock();
      logOK("Relay " + text::quote(config_.name) + " streaming to " + url_.hostPort() + url_.mount);
      std::string why;
      bool ok = headers == nullptr || write(*conn, *headers, why);
      lock.lock();
      while (ok && !stop_) {
        cv_.wait(lock, [&] { return stop_ || !queue_.empty() || songDue_ || source_ != source; });
        if (stop_) {
          break;
        }
        // Audio goes before titles and before the check for the source's end: a title waits until
        // the queue is empty, and of several that come meanwhile only the last is sent.
        if (!queue_.empty()) {
          Chunk chunk = std::move(queue_.front());
          queue_.pop_front();
          queued_ -= chunk.bytes.size();
          lock.unlock();
          ok = write(*conn, chunk.bytes, why);
          lock.lock();
          // Caught up: a new fall behind is said again, but not within a minute of the last.
          if (queue_.empty() && Clock::now() - lastDropSaid_ > std::chrono::minutes(1)) {
            dropSaid_ = false;
          }
          continue;
        }
        if (songDue_) {
          songDue_ = false;
          const std::string song = song_;
          lock.unlock();
          if (titles) {
            sendSong(song);
          }
          lock.lock();
          continue;
        }
        break; // the source ended (all it sent is out) or another took over
      }
      if (stop_) {
        break;
      }
      // With the source gone or replaced, a failed write is neither logged nor followed by a
      // pause.
      if (!ok && source_ == source) {
        phase_ = TargetPhase::retrying;
        problem_ = why;
        said = why;
        lock.unlock();
        logWarn("Relay " + text::quote(config_.name) + " lost: " + why + " \u2014 trying again");
        conn->close();
        lock.lock();
        pause(lock, source, backoff);
      }
    }
    phase_ = TargetPhase::waiting;
  }

  const RelayTarget config_;
  const RelayUrl url_;
  const RelayTiming timing_;
  const OwnMount own_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::atomic<bool> stopping_{false}; // stop_, for the writer between its waits
  std::uint64_t source_ = 0;
  std::shared_ptr<const SourceInfo> info_;
  std::shared_ptr<const std::string> headers_;
  std::deque<Chunk> queue_;
  std::size_t queued_ = 0;
  std::string song_;
  bool songDue_ = false;
  TargetPhase phase_ = TargetPhase::waiting;
  std::string problem_;
  std::uint64_t sent_ = 0;
  std::uint64_t dropped_ = 0;
  bool dropSaid_ = false;
  Clock::time_point lastDropSaid_{};
  std::thread thread_; // last: it starts once everything above is made
};

Relays::Relays() = default;
Relays::~Relays() { stopAll(); }

// Reaches only targets made later: each Target keeps the timing it was built with.
void Relays::setTiming(RelayTiming timing) {
  std::lock_guard lock(mu_);
  timing_ = timing;
}

// Running targets with equal settings are reused, so their connections go on undisturbed. The rest
// are stopped after the lock is released, so the joins do not hold up deliver.
void Relays::configure(const std::vector<RelayTarget>& targets, std::int64_t ownPort, std::string ownMount) {
  std::vector<std::shared_ptr<Target>> gone;
  {
    std::lock_guard lock(mu_);
    const bool ownChanged = ownPort != ownPort_ || ownMount != ownMount_;
    ownPort_ = ownPort;
    ownMount_ = std::move(ownMount);
    std::vector<std::shared_ptr<Target>> next;
    for (const RelayTarget& t : targets) {
      const auto url = parseRelayUrl(t.url);
      if (!url) {
        continue; // checked before: never started
      }
      auto same = std::find_if(targets_.begin(), targets_.end(),
                               [&](const std::shared_ptr<Target>& have) { return have && have->config() == t; });
      // A moved-out slot is null and skipped by the search, so two equal entries never share a
      // Target: with one running, the first keeps it and the second gets a new one. A changed own
      // port or mount replaces them all, since own_ is fixed at construction.
      if (same != targets_.end() && !ownChanged) {
        next.push_back(std::move(*same));
        continue;
      }
      auto target = std::make_shared<Target>(t, *url, timing_, OwnMount{ownPort_, ownMount_});
      // A target added while a source streams joins it here; deliver waits for this lock, so the
      // units that come next reach the new target too.
      if (liveSource_ != 0) {
        target->sourceBegan(liveSource_, liveInfo_, liveHeaders_, liveSong_);
      }
      next.push_back(std::move(target));
    }
    for (auto& old : targets_) {
      if (old) {
        gone.push_back(std::move(old));
      }
    }
    targets_ = std::move(next);
  }
  // All are told to stop before the first join, so their waits overlap instead of adding up.
  for (auto& t : gone) {
    t->stop();
  }
  // Joined here, outside the lock: a target stops within its connect limit at the most.
  gone.clear();
}

// The newest source takes over at once, even while an older Feed exists; that Feed's units, titles
// and end no longer match liveSource_ and are ignored.
std::unique_ptr<Relays::Feed> Relays::sourceStarted(SourceInfo info) {
  std::lock_guard lock(mu_);
  const std::uint64_t id = ++nextSource_;
  liveSource_ = id;
  liveInfo_ = std::make_shared<const SourceInfo>(info);
  liveHeaders_ = nullptr;
  liveSong_.clear();
  for (const auto& t : targets_) {
    t->sourceBegan(id, liveInfo_, nullptr, "");
  }
  return std::unique_ptr<Feed>(new Feed(*this, id, std::move(info)));
}

Relays::Feed::Feed(Relays& hub, std::uint64_t id, SourceInfo info)
    : hub_(hub), id_(id), info_(std::move(info)), cut_(info_.format, info_.icyMetaInt) {}

Relays::Feed::~Feed() {
  // Closed before the hub hears of the end; this can take the 5 seconds that the recording's
  // destructor waits for its writer.
  recording_.reset();
  hub_.ended(id_);
}

void Relays::Feed::bytes(std::string_view data) {
  units_.clear();
  cut_.feed(data, units_);
  if (recording_) {
    recording_->write(units_);
  }
  // The size is compared too, so headers that grow under an unchanged version also reach the hub.
  const bool headersChanged = cut_.headerVersion() != headerVersion_ || cut_.headers().size() != headerSize_;
  if (units_.empty() && !headersChanged) {
    return;
  }
  headerVersion_ = cut_.headerVersion();
  headerSize_ = cut_.headers().size();
  hub_.deliver(id_, units_, headersChanged ? &cut_.headers() : nullptr);
}

void Relays::Feed::track(std::string_view artist, std::string_view title) {
  hub_.trackFrom(id_, songText(artist, title));
}

void Relays::deliver(std::uint64_t id, std::string_view units, const std::string* headers) {
  std::lock_guard lock(mu_);
  if (id != liveSource_) {
    return;
  }
  if (headers != nullptr) {
    // A new string each time, because targets may still be writing the old one. It is set before
    // the units are pushed, so a target that begins between the two already has the newer headers.
    liveHeaders_ = std::make_shared<const std::string>(*headers);
    for (const auto& t : targets_) {
      t->setHeaders(liveHeaders_);
    }
  }
  if (!units.empty()) {
    for (const auto& t : targets_) {
      t->push(units);
    }
  }
}

void Relays::ended(std::uint64_t id) {
  std::lock_guard lock(mu_);
  if (id != liveSource_) {
    return;
  }
  liveSource_ = 0;
  for (const auto& t : targets_) {
    t->sourceEnded(id);
  }
}

void Relays::trackFrom(std::uint64_t id, const std::string& song) {
  std::lock_guard lock(mu_);
  if (id != liveSource_ || liveInfo_ == nullptr || liveInfo_->format == StreamFormat::ogg) {
    return; // an Ogg stream carries its titles itself
  }
  liveSong_ = song;
  for (const auto& t : targets_) {
    t->setSong(song);
  }
}

void Relays::track(std::string_view artist, std::string_view title) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    id = liveSource_;
  }
  // trackFrom locks the same non-recursive mutex, so it is called after the block above has
  // released it. If the source changes in between, the id no longer matches and the title is
  // dropped.
  if (id != 0) {
    trackFrom(id, songText(artist, title));
  }
}

std::vector<TargetStatus> Relays::status() const {
  std::lock_guard lock(mu_);
  std::vector<TargetStatus> out;
  for (const auto& t : targets_) {
    out.push_back(t->status());
  }
  return out;
}

bool Relays::any() const {
  std::lock_guard lock(mu_);
  return !targets_.empty();
}

void Relays::stopAll() {
  std::vector<std::shared_ptr<Target>> all;
  {
    std::lock_guard lock(mu_);
    // Moved out so that the joins, run by all.clear() below, happen without the hub's lock.
    all = std::move(targets_);
    targets_.clear();
  }
  for (auto& t : all) {
    t->stop();
  }
  all.clear();
}

Relays& relays() {
  // Made on first use and destroyed at program exit, where the destructor stops and joins the
  // targets' threads.
  static Relays hub;
  return hub;
}

} // namespace cuewire::relay
