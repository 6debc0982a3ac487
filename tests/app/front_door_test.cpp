// The front door on loopback, with limits small enough to reach.
#include "app/front_door.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/config.hpp"
#include "core/state.hpp"
#include "publish/cover_cache.hpp"
#include "server/admin.hpp"
#include "server/source.hpp"
#include "support/event_page.hpp"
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

// Only 127.0.0.1 counts as this machine here; 127.0.0.2 and up stand for the venue's network.
bool onlyFirstLoopback(const asio::ip::address& a) { return a == asio::ip::make_address("127.0.0.1"); }

std::string fromAddress(std::string_view source, std::uint16_t port, std::string_view request) {
  net::TcpConn conn = test::connectFrom(source, port);
  EXPECT_TRUE(conn.writeAll(request));
  return test::readUntilClosed(conn, 5s).bytes;
}

// The built-in password is in every guide: while it is the one in effect, a source or an
// update from another address is refused (one warning per address); a password of the DJ's
// own is taken from anywhere.
TEST_F(FrontDoorTest, TheBuiltInPasswordIsTakenFromThisMachineOnly) {
  test::FrontDoorServer server({.isLocalPeer = onlyFirstLoopback});
  const std::string update = "GET /admin/metadata?mode=updinfo&mount=/traktor&song=Bonobo%20-%20Kerala HTTP/1.0\r\n"
                             "Authorization: Basic c291cmNlOnBsdW1iYXg=\r\n\r\n"; // source:plumbax
  ASSERT_TRUE(builtInPasswordInEffect());
  EXPECT_EQ(fromAddress("127.0.0.2", server.port(), kSourceHead), kUnauthorizedNoChallenge);
  EXPECT_EQ(fromAddress("127.0.0.2", server.port(), update), kUnauthorizedWithChallenge);
  EXPECT_EQ(fromAddress("127.0.0.3", server.port(), update), kUnauthorizedWithChallenge);
  const std::string refused = " refused: the built-in password is accepted only from this machine \u2014 set your own "
                              "broadcastPass in config.json";
  ASSERT_TRUE(log.waitFor("[!] Metadata update from 127.0.0.3" + refused, 2s)) << log.all();
  EXPECT_EQ(log.count("[!] Source from 127.0.0.2" + refused), 1) << log.all();
  EXPECT_EQ(log.count("from 127.0.0.2 refused"), 1) << "one warning per address: " << log.all();
  EXPECT_EQ(log.count("Broadcast auth FAILED"), 0) << "the password was right: " << log.all();
  {
    std::lock_guard lock(state.mu);
    EXPECT_EQ(state.lastTitle, "") << "nothing from the network reached the overlay";
  }
  // From this machine nothing changes.
  EXPECT_EQ(fromAddress("127.0.0.1", server.port(), update), kAdminSuccessAnswer);

  // A password of the DJ's own: every address, as before; a wrong one is the usual failure.
  cfg.edit([&](Config& c) { c.BroadcastPass = "own-secret"; });
  EXPECT_FALSE(builtInPasswordInEffect());
  EXPECT_EQ(fromAddress("127.0.0.2", server.port(), update), kUnauthorizedWithChallenge);
  ASSERT_TRUE(log.waitFor("Broadcast auth FAILED", 2s));
  const std::string own = "GET /admin/metadata?mode=updinfo&mount=/traktor&song=Caribou%20-%20Odessa HTTP/1.0\r\n"
                          "Authorization: Basic c291cmNlOm93bi1zZWNyZXQ=\r\n\r\n"; // source:own-secret
  EXPECT_EQ(fromAddress("127.0.0.2", server.port(), own), kAdminSuccessAnswer);
  net::TcpConn source = test::connectFrom("127.0.0.2", server.port());
  ASSERT_TRUE(source.writeAll("SOURCE /traktor HTTP/1.0\r\nAuthorization: Basic c291cmNlOm93bi1zZWNyZXQ=\r\n"
                              "Content-Type: application/ogg\r\n\r\n"));
  EXPECT_EQ(firstAnswer(source), kSourceOk);
  source.close();
  ASSERT_TRUE(log.waitFor("Traktor broadcast disconnected", 5s));
}

