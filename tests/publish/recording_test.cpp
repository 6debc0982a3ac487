// The now-playing file and the tracklist: their texts, their files, and the publisher writing
// every detected track to them.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <thread>

#include "core/config.hpp"
#include "core/state.hpp"
#include "platform/system.hpp"
#include "publish/now_playing_file.hpp"
#include "publish/publisher.hpp"
#include "publish/track.hpp"
#include "publish/tracklist.hpp"
#include "support/publish_fixture.hpp"
#include "support/temp_dir.hpp"

namespace cuewire {
namespace {

using namespace std::chrono_literals;
using Time = Moment;

Moment operator+(Moment m, MonoClock::duration d) { return {m.wall + d, m.mono + d}; }

std::string contents(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(NowPlayingFile, FormatPutsInArtistAndTitleOnce) {
  const std::tuple<std::string_view, std::string_view, std::string_view, std::string_view> cases[] = {
      {"{artist} - {title}", "Bonobo", "Kerala", "Bonobo - Kerala"},
      {"\u266a {title} von {artist} \u266a", "R\u00f6yksopp", "Eple", "\u266a Eple von R\u00f6yksopp \u266a"},
      {"{title}", "A", "B", "B"},
      {"{album} {artist", "A", "B", "{album} {artist"},              // unknown or unfinished: as typed
      {"{artist} - {title}", "{title}", "{artist}", "{title} - {artist}"}, // never read twice
      {"", "A", "B", ""},
      // A title's control characters become blanks; the format's own line breaks stay.
      {"{artist}\n{title}", "A\r\nB", "C\u2028D\u0085E\tF\x7f", "A  B\nC D E F "},
  };
  for (const auto& [format, artist, title, want] : cases) {
    EXPECT_EQ(formatNowPlaying(format, artist, title), want) << format;
  }
}

TEST(NowPlayingFile, ReplacedInOneStep) {
  test::TempDir dir;
  const auto file = dir.path() / "jetzt l\u00e4uft.txt";
  ASSERT_TRUE(writeNowPlayingFile(file, "{artist} - {title}", "Bonobo", "Kerala"));
  EXPECT_EQ(contents(file), "Bonobo - Kerala");
  std::ifstream reader(file, std::ios::binary); // a reader that opened the old file (OBS)
#ifdef _WIN32
  // Windows holds the rename off while the reader has the file open: it is tried again a few
  // times, long enough for a reader that only reads and closes.
  std::thread closer([&] {
    std::this_thread::sleep_for(30ms);
    reader.close();
  });
  ASSERT_TRUE(writeNowPlayingFile(file, "{artist} - {title}", "Caribou", "Odessa"));
  closer.join();
#else
  ASSERT_TRUE(writeNowPlayingFile(file, "{artist} - {title}", "Caribou", "Odessa"));
  // Replaced by a rename: the reader goes on with the whole old text, never a mix.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(reader), std::istreambuf_iterator<char>()), "Bonobo - Kerala");
  reader.close();
#endif
  EXPECT_EQ(contents(file), "Caribou - Odessa");
  ASSERT_TRUE(writeNowPlayingFile(file, "{title}", "Caribou", "Sun"));
  EXPECT_EQ(contents(file), "Sun");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) {
    ++entries;
  }
  EXPECT_EQ(entries, 1U) << "nothing left beside it";

  const auto nowhere = dir.path() / "missing" / "np.txt";
  const auto failed = writeNowPlayingFile(nowhere, "{title}", "A", "B");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("np.txt"), std::string::npos) << failed.error();
}

TEST(Tracklist, TimesFromTheStart) {
  const std::pair<long long, std::string_view> cases[] = {
      {0, "00:00"},     {7, "00:07"},      {207, "03:27"},       {3599, "59:59"},
      {3600, "1:00:00"}, {3723, "1:02:03"}, {36000, "10:00:00"}, {-5, "00:00"},
  };
  for (const auto& [seconds, want] : cases) {
    EXPECT_EQ(tracklistTime(std::chrono::seconds(seconds)), want) << seconds;
  }
}

TEST(Tracklist, BroadcastsBySourceAndByGapsBetweenAdminUpdates) {
  Broadcasts b;
  const Time t0 = Moment::now();
  // Admin updates alone: one broadcast while they come within 30 minutes of each other.
  EXPECT_EQ(b.trackAt(t0, "A", "B"), t0);
  EXPECT_EQ(b.trackAt(t0 + 29min, "A", "B"), t0);
  EXPECT_EQ(b.trackAt(t0 + 58min, "A", "B"), t0);
  const Time t1 = t0 + 58min + 31min;
  EXPECT_EQ(b.trackAt(t1, "A", "B"), t1) << "31 minutes without one: a new broadcast";
  // A source: its own broadcast from its connect, however long its tracks take.
  const Time t2 = t1 + 1min;
  b.sourceConnected(t2);
  EXPECT_EQ(b.trackAt(t2 + 2s, "A", "B"), t2);
  EXPECT_EQ(b.trackAt(t2 + 3h, "A", "B"), t2);
  b.sourceConnected(t2 + 3h); // a second source joins: the same broadcast
  b.sourceDisconnected();
  EXPECT_EQ(b.trackAt(t2 + 4h, "A", "B"), t2);
  b.sourceDisconnected();
  const Time t3 = t2 + 4h + 10s;
  EXPECT_EQ(b.trackAt(t3, "A", "B"), t3) << "after the last source left, a track starts another";
  b.sourceDisconnected(); // one too many changes nothing
  EXPECT_EQ(b.trackAt(t3 + 1min, "A", "B"), t3);
}

TEST(Tracklist, LinesAppendToTheBroadcastsFile) {
  test::TempDir dir;
  const Time start = Moment::now();
  const auto folder = dir.path() / "tracklists";
  ASSERT_TRUE(appendToTracklist(folder, start, start + 2s, "Bonobo", "Kerala"));
  ASSERT_TRUE(appendToTracklist(folder, start, start + 4min + 5s, "R\u00f6yksopp", "Eple"));
  ASSERT_TRUE(appendToTracklist(folder, start, start + 1h + 2min + 3s, "Caribou", "Odessa"));
  const auto file = folder / tracklistFileName(start.wall);
  EXPECT_EQ(contents(file), "00:02 Bonobo - Kerala\n04:05 R\u00f6yksopp - Eple\n1:02:03 Caribou - Odessa\n");
  ASSERT_TRUE(appendToTracklist(folder, start + 2h, start + 2h, "A", "B"));
  EXPECT_EQ(contents(folder / tracklistFileName((start + 2h).wall)), "00:00 A - B\n") << "a file per broadcast";

  const std::tm local = platform::localCalendarTime(start.wall);
  char want[40];
  std::strftime(want, sizeof want, "%Y-%m-%d_%H-%M-%S.txt", &local);
  EXPECT_EQ(tracklistFileName(start.wall), want);

  std::ofstream(dir.path() / "blocked") << "a file where the folder should be";
  const auto failed = appendToTracklist(dir.path() / "blocked", start, start, "A", "B");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("blocked"), std::string::npos) << failed.error();
}

