#include "server/router.hpp"

#include <gtest/gtest.h>

#include "core/config.hpp"
#include "core/state.hpp"
#include "support/log_capture.hpp"
#include "support/front_door_server.hpp"
#include "support/loopback.hpp"
#include "support/pieces.hpp"

namespace cuewire {
namespace {

using namespace std::chrono_literals;

std::expected<RequestHead, HeadError> parse(const std::string& bytes, const std::vector<std::size_t>& pieces = {}) {
  io::MemoryReader mem(bytes, pieces);
  io::BufferedReader br(mem, kConnReaderSize);
  return readRequestHead(br);
}

TEST(RequestHead, ParsedTheSameWhateverTheCut) {
  const std::string request = "source  /Traktor?x=1\tHttp/1.1 extra\r\n"
                              "Content-Type: a\r\n"
                              "content-type:   b  \r\n"
                              "NoColonLine\r\n"
                              " Authorization : Basic eDp5\r\n"
                              "\r\n"
                              "OggS-body";
  for (const auto& cut : test::cuts()) {
    io::MemoryReader mem(request, cut.pieces);
    io::BufferedReader br(mem, kConnReaderSize);
    auto head = readRequestHead(br);
    ASSERT_TRUE(head) << cut.name;
    EXPECT_EQ(head->method, "SOURCE");
    EXPECT_EQ(head->path, "/Traktor?x=1");
    EXPECT_EQ(head->httpVersion, "HTTP/1.1");
    EXPECT_EQ(head->requestLine, "source  /Traktor?x=1\tHttp/1.1 extra");
    EXPECT_EQ(headerValue(head->headers, "content-type"), "b");
    EXPECT_EQ(headerValue(head->headers, "authorization"), "Basic eDp5");
    EXPECT_EQ(headerValue(head->headers, "missing"), "");
    EXPECT_EQ(head->rawHeaders.size(), 4U);
    EXPECT_EQ(head->rawHeaders[2], "NoColonLine");
    EXPECT_EQ(br.peek(9).bytes, "OggS-body") << "bytes after the head stay in the reader";
  }
}

TEST(RequestHead, ShortBrokenAndOversizeHeads) {
  EXPECT_EQ(parse("GET\r\n\r\n").error(), HeadError::noRequest);
  EXPECT_EQ(parse("").error(), HeadError::noRequest);
  EXPECT_EQ(parse("GET / HTTP/1.0").error(), HeadError::noRequest) << "no line feed";
  EXPECT_EQ(parse("   \r\n").error(), HeadError::noRequest);

  auto twoFields = parse("get /status\n\n");
  ASSERT_TRUE(twoFields);
  EXPECT_EQ(twoFields->httpVersion, "HTTP/1.0");

  auto cutShort = parse("GET / HTTP/1.1\r\nHost: a\r\nX-Half: b");
  ASSERT_TRUE(cutShort) << "a failed header read routes with the lines so far";
  EXPECT_EQ(cutShort->rawHeaders, std::vector<std::string>{"Host: a"});

  const std::string bigLine = "GET /" + std::string(kMaxRequestHeadBytes, 'a') + " HTTP/1.1\r\n\r\n";
  EXPECT_EQ(parse(bigLine).error(), HeadError::tooLarge);

  std::string manyLines = "GET / HTTP/1.1\r\n";
  for (std::size_t i = 0; i <= kMaxHeaderLines; ++i) {
    manyLines += "X-" + std::to_string(i) + ": v\r\n";
  }
  EXPECT_EQ(parse(manyLines + "\r\n").error(), HeadError::tooLarge);

  std::string justEnough = "GET / HTTP/1.1\r\n";
  for (std::size_t i = 0; i < kMaxHeaderLines; ++i) {
    justEnough += "X-" + std::to_string(i) + ": v\r\n";
  }
  EXPECT_TRUE(parse(justEnough + "\r\n"));

  std::string bigHeaders = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 20; ++i) {
    bigHeaders += "X-Big: " + std::string(1000, 'b') + "\r\n";
  }
  EXPECT_EQ(parse(bigHeaders + "\r\n").error(), HeadError::tooLarge) << "the limit covers the whole head";
}

// Fed a byte at a time, the scanner calls the head complete exactly where the blocking
// reader stops reading it, and too large where the reader gives up.
TEST(HeadScanner, StopsWhereTheReaderStops) {
  const std::string cases[] = {
      "SOURCE /traktor HTTP/1.0\r\nA: b\r\n\r\nOggS-body",
      "GET /\n\nmore",
      "GET\r\nrefused at once",
      "GET / HTTP/1.1\r\nHost: x\r\n \t \r\nafter",
      "GET / HTTP/1.1\r\nX: y\r\n\u3000\r\nbody",
  };
  for (const std::string& c : cases) {
    io::MemoryReader mem(c);
    io::BufferedReader br(mem, kConnReaderSize);
    (void)readRequestHead(br);
    const std::size_t consumed = c.size() - br.buffered();
    HeadScanner scanner;
    for (std::size_t n = 1; n <= c.size(); ++n) {
      const auto status = scanner.scan(std::string_view(c).substr(0, n));
      if (n < consumed) {
        ASSERT_EQ(status, HeadScanner::Status::incomplete) << c << " at " << n;
      } else {
        ASSERT_EQ(status, HeadScanner::Status::complete) << c << " at " << n;
        EXPECT_EQ(scanner.headLength(), consumed) << c;
        break;
      }
    }
  }

  std::string many = "GET / HTTP/1.1\r\n";
  for (std::size_t i = 0; i < kMaxHeaderLines; ++i) {
    many += "X: v\r\n";
  }
  HeadScanner lines;
  EXPECT_EQ(lines.scan(many), HeadScanner::Status::incomplete) << "100 header lines are fine";
  EXPECT_EQ(lines.scan(many + "X: v\r\n"), HeadScanner::Status::tooLarge) << "the 101st is not";

  const std::string longLine = "GET /" + std::string(kMaxRequestHeadBytes, 'a');
  HeadScanner bytes;
  EXPECT_EQ(bytes.scan(longLine.substr(0, kMaxRequestHeadBytes)), HeadScanner::Status::incomplete)
      << "a peer that stops here is routed with what it sent, as the reader would";
  EXPECT_EQ(bytes.scan(longLine.substr(0, kMaxRequestHeadBytes + 1)), HeadScanner::Status::tooLarge);
}

TEST(Router, RouteTable) {
  const std::tuple<std::string_view, std::string_view, Route> cases[] = {
      {"GET", "/", Route::status},
      {"GET", "/status", Route::status},
      {"GET", "/health", Route::status},
      {"GET", "/status?x=1", Route::notFound},
      {"GET", "/STATUS", Route::notFound},
      {"HEAD", "/", Route::notFound},
      {"POST", "/status", Route::notFound},
      {"GET", "/other", Route::notFound},
      {"OPTIONS", "*", Route::options},
      {"OPTIONS", "/traktor", Route::options},
      {"GET", "/overlay", Route::overlay},
      {"GET", "/overlay?hide=10&cover=0&align=right", Route::overlay},
      {"GET", "/overlay/", Route::notFound},
      {"GET", "/overlay.html", Route::notFound},
      {"GET", "/Overlay", Route::notFound},
      {"PUT", "/overlay", Route::notFound},
      {"GET", "/events", Route::events},
      {"GET", "/events?scene=2", Route::events},
      {"GET", "/events/", Route::notFound},
      {"GET", "/events/x", Route::notFound},
      {"GET", "/EVENTS", Route::notFound},
      {"POST", "/events", Route::notFound},
      {"GET", "/nowplaying.json", Route::nowPlaying},
      {"GET", "/nowplaying.json?t=1", Route::nowPlaying},
      {"GET", "/nowplaying.jsonx", Route::notFound},
      {"GET", "/nowplaying", Route::notFound},
      {"HEAD", "/nowplaying.json", Route::notFound},
  };
  for (const auto& [method, path, want] : cases) {
    EXPECT_EQ(chooseRoute(method, path), want) << method << " " << path;
  }
}

TEST(Router, MountMatching) {
  const Config saved = *cfg.get();
  const std::tuple<std::string_view, std::string_view, bool> cases[] = {
      {"/traktor", "/TRAKTOR?x=1", true},
      {"/traktor", "/traktor", true},
      {"/traktor", "/other", false},
      {"/traktor", "/traktor/", false},
      {"traktor", "/traktor", true},
      {"", "/", true},
      {"/", "/anything?at=all", true},
      {"/Stra\u00dfe", "/STRA\u00dfE", true},
      {"/live", "/live2", false},
  };
  for (const auto& [mount, path, want] : cases) {
    cfg.edit([&](Config& c) { c.BroadcastMount = std::string(mount); });
    EXPECT_EQ(isMount(path), want) << mount << " " << path;
  }
  cfg = saved;
}

TEST(Router, StatusBodyFromLiveState) {
  {
    std::lock_guard lock(state.mu);
    state.traktorConnected = false;
    state.lastArtist.clear();
    state.lastTitle.clear();
  }
  EXPECT_EQ(statusBody(),
            R"({"status":"ok","version":"0.5.3","traktorConnected":false,"lastTrack":{"artist":"","title":""}})");
  {
    std::lock_guard lock(state.mu);
    state.traktorConnected = true;
    state.lastArtist = "The \"Band\" \\ <&>";
    state.lastTitle = "Tr\u00e4ck\n";
  }
  EXPECT_EQ(statusBody(), "{\"status\":\"ok\",\"version\":\"0.5.3\",\"traktorConnected\":true,"
                          "\"lastTrack\":{\"artist\":\"The \\\"Band\\\" \\\\ <&>\",\"title\":\"Tr\u00e4ck\\n\"}}");
  std::lock_guard lock(state.mu);
  state.traktorConnected = false;
  state.lastArtist.clear();
  state.lastTitle.clear();
}

// Credentials, cookies, the page's token and the settings link's key never reach the log.
TEST(Router, DebugDumpHidesCredentials) {
  test::DebugScope debug(true);
  test::LogCapture capture;
  auto head = parse("GET /settings?lang=de&key=0123456789abcdef0123456789abcdef HTTP/1.1\r\nHost: x\r\n"
                    "authorization: Basic c291cmNlOnBsdW1iYXg=\r\nProxy-Authorization: Basic cHJveHk6c2VjcmV0\r\n"
                    "Cookie: cuewire-abc=fedcba9876543210; other=1\r\nX-Cuewire-Token: tok-secret\r\n\r\n");
  ASSERT_TRUE(head);
  dumpRequest(*head);
  std::string rule;
  for (int i = 0; i < 62; ++i) {
    rule += "\u2500";
  }
  const std::string side = rule.substr(0, 22 * 3);
  EXPECT_EQ(capture.untimed(),
            (std::vector<std::string>{side + " INCOMING REQUEST " + side, "  GET /settings?lang=de&key=*** HTTP/1.1",
                                      "  Host: x", "  authorization: ***", "  Proxy-Authorization: ***",
                                      "  Cookie: ***", "  X-Cuewire-Token: ***", rule}));
  for (const char* secret : {"c291cmNl", "cHJveHk6", "fedcba98", "0123456789abcdef", "tok-secret"}) {
    EXPECT_EQ(capture.all().find(secret), std::string::npos) << secret;
  }
}

// A request a browser made, as a page in it makes one, against what source clients send:
// curl, Mixxx, butt, ezstream, ffmpeg and libshout name this machine's address and no origin.
TEST(Router, TellsARequestABrowserMadeFromASourceClients) {
  const struct {
    std::string headers;
    bool browser;
  } cases[] = {
      {"Host: 127.0.0.1:8000\r\nUser-Agent: curl/7.88.1\r\n", false},
      {"Host: localhost:8000\r\nUser-Agent: libshout/2.4.6\r\n", false},
      {"Host: [::1]:8000\r\n", false},
      {"Host: 127.0.0.2\r\n", false},
      {"Host: 0.0.0.0:8000\r\n", false},
      {"Host: cuewire.localhost:8000\r\n", false},
      {"", false}, // HTTP/1.0 without a Host
      {"Host: 127.0.0.1:8000\r\nSec-Fetch-Site: none\r\n", false}, // typed into the address bar
      {"Host: 127.0.0.1:8000\r\nOrigin: http://evil.example\r\n", true},
      {"Host: 127.0.0.1:8000\r\nOrigin: null\r\n", true},
      {"Host: 127.0.0.1:8000\r\nSec-Fetch-Site: cross-site\r\n", true},
      {"Host: 127.0.0.1:8000\r\nSec-Fetch-Site: same-site\r\n", true},
      {"Host: evil.example:8000\r\n", true}, // DNS rebinding
      {"Host: 8.8.8.8:8000\r\n", true},      // no address of this machine
  };
  for (const auto& c : cases) {
    const auto head = parse("GET /admin/metadata?mode=updinfo&song=x HTTP/1.1\r\n" + c.headers + "\r\n");
    ASSERT_TRUE(head);
    EXPECT_EQ(madeByABrowser(head->headers), c.browser) << c.headers;
  }
}

class RouterOnLoopback : public ::testing::Test {
protected:
  test::FrontDoorServer server;
};

TEST_F(RouterOnLoopback, AnswersStatusAnd404ThenCloses) {
  const std::string status = test::roundTrip(server.port(), "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(status, "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n" + statusBody());

  for (std::string_view req : {"GET /nope HTTP/1.1\r\n\r\n", "POST /admin/metadata HTTP/1.1\r\n\r\n",
                               "SOURCE /other HTTP/1.0\r\n\r\n", "HEAD / HTTP/1.0\r\n\r\n"}) {
    const std::string answer = test::roundTrip(server.port(), req);
    EXPECT_EQ(answer, "HTTP/1.0 404 Not Found\r\n\r\n") << req;
    EXPECT_EQ(answer.size(), 26U);
  }
}

TEST_F(RouterOnLoopback, BadHeadsAreClosedWithoutAnAnswer) {
  EXPECT_EQ(test::roundTrip(server.port(), "GET\r\n"), "");
  EXPECT_EQ(test::roundTrip(server.port(), "GET /" + std::string(kMaxRequestHeadBytes, 'x') + "\r\n"), "");
  std::string binary;
  for (int i = 0; i < 4096; ++i) {
    binary.push_back(static_cast<char>((i * 7919) & 0xFF));
  }
  binary += "\r\n\r\n";
  const std::string answer = test::roundTrip(server.port(), binary, 3s);
  EXPECT_TRUE(answer.empty() || answer == kNotFoundAnswer) << answer;
}

TEST_F(RouterOnLoopback, HeadLinesAfterRequestLineMayTrickle) {
  net::TcpConn conn = test::connectLoopback(server.port());
  for (std::string_view piece : {"GE", "T / HT", "TP/1.1\r", "\nHost:", " x\r\n", "\r\n"}) {
    ASSERT_TRUE(conn.writeAll(piece));
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(test::readUntilClosed(conn, 5s).bytes.substr(0, 15), "HTTP/1.0 200 OK");
}

} // namespace
} // namespace cuewire
