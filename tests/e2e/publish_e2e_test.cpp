// The real binary carrying an admin update to a stub overlay, and watching the overlay's health.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "e2e/process.hpp"
#include "e2e/running.hpp"
#include "support/loopback.hpp"
#include "support/publish_fixture.hpp"

namespace cuewire::test {
namespace {

using namespace std::chrono_literals;

TEST(PublishE2E, CurlAdminUpdateReachesTheOverlayWithItsCover) {
  StubHttpServer overlay([](const RecordedRequest&) { return std::string("HTTP/1.0 200 OK\r\n\r\n"); });
  StubHttpServer itunes([](const RecordedRequest&) {
    return httpAnswer("200 OK", R"({"resultCount":1,"results":[{"artworkUrl100":"https://img/100x100bb.jpg"}]})");
  });
  setEnv("CUEWIRE_ITUNES_URL", itunes.baseURL());
  Running app({}, "\"apiUrl\": \"" + overlay.baseURL() + "\"");
  ASSERT_TRUE(app.proc->waitForOutput("Overlay API reachable  \u2713", 5s)) << app.proc->output();

  Process curl({"curl", "-s", "-u", "source:plumbax",
                "http://127.0.0.1:" + std::to_string(app.port) +
                    "/admin/metadata?mode=updinfo&mount=/traktor&song=Ry+X+-+Berlin"},
               app.installed.dir());
  ASSERT_EQ(curl.waitExit(15s), 0);
  EXPECT_EQ(curl.output(), "<?xml version=\"1.0\"?><iceresponse><message>Metadata update successful</message>"
                           "<return>1</return></iceresponse>");
  ASSERT_TRUE(overlay.waitForRequests(2, 5s)); // the startup probe, then the post
  const auto posts = overlay.bodies("/api/track");
  ASSERT_EQ(posts.size(), 1U);
  EXPECT_EQ(posts[0], R"({"artist":"Ry X","title":"Berlin","coverUrl":"https://img/600x600bb.jpg"})");
  EXPECT_EQ(itunes.requests().at(0).target(), "/search?term=Ry+X+Berlin&media=music&entity=musicTrack&limit=5");
  // The overlay has the post; its line follows once the reply is read.
  EXPECT_TRUE(app.proc->waitForOutput("] [+] Sent to overlay  \u2713\n", 5s)) << app.proc->output();
  const std::string out = app.proc->output();
  EXPECT_NE(out.find("] [>] NOW PLAYING  [source: admin]\n"), std::string::npos) << out;
  EXPECT_NE(roundTrip(app.port, "GET /status HTTP/1.0\r\n\r\n").find(R"("lastTrack":{"artist":"Ry X","title":"Berlin"})"),
            std::string::npos);

  Process refused({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-u", "source:wrong",
                   "http://127.0.0.1:" + std::to_string(app.port) + "/admin/metadata?song=A+-+B"},
                  app.installed.dir());
  ASSERT_EQ(refused.waitExit(15s), 0);
  EXPECT_EQ(refused.output(), "401");

  // A source whose credential has no colon: all of it is the password, so a wrong one is
  // refused and only the right one is let in.
  const std::string unauthorized = "HTTP/1.0 401 Unauthorized\r\n\r\n";
  for (const std::string credential : {"d3JvbmdwYXNz" /* wrongpass */, "cGx1bWJh" /* plumba */}) {
    EXPECT_EQ(roundTrip(app.port, "SOURCE /traktor HTTP/1.0\r\nAuthorization: Basic " + credential +
                                      "\r\nContent-Type: application/ogg\r\n\r\n"),
              unauthorized)
        << credential;
  }
  net::TcpConn source = connectLoopback(app.port);
  ASSERT_TRUE(source.writeAll("SOURCE /traktor HTTP/1.0\r\nAuthorization: Basic cGx1bWJheA==\r\n" // plumbax
                              "Content-Type: application/ogg\r\n\r\n"));
  EXPECT_EQ(readUntilClosed(source, 1s).bytes.substr(0, 17), "HTTP/1.0 200 OK\r\n");
}

TEST(PublishE2E, HealthLinesFollowTheOverlayUpAndDown) {
  StubHttpServer overlay([](const RecordedRequest&) { return std::string("HTTP/1.0 503 Busy\r\n\r\n"); });
  Running app({}, "\"apiUrl\": \"" + overlay.baseURL() + "/\"");
  EXPECT_TRUE(app.proc->waitForOutput("Overlay API NOT reachable", 5s)) << app.proc->output();
  overlay.setReply([](const RecordedRequest&) { return std::string("HTTP/1.0 200 OK\r\n\r\n"); });
  EXPECT_TRUE(app.proc->waitForOutput("] [+] Overlay API reconnected\n", 12s)) << app.proc->output();
  overlay.setReply([](const RecordedRequest&) { return std::string(); });
  EXPECT_TRUE(app.proc->waitForOutput("] [!] Overlay API lost\n", 40s)) << app.proc->output();
  EXPECT_EQ(overlay.requests().at(0).target(), "/health");
}

// The documented limits, on the real clock: a listener that never accepts takes the request
// (the kernel completes the handshake) and never answers.
class SilentPeers : public ::testing::Test {
protected:
  void SetUp() override {
    setEnv("CUEWIRE_ITUNES_URL", "http://127.0.0.1:" + std::to_string(silentSearch->port()));
    setEnv("CUEWIRE_DEEZER_URL", "http://127.0.0.1:" + std::to_string(silentSearch->port()));
  }
  void TearDown() override {
    setEnv("CUEWIRE_ITUNES_URL", "http://127.0.0.1:9");
    setEnv("CUEWIRE_DEEZER_URL", "http://127.0.0.1:9");
  }

  // Sends an admin update and returns when its answer has arrived: the track is detected.
  static std::chrono::steady_clock::time_point announce(std::uint16_t port, std::string_view song) {
    const std::string answer = roundTrip(port, "GET /admin/metadata?song=" + std::string(song) +
                                                   " HTTP/1.0\r\nAuthorization: Basic c291cmNlOnBsdW1iYXg=\r\n\r\n");
    EXPECT_EQ(answer.substr(0, 17), "HTTP/1.0 200 OK\r\n");
    return std::chrono::steady_clock::now();
  }

  std::expected<net::Listener, std::string> silentSearch = net::Listener::open("127.0.0.1", 0);
};

TEST_F(SilentPeers, ASearchThatNeverAnswersCostsTheTrackItsCoverAfterThreeSeconds) {
  StubHttpServer overlay([](const RecordedRequest&) { return std::string("HTTP/1.0 200 OK\r\n\r\n"); });
  Running app({}, "\"apiUrl\": \"" + overlay.baseURL() + "\"");
  ASSERT_TRUE(app.proc->waitForOutput("Waiting for Traktor", 5s));
  const auto detected = announce(app.port, "Kelly+Lee+Owens+-+Melt");
  std::vector<std::string> posts;
  while (posts.empty() && std::chrono::steady_clock::now() - detected < 10s) {
    std::this_thread::sleep_for(10ms);
    posts = overlay.bodies("/api/track");
  }
  const auto waited = std::chrono::steady_clock::now() - detected;
  ASSERT_EQ(posts.size(), 1U) << app.proc->output();
  EXPECT_EQ(posts[0], R"({"artist":"Kelly Lee Owens","title":"Melt"})"); // no cover: no coverUrl
  EXPECT_GE(waited, 2500ms);
  EXPECT_LE(waited, 5s);
}

TEST_F(SilentPeers, AnOverlayThatNeverAnswersIsGivenUpAfterItsReplyLimit) {
  auto silentOverlay = net::Listener::open("127.0.0.1", 0);
  ASSERT_TRUE(silentOverlay);
  Running app({}, "\"apiUrl\": \"http://127.0.0.1:" + std::to_string(silentOverlay->port()) + "\"");
  ASSERT_TRUE(app.proc->waitForOutput("Waiting for Traktor", 15s)) << app.proc->output();
  const auto detected = announce(app.port, "Floating+Points+-+Last+Bloom");
  // 3 s for the cover, then the post's 3 s for a reply that never comes.
  const std::string line = "] [!] Overlay send failed: ";
  while (app.proc->output().find(line) == std::string::npos && std::chrono::steady_clock::now() - detected < 15s) {
    std::this_thread::sleep_for(10ms);
  }
  const auto waited = std::chrono::steady_clock::now() - detected;
  ASSERT_NE(app.proc->output().find(line), std::string::npos) << app.proc->output();
  EXPECT_GE(waited, 5500ms);
  EXPECT_LE(waited, 8s);
}

} // namespace
} // namespace cuewire::test
