/*
 * Replaces the publisher's clock with a counter that only advance() moves; after each move, and
 * after the real clock is back, publishClockMoved() is called so that a waiting timer looks again.
 */
#include "support/manual_clock.hpp"

#include <atomic>

#include "publish/publisher.hpp"

namespace cuewire::test {
namespace {

// Outside the class because now() is static; atomic so that other threads can read it during
// advance().
std::atomic<std::chrono::steady_clock::rep> ticks{0};

} // namespace

ManualClock::ManualClock() {
  ticks.store(std::chrono::steady_clock::now().time_since_epoch().count());
  setPublishClock(&ManualClock::now);
}

ManualClock::~ManualClock() {
  setPublishClock(nullptr);
  publishClockMoved();
}

void ManualClock::advance(std::chrono::steady_clock::duration by) {
  ticks.fetch_add(by.count());
  publishClockMoved();
}

std::chrono::steady_clock::time_point ManualClock::now() {
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks.load()));
}

} // namespace cuewire::test
