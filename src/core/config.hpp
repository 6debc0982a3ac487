// The settings of config.json, their built-in defaults and the process-wide debug switch.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

namespace cuewire {

inline constexpr std::string_view appVersion = CUEWIRE_VERSION;

// A text that one thread may replace whole while others read it: a reader sees the old or
// the new value, never a mix. The lock is held only to copy a pointer. (libstdc++ 12's
// atomic<shared_ptr> would do, but its lock is invisible to ThreadSanitizer.)
class SharedText {
public:
  SharedText() : SharedText(std::string()) {}
  SharedText(std::string value) : value_(std::make_shared<const std::string>(std::move(value))) {}
  SharedText(const char* value) : SharedText(std::string(value)) {}
  SharedText(const SharedText& other) : value_(other.pointer()) {}
  SharedText& operator=(const SharedText& other) {
    if (this != &other) {
      auto p = other.pointer();
      std::lock_guard lock(mu_);
      value_ = std::move(p);
    }
    return *this;
  }

  std::string load() const { return *pointer(); }
  void store(std::string value) {
    auto p = std::make_shared<const std::string>(std::move(value));
    std::lock_guard lock(mu_);
    value_.swap(p);
  } // the old text is freed here, outside the lock

private:
  std::shared_ptr<const std::string> pointer() const {
    std::lock_guard lock(mu_);
    return value_;
  }

  mutable std::mutex mu_;
  std::shared_ptr<const std::string> value_;
};

struct Config {
  SharedText APIURL;                 // "apiUrl"; replaced at run time by the window's save
  std::int64_t BroadcastPort = 0;    // "broadcastPort"
  std::string BroadcastMount;        // "broadcastMount"
  std::string BroadcastPass;         // "broadcastPass"
  bool Debug = false;                // "debug"
  bool AutoStartMinimized = false;   // "autoStartMinimized"
  // Optional: written to the file only when set.
  std::string NowPlayingFile;        // "nowPlayingFile": a text file holding the track; "" off
  std::string NowPlayingFormat;      // "nowPlayingFormat": with {artist} and {title}; "" the default
  bool Tracklist = false;            // "tracklist": a file per broadcast in "tracklists" beside this file
};

inline constexpr std::string_view kDefaultNowPlayingFormat = "{artist} - {title}";

const Config& defaultCfg();

// The running configuration. Set once by startup before any other thread starts; afterwards
// only APIURL changes.
extern Config cfg;

// Set during startup only, before any other thread starts.
extern bool debugOn;

// The configuration file: the one useConfigFile named or else config.json beside the
// executable (in the working directory when the executable's location is unknown).
std::filesystem::path cfgPath();
// Names the configuration file for the rest of the run (a switch or the environment).
// Called during startup only, before any other thread starts.
void useConfigFile(std::filesystem::path path);

// The file beside the executable: created with the defaults when missing (a failure to
// create it is not reported); unreadable or not JSON, the defaults are in effect.
Config loadConfig();
Config loadConfigFrom(const std::filesystem::path& path);
// A file the user named: created with the defaults when missing, like the one beside the
// executable, but a file that cannot be read or created is an error (its message names the
// file and the system's reason) instead of a silent fall-back to the defaults.
std::expected<Config, std::string> loadNamedConfig(const std::filesystem::path& path);

// Members of `json` taken into `into`, as loadConfig does; returns false when the text is
// not a JSON object (then nothing is taken).
bool decodeConfig(std::string_view json, Config& into);
// The file form: one member a line, two-blank indent, no line break at the end.
std::string encodeConfig(const Config& c);

// -d, -v, -debug, --debug or --verbose, in any letter case.
bool isDebugSwitch(std::string_view arg);
// Turns debugOn on when an argument is one of the debug switches.
void scanDebugSwitches(std::span<const std::string_view> args);

} // namespace cuewire
