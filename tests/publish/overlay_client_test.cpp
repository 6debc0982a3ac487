#include "publish/overlay_client.hpp"

#include "support/publish_fixture.hpp"

namespace cuewire {
namespace {

using namespace std::chrono_literals;
using test::RecordedRequest;

TEST(ParseRawURL, SplitsHostPortAndPath) {
  struct Case {
    std::string_view url;
    std::string_view host;
    std::string_view path;
  };
  const Case cases[] = {
      {"http://overlay.local:3000/api/track", "overlay.local:3000", "/api/track"},
      {"http://overlay.local/api/track", "overlay.local:80", "/api/track"},
      {"HTTPS://overlay.local/health", "overlay.local:443", "/health"},
      {"https://overlay.local:8443", "overlay.local:8443", "/"},
      {"http://[::1]/api/track", "[::1]", "/api/track"},
      {"http://[::1]:3000/x", "[::1]:3000", "/x"},
      {"http://user:secret@host:3000/p", "host:3000", "/p"},
      {"http://h:3000?x=1/api/track", "h:3000", "/"},
      {"http://h:3000/a%20b/api/track#frag", "h:3000", "/a b/api/track"},
      {"/api/track", ":80", "/api/track"},
      {"overlay:3000/api/track", ":80", "/"},
      {"localhost:3000/api/track", ":80", "/"},
      {"http://h:/x", "h:", "/x"},
  };
  for (const auto& c : cases) {
    auto u = parseRawURL(c.url);
    ASSERT_TRUE(u) << c.url << ": " << u.error();
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->path, c.path) << c.url;
  }
}

TEST(ParseRawURL, RejectsWhatDoesNotParse) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"192.168.1.5:3000/api/track", "first path segment in URL cannot contain colon"},
      {"://x", "missing protocol scheme"},
      {"http://h:30x0/", "invalid port \":30x0\" after host"},
      {"http://h/%zz", "invalid URL escape \"%zz\""},
      {"http://h/ok%20then%4", "invalid URL escape \"%4\""},
      {"http://h/a\nb", "invalid control character in URL"},
      {"http://h h/", "invalid character \" \" in host name"},
  };
  for (const auto& [url, why] : cases) {
    auto u = parseRawURL(url);
    ASSERT_FALSE(u) << url;
    EXPECT_NE(u.error().find(why), std::string::npos) << u.error();
    EXPECT_TRUE(u.error().starts_with("parse \"")) << u.error();
  }
}

