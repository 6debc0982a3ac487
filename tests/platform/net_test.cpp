// Outgoing connections: Happy Eyeballs over real loopback listeners.
#include "platform/net.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include <future>
#include <thread>

#include <asio/detail/socket_ops.hpp>
#include <asio/ip/v6_only.hpp>

#include "support/loopback.hpp"

namespace cuewire::net {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

tcp::endpoint at(const char* address, std::uint16_t port) { return {asio::ip::make_address(address), port}; }

TEST(Connect, FamiliesTakeTurnsFirstFamilyFirst) {
  const std::vector<tcp::endpoint> in = {at("::1", 1), at("::2", 2), at("::3", 3), at("10.0.0.1", 4),
                                         at("10.0.0.2", 5)};
  EXPECT_EQ(interleaveFamilies(in), (std::vector<tcp::endpoint>{at("::1", 1), at("10.0.0.1", 4), at("::2", 2),
                                                                 at("10.0.0.2", 5), at("::3", 3)}));
  const std::vector<tcp::endpoint> v4First = {at("10.0.0.1", 1), at("::1", 2)};
  EXPECT_EQ(interleaveFamilies(v4First), v4First);
  EXPECT_TRUE(interleaveFamilies({}).empty());
}

// A listener that never answers a SYN: its accept queue (room for one) is full, so the
// kernel drops new connection attempts, as a filtered route does.
struct BlackHole {
  explicit BlackHole(const char* address) {
    acceptor.open(at(address, 0).protocol());
    acceptor.bind(at(address, 0));
    acceptor.listen(0);
    filler.connect(acceptor.local_endpoint());
    // A connect that returns at once; asio's own would wait for the handshake.
    probe.open(acceptor.local_endpoint().protocol());
    probe.non_blocking(true);
    asio::error_code ec;
    asio::detail::socket_ops::connect(probe.native_handle(), acceptor.local_endpoint().data(),
                                      acceptor.local_endpoint().size(), ec);
  }
  // True when connection attempts to it hang, as they must for the test to mean anything.
  bool holds() {
    auto ready = waitConnected(std::vector{probe.native_handle()}, Clock::now() + 300ms);
    return ready && ready->empty();
  }
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
  tcp::acceptor acceptor{ioContext()};
  tcp::socket filler{ioContext()};
  tcp::socket probe{ioContext()};
};

TEST(Connect, AnAddressThatNeverAnswersCostsOneAttemptDelay) {
  BlackHole hole("127.0.0.1");
  if (!hole.holds()) {
    GTEST_SKIP() << "this system answers connections past a full accept queue";
  }
  auto live = Listener::open("127.0.0.1", 0);
  ASSERT_TRUE(live);
  const std::vector<tcp::endpoint> endpoints = {at("127.0.0.1", hole.port()), at("127.0.0.1", live->port())};
  const auto start = Clock::now();
  auto conn = connectFirst(endpoints, start + 3s);
  const auto took = Clock::now() - start;
  ASSERT_TRUE(conn) << conn.error();
  EXPECT_GE(took, kConnectAttemptDelay - 10ms) << "the second attempt waits its turn";
  EXPECT_LT(took, 2s) << "and does not wait for the first to give up";
  auto accepted = live->accept();
  EXPECT_TRUE(accepted) << "the live listener got the connection";

  // With nothing else to try, the hole is waited on until the deadline.
  auto none = connectFirst(std::vector{at("127.0.0.1", hole.port())}, Clock::now() + 300ms);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "i/o timeout");
}

TEST(Connect, RefusedAttemptsMoveOnAtOnce) {
  auto live = Listener::open("127.0.0.1", 0);
  ASSERT_TRUE(live);
  std::uint16_t closedPort = 0;
  {
    auto gone = Listener::open("127.0.0.1", 0);
    ASSERT_TRUE(gone);
    closedPort = gone->port();
  }
  const std::vector<tcp::endpoint> endpoints = {at("127.0.0.1", closedPort), at("127.0.0.1", live->port())};
  auto conn = connectFirst(endpoints, Clock::now() + 3s);
  ASSERT_TRUE(conn) << conn.error();
  auto refused = connectFirst(std::vector{at("127.0.0.1", closedPort)}, Clock::now() + 3s);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("connect: ")) << refused.error();
}

