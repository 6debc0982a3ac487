#include "publish/tracklist.hpp"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>

#include "core/text.hpp"
#include "platform/system.hpp"

namespace cuewire {

void Broadcasts::beginLocked(Moment at) {
  start_ = at;
  hasTrack_ = false;
  listStart_ = at;
  list_.clear();
}

void Broadcasts::listLocked(Moment at, std::string_view artist, std::string_view title, std::uint64_t detection) {
  if (list_.size() == kMaxListedTracks) {
    list_.erase(list_.begin());
  }
  const auto since = std::chrono::duration_cast<std::chrono::seconds>(at.mono - start_->mono);
  auto place = list_.end();
  while (detection != 0 && place != list_.begin() && std::prev(place)->detection > detection) {
    --place;
  }
  list_.insert(place, {since < std::chrono::seconds::zero() ? std::chrono::seconds::zero() : since, std::string(artist),
                       std::string(title), detection});
}

void Broadcasts::sourceConnected(Moment at) {
  std::lock_guard lock(mu_);
  if (sources_++ == 0) {
    beginLocked(at); // a new broadcast; one of admin updates before it ends here
  }
}

void Broadcasts::sourceDisconnected() {
  std::lock_guard lock(mu_);
  if (sources_ > 0 && --sources_ == 0) {
    start_.reset(); // its list stays until the next one begins
  }
}

Moment Broadcasts::trackAt(Moment at, std::string_view artist, std::string_view title, std::uint64_t detection) {
  std::lock_guard lock(mu_);
  if (!start_ || (sources_ == 0 && at.mono - lastTrack_ > kAdminBroadcastGap)) {
    beginLocked(at);
  }
  hasTrack_ = true;
  lastTrack_ = at.mono;
  listLocked(at, artist, title, detection);
  return *start_;
}

std::optional<Moment> Broadcasts::repeatedTrackAt(Moment at, std::string_view artist, std::string_view title,
                                                  std::uint64_t detection) {
  std::lock_guard lock(mu_);
  if (!start_ || sources_ == 0 || hasTrack_) {
    return std::nullopt;
  }
  hasTrack_ = true;
  lastTrack_ = at.mono;
  listLocked(at, artist, title, detection);
  return start_;
}

BroadcastList Broadcasts::list() const {
  std::lock_guard lock(mu_);
  BroadcastList l;
  if (listStart_) {
    l.startedAt = listStart_->wall;
  }
  l.tracks = list_;
  return l;
}

void Broadcasts::reset() {
  std::lock_guard lock(mu_);
  sources_ = 0;
  start_.reset();
  hasTrack_ = false;
  lastTrack_ = {};
  listStart_.reset();
  list_.clear();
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

namespace {

std::string lineAt(std::chrono::seconds fromStart, std::string_view artist, std::string_view title) {
  return tracklistTime(fromStart) + " " + text::controlsToSpaces(artist) + " - " + text::controlsToSpaces(title) + "\n";
}

} // namespace

std::string tracklistLine(Moment broadcastStart, Moment at, std::string_view artist, std::string_view title) {
  return lineAt(std::chrono::duration_cast<std::chrono::seconds>(at.mono - broadcastStart.mono), artist, title);
}

std::string tracklistText(const BroadcastList& list) {
  std::string out;
  for (const ListedTrack& t : list.tracks) {
    out += lineAt(t.at, t.artist, t.title);
  }
  return out;
}

std::string listJsonStart(const BroadcastList& list) {
  std::string out = "{\"startedAt\":";
  if (list.startedAt) {
    // Appended piece by piece: GCC 12 warns falsely of an overlap (-Wrestrict) in
    // "\"" + text + "\"" here.
    out += '"';
    out += platform::utcText(*list.startedAt);
    out += '"';
  } else {
    out += "null";
  }
  return out;
}

std::string tracklistJson(const BroadcastList& list) {
  using text::JsonEscape;
  std::string out = listJsonStart(list);
  out += ",\"tracks\":[";
  for (std::size_t i = 0; i < list.tracks.size(); ++i) {
    const ListedTrack& t = list.tracks[i];
    out += i == 0 ? "{\"at\":" : ",{\"at\":";
    out += std::to_string(t.at.count());
    out += ",\"artist\":" + text::jsonQuote(t.artist, JsonEscape::htmlSafe);
    out += ",\"title\":" + text::jsonQuote(t.title, JsonEscape::htmlSafe) + "}";
  }
  out += "]}";
  return out;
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
