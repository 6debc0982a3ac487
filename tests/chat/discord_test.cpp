/*
 * Checks how a track becomes a Discord webhook post and how DiscordPoster delivers it, then which
 * service URLs are accepted and how they are shown without their secret. The body tests call
 * discordBody directly. The delivery tests run a poster against a stub HTTP server on loopback,
 * which answers from a queue of replies set by the test and notes when each request came. Posting
 * does not report the outcome, so these tests wait for requests or log lines before they compare
 * anything.
 */
#include <gtest/gtest.h>

#include "chat/discord.hpp"
#include "chat/service_url.hpp"
#include "support/log_capture.hpp"
#include "support/stub_http.hpp"

#include <mutex>
#include <thread>

namespace cuewire::chat {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

const ChatTrack kKerala{"Bonobo", "Kerala", "Migration", "Ninja Tune", "2017", "", ""};

TEST(DiscordBody, AWebCoverByItsUrlAndNoMentions) {
  // With no image bytes the body is plain JSON, and the second argument appears nowhere in it.
  const DiscordBody b = discordBody({kKerala, "https://img.example/cover.jpg", nullptr, ""}, "unused");
  EXPECT_EQ(b.contentType, "application/json");
  EXPECT_EQ(b.body,
            R"({"embeds":[{"title":"Kerala","description":"Bonobo","fields":[{"name":"Album","value":"Migration","inline":true},)"
            R"({"name":"Label","value":"Ninja Tune","inline":true},{"name":"Year","value":"2017","inline":true}],)"
            R"("thumbnail":{"url":"https://img.example/cover.jpg"}}],"allowed_mentions":{"parse":[]}})");
  // Empty track fields leave out the whole fields list, and an empty cover URL leaves out the
  // thumbnail. The name "@everyone" stays in the text; the empty parse list is what keeps Discord
  // from notifying anyone.
  const DiscordBody bare = discordBody({{"@everyone", "Title", "", "", "", "", ""}, "", nullptr, ""}, "unused");
  EXPECT_EQ(bare.body, R"({"embeds":[{"title":"Title","description":"@everyone"}],"allowed_mentions":{"parse":[]}})");
}

// A Discord webhook on loopback: answers chosen per request, each request's time recorded.
class DiscordTest : public ::testing::Test {
protected:
  // Replies are used up in order, one for each request; once they run out, the server answers 204,
  // which counts as success.
  void answers(std::vector<std::string> replies) {
    std::lock_guard lock(mu);
    queue = std::move(replies);
  }
  std::string webhook() const { return server.baseURL() + "/api/webhooks/123456/s3cret-token"; }
  std::size_t answered() {
    std::lock_guard lock(mu);
    return times.size();
  }

  test::LogCapture log;
  std::mutex mu;
  std::vector<std::string> queue;
  std::vector<Steady::time_point> times;
  // Declared after the members its handler uses, so it is destroyed before them. The handler takes
  // mu, so a test must not hold that lock while it waits for an answer.
  test::StubHttpServer server{[this](const test::RecordedRequest&) {
    std::lock_guard lock(mu);
    times.push_back(Steady::now());
    if (queue.empty()) {
      return std::string("HTTP/1.1 204 No Content\r\n\r\n");
    }
    std::string reply = queue.front();
    queue.erase(queue.begin());
    return reply;
  }};
};

TEST_F(DiscordTest, ACoverFromTheDJsFilesIsAttachedByteForByte) {
  std::string png("\x89PNG\r\n\x1a\n", 8);
  // The length is given because the data starts with a NUL, which would otherwise end the string;
  // the 20 bytes are the 19 written ones and the literal's closing NUL. The line that looks like a
  // multipart boundary and the 0xff bytes, which are not valid UTF-8, would expose any handling of
  // the image as text.
  png += std::string("\0\r\n--cuewire-0123\r\n", 20) + std::string(3000, '\xff');
  DiscordPoster poster(webhook());
  poster.post({kKerala, "", std::make_shared<const std::string>(png), "image/png"});
  ASSERT_TRUE(server.waitForRequests(1, 5s));
  const test::RecordedRequest r = server.requests()[0];
  EXPECT_TRUE(r.head.starts_with("POST /api/webhooks/123456/s3cret-token HTTP/1.1\r\n"));
  const auto type = r.head.find("Content-Type: multipart/form-data; boundary=");
  ASSERT_NE(type, std::string::npos) << r.head;
  // 44 is the length of "Content-Type: multipart/form-data; boundary=", so this takes the rest of
  // that header line.
  const std::string boundary = r.head.substr(type + 44, r.head.find("\r\n", type) - type - 44);
  // Position 2, because the body must open with "--" and then the boundary.
  EXPECT_EQ(r.body.find(boundary, 0), 2U);
  const std::string fileHead = "Content-Disposition: form-data; name=\"files[0]\"; filename=\"cover.png\"\r\n"
                               "Content-Type: image/png\r\n\r\n";
  const auto start = r.body.find(fileHead);
  ASSERT_NE(start, std::string::npos) << r.body.substr(0, 400);
  const auto bytesAt = start + fileHead.size();
  EXPECT_EQ(r.body.substr(bytesAt, png.size()), png);
  // Nothing may follow the image but the closing delimiter, so the file has to be the last part.
  EXPECT_EQ(r.body.substr(bytesAt + png.size()), "\r\n--" + boundary + "--\r\n");
  EXPECT_NE(r.body.find(R"("thumbnail":{"url":"attachment://cover.png"})"), std::string::npos);
  EXPECT_NE(r.body.find("name=\"payload_json\"\r\nContent-Type: application/json\r\n\r\n{\"embeds\""), std::string::npos);
}

TEST_F(DiscordTest, A429IsWaitedOutAsDiscordAsksAndThePostGoesThrough) {
  // The header asks for 1 s and the body for 1.2 s. Three blanks pad the body to the announced 40
  // bytes.
  answers({"HTTP/1.1 429 Too Many Requests\r\nRetry-After: 1\r\nContent-Type: application/json\r\nContent-Length: 40\r\n\r\n"
           "{\"retry_after\": 1.2, \"global\": false}   "});
  DiscordPoster poster(webhook());
  poster.post({kKerala, "https://img.example/c.jpg", nullptr, ""});
  ASSERT_TRUE(server.waitForRequests(2, 5s));
  // The stub records a request before it asks for the reply: wait for the second reply's time.
  for (int i = 0; i < 500 && answered() < 2; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(times.size(), 2U);
  // 1100 ms lies between the two waits: obeying the header alone would retry after about 1 s and
  // fail here.
  EXPECT_GE(times[1] - times[0], 1100ms) << "the longer of Retry-After and retry_after";
  EXPECT_EQ(server.bodies()[0], server.bodies()[1]);
  // A wait that ends in a delivered post must not leave a warning in the log.
  EXPECT_EQ(log.count("[!]"), 0) << log.all();
}

TEST_F(DiscordTest, ARefusalIsOneWarningWithoutTheWebhooksToken) {
  const std::string notFound = test::httpAnswer("404 Not Found", R"({"message": "Unknown Webhook", "code": 10015})");
  answers({notFound, notFound, notFound});
  DiscordPoster poster(webhook());
  for (int i = 0; i < 3; ++i) {
    poster.post({kKerala, "", nullptr, ""});
    // Waiting for each request before the next post keeps the short queue from dropping one.
    ASSERT_TRUE(server.waitForRequests(static_cast<std::size_t>(i + 1), 5s));
  }
  ASSERT_TRUE(log.waitFor("Unknown Webhook", 2s));
  // Leaves time for a second warning to appear, since waitFor already returns at the first.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(log.count("[!] Discord (" + server.baseURL() + "/api/webhooks/123456/\u2026): Discord refused the post: HTTP 404 (Unknown Webhook)"), 1)
      << log.all();
  EXPECT_EQ(log.all().find("s3cret-token"), std::string::npos);
  EXPECT_EQ(poster.lastProblem(), "Discord refused the post: HTTP 404 (Unknown Webhook)");
}

TEST_F(DiscordTest, TheQueueIsShortAndAStopEndsAWaitAtOnce) {
  // The slow answer holds T0 under way while T1 to T9 are posted, so they pile up in the queue.
  server.setDelay(300ms);
  {
    DiscordPoster poster(webhook());
    poster.post({{"A", "T0", "", "", "", "", ""}, "", nullptr, ""});
    ASSERT_TRUE(server.waitForRequests(1, 5s));
    for (int i = 1; i < 10; ++i) {
      poster.post({{"A", "T" + std::to_string(i), "", "", "", "", ""}, "", nullptr, ""});
    }
    ASSERT_TRUE(server.waitForRequests(5, 5s));
    // Longer than one delayed answer, so a sixth request would have arrived by now.
    std::this_thread::sleep_for(400ms);
  }
  const auto bodies = server.bodies();
  ASSERT_EQ(bodies.size(), 5U) << "one under way, four waiting; the rest dropped";
  EXPECT_NE(bodies[0].find("\"T0\""), std::string::npos);
  // T1 to T5 are gone: when the queue is full, the oldest waiting post gives way to the newest.
  EXPECT_NE(bodies[1].find("\"T6\""), std::string::npos);
  EXPECT_NE(bodies[4].find("\"T9\""), std::string::npos);

  server.setDelay(0ms);
  answers({"HTTP/1.1 429 Too Many Requests\r\nRetry-After: 30\r\nContent-Length: 0\r\n\r\n"});
  // The server keeps the requests of the first half, so the new one is counted from here.
  const auto before = server.requests().size();
  const auto started = Steady::now();
  {
    DiscordPoster poster(webhook());
    poster.post({kKerala, "", nullptr, ""});
    ASSERT_TRUE(server.waitForRequests(before + 1, 5s));
  }
  // The poster's destructor ran at the end of the block above; had it sat out the Retry-After,
  // this would be 30 s.
  EXPECT_LT(Steady::now() - started, 3s);
}

TEST(ServiceUrl, HttpsAnywherePlainHttpOnlyHereAndTheSecretLeftOut) {
  EXPECT_TRUE(serviceUrl("https://discord.com/api/webhooks/1/x"));
  EXPECT_TRUE(serviceUrl("http://127.0.0.1:9000/api/webhooks/1/x"));
  EXPECT_FALSE(serviceUrl("http://discord.com/api/webhooks/1/x"));
  // What stands before the @ is a user name and password; the host is discord.com, so this is
  // plain HTTP to another machine.
  EXPECT_FALSE(serviceUrl("http://localhost:1@discord.com/api/webhooks/1/x"));
  EXPECT_FALSE(serviceUrl("discord.com/api/webhooks/1/x"));
}

// A webhook's token never shows, however the URL is written.
TEST(ServiceUrl, TheSecretIsLeftOutWhereverItStands) {
  const std::string hooks = "https://discord.com/api/webhooks/123/";
  // After "webhooks" the ID stays and everything behind it goes, even a further "/slack".
  // Elsewhere the last path segment goes, with or without a slash after it, and a query is cut
  // from its "?" on. A URL with neither path nor query stays as it is.
  const struct {
    std::string url, shown;
  } cases[] = {
      {hooks + "abc-def", hooks + "\u2026"},
      {hooks + "abc-def/", hooks + "\u2026"},
      {hooks + "abc-def/slack", hooks + "\u2026"},
      {hooks + "abc-def/github", hooks + "\u2026"},
      {hooks + "abc-def?wait=true", hooks + "\u2026"},
      {hooks + "abc-def#frag", hooks + "\u2026"},
      {"https://discord.com/api/webhooks/123?token=abc-def", "https://discord.com/api/webhooks/123?\u2026"},
      {"https://discord.com/api/v10/webhooks/123/abc-def", "https://discord.com/api/v10/webhooks/123/\u2026"},
      {"https://hooks.example/post/abc-def/", "https://hooks.example/post/\u2026"},
      {"https://hooks.example/post/abc-def?x=1", "https://hooks.example/post/\u2026"},
      {"https://discord.com", "https://discord.com"},
      {"https://discord.com/?abc-def", "https://discord.com/?\u2026"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(withoutSecret(c.url), c.shown) << c.url;
    EXPECT_EQ(withoutSecret(c.url).find("abc-def"), std::string::npos) << c.url;
  }
}

} // namespace
} // namespace cuewire::chat