// While the built-in password is in effect, what a web page in the DJ's browser sends with it
// (an Origin, fetch metadata, a Host found through DNS) is refused like a wrong password, with
// one warning per address; source clients on this machine are served as before, and with a
// password of the DJ's own nothing changes.
TEST_F(FrontDoorTest, AWebPageCannotUseTheBuiltInPassword) {
  test::FrontDoorServer server;
  ASSERT_TRUE(builtInPasswordInEffect());
  const std::string update = "GET /admin/metadata?mode=updinfo&mount=/traktor&song=Page%20-%20Words HTTP/1.1\r\n"
                             "Authorization: Basic c291cmNlOnBsdW1iYXg=\r\n"; // source:plumbax
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  for (const std::string& page : {host + "Origin: http://127.0.0.5:9000\r\n", host + "Sec-Fetch-Site: cross-site\r\n",
                                  "Host: rebound.example:" + std::to_string(server.port()) + "\r\n"}) {
    EXPECT_EQ(fromAddress("127.0.0.1", server.port(), update + page + "\r\n"), kUnauthorizedWithChallenge) << page;
    const std::string source = "PUT /traktor HTTP/1.1\r\n" + page +
                               "Authorization: Basic c291cmNlOnBsdW1iYXg=\r\nContent-Type: application/ogg\r\n\r\n";
    EXPECT_EQ(fromAddress("127.0.0.1", server.port(), source).substr(0, 12), "HTTP/1.0 401") << page;
  }
  ASSERT_TRUE(log.waitFor("[!] Metadata update from 127.0.0.1 refused: a web page sent it, and the built-in password is "
                          "in effect \u2014 set your own broadcastPass in config.json",
                          2s))
      << log.all();
  EXPECT_EQ(log.count("refused: a web page sent it"), 1) << "one warning per address: " << log.all();
  EXPECT_EQ(log.count("Broadcast auth FAILED"), 0) << log.all();
  {
    std::lock_guard lock(state.mu);
    EXPECT_EQ(state.lastTitle, "") << "nothing of the page reached the overlay";
  }
  EXPECT_EQ(fromAddress("127.0.0.1", server.port(), update + host + "User-Agent: curl/7.88.1\r\n\r\n"),
            kAdminSuccessAnswer);
  cfg.edit([&](Config& c) { c.BroadcastPass = "own-secret"; });
  EXPECT_EQ(fromAddress("127.0.0.1", server.port(),
                        "GET /admin/metadata?mode=updinfo&mount=/traktor&song=Own%20-%20Page HTTP/1.1\r\n"
                        "Authorization: Basic c291cmNlOm93bi1zZWNyZXQ=\r\n" +
                            host + "Origin: http://127.0.0.5:9000\r\n\r\n"),
            kAdminSuccessAnswer);
}

// Answers an image to a peer that asks and never reads: the image is not copied per answer,
// and what is being written counts against a budget per address and in all.
TEST_F(FrontDoorTest, CoverAnswersInFlightStayWithinTheirBudget) {
  const std::string image = "\xFF\xD8\xFF" + std::string((6u << 20) - 3, 'j'); // 6 MiB
  const std::string id = coverCache().put(image, "image/jpeg");
  test::FrontDoorServer server({.answerBodyBytes = 14u << 20, .answerBodyBytesPerPeer = 8u << 20});
  const std::string request = "GET /cover/" + id + " HTTP/1.1\r\nHost: x\r\n\r\n";
  const auto ask = [&](std::string_view source) {
    auto conn = std::make_unique<net::TcpConn>(test::connectFrom(source, server.port(), 4096));
    EXPECT_TRUE(conn->writeAll(request));
    return conn;
  };
  // The head of an answer, read without taking more than a few bytes.
  const auto head = [](net::TcpConn& conn) {
    conn.setReadDeadline(net::Clock::now() + 5s);
    char buf[15];
    auto n = conn.read(buf);
    return n ? std::string(buf, *n) : std::string();
  };
  auto first = ask("127.0.0.2");
  EXPECT_EQ(head(*first), "HTTP/1.0 200 OK");
  auto secondFromTheSame = ask("127.0.0.2");
  EXPECT_EQ(test::readUntilClosed(*secondFromTheSame, 5s).bytes, kBusyAnswer) << "over its address's budget";
  auto other = ask("127.0.0.3");
  EXPECT_EQ(head(*other), "HTTP/1.0 200 OK");
  auto third = ask("127.0.0.4");
  EXPECT_EQ(test::readUntilClosed(*third, 5s).bytes, kBusyAnswer) << "over the budget in all";

  // A reader that goes gives its share back.
  first->close();
  std::string again;
  for (int i = 0; i < 50 && again != "HTTP/1.0 200 OK"; ++i) {
    std::this_thread::sleep_for(20ms);
    auto next = ask("127.0.0.4");
    again = head(*next);
  }
  EXPECT_EQ(again, "HTTP/1.0 200 OK");
  // One that reads gets every byte.
  coverCache().put(image, "image/jpeg");
  net::TcpConn reader = test::connectLoopback(server.port());
  other->close();
  std::string whole;
  for (int i = 0; i < 50 && whole.size() <= image.size(); ++i) {
    reader = test::connectLoopback(server.port());
    ASSERT_TRUE(reader.writeAll(request));
    whole = test::readUntilClosed(reader, 10s).bytes;
    if (whole == kBusyAnswer) {
      std::this_thread::sleep_for(20ms);
    }
  }
  ASSERT_GT(whole.size(), image.size());
  EXPECT_EQ(whole.substr(whole.size() - image.size()), image);
  coverCache().clear();
}

} // namespace
} // namespace cuewire
