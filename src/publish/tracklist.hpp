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
  // The running broadcast's start; nothing while none runs.
  std::optional<Moment> running() const;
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

// The forms for after the show. Each takes the tracks with their times moved by `shift`
// (negative: from a moment after the broadcast began); of the tracks that then lie before 0,
// the last one is playing at 0 and begins there, the others are left out.
std::vector<ListedTrack> shiftedTracks(const std::vector<ListedTrack>& tracks, std::chrono::seconds shift);
// "0:00", "3:27", "1:02:03": the time form video sites read as chapters.
std::string chapterTime(std::chrono::seconds at);
// "0:00 Artist - Title\n" a track, as a video's description lists its chapters.
std::string chaptersText(const std::vector<ListedTrack>& tracks);
// A cue sheet for the recording `audioFile` (its type by its ending: MP3, else WAVE): one TRACK
// each with TITLE, PERFORMER and INDEX 01 at its time (mm:ss:ff, 75 frames a second).
std::string cueSheet(const std::vector<ListedTrack>& tracks, std::string_view audioFile, std::string_view title);
// The seconds from midnight of "HH:MM:SS" (or "HH:MM"); nothing when it is none.
std::optional<std::chrono::seconds> clockTime(std::string_view text);
// How far the broadcast that began at `broadcastStart` lies after a video that began at
// `videoStart` (a local time of day, within 12 hours of the broadcast's start either way).
std::chrono::seconds videoShift(WallClock::time_point broadcastStart, std::chrono::seconds videoStart);
// "2026-12-16_21-07-45": a broadcast's files without their ending.
std::string setFileStem(WallClock::time_point start);

// The set being recorded: its audio file and when the recording began. Its cue sheet
// (STEM.cue) and chapters (STEM-chapters.txt) beside it are written anew with every track and
// at its end, from the broadcast's list.
struct RecordedSet {
  std::filesystem::path audio;
  Moment start;
  Moment broadcastStart; // of the broadcast it belongs to, where the list's times count from
};
void recordingStarted(RecordedSet set);
void recordingEnded();
// Writes the running recording's cue sheet and chapters (nothing when none runs); a failure is
// logged.
void writeRecordingLists();
// The audio file a cue sheet of the list names: the recording's when this broadcast was
// recorded, else the stem with ".wav" (Traktor's own recording of the set).
std::string cueAudioName(const BroadcastList& list);

} // namespace cuewire
