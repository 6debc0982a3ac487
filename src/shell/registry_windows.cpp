// The autostart keys of HKEY_CURRENT_USER through the system's registry functions (Windows only).
#include <windows.h>

#include <algorithm>
#include <string>

#include "shell/registry_windows.hpp"

namespace cuewire::shell {
namespace {

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kStartupApprovedKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

// Windows' switch is 12 bytes; anything far larger is not one.
constexpr DWORD kMaxBinaryValue = 4096;

// Handles travel through the interface as 64-bit integers, so shell/registry.hpp needs no Windows
// header. Going through uintptr_t keeps the pointer's bits in both directions.
HKEY hkey(std::uint64_t k) { return reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(k)); }

// Copies unit by unit, which loses nothing because wchar_t is 16 bits wide on Windows.
std::wstring wide(std::u16string_view s) { return std::wstring(s.begin(), s.end()); }

} // namespace

// Opens an existing key and does not create one, so a missing StartupApproved key gives nothing.
// The access is either setting or querying: a handle opened for setting also serves deleteValue,
// but cannot read values. The caller owns the handle and must pass it to close.
std::optional<std::uint64_t> SystemRegistry::openKey(AutostartKey which, bool forSetting) {
  HKEY key = nullptr;
  const wchar_t* path = which == AutostartKey::run ? kRunKey : kStartupApprovedKey;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, forSetting ? KEY_SET_VALUE : KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(key));
}

bool SystemRegistry::setString(std::uint64_t key, std::u16string_view name, std::u16string_view data) {
  const std::wstring value = wide(data);
  // The size is in bytes, not characters: a two-character text gives (2 + 1) * 2 = 6.
  const auto bytes = static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)); // with the NUL
  return RegSetValueExW(hkey(key), wide(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()), bytes) ==
         ERROR_SUCCESS;
}

bool SystemRegistry::setBinary(std::uint64_t key, std::u16string_view name, std::span<const std::uint8_t> data) {
  return RegSetValueExW(hkey(key), wide(name).c_str(), 0, REG_BINARY, data.data(), static_cast<DWORD>(data.size())) ==
         ERROR_SUCCESS;
}

// Asks twice: first without a buffer for type and size, then for the data. An empty value comes
// back as an empty vector, not as nothing, so callers check before reading the first byte.
std::optional<std::vector<std::uint8_t>> SystemRegistry::binaryValue(std::uint64_t key, std::u16string_view name) {
  const std::wstring value = wide(name);
  DWORD type = 0;
  DWORD size = 0;
  if (RegQueryValueExW(hkey(key), value.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_BINARY ||
      size > kMaxBinaryValue) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> data(size);
  // The value may change between the two calls. If it has grown, the buffer is too small and this
  // call fails.
  if (RegQueryValueExW(hkey(key), value.c_str(), nullptr, &type, data.data(), &size) != ERROR_SUCCESS ||
      type != REG_BINARY) {
    return std::nullopt; // changed under us: as good as none
  }
  // If the value has shrunk, size now holds the smaller count and the unused tail is cut off.
  data.resize(std::min<std::size_t>(size, data.size()));
  return data;
}

bool SystemRegistry::deleteValue(std::uint64_t key, std::u16string_view name) {
  return RegDeleteValueW(hkey(key), wide(name).c_str()) == ERROR_SUCCESS;
}

// Passes no data buffer, so only the type is fetched and the value's length does not matter.
std::optional<std::uint32_t> SystemRegistry::valueType(std::uint64_t key, std::u16string_view name) {
  DWORD type = 0;
  if (RegQueryValueExW(hkey(key), wide(name).c_str(), nullptr, &type, nullptr, nullptr) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return type;
}

void SystemRegistry::close(std::uint64_t key) { RegCloseKey(hkey(key)); }

} // namespace cuewire::shell
