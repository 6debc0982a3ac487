/*
 * Checks the chat's send limits and retry waits with instants the tests make up, so nothing here
 * sleeps and each limit can be probed to the millisecond. ChatPacing gets the time with each
 * question and keeps what it has answered, queued and sent, so the order of calls inside a test
 * matters. Backoff takes its random draw from a callable, which lets one test pin both ends of the
 * jitter.
 */
#include <gtest/gtest.h>

#include "chat/pacing.hpp"

#include <string>
#include <vector>

namespace cuewire::chat {
namespace {

using namespace std::chrono_literals;

TEST(ChatPacing, ACommandIsAnsweredOnceInItsCooldownAndOthersAreNotHeldUp) {
  ChatPacing p;
  const auto t0 = ChatClock::time_point{} + 1h;
  EXPECT_TRUE(p.commandAllowed("!song", t0));
  // 1 ms short of 10 s is still refused. A refusal does not start the cooldown again, or the ask
  // at 10 s would fail too.
  EXPECT_FALSE(p.commandAllowed("!song", t0 + 9999ms));
  EXPECT_TRUE(p.commandAllowed("!np", t0 + 1s));
  EXPECT_TRUE(p.commandAllowed("!song", t0 + 10s));
  EXPECT_FALSE(p.commandAllowed("!song", t0 + 15s)); // the cooldown started again at 10 s
}

TEST(ChatPacing, NoMoreThanTwentyInTheWindowAndTheOldestWaitingDropped) {
  ChatPacing p;
  const auto t0 = ChatClock::time_point{} + 1h;
  std::vector<std::string> sent;
  for (int i = 0; i < 25; ++i) {
    p.queue("line " + std::to_string(i));
    while (auto line = p.next(t0 + std::chrono::milliseconds(i * 100))) {
      sent.push_back(*line);
    }
  }
  ASSERT_EQ(sent.size(), 20U);
  EXPECT_EQ(sent.back(), "line 19");
  EXPECT_EQ(p.waiting(), 5U);
  // The window has room again when the first send is 31 s old, not before.
  ASSERT_TRUE(p.wakeAt(t0 + 3s));
  EXPECT_EQ(*p.wakeAt(t0 + 3s), t0 + 31s);
  EXPECT_FALSE(p.next(t0 + 31s - 1ms));

  // Waiting is bounded: eight lines at most, the oldest dropped first.
  for (int i = 25; i < 30; ++i) {
    p.queue("line " + std::to_string(i));
  }
  EXPECT_EQ(p.waiting(), 8U);
  EXPECT_EQ(p.dropped(), 2U);
  EXPECT_EQ(p.next(t0 + 31s), "line 22");
  EXPECT_FALSE(p.next(t0 + 31s)); // the next send has room at 31.1 s
  EXPECT_EQ(p.next(t0 + 31100ms), "line 23");
  EXPECT_EQ(p.wakeAt(t0 + 31100ms), t0 + 31200ms);
}

TEST(ChatPacing, NothingWaitingMeansNoWakeUp) {
  ChatPacing p;
  const auto t0 = ChatClock::time_point{} + 1h;
  EXPECT_FALSE(p.wakeAt(t0));
  p.queue("x");
  EXPECT_EQ(p.wakeAt(t0), t0);
}

TEST(Backoff, FromOneSecondDoublingToAMinuteWithJitterAndStartedOverAfterALogin) {
  double u = 0.0;
  // Captured by reference, so setting u later changes the draws of this same object.
  Backoff b([&] { return u; });
  std::vector<long long> lowest;
  for (int i = 0; i < 9; ++i) {
    lowest.push_back(b.next().count());
  }
  // A draw of 0 gives half the ceiling: ceilings of 1, 2, 4 up to 32 s, then 60 s.
  EXPECT_EQ(lowest, (std::vector<long long>{500, 1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
  b.reset();
  u = 0.999999;
  std::vector<long long> highest;
  for (int i = 0; i < 8; ++i) {
    highest.push_back(b.next().count());
  }
  EXPECT_EQ(highest, (std::vector<long long>{999, 1999, 3999, 7999, 15999, 31999, 59999, 59999}));

  Backoff random;
  for (int i = 0; i < 100; ++i) {
    const auto w = random.next();
    EXPECT_GE(w, 500ms);
    EXPECT_LE(w, 60s);
  }
}

} // namespace
} // namespace cuewire::chat
