// The Twitch chat client: one thread that keeps a connection to the chat (connecting again
// after any loss, with a growing pause), answers the chat's commands with the track the
// audience hears, and announces tracks when asked to. Nothing outside waits for it: tracks are
// handed over into a bounded inbox, and the state is a copy.
#pragma once

#include "chat/pacing.hpp"
#include "chat/track_line.hpp"
#include "platform/line_connection.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace cuewire::chat {

inline const std::vector<std::string> kDefaultCommands{"!song", "!np", "!track"};
inline constexpr std::string_view kTestLine = "Cuewire is connected to this chat.";
// Announcements waiting to be handed to the connection; the oldest goes when full.
inline constexpr std::size_t kMaxInbox = 8;

// Who the chat logs in as: the access token and the login it belongs to.
struct ChatLogin {
  std::string token;
  std::string login;
};

inline constexpr std::chrono::minutes kStableConnection{1};

struct TwitchChatOptions {
  std::string channel; // as channelName() gives it
  std::vector<std::string> commands = kDefaultCommands;
  std::string format = std::string(kDefaultTrackFormat);
  // The token to log in with; `refresh` asks for a new one (a login was refused with the last).
  std::function<std::expected<ChatLogin, std::string>(bool refresh)> login;
  // A connection to the chat's server.
  std::function<std::expected<std::unique_ptr<platform::LineConnection>, std::string>()> connect;
  // What the audience hears now; nothing before the first track.
  std::function<std::optional<ChatTrack>()> nowPlaying;
  PacingLimits pacing{};
  std::function<double()> jitter{}; // for the backoff; random when empty
  std::chrono::milliseconds backoffFirst = Backoff::kFirst;
  std::chrono::milliseconds backoffLongest = Backoff::kLongest;
  // How long a read waits before the loop looks at its inbox again.
  std::chrono::milliseconds poll{200};
  // Silence from the server after which a PING of ours asks whether it is still there, and how
  // long its answer may take.
  std::chrono::milliseconds quietBeforePing{std::chrono::minutes(6)};
  std::chrono::milliseconds pingAnswer{std::chrono::seconds(30)};
  std::chrono::milliseconds sendLimit{std::chrono::seconds(10)};
  // How long a joined connection must stay up before the backoff starts over and a cause that
  // was warned of may be warned of again: a server that drops every link right after the join
  // is an outage, not a string of good connections.
  std::chrono::milliseconds stableAfter{kStableConnection};
};

struct TwitchChatStatus {
  enum class Phase { connecting, connected, waiting };
  Phase phase = Phase::connecting;
  std::string channel;
  std::string login;   // whom it is connected as
  std::string problem; // why it is not connected, when it is not
};

class TwitchChat {
public:
  explicit TwitchChat(TwitchChatOptions options);
  ~TwitchChat(); // stops the thread; a connection attempt in progress ends within its limit
  TwitchChat(const TwitchChat&) = delete;
  TwitchChat& operator=(const TwitchChat&) = delete;

  // A line for the channel (an announcement, the test line), sent when connected and the
  // rate allows; dropped, oldest first, when too many wait.
  void say(std::string text);
  // A track in the chat's format, as say() sends it.
  void announce(const ChatTrack& track);
  TwitchChatStatus status() const;
  // Ends a wait before the next attempt (the account was just signed in).
  void retryNow();

private:
  void run();
  // One connection. The pacing (the rate window, each command's cooldown) and the backoff are
  // the account's: they outlive the connection.
  void session(platform::LineConnection& line, const ChatLogin& login, bool& refreshNext, Backoff& backoff,
               ChatPacing& pacing);
  void trouble(const std::string& cause);
  bool waitFor(std::chrono::milliseconds pause);
  void setStatus(TwitchChatStatus::Phase phase, std::string login, std::string problem);

  TwitchChatOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool retryNow_ = false;
  std::deque<std::string> inbox_;
  TwitchChatStatus status_;
  // The causes warned of in this outage; the same one again is a debug line. Bounded: past
  // kMaxCausesSaid a new cause is warned of every time.
  static constexpr std::size_t kMaxCausesSaid = 16;
  std::set<std::string> saidCauses_;
  int earlyReconnects_ = 0; // RECONNECTs in a row on connections that were not yet stable
  std::thread thread_;
};

} // namespace cuewire::chat
