/*
 * Runs the Twitch account through sign-in, hourly checks, renewal and refusal against a server
 * held in memory. account() hands it the fake's HTTP function, a clock in seconds that only the
 * tests move, and a poll unit of 5 ms. The account works in the background, so a test queues its
 * answers first, then creates the account, moves the clock and waits with eventually() for a
 * request or a status. What was asked, and in which order, is read back from the fake's record.
 */
#include <gtest/gtest.h>

#include "chat/twitch_account.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace cuewire::chat {
namespace {

using namespace std::chrono_literals;

// Twitch's sign-in server in memory: answers queued per path (the last one stays), every
// request recorded with what the token file held when it came.
class FakeTwitch {
public:
  void answer(const std::string& path, long status, std::string body) {
    std::lock_guard lock(mu_);
    answers_[path].push_back({status, std::move(body)});
  }
  // From now on this answer only.
  void replace(const std::string& path, long status, std::string body) {
    // Throws away what is still queued for the path, so the next request gets this answer even if
    // earlier ones were not used up.
    std::lock_guard lock(mu_);
    answers_[path] = {{status, std::move(body)}};
  }
  HttpCall call(std::filesystem::path tokenFile) {
    // The function keeps a pointer to this object, so the fake has to outlive the account that
    // holds it. The file's path is copied in.
    return [this, tokenFile](const platform::HttpRequest& r) -> std::expected<platform::HttpResponse, std::string> {
      // The account calls from the background while the test queues answers and reads the record,
      // so all of them take this lock.
      std::lock_guard lock(mu_);
      const std::string path = r.url.substr(r.url.find("/oauth2"));
      std::ostringstream file;
      // A file that does not exist gives an empty string here, not an error.
      file << std::ifstream(tokenFile).rdbuf();
      // Recorded before an answer is picked, so a request that ends in "Connection refused" is
      // counted too. It also means a count can go up before the account has seen the answer.
      seen_.push_back({path, r.body, r.headers.empty() ? "" : r.headers[0].second, file.str(),
                       std::chrono::steady_clock::now()});
      // A path with no answers gets an empty queue here and so counts as unreachable.
      auto& queue = answers_[path];
      if (queue.empty()) {
        return std::unexpected(std::string("Connection refused"));
      }
      // Copied out before pop_front, which destroys the front element.
      platform::HttpResponse out{queue.front().first, queue.front().second, {}};
      // With "pending" and "slow_down" queued, the first request takes "pending" and each later
      // one gets "slow_down".
      if (queue.size() > 1) {
        queue.pop_front();
      }
      return out;
    };
  }
  struct Seen {
    std::string path;
    std::string body;
    std::string firstHeader;
    std::string fileThen;
    std::chrono::steady_clock::time_point when;
  };
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  int count(const std::string& path) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& s : seen_) {
      n += s.path == path ? 1 : 0;
    }
    return n;
  }

private:
  mutable std::mutex mu_;
  std::map<std::string, std::deque<std::pair<long, std::string>>> answers_;
  std::vector<Seen> seen_;
};

constexpr const char* kValid = R"({"client_id":"client-1","login":"MoonBot","scopes":["chat:read","chat:edit"],"expires_in":14000})";

