// The set's last tracks as /history.json gives them.
#include "publish/history.hpp"

#include <gtest/gtest.h>

#include "platform/system.hpp"

namespace cuewire {
namespace {

using namespace std::chrono_literals;

// Expected times are offsets from this start: 200 s after 14:40:00 is 14:43:20, and 410 s after it
// is 14:46:50.
const WallClock::time_point kStart = WallClock::from_time_t(1'797'000'000); // 2026-12-11T14:40:00Z

// Builds a track as the pages saw it. The detection number ties it to its entry in the broadcast
// list; cover and details stay at their defaults unless a test sets them.
NowPlaying shownTrack(std::uint64_t detection, std::string artist, std::string title, std::chrono::seconds after) {
  NowPlaying np;
  np.detection = detection;
  np.artist = std::move(artist);
  np.title = std::move(title);
  np.startedAt = kStart + after;
  return np;
}

// Newest first, each as the pages got it (its cover and details), the list's words and times
// for one the hub no longer holds; the set's start.
TEST(History, TheSetsTracksNewestFirstAsThePicturesShowedThem) {
  // A set that has not started gives null as its start, not a date at the epoch.
  EXPECT_EQ(historyJson(BroadcastList{}, {}), R"({"startedAt":null,"tracks":[]})");

  // Detection 1 has no counterpart in the shown tracks below, so its words and time must come from
  // this list.
  BroadcastList set{.startedAt = kStart,
                    .tracks = {{.at = 0s, .artist = "Gone", .title = "Long Ago", .detection = 1},
                               {.at = 200s, .artist = "Bonobo", .title = "Kerala", .detection = 2},
                               {.at = 410s, .artist = "<b>Caribou</b>", .title = "Odessa", .detection = 3}}};
  NowPlaying kerala = shownTrack(2, "Bonobo", "Kerala", 200s);
  kerala.coverUrl = "https://img/kerala.jpg";
  kerala.details.album = "Migration";
  kerala.details.bpm = 122;
  const std::vector<NowPlaying> shown = {kerala, shownTrack(3, "<b>Caribou</b>", "Odessa", 410s)};
  EXPECT_EQ(historyJson(set, shown),
            R"({"startedAt":"2026-12-11T14:40:00Z","tracks":[)"
            R"({"artist":"\u003cb\u003eCaribou\u003c/b\u003e","title":"Odessa","coverUrl":"","shownAt":"2026-12-11T14:46:50Z"},)"
            R"({"artist":"Bonobo","title":"Kerala","coverUrl":"https://img/kerala.jpg","album":"Migration","bpm":122,)"
            R"("shownAt":"2026-12-11T14:43:20Z"},)"
            R"({"artist":"Gone","title":"Long Ago","coverUrl":"","shownAt":"2026-12-11T14:40:00Z"}]})");
}

TEST(History, AtMostTheLastFifty) {
  BroadcastList set{.startedAt = kStart, .tracks = {}};
  // Seven more than the limit: with 50 kept out of 57, titles 1 to 7 drop out and 8 is the oldest
  // left.
  for (std::uint64_t i = 1; i <= kHistoryLength + 7; ++i) {
    set.tracks.push_back({.at = std::chrono::seconds(i), .artist = "A", .title = std::to_string(i), .detection = i});
  }
  const std::string json = historyJson(set, {});
  EXPECT_TRUE(json.find(R"("title":"57")") < json.find(R"("title":"8")")) << "newest first";
  // The opening quote is part of the search text, so title 57 does not match as 7.
  EXPECT_EQ(json.find(R"("title":"7")"), std::string::npos) << "the oldest left out";
  std::size_t entries = 0;
  // Each entry carries one shownAt, so counting that key counts the entries.
  for (auto at = json.find("\"shownAt\""); at != std::string::npos; at = json.find("\"shownAt\"", at + 1)) {
    ++entries;
  }
  EXPECT_EQ(entries, kHistoryLength);
}

} // namespace
} // namespace cuewire
