#include "core/config.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>

#include "core/config_keys.hpp"
#include "core/digest.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/net.hpp"
#include "platform/system.hpp"

namespace cuewire {

LiveConfig cfg;
std::atomic<bool> debugOn = false;
std::optional<ConfigProblem> cfgProblem;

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
std::optional<double> convert(const Json& v, double*) {
  return v.is_number() ? std::optional(v.get<double>()) : std::nullopt;
}
std::optional<std::optional<std::string>> convert(const Json& v, std::optional<std::string>*) {
  return v.is_string() ? std::optional(std::optional(v.get<std::string>())) : std::nullopt;
}
// An object of texts; one member that is no text makes it wrong as a whole.
std::optional<std::map<std::string, std::string, std::less<>>> convert(const Json& v,
                                                                        std::map<std::string, std::string, std::less<>>*) {
  if (!v.is_object()) {
    return std::nullopt;
  }
  std::map<std::string, std::string, std::less<>> out;
  for (const auto& [name, value] : v.items()) {
    if (!value.is_string()) {
      return std::nullopt;
    }
    out.emplace(name, value.get<std::string>());
  }
  return out;
}
// An array of texts; one item that is no text makes it wrong as a whole.
std::optional<std::vector<std::string>> convert(const Json& v, std::vector<std::string>*) {
  if (!v.is_array()) {
    return std::nullopt;
  }
  std::vector<std::string> out;
  for (const Json& item : v) {
    if (!item.is_string()) {
      return std::nullopt;
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}
// Every element is kept, so the check after loading can name what is wrong with one: an
// element that is no object, or a member that is no text, stays empty.
std::optional<std::vector<RelayTarget>> convert(const Json& v, std::vector<RelayTarget>*) {
  if (!v.is_array()) {
    return std::nullopt;
  }
  std::vector<RelayTarget> out;
  for (const Json& item : v) {
    RelayTarget t;
    if (item.is_object()) {
      const auto text = [&item](const char* key, std::string& into) {
        if (const auto it = item.find(key); it != item.end()) {
          into = it->is_string() ? it->get<std::string>() : std::string();
        }
      };
      text("name", t.name);
      text("url", t.url);
      text("user", t.user);
      text("password", t.password);
    } else {
      t.user.clear();
    }
    out.push_back(std::move(t));
  }
  return out;
}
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

constexpr std::array<Member, 36> kMembers{{
    {"apiUrl", setField<&Config::APIURL>},
    {"broadcastPort", setField<&Config::BroadcastPort>},
    {"broadcastMount", setField<&Config::BroadcastMount>},
    {"broadcastPass", setField<&Config::BroadcastPass>},
    {"debug", setField<&Config::Debug>},
    {"autoStartMinimized", setField<&Config::AutoStartMinimized>},
    {"nowPlayingFile", setField<&Config::NowPlayingFile>},
    {"nowPlayingFormat", setField<&Config::NowPlayingFormat>},
    {"tracklist", setField<&Config::Tracklist>},
    {"tracklistFolder", setField<&Config::TracklistFolder>},
    {"announceDelay", setField<&Config::AnnounceDelay>},
    {"traktorCollection", setField<&Config::TraktorCollection>},
    {"traktorVolumes", setField<&Config::TraktorVolumes>},
    {"coverHost", setField<&Config::CoverHost>},
    {"postDetails", setField<&Config::PostDetails>},
    {"twitchChannel", setField<&Config::TwitchChannel>},
    {"twitchClientId", setField<&Config::TwitchClientId>},
    {"twitchToken", setField<&Config::TwitchToken>},
    {"twitchCommands", setField<&Config::TwitchCommands>},
    {"twitchFormat", setField<&Config::TwitchFormat>},
    {"twitchAnnounce", setField<&Config::TwitchAnnounce>},
    {"discordWebhook", setField<&Config::DiscordWebhook>},
    {"overlayDesign", setField<&Config::OverlayDesign>},
    {"overlayAlign", setField<&Config::OverlayAlign>},
    {"overlayCover", setField<&Config::OverlayCover>},
    {"overlayHide", setField<&Config::OverlayHide>},
    {"overlayDetails", setField<&Config::OverlayDetails>},
    {"overlayAccent", setField<&Config::OverlayAccent>},
    {"overlayBackground", setField<&Config::OverlayBackground>},
    {"overlayRadius", setField<&Config::OverlayRadius>},
    {"overlayFont", setField<&Config::OverlayFont>},
    {"overlaySize", setField<&Config::OverlaySize>},
    {"overlayTransition", setField<&Config::OverlayTransition>},
    {"overlayHistory", setField<&Config::OverlayHistory>},
    {"relays", setField<&Config::Relays>},
    {"recordSets", setField<&Config::RecordSets>},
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
      .TracklistFolder = "",
      .AnnounceDelay = 0,
      .TraktorCollection = std::nullopt,
      .TraktorVolumes = {},
      .CoverHost = "",
      .PostDetails = false,
      .TwitchChannel = "",
      .TwitchClientId = "",
      .TwitchToken = "",
      .TwitchCommands = {"!song", "!np", "!track"},
      .TwitchFormat = "",
      .TwitchAnnounce = false,
      .DiscordWebhook = "",
      .OverlayDesign = "card",
      .OverlayAlign = "left",
      .OverlayCover = true,
      .OverlayHide = 0,
      .OverlayDetails = {},
      .OverlayAccent = "#7c4dcc",
      .OverlayBackground = "translucent",
      .OverlayRadius = 12,
      .OverlayFont = "system",
      .OverlaySize = 100,
      .OverlayTransition = "slide",
      .OverlayHistory = 4,
      .Relays = {},
      .RecordSets = false,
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

std::string ConfigProblem::text() const {
  if (line == 0) {
    return reason;
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + reason;
}

namespace {

// The parser's words without its exception's name, and where it stopped.
ConfigProblem parseProblem(const nlohmann::json::parse_error& e) {
  std::string_view what = e.what();
  if (const auto bracket = what.find("] "); what.starts_with("[json.exception") && bracket != what.npos) {
    what.remove_prefix(bracket + 2);
  }
  ConfigProblem p{.kind = ConfigProblem::broken, .reason = std::string(what)};
  constexpr std::string_view kAt = "parse error at line ";
  if (what.starts_with(kAt)) {
    const char* first = what.data() + kAt.size();
    const char* last = what.data() + what.size();
    auto [afterLine, lineError] = std::from_chars(first, last, p.line);
    constexpr std::string_view kColumn = ", column ";
    if (lineError == std::errc() && std::string_view(afterLine, last).starts_with(kColumn)) {
      auto [afterColumn, columnError] = std::from_chars(afterLine + kColumn.size(), last, p.column);
      if (columnError == std::errc() && std::string_view(afterColumn, last).starts_with(": ")) {
        p.reason.assign(afterColumn + 2, last);
        return p;
      }
    }
    p.line = p.column = 0;
  }
  return p;
}

std::expected<Json, ConfigProblem> parseObject(std::string_view json) {
  Json doc;
  try {
    doc = Json::parse(json);
  } catch (const nlohmann::json::parse_error& e) {
    return std::unexpected(parseProblem(e));
  }
  if (!doc.is_object()) {
    return std::unexpected(ConfigProblem{.kind = ConfigProblem::broken, .reason = "the file is not a JSON object"});
  }
  return doc;
}

} // namespace

std::expected<void, ConfigProblem> decodeConfig(std::string_view json, Config& into) {
  auto doc = parseObject(json);
  if (!doc) {
    return std::unexpected(doc.error());
  }
  // A password of another type must never leave the built-in one guarding the port.
  for (const auto& [key, value] : doc->items()) {
    const Member* member = findMember(key);
    if (member != nullptr && member->key == "broadcastPass" && !value.is_null() && !value.is_string()) {
      return std::unexpected(ConfigProblem{.kind = ConfigProblem::broken, .reason = key + " is not a text"});
    }
  }
  for (const auto& [key, value] : doc->items()) {
    const Member* member = findMember(key);
    if (member != nullptr && !value.is_null()) {
      member->set(value, into);
    }
  }
  return {};
}

namespace {

void appendIndent(std::string& out, int indent) { out.append(static_cast<std::size_t>(indent), ' '); }

// The file form of any JSON value: members and elements a line each, two blanks deeper per
// level; texts with <, > and & as \u escapes.
void encodeValue(const Json& v, int indent, std::string& out) {
  if (v.is_string()) {
    out += text::jsonQuote(v.get_ref<const std::string&>(), text::JsonEscape::htmlSafe);
    return;
  }
  if (!v.is_structured()) {
    out += v.dump();
    return;
  }
  const bool object = v.is_object();
  if (v.empty()) {
    out += object ? "{}" : "[]";
    return;
  }
  out += object ? "{\n" : "[\n";
  bool first = true;
  for (auto it = v.begin(); it != v.end(); ++it) {
    out += first ? "" : ",\n";
    first = false;
    appendIndent(out, indent + 2);
    if (object) {
      out += text::jsonQuote(it.key(), text::JsonEscape::htmlSafe);
      out += ": ";
    }
    encodeValue(*it, indent + 2, out);
  }
  out += '\n';
  appendIndent(out, indent);
  out += object ? '}' : ']';
}

std::string encodeDocument(const Json& doc) {
  std::string out;
  encodeValue(doc, 0, out);
  return out;
}

} // namespace

namespace {

Json relaysJson(const std::vector<RelayTarget>& relays) {
  Json out = Json::array();
  for (const RelayTarget& t : relays) {
    out.push_back({{"name", t.name}, {"url", t.url}, {"user", t.user}, {"password", t.password}});
  }
  return out;
}

// Every member with its value, in the file's order; traktorCollection null while it is absent.
Json allMembers(const Config& c) {
  return Json{{"apiUrl", c.APIURL},
              {"broadcastPort", c.BroadcastPort},
              {"broadcastMount", c.BroadcastMount},
              {"broadcastPass", c.BroadcastPass},
              {"debug", c.Debug},
              {"autoStartMinimized", c.AutoStartMinimized},
              {"nowPlayingFile", c.NowPlayingFile},
              {"nowPlayingFormat", c.NowPlayingFormat},
              {"tracklist", c.Tracklist},
              {"tracklistFolder", c.TracklistFolder},
              {"announceDelay", c.AnnounceDelay},
              {"traktorCollection", c.TraktorCollection ? Json(*c.TraktorCollection) : Json(nullptr)},
              {"traktorVolumes", Json(c.TraktorVolumes)},
              {"coverHost", c.CoverHost},
              {"postDetails", c.PostDetails},
              {"twitchChannel", c.TwitchChannel},
              {"twitchClientId", c.TwitchClientId},
              {"twitchToken", c.TwitchToken},
              {"twitchCommands", Json(c.TwitchCommands)},
              {"twitchFormat", c.TwitchFormat},
              {"twitchAnnounce", c.TwitchAnnounce},
              {"discordWebhook", c.DiscordWebhook},
              {"overlayDesign", c.OverlayDesign},
              {"overlayAlign", c.OverlayAlign},
              {"overlayCover", c.OverlayCover},
              {"overlayHide", c.OverlayHide},
              {"overlayDetails", Json(c.OverlayDetails)},
              {"overlayAccent", c.OverlayAccent},
              {"overlayBackground", c.OverlayBackground},
              {"overlayRadius", c.OverlayRadius},
              {"overlayFont", c.OverlayFont},
              {"overlaySize", c.OverlaySize},
              {"overlayTransition", c.OverlayTransition},
              {"overlayHistory", c.OverlayHistory},
              {"relays", relaysJson(c.Relays)},
              {"recordSets", c.RecordSets}};
}

// The members every file has; the others are written only when set.
constexpr std::size_t kAlwaysWritten = 6;

} // namespace

Json configValue(const Config& c, std::string_view key) {
  const Json all = allMembers(c);
  const auto it = all.find(key);
  return it == all.end() ? Json(nullptr) : *it;
}

std::string encodeConfig(const Config& c) {
  const Json defaults = allMembers(defaultCfg());
  const Json all = allMembers(c);
  Json doc = Json::object();
  std::size_t index = 0;
  for (const auto& [key, value] : all.items()) {
    // The optional members only when set, so a file without them stays as it was.
    if (index++ < kAlwaysWritten || (!value.is_null() && value != defaults[key])) {
      doc[key] = value;
    }
  }
  return encodeDocument(doc);
}

namespace {

// The file's text, when it can be read: a byte that is not UTF-8 costs its character.
struct FileText {
  std::string text;
  bool repaired = false;
};

std::expected<FileText, platform::FileError> readConfigText(const std::filesystem::path& path) {
  auto bytes = platform::readWholeFile(path);
  if (!bytes) {
    return std::unexpected(bytes.error());
  }
  FileText t;
  t.text = text::validUtf8(*bytes, &t.repaired);
  return t;
}

std::string cannotBeUsed(const std::filesystem::path& path, const ConfigProblem& p) {
  return "Config file " + platform::pathText(path) + " cannot be used: " + p.text();
}

// 600, 2.5, 1e+300: six significant digits, as a person wrote them. (std::to_chars for a
// double would link libstdc++'s floating-point tables into the .exe, some 150 KiB.)
std::string numberText(double v) {
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, "%g", v);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(std::min<int>(n, sizeof buf - 1))) : std::string();
}

// A delay out of its range is named and taken to the nearest end of it.
void clampAnnounceDelay(const std::filesystem::path& path, Config& c) {
  if (!isAnnounceDelay(c.AnnounceDelay)) {
    const double clamped = std::clamp(c.AnnounceDelay, 0.0, kMaxAnnounceDelaySeconds);
    logWarn("Config file " + platform::pathText(path) + ": announceDelay " + numberText(c.AnnounceDelay) +
            " is outside 0 to " + numberText(kMaxAnnounceDelaySeconds) + " seconds \u2014 using " +
            numberText(clamped));
    c.AnnounceDelay = clamped;
  }
}

// The cover host goes into URLs the overlay server fetches: a name or an address, nothing
// that could end the host part ("/", "@", "?", "#") or break the URL.
void checkCoverHost(const std::filesystem::path& path, Config& c) {
  if (!isHostText(c.CoverHost)) {
    logWarn("Config file " + platform::pathText(path) + ": coverHost " + text::quote(c.CoverHost) +
            " is no host name or address \u2014 using " + std::string(kDefaultCoverHost));
    c.CoverHost.clear();
  }
}

// A channel that is no Twitch login keeps the chat off, and says so.
void checkTwitchChannel(const std::filesystem::path& path, Config& c) {
  if (!c.TwitchChannel.empty() && !isChannelName(c.TwitchChannel)) {
    logWarn("Config file " + platform::pathText(path) + ": twitchChannel " + text::quote(c.TwitchChannel) +
            " is no Twitch channel name \u2014 the chat stays off");
    c.TwitchChannel.clear();
  }
}

// A target that cannot be used is named and left out: it is never started.
void checkRelays(const std::filesystem::path& path, Config& c) {
  if (c.Relays.size() > kMaxRelayTargets) {
    logWarn("Config file " + platform::pathText(path) + ": relays lists " + std::to_string(c.Relays.size()) +
            " targets \u2014 only the first " + std::to_string(kMaxRelayTargets) + " are started");
    c.Relays.resize(kMaxRelayTargets);
  }
  const auto problems = relayProblems(c.Relays, c.BroadcastPort, c.BroadcastMount, net::lanAddresses());
  for (auto p = problems.rbegin(); p != problems.rend(); ++p) {
    const RelayTarget& t = c.Relays[p->index];
    logWarn("Config file " + platform::pathText(path) + ": relay " + text::quote(t.name) +
            (p->problem.kind == RelayProblem::loop ? " " : ": ") + p->problem.reason + " \u2014 not started");
    c.Relays.erase(c.Relays.begin() + static_cast<std::ptrdiff_t>(p->index));
  }
}

// With `strict`, a file that cannot be created or used is an error; without, a warning and
// the defaults.
std::expected<Config, std::string> readConfigFile(const std::filesystem::path& path, bool strict, MissingConfig missing,
                                                  std::optional<ConfigProblem>* problem) {
  Config c = defaultCfg();
  auto file = readConfigText(path);
  std::optional<ConfigProblem> unusable;
  if (!file) {
    if (file.error().kind == platform::FileError::notFound && missing == MissingConfig::create) {
      auto written = platform::replaceFile(path, encodeConfig(defaultCfg()), platform::FileAccess::ownerOnly);
      if (!written && strict) {
        return std::unexpected("Cannot create config file " + platform::pathText(path) + ": " + written.error());
      }
    } else if (strict) {
      return std::unexpected("Cannot read config file " + platform::pathText(path) + ": " + file.error().reason);
    } else {
      unusable = ConfigProblem{.kind = ConfigProblem::unreadable, .reason = file.error().reason};
    }
  } else {
    // A setting saved in a legacy code page must not cost every other setting.
    if (file->repaired) {
      logWarn("Config file " + platform::pathText(path) +
              " is not valid UTF-8 \u2014 unreadable bytes taken as \uFFFD");
    }
    if (auto decoded = decodeConfig(file->text, c); !decoded) {
      if (strict) {
        return std::unexpected(cannotBeUsed(path, decoded.error()));
      }
      unusable = decoded.error();
      c = defaultCfg();
    }
  }
  if (unusable) {
    logWarn(cannotBeUsed(path, *unusable) + " \u2014 running on the defaults, the file is left as it is");
    if (problem != nullptr) {
      *problem = std::move(unusable);
    }
  }
  fillGaps(c);
  clampAnnounceDelay(path, c);
  checkCoverHost(path, c);
  checkTwitchChannel(path, c);
  checkRelays(path, c);
  return c;
}

} // namespace

Config loadConfigFrom(const std::filesystem::path& path, std::optional<ConfigProblem>* problem) {
  return *readConfigFile(path, false, MissingConfig::create, problem);
}

std::expected<Config, std::string> loadNamedConfig(const std::filesystem::path& path, MissingConfig missing) {
  return readConfigFile(path, true, missing, nullptr);
}

namespace {

// The config file as a save finds it: nothing when it is missing; its text and version when it
// can be read whole; else why not.
struct ConfigFileText {
  std::string text;
  std::string version;
};
std::expected<std::optional<ConfigFileText>, ConfigProblem> readForSave(const std::filesystem::path& path) {
  auto bytes = platform::readWholeFile(path);
  if (!bytes) {
    if (bytes.error().kind == platform::FileError::notFound) {
      return std::nullopt;
    }
    return std::unexpected(ConfigProblem{.kind = ConfigProblem::unreadable, .reason = bytes.error().reason});
  }
  bool repaired = false;
  ConfigFileText file{.text = text::validUtf8(*bytes, &repaired), .version = sha256Hex(*bytes, 32)};
  if (repaired) {
    // Written back, the bytes that were not UTF-8 (a password, say) would be lost.
    return std::unexpected(ConfigProblem{.kind = ConfigProblem::broken, .reason = "the file is not valid UTF-8"});
  }
  Config check = defaultCfg();
  if (auto decoded = decodeConfig(file.text, check); !decoded) {
    return std::unexpected(decoded.error());
  }
  return file;
}

// Replaces the file at `path` in one step with `edit` applied to its members; a missing file is
// written from `current` first. A file that cannot be read whole is not written, nor one that
// is no longer at `version` (when given).
std::expected<std::string, SaveRefusal> rewriteConfigFile(const std::filesystem::path& path, const Config& current,
                                                          const std::function<void(Json&)>& edit,
                                                          std::optional<std::string_view> version) {
  auto file = readForSave(path);
  if (!file) {
    return std::unexpected(SaveRefusal{.kind = SaveRefusal::unusable, .problem = file.error()});
  }
  if (version && *version != (*file ? (*file)->version : std::string())) {
    return std::unexpected(SaveRefusal{.kind = SaveRefusal::changedElsewhere, .problem = {}});
  }
  Json doc = *file ? *parseObject((*file)->text) : Json::parse(encodeConfig(current));
  edit(doc);
  const std::string after = encodeDocument(doc);
  if (auto written = platform::replaceFile(path, after, platform::FileAccess::ownerOnly); !written) {
    return std::unexpected(SaveRefusal{.kind = SaveRefusal::unusable,
                                       .problem = {.kind = ConfigProblem::unwritable, .reason = written.error()}});
  }
  return sha256Hex(after, 32);
}

// `value` in every member spelled as `key` in any letter case (as the loader takes them); null
// takes them out. False when the file has no such member.
bool setMember(Json& doc, std::string_view key, const Json& value) {
  bool found = false;
  for (auto it = doc.begin(); it != doc.end();) {
    if (!text::equalFold(it.key(), key)) {
      ++it;
      continue;
    }
    found = true;
    if (value.is_null()) {
      it = doc.erase(it);
    } else {
      *it++ = value;
    }
  }
  return found;
}

} // namespace

std::expected<void, ConfigProblem> saveApiUrl(const std::filesystem::path& path, std::string_view url,
                                              const Config& current) {
  Config withUrl = current;
  withUrl.APIURL = std::string(url);
  auto saved = rewriteConfigFile(
      path, withUrl,
      [&](Json& doc) {
        if (!setMember(doc, "apiUrl", std::string(url))) {
          Json first = Json::object();
          first["apiUrl"] = std::string(url);
          first.update(doc);
          doc = std::move(first);
        }
      },
      std::nullopt);
  if (!saved) {
    return std::unexpected(saved.error().problem);
  }
  return {};
}

ConfigFileCheck checkConfigFile(const std::filesystem::path& path) {
  auto file = readForSave(path);
  if (!file) {
    // The version still tells a change made elsewhere, once the file is mended.
    auto bytes = platform::readWholeFile(path);
    return {.version = bytes ? sha256Hex(*bytes, 32) : std::string(), .problem = file.error()};
  }
  return {.version = *file ? (*file)->version : std::string(), .problem = std::nullopt};
}

std::expected<std::string, SaveRefusal> saveValues(const std::filesystem::path& path, const Json& values,
                                                   std::string_view version, const Config& current) {
  return rewriteConfigFile(
      path, current,
      [&](Json& doc) {
        for (const auto& [key, value] : values.items()) {
          // A member the file lacks stays out at its default, so the file keeps to what was chosen.
          if (!setMember(doc, key, value) && !value.is_null() && value != configValue(defaultCfg(), key)) {
            doc[key] = value;
          }
        }
      },
      version);
}

namespace {

std::filesystem::path besideConfig(const std::filesystem::path& p) {
  return p.is_absolute() ? p : cfgPath().parent_path() / p;
}

} // namespace

std::filesystem::path nowPlayingPath(const Config& c) {
  return besideConfig(platform::pathFromText(c.NowPlayingFile));
}

std::string_view nowPlayingFormat(const Config& c) {
  return c.NowPlayingFormat.empty() ? kDefaultNowPlayingFormat : std::string_view(c.NowPlayingFormat);
}

std::chrono::milliseconds announceDelay(const Config& c) {
  const double seconds = std::clamp(c.AnnounceDelay, 0.0, kMaxAnnounceDelaySeconds);
  return std::chrono::milliseconds(std::llround(seconds * 1000));
}

std::optional<std::filesystem::path> traktorCollectionSetting(const Config& c) {
  if (!c.TraktorCollection) {
    return std::nullopt;
  }
  if (c.TraktorCollection->empty()) {
    return std::filesystem::path();
  }
  return besideConfig(platform::pathFromText(*c.TraktorCollection));
}

std::string_view coverHost(const Config& c) { return c.CoverHost.empty() ? kDefaultCoverHost : c.CoverHost; }

std::filesystem::path dataFolder() {
  if (auto state = platform::environmentVariable("STATE_DIRECTORY")) {
    // systemd lists one folder per StateDirectory= entry, as a path list.
    return platform::pathFromText(std::string_view(*state).substr(0, state->find(platform::kPathListSeparator)));
  }
  return cfgPath().parent_path();
}

std::filesystem::path tracklistFolder(const Config& c) {
  if (!c.TracklistFolder.empty()) {
    return besideConfig(platform::pathFromText(c.TracklistFolder));
  }
  return dataFolder() / "tracklists";
}

std::filesystem::path overlaysFolder() { return dataFolder() / "overlays"; }

Config loadConfig(std::optional<ConfigProblem>* problem) { return loadConfigFrom(cfgPath(), problem); }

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
