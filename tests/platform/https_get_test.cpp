// The search client's one overall limit, with a reply that keeps dripping in.
#include "platform/https_get.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/loopback.hpp"

namespace cuewire::platform {
namespace {

using namespace std::chrono_literals;

TEST(HttpsGet, OneLimitForTheWholeRequestEvenWhenTheReplyDrips) {
  std::atomic<bool> done{false};
  test::LoopbackServer drip([&](net::TcpConn conn) {
    conn.setReadDeadline(net::Clock::now() + 5s);
    std::string head;
    char buf[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto n = conn.read(buf);
      if (!n) {
        return;
      }
      head.append(buf, *n);
    }
    if (!conn.writeAll("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n{")) {
      return;
    }
    // One byte every 100 ms: each read succeeds, so no per-read time-out ever fires.
    for (int i = 0; i < 150 && !done; ++i) {
      std::this_thread::sleep_for(100ms);
      if (!conn.writeAll(" ")) {
        return;
      }
    }
  });
  const auto start = std::chrono::steady_clock::now();
  auto reply = httpsGet("http://127.0.0.1:" + std::to_string(drip.port()) + "/search?term=x", 1500ms, 1024 * 1024);
  const auto took = std::chrono::steady_clock::now() - start;
  done = true;
  EXPECT_FALSE(reply) << "a reply that never ends fails";
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 3s) << "the limit holds for the whole request, dripping included";
}

} // namespace
} // namespace cuewire::platform
