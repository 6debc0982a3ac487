// The DJ's Twitch account as the chat uses it: the token pair from the token file (or a token
// pasted into the config), validated at start and every hour, refreshed before it runs out and
// when the chat's login was refused, and the device code sign-in the settings page starts.
// One thread of its own polls the sign-in and keeps the token fresh; the chat asks for a login
// from its thread. No token leaves this class but in ChatLogin.
#pragma once

#include "chat/twitch_auth.hpp"
#include "chat/twitch_chat.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace cuewire::chat {

struct TwitchAccountOptions {
  std::string clientId;           // twitchClientId
  std::string pastedToken;        // twitchToken: used instead of the file when set
  std::filesystem::path tokenFile; // twitch-token.json beside the config
  std::string base;               // twitchIdBase()
  HttpCall http = platform::httpsRequest;
  std::function<std::int64_t()> now; // seconds since 1970; the system clock when empty
  std::chrono::seconds refreshAhead{std::chrono::minutes(10)};
  std::chrono::seconds validateEvery{std::chrono::hours(1)};
  std::chrono::milliseconds pollUnit{std::chrono::seconds(1)}; // one second of Twitch's poll interval
  std::function<void()> signedIn; // after a sign-in on the page went through, on the account's thread
};

struct TwitchAccountStatus {
  enum class Phase {
    signedOut,   // no token: "Mit Twitch verbinden"
    signingIn,   // a code waits for the DJ's approval
    signedIn,
    needsSignIn, // the sign-in lapsed or was revoked: "Neu verbinden"
  };
  Phase phase = Phase::signedOut;
  std::string login;
  std::string userCode;        // signingIn
  std::string verificationUri; // signingIn
  std::int64_t codeExpiresAt = 0;
  std::string problem;         // why not signed in, or why the last sign-in failed
};

class TwitchAccount {
public:
  explicit TwitchAccount(TwitchAccountOptions options);
  ~TwitchAccount();
  TwitchAccount(const TwitchAccount&) = delete;
  TwitchAccount& operator=(const TwitchAccount&) = delete;

  // For the chat: a validated token and the login it belongs to. With `refresh` (the chat's
  // login was refused) the pair is renewed first.
  std::expected<ChatLogin, std::string> login(bool refresh);

  // Asks Twitch for a code; the thread polls until the DJ approved it, it expired or was
  // refused. The status shows the code meanwhile.
  std::expected<void, std::string> startSignIn();

  TwitchAccountStatus status() const;

private:
  void run();
  std::int64_t now() const;
  // Under work_: renew the pair (refresh) and check it (validate) as due.
  std::expected<ChatLogin, std::string> fresh(bool forceRefresh);
  std::expected<void, std::string> keep(TwitchTokens tokens);
  void lapsed(const std::string& problem);
  void pollSignIn();

  TwitchAccountOptions options_;
  std::mutex work_; // one token operation at a time
  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  TwitchAccountStatus status_;
  std::optional<TwitchTokens> tokens_;
  std::int64_t validatedAt_ = 0; // 0: never
  bool lapseSaid_ = false;
  // A sign-in in progress.
  std::optional<DeviceCode> code_;
  std::int64_t codeExpiresAt_ = 0;
  std::chrono::steady_clock::time_point nextPoll_{};
  std::chrono::seconds interval_{5};
  std::thread thread_;
};

} // namespace cuewire::chat