TEST(Payload, CompactJsonWithCoverOnlyWhenKnown) {
  EXPECT_EQ(payloadJson({"Daft Punk", "One More Time", ""}), R"({"artist":"Daft Punk","title":"One More Time"})");
  EXPECT_EQ(payloadJson({"A & B", "<Live>", "https://x/600x600bb.jpg"}),
            R"({"artist":"A \u0026 B","title":"\u003cLive\u003e","coverUrl":"https://x/600x600bb.jpg"})");
  EXPECT_EQ(payloadJson({"", "", ""}), R"({"artist":"","title":""})");
}

TEST(ReplyJudgement, LooksForTwoHundredAnywhereInTheFirstRead) {
  EXPECT_TRUE(replyJudgedSuccess("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(replyJudgedSuccess("HTTP/1.1 404 Not Found\r\nX-Id: 1200\r\n"));
  EXPECT_FALSE(replyJudgedSuccess("HTTP/1.1 201 Created\r\n\r\n{}"));
  EXPECT_FALSE(replyJudgedSuccess(""));
}

class OverlayClient : public test::PublishTest {};

TEST_F(OverlayClient, PostsExactlyTheDocumentedRequest) {
  for (std::string_view suffix : {"", "/", "///"}) {
    cfg.edit([&](Config& c) { c.APIURL = overlay.baseURL() + std::string(suffix); });
    sendToOverlay("Bj\u00f6rk", "Army of Me", "");
  }
  ASSERT_TRUE(overlay.waitForRequests(3, 2s));
  const std::string body = "{\"artist\":\"Bj\u00f6rk\",\"title\":\"Army of Me\"}";
  const std::string head = "POST /api/track HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(overlay.port()) +
                           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\n\r\n";
  EXPECT_EQ(body.size(), 40U) << "bytes, not letters";
  for (const RecordedRequest& r : overlay.requests()) {
    EXPECT_EQ(r.head, head);
    EXPECT_EQ(r.body, body);
  }
  std::lock_guard lock(state.mu);
  EXPECT_TRUE(state.apiReachable);
  EXPECT_NE(state.lastSentAt, std::chrono::system_clock::time_point{});
}

TEST_F(OverlayClient, PathPrefixOfTheBaseURLIsKept) {
  cfg.edit([&](Config& c) { c.APIURL = overlay.baseURL() + "/overlay/v1/"; });
  sendToOverlay("a", "b", "https://c");
  EXPECT_TRUE(checkAPIHealth());
  ASSERT_TRUE(overlay.waitForRequests(2, 2s));
  EXPECT_EQ(overlay.requests()[0].target(), "/overlay/v1/api/track");
  EXPECT_EQ(overlay.requests()[1].head,
            "GET /overlay/v1/health HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(overlay.port()) + "\r\n\r\n");
}

TEST_F(OverlayClient, ReplyJudgementDecidesStateAndLog) {
  struct Case {
    std::string reply;
    bool success;
    std::string_view logTail;
  };
  const Case cases[] = {
      {"HTTP/1.1 201 Created\r\n\r\n", false, "[!] Overlay send failed: HTTP/1.1 201 Created"},
      {"HTTP/1.1 404 Not Found\r\nX-Request: 200\r\n\r\n", true, "[+] Sent to overlay  \u2713"},
      {"  HTTP/1.0 500 Oops \r\n\r\n", false, "[!] Overlay send failed: HTTP/1.0 500 Oops"},
  };
  for (const auto& c : cases) {
    overlay.setReply([&](const RecordedRequest&) { return c.reply; });
    {
      std::lock_guard lock(state.mu);
      state.apiReachable = !c.success;
      state.lastSentAt = {};
    }
    sendToOverlay("a", "b", "");
    EXPECT_EQ(log.untimed().back(), c.logTail);
    EXPECT_EQ(checkAPIHealth(), c.success);
    std::lock_guard lock(state.mu);
    EXPECT_EQ(state.apiReachable, c.success) << c.reply;
    EXPECT_EQ(state.lastSentAt != std::chrono::system_clock::time_point{}, c.success);
  }
}

TEST_F(OverlayClient, SilenceFailsAfterTheReplyLimit) {
  overlay.setDelay(1500ms); // longer than the limits of the fixture
  {
    std::lock_guard lock(state.mu);
    state.apiReachable = true;
  }
  const auto start = net::Clock::now();
  sendToOverlay("a", "b", "");
  const auto took = net::Clock::now() - start;
  EXPECT_GE(took, publishLimits.postReply);
  EXPECT_LT(took, 1400ms);
  EXPECT_EQ(log.untimed().back(), "[!] Overlay send failed: ");
  EXPECT_FALSE(checkAPIHealth());
  std::lock_guard lock(state.mu);
  EXPECT_FALSE(state.apiReachable);
}

TEST_F(OverlayClient, UnreachableAndInvalidURLs) {
  const std::uint16_t closedPort = [] {
    auto l = net::Listener::open("127.0.0.1", 0);
    return l->port();
  }(); // the listener is gone again: nothing listens there
  cfg.edit([&](Config& c) { c.APIURL = "http://127.0.0.1:" + std::to_string(closedPort); });
  {
    std::lock_guard lock(state.mu);
    state.apiReachable = true;
  }
  sendToOverlay("a", "b", "");
  EXPECT_TRUE(log.untimed().back().starts_with("[!] Overlay API unreachable: dial tcp 127.0.0.1:")) << log.all();
  EXPECT_FALSE(checkAPIHealth());
  {
    std::lock_guard lock(state.mu);
    EXPECT_FALSE(state.apiReachable);
    state.apiReachable = true;
  }

  cfg.edit([&](Config& c) { c.APIURL = "192.168.1.5:3000"; });
  sendToOverlay("a", "b", "");
  EXPECT_TRUE(log.untimed().back().starts_with("[!] Invalid API URL: parse \"192.168.1.5:3000/api/track\": "))
      << log.all();
  EXPECT_FALSE(checkAPIHealth());
  {
    std::lock_guard lock(state.mu);
    EXPECT_TRUE(state.apiReachable) << "an invalid URL leaves the state as it was";
  }

  cfg.edit([&](Config& c) { c.APIURL = "http://[::1]"; }); // a colon in the host: no default port, and no connection
  sendToOverlay("a", "b", "");
  EXPECT_TRUE(log.untimed().back().starts_with("[!] Overlay API unreachable: ")) << log.all();
  EXPECT_EQ(overlay.requests().size(), 0U);
}

} // namespace
} // namespace cuewire
