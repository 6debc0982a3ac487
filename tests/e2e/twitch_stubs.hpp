// Stand-ins for Twitch on loopback: its chat server (irc_stub.py: IRC over TLS, or over a
// WebSocket on TLS as the .exe speaks it), driven by the test with every line a client sends
// recorded in its output; and its sign-in server, which validates every token.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <mutex>
#include <string>

#include "e2e/process.hpp"
#include "support/publish_fixture.hpp"
#include "support/stub_http.hpp"

namespace cuewire::test {

using namespace std::chrono_literals;

class IrcStub {
public:
  // Listens on `host` (an address of this machine).
  IrcStub(const std::filesystem::path& cert, const std::filesystem::path& key, const std::filesystem::path& dir,
          bool websocket = false, const std::string& host = "127.0.0.1")
      : proc_(websocket ? std::vector<std::string>{"python3", IRC_STUB, cert.string(), key.string(), "--websocket",
                                                   "--host", host}
                        : std::vector<std::string>{"python3", IRC_STUB, cert.string(), key.string(), "--host", host},
              dir) {
    EXPECT_TRUE(proc_.waitForOutput("\n", 10s)) << proc_.output();
    const std::string out = proc_.output();
    port = static_cast<std::uint16_t>(std::stoi(out.substr(out.find("port ") + 5)));
  }
  void command(const std::string& c) { proc_.type(c + "\n"); }
  bool saw(const std::string& text, std::chrono::milliseconds limit = 5s) const { return proc_.waitForOutput(text, limit); }
  std::string output() const { return proc_.output(); }
  std::uint16_t port = 0;

private:
  Process proc_;
};

inline constexpr std::string_view kValidToken =
    R"({"client_id":"client-1","login":"moonbot","scopes":["chat:read","chat:edit"],"user_id":"7","expires_in":14000})";

// Twitch's sign-in server: validates every token but those named invalid (401); a refresh gets
// the answers the test queued, the last one again and again.
class TwitchId {
public:
  TwitchId() { setEnv("CUEWIRE_TWITCH_ID_URL", server.baseURL()); }
  ~TwitchId() { setEnv("CUEWIRE_TWITCH_ID_URL", "http://127.0.0.1:9"); }
  TwitchId(const TwitchId&) = delete;
  TwitchId& operator=(const TwitchId&) = delete;
  void refreshGives(std::string body) {
    std::lock_guard lock(mu_);
    if (!queued_) {
      refreshes_.clear(); // the refusal was only what nothing queued gets
      queued_ = true;
    }
    refreshes_.push_back(httpAnswer("200 OK", body));
  }
  void invalid(std::string token) {
    std::lock_guard lock(mu_);
    invalid_.push_back("Authorization: OAuth " + token + "\r\n");
  }

private:
  std::mutex mu_;
  std::vector<std::string> invalid_;
  bool queued_ = false;
  std::deque<std::string> refreshes_{httpAnswer("400 Bad Request", R"({"status":400,"message":"Invalid refresh token"})")};

public:
  StubHttpServer server{[this](const RecordedRequest& r) {
    std::lock_guard lock(mu_);
    if (r.target().starts_with("/oauth2/validate")) {
      for (const std::string& header : invalid_) {
        if (r.head.find(header) != std::string::npos) {
          return httpAnswer("401 Unauthorized", R"({"status":401,"message":"invalid access token"})");
        }
      }
      return httpAnswer("200 OK", kValidToken);
    }
    const std::string answer = refreshes_.front();
    if (refreshes_.size() > 1) {
      refreshes_.pop_front();
    }
    return answer;
  }};
};

} // namespace cuewire::test
