// The relays: while a source streams, each target of the `relays` setting gets its bytes as a
// source client of its own. The source's thread only cuts its bytes into whole units and copies
// them into each target's bounded queue; every target writes from a thread of its own, so a
// dead, refusing, slow or stopped server never slows the source.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/relay_target.hpp"
#include "relay/recording.hpp"
#include "relay/source_client.hpp"
#include "relay/stream_cut.hpp"

namespace cuewire::relay {

// A target's queue holds the stream's last seconds, never more than the byte limit; past
// either its oldest whole units are dropped.
inline constexpr std::chrono::seconds kRelayBacklog{5};
inline constexpr std::size_t kRelayQueueBytes = 2 * 1024 * 1024;
// A connection and its answer by this; an admin update by this too.
inline constexpr std::chrono::seconds kRelayConnectLimit{5};
// A server that takes no byte for this long is taken as lost (Icecast's own source timeout).
inline constexpr std::chrono::seconds kRelayStallLimit{10};
// Reconnects wait from the first to the longest, doubling.
inline constexpr std::chrono::milliseconds kRelayFirstRetry{1000};
inline constexpr std::chrono::milliseconds kRelayLongestRetry{30000};

enum class TargetPhase {
  waiting,    // no source streams
  connecting,
  streaming,
  retrying,   // lost or not reached: tried again after a pause
  refused,    // the server refused the credentials: not tried again until the settings change
  looped,     // the connection reached Cuewire itself: not tried again
};
std::string_view phaseName(TargetPhase phase);

struct TargetStatus {
  std::string name;
  std::string url;
  TargetPhase phase = TargetPhase::waiting;
  std::string problem;         // why it is retrying, refused or looped
  std::uint64_t bytesSent = 0; // in this run of the program
  std::uint64_t bytesDropped = 0;
};

// The timing a test shrinks; the defaults are the constants above.
struct RelayTiming {
  std::chrono::milliseconds backlog = kRelayBacklog;
  std::size_t queueBytes = kRelayQueueBytes;
  std::chrono::milliseconds connectLimit = kRelayConnectLimit;
  std::chrono::milliseconds stallLimit = kRelayStallLimit;
  std::chrono::milliseconds firstRetry = kRelayFirstRetry;
  std::chrono::milliseconds longestRetry = kRelayLongestRetry;
};

class Target;

class Relays {
public:
  Relays();
  ~Relays();
  Relays(const Relays&) = delete;
  Relays& operator=(const Relays&) = delete;

  // The targets to relay to, and Cuewire's own port and mount (a connection that reaches them is
  // a loop). A target that stays as it was keeps its connection; one that changed starts anew
  // (a refused one is tried again); one no longer named is stopped. Checked targets only.
  void configure(const std::vector<RelayTarget>& targets, std::int64_t ownPort, std::string ownMount);
  void setTiming(RelayTiming timing); // before configure; for tests

  // One source's stream, from its connect to its end. Only the newest source's bytes are
  // passed on: a second source that connects takes the targets over (they connect anew).
  class Feed {
  public:
    Feed(Feed&&) = delete;
    ~Feed();
    // The source's bytes as they were read (ICY blocks included: they are taken out here).
    void bytes(std::string_view data);
    // A track change that the stream itself does not carry to a listener (ICY, an admin
    // update): each target gets it as an admin metadata update.
    void track(std::string_view artist, std::string_view title);
    // The set's recording takes the same whole units; nullptr ends it.
    void record(std::unique_ptr<Recording> recording) { recording_ = std::move(recording); }
    const Recording* recording() const { return recording_.get(); }

  private:
    friend class Relays;
    Feed(Relays& hub, std::uint64_t id, SourceInfo info);
    Relays& hub_;
    std::uint64_t id_;
    SourceInfo info_;
    StreamCut cut_;
    std::string units_;
    std::uint64_t headerVersion_ = 0;
    std::size_t headerSize_ = 0;
    std::unique_ptr<Recording> recording_;
  };
  std::unique_ptr<Feed> sourceStarted(SourceInfo info);
  // A track from an admin update: passed on while a source streams whose stream carries no titles.
  void track(std::string_view artist, std::string_view title);

  std::vector<TargetStatus> status() const;
  bool any() const;
  // Ends every target's thread (the program's end, a test's).
  void stopAll();

private:
  void deliver(std::uint64_t id, std::string_view units, const std::string* headers);
  void ended(std::uint64_t id);
  void trackFrom(std::uint64_t id, const std::string& song);

  mutable std::mutex mu_;
  RelayTiming timing_;
  std::int64_t ownPort_ = 0;
  std::string ownMount_;
  std::vector<std::shared_ptr<Target>> targets_;
  std::uint64_t nextSource_ = 0;
  std::uint64_t liveSource_ = 0;  // 0: none
  std::shared_ptr<const SourceInfo> liveInfo_;
  std::shared_ptr<const std::string> liveHeaders_;
  std::string liveSong_;          // for a stream without titles of its own
};

Relays& relays();

} // namespace cuewire::relay
