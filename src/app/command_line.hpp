// The command line: which configuration file, help, version, and what is not understood.
// The debug switches are read separately (scanDebugSwitches) and pass here unremarked.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cuewire {

struct CommandLine {
  std::optional<std::filesystem::path> configFile; // --config PATH, else CUEWIRE_CONFIG
  bool help = false;                               // -h, --help
  bool version = false;                            // --version
  bool settingsLink = false;                       // --settings-link: print the settings page's link
  bool newSettingsKey = false;                     // --new-settings-key: a new key, its link printed
  std::vector<std::string> unknown;                // arguments nobody reads, in order
  std::optional<std::string> error;                // a switch without its value
};

// `configVariable` is CUEWIRE_CONFIG's value, if set; an empty value counts as unset. A
// switch wins over the variable.
CommandLine parseCommandLine(std::span<const std::string_view> args, std::optional<std::string_view> configVariable);

// `systemConfig`: the config file used without --config, when not the one beside the program.
std::string helpText(std::optional<std::string_view> systemConfig = std::nullopt);
std::string versionText();

} // namespace cuewire
