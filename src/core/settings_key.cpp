/*
 * Reads the settings page's key from its file, makes a new one when needed and builds the link
 * that carries it. settingsKey and renewSettingsKey both hold one mutex from start to end, and
 * writeNewKey relies on them for that. No copy is kept in memory, so each call to settingsKey
 * reads the file.
 */
#include "core/settings_key.hpp"

#include <mutex>

#include "core/config.hpp"
#include "core/digest.hpp"
#include "core/text.hpp"
#include "platform/system.hpp"

namespace cuewire {
namespace {

bool wellFormed(std::string_view key) {
  // Capital digits do not count: a key retyped in upper case is replaced by a new one.
  return key.size() == kSettingsKeyDigits && key.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::expected<std::string, std::string> writeNewKey(const std::filesystem::path& file) {
  std::string key = randomHex(kSettingsKeyDigits);
  if (auto written = platform::replaceFile(file, key + "\n", platform::FileAccess::ownerOnly); !written) {
    return std::unexpected(written.error());
  }
  // Returned only once it is on disk, so a caller gets no key that the file lacks.
  return key;
}

std::mutex keyMu; // two first requests never make two keys

} // namespace

std::filesystem::path settingsKeyFile() { return cfgPath().parent_path() / std::string(kSettingsKeyFileName); }

std::expected<std::string, std::string> settingsKey() {
  std::lock_guard lock(keyMu);
  const std::filesystem::path file = settingsKeyFile();
  auto read = platform::readWholeFile(file);
  if (!read) {
    // Only a missing file leads to a new key. After another read error the existing key may still
    // be good, and replacing it would end the sessions that use it.
    if (read.error().kind != platform::FileError::notFound) {
      return std::unexpected(read.error().reason);
    }
    return writeNewKey(file);
  }
  const std::string_view key = text::trimSpace(*read);
  if (!wellFormed(key)) {
    return writeNewKey(file);
  }
  return std::string(key);
}

std::expected<std::string, std::string> renewSettingsKey() {
  std::lock_guard lock(keyMu);
  return writeNewKey(settingsKeyFile());
}

std::string settingsLink(std::int64_t port, std::string_view key) {
  return "http://127.0.0.1:" + std::to_string(port) + "/settings?key=" + std::string(key);
}

} // namespace cuewire