// A title from the stream cannot add a line of its own, and times come from the monotonic
// clock: a wall clock set by NTP during the set changes neither a time nor the file's name.
TEST(Tracklist, OneLinePerTrackOnTheMonotonicClock) {
  const Moment start = Moment::now();
  const std::pair<std::string_view, std::string_view> forged[] = {
      {"A\n00:00 Fake", "X"}, {"A", "B\r\n01:00 Fake - Y"}, {"A\u2028B", "C\u2029D\u0085E"}, {"A\x1b[2J", "B\x7f"}};
  for (const auto& [artist, title] : forged) {
    const std::string line = tracklistLine(start, start + 7s, artist, title);
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    EXPECT_EQ(line.find("\u2028"), std::string::npos) << line;
    EXPECT_TRUE(line.starts_with("00:07 ")) << line;
  }
  EXPECT_EQ(tracklistLine(start, start + 7s, "A\n00:00 Fake", "X"), "00:07 A 00:00 Fake - X\n");

  test::TempDir dir;
  const Moment jumped{start.wall + 412h, start.mono + 3min + 7s}; // the wall clock set forward
  const Moment back{start.wall - 2h, start.mono + 5min};          // and back
  ASSERT_TRUE(appendToTracklist(dir.path(), start, jumped, "Caribou", "Odessa"));
  ASSERT_TRUE(appendToTracklist(dir.path(), start, back, "Bonobo", "Kerala"));
  EXPECT_EQ(contents(dir.path() / tracklistFileName(start.wall)), "03:07 Caribou - Odessa\n05:00 Bonobo - Kerala\n");
}

