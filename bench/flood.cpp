// The release binary under a flood: 10 000 connections that send nothing and 300 that send a
// head one byte a second, each reopened as soon as it is closed, held for the whole run.
// Meanwhile a source connects and streams five tracks in real time, and /status is asked ten
// times a second on fresh connections. The Linux binary starts with a soft limit of 1024 open
// files, as a login shell gives it, and raises it itself.
//
//   build/bench/bench/flood build/linux-release/cuewire [seconds]
//   build/bench/bench/flood build/windows/cuewire.exe [seconds]     (under Wine)
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "app_under_test.hpp"
#include "support/loopback.hpp"
#include "support/ogg_builder.hpp"
#include "support/stub_http.hpp"

using namespace cuewire;
using namespace std::chrono_literals;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSilent = 10'000;
constexpr int kSlow = 300;

// Connections that hold a place at the front door and come back whenever they are closed.
class Flood {
public:
  explicit Flood(std::uint16_t port) : target_(asio::ip::make_address("127.0.0.1"), port) {
    for (int i = 0; i < kSilent; ++i) {
      open(false);
    }
    for (int i = 0; i < kSlow; ++i) {
      open(true);
    }
  }
  void run(Clock::time_point until) {
    asio::steady_timer stop(io_, until);
    stop.async_wait([this](const asio::error_code&) { io_.stop(); });
    io_.run();
  }
  long reopened() const { return reopened_; }
  int connectFailures() const { return connectFailures_; }

private:
  struct Conn {
    explicit Conn(asio::io_context& io) : socket(io), tick(io) {}
    tcp::socket socket;
    asio::steady_timer tick;
    char byte = 0;
  };

  void open(bool slow) {
    auto c = std::make_shared<Conn>(io_);
    c->socket.async_connect(target_, [this, c, slow](const asio::error_code& ec) {
      if (ec) {
        ++connectFailures_;
        c->tick.expires_after(50ms); // a full backlog or no descriptor: try again shortly
        c->tick.async_wait([this, slow](const asio::error_code&) { open(slow); });
        return;
      }
      // Whatever comes back (an answer, the close) ends this one; a new one takes its place.
      c->socket.async_read_some(asio::buffer(&c->byte, 1), [this, c, slow](const asio::error_code&, std::size_t) {
        asio::error_code ignored;
        c->tick.cancel();
        c->socket.close(ignored);
        ++reopened_;
        open(slow);
      });
      if (slow) {
        asio::async_write(c->socket, asio::buffer(std::string_view("GET / HTTP/1.1\r\nX-Slow: ")),
                          [](const asio::error_code&, std::size_t) {});
        drip(c);
      }
    });
  }
  void drip(const std::shared_ptr<Conn>& c) {
    c->tick.expires_after(1s);
    c->tick.async_wait([this, c](const asio::error_code& ec) {
      if (ec || !c->socket.is_open()) {
        return;
      }
      static constexpr char kByte = 'a';
      asio::async_write(c->socket, asio::buffer(&kByte, 1), [](const asio::error_code&, std::size_t) {});
      drip(c);
    });
  }

