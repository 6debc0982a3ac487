// The settings page's key: what makes its holder the page's owner. Made at the first start,
// kept beside config.json readable by Cuewire's account alone, and carried in the link that
// the window, the tray and `cuewire --settings-link` open (the page then keeps it in a cookie
// of its own). A new key ends every session that had the old one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace cuewire {

inline constexpr std::string_view kSettingsKeyFileName = "settings-key";
// Hex digits of a key: 128 bits.
inline constexpr std::size_t kSettingsKeyDigits = 32;

// settings-key beside the config file in use.
std::filesystem::path settingsKeyFile();
// The key of this Cuewire, from its file; a new one is made (owner-only) when there is none or
// the file holds no key. The error is the system's words.
std::expected<std::string, std::string> settingsKey();
// A new key in place of the old one.
std::expected<std::string, std::string> renewSettingsKey();

// http://127.0.0.1:PORT/settings?key=KEY
std::string settingsLink(std::int64_t port, std::string_view key);

} // namespace cuewire
