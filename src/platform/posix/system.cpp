#include "platform/system.hpp"

#include <cerrno>

#include <csignal>
#include <cstdlib>
#include <system_error>
#include <ctime>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cuewire::platform {
namespace {

extern "C" void exitOnInterrupt(int) { _exit(0); }

std::string errnoText(int err) { return std::generic_category().message(err); }

} // namespace

void prepareProcess() {
  std::signal(SIGPIPE, SIG_IGN);
  // Every pending connection holds a descriptor: take all the system allows this process.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  struct sigaction sa {};
  sa.sa_handler = exitOnInterrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

void restoreConsole() {}

std::optional<std::filesystem::path> documentsFolder() { return std::nullopt; }

std::optional<std::filesystem::path> executablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) {
    return std::nullopt;
  }
  return p;
}

std::expected<std::string, FileError> readWholeFile(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    return std::unexpected(FileError{err == ENOENT ? FileError::notFound : FileError::unreadable, errnoText(err)});
  }
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(FileError{FileError::unreadable, errnoText(err)});
    }
    if (n == 0) {
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

namespace {

// Writes all of `bytes` to `fd`; 0 or the errno of the failure.
int writeAll(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return n < 0 ? errno : EIO;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

} // namespace

std::expected<void, std::string> replaceFile(const std::filesystem::path& link, std::string_view bytes,
                                             FileAccess access) {
  // A link (a config kept in a folder of its own) is written through: its target gets the new
  // bytes beside itself, and the link stays a link.
  std::filesystem::path path = link;
  std::error_code ec;
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(link, ec))) {
    if (auto target = std::filesystem::canonical(link, ec); !ec) {
      path = std::move(target);
    }
  }
  std::filesystem::path temp = path;
  temp += ".tmp";
  // A fresh file, never one left behind (it could be a link, or readable by others).
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(errnoText(errno));
  }
  const mode_t mode = access == FileAccess::ownerOnly ? 0600 : 0666; // the umask still applies
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    return std::unexpected(errnoText(errno));
  }
  int err = writeAll(fd, bytes);
  // The new file keeps the old one's mode (what its owner chose for it; an owner-only file
  // never more than the owner's bits), and, run as root (a service's file saved by hand with
  // sudo), its owner: otherwise the account that reads it would find root's file it may not open.
  struct stat old {};
  const bool replaces = ::stat(path.c_str(), &old) == 0;
  const mode_t keep = old.st_mode & (access == FileAccess::ownerOnly ? 0700 : 07777);
  if (err == 0 && replaces && ::fchmod(fd, keep) != 0) {
    err = errno;
  }
  if (err == 0 && replaces && ::geteuid() == 0 && ::fchown(fd, old.st_uid, old.st_gid) != 0) {
    err = errno;
  }
  if (err == 0 && ::fsync(fd) != 0) {
    err = errno;
  }
  if (::close(fd) != 0 && err == 0) {
    err = errno;
  }
  if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) {
    err = errno;
  }
  if (err != 0) {
    ::unlink(temp.c_str());
    return std::unexpected(errnoText(err));
  }
  return {};
}

void writeStdout(std::string_view text) {
  // One write call: lines of concurrent tasks never mix within a line. Failures are ignored.
  static_cast<void>(writeAll(STDOUT_FILENO, text));
}

void waitForEnterOrEndOfInput() {
  char c = 0;
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0 || c == '\n') {
      return;
    }
  }
}

bool stdinIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

std::optional<std::string> environmentVariable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::optional<std::string>(value) : std::nullopt;
}

TimeOfDay localTimeOfDay() { return localTimeOfDay(std::chrono::system_clock::now()); }

TimeOfDay localTimeOfDay(std::chrono::system_clock::time_point t) {
  const std::tm tm = localCalendarTime(t);
  return {tm.tm_hour, tm.tm_min, tm.tm_sec};
}

std::tm localCalendarTime(std::chrono::system_clock::time_point t) {
  const std::time_t when = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&when, &tm);
  return tm;
}

std::tm utcCalendarTime(std::chrono::system_clock::time_point t) {
  const std::time_t when = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&when, &tm);
  return tm;
}

void endProcess(int status) { _exit(status); }

void blockUntilInterrupted() {
  for (;;) {
    ::pause();
  }
}

} // namespace cuewire::platform
