// Latency from an admin update for a new track (cover from the cache) to the stub overlay
// receiving its post, on loopback, next to plain loopback TCP round trips measured in the
// same run. Prints p50 and p99 in microseconds.
//
//   cmake --preset bench && cmake --build --preset bench && build/bench/bench/publish_latency [tracks]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "core/config.hpp"
#include "core/log.hpp"
#include "publish/cover.hpp"
#include "support/front_door_server.hpp"
#include "support/loopback.hpp"
#include "support/stub_http.hpp"

using namespace cuewire;
using Clock = std::chrono::steady_clock;

namespace {

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void report(const char* what, const std::vector<double>& us) {
  std::printf("%-44s p50 %8.1f us   p99 %8.1f us   (n=%zu)\n", what, percentile(us, 0.5), percentile(us, 0.99),
              us.size());
}

} // namespace

int main(int argc, char** argv) {
  const int tracks = argc > 1 ? std::atoi(argv[1]) : 2000;
  setLogSink([](std::string_view) {}); // the log is not what is measured
  cfg = defaultCfg();

  std::mutex mu;
  Clock::time_point received;
  test::StubHttpServer overlay([&](const test::RecordedRequest&) {
    std::lock_guard lock(mu);
    received = Clock::now();
    return std::string("HTTP/1.0 200 OK\r\n\r\n");
  });
  cfg.edit([&](Config& c) { c.APIURL = overlay.baseURL(); });
  test::FrontDoorServer server;

  std::vector<double> update;
  for (int i = 0; i < tracks; ++i) {
    const std::string title = "Track " + std::to_string(i);
    artworkCache.store(coverCacheKey("Artist", title), "https://img/" + std::to_string(i) + ".jpg");
    const std::string request = "GET /admin/metadata?artist=Artist&title=Track+" + std::to_string(i) +
                                " HTTP/1.0\r\nAuthorization: Basic c291cmNlOnBsdW1iYXg=\r\n\r\n";
    const auto start = Clock::now();
    test::roundTrip(server.port(), request);
    overlay.waitForRequests(static_cast<std::size_t>(i + 1), std::chrono::seconds(5));
    std::lock_guard lock(mu);
    update.push_back(std::chrono::duration<double, std::micro>(received - start).count());
  }

  // Plain TCP on loopback: one byte there and back on an open connection, and a fresh
  // connection with a request and a reply.
  test::LoopbackServer echo([](net::TcpConn conn) {
    char buf[1];
    while (conn.read(buf) && conn.writeAll(std::string_view(buf, 1))) {
    }
  });
  std::vector<double> pingPong;
  {
    net::TcpConn c = test::connectLoopback(echo.port());
    char buf[1];
    for (int i = 0; i < tracks; ++i) {
      const auto start = Clock::now();
      (void)c.writeAll("x");
      (void)c.read(buf);
      pingPong.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }
  std::vector<double> connectRoundTrip;
  for (int i = 0; i < tracks; ++i) {
    const auto start = Clock::now();
    net::TcpConn c = test::connectLoopback(echo.port());
    char buf[1];
    (void)c.writeAll("x");
    (void)c.read(buf);
    connectRoundTrip.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }

  report("admin update -> overlay post received", update);
  report("TCP round trip, open connection", pingPong);
  report("TCP connect + round trip", connectRoundTrip);
  std::printf("update p50 = %.1f open round trips = %.1f connect round trips\n",
              percentile(update, 0.5) / percentile(pingPong, 0.5),
              percentile(update, 0.5) / percentile(connectRoundTrip, 0.5));
  return 0;
}
