// Peers that ask for a large cover and never read: 1 000 connections from loopback each ask
// /cover/ID for a 5 MB picture (a folder picture from the DJ's collection) with a 4 KiB
// receive window and read nothing. Prints the binary's resident memory idle and under them,
// how many got the picture and how many 503, and how long admin updates take to reach the
// overlay meanwhile. With a second binary the same runs against it (an older build, say).
//
//   cmake --preset bench && cmake --build --preset bench
//   build/bench/bench/cover_flood build/linux-release/cuewire [BASELINE] [CONNECTIONS]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app_under_test.hpp"
#include "support/loopback.hpp"
#include "support/stub_http.hpp"
#include "support/temp_dir.hpp"

using namespace cuewire;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

long kib(const std::string& field) { return std::atol(field.c_str()); }

// A connection whose receive window stays small: a peer that reads nothing holds the rest.
net::TcpConn narrowConnection(std::uint16_t port) {
  asio::ip::tcp::socket raw(net::ioContext());
  raw.open(asio::ip::tcp::v4());
  raw.set_option(asio::socket_base::receive_buffer_size(4096));
  raw.connect({asio::ip::make_address("127.0.0.1"), port});
  return net::TcpConn(std::move(raw));
}

std::string admin(std::uint16_t port, const std::string& title) {
  return test::roundTrip(port, "GET /admin/metadata?artist=Bench&title=" + title +
                                   " HTTP/1.0\r\nAuthorization: Basic c291cmNlOnBsdW1iYXg=\r\n\r\n");
}

void run(const std::string& binary, int connections) {
  test::TempDir media;
  std::string picture = "\xFF\xD8\xFF\xE0";
  std::mt19937 random(7);
  while (picture.size() < 5'000'000) {
    picture.push_back(static_cast<char>(random()));
  }
  std::ofstream(media.path() / "cover.jpg", std::ios::binary) << picture;
  std::ofstream(media.path() / "track.mp3", std::ios::binary) << "no MPEG frames: the folder's picture counts";
  std::ofstream(media.path() / "collection.nml")
      << "<?xml version=\"1.0\"?><NML VERSION=\"19\"><COLLECTION><ENTRY ARTIST=\"Bench\" TITLE=\"Big\">"
         "<LOCATION VOLUME=\"Data\" DIR=\"/:\" FILE=\"track.mp3\"/></ENTRY></COLLECTION></NML>";
  test::StubHttpServer overlay([](const test::RecordedRequest&) { return std::string("HTTP/1.0 200 OK\r\n\r\n"); });
  bench::AppUnderTest app(binary, overlay.baseURL(), "http://127.0.0.1:9", {}, bench::collectionSettings(media.path()));
  if (!app.started() || !app.proc->waitForOutput("Traktor collection: 1 tracks", 10s)) {
    std::printf("the binary did not read the collection:\n%s\n", app.proc->output().c_str());
    return;
  }
  admin(app.port, "Big");
  std::string id;
  for (auto t0 = Clock::now(); id.empty() && Clock::now() - t0 < 10s; std::this_thread::sleep_for(20ms)) {
    const std::string now = test::roundTrip(app.port, "GET /nowplaying.json HTTP/1.0\r\n\r\n");
    if (const auto at = now.find("/cover/"); at != std::string::npos) {
      id = now.substr(at + 7, 32);
    }
  }
  if (id.empty()) {
    std::printf("no cover from the collection:\n%s\n", app.proc->output().c_str());
    return;
  }
  const std::string request = "GET /cover/" + id + " HTTP/1.1\r\nHost: bench\r\n\r\n";
  if (test::roundTrip(app.port, request).size() < picture.size()) {
    std::printf("the cover was not served whole\n");
    return;
  }
  const int pid = app.proc->pid();
  std::this_thread::sleep_for(500ms);
  const long idle = kib(bench::procStatusField(pid, "VmRSS"));

  std::vector<net::TcpConn> askers;
  askers.reserve(static_cast<std::size_t>(connections));
  for (int i = 0; i < connections; ++i) {
    askers.push_back(narrowConnection(app.port));
    (void)askers.back().writeAll(request);
  }
  std::this_thread::sleep_for(2s);
  const long flooded = kib(bench::procStatusField(pid, "VmRSS"));
  // What each got, from its first bytes only: the picture's head or a 503.
  int pictures = 0;
  int busy = 0;
  for (auto& conn : askers) {
    conn.setReadDeadline(net::Clock::now() + 200ms);
    char head[12];
    if (auto n = conn.read(head); n && *n >= 12) {
      const std::string status(head + 9, 3);
      pictures += status == "200" ? 1 : 0;
      busy += status == "503" ? 1 : 0;
    }
  }
  // Tracks still arrive while the askers hold their answers.
  std::vector<double> ms;
  for (int i = 0; i < 10; ++i) {
    const std::size_t before = overlay.bodies("/api/track").size();
    const auto t0 = Clock::now();
    admin(app.port, "During" + std::to_string(i));
    while (overlay.bodies("/api/track").size() == before && Clock::now() - t0 < 10s) {
      std::this_thread::sleep_for(1ms);
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%s: %d askers of a %.1f MB cover, none reading: resident %ld MiB idle, %ld MiB under them (+%ld MiB, "
              "peak %s); %d got the picture, %d a 503; admin update to the overlay post meanwhile: p50 %.1f ms, "
              "max %.1f ms\n",
              binary.c_str(), connections, static_cast<double>(picture.size()) / 1e6, idle / 1024, flooded / 1024,
              (flooded - idle) / 1024, bench::procStatusField(pid, "VmHWM").c_str(), pictures, busy, ms[ms.size() / 2],
              ms.back());
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CUEWIRE [BASELINE] [CONNECTIONS]\n", argv[0]);
    return 2;
  }
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max; // a descriptor for each asker
  setrlimit(RLIMIT_NOFILE, &files);
  const int connections = argc > 3 ? std::atoi(argv[3]) : 1000;
  run(argv[1], connections);
  if (argc > 2 && std::string(argv[2]).size() > 0) {
    run(argv[2], connections);
  }
}