TEST(Connect, LocalhostWhoseIpv6AddressNeverAnswers) {
  // The overlay on "localhost" listens on IPv4 only, and IPv6 to it is filtered.
  auto live = Listener::open("127.0.0.1", 0);
  ASSERT_TRUE(live);
  asio::error_code ec;
  tcp::acceptor v6(ioContext());
  v6.open(tcp::v6(), ec);
  if (!ec) {
    v6.set_option(asio::ip::v6_only(true), ec);
    v6.bind(at("::1", live->port()), ec);
  }
  if (ec) {
    GTEST_SKIP() << "no IPv6 loopback here: " << ec.message();
  }
  v6.listen(0);
  tcp::socket filler(ioContext());
  filler.connect(v6.local_endpoint(), ec); // fills the queue: later attempts go unanswered
  const auto start = Clock::now();
  auto conn = connectTcp("localhost:" + std::to_string(live->port()), start + 3s);
  ASSERT_TRUE(conn) << conn.error();
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_TRUE(live->accept());
}

// A read that emptied the socket makes the next one wait before it asks; whatever the wait
// ends with, bytes that arrived are handed out, also once the deadline has passed. Reads
// without a deadline block in the kernel, and one with a deadline after them still ends there.
TEST(TcpConnRead, AfterEmptyingTheSocketBytesThatArriveAreStillHandedOut) {
  auto listener = Listener::open("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  TcpConn client(test::connectLoopback(listener->port()));
  TcpConn server(listener->acceptor().accept());
  char buf[64];
  ASSERT_TRUE(client.writeAll("abc"));
  server.setReadDeadline(Clock::now() + 5s);
  auto n = server.read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string_view(buf, *n), "abc"); // less than asked for: emptied

  ASSERT_TRUE(client.writeAll("defg"));
  std::this_thread::sleep_for(100ms); // on the server's side by now
  server.setReadDeadline(Clock::now() - 1s);
  n = server.read(buf);
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(std::string_view(buf, *n), "defg");

  // Without a deadline the read blocks until bytes come; with one again, it waits no longer
  // than that (a peer that closes after 3 s ends a read that would block for ever).
  server.clearReadDeadline();
  std::thread late([&] {
    std::this_thread::sleep_for(100ms);
    (void)client.writeAll("hij");
  });
  n = server.read(buf);
  late.join();
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(std::string_view(buf, *n), "hij");

  std::promise<void> finished;
  std::thread closer([&, done = finished.get_future()] {
    if (done.wait_for(3s) == std::future_status::timeout) {
      client.close();
    }
  });
  server.setReadDeadline(Clock::now() + 200ms);
  const auto start = Clock::now();
  n = server.read(buf);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind, io::ErrorKind::timeout);
  EXPECT_GE(Clock::now() - start, 150ms);
  EXPECT_LT(Clock::now() - start, 2s);
  finished.set_value();
  closer.join();
}

#ifndef _WIN32
TEST(Keepalive, SetOnAnAcceptedConnection) {
  auto listener = Listener::open("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  tcp::socket client(ioContext());
  client.connect(at("127.0.0.1", listener->port()));
  tcp::acceptor& acceptor = listener->acceptor();
  tcp::socket accepted = acceptor.accept();
  setKeepAlive(accepted.native_handle());
  const auto option = [&](int level, int name) {
    int value = 0;
    socklen_t len = sizeof value;
    EXPECT_EQ(::getsockopt(accepted.native_handle(), level, name, &value, &len), 0);
    return value;
  };
  EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 30);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 10);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), 3);
}
#endif

} // namespace
} // namespace cuewire::net
