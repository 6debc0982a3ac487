#include "core/config.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <limits>
#include <optional>

#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/system.hpp"

namespace cuewire {

Config cfg;
bool debugOn = false;

namespace {

constexpr std::int64_t kDefaultPort = 8000;
constexpr std::string_view kDefaultMount = "/traktor";
constexpr std::string_view kDefaultPass = "plumbax";

// Members are taken in file order, as written.
using Json = nlohmann::ordered_json;

// Converters return nothing for a value of the wrong type.
std::optional<std::string> convert(const Json& v, std::string*) {
  return v.is_string() ? std::optional(v.get<std::string>()) : std::nullopt;
}
std::optional<std::string> convert(const Json& v, SharedText*) { return convert(v, static_cast<std::string*>(nullptr)); }
std::optional<bool> convert(const Json& v, bool*) { return v.is_boolean() ? std::optional(v.get<bool>()) : std::nullopt; }
std::optional<std::int64_t> convert(const Json& v, std::int64_t*) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::optional(static_cast<std::int64_t>(u))
               : std::nullopt;
  }
  if (v.is_number_integer()) {
    return v.get<std::int64_t>();
  }
  return std::nullopt; // a fraction, an exponent, a number out of range, or no number at all
}

// Takes a member's value into its field; a value of the wrong type leaves that one field at
// its default while the other members are still taken.
template <auto Field>
void setField(const Json& v, Config& c) {
  auto& field = c.*Field;
  if (auto value = convert(v, &field)) {
    field = std::move(*value);
  } else {
    field = defaultCfg().*Field;
  }
}

struct Member {
  std::string_view key;
  void (*set)(const Json&, Config&);
};

constexpr std::array<Member, 9> kMembers{{
    {"apiUrl", setField<&Config::APIURL>},
    {"broadcastPort", setField<&Config::BroadcastPort>},
    {"broadcastMount", setField<&Config::BroadcastMount>},
    {"broadcastPass", setField<&Config::BroadcastPass>},
    {"debug", setField<&Config::Debug>},
    {"autoStartMinimized", setField<&Config::AutoStartMinimized>},
    {"nowPlayingFile", setField<&Config::NowPlayingFile>},
    {"nowPlayingFormat", setField<&Config::NowPlayingFormat>},
    {"tracklist", setField<&Config::Tracklist>},
}};

// By its key exactly or, failing that, without regard to letter case.
const Member* findMember(std::string_view key) {
  for (const Member& m : kMembers) {
    if (m.key == key) {
      return &m;
    }
  }
  for (const Member& m : kMembers) {
    if (text::equalFold(m.key, key)) {
      return &m;
    }
  }
  return nullptr;
}

void fillGaps(Config& c) {
  if (c.BroadcastPort == 0) {
    c.BroadcastPort = kDefaultPort;
  }
  if (c.BroadcastMount.empty()) {
    c.BroadcastMount = kDefaultMount;
  }
  if (c.BroadcastPass.empty()) {
    c.BroadcastPass = kDefaultPass;
  }
}

} // namespace

const Config& defaultCfg() {
  static const Config defaults{
      .APIURL = "http://overlay.local:3000",
      .BroadcastPort = kDefaultPort,
      .BroadcastMount = std::string(kDefaultMount),
      .BroadcastPass = std::string(kDefaultPass),
      .Debug = false,
      .AutoStartMinimized = false,
      .NowPlayingFile = "",
      .NowPlayingFormat = "",
      .Tracklist = false,
  };
  return defaults;
}

namespace {
std::optional<std::filesystem::path> namedConfigFile;
} // namespace

std::filesystem::path cfgPath() {
  if (namedConfigFile) {
    return *namedConfigFile;
  }
  if (auto exe = platform::executablePath()) {
    return exe->parent_path() / "config.json";
  }
  return "config.json";
}

void useConfigFile(std::filesystem::path path) { namedConfigFile = std::move(path); }

bool decodeConfig(std::string_view json, Config& into) {
  const Json doc = Json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) {
    return false; // not JSON at all (parse failure gives a discarded value), or not an object
  }
  for (const auto& [key, value] : doc.items()) {
    const Member* member = findMember(key);
    if (member != nullptr && !value.is_null()) {
      member->set(value, into);
    }
  }
  return true;
}

namespace {

// The optional members that are set, each on a line of its own after the others.
std::string optionalMembers(const Config& c) {
  const auto q = [](std::string_view v) { return text::jsonQuote(v, text::JsonEscape::htmlSafe); };
  std::string out;
  if (!c.NowPlayingFile.empty()) {
    out += ",\n  \"nowPlayingFile\": " + q(c.NowPlayingFile);
  }
  if (!c.NowPlayingFormat.empty()) {
    out += ",\n  \"nowPlayingFormat\": " + q(c.NowPlayingFormat);
  }
  if (c.Tracklist) {
    out += ",\n  \"tracklist\": true";
  }
  return out;
}

} // namespace

std::string encodeConfig(const Config& c) {
  const auto q = [](std::string_view s) { return text::jsonQuote(s, text::JsonEscape::htmlSafe); };
  const auto b = [](bool v) { return std::string(v ? "true" : "false"); };
  return "{\n"
         "  \"apiUrl\": " + q(c.APIURL.load()) + ",\n"
         "  \"broadcastPort\": " + std::to_string(c.BroadcastPort) + ",\n"
         "  \"broadcastMount\": " + q(c.BroadcastMount) + ",\n"
         "  \"broadcastPass\": " + q(c.BroadcastPass) + ",\n"
         "  \"debug\": " + b(c.Debug) + ",\n"
         "  \"autoStartMinimized\": " + b(c.AutoStartMinimized) + optionalMembers(c) + "\n"
         "}";
}

namespace {

// With `strict`, a file that cannot be read or created is an error; without, the defaults.
std::expected<Config, std::string> readConfigFile(const std::filesystem::path& path, bool strict) {
  Config c = defaultCfg();
  auto bytes = platform::readWholeFile(path);
  if (!bytes) {
    if (bytes.error().kind == platform::FileError::notFound) {
      auto written = platform::writeWholeFile(path, encodeConfig(defaultCfg()));
      if (!written && strict) {
        return std::unexpected("Cannot create config file " + platform::pathText(path) + ": " + written.error());
      }
    } else if (strict) {
      return std::unexpected("Cannot read config file " + platform::pathText(path) + ": " + bytes.error().reason);
    }
  } else {
    // A setting saved in a legacy code page must not cost every other setting.
    bool repaired = false;
    const std::string text = text::validUtf8(*bytes, &repaired);
    if (repaired) {
      logWarn("Config file " + platform::pathText(path) +
              " is not valid UTF-8 \u2014 unreadable bytes taken as \uFFFD");
    }
    decodeConfig(text, c);
  }
  fillGaps(c);
  return c;
}

} // namespace

Config loadConfigFrom(const std::filesystem::path& path) { return *readConfigFile(path, false); }

std::expected<Config, std::string> loadNamedConfig(const std::filesystem::path& path) {
  return readConfigFile(path, true);
}

Config loadConfig() { return loadConfigFrom(cfgPath()); }

bool isDebugSwitch(std::string_view arg) {
  const std::string lower = text::toLower(arg);
  return lower == "-d" || lower == "-v" || lower == "-debug" || lower == "--debug" || lower == "--verbose";
}

void scanDebugSwitches(std::span<const std::string_view> args) {
  for (std::string_view arg : args) {
    if (isDebugSwitch(arg)) {
      debugOn = true;
    }
  }
}

} // namespace cuewire
