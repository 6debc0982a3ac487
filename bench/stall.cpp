// A source that must never wait for publishing: the overlay takes each post and never
// answers, both search services hang, and a source sends four tracks of 16 MiB as fast as it
// can. Prints how long each send of 64 KiB waited.
//
//   build/bench/bench/stall build/linux-release/cuewire
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "app_under_test.hpp"
#include "support/loopback.hpp"
#include "support/ogg_builder.hpp"

using namespace cuewire;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CUEWIRE_BINARY|cuewire.exe\n", argv[0]);
    return 2;
  }
  std::atomic<bool> done{false};
  std::atomic<int> taken{0};
  // Takes the request and keeps the connection open without a word until the end.
  const auto hang = [&](net::TcpConn conn) {
    ++taken;
    conn.setReadDeadline(Clock::now() + 50ms);
    char buf[4096];
    while (!done) {
      if (auto n = conn.read(buf); !n && n.error().kind != io::ErrorKind::timeout) {
        return;
      }
      conn.setReadDeadline(Clock::now() + 50ms);
    }
  };
  test::LoopbackServer overlay(hang);
  test::LoopbackServer search(hang);
  const std::string base = "http://127.0.0.1:";
  bench::AppUnderTest app(argv[1], base + std::to_string(overlay.port()), base + std::to_string(search.port()));
  if (!app.started()) {
    done = true;
    return 1;
  }

  net::TcpConn source = test::connectLoopback(app.port);
  (void)source.writeAll("SOURCE /traktor ICE/1.0\r\nAuthorization: Basic c291cmNlOnBsdW1iYXg=\r\n"
                        "Content-Type: application/ogg\r\n\r\n");
  source.setReadDeadline(Clock::now() + 10s);
  char answer[64];
  (void)source.read(answer);

  constexpr std::size_t kTrackBytes = 16 * 1024 * 1024;
  constexpr std::size_t kSend = 64 * 1024;
  std::vector<double> waits;
  const auto start = Clock::now();
  for (std::uint32_t track = 1; track <= 4; ++track) {
    std::string bytes = test::chainedTrack(track, {"ARTIST=Stall", "TITLE=Track " + std::to_string(track)}, 0);
    for (std::uint32_t page = 1; bytes.size() < kTrackBytes; ++page) {
      bytes += test::pageOf(track, 0, page, std::vector<std::string>(16, std::string(4000, 'a')));
    }
    for (std::size_t at = 0; at < bytes.size(); at += kSend) {
      const auto t0 = Clock::now();
      (void)source.writeAll(std::string_view(bytes).substr(at, kSend));
      waits.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
  }
  const double total = std::chrono::duration<double>(Clock::now() - start).count();
  source.close();
  done = true;

  std::sort(waits.begin(), waits.end());
  std::printf("stall: 4 tracks of 16 MiB against a silent overlay and hanging searches (%s)\n", argv[1]);
  std::printf("%zu sends of 64 KiB in %.2f s (%.0f MiB/s); wait per send p50 %.3f ms, p99 %.3f ms, max %.1f ms\n",
              waits.size(), total, 64.0 / total, waits[waits.size() / 2], waits[waits.size() * 99 / 100],
              waits.back());
  std::printf("connections the stubs took (probe, posts, searches): %d\n", taken.load());
  return 0;
}
