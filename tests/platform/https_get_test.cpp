// The HTTPS client: a request's method, headers and body as sent, the answer's headers, no
// redirect for a body, and the one overall limit with a reply that keeps dripping in.
#include "platform/https_get.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/loopback.hpp"
#include "support/stub_http.hpp"

namespace cuewire::platform {
namespace {

using namespace std::chrono_literals;

// The server promises 100000 bytes and sends them far too slowly, so only the limit of 1500 ms can
// end the request in time. The size limit of 1 MiB is above the promised length and cannot be what
// stops it.
TEST(HttpsGet, OneLimitForTheWholeRequestEvenWhenTheReplyDrips) {
  // Shared between the test and the server's handler; it ends the dripping once the client has its
  // result.
  std::atomic<bool> done{false};
  test::LoopbackServer drip([&](net::TcpConn conn) {
    conn.setReadDeadline(net::Clock::now() + 5s);
    std::string head;
    char buf[1024];
    // The request's head may come in several reads, so they are gathered until the blank line that
    // ends it.
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto n = conn.read(buf);
      if (!n) {
        return;
      }
      head.append(buf, *n);
    }
    if (!conn.writeAll("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n{")) {
      return;
    }
    // One byte every 100 ms: each read succeeds, so no per-read time-out ever fires.
    for (int i = 0; i < 150 && !done; ++i) {
      std::this_thread::sleep_for(100ms);
      // Fails once the client has given up and closed, which also ends the loop.
      if (!conn.writeAll(" ")) {
        return;
      }
    }
  });
  const auto start = std::chrono::steady_clock::now();
  auto reply = httpsGet("http://127.0.0.1:" + std::to_string(drip.port()) + "/search?term=x", 1500ms, 1024 * 1024);
  const auto took = std::chrono::steady_clock::now() - start;
  done = true;
  EXPECT_FALSE(reply) << "a reply that never ends fails";
  // The lower bound shows that the limit ended the request and not an early failure; 100 ms is
  // left for timer tolerance. Unstopped, the drip would last about 150 x 100 ms = 15 s, far above
  // the upper bound.
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 3s) << "the limit holds for the whole request, dripping included";
}

// One server plays both parts: "/moved" answers with a redirect, any other target with a 429 that
// carries headers and a body.
TEST(HttpsRequest, APostCarriesItsHeadersAndBodyAndTheAnswersHeadersComeBack) {
  test::StubHttpServer server([](const test::RecordedRequest& r) {
    if (r.target() == "/moved") {
      return std::string("HTTP/1.1 307 Temporary Redirect\r\nLocation: /token\r\nContent-Length: 0\r\n\r\n");
    }
    return std::string("HTTP/1.1 429 Too Many Requests\r\nRetry-After: 2\r\nX-RateLimit-Reset-After: 1.5\r\n"
                       "Content-Type: application/json\r\nContent-Length: 20\r\n\r\n{\"retry_after\": 1.5}");
  });
  HttpRequest post;
  post.method = "POST";
  post.url = server.baseURL() + "/token";
  post.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Client-Id", "abc"}};
  post.body = "client_id=abc&scopes=chat%3Aread+chat%3Aedit";
  const auto answer = httpsRequest(post);
  // A 429 is still an answer: the result holds a value, and the caller learns of the refusal from
  // the status.
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 429);
  EXPECT_EQ(answer->body, "{\"retry_after\": 1.5}");
  // Header names are matched without regard to case, and a missing header reads as an empty
  // string.
  EXPECT_EQ(answer->header("retry-after"), "2");
  EXPECT_EQ(answer->header("X-RATELIMIT-RESET-AFTER"), "1.5");
  EXPECT_EQ(answer->header("absent"), "");
  ASSERT_EQ(server.requests().size(), 1U);
  const test::RecordedRequest sent = server.requests()[0];
  EXPECT_TRUE(sent.head.starts_with("POST /token HTTP/1.1\r\n")) << sent.head;
  EXPECT_NE(sent.head.find("Content-Type: application/x-www-form-urlencoded\r\n"), std::string::npos) << sent.head;
  EXPECT_NE(sent.head.find("Client-Id: abc\r\n"), std::string::npos) << sent.head;
  EXPECT_EQ(sent.body, post.body);

  // A body is never sent on to where a redirect points.
  post.url = server.baseURL() + "/moved";
  const auto moved = httpsRequest(post);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->status, 307);
  // The two are the POST to /token and the one to /moved. Had the 307 been followed, a third
  // request would have reached /token.
  EXPECT_EQ(server.requests().size(), 2U);
}

// Unlike the POST above, a GET follows its redirect. X-Old is sent only with the 302, so finding
// it empty shows that headers of an earlier response are not mixed into the final one.
TEST(HttpsRequest, TheHeadersOfTheLastResponseOfARedirectedGet) {
  test::StubHttpServer server([](const test::RecordedRequest& r) {
    if (r.target() == "/old") {
      return std::string("HTTP/1.1 302 Found\r\nLocation: /new\r\nX-Old: 1\r\nContent-Length: 0\r\n\r\n");
    }
    return std::string("HTTP/1.1 200 OK\r\nX-New: 2\r\nContent-Length: 2\r\n\r\nok");
  });
  const auto answer = httpsGet(server.baseURL() + "/old", 3s, 1024);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "ok");
  EXPECT_EQ(answer->header("X-New"), "2");
  EXPECT_EQ(answer->header("X-Old"), "");
}

} // namespace
} // namespace cuewire::platform