// /tracklist, like the file: times on the monotonic clock whatever the wall clock does, and two
// tracks reported at nearly the same moment in the order they were detected, whichever was
// listed first.
TEST(Tracklist, TheListInMemoryKeepsMonotonicTimesAndDetectionOrder) {
  Broadcasts b;
  const Moment start = Moment::now();
  b.sourceConnected(start);
  b.trackAt({start.wall + 412h, start.mono + 3min + 7s}, "Caribou", "Odessa", 7); // the wall clock set forward
  b.trackAt({start.wall - 2h, start.mono + 5min}, "Bonobo", "Kerala", 9);         // and back
  b.trackAt({start.wall - 2h, start.mono + 5min}, "Moderat", "A New Error", 8);   // detected before Kerala
  const BroadcastList list = b.list();
  EXPECT_EQ(tracklistText(list), "03:07 Caribou - Odessa\n05:00 Moderat - A New Error\n05:00 Bonobo - Kerala\n");
  EXPECT_EQ(tracklistJson(list), "{\"startedAt\":\"" + platform::utcText(start.wall) +
                                     R"(","tracks":[{"at":187,"artist":"Caribou","title":"Odessa"},)"
                                     R"({"at":300,"artist":"Moderat","title":"A New Error"},)"
                                     R"({"at":300,"artist":"Bonobo","title":"Kerala"}]})");
}

class Recording : public test::PublishTest {
protected:
  Recording() {
    debugOn = false;
    broadcasts().reset();
    savedPath_ = cfgPath();
    useConfigFile(dir.path() / "config.json");
  }
  ~Recording() override {
    published();
    useConfigFile(savedPath_);
    broadcasts().reset();
  }
  test::TempDir dir;

private:
  std::filesystem::path savedPath_;
};

// Three tracks faster than the overlay takes them: the overlay gets the newest, the files
// every one, in order.
TEST_F(Recording, EveryTrackReachesTheFilesEvenWhenTheOverlaySkipsOne) {
  cfg.edit([&](Config& c) { c.Tracklist = true; });
  cfg.edit([&](Config& c) { c.NowPlayingFile = platform::pathText(dir.path() / "now.txt"); });
  overlay.setDelay(300ms);
  broadcasts().sourceConnected(Moment::now());
  onTrackDetected("Bonobo", "Kerala", "ogg-vorbiscomment");
  onTrackDetected("R\u00f6yksopp", "Eple", "ogg-vorbiscomment");
  onTrackDetected("Caribou", "Odessa", "ogg-vorbiscomment");
  ASSERT_TRUE(waitUntilPublished(10s));
  EXPECT_EQ(contents(dir.path() / "now.txt"), "Caribou - Odessa");
  std::vector<std::filesystem::path> lists;
  for (const auto& e : std::filesystem::directory_iterator(dir.path() / "tracklists")) {
    lists.push_back(e.path());
  }
  ASSERT_EQ(lists.size(), 1U);
  EXPECT_EQ(contents(lists[0]), "00:00 Bonobo - Kerala\n00:00 R\u00f6yksopp - Eple\n00:00 Caribou - Odessa\n");
  EXPECT_LT(overlay.bodies("/api/track").size(), 3U) << "the overlay skipped to the newest";
}

