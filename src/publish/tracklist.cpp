/*
 * Keeps the running broadcast's start and its list of tracks in memory, and turns that list into
 * text, JSON, chapters and cue sheets. Source connections and track reports move the broadcast
 * state under one mutex, and readers get a copy. A second mutex guards which recording is running
 * and which was last, and it is released before the list is read or files are written. Times
 * within a list are whole seconds from a start on the monotonic clock, while wall time names files
 * and tells broadcasts apart. A recording's files are rebuilt from the whole list at each write;
 * the tracklist file only grows.
 */
#include "publish/tracklist.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>

#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/system.hpp"

namespace cuewire {

// Needs mu_ held. The start is kept twice: start_ is cleared when the broadcast ends, while
// listStart_ stays with the list so that a finished broadcast can still be shown with its time.
void Broadcasts::beginLocked(Moment at) {
  start_ = at;
  hasTrack_ = false;
  listStart_ = at;
  list_.clear();
}

// Needs mu_ held and start_ set, since it is dereferenced here. A full list loses its front entry
// first, so its length stays within kMaxListedTracks.
void Broadcasts::listLocked(Moment at, std::string_view artist, std::string_view title, std::uint64_t detection) {
  if (list_.size() == kMaxListedTracks) {
    list_.erase(list_.begin());
  }
  const auto since = std::chrono::duration_cast<std::chrono::seconds>(at.mono - start_->mono);
  // Walks back from the end past higher detection numbers, so a late report lands in its place: 7
  // arriving after 8 goes before it. A detection of 0 has no order and is appended.
  auto place = list_.end();
  while (detection != 0 && place != list_.begin() && std::prev(place)->detection > detection) {
    --place;
  }
  // A moment taken before the broadcast's start is listed at 0 rather than at a negative time.
  list_.insert(place, {since < std::chrono::seconds::zero() ? std::chrono::seconds::zero() : since, std::string(artist),
                       std::string(title), detection});
}

// Connections are counted, so a second source joining while one is connected continues the same
// broadcast and keeps its list.
void Broadcasts::sourceConnected(Moment at) {
  std::lock_guard lock(mu_);
  if (sources_++ == 0) {
    beginLocked(at); // a new broadcast; one of admin updates before it ends here
  }
}

void Broadcasts::sourceDisconnected() {
  std::lock_guard lock(mu_);
  // The check for a positive count comes first, so a disconnect without a matching connect cannot
  // take the count below zero.
  if (sources_ > 0 && --sources_ == 0) {
    start_.reset(); // its list stays until the next one begins
  }
}

Moment Broadcasts::trackAt(Moment at, std::string_view artist, std::string_view title, std::uint64_t detection) {
  std::lock_guard lock(mu_);
  // With no source connected, silence is the only sign that a broadcast is over: a gap longer than
  // kAdminBroadcastGap since the last track starts a new one. While a source is connected, no gap
  // does.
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
  // Only the first track of a source's broadcast can be taken from a repeat. Once hasTrack_ is
  // set, further repeats return nothing, so the same track is not listed again.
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

std::optional<Moment> Broadcasts::running() const {
  std::lock_guard lock(mu_);
  return start_;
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

namespace {

// "H:MM:SS" past an hour, else minutes and seconds, the minutes with two digits when `padded`.
std::string clockText(std::chrono::seconds at, bool padded) {
  // Negative times count as 0. For example, 3725 gives "1:02:05", and 65 gives "01:05" padded or
  // "1:05" not.
  const long long total = at.count() < 0 ? 0 : at.count();
  char buf[32];
  if (total >= 3600) {
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
  } else {
    std::snprintf(buf, sizeof buf, padded ? "%02lld:%02lld" : "%lld:%02lld", total / 60, total % 60);
  }
  return buf;
}

} // namespace

std::string tracklistTime(std::chrono::seconds fromStart) { return clockText(fromStart, true); }

// Local time to the second, with hyphens in place of colons so that it can be used as a file name.
// cueAudioName compares a recording's stem with this text, so the two formats must stay alike.
std::string setFileStem(WallClock::time_point start) {
  const std::tm t = platform::localCalendarTime(start);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d_%H-%M-%S", &t);
  return buf;
}

std::string tracklistFileName(WallClock::time_point broadcastStart) { return setFileStem(broadcastStart) + ".txt"; }

namespace {

std::string lineAt(std::chrono::seconds fromStart, std::string_view artist, std::string_view title) {
  // Control characters become spaces, so a line break inside a title cannot split the entry in
  // two.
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

// Leaves the object open: the caller adds its own members and the closing brace.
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
  // A failure here is not final. Its code is kept and reported only if the file then cannot be
  // opened or written, as it says more about the cause.
  std::filesystem::create_directories(folder, ec);
  const std::string line = tracklistLine(broadcastStart, at, artist, title);
  std::ofstream out(file, std::ios::binary | std::ios::app);
  if (out) {
    out << line;
    // Closing flushes the buffer, so a write that fails only then, as on a full disk, still shows
    // in the check below.
    out.close();
  }
  if (!out) {
    return std::unexpected(platform::pathText(file) + ": " +
                           (ec ? ec.message() : std::generic_category().message(errno)));
  }
  return {};
}

// Expects tracks in time order. With a shift of -600, tracks at 100, 400 and 900 become two
// entries: the second at 0, because it was still playing there, and the third at 300.
std::vector<ListedTrack> shiftedTracks(const std::vector<ListedTrack>& tracks, std::chrono::seconds shift) {
  std::vector<ListedTrack> out;
  for (const ListedTrack& t : tracks) {
    ListedTrack moved = t;
    moved.at += shift;
    if (moved.at < std::chrono::seconds::zero()) {
      moved.at = std::chrono::seconds::zero();
      out.clear(); // an earlier one ended before 0
    }
    out.push_back(std::move(moved));
  }
  return out;
}

std::string chapterTime(std::chrono::seconds at) { return clockText(at, false); }

std::string chaptersText(const std::vector<ListedTrack>& tracks) {
  std::string out;
  for (const ListedTrack& t : tracks) {
    out += chapterTime(t.at) + " " + text::controlsToSpaces(t.artist) + " - " + text::controlsToSpaces(t.title) + "\n";
  }
  return out;
}

namespace {

// A cue sheet's quoted value: it has no escapes, so a double quote becomes a single one.
std::string cueQuoted(std::string_view value) {
  std::string out = text::controlsToSpaces(value);
  std::replace(out.begin(), out.end(), '"', '\'');
  return "\"" + out + "\"";
}

} // namespace

std::string cueSheet(const std::vector<ListedTrack>& tracks, std::string_view audioFile, std::string_view title) {
  const bool mp3 = text::toLower(audioFile).ends_with(".mp3");
  std::string out = "REM COMMENT \"Cuewire\"\r\nTITLE " + cueQuoted(title) + "\r\nFILE " + cueQuoted(audioFile) +
                    (mp3 ? " MP3\r\n" : " WAVE\r\n");
  char buf[64];
  for (std::size_t i = 0; i < tracks.size() && i < 99; ++i) { // the format numbers tracks 01 to 99
    const ListedTrack& t = tracks[i];
    const long long s = t.at.count() < 0 ? 0 : t.at.count();
    std::snprintf(buf, sizeof buf, "  TRACK %02zu AUDIO\r\n", i + 1);
    out += buf;
    out += "    TITLE " + cueQuoted(t.title) + "\r\n";
    out += "    PERFORMER " + cueQuoted(t.artist) + "\r\n";
    // Minutes are not carried into hours, so 3725 seconds is written as 62:05:00. The last field
    // is always 00 because the list holds whole seconds.
    std::snprintf(buf, sizeof buf, "    INDEX 01 %02lld:%02lld:00\r\n", s / 60, s % 60);
    out += buf;
  }
  return out;
}

// Two parts are hours and minutes, not minutes and seconds: "21:30" gives 77400. A single number
// is refused, and so is a fourth part, which is left over in `t`.
std::optional<std::chrono::seconds> clockTime(std::string_view t) {
  int part[3] = {0, 0, 0};
  int parts = 0;
  while (parts < 3) {
    const auto colon = t.find(':');
    const std::string_view digits = t.substr(0, colon);
    if (digits.empty() || digits.size() > 2 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    // Cannot throw: the check above leaves one or two digits.
    part[parts++] = std::stoi(std::string(digits));
    if (colon == std::string_view::npos) {
      t = {};
      break;
    }
    t.remove_prefix(colon + 1);
  }
  if (!t.empty() || parts < 2 || part[0] > 23 || part[1] > 59 || part[2] > 59) {
    return std::nullopt;
  }
  return std::chrono::seconds(part[0] * 3600 + part[1] * 60 + part[2]);
}

// The result is what to add to a track's time to count from the video's start. A broadcast from
// 23:50:00 and a video from 00:10:00 differ by 85200, more than half a day, so the shift becomes
// -1200.
std::chrono::seconds videoShift(WallClock::time_point broadcastStart, std::chrono::seconds videoStart) {
  const std::tm t = platform::localCalendarTime(broadcastStart);
  constexpr long long kDay = 24 * 3600;
  long long shift = t.tm_hour * 3600LL + t.tm_min * 60LL + t.tm_sec - videoStart.count();
  if (shift > kDay / 2) {
    shift -= kDay; // the video began after midnight, the broadcast before
  } else if (shift < -kDay / 2) {
    shift += kDay;
  }
  return std::chrono::seconds(shift);
}

namespace {

std::mutex recordingMu;
std::optional<RecordedSet> recording;  // the one running
// Outlives `recording`, so that a cue sheet asked for after the end still names the real audio
// file.
std::optional<RecordedSet> lastRecorded;

} // namespace

void recordingStarted(RecordedSet set) {
  std::lock_guard lock(recordingMu);
  // Copied before the next line moves from `set`.
  recording = set;
  lastRecorded = std::move(set);
}

void recordingEnded() {
  // Must come before the lock and the reset: it takes recordingMu itself, and it writes nothing
  // once `recording` is empty.
  writeRecordingLists();
  std::lock_guard lock(recordingMu);
  recording.reset();
}

std::string cueAudioName(const BroadcastList& list) {
  if (!list.startedAt) {
    return "";
  }
  const std::string stem = setFileStem(*list.startedAt);
  std::lock_guard lock(recordingMu);
  if (lastRecorded && lastRecorded->audio.stem().string() == stem) {
    return platform::pathText(lastRecorded->audio.filename());
  }
  // No known recording matches this broadcast, so a WAV name is made from its start.
  return stem + ".wav";
}

void writeRecordingLists() {
  std::optional<RecordedSet> set;
  {
    std::lock_guard lock(recordingMu);
    set = recording;
  }
  if (!set) {
    return;
  }
  const BroadcastList list = broadcasts().list();
  // An empty startedAt compares unequal too, so nothing is written before a first broadcast.
  if (list.startedAt != set->broadcastStart.wall) {
    return; // the list is another broadcast's
  }
  // The list's times count from its broadcast's start; the recording's from its own.
  const auto shift = -std::chrono::duration_cast<std::chrono::seconds>(set->start.mono - set->broadcastStart.mono);
  const std::vector<ListedTrack> tracks = shiftedTracks(list.tracks, shift);
  const std::filesystem::path stem = set->audio.parent_path() / set->audio.stem();
  const std::string audioName = platform::pathText(set->audio.filename());
  // Both files are attempted even if the first fails; when both do, the log shows the cue sheet's
  // error.
  auto cue = platform::replaceFile(std::filesystem::path(stem).concat(".cue"),
                                   cueSheet(tracks, audioName, platform::pathText(set->audio.stem())),
                                   platform::FileAccess::shared);
  auto chapters = platform::replaceFile(std::filesystem::path(stem).concat("-chapters.txt"), chaptersText(tracks),
                                        platform::FileAccess::shared);
  if (!cue || !chapters) {
    logWarn("Cue sheet of " + platform::pathText(set->audio) + " not written: " + (!cue ? cue.error() : chapters.error()));
  }
}

} // namespace cuewire
