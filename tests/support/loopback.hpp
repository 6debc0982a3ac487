// In-process servers and clients on 127.0.0.1 for component tests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/net.hpp"

namespace cuewire::test {

// Accepts on an ephemeral loopback port and hands each connection to `handler` on a thread
// of its own. The destructor stops accepting and joins every handler.
class LoopbackServer {
public:
  using Handler = std::function<void(net::TcpConn)>;
  explicit LoopbackServer(Handler handler);
  ~LoopbackServer();
  std::uint16_t port() const { return port_; }

private:
  net::Listener listener_;
  std::uint16_t port_;
  Handler handler_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// A blocking client connection to 127.0.0.1:port.
net::TcpConn connectLoopback(std::uint16_t port);

// Reads until the peer closes or `limit` passes; returns what arrived.
struct ReadAll {
  std::string bytes;
  bool closedByPeer; // false: the limit passed first
};
ReadAll readUntilClosed(net::TcpConn& conn, std::chrono::milliseconds limit);

// Connects, sends `request`, and reads the whole answer until the server closes.
std::string roundTrip(std::uint16_t port, std::string_view request,
                     std::chrono::milliseconds limit = std::chrono::seconds(10));

} // namespace cuewire::test