class TwitchAccountTest : public ::testing::Test {
protected:
  std::unique_ptr<TwitchAccount> account(std::string pasted = {}) {
    TwitchAccountOptions o;
    o.clientId = "client-1";
    o.pastedToken = std::move(pasted);
    o.tokenFile = tokenFile;
    o.base = "https://id.twitch.test";
    o.http = twitch.call(tokenFile);
    // Reads the fixture's clock through this, so the account must be gone before the fixture. It
    // is, as each test holds it in a local.
    o.now = [this] { return clock.load(); };
    // An interval of 1 in the device answer is a real wait of 5 ms. The life of a code or a token
    // is not scaled: it runs on the clock above.
    o.pollUnit = 5ms;
    return std::make_unique<TwitchAccount>(std::move(o));
  }
  // Tries for at least 2 s (400 times 5 ms) and then once more. The condition runs many times, so
  // it must change nothing.
  template <typename Condition>
  static bool eventually(Condition c) {
    for (int i = 0; i < 400; ++i) {
      if (c()) {
        return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return c();
  }
  std::string file() const {
    std::ostringstream s;
    s << std::ifstream(tokenFile).rdbuf();
    return s.str();
  }

  test::LogCapture log;
  test::TempDir dir;
  // Has to come after dir, because members are initialised in the order they are declared.
  std::filesystem::path tokenFile = dir.path() / "twitch-token.json";
  FakeTwitch twitch;
  // Atomic because the account reads it in the background while a test moves it on.
  std::atomic<std::int64_t> clock{1'800'000'000};
};

TEST_F(TwitchAccountTest, TheDeviceCodeIsShownPolledAndTheApprovedPairKept) {
  twitch.answer("/oauth2/device", 200, R"({"device_code":"dev-secret","expires_in":1800,"interval":1,"user_code":"ABCDEFGH","verification_uri":"https://www.twitch.tv/activate"})");
  twitch.answer("/oauth2/token", 400, R"({"message":"authorization_pending"})");
  twitch.answer("/oauth2/token", 400, R"({"message":"slow_down"})");
  twitch.answer("/oauth2/token", 200, R"({"access_token":"acc-1","refresh_token":"ref-1","expires_in":14000})");
  twitch.answer("/oauth2/validate", 200, kValid);
  auto a = account();
  EXPECT_EQ(a->status().phase, TwitchAccountStatus::Phase::signedOut);
  // Asking for a login does not start a sign-in by itself; it fails with a text that says where to
  // connect.
  EXPECT_EQ(a->login(false).error(), "not signed in to Twitch: connect on the settings page");

  // Returns once the device code is there, so the status can be read straight away. The approving
  // poll is the third, at least 35 ms after the first (one unit, then six), which leaves time to
  // see the code still shown.
  ASSERT_TRUE(a->startSignIn());
  const TwitchAccountStatus waiting = a->status();
  EXPECT_EQ(waiting.phase, TwitchAccountStatus::Phase::signingIn);
  EXPECT_EQ(waiting.userCode, "ABCDEFGH");
  EXPECT_EQ(waiting.verificationUri, "https://www.twitch.tv/activate");
  ASSERT_TRUE(eventually([&] { return a->status().phase == TwitchAccountStatus::Phase::signedIn; })) << a->status().problem;
  EXPECT_EQ(a->status().login, "moonbot");
  // The code is of no more use once approved, so it leaves the status together with the signingIn
  // phase.
  EXPECT_EQ(a->status().userCode, "");
  // Three answers, three polls: polling ends with the approval, though the last answer would be
  // given again.
  EXPECT_EQ(twitch.count("/oauth2/token"), 3);
  EXPECT_TRUE(log.waitFor("[+] Twitch: signed in as moonbot", 1s));
  EXPECT_NE(file().find("\"refreshToken\": \"ref-1\""), std::string::npos) << file();

  const auto login = a->login(false);
  ASSERT_TRUE(login) << login.error();
  EXPECT_EQ(login->token, "acc-1");
  EXPECT_EQ(login->login, "moonbot");
  EXPECT_EQ(twitch.count("/oauth2/validate"), 1) << "just validated: not asked again";
  // Neither token nor the device code may turn up in a log line, because each of them is enough to
  // act for the account.
  for (const std::string& line : log.lines()) {
    EXPECT_EQ(line.find("acc-1"), std::string::npos) << line;
    EXPECT_EQ(line.find("ref-1"), std::string::npos) << line;
    EXPECT_EQ(line.find("dev-secret"), std::string::npos) << line;
  }
}

// Twitch's "slow_down" adds 5 s to the poll interval (RFC 8628, section 3.5): here 1 unit
// before it, 6 after.
TEST_F(TwitchAccountTest, SlowDownAddsFiveSecondsToThePollInterval) {
  twitch.answer("/oauth2/device", 200, R"({"device_code":"dev-1","expires_in":1800,"interval":1,"user_code":"ABCDEFGH","verification_uri":"https://www.twitch.tv/activate"})");
  twitch.answer("/oauth2/token", 400, R"({"message":"authorization_pending"})");
  twitch.answer("/oauth2/token", 400, R"({"message":"slow_down"})");
  twitch.answer("/oauth2/token", 400, R"({"message":"authorization_pending"})");
  auto a = account();
  ASSERT_TRUE(a->startSignIn());
  // Four polls give the three gaps measured below. Only three answers are queued, so the fourth
  // poll gets "authorization_pending" once more.
  ASSERT_TRUE(eventually([&] { return twitch.count("/oauth2/token") >= 4; }));
  std::vector<std::chrono::steady_clock::time_point> polls;
  for (const auto& s : twitch.seen()) {
    if (s.path == "/oauth2/token") {
      polls.push_back(s.when);
    }
  }
  ASSERT_GE(polls.size(), 4U);
  EXPECT_GE(polls[1] - polls[0], 5ms) << "one unit";
  EXPECT_GE(polls[2] - polls[1], 30ms) << "six units after slow_down";
  EXPECT_GE(polls[3] - polls[2], 30ms) << "and it stays so";
}

// A token check that cannot reach Twitch is tried again once a minute, not at every wake-up.
TEST_F(TwitchAccountTest, AnUnreachableCheckIsTriedAgainAfterAMinute) {
  // An end 14000 s away keeps renewal out of this test: each request is a check.
  ASSERT_TRUE(writeTokenFile(tokenFile, {"acc-1", "ref-1", clock + 14000, "moonbot"}));
  auto a = account(); // no answer for /oauth2/validate: "Connection refused"
  ASSERT_TRUE(eventually([&] { return twitch.count("/oauth2/validate") == 1; }));
  std::this_thread::sleep_for(100ms); // twenty wake-ups
  EXPECT_EQ(twitch.count("/oauth2/validate"), 1);
  // One second past the minute makes exactly one more check due. The clock then stands still, so
  // the second failure must not lead to a third.
  clock += 61;
  EXPECT_TRUE(eventually([&] { return twitch.count("/oauth2/validate") == 2; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(twitch.count("/oauth2/validate"), 2);
}

TEST_F(TwitchAccountTest, AnExpiredOrRefusedCodeIsSaidAndNothingKept) {
  twitch.answer("/oauth2/device", 200, R"({"device_code":"d","expires_in":60,"interval":1,"user_code":"X","verification_uri":"https://www.twitch.tv/activate"})");
  twitch.answer("/oauth2/token", 400, R"({"message":"authorization_pending"})");
  auto a = account();
  ASSERT_TRUE(a->startSignIn());
  // Waits until polling is under way, so that the code runs out between polls and not before the
  // first.
  ASSERT_TRUE(eventually([&] { return twitch.count("/oauth2/token") >= 1; }));
  // The code lives 60 s on this clock, so 61 ends it although only milliseconds have gone by.
  clock += 61;
  ASSERT_TRUE(eventually([&] { return a->status().phase == TwitchAccountStatus::Phase::signedOut; }));
  EXPECT_EQ(a->status().problem, "the code expired before it was approved");

  twitch.replace("/oauth2/token", 400, R"({"message":"authorization_declined"})");
  ASSERT_TRUE(a->startSignIn());
  // Waits for the text and not for the phase, since signedOut is also where the first attempt
  // ended.
  ASSERT_TRUE(eventually([&] { return a->status().problem == "Twitch refused the sign-in: authorization_declined"; }))
      << a->status().problem;
  EXPECT_EQ(a->status().phase, TwitchAccountStatus::Phase::signedOut);
  EXPECT_FALSE(std::filesystem::exists(tokenFile));
}

TEST_F(TwitchAccountTest, ARefusedChatLoginRenewsThePairWhichIsOnDiskBeforeItIsUsed) {
  // The file has to be there before the account is created: a stored pair is what makes it start
  // as signedIn.
  ASSERT_TRUE(writeTokenFile(tokenFile, {"acc-1", "ref-1", clock + 14000, "moonbot"}));
  twitch.answer("/oauth2/validate", 200, kValid);
  twitch.answer("/oauth2/token", 200, R"({"access_token":"acc-2","refresh_token":"ref-2","expires_in":14000})");
  auto a = account();
  EXPECT_EQ(a->status().phase, TwitchAccountStatus::Phase::signedIn);
  // The check at start has to be over first. It takes place 0 in the record, so the renewal is
  // seen[1] and the check of the new token seen[2].
  ASSERT_TRUE(eventually([&] { return twitch.count("/oauth2/validate") == 1; })) << "validated at start";
  const auto renewed = a->login(true);
  ASSERT_TRUE(renewed) << renewed.error();
  EXPECT_EQ(renewed->token, "acc-2");
  const auto seen = twitch.seen();
  ASSERT_GE(seen.size(), 3U);
  EXPECT_EQ(seen[1].path, "/oauth2/token");
  EXPECT_EQ(seen[1].body, "grant_type=refresh_token&refresh_token=ref-1&client_id=client-1");
  EXPECT_EQ(seen[2].path, "/oauth2/validate");
  EXPECT_EQ(seen[2].firstHeader, "OAuth acc-2");
  // The fake read the file as the request came in. If the pair were saved only after this check, a
  // crash in between would leave ref-1 on disk and lose ref-2.
  EXPECT_NE(seen[2].fileThen.find("\"refreshToken\": \"ref-2\""), std::string::npos) << "kept before it was used";
}

TEST_F(TwitchAccountTest, ARevokedSignInIsOneWarningAndAsksForANewOne) {
  ASSERT_TRUE(writeTokenFile(tokenFile, {"acc-1", "ref-1", clock + 14000, "moonbot"}));
  twitch.answer("/oauth2/validate", 401, R"({"status":401,"message":"invalid access token"})");
  twitch.answer("/oauth2/token", 400, R"({"status":400,"message":"Invalid refresh token"})");
  auto a = account();
  // Nobody calls login() up to here: the check at start gets a 401, the renewal it sets off gets a
  // 400, and that leads to needsSignIn.
  ASSERT_TRUE(eventually([&] { return a->status().phase == TwitchAccountStatus::Phase::needsSignIn; }));
  EXPECT_EQ(a->status().problem, "Twitch no longer takes the sign-in (Invalid refresh token)");
  // Both kinds of login now fail without a request for tokens, even the one that asks for a
  // refresh; the count of 1 below depends on it.
  EXPECT_FALSE(a->login(true));
  EXPECT_FALSE(a->login(false));
  EXPECT_EQ(log.count("[!] Twitch: Twitch no longer takes the sign-in (Invalid refresh token) \u2014 connect again on the settings page"), 1)
      << log.all();
  EXPECT_EQ(twitch.count("/oauth2/token"), 1) << "a 401 renews once, not again and again";
}

TEST_F(TwitchAccountTest, TheTokenIsCheckedEveryHourAndRenewedBeforeItRunsOut) {
  ASSERT_TRUE(writeTokenFile(tokenFile, {"acc-1", "ref-1", clock + 7200, "moonbot"}));
  twitch.answer("/oauth2/validate", 200, R"({"client_id":"client-1","login":"moonbot","scopes":[],"expires_in":7200})");
  twitch.answer("/oauth2/validate", 200, R"({"client_id":"client-1","login":"moonbot","scopes":[],"expires_in":3700})");
  twitch.answer("/oauth2/token", 200, R"({"access_token":"acc-2","refresh_token":"ref-2","expires_in":14000})");
  auto a = account();
  ASSERT_TRUE(eventually([&] { return twitch.count("/oauth2/validate") == 1; }));
  // About ten poll units with the clock standing still: a check that went by wake-ups would show
  // up as a second request.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(twitch.count("/oauth2/validate"), 1);
  clock += 3600;
  ASSERT_TRUE(eventually([&] { return twitch.count("/oauth2/validate") == 2; }));
  EXPECT_EQ(twitch.count("/oauth2/token"), 0);
  // Less than ten minutes before the end (500 s) it is renewed, with nobody asking.
  clock += 3200;
  // The second check, at 3600 s, said 3700 s were left, which puts the end at 7300 s. At 6800 s
  // that leaves 500, under the ten minutes. Only 3200 s have passed since that check, so the
  // hourly one is not due and cannot be the cause.
  ASSERT_TRUE(eventually([&] { return twitch.count("/oauth2/token") == 1; }));
  // Waited for separately: the fake counts the request before it answers, so the new pair may not
  // be on disk yet when the count reaches 1.
  ASSERT_TRUE(eventually([&] { return file().find("ref-2") != std::string::npos; }));
}

TEST_F(TwitchAccountTest, APastedTokenIsValidatedAndNeverWrittenDown) {
  twitch.answer("/oauth2/validate", 200, kValid);
  auto a = account("pasted-1");
  // The first login already needs the check, as the account's name comes from the validate answer
  // and not from the token.
  const auto login = a->login(false);
  ASSERT_TRUE(login) << login.error();
  EXPECT_EQ(login->token, "pasted-1");
  EXPECT_EQ(login->login, "moonbot");
  EXPECT_EQ(a->status().phase, TwitchAccountStatus::Phase::signedIn);

  twitch.replace("/oauth2/validate", 401, R"({"status":401,"message":"invalid access token"})");
  // A pasted token comes without a refresh token, so asking for a refresh can only check it again,
  // and the refusal names the setting it came from.
  const auto refused = a->login(true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the token in twitchToken is not valid: Twitch does not take the token (invalid access token)");
  EXPECT_EQ(a->status().phase, TwitchAccountStatus::Phase::needsSignIn);
  EXPECT_FALSE(std::filesystem::exists(tokenFile));
}

TEST_F(TwitchAccountTest, NoClientIdNoSignIn) {
  TwitchAccountOptions o;
  o.tokenFile = tokenFile;
  o.http = twitch.call(tokenFile);
  // clientId is left unset, and startSignIn() gives up before it sends anything, as the empty
  // record shows.
  TwitchAccount a(std::move(o));
  const auto started = a.startSignIn();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "twitchClientId is not set: the sign-in needs the client ID of your Twitch application");
  EXPECT_TRUE(twitch.seen().empty());
}

} // namespace
} // namespace cuewire::chat
