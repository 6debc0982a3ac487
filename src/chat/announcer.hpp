// Announcements of what the overlay shows: a track is handed on once it has been shown for a
// few seconds, so one skipped at once is never announced, and each showing of a track once
// (the same track played again later is a new showing). Its own thread looks at the shown
// track when told that it changed and when a settle time ends; the sinks run on that thread.
#pragma once

#include "chat/track_line.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace cuewire::chat {

inline constexpr std::chrono::seconds kSettleTime{10};

// One showing of a track: `showing` (from 1 up) tells two showings of the same track apart.
struct Shown {
  std::int64_t showing = 0;
  ChatTrack track;
  std::string coverUrl;
};

class Announcer {
public:
  using Source = std::function<std::optional<Shown>()>; // what is shown now, if anything
  using Sink = std::function<void(const Shown&)>;

  Announcer(Source source, std::vector<Sink> sinks, std::chrono::milliseconds settle = kSettleTime);
  ~Announcer();
  Announcer(const Announcer&) = delete;
  Announcer& operator=(const Announcer&) = delete;

  // The shown track changed (or its cover came): looked at again. Returns at once.
  void changed();

private:
  void run();

  Source source_;
  std::vector<Sink> sinks_;
  std::chrono::milliseconds settle_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool changed_ = true; // look once at the start
  std::thread thread_;
};

} // namespace cuewire::chat
