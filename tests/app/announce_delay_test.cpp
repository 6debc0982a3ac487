// The on-air delay: what viewers read beside the stream (heardNow: the chat, Discord) follows
// each detection by announceDelay; the stream's picture (the pages, /nowplaying.*, the file, the
// overlay post) and the DJ's view do not, since the platform delays picture and sound alike. On
// a clock the test moves, with the real front door and publisher.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "core/config.hpp"
#include "core/state.hpp"
#include "platform/system.hpp"
#include "publish/now_playing.hpp"
#include "publish/publisher.hpp"
#include "publish/track.hpp"
#include "publish/tracklist.hpp"
#include "support/event_page.hpp"
#include "support/front_door_server.hpp"
#include "support/loopback.hpp"
#include "support/manual_clock.hpp"
#include "support/publish_fixture.hpp"
#include "support/temp_dir.hpp"

namespace cuewire {
namespace {

using namespace std::chrono_literals;

// Time enough for a change the timer released to reach a page on loopback, and the time a
// change that is not due is given to show up anyway.
constexpr auto kArrives = 2s;
constexpr auto kQuiet = 300ms;

std::string trackEvent(std::string_view artist, std::string_view title) {
  return test::eventData("{\"artist\":\"" + std::string(artist) + "\",\"title\":\"" + std::string(title) +
                         "\",\"coverUrl\":\"\"}");
}

std::string fileText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class AnnounceDelay : public test::PublishTest {
protected:
  AnnounceDelay() {
    debugOn = false;
    cfg.edit([&](Config& c) { c.AnnounceDelay = 10; });
    cfg.edit([&](Config& c) { c.NowPlayingFile = (dir.path() / "np.txt").string(); });
    broadcasts().reset();
  }
  ~AnnounceDelay() override {
    clock.advance(std::chrono::seconds(700)); // nothing still delayed reaches the next test
    broadcasts().reset();
  }

  std::string get(std::string_view target) {
    const std::string answer = test::roundTrip(server.port(), "GET " + std::string(target) + " HTTP/1.0\r\n\r\n");
    const auto body = answer.find("\r\n\r\n");
    return body == std::string::npos ? answer : answer.substr(body + 4);
  }
  std::string statusTitle() {
    std::lock_guard lock(state.mu);
    return state.lastTitle;
  }

  test::TempDir dir;
  test::ManualClock clock;
  test::FrontDoorServer server;
};

TEST_F(AnnounceDelay, ThePictureChangesAtOnceTheChatWhenItIsHeard) {
  test::Page page(server.port());
  ASSERT_FALSE(page.connected().empty());
  std::atomic<int> heard{0};
  const int listener = heardNow().listen([&] { heard.fetch_add(1); });
  broadcasts().sourceConnected(Moment::now());
  onTrackDetected("Bonobo", "Kerala", "ogg-vorbiscomment");

  // The DJ's side, the set's own clock and the picture: now.
  EXPECT_EQ(statusTitle(), "Kerala");
  EXPECT_NE(get("/status").find(R"("lastTrack":{"artist":"Bonobo","title":"Kerala"})"), std::string::npos);
  EXPECT_EQ(get("/tracklist"), "00:00 Bonobo - Kerala\n");
  EXPECT_EQ(page.nextEvent(kArrives), trackEvent("Bonobo", "Kerala"));
  EXPECT_EQ(get("/nowplaying.txt"), "Bonobo - Kerala");
  const std::string json = get("/nowplaying.json");
  EXPECT_NE(json.find(R"("artist":"Bonobo","title":"Kerala")"), std::string::npos);
  const auto started = json.find(R"("startedAt":")");
  ASSERT_NE(started, std::string::npos) << json;
  EXPECT_LE(json.substr(started + 13, 20), platform::utcText(std::chrono::system_clock::now())) << "its detection";
  ASSERT_TRUE(overlay.waitForRequests(1, 5s)) << "the overlay server is posted to at once";
  EXPECT_NE(overlay.bodies()[0].find("\"Kerala\""), std::string::npos);
  for (int i = 0; i < 200 && fileText(dir.path() / "np.txt").empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(fileText(dir.path() / "np.txt"), "Bonobo - Kerala");

  // The chat's side: not before ten seconds.
  clock.advance(9900ms);
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(heard.load(), 0);
  EXPECT_EQ(heardNow().current().title, "");
  clock.advance(100ms);
  for (int i = 0; i < 200 && heard.load() == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  const NowPlaying now = heardNow().current();
  EXPECT_EQ(now.title, "Kerala");
  // When viewers hear it: ten seconds after the detection.
  EXPECT_GT(now.startedAt, std::chrono::system_clock::now() + 8s);
  heardNow().stopListening(listener);
  ASSERT_TRUE(waitUntilPublished(5s));
  EXPECT_EQ(overlay.bodies().size(), 1U) << "one post, at the detection";
}

// Three changes two seconds apart are heard two seconds apart, ten seconds late, in order; a
// change followed by another within a second is still heard for its second.
TEST_F(AnnounceDelay, QuickChangesAreHeardInOrderEachOnItsOwnTime) {
  std::mutex mu;
  std::vector<std::string> heard;
  const int listener = heardNow().listen([&] {
    std::lock_guard lock(mu);
    heard.push_back(heardNow().current().title);
  });
  const auto heardSoFar = [&] {
    std::lock_guard lock(mu);
    return heard;
  };
  onTrackDetected("A", "One", "admin");
  clock.advance(2s);
  onTrackDetected("B", "Two", "admin");
  clock.advance(2s);
  onTrackDetected("C", "Three", "admin");
  clock.advance(500ms);
  onTrackDetected("D", "Four", "admin"); // half a second after C
  EXPECT_EQ(statusTitle(), "Four");
  EXPECT_EQ(nowPlaying().current().title, "Four") << "the picture has the newest at once";

  struct Step {
    std::chrono::milliseconds advance;
    std::vector<std::string> heard;
  };
  const Step steps[] = {
      {5400ms, {}}, // 9.9 s after A
      {100ms, {"One"}},
      {1900ms, {"One"}},
      {100ms, {"One", "Two"}},
      {1900ms, {"One", "Two"}},
      {100ms, {"One", "Two", "Three"}},
      {400ms, {"One", "Two", "Three"}},
      {100ms, {"One", "Two", "Three", "Four"}},
  };
  for (const Step& step : steps) {
    clock.advance(step.advance);
    for (int i = 0; i < 200 && heardSoFar().size() < step.heard.size(); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(step.heard.size() == heardSoFar().size() ? 50ms : 0ms); // nothing more comes
    EXPECT_EQ(heardSoFar(), step.heard) << "after " << step.advance.count() << " ms more";
  }
  heardNow().stopListening(listener);
  ASSERT_TRUE(waitUntilPublished(5s));
  const auto posts = overlay.bodies();
  ASSERT_FALSE(posts.empty());
  EXPECT_NE(posts.back().find("\"Four\""), std::string::npos) << "the overlay ends on the newest";
}

// A delay of 0 is no delay: the chat hears a change with the detection, whatever the clock does.
TEST_F(AnnounceDelay, NoDelayIsHeardAtOnce) {
  cfg.edit([&](Config& c) { c.AnnounceDelay = 0; });
  onTrackDetected("Caribou", "Odessa", "admin");
  EXPECT_EQ(heardNow().current().title, "Odessa");
  EXPECT_EQ(get("/nowplaying.txt"), "Caribou - Odessa");
  ASSERT_TRUE(waitUntilPublished(5s));
  EXPECT_EQ(fileText(dir.path() / "np.txt"), "Caribou - Odessa");
}

// A flood of changes faster than the delay holds no more than the queue's bound, starts no
// thread per change, and the last word is the newest track.
TEST_F(AnnounceDelay, AFloodOfChangesIsBoundedAndEndsOnTheNewest) {
  std::atomic<int> shown{0};
  const int listener = heardNow().listen([&] { shown.fetch_add(1); });
  onTrackDetected("Warm", "Up", "admin"); // the timer's thread is started by the first one
#ifdef __linux__
  const auto threads = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
      ++n;
    }
    return n;
  };
  const std::size_t before = threads();
#endif
  const std::size_t flood = kMaxDelayedTracks + 50;
  for (std::size_t i = 0; i < flood; ++i) {
    onTrackDetected("Flood", std::to_string(i), "admin");
  }
#ifdef __linux__
  // The post and its cover search run at once now: a search or two may be under way, never
  // a thread per change.
  EXPECT_LE(threads(), before + 8) << "no thread per change";
#endif
  clock.advance(11s);
  ASSERT_TRUE(waitUntilPublished(20s));
  heardNow().stopListening(listener);
  EXPECT_EQ(heardNow().current().title, std::to_string(flood - 1));
  EXPECT_LE(shown.load(), static_cast<int>(kMaxDelayedTracks) + 1) << "the warm-up and the queue's worth";
  EXPECT_GE(shown.load(), static_cast<int>(kMaxDelayedTracks)) << "every track that fitted was shown";
}

} // namespace
} // namespace cuewire
