// The real binary installed in a temporary folder, config.json beside it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "e2e/process.hpp"
#include "e2e/settings_owner.hpp"

namespace cuewire::test {

using namespace std::chrono_literals;

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeFile(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

inline std::string configFor(std::uint16_t port, std::string_view extra = "") {
  return "{\"apiUrl\": \"http://127.0.0.1:9\", \"broadcastPort\": " + std::to_string(port) +
         (extra.empty() ? "" : ", ") + std::string(extra) + "}";
}

// A copy of the binary in a fresh folder, so config.json is created or read beside it.
class Installed {
public:
  Installed() {
    exe_ = dir_.path() / "cuewire";
    std::filesystem::copy_file(CUEWIRE_BINARY, exe_);
  }
  const std::filesystem::path& dir() const { return dir_.path(); }
  const std::filesystem::path& exe() const { return exe_; }
  std::unique_ptr<Process> start(std::vector<std::string> args = {}, const Process::Options& options = {}) const {
    args.insert(args.begin(), exe_.string());
    return std::make_unique<Process>(args, dir_.path(), options);
  }

private:
  TempDir dir_;
  std::filesystem::path exe_;
};

// How long a start may take before a test gives up on it (it goes on as soon as it is done).
inline constexpr std::chrono::seconds kStartLimit{60};

// Starts the binary on a free port and waits until it listens.
struct Running {
  Installed installed;
  std::uint16_t port = freePort();
  std::unique_ptr<Process> proc;

  explicit Running(std::vector<std::string> args = {}, std::string_view extraConfig = "") {
    writeFile(installed.dir() / "config.json", configFor(port, extraConfig));
    proc = installed.start(std::move(args));
    // A wait for the line, not a time: under a loaded machine's -j the start can take long.
    EXPECT_TRUE(proc->waitForOutput("Waiting for Traktor to connect...", kStartLimit)) << proc->output();
  }
};

} // namespace cuewire::test
