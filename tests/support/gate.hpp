// A gate that a stand-in's handler waits at until the test opens it, so a peer that holds a
// connection (never answers, never reads) lets go when the test is done with it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace cuewire::test {

class Gate {
public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // True once opened; false when `limit` passed first.
  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return open_; });
  }

private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

} // namespace cuewire::test
