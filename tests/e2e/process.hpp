// Runs a program as a child process with its standard input and output on pipes.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace cuewire::test {

class Process {
public:
  Process(const std::vector<std::string>& argv, const std::filesystem::path& workDir);
  ~Process(); // kills the child if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Everything written to standard output and standard error so far.
  std::string output() const;
  // Waits until the output holds `text`; false when `limit` passes first.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds limit) const;
  void closeStdin();
  void signal(int sig);
  // The exit status, or nothing when the child still runs after `limit`.
  std::optional<int> waitExit(std::chrono::milliseconds limit);

private:
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int outFd_ = -1;
  std::optional<int> status_;
  mutable std::mutex mu_;
  std::string out_;
  std::thread reader_;
};

// A folder under the system's temporary folder, removed with everything in it.
class TempDir {
public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

private:
  std::filesystem::path path_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t freePort();

} // namespace cuewire::test
