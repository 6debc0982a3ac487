// A clock for the publisher's delay that moves only when a test moves it.
#pragma once

#include <chrono>

namespace cuewire::test {

// Installed for its lifetime (one at a time); starts at the steady clock's present.
class ManualClock {
public:
  ManualClock();
  ~ManualClock();
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  // Moves the time on and wakes the publisher's timer.
  void advance(std::chrono::steady_clock::duration by);
  static std::chrono::steady_clock::time_point now();
};

} // namespace cuewire::test
