/*
 * Sends the sign-in requests through the platform's own HTTP function to a server on loopback, so
 * request line, headers and form body are checked as they arrive. A test sets the answer, calls
 * one function, then looks at the result and the last recorded request. The results have to keep
 * apart a refusal that ends the sign-in and a failure that may pass. The current time goes in as a
 * plain number, which makes each expiry exact. The last two tests cover the token file and the
 * choice of server address and send nothing.
 */
#include <gtest/gtest.h>

#include "chat/twitch_auth.hpp"
#include "platform/system.hpp"
#include "support/publish_fixture.hpp"
#include "support/stub_http.hpp"
#include "support/temp_dir.hpp"

#include <fstream>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace cuewire::chat {
namespace {

using namespace std::chrono_literals;

// Twitch's sign-in server on loopback: each answer chosen by the test, each request recorded.
class TwitchAuthTest : public ::testing::Test {
protected:
  void answer(std::string status, std::string body) {
    // The reply owns its copies of status and body and serves each request until the next answer()
    // call, so one answer is enough for several polls.
    server.setReply([status = std::move(status), body = std::move(body)](const test::RecordedRequest&) {
      return test::httpAnswer(status, body);
    });
  }
  // Needs at least one recorded request, as back() on an empty list is undefined.
  test::RecordedRequest last() const { return server.requests().back(); }

