// The settings of config.json, their built-in defaults and the process-wide debug switch.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/relay_target.hpp"

namespace cuewire {

inline constexpr std::string_view appVersion = CUEWIRE_VERSION;

struct Config {
  std::string APIURL;                // "apiUrl"
  std::int64_t BroadcastPort = 0;    // "broadcastPort"
  std::string BroadcastMount;        // "broadcastMount"
  std::string BroadcastPass;         // "broadcastPass"
  bool Debug = false;                // "debug"
  bool AutoStartMinimized = false;   // "autoStartMinimized"
  // Optional: written to the file only when set.
  std::string NowPlayingFile;        // "nowPlayingFile": a text file holding the track; "" off
  std::string NowPlayingFormat;      // "nowPlayingFormat": with {artist} and {title}; "" the default
  bool Tracklist = false;            // "tracklist": a file per broadcast, see tracklistFolder()
  std::string TracklistFolder;       // "tracklistFolder": where those files go; "" the default
  double AnnounceDelay = 0;          // "announceDelay": seconds the audience's updates wait, see announceDelay()
  // "traktorCollection": a collection.nml or its folder; "" off; absent: Traktor's own on Windows
  std::optional<std::string> TraktorCollection;
  // "traktorVolumes": a Traktor volume name ("C:", "Macintosh HD") to a local folder
  std::map<std::string, std::string, std::less<>> TraktorVolumes;
  std::string CoverHost;             // "coverHost": the host in a library cover's URL; "" 127.0.0.1
  bool PostDetails = false;          // "postDetails": the collection's details in the overlay post too
  // The stream's chat; each part off while its key is absent or empty.
  std::string TwitchChannel;         // "twitchChannel": the channel whose chat is answered
  std::string TwitchClientId;        // "twitchClientId": the DJ's application at Twitch (a public client)
  std::string TwitchToken;           // "twitchToken": a user token pasted in place of the sign-in
  std::vector<std::string> TwitchCommands; // "twitchCommands": what asks for the track, letter case ignored
  std::string TwitchFormat;          // "twitchFormat": the answer's text; "" the default
  bool TwitchAnnounce = false;       // "twitchAnnounce": every shown track said in the chat too
  std::string DiscordWebhook;        // "discordWebhook": a channel webhook's URL; "" off
  // The built-in overlay page's look, for every open page at once (a page's URL options win).
  std::string OverlayDesign;         // "overlayDesign": a built-in design or one of the DJ's own
  std::string OverlayAlign;          // "overlayAlign": "left", "center" or "right"
  bool OverlayCover = true;          // "overlayCover": the cover beside the text
  std::int64_t OverlayHide = 0;      // "overlayHide": hidden after this many seconds without a change; 0 never
  std::vector<std::string> OverlayDetails; // "overlayDetails": of kOverlayDetails, a line under the artist
  std::string OverlayAccent;         // "overlayAccent": "#rrggbb"
  std::string OverlayBackground;     // "overlayBackground": "solid", "translucent" or "none"
  std::int64_t OverlayRadius = 12;   // "overlayRadius": corners, in the design's pixels
  std::string OverlayFont;           // "overlayFont": one of kOverlayFonts
  std::int64_t OverlaySize = 100;    // "overlaySize": percent of the design's own size
  std::string OverlayTransition;     // "overlayTransition": "slide", "fade" or "none"
  std::int64_t OverlayHistory = 4;   // "overlayHistory": the tracks before the one now, in "history"
  // The stream passed on, and kept.
  std::vector<RelayTarget> Relays;   // "relays": radio servers each given the source's stream
  bool RecordSets = false;           // "recordSets": each set's stream into a file beside its tracklist
};

// The collection's details the overlay page can show, in the order it shows them.
inline constexpr std::array<std::string_view, 6> kOverlayDetails{"album", "label", "genre", "year", "bpm", "key"};
inline constexpr std::int64_t kMaxOverlayHideSeconds = 3600;
// The overlay page's other choices, in the order the settings page offers them.
inline constexpr std::array<std::string_view, 3> kOverlayAlignments{"left", "center", "right"};
inline constexpr std::array<std::string_view, 3> kOverlayBackgrounds{"solid", "translucent", "none"};
inline constexpr std::array<std::string_view, 3> kOverlayTransitions{"slide", "fade", "none"};
// The overlay page's fonts: the system's, and families every Windows and Linux machine has.
inline constexpr std::array<std::string_view, 5> kOverlayFonts{"system", "sans", "serif", "mono", "condensed"};
// The built-in designs of the overlay page, "card" the default and the one an unknown name shows.
inline constexpr std::array<std::string_view, 5> kOverlayDesigns{"card", "lowerthird", "line", "square", "history"};

inline constexpr std::string_view kDefaultCoverHost = "127.0.0.1";

// The range of announceDelay, in seconds; the loader clamps a value outside it.
inline constexpr double kMaxAnnounceDelaySeconds = 600;

inline constexpr std::string_view kDefaultNowPlayingFormat = "{artist} - {title}";

// Why a config file cannot be used. Such a file is never written over.
struct ConfigProblem {
  enum Kind { unreadable, broken, unwritable } kind = broken;
  std::string reason; // the system's or the parser's words
  int line = 0;       // where the parser stopped (from 1); 0 when the reason has no place
  int column = 0;
  // "line 3, column 1: syntax error …", or the reason alone.
  std::string text() const;
};

const Config& defaultCfg();

// The running configuration: set by startup, then replaced whole by a save (the window's, the
// settings page's). A reader takes one snapshot for values that belong together; `cfg->Key`
// reads one value from the newest (the snapshot lives to the end of the expression).
class LiveConfig {
public:
  std::shared_ptr<const Config> get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  std::shared_ptr<const Config> operator->() const { return get(); }
  void set(Config c) {
    auto p = std::make_shared<const Config>(std::move(c));
    std::lock_guard lock(mu_);
    value_.swap(p);
  } // the old snapshot is freed here, outside the lock, unless a reader still holds it
  LiveConfig& operator=(Config c) {
    set(std::move(c));
    return *this;
  }
  // Changes some values and keeps the rest; concurrent edits never lose each other's change.
  template <class Change>
  void edit(Change&& change) {
    std::lock_guard editing(editMu_);
    Config c = *get();
    change(c);
    set(std::move(c));
  }

private:
  mutable std::mutex mu_;
  std::mutex editMu_;
  std::shared_ptr<const Config> value_ = std::make_shared<const Config>();
};
extern LiveConfig cfg;

// Debug logging: set by startup and by a save of the settings.
extern std::atomic<bool> debugOn;
// Why the config file beside the executable could not be used, when it could not (the
// defaults are then in effect); set during startup only, for the window.
extern std::optional<ConfigProblem> cfgProblem;

// The configuration file: the one useConfigFile named or else config.json beside the
// executable (in the working directory when the executable's location is unknown).
std::filesystem::path cfgPath();
// Names the configuration file for the rest of the run (a switch or the environment).
// Called during startup only, before any other thread starts.
void useConfigFile(std::filesystem::path path);

// The file beside the executable: created with the defaults when missing (a failure to
// create it is not reported). One that cannot be used (unreadable, not JSON, a password that
// is no text) is named in a warning with the reason, left as it is, and the defaults are in
// effect; `problem`, when given, receives the reason (for the window).
Config loadConfig(std::optional<ConfigProblem>* problem = nullptr);
Config loadConfigFrom(const std::filesystem::path& path, std::optional<ConfigProblem>* problem = nullptr);
// A file the user named: created with the defaults when missing, like the one beside the
// executable, but a file that cannot be created or used is an error (its message names the
// file and the reason) instead of a fall-back to the defaults: a service never comes up on them.
enum class MissingConfig { create, isAnError };
std::expected<Config, std::string> loadNamedConfig(const std::filesystem::path& path,
                                                   MissingConfig missing = MissingConfig::create);

// Members of `json` taken into `into`, as loadConfig does. Text that is not a JSON object,
// or whose broadcastPass is not a text, is a problem (then nothing is taken).
std::expected<void, ConfigProblem> decodeConfig(std::string_view json, Config& into);
// The file form: one member a line, two-blank indent, no line break at the end.
std::string encodeConfig(const Config& c);

// The window's save: `url` becomes the apiUrl of the file at `path`, which is replaced in
// one step; every other member, unknown ones included, stays as it was. A missing file is
// written from `current` with that URL. A file that cannot be read whole is not written.
std::expected<void, ConfigProblem> saveApiUrl(const std::filesystem::path& path, std::string_view url,
                                              const Config& current);

// Where files of ours go, relative paths taken from the config file's folder (never the
// working directory: Windows starts autostart programs in System32).
std::filesystem::path nowPlayingPath(const Config& c);
// nowPlayingFormat, or the default when it is not set.
std::string_view nowPlayingFormat(const Config& c);
// announceDelay as a duration, within 0 to kMaxAnnounceDelaySeconds.
std::chrono::milliseconds announceDelay(const Config& c);
// The traktorCollection setting as a path (relative ones from the config file's folder):
// nothing when it is absent (then the platform may look for Traktor's own), an empty path when
// the collection is off.
std::optional<std::filesystem::path> traktorCollectionSetting(const Config& c);
// coverHost, or 127.0.0.1 when it is not set.
std::string_view coverHost(const Config& c);
// tracklistFolder when set; else, under a service manager that gives the service a state
// folder ($STATE_DIRECTORY), "tracklists" there; else "tracklists" beside the config file.
std::filesystem::path tracklistFolder(const Config& c);
// Where Cuewire keeps what it makes: a service manager's state folder for the service
// ($STATE_DIRECTORY), else the config file's folder.
std::filesystem::path dataFolder();
// The DJ's own overlay designs: "overlays" in the data folder.
std::filesystem::path overlaysFolder();

// -d, -v, -debug, --debug or --verbose, in any letter case.
bool isDebugSwitch(std::string_view arg);
// Turns debugOn on when an argument is one of the debug switches.
void scanDebugSwitches(std::span<const std::string_view> args);

} // namespace cuewire
