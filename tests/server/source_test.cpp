#include "server/source.hpp"

#include <thread>

#include "core/log.hpp"
#include "server/admin.hpp"
#include "support/front_door_server.hpp"
#include "support/ogg_builder.hpp"
#include "support/publish_fixture.hpp"

namespace cuewire {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kAuth = "Authorization: Basic c291cmNlOnBsdW1iYXg=\r\n"; // source:plumbax

TEST(HexDump, RowsOfSixteen) {
  EXPECT_EQ(hexDump(""), "  (empty)");
  EXPECT_EQ(hexDump(std::string("OggS\x00\x02", 6) + std::string(10, '\0')),
            "  0000  4f 67 67 53 00 02 00 00  00 00 00 00 00 00 00 00  |OggS............|\n");
  EXPECT_EQ(hexDump("abc"), "  0000  61 62 63" + std::string(42, ' ') + "|abc|\n");
  const std::string two = hexDump(std::string(17, 'A') + "\x7f");
  EXPECT_EQ(two, "  0000  41 41 41 41 41 41 41 41  41 41 41 41 41 41 41 41  |AAAAAAAAAAAAAAAA|\n"
                 "  0010  41 7f" + std::string(45, ' ') + "|A.|\n");
}

TEST(MetaInt, DecimalPrefix) {
  const std::pair<std::string_view, std::int64_t> cases[] = {
      {"8192", 8192}, {"8192abc", 8192}, {"abc", 0},  {"-5", -5}, {"+16000", 16000},
      {"", 0},        {"-", 0},          {"99999999999999999999", 0}, {"9223372036854775807", INT64_MAX},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(parseMetaInt(text), want) << text;
  }
}

class SourceRoute : public test::PublishTest {
protected:
  SourceRoute() { debugOn = false; } // the debug peek waits; the tests that want it turn it on
  test::FrontDoorServer server;

  net::TcpConn open(const std::string& head) {
    net::TcpConn c = test::connectLoopback(server.port());
    EXPECT_TRUE(c.writeAll(head));
    return c;
  }
  // Reads exactly what the handshake answers (it writes once, then waits for the stream).
  static std::string answer(net::TcpConn& c, std::size_t size) {
    std::string out;
    c.setReadDeadline(net::Clock::now() + 5s);
    char buf[256];
    while (out.size() < size) {
      auto n = c.read({buf, std::min(sizeof buf, size - out.size())});
      if (!n) {
        break;
      }
      out.append(buf, *n);
    }
    return out;
  }
  bool connected() {
    std::lock_guard lock(state.mu);
    return state.traktorConnected;
  }
  // Waits for the line, with a bound well past the 5 s debug peek.
  bool waitForLog(std::string_view text) { return log.waitFor(text, 15s); }
};

TEST_F(SourceRoute, AnswersByMethodVersionAndExpect) {
  struct Case {
    std::string head;
    std::string_view want;
  };
  // Spelled out as the peer reads them, not taken from the constants the code sends.
  constexpr std::string_view continued = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.0 200 OK\r\n\r\n";
  constexpr std::string_view ok = "HTTP/1.0 200 OK\r\n\r\n";
  const Case cases[] = {
      {"PUT /traktor HTTP/1.1\r\nExpect: 100-continue\r\n", continued},
      {"PUT /traktor HTTP/1.1\r\nExpect: 100-Continue\r\n", continued},
      {"PUT /traktor HTTP/1.0\r\nExpect: 100-continue\r\n", ok},
      {"PUT /traktor HTTP/1.1\r\n", ok},
      {"SOURCE /traktor HTTP/1.1\r\nExpect: 100-continue\r\n", ok},
      {"source /TRAKTOR?x=1 ICE/1.0\r\n", ok},
  };
  for (const auto& c : cases) {
    net::TcpConn conn = open(c.head + std::string(kAuth) + "Content-Type: audio/mpeg\r\n\r\n");
    EXPECT_EQ(answer(conn, c.want.size()), c.want) << c.head;
    EXPECT_TRUE(waitForLog("Traktor broadcast CONNECTED"));
  }
  EXPECT_EQ(kSourceContinueOk.size(), 44U);
  EXPECT_EQ(kSourceOk.size(), 19U);
}

TEST_F(SourceRoute, RefusedSourcesGetTheirAnswerAndLeaveTheCountAlone) {
  net::TcpConn live = open("SOURCE /traktor HTTP/1.0\r\n" + std::string(kAuth) + "Content-Type: application/ogg\r\n\r\n");
  ASSERT_EQ(answer(live, kSourceOk.size()), kSourceOk);
  ASSERT_TRUE(waitForLog("continuous metadata listener active"));
  EXPECT_TRUE(connected());

  EXPECT_EQ(test::roundTrip(server.port(), "SOURCE /traktor HTTP/1.0\r\n\r\n"), "HTTP/1.0 401 Unauthorized\r\n\r\n");
  EXPECT_EQ(kUnauthorizedNoChallenge.size(), 29U);
  EXPECT_EQ(test::roundTrip(server.port(), "PUT /traktor HTTP/1.0\r\n\r\n"),
            "HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"IceCast\"\r\n\r\n");
  EXPECT_EQ(test::roundTrip(server.port(), "PUT /traktor HTTP/1.1\r\nAuthorization: Basic eDp5\r\n\r\n"),
            kUnauthorizedWithChallenge);
  EXPECT_TRUE(connected()) << "a refused source does not hide the live one";
  const auto lines = log.untimed();
  // A request without credentials is a probe (libshout's first): its 401, no alarm. A wrong
  // password warns and names the address.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[!] Broadcast auth FAILED \u2014 check 'broadcastPass' in config.json"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "        the refused source came from 127.0.0.1"), 1) << log.all();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("[!] Traktor broadcast disconnected  (duration: "); }),
            3);