  // Until a test sets an answer, each request gets a 500, so a forgotten answer() shows up as a
  // failure.
  test::StubHttpServer server{[](const test::RecordedRequest&) { return test::httpAnswer("500 Internal Server Error", ""); }};
  HttpCall http = platform::httpsRequest;
  // Declared after server, whose address it reads while the fixture is built.
  std::string base = server.baseURL();
};

TEST_F(TwitchAuthTest, TheDeviceFlowAsksForACodeAndPollsUntilTheDJApproves) {
  answer("200 OK", R"({"device_code":"dev-secret","expires_in":1800,"interval":5,"user_code":"ABCDEFGH",)"
                   R"("verification_uri":"https://www.twitch.tv/activate?device-code=ABCDEFGH"})");
  const auto code = requestDeviceCode(http, base, "client-1");
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(code->userCode, "ABCDEFGH");
  EXPECT_EQ(code->deviceCode, "dev-secret");
  EXPECT_EQ(code->verificationUri, "https://www.twitch.tv/activate?device-code=ABCDEFGH");
  EXPECT_EQ(code->expiresIn, 1800s);
  EXPECT_EQ(code->interval, 5s);
  EXPECT_TRUE(last().head.starts_with("POST /oauth2/device HTTP/1.1\r\n"));
  EXPECT_NE(last().head.find("Content-Type: application/x-www-form-urlencoded\r\n"), std::string::npos);
  // Form encoding: each colon becomes %3A and the space between the two scopes a plus.
  EXPECT_EQ(last().body, "client_id=client-1&scopes=chat%3Aread+chat%3Aedit");

  struct Case {
    std::string status;
    std::string body;
    DevicePoll::Kind kind;
    std::string problem;
  };
  // Still waiting and finally refused both come as a 400, so the message decides and not the
  // status. A body without a message is reported by its status. CR and LF each become a space,
  // hence two in "expired  line". A 200 without tokens is a failure too, or an empty pair would
  // pass as approved.
  const std::vector<Case> cases{
      {"400 Bad Request", R"({"status":400,"message":"authorization_pending"})", DevicePoll::Kind::pending, ""},
      {"400 Bad Request", R"({"status":400,"message":"slow_down"})", DevicePoll::Kind::slowDown, ""},
      {"400 Bad Request", R"({"status":400,"message":"invalid device code"})", DevicePoll::Kind::failed, "invalid device code"},
      {"400 Bad Request", R"({"status":400,"message":"expired\r\nline"})", DevicePoll::Kind::failed, "expired  line"},
      {"503 Service Unavailable", "<html>", DevicePoll::Kind::failed, "HTTP 503"},
      {"200 OK", R"({"token_type":"bearer"})", DevicePoll::Kind::failed, "Twitch's answer holds no token"},
  };
  for (const Case& c : cases) {
    answer(c.status, c.body);
    // The 1000 is the current time in seconds. It has no effect on these answers and counts only
    // for the approved one below.
    const DevicePoll poll = pollDeviceCode(http, base, "client-1", "dev-secret", 1000);
    EXPECT_EQ(poll.kind, c.kind) << c.body;
    EXPECT_EQ(poll.problem, c.problem) << c.body;
  }
  EXPECT_EQ(last().body, "client_id=client-1&scopes=chat%3Aread+chat%3Aedit&device_code=dev-secret&"
                         "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code");

  answer("200 OK", R"({"access_token":"acc-1","expires_in":14124,"refresh_token":"ref-1","scope":["chat:read","chat:edit"],"token_type":"bearer"})");
  const DevicePoll approved = pollDeviceCode(http, base, "client-1", "dev-secret", 1000);
  ASSERT_EQ(approved.kind, DevicePoll::Kind::approved) << approved.problem;
  EXPECT_EQ(approved.tokens.access, "acc-1");
  EXPECT_EQ(approved.tokens.refresh, "ref-1");
  // Kept as a point in time, not as a duration: 1000 + 14124 = 15124.
  EXPECT_EQ(approved.tokens.expiresAt, 15124);
}

TEST_F(TwitchAuthTest, ARefreshRotatesThePairAndARevokedOneSaysSignInAgain) {
  answer("200 OK", R"({"access_token":"acc-2","refresh_token":"ref-2","expires_in":14000})");
  const auto renewed = refreshTokens(http, base, "client-1", "ref-1", 500);
  ASSERT_TRUE(renewed) << renewed.error().problem;
  EXPECT_EQ(renewed->access, "acc-2");
  EXPECT_EQ(renewed->refresh, "ref-2");
  // 500 + 14000, counted from the time passed in.
  EXPECT_EQ(renewed->expiresAt, 14500);
  EXPECT_EQ(last().body, "grant_type=refresh_token&refresh_token=ref-1&client_id=client-1");

  answer("400 Bad Request", R"({"error":"Bad Request","status":400,"message":"Invalid refresh token"})");
  auto refused = refreshTokens(http, base, "client-1", "ref-1", 500);
  ASSERT_FALSE(refused);
  // The flag tells the caller that this pair is finished and only a new sign-in helps. The 502 and
  // the failed connection below leave it false, since the same pair may still work later.
  EXPECT_TRUE(refused.error().revoked);
  EXPECT_EQ(refused.error().problem, "Twitch no longer takes the sign-in (Invalid refresh token)");

  answer("502 Bad Gateway", "");
  refused = refreshTokens(http, base, "client-1", "ref-1", 500);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().revoked);
  EXPECT_EQ(refused.error().problem, "Twitch did not renew the sign-in: HTTP 502");

  // Nothing is expected to listen on this port, so the connection itself fails and there is no
  // status to report.
  refused = refreshTokens(http, "http://127.0.0.1:9", "client-1", "ref-1", 500);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().revoked);
  EXPECT_TRUE(refused.error().problem.starts_with("Twitch could not be reached: ")) << refused.error().problem;
  // The problem text is meant to be shown, so it must not repeat the token that was sent.
  EXPECT_EQ(refused.error().problem.find("ref-1"), std::string::npos);
}

