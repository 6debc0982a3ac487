// Tracks posted to a Discord channel through its webhook: one message per track with an
// embed (title, artist, the details known) and the cover, a web cover by its URL, a cover
// from the DJ's files attached (Discord cannot reach this machine). One thread of its own
// posts them in order, waits out a 429 as Discord asks, and never holds up anything else: the
// queue is short and drops its oldest.
#pragma once

#include "chat/track_line.hpp"
#include "platform/https_get.hpp"

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace cuewire::chat {

inline constexpr std::size_t kMaxDiscordWaiting = 4;
inline constexpr int kDiscordTries = 3;                 // a message waited out this often after a 429
inline constexpr std::chrono::seconds kLongestDiscordWait{60}; // a longer Retry-After drops the message
inline constexpr std::size_t kMaxDiscordFile = 8u << 20;

struct DiscordPost {
  ChatTrack track;
  std::string coverUrl;                     // a web cover, or ""
  std::shared_ptr<const std::string> cover; // a cover from the DJ's files, or none
  std::string coverType;                    // its type: "image/jpeg", "image/png", ...
};

// The request body for a post: JSON alone, or multipart with the cover as "files[0]".
struct DiscordBody {
  std::string contentType;
  std::string body;
};
DiscordBody discordBody(const DiscordPost& post, std::string_view boundary);

using DiscordHttp = std::function<std::expected<platform::HttpResponse, std::string>(const platform::HttpRequest&)>;

class DiscordPoster {
public:
  // `webhook` as serviceUrl() took it.
  DiscordPoster(std::string webhook, DiscordHttp http = platform::httpsRequest);
  ~DiscordPoster(); // a wait for Discord ends at once; a request under way within its limit
  DiscordPoster(const DiscordPoster&) = delete;
  DiscordPoster& operator=(const DiscordPoster&) = delete;

  void post(DiscordPost post);
  std::string lastProblem() const; // "" after a post that went through

private:
  void run();
  bool sleep(std::chrono::milliseconds pause);
  void send(const DiscordPost& post);

  std::string webhook_;
  DiscordHttp http_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::deque<DiscordPost> waiting_;
  std::string lastProblem_;
  std::string lastSaid_;
  std::chrono::steady_clock::time_point quietUntil_{}; // X-RateLimit-Remaining: 0
  std::thread thread_;
};

} // namespace cuewire::chat
