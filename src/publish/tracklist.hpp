// The tracklist of each broadcast: a file per broadcast, one line per track with its time
// from the start ("MM:SS Artist - Title", "H:MM:SS" past an hour), ready to paste as chapters
// under a video or into a mix upload.
//
// A broadcast runs from a source's connect to the last source's disconnect. Tracks that come
// while no source streams (admin updates) make a broadcast of their own, which ends when 30
// minutes pass without a new track.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cuewire {

using WallClock = std::chrono::system_clock;
using MonoClock = std::chrono::steady_clock;

// A moment on both clocks: the wall clock names a broadcast's file; the monotonic one measures
// times within it, which a clock set during the set (by NTP, by hand) must not change.
struct Moment {
  WallClock::time_point wall{};
  MonoClock::time_point mono{};
  static Moment now() { return {WallClock::now(), MonoClock::now()}; }
  bool operator==(const Moment&) const = default;
};

inline constexpr std::chrono::minutes kAdminBroadcastGap{30};
// Tracks of a broadcast kept in memory for GET /tracklist: a 12-hour set at a track a minute
// is 720; past this the oldest go (each line is at most about 2 KiB).
inline constexpr std::size_t kMaxListedTracks = 2000;

struct ListedTrack {
  std::chrono::seconds at{}; // from the broadcast's start
  std::string artist;
  std::string title;
  std::uint64_t detection = 0; // the order of detection
};

// The running broadcast's tracks, or the last one's when none runs.
struct BroadcastList {
  std::optional<WallClock::time_point> startedAt; // nothing: no broadcast yet
  std::vector<ListedTrack> tracks;
};

class Broadcasts {
public:
  void sourceConnected(Moment at);
  void sourceDisconnected();
  // The start of the broadcast a new track detected at `at` belongs to (starting one when
  // none runs); the track joins that broadcast's list, in the order of `detection` (two reports
  // at nearly the same moment may arrive here the other way round; 0 lists it last).
  Moment trackAt(Moment at, std::string_view artist, std::string_view title, std::uint64_t detection = 0);
  // For a report of the track that is playing already: the start of a broadcast that has no
  // track yet (a source that just connected: a reconnect, a test run before the show), whose
  // first line it then is; nothing otherwise.
  std::optional<Moment> repeatedTrackAt(Moment at, std::string_view artist, std::string_view title,
                                        std::uint64_t detection = 0);
  BroadcastList list() const;
  void reset(); // for tests

private:
  void beginLocked(Moment at);
  void listLocked(Moment at, std::string_view artist, std::string_view title, std::uint64_t detection);

  mutable std::mutex mu_;
  int sources_ = 0;
  std::optional<Moment> start_;
  bool hasTrack_ = false;
  MonoClock::time_point lastTrack_{};
  std::optional<Moment> listStart_; // of the broadcast the list belongs to
  std::vector<ListedTrack> list_;
};

Broadcasts& broadcasts();

// "03:27", "59:59", "1:00:00": the time of a track from its broadcast's start.
std::string tracklistTime(std::chrono::seconds fromStart);
// The list as the tracklist file has it: a tracklistLine for each track.
std::string tracklistText(const BroadcastList& list);
// {"startedAt":"2026-12-16T21:07:45Z"|null,"tracks":[{"at":SECONDS,"artist":…,"title":…}]}
std::string tracklistJson(const BroadcastList& list);
// The beginning of both lists' JSON: {"startedAt":"2026-12-16T21:07:45Z" (or null before a broadcast).
std::string listJsonStart(const BroadcastList& list);
// "2026-12-16_21-07-45.txt": the file of a broadcast, by its local start time.
std::string tracklistFileName(WallClock::time_point broadcastStart);
// "03:27 Artist - Title\n": control characters in artist and title become blanks, so a
// title can never add a line of its own.
std::string tracklistLine(Moment broadcastStart, Moment at, std::string_view artist, std::string_view title);
// Appends the track's line to its broadcast's file in `folder` (created when missing);
// the error names the file and the system's reason.
std::expected<void, std::string> appendToTracklist(const std::filesystem::path& folder, Moment broadcastStart,
                                                   Moment at, std::string_view artist, std::string_view title);

} // namespace cuewire
