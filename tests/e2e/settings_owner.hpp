// What the settings link leaves in its owner's browser, for tests of the real program.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/settings_key.hpp"
#include "server/settings_page.hpp"

namespace cuewire::test {

// The settings key that the program keeps in `folder` (beside its config).
inline std::string keptSettingsKey(const std::filesystem::path& folder) {
  std::ifstream in(folder / std::string(kSettingsKeyFileName), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  std::string key = s.str();
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) {
    key.pop_back();
  }
  return key;
}

// The Cookie line of the owner's browser, header line ending included.
inline std::string ownerCookie(const std::filesystem::path& folder) {
  const std::string key = keptSettingsKey(folder);
  return "Cookie: " + settingsCookieName(key) + "=" + key + "\r\n";
}

} // namespace cuewire::test
