// The tracklist of each broadcast: a file per broadcast, one line per track with its time
// from the start ("MM:SS Artist - Title", "H:MM:SS" past an hour), ready to paste as chapters
// under a video or into a mix upload.
//
// A broadcast runs from a source's connect to the last source's disconnect. Tracks that come
// while no source streams (admin updates) make a broadcast of their own, which ends when 30
// minutes pass without a new track.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace cuewire {

using WallClock = std::chrono::system_clock;

inline constexpr std::chrono::minutes kAdminBroadcastGap{30};

class Broadcasts {
public:
  void sourceConnected(WallClock::time_point at);
  void sourceDisconnected();
  // The start of the broadcast a track detected at `at` belongs to (starting one when none runs).
  WallClock::time_point trackAt(WallClock::time_point at);
  void reset(); // for tests

private:
  std::mutex mu_;
  int sources_ = 0;
  std::optional<WallClock::time_point> start_;
  WallClock::time_point lastTrack_{};
};

Broadcasts& broadcasts();

// "03:27", "59:59", "1:00:00": the time of a track from its broadcast's start.
std::string tracklistTime(std::chrono::seconds fromStart);
// "2026-12-16_21-07-45.txt": the file of a broadcast, by its local start time.
std::string tracklistFileName(WallClock::time_point broadcastStart);
// Appends the track's line to its broadcast's file in `folder` (created when missing);
// the error names the file and the system's reason.
std::expected<void, std::string> appendToTracklist(const std::filesystem::path& folder,
                                                   WallClock::time_point broadcastStart, WallClock::time_point at,
                                                   std::string_view artist, std::string_view title);

} // namespace cuewire
