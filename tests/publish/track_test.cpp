#include "publish/track.hpp"

#include <thread>

#include "support/publish_fixture.hpp"

namespace cuewire {
namespace {

using namespace std::chrono_literals;

class TrackDetection : public test::PublishTest {
protected:
  std::vector<std::string> postedBodies() { return overlay.bodies(); }
};

TEST_F(TrackDetection, NewTrackIsRecordedAnnouncedAndPosted) {
  onTrackDetected("  Kraftwerk ", "Das Model\u3000", "admin");
  published();
  ASSERT_EQ(postedBodies(), std::vector<std::string>{R"({"artist":"Kraftwerk","title":"Das Model"})"});
  const auto lines = log.untimed();
  const std::vector<std::string> announce = {"", "[>] NOW PLAYING  [source: admin]", "      Artist : Kraftwerk",
                                             "      Title  : Das Model", ""};
  ASSERT_GE(lines.size(), announce.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5), announce);
  std::lock_guard lock(state.mu);
  EXPECT_EQ(state.lastTrackKey, "kraftwerk|||das model");
  EXPECT_EQ(state.lastArtist, "Kraftwerk");
  EXPECT_EQ(state.lastTitle, "Das Model");
  EXPECT_FALSE(state.lastCoverFound);
}

TEST_F(TrackDetection, RepeatsAndEmptyReportsAreDropped) {
  onTrackDetected("Kraftwerk", "Das Model", "icy");
  const std::size_t before = log.lines().size();
  onTrackDetected("KRAFTWERK", " das model ", "ogg-vorbiscomment");
  EXPECT_EQ(log.untimed().back(), "[D] Track unchanged [ogg-vorbiscomment]");
  EXPECT_EQ(log.lines().size(), before + 1);
  onTrackDetected(" ", "\t", "admin");
  EXPECT_EQ(log.lines().size(), before + 1) << "nothing at all for an empty report";
  published();
  EXPECT_EQ(postedBodies().size(), 1U);
}

// One endless title (a broken encoder, a hostile admin update) is cut to 1 KiB at a character
// boundary before anything sees it: the state, the log, the post and the pages' events.
TEST_F(TrackDetection, ArtistAndTitleAreCappedAtACharacterBoundary) {
  const std::string umlauts = [] {
    std::string s;
    for (int i = 0; i < 3000; ++i) {
      s += "\u00e4"; // two bytes each: 1024 is a boundary, so 1023 + 1 must not split one
    }
    return "x" + s;
  }();
  onTrackDetected(std::string(5000, 'a'), umlauts, "admin");
  published();
  std::lock_guard lock(state.mu);
  EXPECT_EQ(state.lastArtist, std::string(kMaxTrackTextBytes, 'a'));
  EXPECT_EQ(state.lastTitle.size(), kMaxTrackTextBytes - 1);
  EXPECT_EQ(state.lastTitle, umlauts.substr(0, kMaxTrackTextBytes - 1));
  ASSERT_EQ(postedBodies().size(), 1U);
  EXPECT_LT(postedBodies()[0].size(), 3 * 1024U);
}

TEST_F(TrackDetection, ABAIsThreePostsAndCoverIsCarried) {
  itunes.setReply([](const test::RecordedRequest& r) {
    return test::httpAnswer("200 OK", r.target().find("term=A+") != std::string::npos
                                          ? R"({"resultCount":1,"results":[{"artworkUrl100":"https://c/a.jpg"}]})"
                                          : R"({"resultCount":0})");
  });
  onTrackDetected("A", "1", "admin");
  published();
  {
    std::lock_guard lock(state.mu);
    EXPECT_TRUE(state.lastCoverFound);
  }
  onTrackDetected("B", "", "admin");
  published();
  onTrackDetected("A", "1", "admin");
  published();
  EXPECT_EQ(postedBodies(), (std::vector<std::string>{R"({"artist":"A","title":"1","coverUrl":"https://c/a.jpg"})",
                                                       R"({"artist":"B","title":""})",
                                                       R"({"artist":"A","title":"1","coverUrl":"https://c/a.jpg"})"}));
  EXPECT_EQ(itunes.requests().size(), 2U) << "A's cover came from the cache the second time";
}

TEST_F(TrackDetection, SimultaneousReportsOfOneNewTrackPostOnce) {
  for (int round = 0; round < 5; ++round) {
    const std::string title = "Round " + std::to_string(round);
    std::vector<std::thread> reporters;
    for (int i = 0; i < 4; ++i) {
      reporters.emplace_back([&] { onTrackDetected("Same", title, "icy"); });
    }
    for (auto& t : reporters) {
      t.join();
    }
    published();
    EXPECT_EQ(overlay.requests().size(), static_cast<std::size_t>(round + 1));
  }
}

TEST_F(TrackDetection, StateShowsTheTrackWhileItsCoverIsSought) {
  itunes.setDelay(400ms);
  onTrackDetected("Slow", "Cover", "admin");
  ASSERT_TRUE(itunes.waitForRequests(1, 2s));
  {
    std::lock_guard lock(state.mu);
    EXPECT_EQ(state.lastArtist, "Slow");
  }
}

TEST_F(TrackDetection, ReportsNeverWaitForAHangingOverlay) {
  // The overlay takes each post and answers only after the post's reply limit: every post
  // fails, slowly. Reports come in the meantime and are announced at once.
  overlay.setDelay(publishLimits.postReply + 300ms);
  onTrackDetected("First", "1", "icy");
  ASSERT_TRUE(overlay.waitForRequests(1, 5s));
  for (const char* title : {"2", "3", "4"}) {
    onTrackDetected("Next", title, "icy");
  }
  const std::string all = log.all();
  EXPECT_NE(all.find("Title  : 4"), std::string::npos) << "announced while the first post still hangs";
  published();
  EXPECT_EQ(overlay.bodies("/api/track"), (std::vector<std::string>{R"({"artist":"First","title":"1"})",
                                                                    R"({"artist":"Next","title":"4"})"}))
      << "the tracks that waited were skipped for the newest";
}

TEST_F(TrackDetection, PostsInDetectionOrder) {
  overlay.setDelay(50ms);
  const std::vector<std::string> titles = {"a", "b", "c", "d", "e"};
  std::vector<std::string> want;
  for (const std::string& t : titles) {
    onTrackDetected("Order", t, "admin");
    ASSERT_TRUE(overlay.waitForRequests(want.size() + 1, 5s));
    want.push_back(R"({"artist":"Order","title":")" + t + R"("})");
  }
  published();
  EXPECT_EQ(overlay.bodies("/api/track"), want);
}

} // namespace
} // namespace cuewire
