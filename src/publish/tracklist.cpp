#include "publish/tracklist.hpp"

#include <cstdio>
#include <fstream>
#include <system_error>

#include "core/text.hpp"
#include "platform/system.hpp"

namespace cuewire {

void Broadcasts::sourceConnected(Moment at) {
  std::lock_guard lock(mu_);
  if (sources_++ == 0) {
    start_ = at; // a new broadcast; one of admin updates before it ends here
    hasTrack_ = false;
  }
}

void Broadcasts::sourceDisconnected() {
  std::lock_guard lock(mu_);
  if (sources_ > 0 && --sources_ == 0) {
    start_.reset();
  }
}

Moment Broadcasts::trackAt(Moment at) {
  std::lock_guard lock(mu_);
  if (!start_ || (sources_ == 0 && at.mono - lastTrack_ > kAdminBroadcastGap)) {
    start_ = at;
  }
  hasTrack_ = true;
  lastTrack_ = at.mono;
  return *start_;
}

std::optional<Moment> Broadcasts::repeatedTrackAt(Moment at) {
  std::lock_guard lock(mu_);
  if (!start_ || sources_ == 0 || hasTrack_) {
    return std::nullopt;
  }
  hasTrack_ = true;
  lastTrack_ = at.mono;
  return start_;
}

void Broadcasts::reset() {
  std::lock_guard lock(mu_);
  sources_ = 0;
  start_.reset();
  hasTrack_ = false;
  lastTrack_ = {};
}

Broadcasts& broadcasts() {
  static Broadcasts b;
  return b;
}

std::string tracklistTime(std::chrono::seconds fromStart) {
  const long long total = fromStart.count() < 0 ? 0 : fromStart.count();
  char buf[32];
  if (total >= 3600) {
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%02lld:%02lld", total / 60, total % 60);
  }
  return buf;
}

std::string tracklistFileName(WallClock::time_point broadcastStart) {
  const std::tm t = platform::localCalendarTime(broadcastStart);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d_%H-%M-%S.txt", &t);
  return buf;
}

std::string tracklistLine(Moment broadcastStart, Moment at, std::string_view artist, std::string_view title) {
  return tracklistTime(std::chrono::duration_cast<std::chrono::seconds>(at.mono - broadcastStart.mono)) + " " +
         text::controlsToSpaces(artist) + " - " + text::controlsToSpaces(title) + "\n";
}

std::expected<void, std::string> appendToTracklist(const std::filesystem::path& folder, Moment broadcastStart,
                                                   Moment at, std::string_view artist, std::string_view title) {
  const std::filesystem::path file = folder / tracklistFileName(broadcastStart.wall);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const std::string line = tracklistLine(broadcastStart, at, artist, title);
  std::ofstream out(file, std::ios::binary | std::ios::app);
  if (out) {
    out << line;
    out.close();
  }
  if (!out) {
    return std::unexpected(platform::pathText(file) + ": " +
                           (ec ? ec.message() : std::generic_category().message(errno)));
  }
  return {};
}

} // namespace cuewire
