// Runs a program as a child process: standard input on a pipe, standard output and error
// into a file. A file rather than a pipe, since helpers a child starts (Wine's services) may
// keep an inherited pipe open long after the child has gone.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "support/temp_dir.hpp"

namespace cuewire::test {

class Process {
public:
  struct Options {
    bool terminalInput = false;           // standard input on a pseudo-terminal instead of a pipe
    std::vector<std::string> environment; // NAME=value entries added to (or replacing) this one's
  };
  Process(const std::vector<std::string>& argv, const std::filesystem::path& workDir) : Process(argv, workDir, {}) {}
  Process(const std::vector<std::string>& argv, const std::filesystem::path& workDir, const Options& options);
  ~Process(); // kills the child if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // `argv[0]` is looked up on PATH; the output file is created in `workDir`.
  // Everything written to standard output and standard error so far.
  std::string output() const;
  // Waits until the output holds `text`; false when `limit` passes first.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds limit) const;
  void closeStdin();
  // Writes to standard input (the terminal's keyboard side with terminalInput).
  void type(std::string_view text);
  pid_t pid() const { return pid_; }
  void signal(int sig);
  // The exit status, or nothing when the child still runs after `limit`.
  std::optional<int> waitExit(std::chrono::milliseconds limit);

private:
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  std::filesystem::path outPath_;
  std::optional<int> status_;
};

// Ends the Wine server and every program under it, so the next Wine program starts a server
// of its own. Wine makes its desktop with the first program a server runs, with the display
// that program had or headless, and keeps it for the server's life: a test that needs one
// or the other starts from here.
void freshWineServer();

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t freePort();

} // namespace cuewire::test
