/*
 * Runs a TCP server inside the test process, with one thread for each accepted connection, and
 * offers blocking client calls to talk to it. The destructor ends the acceptor first, so workers_
 * no longer grows, and then joins the workers; it can finish only once every handler has returned.
 */
#include "support/loopback.hpp"

#include <stdexcept>

namespace cuewire::test {
namespace {

net::Listener openListener() {
  auto l = net::Listener::open("127.0.0.1", 0);
  if (!l) {
    throw std::runtime_error(l.error());
  }
  return std::move(*l);
}

} // namespace

LoopbackServer::LoopbackServer(Handler handler)
    : listener_(openListener()), port_(listener_.port()), handler_(std::move(handler)) {
  acceptor_ = std::thread([this] {
    for (;;) {
      auto conn = listener_.accept();
      // Checked before conn is used, so the destructor's wake-up connection never reaches the
      // handler.
      if (stopping_) {
        return;
      }
      if (!conn) {
        continue;
      }
      std::lock_guard lock(mu_);
      workers_.emplace_back(handler_, std::move(*conn));
    }
  });
}

LoopbackServer::~LoopbackServer() {
  // Must be set before the wake-up connection, or the acceptor could take that for a client and
  // block in accept() again.
  stopping_ = true;
  { net::TcpConn wake = connectLoopback(port_); } // unblocks the pending accept
  acceptor_.join();
  std::lock_guard lock(mu_);
  for (auto& w : workers_) {
    w.join();
  }
}

net::TcpConn connectLoopback(std::uint16_t port) {
  asio::ip::tcp::socket socket(net::ioContext());
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  return net::TcpConn(std::move(socket));
}

ReadAll readUntilClosed(net::TcpConn& conn, std::chrono::milliseconds limit) {
  // One deadline for the whole read, not a fresh one for each chunk.
  conn.setReadDeadline(net::Clock::now() + limit);
  ReadAll out{{}, false};
  char buf[4096];
  for (;;) {
    auto n = conn.read(buf);
    if (!n) {
      out.closedByPeer = n.error().kind != io::ErrorKind::timeout;
      return out;
    }
    out.bytes.append(buf, *n);
  }
}

std::string roundTrip(std::uint16_t port, std::string_view request, std::chrono::milliseconds limit) {
  net::TcpConn conn = connectLoopback(port);
  if (!conn.writeAll(request)) {
    return {};
  }
  return readUntilClosed(conn, limit).bytes;
}

} // namespace cuewire::test
