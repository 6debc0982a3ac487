// The real binary while one source streams Ogg at 320 kbit/s: CPU time used and resident
// memory, read from /proc after the stream. A new track every 20 seconds.
//
//   cmake --preset bench && cmake --build --preset bench
//   build/bench/bench/stream_load build/linux-release/cuewire [seconds]
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "app_under_test.hpp"
#include "e2e/process.hpp"
#include "support/loopback.hpp"
#include "support/ogg_builder.hpp"
#include "support/stub_http.hpp"

using namespace cuewire;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CUEWIRE_BINARY [seconds]\n", argv[0]);
    return 2;
  }
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
  test::StubHttpServer overlay([](const test::RecordedRequest&) { return std::string("HTTP/1.0 200 OK\r\n\r\n"); });
  bench::AppUnderTest app(argv[1], overlay.baseURL(), "http://127.0.0.1:9");
  if (!app.started()) {
    return 1;
  }
  const std::uint16_t port = app.port;
  const pid_t pid = app.proc->pid();
  const double cpuBefore = bench::procCpuSeconds(pid);

  net::TcpConn conn = test::connectLoopback(port);
  (void)conn.writeAll("SOURCE /traktor ICE/1.0\r\nAuthorization: Basic c291cmNlOnBsdW1iYXg=\r\n"
                      "Content-Type: application/ogg\r\n\r\n");
  // 320 kbit/s is 40,000 bytes a second: ten pages of 4,000 audio bytes each.
  const auto start = std::chrono::steady_clock::now();
  std::uint32_t serial = 1;
  std::string pending;
  for (int s = 0; s < seconds; ++s) {
    if (s % 20 == 0) {
      pending += test::chainedTrack(serial, {"ARTIST=Load", "TITLE=Track " + std::to_string(serial)}, 0);
      ++serial;
    }
    for (int p = 0; p < 10; ++p) {
      pending += test::pageOf(serial - 1, 0, static_cast<std::uint32_t>(s * 10 + p),
                              std::vector<std::string>(10, std::string(400, 'a')));
    }
    (void)conn.writeAll(pending);
    pending.clear();
    std::this_thread::sleep_until(start + std::chrono::seconds(s + 1));
  }
  const double cpu = bench::procCpuSeconds(pid) - cpuBefore;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("streamed %d s at 320 kbit/s, %u tracks, %zu overlay requests\n", seconds, serial - 1,
              overlay.requests().size());
  std::printf("CPU time  %.3f s over %.1f s = %.4f %% of one core\n", cpu, wall, 100.0 * cpu / wall);
  std::printf("VmRSS  %s\nVmHWM  %s\n", bench::procStatusField(pid, "VmRSS").c_str(),
              bench::procStatusField(pid, "VmHWM").c_str());
  return 0;
}
