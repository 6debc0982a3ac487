#include "e2e/process.hpp"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <thread>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/net.hpp"

extern char** environ;

namespace cuewire::test {

namespace {

// The child's end and ours: a pipe, or a pseudo-terminal whose keyboard side we keep.
void openInput(bool terminal, int (&in)[2]) {
  if (!terminal) {
    if (::pipe2(in, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    return;
  }
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    throw std::runtime_error("no pseudo-terminal");
  }
  const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    throw std::runtime_error("cannot open the pseudo-terminal");
  }
  in[0] = slave;
  in[1] = master;
}

std::vector<std::string> environmentWith(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const auto& x : extra) {
      replaced = replaced || x.starts_with(name);
    }
    if (!replaced) {
      env.emplace_back(entry);
    }
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

} // namespace

Process::Process(const std::vector<std::string>& argv, const std::filesystem::path& workDir, const Options& options)
    : outPath_(workDir / ("output-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".log")) {
  int in[2];
  openInput(options.terminalInput, in);
  const int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0) {
    throw std::runtime_error("cannot create " + outPath_.string());
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, out, 2);
  posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
  std::vector<char*> args;
  for (const auto& a : argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  std::vector<std::string> envStrings = environmentWith(options.environment);
  std::vector<char*> env;
  for (auto& e : envStrings) {
    env.push_back(e.data());
  }
  env.push_back(nullptr);
  const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out);
  if (rc != 0) {
    ::close(in[1]);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  stdinFd_ = in[1];
}

Process::~Process() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    waitExit(std::chrono::seconds(10));
  }
  closeStdin();
}

std::string Process::output() const {
  std::ifstream in(outPath_, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool Process::waitForOutput(const std::string& text, std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (output().find(text) != std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return output().find(text) != std::string::npos;
}

void Process::closeStdin() {
  if (stdinFd_ >= 0) {
    ::close(stdinFd_);
    stdinFd_ = -1;
  }
}

void Process::type(std::string_view text) {
  if (stdinFd_ >= 0) {
    static_cast<void>(::write(stdinFd_, text.data(), text.size()));
  }
}

void Process::signal(int sig) { ::kill(pid_, sig); }

std::optional<int> Process::waitExit(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!status_) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (std::chrono::steady_clock::now() >= end) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

void freshWineServer() {
  TempDir scratch;
  Process kill({"wineserver", "-k"}, scratch.path());
  kill.waitExit(std::chrono::seconds(30));
  Process gone({"wineserver", "-w"}, scratch.path());
  gone.waitExit(std::chrono::seconds(30));
}

std::uint16_t freePort() {
  auto l = net::Listener::open("127.0.0.1", 0);
  if (!l) {
    throw std::runtime_error(l.error());
  }
  return l->port();
}

} // namespace cuewire::test
