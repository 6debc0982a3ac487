#include "chat/announcer.hpp"

namespace cuewire::chat {

Announcer::Announcer(Source source, std::vector<Sink> sinks, std::chrono::milliseconds settle)
    : source_(std::move(source)), sinks_(std::move(sinks)), settle_(settle) {
  thread_ = std::thread([this] { run(); });
}

Announcer::~Announcer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void Announcer::changed() {
  {
    std::lock_guard lock(mu_);
    changed_ = true;
  }
  wake_.notify_all();
}

void Announcer::run() {
  using Clock = std::chrono::steady_clock;
  // Showings are numbered from 1: 0 stands for none.
  std::int64_t candidate = 0; // the showing waiting to settle
  Clock::time_point since{};
  std::int64_t announced = 0; // the showing announced last
  std::unique_lock lock(mu_);
  for (;;) {
    if (candidate != 0) {
      wake_.wait_until(lock, since + settle_, [this] { return stopping_ || changed_; });
    } else {
      wake_.wait(lock, [this] { return stopping_ || changed_; });
    }
    if (stopping_) {
      return;
    }
    changed_ = false;
    lock.unlock();
    const std::optional<Shown> now = source_();
    const auto t = Clock::now();
    if (!now || now->showing == announced) {
      candidate = 0;
    } else if (now->showing != candidate) {
      candidate = now->showing; // a new showing: its settle time starts
      since = t;
    } else if (t - since >= settle_) {
      for (const Sink& sink : sinks_) {
        sink(*now); // with the cover as it is by now
      }
      announced = now->showing;
      candidate = 0;
    }
    lock.lock();
  }
}

} // namespace cuewire::chat
