// The program under a benchmark: the Linux binary, or the Windows .exe under Wine (a path
// ending in ".exe"), copied into a fresh folder with its config.json, the search services
// pointed at `searchBase`.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <memory>
#include <string>
#include <vector>
#include <unistd.h>

#include "e2e/process.hpp"

namespace cuewire::bench {

// A field of /proc/PID/status ("VmRSS", "VmHWM"), as written there.
inline std::string procStatusField(int pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(name + ":")) {
      return line.substr(name.size() + 1);
    }
  }
  return "?";
}

// The CPU time (user and system) the process has used so far, from /proc/PID/stat.
inline double procCpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(all.substr(all.rfind(')') + 2));
  std::string f;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14 || i == 15) { // utime, stime
      ticks += std::stol(f);
    }
  }
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// config.json members for a collection.nml in `folder` whose volume "Data" is that folder.
inline std::string collectionSettings(const std::filesystem::path& folder) {
  return "\"traktorCollection\": \"" + (folder / "collection.nml").string() + "\", \"traktorVolumes\": {\"Data\": \"" +
         folder.string() + "\"}";
}

struct AppUnderTest {
  test::TempDir dir;
  std::uint16_t port = test::freePort();
  std::unique_ptr<test::Process> proc;

  // `prefix` goes before the program on the command line (prlimit, say); `settings`, members
  // of config.json beyond the port and overlay ("\"debug\": true"). An empty `searchBase`
  // leaves the public search services.
  AppUnderTest(const std::string& binary, const std::string& apiUrl, const std::string& searchBase,
               std::vector<std::string> prefix = {}, const std::string& settings = "") {
    const bool windows = binary.ends_with(".exe");
    const auto exe = dir.path() / (windows ? "cuewire.exe" : "cuewire");
    std::filesystem::copy_file(binary, exe);
    std::ofstream(dir.path() / "config.json")
        << "{\"apiUrl\": \"" << apiUrl << "\", \"broadcastPort\": " << port
        << (settings.empty() ? "" : ", ") << settings << "}";
    if (searchBase.empty()) {
      ::unsetenv("CUEWIRE_ITUNES_URL");
      ::unsetenv("CUEWIRE_DEEZER_URL");
    } else {
      ::setenv("CUEWIRE_ITUNES_URL", searchBase.c_str(), 1);
      ::setenv("CUEWIRE_DEEZER_URL", searchBase.c_str(), 1);
    }
    std::vector<std::string> argv = std::move(prefix);
    if (windows) {
      argv.insert(argv.end(), {"env", "-u", "DISPLAY", "wine"}); // headless: no window to draw
    }
    argv.push_back(exe.string());
    proc = std::make_unique<test::Process>(argv, dir.path());
  }

  // False (with the output on standard error) when it did not come up in time.
  bool started() const {
    using namespace std::chrono_literals;
    if (proc->waitForOutput("Waiting for Traktor to connect...", 120s)) {
      return true;
    }
    std::fprintf(stderr, "cuewire did not start:\n%s\n", proc->output().c_str());
    return false;
  }
};

} // namespace cuewire::bench
