/*
 * Opens a raw HTTP connection to /events and cuts its byte stream into blocks that end in a blank
 * line. next() does all the reading and keeps bytes beyond the block in buffered_ for the
 * following call; connected() and nextEvent() are built on it, so blocks are used up in stream
 * order.
 */
#include "support/event_page.hpp"

#include <gtest/gtest.h>

namespace cuewire::test {

net::TcpConn connectFrom(std::string_view source, std::uint16_t port, int receiveBuffer) {
  asio::ip::tcp::socket raw(net::ioContext());
  raw.open(asio::ip::tcp::v4());
  if (receiveBuffer > 0) {
    // Set before connecting, because TCP settles the window scale in the handshake.
    raw.set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
  }
  raw.bind({asio::ip::make_address(source), 0});
  raw.connect({asio::ip::make_address("127.0.0.1"), port});
  return net::TcpConn(std::move(raw));
}

Page::Page(std::uint16_t port, std::string_view source) : conn_(connectFrom(source, port)) {
  EXPECT_TRUE(conn_.writeAll("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n"));
}

std::string Page::next(std::chrono::milliseconds limit) {
  const auto until = net::Clock::now() + limit;
  for (;;) {
    if (const auto end = buffered_.find("\n\n"); end != std::string::npos) {
      std::string block = buffered_.substr(0, end + 2);
      buffered_.erase(0, end + 2);
      return block;
    }
    if (net::Clock::now() >= until) {
      return "";
    }
    conn_.setReadDeadline(until);
    char buf[4096];
    const auto n = conn_.read(buf);
    if (!n || *n == 0) {
      return "";
    }
    buffered_.append(buf, *n);
  }
}

std::string Page::connected(std::chrono::milliseconds limit) {
  // The HTTP head ends in \r\n\r\n, which holds no \n\n, so the first block runs on to the end of
  // the first event.
  const std::string head = next(limit);
  if (head.empty()) {
    return "";
  }
  const std::string playing = next(limit);
  return playing.empty() ? "" : head + playing;
}

std::string Page::nextEvent(std::chrono::milliseconds limit) {
  for (;;) {
    std::string block = next(limit);
    // An empty block, meaning nothing came in time, does not start with ":" and so ends the loop
    // too.
    if (!block.starts_with(":")) {
      return block;
    }
  }
}

std::string eventData(std::string_view json) { return "data: " + std::string(json) + "\n\n"; }

} // namespace cuewire::test
