/*
 * Reads files and folders through POSIX calls and finds the file system a path lies on. A
 * ReadOnlyFile owns one descriptor, whose position in the kernel is shared by read, seek and tell.
 * Failures of open, read and size come back as the system's error text. volumeOf works from the
 * kernel's mount table and compares path texts only.
 */
#include "platform/read_only_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace cuewire::platform {

namespace {

std::string errnoText(int err) { return std::strerror(err); }

} // namespace

std::expected<ReadOnlyFile, std::string> ReadOnlyFile::open(const std::filesystem::path& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return std::unexpected(errnoText(errno));
  }
  return ReadOnlyFile(fd);
}

void ReadOnlyFile::close() {
  // The handle is -1 once closed, so a second call does nothing and cannot close a descriptor
  // number since reused.
  if (handle_ >= 0) {
    ::close(static_cast<int>(handle_));
    handle_ = -1;
  }
}

std::expected<std::size_t, std::string> ReadOnlyFile::read(std::span<char> buf) {
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(handle_), buf.data(), buf.size());
    if (n >= 0) {
      // May be fewer bytes than asked for; 0 for a buffer that is not empty means the end of the
      // file.
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) {
      return std::unexpected(errnoText(errno));
    }
  }
}

bool ReadOnlyFile::seek(std::int64_t offset, From from) {
  const int whence = from == From::beginning ? SEEK_SET : from == From::current ? SEEK_CUR : SEEK_END;
  return ::lseek(static_cast<int>(handle_), static_cast<off_t>(offset), whence) >= 0;
}

std::int64_t ReadOnlyFile::tell() const { return ::lseek(static_cast<int>(handle_), 0, SEEK_CUR); }

std::expected<std::uint64_t, std::string> ReadOnlyFile::size() const {
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) {
    return std::unexpected(errnoText(errno));
  }
  return static_cast<std::uint64_t>(st.st_size);
}

std::filesystem::path longPathForm(const std::filesystem::path& path) { return path; }

std::optional<std::vector<std::filesystem::path>> folderNames(const std::filesystem::path& folder, std::size_t limit) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    return std::nullopt;
  }
  std::vector<std::filesystem::path> names;
  // Stops at one name more than the limit, so a caller can tell a folder that is too full: with a
  // limit of 2, five entries give 3 names.
  while (names.size() <= limit) {
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      names.emplace_back(name);
    }
  }
  ::closedir(dir);
  return names;
}

namespace {

// A mount point as the mount table writes it: blanks, tabs, line breaks and backslashes as
// octal escapes.
std::string unescapeMountPoint(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && field.size() - i >= 4 && field[i + 1] >= '0' && field[i + 1] <= '3') {
      // Three octal digits make one byte: \040 is 0 * 64 + 4 * 8 + 0 = 32, a blank. A first digit
      // of at most 3 keeps the value within a byte, \377 being 255.
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

} // namespace

std::string volumeOf(const std::filesystem::path& path) {
  // Normalizing removes "." and ".." from the text alone, so symbolic links in the path are not
  // followed.
  const std::string target = path.lexically_normal().string();
  std::string best = "/";
  auto table = readSmallFile("/proc/self/mountinfo", 4u << 20);
  if (!table) {
    return best;
  }
  // Each line: ID PARENT MAJOR:MINOR ROOT MOUNT_POINT …; the longest mount point that holds
  // the path is its file system.
  std::size_t at = 0;
  while (at < table->size()) {
    std::size_t end = table->find('\n', at);
    if (end == std::string::npos) {
      end = table->size();
    }
    const std::string_view line(table->data() + at, end - at);
    at = end + 1;
    std::size_t field = 0;
    std::size_t from = 0;
    // Steps past four blanks to the fifth field: in "36 35 8:1 / /mnt rw", `from` goes 3, 6, 10,
    // 12 and ends at "/mnt". A line with too few fields is skipped.
    for (; field < 4 && from != std::string_view::npos; ++field) {
      from = line.find(' ', from);
      if (from != std::string_view::npos) {
        ++from;
      }
    }
    if (from == std::string_view::npos) {
      continue;
    }
    const std::string mount = unescapeMountPoint(line.substr(from, line.find(' ', from) - from));
    // The slash after the prefix matters: /mnt/usb holds /mnt/usb/a but not /mnt/usb2. The root is
    // tested apart, as its own slash is already part of the prefix.
    const bool holds = mount == "/" || target == mount ||
                       (target.size() > mount.size() && target.starts_with(mount) && target[mount.size()] == '/');
    if (holds && mount.size() > best.size()) {
      best = mount;
    }
  }
  return best;
}

} // namespace cuewire::platform