TEST_F(TwitchAuthTest, ValidationNamesTheLoginOrSaysTheTokenIsNoGood) {
  answer("200 OK", R"({"client_id":"client-1","login":"MoonBot","scopes":["chat:read","chat:edit"],"user_id":"1","expires_in":5520})");
  const auto valid = validateToken(http, base, "acc-1");
  ASSERT_TRUE(valid) << valid.error().problem;
  // Chat logins are lower case, so "MoonBot" is folded here and callers can compare it as it is.
  EXPECT_EQ(valid->login, "moonbot");
  EXPECT_EQ(valid->clientId, "client-1");
  EXPECT_EQ(valid->scopes, (std::vector<std::string>{"chat:read", "chat:edit"}));
  EXPECT_EQ(valid->expiresIn, 5520s);
  EXPECT_TRUE(last().head.starts_with("GET /oauth2/validate HTTP/1.1\r\n"));
  EXPECT_NE(last().head.find("Authorization: OAuth acc-1\r\n"), std::string::npos);

  answer("401 Unauthorized", R"({"status":401,"message":"invalid access token"})");
  auto invalid = validateToken(http, base, "acc-1");
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().invalid);
  EXPECT_EQ(invalid.error().problem, "Twitch does not take the token (invalid access token)");

  answer("200 OK", "[1,2]");
  invalid = validateToken(http, base, "acc-1");
  ASSERT_FALSE(invalid);
  // The answer cannot be used, but it says nothing against the token. Only the 401 above marks it
  // invalid, so an odd answer does not cost a working sign-in.
  EXPECT_FALSE(invalid.error().invalid);
}

TEST(TwitchTokenFile, WrittenWholeOwnerOnlyAndReadBack) {
  test::TempDir dir;
  const auto file = dir.path() / std::string(kTokenFileName);
  // Two layers: the outer result says whether reading went well, the inner one whether there is a
  // pair. A file that does not exist is a success with nothing in it, a damaged one an error.
  auto none = readTokenFile(file);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  ASSERT_TRUE(writeTokenFile(file, {"acc-1", "ref-1", 1766000000, "moonbot"}));
  const auto read = readTokenFile(file);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->access, "acc-1");
  EXPECT_EQ((*read)->refresh, "ref-1");
  EXPECT_EQ((*read)->expiresAt, 1766000000);
  EXPECT_EQ((*read)->login, "moonbot");
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Only the permission bits are compared: read and write for the owner, nothing for group and
  // others. The tokens are plain text, so these bits are what keeps other users out.
  EXPECT_EQ(st.st_mode & 0777, 0600U);
#endif

  // The unnamed stream is closed at the end of this statement, so the half object is on disk
  // before it is read.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << "{\"accessToken\": ";
  const auto broken = readTokenFile(file);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), platform::pathText(file) + " is no token file of Cuewire's");
}

TEST(TwitchEndpoints, PlainHttpOnlyOnThisMachine) {
  struct Case {
    std::string named;
    std::optional<std::string> base;
  };
  const std::vector<Case> cases{
      {"", "https://id.twitch.tv"},
      {"https://id.example.org/", "https://id.example.org"},
      {"http://127.0.0.1:8123", "http://127.0.0.1:8123"},
      {"http://localhost:8123/", "http://localhost:8123"},
      {"http://[::1]:8123", "http://[::1]:8123"},
      {"http://192.168.1.20:8123", std::nullopt},
      {"http://127.0.0.1.example.org", std::nullopt},
      {"http://localhost@evil.example", std::nullopt},
      {"http://localhost:80@evil.example", std::nullopt},
      {"http://127.0.0.1?@evil.example", "http://127.0.0.1?@evil.example"},
      {"ftp://127.0.0.1", std::nullopt},
  };
  for (const Case& c : cases) {
    test::setEnv("CUEWIRE_TWITCH_ID_URL", c.named);
    const auto base = twitchIdBase();
    // Turns an error into nullopt, so the table compares only whether the address was taken and
    // not the error's text.
    EXPECT_EQ(base ? std::optional<std::string>(*base) : std::nullopt, c.base) << c.named;
  }
  // The environment belongs to the whole process, so the last row's value would reach the tests
  // that run after this one.
  test::unsetEnv("CUEWIRE_TWITCH_ID_URL");
}

} // namespace
} // namespace cuewire::chat