std::vector<std::filesystem::path> tracklistFiles(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Traktor reconnects after a Wi-Fi drop (or the DJ tested the stream before the show): the new
// broadcast's first track is the one still playing, which its list must begin with.
TEST_F(Recording, ANewBroadcastBeginsWithTheTrackStillPlaying) {
  cfg.edit([&](Config& c) { c.Tracklist = true; });
  const Moment first = Moment::now();
  broadcasts().sourceConnected(first);
  onTrackDetected("Bonobo", "Kerala", "ogg-vorbiscomment");
  onTrackDetected("Bonobo", "Kerala", "ogg-vorbiscomment"); // the same broadcast: nothing new
  ASSERT_TRUE(waitUntilPublished(10s));
  broadcasts().sourceDisconnected();
  broadcasts().sourceConnected({first.wall + 1h, MonoClock::now()}); // its own file
  onTrackDetected("Bonobo", "Kerala", "ogg-vorbiscomment");
  onTrackDetected("bonobo", "KERALA", "ogg-vorbiscomment"); // once is enough
  onTrackDetected("Caribou", "Odessa", "ogg-vorbiscomment");
  ASSERT_TRUE(waitUntilPublished(10s));
  const auto files = tracklistFiles(dir.path() / "tracklists");
  ASSERT_EQ(files.size(), 2U);
  EXPECT_EQ(contents(files[0]), "00:00 Bonobo - Kerala\n");
  EXPECT_EQ(contents(files[1]), "00:00 Bonobo - Kerala\n00:00 Caribou - Odessa\n");
  EXPECT_EQ(overlay.bodies("/api/track").size(), 2U) << "the overlay is not told of the same track again";
}

// Two paths report at nearly the same moment (a stream tag and an admin update): whichever
// reaches the publisher first, the post and the now-playing file end on the newer detection,
// and the tracklist keeps detection order.
TEST_F(Recording, TheNewerDetectionIsPublishedLastWhateverArrivesFirst) {
  cfg.edit([&](Config& c) { c.Tracklist = true; });
  cfg.edit([&](Config& c) { c.NowPlayingFile = "now.txt"; }); // beside the config file
  overlay.setDelay(200ms);
  const Moment at = Moment::now();
  const Moment start = broadcasts().trackAt(at, "Any", "Track");
  for (const bool olderWaits : {false, true}) {
    std::uint64_t older = 0;
    {
      std::lock_guard lock(state.mu);
      older = state.trackDetections + 2; // one before it for the warm-up
      state.trackDetections += 3;
    }
    const std::string round = olderWaits ? " 2" : " 1";
    if (!olderWaits) {
      // Both must wait: the worker is kept busy by a post the overlay answers 200 ms later.
      const std::size_t posted = overlay.requests().size();
      publishTrack({"Warm", "Up", older - 1, at, start});
      ASSERT_TRUE(overlay.waitForRequests(posted + 1, 5s));
    }
    const std::size_t posted = overlay.requests().size();
    publishTrack({"Newer" + round, "Admin", older + 1, at, start});
    if (olderWaits) {
      ASSERT_TRUE(overlay.waitForRequests(posted + 1, 5s)); // the newer one is being posted
    }
    publishTrack({"Older" + round, "Stream", older, at, start});
    ASSERT_TRUE(waitUntilPublished(10s));
    EXPECT_EQ(overlay.bodies("/api/track").back(), R"({"artist":"Newer)" + round + R"(","title":"Admin"})");
    EXPECT_EQ(contents(dir.path() / "now.txt"), "Newer" + round + " - Admin");
  }
  const auto bodies = overlay.bodies("/api/track");
  EXPECT_EQ(std::count_if(bodies.begin(), bodies.end(), [](const std::string& b) { return b.find("Older") != b.npos; }),
            0) << "an older detection never follows a newer one";
  // Both waiting: in detection order. The newer one written already: the older follows it.
  EXPECT_EQ(contents(tracklistFiles(dir.path() / "tracklists").at(0)),
            "00:00 Warm - Up\n00:00 Older 1 - Stream\n00:00 Newer 1 - Admin\n00:00 Newer 2 - Admin\n"
            "00:00 Older 2 - Stream\n");
}

TEST_F(Recording, OffByDefaultAndAFailureIsLoggedNotFatal) {
  onTrackDetected("Bonobo", "Kerala", "admin");
  ASSERT_TRUE(waitUntilPublished(5s));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "tracklists"));

  cfg.edit([&](Config& c) { c.NowPlayingFile = platform::pathText(dir.path() / "missing" / "now.txt"); });
  cfg.edit([&](Config& c) { c.NowPlayingFormat = "{title}"; });
  onTrackDetected("Caribou", "Odessa", "admin");
  ASSERT_TRUE(waitUntilPublished(5s));
  EXPECT_NE(log.all().find("Now-playing file not written: "), std::string::npos) << log.all();
  EXPECT_GE(overlay.bodies("/api/track").size(), 2U) << "the overlay is served all the same";
}

} // namespace
} // namespace cuewire

