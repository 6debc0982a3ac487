#include "publish/tracklist.hpp"

#include <cstdio>
#include <fstream>
#include <system_error>

#include "platform/system.hpp"

namespace cuewire {

void Broadcasts::sourceConnected(WallClock::time_point at) {
  std::lock_guard lock(mu_);
  if (sources_++ == 0) {
    start_ = at; // a new broadcast; one of admin updates before it ends here
  }
}

void Broadcasts::sourceDisconnected() {
  std::lock_guard lock(mu_);
  if (sources_ > 0 && --sources_ == 0) {
    start_.reset();
  }
}

WallClock::time_point Broadcasts::trackAt(WallClock::time_point at) {
  std::lock_guard lock(mu_);
  if (!start_ || (sources_ == 0 && at - lastTrack_ > kAdminBroadcastGap)) {
    start_ = at;
  }
  lastTrack_ = at;
  return *start_;
}

void Broadcasts::reset() {
  std::lock_guard lock(mu_);
  sources_ = 0;
  start_.reset();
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

std::expected<void, std::string> appendToTracklist(const std::filesystem::path& folder,
                                                   WallClock::time_point broadcastStart, WallClock::time_point at,
                                                   std::string_view artist, std::string_view title) {
  const std::filesystem::path file = folder / tracklistFileName(broadcastStart);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const std::string line =
      tracklistTime(std::chrono::duration_cast<std::chrono::seconds>(at - broadcastStart)) + " " +
      std::string(artist) + " - " + std::string(title) + "\n";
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
