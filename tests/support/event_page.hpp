// A page's connection to the overlay's /events, read event by event.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/net.hpp"

namespace cuewire::test {

// A connection to the loopback listener from `source`, another loopback address (a peer "on
// the network" for the rules that tell pages apart by address).
net::TcpConn connectFrom(std::string_view source, std::uint16_t port, int receiveBuffer = 0);

class Page {
public:
  explicit Page(std::uint16_t port, std::string_view source = "127.0.0.1");
  // The next block up to its blank line ("" when none came within `limit`).
  std::string next(std::chrono::milliseconds limit = std::chrono::seconds(2));
  // What a page gets at connect: the answer's head with the look, then what plays; the two
  // blocks joined ("" when they did not come within `limit`).
  std::string connected(std::chrono::milliseconds limit = std::chrono::seconds(2));
  // The next block that is an event, not a keep-alive comment.
  std::string nextEvent(std::chrono::milliseconds limit = std::chrono::seconds(2));
  net::TcpConn& conn() { return conn_; }

private:
  net::TcpConn conn_;
  std::string buffered_;
};

// "data: JSON" and the blank line: one event as the stream carries it.
std::string eventData(std::string_view json);

} // namespace cuewire::test
