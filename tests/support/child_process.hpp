// Runs a piece of a test in a forked child whose address space may grow only so far: what the
// piece returns comes back as text, and a piece that ran out of memory or crashed says so.
// POSIX only.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <new>
#include <string>

namespace cuewire::test {

struct ChildResult {
  bool exited = false; // returned normally; else `output` says what happened
  std::string output;
};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kAddressSpaceCanBeLimited = false;
#else
inline constexpr bool kAddressSpaceCanBeLimited = true;
#endif

// The process's address space now, in bytes (VmSize).
inline std::size_t addressSpaceBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmSize:")) {
      return std::stoull(line.substr(7)) * 1024;
    }
  }
  return 0;
}

inline ChildResult inChildWithMemoryLimit(std::size_t growth, const std::function<std::string()>& piece) {
  int fds[2];
  if (pipe(fds) != 0) {
    return {false, "no pipe"};
  }
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (kAddressSpaceCanBeLimited) {
      const rlimit limit{addressSpaceBytes() + growth, addressSpaceBytes() + growth};
      setrlimit(RLIMIT_AS, &limit);
    }
    std::string out;
    int code = 0;
    try {
      out = piece();
    } catch (const std::bad_alloc&) {
      out = "out of memory";
      code = 2;
    }
    for (std::size_t at = 0; at < out.size();) {
      const ssize_t n = write(fds[1], out.data() + at, out.size() - at);
      if (n <= 0) {
        break;
      }
      at += static_cast<std::size_t>(n);
    }
    _exit(code);
  }
  close(fds[1]);
  ChildResult result;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) {
    result.output.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.exited = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!result.exited) {
    result.output += WIFSIGNALED(status) ? " (killed by signal " + std::to_string(WTERMSIG(status)) + ")"
                                         : " (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
  }
  return result;
}

} // namespace cuewire::test
