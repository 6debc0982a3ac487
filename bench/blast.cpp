// What a source's bytes cost: chained Ogg Vorbis sent to the mount as fast as loopback carries
// it, in 64 KiB writes, and the CPU time the whole process used for it (/proc/PID/stat), as
// MB per CPU-second. With a second binary (the last release, say) both run in the same
// session, three times each, the order swapped every round, so the two figures meet the same
// machine.
//
//   cmake --preset bench && cmake --build --preset bench
//   build/bench/bench/blast build/linux-release/cuewire [BASELINE_BINARY] [MB] [TRACK_KB]
//
// TRACK_KB (16384 by default) is how often a new track starts: small tracks put the cost of a
// track change (the log, the pages, the cover search and the post it sets off) in the figure.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

#include "app_under_test.hpp"
#include "e2e/process.hpp"
#include "support/loopback.hpp"
#include "support/ogg_builder.hpp"
#include "support/stub_http.hpp"

using namespace cuewire;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kWrite = 64 * 1024;
constexpr int kRounds = 3;


// The stream: tracks of `trackBytes`, each its own bitstream with its comment header, pages
// of ten 400-byte packets as an encoder writes them.
std::string makeStream(std::size_t megabytes, std::size_t trackBytes) {
  std::string out;
  out.reserve(megabytes * 1024 * 1024 + trackBytes);
  for (std::uint32_t serial = 1; out.size() < megabytes * 1024 * 1024; ++serial) {
    const int pages = std::max(1, static_cast<int>(trackBytes / 4100));
    out += test::chainedTrack(serial, {"ARTIST=Blast", "TITLE=Track " + std::to_string(serial)}, pages, 4000);
  }
  return out;
}

// MB per CPU-second for one run of `binary`; 0 when it did not come up or the send failed.
double blast(const std::string& binary, const std::string& stream) {
  test::StubHttpServer overlay([](const test::RecordedRequest&) { return std::string("HTTP/1.0 200 OK\r\n\r\n"); });
  bench::AppUnderTest app(binary, overlay.baseURL(), "http://127.0.0.1:9");
  if (!app.started()) {
    return 0;
  }
  const pid_t pid = app.proc->pid();
  std::this_thread::sleep_for(500ms); // start-up work (the probe) out of the figure
  const double before = bench::procCpuSeconds(pid);
  net::TcpConn conn = test::connectLoopback(app.port);
  bool ok = !!conn.writeAll("SOURCE /traktor ICE/1.0\r\nAuthorization: Basic c291cmNlOnBsdW1iYXg=\r\n"
                          "Content-Type: application/ogg\r\n\r\n");
  for (std::size_t at = 0; ok && at < stream.size(); at += kWrite) {
    ok = !!conn.writeAll(std::string_view(stream).substr(at, kWrite));
  }
  conn.close(); // the source ends, as Traktor's does
  if (!ok || !app.proc->waitForOutput("Traktor broadcast disconnected", 120s)) {
    std::fprintf(stderr, "the stream did not go through:\n%s\n", app.proc->output().c_str());
    return 0;
  }
  const double cpu = bench::procCpuSeconds(pid) - before;
  return static_cast<double>(stream.size()) / (1024.0 * 1024.0) / std::max(cpu, 0.001);
}

void report(const char* name, const std::string& binary, std::vector<double> figures) {
  std::sort(figures.begin(), figures.end());
  std::printf("%-9s %8.0f MB per CPU-second (median of", name, figures[figures.size() / 2]);
  for (const double f : figures) {
    std::printf(" %.0f", f);
  }
  std::printf(")  %s\n", binary.c_str());
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CUEWIRE_BINARY [BASELINE_BINARY] [MB] [TRACK_KB]\n", argv[0]);
    return 2;
  }
  const std::string current = argv[1];
  const std::string baseline = argc > 2 ? argv[2] : "";
  const std::size_t megabytes = argc > 3 ? static_cast<std::size_t>(std::atol(argv[3])) : 1024;
  const std::size_t trackKiB = argc > 4 ? static_cast<std::size_t>(std::atol(argv[4])) : 16384;
  const std::string stream = makeStream(megabytes, trackKiB * 1024);
  std::printf("%zu MB of chained Ogg Vorbis in %zu KiB writes, a track every %zu KiB, %d rounds\n",
              stream.size() / (1024 * 1024), kWrite / 1024, trackKiB, kRounds);
  std::vector<double> mine;
  std::vector<double> theirs;
  for (int round = 0; round < kRounds; ++round) {
    const bool baselineFirst = !baseline.empty() && round % 2 == 1;
    if (baselineFirst) {
      theirs.push_back(blast(baseline, stream));
    }
    mine.push_back(blast(current, stream));
    if (!baseline.empty() && !baselineFirst) {
      theirs.push_back(blast(baseline, stream));
    }
  }
  report("this", current, mine);
  if (!baseline.empty()) {
    report("baseline", baseline, theirs);
  }
  const bool failed = std::count(mine.begin(), mine.end(), 0.0) + std::count(theirs.begin(), theirs.end(), 0.0) > 0;
  return failed ? 1 : 0;
}
