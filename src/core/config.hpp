// The settings of config.json, their built-in defaults and the process-wide debug switch.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace cuewire {

inline constexpr std::string_view appVersion = CUEWIRE_VERSION;

// A text that one thread may replace whole while others read it: a reader sees the old or
// the new value, never a mix.
class SharedText {
public:
  SharedText() : SharedText(std::string()) {}
  SharedText(std::string value) : value_(std::make_shared<const std::string>(std::move(value))) {}
  SharedText(const char* value) : SharedText(std::string(value)) {}
  SharedText(const SharedText& other) : value_(other.value_.load()) {}
  SharedText& operator=(const SharedText& other) {
    value_.store(other.value_.load());
    return *this;
  }

  std::string load() const { return *value_.load(); }
  void store(std::string value) { value_.store(std::make_shared<const std::string>(std::move(value))); }

private:
  std::atomic<std::shared_ptr<const std::string>> value_;
};

struct Config {
  SharedText APIURL;                 // "apiUrl"; replaced at run time by the window's save
  std::int64_t BroadcastPort = 0;    // "broadcastPort"
  std::string BroadcastMount;        // "broadcastMount"
  std::string BroadcastPass;         // "broadcastPass"
  bool Debug = false;                // "debug"
  bool AutoStartMinimized = false;   // "autoStartMinimized"
};

const Config& defaultCfg();

// The running configuration. Set once by startup before any other thread starts; afterwards
// only APIURL changes.
extern Config cfg;

// Set during startup only, before any other thread starts.
extern bool debugOn;

// config.json beside the executable, or in the working directory when the executable's
// location is unknown.
std::filesystem::path cfgPath();

Config loadConfig();
Config loadConfigFrom(const std::filesystem::path& path);

// Members of `json` taken into `into`, as loadConfig does; returns false when the text is
// not a JSON object (then nothing is taken).
bool decodeConfig(std::string_view json, Config& into);
// The file form: one member a line, two-blank indent, no line break at the end.
std::string encodeConfig(const Config& c);

// Turns debugOn on when an argument is one of the debug switches, in any letter case.
void scanDebugSwitches(std::span<const std::string_view> args);

} // namespace cuewire