  asio::io_context io_;
  tcp::endpoint target_;
  long reopened_ = 0;
  int connectFailures_ = 0;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

} // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CUEWIRE_BINARY|cuewire.exe [seconds]\n", argv[0]);
    return 2;
  }
  const int seconds = argc > 2 ? std::max(10, std::atoi(argv[2])) : 30;
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);

  test::StubHttpServer overlay([](const test::RecordedRequest&) { return std::string("HTTP/1.0 200 OK\r\n\r\n"); });
  test::StubHttpServer search([](const test::RecordedRequest&) { return test::httpAnswer("200 OK", "{}"); });
  // Windows has no such limit of its own; under Wine the .exe gets the limit this process has.
  const bool windows = std::string_view(argv[1]).ends_with(".exe");
  bench::AppUnderTest app(argv[1], overlay.baseURL(), search.baseURL(),
                          windows ? std::vector<std::string>{} : std::vector<std::string>{"prlimit", "--nofile=1024:"});
  if (!app.started()) {
    return 1;
  }
  std::printf("flood: %d silent and %d slow connections, %d s, %s\n", kSilent, kSlow, seconds, argv[1]);

  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  Flood flood(app.port);
  std::thread floodThread([&] { flood.run(end + 2s); });
  std::this_thread::sleep_for(3s); // the flood is in place first

  // Status ten times a second on fresh connections.
  std::vector<double> statusMs;
  int statusFailures = 0;
  std::thread poller([&] {
    for (auto next = Clock::now(); next < end; next += 100ms) {
      std::this_thread::sleep_until(next);
      const auto t0 = Clock::now();
      std::string answer;
      try {
        answer = test::roundTrip(app.port, "GET /status HTTP/1.0\r\n\r\n", 5s);
      } catch (const std::exception&) {
      }
      if (answer.starts_with("HTTP/1.0 200 OK")) {
        statusMs.push_back(ms(Clock::now() - t0));
      } else {
        ++statusFailures;
      }
    }
  });

  // The source: connects, is answered, streams five tracks at 320 kbit/s.
  double answeredMs = -1;
  std::string answer;
  {
    const auto t0 = Clock::now();
    net::TcpConn source = test::connectLoopback(app.port);
    (void)source.writeAll("SOURCE /traktor ICE/1.0\r\nAuthorization: Basic c291cmNlOnBsdW1iYXg=\r\n"
                          "Content-Type: application/ogg\r\n\r\n");
    source.setReadDeadline(Clock::now() + 10s);
    char buf[64];
    if (auto n = source.read(buf)) {
      answer.assign(buf, *n);
      answeredMs = ms(Clock::now() - t0);
    }
    source.clearReadDeadline();
    const int perTrack = std::max(1, (seconds - 4) / 5);
    const auto streamStart = Clock::now();
    for (int s = 0; s < perTrack * 5; ++s) {
      std::string pending;
      const auto serial = static_cast<std::uint32_t>(s / perTrack + 1);
      if (s % perTrack == 0) {
        pending += test::chainedTrack(serial, {"ARTIST=Flood", "TITLE=Track " + std::to_string(serial)}, 0);
      }
      for (int p = 0; p < 10; ++p) {
        pending += test::pageOf(serial, 0, static_cast<std::uint32_t>(s * 10 + p),
                                std::vector<std::string>(10, std::string(400, 'a')));
      }
      (void)source.writeAll(pending);
      std::this_thread::sleep_until(streamStart + std::chrono::seconds(s + 1));
    }
  }
  poller.join();
  const std::string peak = bench::procStatusField(app.proc->pid(), "VmHWM");
  floodThread.join();
  (void)overlay.waitForRequests(6, 5s);

  std::sort(statusMs.begin(), statusMs.end());
  const auto pct = [&](double p) {
    return statusMs.empty() ? -1.0 : statusMs[std::min(statusMs.size() - 1, static_cast<std::size_t>(p * static_cast<double>(statusMs.size())))];
  };
  std::printf("source answered in %.1f ms (%s)\n", answeredMs, answer == "HTTP/1.0 200 OK\r\n\r\n" ? "200 OK" : "no 200");
  std::printf("tracks posted: %zu of 5\n", overlay.bodies("/api/track").size());
  std::printf("status: %zu answered, %d failed; p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", statusMs.size(),
              statusFailures, pct(0.50), pct(0.99), statusMs.empty() ? -1.0 : statusMs.back());
  std::printf("flood: %ld connections closed by the server and reopened, %d connects failed\n", flood.reopened(),
              flood.connectFailures());
  std::printf("peak RSS (VmHWM of the started process): %s\n", peak.c_str());
  return 0;
}
