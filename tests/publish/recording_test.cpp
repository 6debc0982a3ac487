// The now-playing file and the tracklist: their texts, their files, and the publisher writing
// every detected track to them.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "core/config.hpp"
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
  EXPECT_EQ(b.trackAt(t0), t0);
  EXPECT_EQ(b.trackAt(t0 + 29min), t0);
  EXPECT_EQ(b.trackAt(t0 + 58min), t0);
  const Time t1 = t0 + 58min + 31min;
  EXPECT_EQ(b.trackAt(t1), t1) << "31 minutes without one: a new broadcast";
  // A source: its own broadcast from its connect, however long its tracks take.
  const Time t2 = t1 + 1min;
  b.sourceConnected(t2);
  EXPECT_EQ(b.trackAt(t2 + 2s), t2);
  EXPECT_EQ(b.trackAt(t2 + 3h), t2);
  b.sourceConnected(t2 + 3h); // a second source joins: the same broadcast
  b.sourceDisconnected();
  EXPECT_EQ(b.trackAt(t2 + 4h), t2);
  b.sourceDisconnected();
  const Time t3 = t2 + 4h + 10s;
  EXPECT_EQ(b.trackAt(t3), t3) << "after the last source left, a track starts another";
  b.sourceDisconnected(); // one too many changes nothing
  EXPECT_EQ(b.trackAt(t3 + 1min), t3);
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
  cfg.Tracklist = true;
  cfg.NowPlayingFile = platform::pathText(dir.path() / "now.txt");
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

TEST_F(Recording, OffByDefaultAndAFailureIsLoggedNotFatal) {
  onTrackDetected("Bonobo", "Kerala", "admin");
  ASSERT_TRUE(waitUntilPublished(5s));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "tracklists"));

  cfg.NowPlayingFile = platform::pathText(dir.path() / "missing" / "now.txt");
  cfg.NowPlayingFormat = "{title}";
  onTrackDetected("Caribou", "Odessa", "admin");
  ASSERT_TRUE(waitUntilPublished(5s));
  EXPECT_NE(log.all().find("Now-playing file not written: "), std::string::npos) << log.all();
  EXPECT_GE(overlay.bodies("/api/track").size(), 2U) << "the overlay is served all the same";
}

} // namespace
} // namespace cuewire
