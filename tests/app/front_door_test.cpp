// The front door on loopback, with limits small enough to reach.
#include "app/front_door.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/config.hpp"
#include "server/source.hpp"
#include "support/front_door_server.hpp"
#include "support/log_capture.hpp"
#include "support/loopback.hpp"
#include "support/publish_fixture.hpp"

namespace cuewire {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSourceHead = "SOURCE /traktor HTTP/1.0\r\nAuthorization: Basic c291cmNlOnBsdW1iYXg=\r\n"
                                         "Content-Type: application/ogg\r\n\r\n";
constexpr std::string_view kStatusAnswerStart = "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n{";

bool closedSoon(net::TcpConn& conn) { return test::readUntilClosed(conn, 2s).closedByPeer; }
bool stillOpen(net::TcpConn& conn) { return !test::readUntilClosed(conn, 100ms).closedByPeer; }

// Reads the source handshake's answer: it writes once, then waits for the stream.
std::string firstAnswer(net::TcpConn& conn) {
  conn.setReadDeadline(net::Clock::now() + 5s);
  char buf[256];
  auto n = conn.read(buf);
  return n ? std::string(buf, *n) : std::string();
}

class FrontDoorTest : public test::PublishTest {
protected:
  FrontDoorTest() { debugOn = false; }
};

TEST_F(FrontDoorTest, PendingHeadsOverTheLimitMakeRoomOldestFirst) {
  test::FrontDoorServer server({.maxPendingHeads = 40});
  std::vector<net::TcpConn> silent;
  for (int i = 0; i < 60; ++i) {
    silent.push_back(test::connectLoopback(server.port()));
  }
  // Clients that send their head at once are served whatever the flood.
  EXPECT_EQ(test::roundTrip(server.port(), "GET /status HTTP/1.0\r\n\r\n").substr(0, kStatusAnswerStart.size()),
            kStatusAnswerStart);
  net::TcpConn source = test::connectLoopback(server.port());
  ASSERT_TRUE(source.writeAll(kSourceHead));
  EXPECT_EQ(firstAnswer(source), kSourceOk);
  // The oldest silent ones were closed to make room; the newest still wait for their heads.
  for (std::size_t i = 0; i < 20; ++i) {
    EXPECT_TRUE(closedSoon(silent[i])) << i;
  }
  EXPECT_TRUE(stillOpen(silent.back()));
  source.close();
  ASSERT_TRUE(log.waitFor("Traktor broadcast disconnected", 5s));
}

TEST_F(FrontDoorTest, PendingBytesOverTheBudgetMakeRoomOldestFirst) {
  test::FrontDoorServer server({.pendingHeadBytes = 40 * 1024});
  const std::string unfinished = "GET / HTTP/1.1\r\nX-Pad: " + std::string(10 * 1024, 'p');
  std::vector<net::TcpConn> slow;
  for (int i = 0; i < 6; ++i) {
    slow.push_back(test::connectLoopback(server.port()));
    ASSERT_TRUE(slow.back().writeAll(unfinished));
    std::this_thread::sleep_for(50ms); // each arrives in turn, so "oldest" means something
  }
  EXPECT_TRUE(closedSoon(slow[0]));
  EXPECT_TRUE(closedSoon(slow[1]));
  EXPECT_TRUE(stillOpen(slow[5]));
  // A head that ends is still served as usual.
  ASSERT_TRUE(slow[5].writeAll("\r\n\r\n"));
  EXPECT_EQ(test::readUntilClosed(slow[5], 5s).bytes.substr(0, kStatusAnswerStart.size()), kStatusAnswerStart);
}

TEST_F(FrontDoorTest, HandlerThreadsAreCapped) {
  test::FrontDoorServer server({.maxLiveHandlers = 1});
  net::TcpConn first = test::connectLoopback(server.port());
  ASSERT_TRUE(first.writeAll(kSourceHead));
  ASSERT_EQ(firstAnswer(first), kSourceOk);
  net::TcpConn second = test::connectLoopback(server.port());
  ASSERT_TRUE(second.writeAll(kSourceHead));
  const auto refused = test::readUntilClosed(second, 5s);
  EXPECT_TRUE(refused.closedByPeer);
  EXPECT_EQ(refused.bytes, "") << "over the cap: closed at once, without an answer";
  // Answers that need no thread go on meanwhile.
  EXPECT_EQ(test::roundTrip(server.port(), "OPTIONS * HTTP/1.0\r\n\r\n"), "HTTP/1.0 200 OK\r\nAllow: GET, SOURCE, PUT\r\n\r\n");
  first.close();
  ASSERT_TRUE(log.waitFor("Traktor broadcast disconnected", 5s));
  for (int i = 0; i < 100; ++i) { // the thread counts as live until it has returned
    net::TcpConn third = test::connectLoopback(server.port());
    ASSERT_TRUE(third.writeAll(kSourceHead));
    if (firstAnswer(third) == kSourceOk) {
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
  FAIL() << "a new source is served once the first has left";
}

TEST_F(FrontDoorTest, AHeadCutShortByThePeerIsRoutedWithItsWholeLines) {
  test::FrontDoorServer server;
  net::TcpConn conn = test::connectLoopback(server.port());
  ASSERT_TRUE(conn.writeAll("GET /health HTTP/1.1\r\nHost: x\r\nX-Half: y"));
  conn.shutdownWrite();
  EXPECT_EQ(test::readUntilClosed(conn, 5s).bytes.substr(0, kStatusAnswerStart.size()), kStatusAnswerStart);

  net::TcpConn noLine = test::connectLoopback(server.port());
  ASSERT_TRUE(noLine.writeAll("GET /health HTTP/1.1"));
  noLine.shutdownWrite();
  const auto r = test::readUntilClosed(noLine, 5s);
  EXPECT_TRUE(r.closedByPeer);
  EXPECT_EQ(r.bytes, "");
}

TEST_F(FrontDoorTest, SilentAndTricklingHeadsEndAtTheirDeadline) {
  test::FrontDoorServer server;
  net::TcpConn silent = test::connectLoopback(server.port());
  net::TcpConn trickle = test::connectLoopback(server.port());
  ASSERT_TRUE(trickle.writeAll("GET / HTTP/1.1\r\n"));
  const auto start = net::Clock::now();
  // One header byte a second never renews the deadline: at 15 s the head is routed with the
  // lines that arrived whole.
  std::string got;
  bool closed = false;
  while (!closed && net::Clock::now() - start < 25s) {
    (void)trickle.writeAll("X");
    const auto r = test::readUntilClosed(trickle, 1s);
    got += r.bytes;
    closed = r.closedByPeer;
  }
  EXPECT_TRUE(closed);
  EXPECT_GE(net::Clock::now() - start, kRequestHeadDeadline - 1s);
  EXPECT_EQ(got.substr(0, kStatusAnswerStart.size()), kStatusAnswerStart);
  const auto r = test::readUntilClosed(silent, 2s);
  EXPECT_TRUE(r.closedByPeer) << "the silent one went at the same deadline";
  EXPECT_EQ(r.bytes, "");
}

} // namespace
} // namespace cuewire
