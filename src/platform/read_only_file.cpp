/*
 * Moves a read-only file handle between owners, leaving -1 behind so that it has one owner, and
 * reads small files whole up to a limit.
 */
#include "platform/read_only_file.hpp"

#include <algorithm>
#include <utility>

namespace cuewire::platform {

ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

ReadOnlyFile::~ReadOnlyFile() { close(); }

std::expected<std::string, std::string> readSmallFile(const std::filesystem::path& path, std::size_t limit) {
  auto file = ReadOnlyFile::open(path);
  if (!file) {
    return std::unexpected(file.error());
  }
  auto size = file->size();
  if (!size) {
    return std::unexpected(size.error());
  }
  if (*size > limit) {
    return std::unexpected("over " + std::to_string(limit) + " bytes");
  }
  // The size is a hint: a file that grows meanwhile is read up to the limit and refused past it.
  std::string bytes(static_cast<std::size_t>(*size), '\0');
  std::size_t have = 0;
  for (;;) {
    if (have == bytes.size()) {
      if (bytes.size() > limit) {
        return std::unexpected("over " + std::to_string(limit) + " bytes");
      }
      // One byte past the limit tells a full file from a longer one. With limit 10000 and size
      // 3000 the buffer grows to 6000, then 10001; filling that is refused.
      bytes.resize(std::min(limit + 1, std::max<std::size_t>(bytes.size() * 2, 4096)));
    }
    auto n = file->read(std::span<char>(bytes).subspan(have));
    if (!n) {
      return std::unexpected(n.error());
    }
    // The buffer has room at this point, so 0 can only mean the end.
    if (*n == 0) {
      break;
    }
    have += *n;
  }
  bytes.resize(have);
  return bytes;
}

} // namespace cuewire::platform
