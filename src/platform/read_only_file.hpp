// A file of the DJ's own (music, pictures, Traktor's collection), opened for reading only:
// nothing Cuewire does can change it, and on Windows it is shared for reading, writing and
// deleting, so Traktor may write a tag or replace its collection while Cuewire reads. Paths
// past Windows' 259 characters are opened in their \\?\ form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace cuewire::platform {

class ReadOnlyFile {
public:
  enum class From { beginning, current, end };

  // The error is the system's words.
  static std::expected<ReadOnlyFile, std::string> open(const std::filesystem::path& path);

  ReadOnlyFile(ReadOnlyFile&& other) noexcept;
  ReadOnlyFile& operator=(ReadOnlyFile&& other) noexcept;
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  ~ReadOnlyFile();

  // Up to buf.size() bytes at the position, which moves past them; 0 at the end.
  std::expected<std::size_t, std::string> read(std::span<char> buf);
  // False when the position would be before the start or the system refuses.
  bool seek(std::int64_t offset, From from = From::beginning);
  std::int64_t tell() const;
  std::expected<std::uint64_t, std::string> size() const;

private:
  explicit ReadOnlyFile(std::intptr_t handle) : handle_(handle) {}
  void close();
  std::intptr_t handle_; // a descriptor, or a HANDLE on Windows; -1 when none
};

// The whole of a small file of the DJ's; nothing more than `limit` bytes is read (a larger
// file is an error).
std::expected<std::string, std::string> readSmallFile(const std::filesystem::path& path, std::size_t limit);

// The form of `path` that Windows' file functions take past 259 characters (\\?\C:\… or
// \\?\UNC\server\share\…); elsewhere, and for a shorter path, the path itself.
std::filesystem::path longPathForm(const std::filesystem::path& path);

// The names in a folder, at most `limit` + 1 of them (more than `limit`: the folder holds more);
// nothing when it cannot be listed. Long paths work on Windows.
std::optional<std::vector<std::filesystem::path>> folderNames(const std::filesystem::path& folder, std::size_t limit);

// The drive, share or mounted file system that holds `path`, named as the system does (C:,
// \\nas\music, /mnt/music): found from the path and the system's mount table alone, without
// asking the file system itself, which may hang.
std::string volumeOf(const std::filesystem::path& path);

} // namespace cuewire::platform
