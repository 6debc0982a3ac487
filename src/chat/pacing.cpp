/*
 * Limits how often chat lines and command answers go out, and computes growing waits between
 * tries. Lines enter through queue() and leave through next(), which records each send in sent_;
 * when it gives nothing, wakeAt() says when to ask again. Times are passed in and must not run
 * backwards, as sent_ is kept oldest first.
 */
#include "chat/pacing.hpp"

#include <algorithm>
#include <random>

namespace cuewire::chat {

// A refused request does not renew the cooldown, so repeated asking cannot block a command for
// good.
bool ChatPacing::commandAllowed(const std::string& command, ChatClock::time_point now) {
  const auto it = lastAnswered_.find(command);
  if (it != lastAnswered_.end() && now - it->second < limits_.cooldown) {
    return false;
  }
  lastAnswered_[command] = now;
  return true;
}

// Returns true when a line was lost: an older one, or the new one itself if maxWaiting is 0.
bool ChatPacing::queue(std::string line) {
  bool dropped = false;
  if (limits_.maxWaiting == 0) {
    ++dropped_;
    return true;
  }
  while (waiting_.size() >= limits_.maxWaiting) {
    waiting_.pop_front();
    ++dropped_;
    dropped = true;
  }
  waiting_.push_back(std::move(line));
  return dropped;
}

void ChatPacing::forget(ChatClock::time_point now) {
  while (!sent_.empty() && now - sent_.front() >= limits_.window) {
    sent_.pop_front();
  }
}

std::optional<std::string> ChatPacing::next(ChatClock::time_point now) {
  forget(now);
  if (waiting_.empty() || sent_.size() >= limits_.perWindow) {
    return std::nullopt;
  }
  std::string line = std::move(waiting_.front());
  waiting_.pop_front();
  // Counted when handed out, whether or not the sending then succeeds.
  sent_.push_back(now);
  return line;
}

std::optional<ChatClock::time_point> ChatPacing::wakeAt(ChatClock::time_point now) const {
  if (waiting_.empty()) {
    return std::nullopt;
  }
  // Sends older than the window no longer count; the window has room once enough of the
  // counted ones have aged out.
  std::size_t counted = 0;
  for (const auto t : sent_) {
    counted += now - t < limits_.window ? 1U : 0U;
  }
  if (counted < limits_.perWindow) {
    return now;
  }
  // With two sends allowed in 30 s, made at 0 s and 10 s, this gives 30 s.
  return sent_[sent_.size() - limits_.perWindow] + limits_.window;
}

Backoff::Backoff(std::function<double()> unit, std::chrono::milliseconds first, std::chrono::milliseconds longest)
    : unit_(std::move(unit)), first_(first), longest_(longest), ceiling_(first) {
  if (!unit_) {
    unit_ = [engine = std::minstd_rand(std::random_device{}()), spread = std::uniform_real_distribution<double>(0.0, 1.0)]() mutable {
      return spread(engine);
    };
  }
}

std::chrono::milliseconds Backoff::next() {
  const double u = std::clamp(unit_(), 0.0, 1.0);
  const auto wait = std::chrono::milliseconds(static_cast<long long>(static_cast<double>(ceiling_.count()) * (0.5 + 0.5 * u)));
  ceiling_ = std::min(ceiling_ * 2, longest_);
  return wait;
}

} // namespace cuewire::chat
