// Every key of config.json with what it means, and the checks a value must pass: one set of
// rules for the file, the window and the settings page.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"

namespace cuewire {

enum class KeyGroup { traktor, overlayServer, overlayPage, files, delay, collection, chat, relay, program };
enum class KeyKind {
  text,
  password,
  port,       // an integer from 1 to 65535
  seconds,    // a number within 0 to kMaxAnnounceDelaySeconds
  toggle,
  path,       // a file or folder; relative ones from the config file's folder
  collection, // a path, "" for off, or absent (null) for Traktor's own on Windows
  volumes,    // an object of texts: a Traktor volume name to a local folder
  host,       // a host name or address
  channel,    // a Twitch channel's name (a leading # allowed), "" for none
  commands,   // an array of chat commands: words without spaces
  secret,     // a text never shown: the page learns only whether it is set; "" takes it out
  choice,     // one of the key's `choices`
  whole,      // a whole number from the key's `low` to its `high`
  colour,     // "#rrggbb"
  design,     // an overlay design's name: lower-case letters, digits, "-" and "_", at most 40
  details,    // an array of names from kOverlayDetails, each once
  relays,     // an array of relay targets, each {name, url, user, password}; the passwords secrets
};

struct ConfigKey {
  std::string_view key;
  KeyGroup group;
  KeyKind kind;
  std::string_view labelDe, labelEn;
  std::string_view helpDe, helpEn;
  std::string_view defaultDe, defaultEn; // the default, as the README gives it
  std::span<const std::string_view> choices = {}; // with KeyKind::choice
  std::int64_t low = 0, high = 0;                 // with KeyKind::whole
};

// In the order the settings page shows them.
std::span<const ConfigKey> configKeys();
const ConfigKey* findConfigKey(std::string_view key);

// The checks the reader applies too.
bool isPort(std::int64_t port);
bool isAnnounceDelay(double seconds);
bool isHostText(std::string_view host);
bool isChannelName(std::string_view name);
bool isDesignName(std::string_view name);
bool isColour(std::string_view text); // "#rrggbb"

// A value the page sent that cannot be taken, in both of the page's languages.
struct KeyProblem {
  std::string key;
  std::string de;
  std::string en;
};

// The page never gets the targets' passwords: a target it sends without one keeps the password
// of the target it was ("from", else its name), and "from" is taken out.
void keepRelayPasswords(nlohmann::ordered_json& values, const Config& current);

// The first relay target that cannot be used with `c`'s port and mount (a name twice, a value
// that is none, Cuewire itself), named in both languages; nothing when every one can.
std::optional<KeyProblem> relaysProblem(const Config& c);

// `base` with the members of `values` (key to value in the file's form; null takes an optional
// member out) when every one passes its check; else every member that does not, named. A key
// that is none of ours is a problem too: the page sends only ours.
std::expected<Config, std::vector<KeyProblem>> withValues(const Config& base, const nlohmann::ordered_json& values);

// The file as the page sees it: its version (a digest of its bytes, "" while it does not exist)
// and why a save would not write it, when it would not.
struct ConfigFileCheck {
  std::string version;
  std::optional<ConfigProblem> problem;
};
ConfigFileCheck checkConfigFile(const std::filesystem::path& path);

// Why a save did not write the file.
struct SaveRefusal {
  enum Kind { changedElsewhere, unusable } kind = unusable;
  ConfigProblem problem; // with `unusable`
};

// The settings page's save: the members of `values` (checked already) replace those of the file
// at `path` in one step, every spelling the loader would take; a member the file lacks is added
// unless it holds its default; null takes one out. Every other member, unknown ones included,
// stays as it was. Refused when the file is no longer at `version`, or cannot be read whole. A
// missing file is written from `current` with the values. Returns the new version.
std::expected<std::string, SaveRefusal> saveValues(const std::filesystem::path& path,
                                                   const nlohmann::ordered_json& values, std::string_view version,
                                                   const Config& current);

// What the window and the page show for a file that could not be used or written.
enum class Language { de, en };
std::string configNoticeText(const ConfigProblem& p, Language language = Language::de);

// The value of `key` in `c`, in the file's form (null for an absent traktorCollection).
nlohmann::ordered_json configValue(const Config& c, std::string_view key);

} // namespace cuewire
