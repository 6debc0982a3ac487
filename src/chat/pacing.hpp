// How fast the chat is written to: a command answered at most once in its cooldown, no more
// messages in a window than Twitch allows an account that is no moderator, a bounded queue
// that drops the oldest line when full, and the wait before connecting again.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace cuewire::chat {

using ChatClock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds kCommandCooldown{10};
// Twitch allows 20 messages in 30 s to an account that is neither the broadcaster nor a
// moderator, and shuts it out of the chat for 30 minutes past that: the window counted here is
// a second longer than Twitch's, for the time a line takes to get there.
inline constexpr std::size_t kChatMessagesPerWindow = 20;
inline constexpr std::chrono::seconds kChatWindow{31};
// Lines waiting for room in the window; past this the oldest is dropped.
inline constexpr std::size_t kMaxWaitingLines = 8;

struct PacingLimits {
  std::chrono::milliseconds cooldown = kCommandCooldown;
  std::size_t perWindow = kChatMessagesPerWindow;
  std::chrono::milliseconds window = kChatWindow;
  std::size_t maxWaiting = kMaxWaitingLines;
};

class ChatPacing {
public:
  explicit ChatPacing(PacingLimits limits = {}) : limits_(limits) {}

  // Whether a command may be answered now; if so, its cooldown starts.
  bool commandAllowed(const std::string& command, ChatClock::time_point now);

  // A line to send once the window has room. The queue's oldest line is dropped when it is
  // full; the return says whether one was.
  bool queue(std::string line);

  // The next line the window has room for now, counted as sent.
  std::optional<std::string> next(ChatClock::time_point now);

  // When the window has room again for the next waiting line; nothing when none waits.
  std::optional<ChatClock::time_point> wakeAt(ChatClock::time_point now) const;

  std::size_t waiting() const { return waiting_.size(); }
  std::size_t dropped() const { return dropped_; }

private:
  void forget(ChatClock::time_point now);

  PacingLimits limits_;
  std::map<std::string, ChatClock::time_point> lastAnswered_;
  std::deque<ChatClock::time_point> sent_; // within the window, oldest first
  std::deque<std::string> waiting_;
  std::size_t dropped_ = 0;
};

// The wait before the next connection: 1 s after the first loss, doubling to 60 s, each wait
// drawn between half and all of that (so many clients that lost Twitch at once do not all come
// back at once). A connection that stayed up for a while (kStableConnection) starts it over.
class Backoff {
public:
  static constexpr std::chrono::milliseconds kFirst{1000};
  static constexpr std::chrono::milliseconds kLongest{60000};

  // `unit` draws a number in [0, 1); the default is a random device seeded engine. Tests
  // shorten the waits.
  explicit Backoff(std::function<double()> unit = {}, std::chrono::milliseconds first = kFirst,
                   std::chrono::milliseconds longest = kLongest);

  std::chrono::milliseconds next();
  void reset() { ceiling_ = first_; }

private:
  std::function<double()> unit_;
  std::chrono::milliseconds first_;
  std::chrono::milliseconds longest_;
  std::chrono::milliseconds ceiling_;
};

} // namespace cuewire::chat