namespace cuewire {
namespace {

TEST(SetLists, ChaptersAndTheCueSheetTakeTheTracksTimesMovedByTheShift) {
  using std::chrono::seconds;
  const std::vector<ListedTrack> tracks = {{seconds(0), "Bonobo", "Kerala", 1},
                                           {seconds(207), "Caribou", "Say \"Odessa\"", 2},
                                           {seconds(3723), "Four Tet", "Baby\nTwo", 3}};
  EXPECT_EQ(chaptersText(tracks), "0:00 Bonobo - Kerala\n3:27 Caribou - Say \"Odessa\"\n1:02:03 Four Tet - Baby Two\n");
  EXPECT_EQ(chaptersText(shiftedTracks(tracks, seconds(95))),
            "1:35 Bonobo - Kerala\n5:02 Caribou - Say \"Odessa\"\n1:03:38 Four Tet - Baby Two\n");
  EXPECT_EQ(chaptersText(shiftedTracks(tracks, seconds(-300))), "0:00 Caribou - Say \"Odessa\"\n57:03 Four Tet - Baby Two\n")
      << "the one playing at 0 begins there; the one before it is left out";
  EXPECT_EQ(cueSheet(tracks, "2026-12-16_21-07-45.ogg", "2026-12-16_21-07-45"),
            "REM COMMENT \"Cuewire\"\r\nTITLE \"2026-12-16_21-07-45\"\r\nFILE \"2026-12-16_21-07-45.ogg\" WAVE\r\n"
            "  TRACK 01 AUDIO\r\n    TITLE \"Kerala\"\r\n    PERFORMER \"Bonobo\"\r\n    INDEX 01 00:00:00\r\n"
            "  TRACK 02 AUDIO\r\n    TITLE \"Say 'Odessa'\"\r\n    PERFORMER \"Caribou\"\r\n    INDEX 01 03:27:00\r\n"
            "  TRACK 03 AUDIO\r\n    TITLE \"Baby Two\"\r\n    PERFORMER \"Four Tet\"\r\n    INDEX 01 62:03:00\r\n");
  EXPECT_NE(cueSheet(tracks, "set.MP3", "set").find("FILE \"set.MP3\" MP3\r\n"), std::string::npos);
}

TEST(SetLists, AVideosStartIsATimeOfDayWithinHalfADayOfTheBroadcast) {
  const std::pair<std::string_view, std::optional<long long>> times[] = {
      {"21:06:10", 21 * 3600 + 6 * 60 + 10}, {"00:00", 0}, {"9:05:00", 9 * 3600 + 300}, {"24:00:00", std::nullopt},
      {"21:60:00", std::nullopt}, {"21", std::nullopt}, {"21:06:10:00", std::nullopt}, {"a:b", std::nullopt}, {"", std::nullopt}};
  for (const auto& [text, seconds] : times) {
    const auto parsed = clockTime(text);
    EXPECT_EQ(parsed ? std::optional(parsed->count()) : std::nullopt, seconds) << text;
  }
  const auto start = WallClock::now();
  const std::tm t = platform::localCalendarTime(start);
  const long long ofDay = t.tm_hour * 3600LL + t.tm_min * 60LL + t.tm_sec;
  const auto at = [&](long long s) { return videoShift(start, std::chrono::seconds(((s % 86400) + 86400) % 86400)).count(); };
  EXPECT_EQ(at(ofDay - 95), 95) << "the video began 95 s before Traktor connected";
  EXPECT_EQ(at(ofDay + 30), -30);
  EXPECT_EQ(at(ofDay - 3600), 3600) << "across midnight too";
}

} // namespace
} // namespace cuewire
