/*
 * Reads files and lists folders through Win32 handles. Opening and listing both pass their path
 * through the long form first, so paths of MAX_PATH characters or more still work, and the volume
 * lookup strips that form again. An open file keeps its handle as an integer, where -1 means
 * closed. Reading, seeking and telling share the handle's one file position.
 */
#include "platform/read_only_file.hpp"

#include <windows.h>

#include <algorithm>

#include "platform/windows/wide.hpp"

namespace cuewire::platform {

namespace {

HANDLE asHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

std::string errorText(DWORD err) { return systemErrorText(err); }

} // namespace

// Rewrites only absolute paths of at least MAX_PATH characters. A long C:/a/../b/… becomes
// \\?\C:\b\…, and a long \\server\share\… becomes \\?\UNC\server\share\…. Relative paths come back
// unchanged, however long.
std::filesystem::path longPathForm(const std::filesystem::path& path) {
  const std::wstring& text = path.native();
  const auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  // C:\… or \\server\share\… (the C++ library does not count the second as absolute).
  const bool absolute = (text.size() >= 3 && text[1] == L':' && separator(text[2])) ||
                        (text.size() >= 2 && separator(text[0]) && separator(text[1]));
  if (text.size() < MAX_PATH || !absolute || text.starts_with(L"\\\\?\\")) {
    return path;
  }
  // The \\?\ form is taken as it stands: no forward slashes, no "." or "..".
  const auto plain = [](const std::filesystem::path& p) { return p.lexically_normal().make_preferred().native(); };
  if (separator(text[0])) {
    return std::filesystem::path(L"\\\\?\\UNC\\" + plain(text.substr(2)));
  }
  return std::filesystem::path(L"\\\\?\\" + plain(path));
}

// Stops once it holds more than `limit` names, so a limit of 2 gives at most 3, and the extra one
// tells the caller that the folder went over. A search that cannot start gives nullopt, not an
// empty list.
std::optional<std::vector<std::filesystem::path>> folderNames(const std::filesystem::path& folder, std::size_t limit) {
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileExW(longPathForm(folder / L"*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                 nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) {
    return std::nullopt;
  }
  std::vector<std::filesystem::path> names;
  do {
    const std::wstring_view name = found.cFileName;
    if (name != L"." && name != L"..") {
      names.emplace_back(name);
    }
  } while (names.size() <= limit && FindNextFileW(find, &found));
  FindClose(find);
  return names;
}

std::string volumeOf(const std::filesystem::path& path) {
  std::wstring text = path.native();
  for (wchar_t& c : text) {
    c = c == L'/' ? L'\\' : c;
  }
  if (text.starts_with(L"\\\\?\\UNC\\")) {
    // The prefix is 8 characters: cutting 7 keeps its last backslash, and the one added restores
    // \\server\share.
    text = L"\\" + text.substr(7);
  } else if (text.starts_with(L"\\\\?\\")) {
    text = text.substr(4);
  }
  if (text.starts_with(L"\\\\")) { // \\server\share
    const auto server = text.find(L'\\', 2);
    // For \\server\share\x the backslashes are found at 8 and 14, so the first 14 characters are
    // kept. With either missing, npos keeps the whole text.
    const auto share = server == std::wstring::npos ? server : text.find(L'\\', server + 1);
    return narrow(text.substr(0, share));
  }
  if (text.size() >= 2 && text[1] == L':') {
    return narrow(text.substr(0, 2));
  }
  return narrow(path.root_name().native());
}

std::expected<ReadOnlyFile, std::string> ReadOnlyFile::open(const std::filesystem::path& path) {
  // Sharing all three ways lets other programs write, rename or delete the file while it is open
  // here.
  HANDLE h = CreateFileW(longPathForm(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return std::unexpected(errorText(GetLastError()));
  }
  return ReadOnlyFile(reinterpret_cast<std::intptr_t>(h));
}

void ReadOnlyFile::close() {
  if (handle_ != -1) {
    CloseHandle(asHandle(handle_));
    handle_ = -1;
  }
}

std::expected<std::size_t, std::string> ReadOnlyFile::read(std::span<char> buf) {
  DWORD n = 0;
  // ReadFile counts in 32 bits: uncapped, a 4 GiB buffer would wrap to a request for 0 bytes and
  // look like the end of the file.
  const auto want = static_cast<DWORD>(std::min<std::size_t>(buf.size(), 1u << 30));
  if (!ReadFile(asHandle(handle_), buf.data(), want, &n, nullptr)) {
    return std::unexpected(errorText(GetLastError()));
  }
  return n;
}

bool ReadOnlyFile::seek(std::int64_t offset, From from) {
  LARGE_INTEGER distance;
  distance.QuadPart = offset;
  const DWORD method = from == From::beginning ? FILE_BEGIN : from == From::current ? FILE_CURRENT : FILE_END;
  LARGE_INTEGER at;
  return SetFilePointerEx(asHandle(handle_), distance, &at, method) != 0;
}

std::int64_t ReadOnlyFile::tell() const {
  LARGE_INTEGER zero;
  zero.QuadPart = 0;
  LARGE_INTEGER at;
  // A move by zero from the current position changes nothing and reports where it is.
  return SetFilePointerEx(asHandle(handle_), zero, &at, FILE_CURRENT) ? at.QuadPart : -1;
}

std::expected<std::uint64_t, std::string> ReadOnlyFile::size() const {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(asHandle(handle_), &size)) {
    return std::unexpected(errorText(GetLastError()));
  }
  return static_cast<std::uint64_t>(size.QuadPart);
}

} // namespace cuewire::platform
