/*
 * Runs an Announcer with a 500 ms settle time against a track the test sets, and records what
 * reaches its sink. The fixture's show() stores the track and signals the change; the announcer
 * then reads it back through one callback and reports through the other. All of them share the
 * fixture's state under one mutex.
 */
#include <gtest/gtest.h>

#include "chat/announcer.hpp"

#include <mutex>
#include <thread>

namespace cuewire::chat {
namespace {

using namespace std::chrono_literals;

// The overlay's track as the test sets it, and what the sink was handed.
class AnnouncerTest : public ::testing::Test {
protected:
  void show(std::int64_t showing, std::string title, std::string cover = {}) {
    {
      // The lock ends before changed() is called, because the callback that reads shown takes the
      // same non-recursive mutex.
      std::lock_guard lock(mu);
      shown = Shown{showing, {"Bonobo", std::move(title), "", "", "", "", ""}, std::move(cover)};
    }
    announcer.changed();
  }
  std::vector<std::string> announced() {
    std::lock_guard lock(mu);
    return got;
  }
  // Waits up to about 3 s (600 times 5 ms); more than n announcements also give false.
  bool announcedCount(std::size_t n) {
    for (int i = 0; i < 600 && announced().size() < n; ++i) {
      std::this_thread::sleep_for(5ms);
    }
    return announced().size() == n;
  }

  std::mutex mu;
  std::optional<Shown> shown;
  std::vector<std::string> got;
  // Declared last so that it is destroyed first, while the state its callbacks use still exists.
  Announcer announcer{[this] {
                        std::lock_guard lock(mu);
                        return shown;
                      },
                      {[this](const Shown& s) {
                        std::lock_guard lock(mu);
                        got.push_back(s.track.title + (s.coverUrl.empty() ? "" : " + " + s.coverUrl));
                      }},
                      500ms};
};

TEST_F(AnnouncerTest, AShownTrackIsAnnouncedOnceAfterItSettledWithItsCover) {
  show(1, "Kerala");
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(announced().empty());
  // The showing number stays 1, so this is an update and not a second showing.
  show(1, "Kerala", "https://img/k.jpg"); // the cover came while it settled
  ASSERT_TRUE(announcedCount(1));
  EXPECT_EQ(announced(), std::vector<std::string>{"Kerala + https://img/k.jpg"});
  announcer.changed();
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(announced().size(), 1U) << "each showing once";
}

TEST_F(AnnouncerTest, ATrackSkippedWithinTheSettleTimeIsNeverAnnouncedAndAReplayIs) {
  show(1, "Kerala");
  std::this_thread::sleep_for(20ms);
  show(2, "Cirrus");
  ASSERT_TRUE(announcedCount(1));
  show(3, "Kerala"); // played again: a new showing
  ASSERT_TRUE(announcedCount(2));
  EXPECT_EQ(announced(), (std::vector<std::string>{"Cirrus", "Kerala"}));
}

} // namespace
} // namespace cuewire::chat