  // A second live source, then the first leaves: still connected until the last one ends.
  net::TcpConn second = open("PUT /traktor HTTP/1.0\r\n" + std::string(kAuth) + "Content-Type: audio/mpeg\r\n\r\n");
  ASSERT_EQ(answer(second, kSourceOk.size()), kSourceOk);
  live.close();
  ASSERT_TRUE(waitForLog("[OGG] Stream ended (Traktor disconnected) after 0 pages"));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(connected());
  second.close();
  for (int i = 0; i < 100 && connected(); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(connected());
}

TEST_F(SourceRoute, ConnectionBlockAndFormatChoice) {
  struct Case {
    std::string headers;
    std::vector<std::string> block;  // the lines after CONNECTED
    std::string_view readerLine;     // what the chosen reader says first
  };
  const Case cases[] = {
      {"Content-Type: AUDIO/OGG\r\nice-name: Friday Mix\r\n",
       {"      Method        : SOURCE HTTP/1.0", "      Stream name   : Friday Mix", "      Content-Type  : audio/ogg", ""},
       "[+] Ogg/Vorbis stream \u2014 continuous metadata listener active"},
      {"Content-Type: application/ogg\r\nicy-metaint: 16000\r\n",
       {"      Method        : SOURCE HTTP/1.0", "      Content-Type  : application/ogg", "      ICY-MetaInt   : 16000 bytes", ""},
       "[+] ICY metadata mode  (metaint=16000 bytes)"},
      {"Content-Type: application/ogg\r\nicy-metaint: -5\r\n",
       {"      Method        : SOURCE HTTP/1.0", "      Content-Type  : application/ogg", ""},
       "[+] Ogg/Vorbis stream \u2014 continuous metadata listener active"},
      {"Content-Type: audio/mpeg\r\nTransfer-Encoding: Chunked\r\n",
       {"      Method        : SOURCE HTTP/1.0", "      Content-Type  : audio/mpeg", "      Transfer-Enc  : Chunked", ""},
       "      [Chunked encoding detected \u2014 decoding]"},
      {"",
       {"      Method        : SOURCE HTTP/1.0", "      Content-Type  : ", ""},
       "[!] Unknown stream format \u2014 no ICY-MetaInt and Content-Type is not ogg."},
  };
  for (const auto& c : cases) {
    test::LogCapture capture;
    net::TcpConn conn = open("SOURCE /traktor HTTP/1.0\r\n" + std::string(kAuth) + c.headers + "\r\n");
    EXPECT_EQ(answer(conn, kSourceOk.size()), kSourceOk);
    conn.close();
    for (int i = 0; i < 100 && capture.all().find("disconnected") == std::string::npos; ++i) {
      std::this_thread::sleep_for(20ms);
    }
    const auto lines = capture.untimed();
    const auto at = std::find(lines.begin(), lines.end(), "[+] Traktor broadcast CONNECTED");
    ASSERT_NE(at, lines.end()) << capture.all();
    EXPECT_EQ(std::vector<std::string>(at + 1, at + 1 + static_cast<long>(c.block.size())), c.block) << c.headers;
    EXPECT_EQ(*(at + 1 + static_cast<long>(c.block.size())), c.readerLine) << c.headers;
  }
}

TEST_F(SourceRoute, ChunkedOggStreamReachesTheOverlay) {
  const std::string ogg = test::chainedTrack(1, {"ENCODER=Traktor"}) +
                          test::chainedTrack(2, {"ARTIST=Moderat", "TITLE=Bad Kingdom"}) +
                          test::chainedTrack(3, {"ARTIST=Apparat", "TITLE=Goodbye"});
  std::string chunked;
  for (std::size_t i = 0; i < ogg.size(); i += 1000) {
    const std::string piece = ogg.substr(i, 1000);
    char size[16];
    std::snprintf(size, sizeof size, "%zx", piece.size());
    chunked += std::string(size) + ";x=y\r\n" + piece + "\r\n";
  }
  chunked += "0\r\n\r\n";
  net::TcpConn conn = open("PUT /traktor HTTP/1.1\r\n" + std::string(kAuth) +
                           "Content-Type: application/ogg\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked);
  EXPECT_EQ(test::readUntilClosed(conn, 10s).bytes, kSourceOk);
  EXPECT_TRUE(waitForLog("[OGG] Stream ended (Traktor disconnected) after 12 pages"));
  const std::string all = log.all();
  const auto first = all.find("Artist : Moderat");
  ASSERT_NE(first, std::string::npos) << all;
  EXPECT_NE(all.find("Artist : Apparat", first), std::string::npos) << "both announced, in order";
  published();
  const auto posts = overlay.bodies("/api/track");
  ASSERT_FALSE(posts.empty());
  EXPECT_EQ(posts.back(), R"({"artist":"Apparat","title":"Goodbye"})") << "the overlay ends on the newest";
}

TEST_F(SourceRoute, IcyStreamReachesTheOverlay) {
  std::string body = std::string(64, 'a') + "\x02" + "StreamTitle='Air - Alpha Beta';";
  body.resize(64 + 1 + 32, '\0');
  net::TcpConn conn = open("SOURCE /traktor HTTP/1.0\r\n" + std::string(kAuth) + "icy-metaint: 64\r\n\r\n" + body);
  ASSERT_TRUE(overlay.waitForRequests(1, 5s));
  EXPECT_EQ(overlay.requests()[0].body, R"({"artist":"Air","title":"Alpha Beta"})");
}

TEST_F(SourceRoute, DebugDumpsTheAnswerAndTheFirstBytes) {
  test::DebugScope debug(true);
  net::TcpConn conn = open("SOURCE /traktor HTTP/1.0\r\n" + std::string(kAuth) + "Content-Type: audio/mpeg\r\n\r\nOggS");
  ASSERT_TRUE(waitForLog("  Received 4 bytes:"));
  conn.close();
  ASSERT_TRUE(waitForLog("disconnected"));
  const std::string all = log.all();
  EXPECT_NE(all.find(boxRule(24) + " RESPONSE SENT " + boxRule(22) + "\n  HTTP/1.0 200 OK\\r\\n\n  \\r\\n\n  \n" +
                     boxRule(62) + "\n"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find(boxRule(15) + " STREAM BODY (first bytes, 5s timeout) " + boxRule(8) +
                     "\n  Received 4 bytes:\n  0000  4f 67 67 53"),
            std::string::npos);
}

TEST_F(SourceRoute, DebugPeekGivesUpAfterFiveSecondsThenReadsOn) {
  test::DebugScope debug(true);
  net::TcpConn conn = open("PUT /traktor HTTP/1.1\r\n" + std::string(kAuth) +
                           "Expect: 100-continue\r\nContent-Type: application/ogg\r\n\r\n");
  const auto start = net::Clock::now();
  ASSERT_TRUE(waitForLog("  NO DATA RECEIVED within 5 seconds"));
  EXPECT_GE(net::Clock::now() - start, 4500ms);
  EXPECT_TRUE(waitForLog("  \u2192 Possible cause: Traktor waits for 100-continue but received wrong format."));
  ASSERT_TRUE(conn.writeAll(test::chainedTrack(5, {"TITLE=Late"})));
  ASSERT_TRUE(overlay.waitForRequests(1, 5s)) << "no deadline once the stream is read";
  EXPECT_EQ(overlay.requests()[0].body, R"({"artist":"","title":"Late"})");
  conn.close();
  EXPECT_TRUE(waitForLog("disconnected")) << "the handler is done before debug mode changes back";
}

TEST_F(SourceRoute, TheStreamIsReadWhileTheOverlayHangs) {
  // The overlay takes the first post and answers only after its reply limit.
  publishLimits.postReply = 3s;
  overlay.setDelay(publishLimits.postReply + 500ms);
  net::TcpConn conn = open("SOURCE /traktor HTTP/1.0\r\n" + std::string(kAuth) + "Content-Type: application/ogg\r\n\r\n" +
                           test::chainedTrack(1, {"ARTIST=First", "TITLE=Track"}));
  ASSERT_TRUE(overlay.waitForRequests(1, 5s)) << "the first post is under way and hangs";
  // The next tracks' bytes still reach the reader: each is announced while that post hangs.
  ASSERT_TRUE(conn.writeAll(test::chainedTrack(2, {"ARTIST=Second", "TITLE=Track"}) +
                            test::chainedTrack(3, {"ARTIST=Third", "TITLE=Track"})));
  EXPECT_TRUE(log.waitFor("Artist : Third", 5s));
  EXPECT_EQ(overlay.bodies("/api/track").size(), 1U) << "announced before the hanging post ended";
  conn.close();
  ASSERT_TRUE(log.waitFor("Traktor broadcast disconnected", 5s));
}

} // namespace
} // namespace cuewire
