/*
 * Builds the answers for the settings page: the page itself, its polled state, the refusal, the
 * hand-over of the key as a cookie, and the save. Access rests on two secrets: the settings key,
 * which arrives in a link and then lives in a cookie, and a per-process token written into the
 * page, which changes must send back. The functions that answer do no access check of their own,
 * so a caller must first ask settingsOwner or settingsAuthorized. The saver and the chat panel are
 * plugged in from outside and shared between threads under one mutex.
 */
#include "server/settings_page.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <mutex>
#include <random>

#include "core/config_keys.hpp"
#include "core/digest.hpp"
#include "core/log.hpp"
#include "core/settings_key.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "platform/net.hpp"
#include "platform/system.hpp"
#include "publish/library_cover.hpp"
#include "publish/now_playing.hpp"
#include "relay/relays.hpp"
#include "server/admin.hpp"
#include "server/auth.hpp"
#include "server/overlay_page.hpp"
#include "server/own_designs.hpp"

namespace cuewire {
namespace {

using Json = nlohmann::ordered_json;

// JSON that may stand inside a <script> element: no "<" that could end it. "<" occurs in
// texts only, where \u003c means the same.
std::string scriptSafe(const Json& j) {
  std::string out;
  for (char c : j.dump(-1, ' ', false, Json::error_handler_t::replace)) {
    if (c == '<') {
      out += "\\u003c";
    } else {
      out += c;
    }
  }
  return out;
}

// Picks German unless the first language listed begins with "en", so a missing header, or
// "fr,en;q=0.5", gives German.
Language languageOf(const RequestHead& head) {
  // The browser's first choice counts: "en-US,en;q=0.9,de;q=0.8" is English.
  std::string_view wanted = headerValue(head.headers, "accept-language");
  // With no comma or semicolon, find_first_of yields npos and the whole value is kept.
  // "en-US,en;q=0.9" is cut to "en-US", and its first two letters decide.
  wanted = text::trimSpace(wanted.substr(0, wanted.find_first_of(",;")));
  return text::toLower(wanted.substr(0, 2)) == "en" ? Language::en : Language::de;
}

// These names travel in the page's JSON as each key's "group", so renaming one here means changing
// whatever reads it there. The switch has no default, which lets a compiler warn when a new
// enumerator lacks a case.
std::string_view groupName(KeyGroup g) {
  switch (g) {
  case KeyGroup::traktor:
    return "traktor";
  case KeyGroup::overlayServer:
    return "overlayServer";
  case KeyGroup::overlayPage:
    return "overlayPage";
  case KeyGroup::files:
    return "files";
  case KeyGroup::delay:
    return "delay";
  case KeyGroup::collection:
    return "collection";
  case KeyGroup::chat:
    return "chat";
  case KeyGroup::relay:
    return "relay";
  case KeyGroup::program:
    return "program";
  }
  // Reached only by a value outside the enumerators handled above.
  return "";
}

// The counterpart of groupName for "kind". settingsPageAnswer also branches on three of these
// kinds: whole gets limits, while secret and relays have their values masked.
std::string_view kindName(KeyKind k) {
  switch (k) {
  case KeyKind::text:
    return "text";
  case KeyKind::password:
    return "password";
  case KeyKind::port:
    return "port";
  case KeyKind::seconds:
    return "seconds";
  case KeyKind::toggle:
    return "toggle";
  case KeyKind::path:
    return "path";
  case KeyKind::collection:
    return "collection";
  case KeyKind::volumes:
    return "volumes";
  case KeyKind::host:
    return "host";
  case KeyKind::channel:
    return "channel";
  case KeyKind::commands:
    return "commands";
  case KeyKind::secret:
    return "secret";
  case KeyKind::choice:
    return "choice";
  case KeyKind::whole:
    return "whole";
  case KeyKind::colour:
    return "colour";
  case KeyKind::design:
    return "design";
  case KeyKind::details:
    return "details";
  case KeyKind::relays:
    return "relays";
  }
  return "";
}

// Wraps a JSON body in a complete response; `status` is code and reason together, such as "200
// OK". Content-Length is taken from the dumped text, in bytes, so the dump has to come first.
std::string answerJson(std::string_view status, const Json& body) {
  const std::string text = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  return "HTTP/1.0 " + std::string(status) +
         "\r\nContent-Type: application/json; charset=utf-8\r\nCache-Control: no-store\r\n"
         "X-Content-Type-Options: nosniff\r\nContent-Length: " +
         std::to_string(text.size()) + "\r\n\r\n" + text;
}

// The value of cookie `name` in a Cookie header ("a=1; b=2"), or nothing.
std::string_view cookieValue(std::string_view header, std::string_view name) {
  // Takes one pair per round. For "a=1; b=2" and the name b, the first round sees "a=1" and leaves
  // " b=2"; the second trims that and returns "2". The first match wins, and the result is a view
  // into `header`, valid only as long as that text lives.
  while (!header.empty()) {
    const auto end = header.find(';');
    const std::string_view pair = text::trimSpace(header.substr(0, end));
    // The last pair has no semicolon after it; emptying the view is what ends the loop.
    header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
    // Split at the first "=", so a value may itself contain more of them. A pair without one is
    // skipped.
    const auto eq = pair.find('=');
    if (eq != std::string_view::npos && text::trimSpace(pair.substr(0, eq)) == name) {
      return text::trimSpace(pair.substr(eq + 1));
    }
  }
  return {};
}

// A page of ours in German or English: never kept by the browser, never in another page's
// frame, no referrer, only what `policy` lets in.
std::string htmlAnswer(std::string_view status, std::string_view policy, const std::string& page) {
  // `policy` goes into the header as it stands, so it must hold no line break. The length counts
  // bytes, not characters: an umlaut in UTF-8 counts as two. Vary is there because languageOf
  // chooses the text by that header.
  return "HTTP/1.0 " + std::string(status) +
         "\r\nContent-Type: text/html; charset=utf-8\r\n"
         "Cache-Control: no-store\r\n"
         "X-Content-Type-Options: nosniff\r\n"
         "X-Frame-Options: DENY\r\n"
         "Referrer-Policy: no-referrer\r\n"
         "Content-Security-Policy: " +
         std::string(policy) +
         "\r\n"
         "Vary: Accept-Language\r\n"
         "Content-Length: " +
         std::to_string(page.size()) + "\r\n\r\n" + page;
}

// Guards both `saver` and `chatPanel`. It is held only to copy or replace them, never while one of
// their functions runs.
std::mutex saverMu;
SettingsSaver saver;

ChatPanel chatPanel;

// Returns a copy, so the caller can run the panel's functions without the lock. A slow one then
// holds up no other request, and one that calls setChatPanel cannot deadlock.
ChatPanel currentChatPanel() {
  std::lock_guard lock(saverMu);
  return chatPanel;
}

// A copy for the same reason as in currentChatPanel: a save runs outside the lock.
SettingsSaver currentSaver() {
  std::lock_guard lock(saverMu);
  return saver;
}

} // namespace

// Made on the first call and kept until the process ends; the language guarantees a single
// initialisation even when threads race for it. After a restart the token differs, so a page
// loaded before it fails settingsAuthorized until it is loaded again.
const std::string& settingsToken() {
  static const std::string token = randomHex(64);
  return token;
}

// Browsers keep cookies by host name, not by port. Because the name depends on the key, two
// instances with different keys on one machine do not overwrite each other's cookie.
std::string settingsCookieName(std::string_view key) {
  // A name from the key, never the key: a new key brings a cookie of another name.
  return "cuewire-" + sha256Hex("cuewire settings cookie " + std::string(key), 12);
}

// The path limits the cookie to /settings and what lies below it, HttpOnly hides it from scripts,
// and Strict keeps it off requests that other sites start. Without an expiry it is a session
// cookie. The key is written unescaped, so it must hold no semicolon or outer space, or
// cookieValue would not return it whole.
std::string settingsCookie(std::string_view key) {
  return settingsCookieName(key) + "=" + std::string(key) + "; Path=/settings; HttpOnly; SameSite=Strict";
}

// Looks for the cookie under the name the current key gives. After a renewal that name changes, so
// a cookie from the old key is not even found. Without a key nobody passes.
bool carriesSettingsKey(const RequestHead& head) {
  const auto key = settingsKey();
  return key && sameSecret(cookieValue(headerValue(head.headers, "cookie"), settingsCookieName(*key)), *key);
}

// Has three results: nothing when the link has no "key" at all, false when it has one that does
// not match or no key exists here, true when it matches. Callers must keep "nothing" and false
// apart.
std::optional<bool> linkCarriesSettingsKey(const RequestHead& head) {
  const auto q = head.path.find('?');
  if (q == std::string::npos) {
    return std::nullopt;
  }
  // In "/settings?key=abc" the "?" is at index 9, so the query text starts at 10: "key=abc".
  const auto query = parseQuery(std::string_view(head.path).substr(q + 1));
  const auto given = query.find("key");
  if (given == query.end()) {
    return std::nullopt;
  }
  const auto key = settingsKey();
  return key && sameSecret(given->second, *key);
}

// Asks only where the request comes from, not who sent it. A Peer left at its defaults counts as
// local but has port 0, and the port test refuses it.
bool settingsReachable(const RequestHead& head, const Peer& peer) {
  if (!peer.local || peer.port == 0) {
    return false;
  }
  // The name is what a page elsewhere cannot fake (DNS rebinding gives it a name of its own);
  // the port may be any: an SSH tunnel's from another machine is not the listener's.
  const auto name = hostNameOf(headerValue(head.headers, "host"));
  // A Host header that is missing or malformed gives no name and is refused; "[::1]:8000" arrives
  // here as "::1".
  return name && (*name == "127.0.0.1" || *name == "localhost" || *name == "::1");
}

// The check for reading: right place and right cookie. Changes need settingsAuthorized, which adds
// the origin and the token.
bool settingsOwner(const RequestHead& head, const Peer& peer) {
  return settingsReachable(head, peer) && carriesSettingsKey(head);
}

// The checks build on each other: place and cookie first, then origin, then token. The cookie
// alone would not do for a change, since the browser attaches it by itself; the token has to be
// put in a header by a script that has read the page.
bool settingsAuthorized(const RequestHead& head, const Peer& peer) {
  if (!settingsOwner(head, peer)) {
    return false;
  }
  // The page's own origin: the very host it was reached by. A page anywhere else sends its own.
  const std::string origin = text::toLower(headerValue(head.headers, "origin"));
  if (origin != "http://" + text::toLower(headerValue(head.headers, "host"))) {
    return false;
  }
  return sameSecret(headerValue(head.headers, "x-cuewire-token"), settingsToken());
}

// Builds the 403 page. `reason` says why and `how` says what to do; the tunnel advice comes first
// only for a request from elsewhere, then each platform adds its own way to get the link with the
// key.
std::string settingsRefusedAnswer(const RequestHead& head, SettingsRefusal why) {
  const bool en = languageOf(head) == Language::en;
  const std::string port = std::to_string(cfg->BroadcastPort);
  const std::string tunnel = "<code>ssh -L " + port + ":127.0.0.1:" + port + " SERVER</code>";
  std::string reason;
  std::string how;
  if (why == SettingsRefusal::elsewhere) {
    reason = en ? "These settings answer a browser on the machine Cuewire runs on only."
                : "Diese Einstellungen antworten nur einem Browser auf dem Rechner, auf dem Cuewire l\u00e4uft.";
    how = en ? "From another machine, forward the port first: " + tunnel +
                   ", then open the link with the settings key in your browser here (http://127.0.0.1:" + port +
                   "/settings?key=\u2026)."
             : "Von einem anderen Rechner aus den Port zuerst weiterleiten: " + tunnel +
                   ", dann den Link mit dem Schl\u00fcssel hier im Browser \u00f6ffnen (http://127.0.0.1:" + port +
                   "/settings?key=\u2026).";
  } else {
    reason = en ? "These settings open only for the person who runs this Cuewire."
                : "Diese Einstellungen \u00f6ffnen sich nur f\u00fcr den, der dieses Cuewire betreibt.";
  }
#ifdef _WIN32
  // `how` is still empty unless the request came from elsewhere; only when it holds text is a
  // paragraph break needed before this part.
  how += std::string(how.empty() ? "" : "</p>\n<p>") +
         (en ? "Open them from Cuewire: <b>Einstellungen\u2026</b> in its window, or <b>Einstellungen</b> in the menu "
               "of its icon beside the clock. That link carries the key of this Cuewire."
             : "\u00d6ffne sie aus Cuewire: <b>Einstellungen\u2026</b> in seinem Fenster oder <b>Einstellungen</b> im "
               "Men\u00fc seines Symbols neben der Uhr. Dieser Link tr\u00e4gt den Schl\u00fcssel dieses Cuewire.");
#else
  how += std::string(how.empty() ? "" : "</p>\n<p>") +
         (en ? "The link that <code>cuewire --settings-link</code> prints (run as the account Cuewire runs as, with "
               "the same <code>--config</code>) carries the key of this Cuewire. For a server, through a tunnel: " +
                   tunnel + "."
             : "Der Link, den <code>cuewire --settings-link</code> ausgibt (als das Konto, unter dem Cuewire "
               "l\u00e4uft, mit demselben <code>--config</code>), tr\u00e4gt den Schl\u00fcssel dieses Cuewire. "
               "F\u00fcr einen Server, durch einen Tunnel: " +
                   tunnel + ".");
#endif
  const std::string page =
      std::string("<!DOCTYPE html>\n<html lang=\"") + (en ? "en" : "de") +
      "\">\n<head><meta charset=\"utf-8\"><title>Cuewire</title>"
      "<style>body{font:16px/1.5 system-ui,sans-serif;max-width:36em;margin:3em auto;padding:0 1em;color:#222}"
      "code{background:#eee;padding:0 .2em}</style></head>\n<body>\n<h1>" +
      (en ? "Cuewire settings" : "Cuewire Einstellungen") + "</h1>\n<p>" + reason + "</p>\n<p>" + how +
      "</p>\n</body>\n</html>\n";
  // This page has a style block but no script, so its policy allows inline style and nothing else.
  return htmlAnswer("403 Forbidden", "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'", page);
}

// Hands the key to the browser as a cookie without looking at what the request carried, so call it
// only after linkCarriesSettingsKey has returned true.
std::string settingsWelcomeAnswer(const RequestHead& head) {
  const auto key = settingsKey();
  // Fetched anew here, so the key may be unavailable even though an earlier check found one.
  if (!key) {
    return settingsRefusedAnswer(head, SettingsRefusal::noKey);
  }
  // See Other: the browser asks for /settings again, now with the cookie and without the key
  // in its address bar or history.
  return "HTTP/1.0 303 See Other\r\n"
         "Location: /settings\r\n"
         "Set-Cookie: " +
         settingsCookie(*key) +
         "\r\n"
         "Cache-Control: no-store\r\n"
         "Referrer-Policy: no-referrer\r\n"
         "Content-Length: 0\r\n\r\n";
}

namespace {

// The built-in designs, then the DJ's own.
Json designNames() {
  Json out = Json(std::vector<std::string_view>(kOverlayDesigns.begin(), kOverlayDesigns.end()));
  for (const std::string& own : ownDesigns()) {
    // An own design with a built-in's name is left out, so that no name is listed twice.
    if (!isOverlayDesign(own)) {
      out.push_back(own);
    }
  }
  return out;
}

} // namespace

// Describes every config key with its present value and writes that as one JSON object into the
// page's template. The result contains the token, so it may go only to a request that passed
// settingsOwner.
std::string settingsPageAnswer(const RequestHead& head, const Peer& peer) {
  const Language language = languageOf(head);
  const bool en = language == Language::en;
  const auto settings = cfg.get();
  Json keys = Json::array();
  Json values = Json::object();
  for (const ConfigKey& k : configKeys()) {
    keys.push_back({{"key", k.key},
                    {"group", groupName(k.group)},
                    {"kind", kindName(k.kind)},
                    {"label", en ? k.labelEn : k.labelDe},
                    {"help", en ? k.helpEn : k.helpDe},
                    {"default", en ? k.defaultEn : k.defaultDe}});
    // "choices", "low" and "high" are present only where they apply, so the page must not expect
    // them on every key.
    if (!k.choices.empty()) {
      keys.back()["choices"] = Json(std::vector<std::string_view>(k.choices.begin(), k.choices.end()));
    }
    if (k.kind == KeyKind::whole) {
      keys.back()["low"] = k.low;
      keys.back()["high"] = k.high;
    }
    if (k.key == "tracklistFolder") {
      // Where they go here, a service's state folder included: the folder an empty value means.
      Config unset = *settings;
      // Cleared on a copy, so the running settings stay untouched while tracklistFolder works out
      // what an empty value leads to.
      unset.TracklistFolder.clear();
      keys.back()["default"] = platform::pathText(tracklistFolder(unset));
    }
    // A secret never leaves the file: the page learns whether one is set.
    if (k.kind == KeyKind::secret) {
      // The value becomes a plain true or false, in place of the text that other kinds send.
      values[std::string(k.key)] = !configValue(*settings, k.key).get<std::string>().empty();
    } else if (k.kind == KeyKind::relays) {
      Json targets = Json::array();
      for (const RelayTarget& t : settings->Relays) {
        // A relay's password is replaced by "passwordSet" in the same way; name, address and user
        // go out as they are.
        targets.push_back({{"name", t.name}, {"url", t.url}, {"user", t.user}, {"passwordSet", !t.password.empty()}});
      }
      values[std::string(k.key)] = std::move(targets);
    } else {
      values[std::string(k.key)] = configValue(*settings, k.key);
    }
  }
  const std::filesystem::path file = cfgPath();
  // The version describes the file as it is now, while the values above come from the settings in
  // memory. handleSettingsSave wants a version back and passes it to the saver, which can then
  // report that the file was changed elsewhere.
  const ConfigFileCheck check = checkConfigFile(file);
  const Json boot = {
      {"lang", en ? "en" : "de"},
      {"token", settingsToken()},
      {"port", peer.port},
      {"file", platform::pathText(file)},
      {"version", check.version},
      {"notice", check.problem ? configNoticeText(*check.problem, language) : ""},
      {"keys", keys},
      {"values", values},
      {"lan", net::lanAddresses()}, // the guide's: how other machines reach this one
      {"designs", designNames()},
      {"windows",
#ifdef _WIN32
       true
#else
       false
#endif
      },
  };
  std::string page(settingsPage());
  constexpr std::string_view kSlot = "{\"boot\":null}";
  // The template's placeholder object is replaced whole. If the template no longer contains
  // exactly this text, the page goes out without any data and no error is raised.
  if (const auto at = page.find(kSlot); at != std::string::npos) {
    page.replace(at, kSlot.size(), scriptSafe(boot));
  }
  // The template is German; the 16 is the length of the tag searched for. Searching after the data
  // went in is harmless, since scriptSafe left no "<" in it that could match.
  if (const auto at = page.find("<html lang=\"de\">"); at != std::string::npos && en) {
    page.replace(at, 16, "<html lang=\"en\">");
  }
  // Inline style and script only, nothing from elsewhere but the covers; never in a frame of
  // another page; never kept by the browser (it holds the password and the token).
  return htmlAnswer("200 OK",
                    "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
                    "img-src 'self' http: https: data:; connect-src 'self'; frame-src 'self'; form-action 'none'; "
                    "base-uri 'none'; frame-ancestors 'none'",
                    page);
}

// Gathers the live state from several sources, one after the other, so the parts may differ by a
// moment. "since" is the log sequence number handed to recentLog.
std::string settingsStateAnswer(const RequestHead& head) {
  const auto q = head.path.find('?');
  const auto query = parseQuery(q == std::string::npos ? std::string_view() : std::string_view(head.path).substr(q + 1));
  std::uint64_t since = 0;
  if (const auto it = query.find("since"); it != query.end()) {
    // Text that is no number gives 0, the same as a missing "since".
    since = std::strtoull(it->second.c_str(), nullptr, 10);
  }
  Json out = Json::object();
  {
    // Held only while the fields are copied into the JSON; the calls further down run without it.
    std::lock_guard lock(state.mu);
    out["traktorConnected"] = state.traktorConnected;
    out["overlay"] = {{"reachable", state.apiReachable}};
    out["track"] = {{"artist", state.lastArtist},
                    {"title", state.lastTitle},
                    {"coverUrl", state.lastCoverUrl},
                    {"coverFrom", state.lastCoverFrom}};
  }
  // What the overlay pages show, with the collection's details: for the gallery's designs.
  out["shown"] = Json::parse(eventJson(nowPlaying().current()), nullptr, false);
  const auto settings = cfg.get();
  // Adds to the "overlay" object begun under the lock. Assigning the whole object here instead
  // would drop "reachable".
  out["overlay"]["url"] = settings->APIURL;
  // The built-in default: nobody set up an overlay server of their own (the built-in page needs none).
  out["overlay"]["setUp"] = settings->APIURL != defaultCfg().APIURL;
  if (const auto library = libraryStatus()) {
    out["collection"] = {{"path", library->path ? platform::pathText(*library->path) : ""},
                         {"tracks", library->tracks}};
  } else {
    // null means there is no library status at all, unlike a collection whose path is merely
    // empty.
    out["collection"] = nullptr;
  }
  // Obtained in the same way as the version in settingsPageAnswer, so the two can be compared.
  out["version"] = checkConfigFile(cfgPath()).version;
  Json log = Json::array();
  for (const LoggedLine& line : recentLog(since)) {
    log.push_back({{"seq", line.seq}, {"time", line.time}, {"tag", line.tag}, {"text", line.text}});
  }
  out["log"] = std::move(log);
  const ChatPanel panel = currentChatPanel();
  // The panel is a set of functions that may be unset; calling an empty std::function would throw,
  // so null is sent instead.
  out["chat"] = panel.state ? Json(panel.state()) : Json(nullptr);
  // Each relay's state by its name (no credentials: the page never holds them).
  Json relays = Json::array();
  for (const relay::TargetStatus& t : relay::relays().status()) {
    relays.push_back({{"name", t.name},
                      {"phase", relay::phaseName(t.phase)},
                      {"problem", t.problem},
                      {"sent", t.bytesSent},
                      {"dropped", t.bytesDropped}});
  }
  out["relays"] = std::move(relays);
  return answerJson("200 OK", out);
}

// Replaces the settings key and gives the browser that asked the new cookie in the same answer;
// without it, this browser would be shut out like the others.
std::string settingsNewKeyAnswer() {
  const auto key = renewSettingsKey();
  if (!key) {
    logWarn("No new settings key: " + key.error());
    // The failure goes out as 200 with "ok" false: the request was understood, and the page finds
    // the reason in "problem".
    return answerJson("200 OK", {{"ok", false}, {"problem", key.error()}});
  }
  logOK("A new settings key was made: every other browser with the settings open must open them again");
  const std::string body = R"({"ok":true})";
  // Written out by hand because answerJson has no place for the Set-Cookie header.
  return "HTTP/1.0 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nCache-Control: no-store\r\n"
         "X-Content-Type-Options: nosniff\r\nSet-Cookie: " +
         settingsCookie(*key) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string settingsTestAnswer() {
  nowPlaying().showTestCard();
  return answerJson("200 OK", {{"ok", true}});
}

void setChatPanel(ChatPanel panel) {
  std::lock_guard lock(saverMu);
  chatPanel = std::move(panel);
}

// Serves both chat buttons: a path beginning with "/settings/twitch" starts the sign-in, any other
// sends the test line, so the caller must route only these two here.
void handleChatAction(net::TcpConn& conn, const RequestHead& head) {
  const ChatPanel panel = currentChatPanel();
  const bool connect = head.path.starts_with("/settings/twitch");
  // A reference into the local copy `panel`, which therefore has to outlive the call to the
  // action.
  const auto& action = connect ? panel.connectTwitch : panel.sayTest;
  const std::expected<void, std::string> done =
      action ? action() : std::unexpected(std::string("the chat is not running"));
  (void)conn.writeAll(answerJson("200 OK", done ? Json{{"ok", true}} : Json{{"ok", false}, {"problem", done.error()}}));
}

// Until this is called `saver` is empty, and handleSettingsSave tests for that before calling it.
void setSettingsSaver(SettingsSaver s) {
  std::lock_guard lock(saverMu);
  saver = std::move(s);
}

// Works in stages, each of which ends the request with its own status: the length, the body, the
// JSON, the values, and last the saver. Nothing is handed to the saver before all earlier stages
// have passed.
void handleSettingsSave(net::TcpConn& conn, io::BufferedReader& br, const RequestHead& head) {
  const auto reply = [&](std::string_view status, const Json& body) { (void)conn.writeAll(answerJson(status, body)); };
  const std::string_view lengthText = headerValue(head.headers, "content-length");
  std::size_t length = 0;
  const auto [end, ec] = std::from_chars(lengthText.data(), lengthText.data() + lengthText.size(), length);
  // Tested before the parse result, since an empty text also fails to parse and would be answered
  // with 400 in place of 411.
  if (lengthText.empty()) {
    reply("411 Length Required", {{"ok", false}, {"error", "length"}});
    return;
  }
  // The whole header must be digits: "12abc" stops at the "a", and a number too large for size_t
  // sets `ec`. Both give 400.
  if (ec != std::errc() || end != lengthText.data() + lengthText.size()) {
    reply("400 Bad Request", {{"ok", false}, {"error", "length"}});
    return;
  }
  // Has to come before the buffer is allocated, or the sender would decide how much memory is
  // taken.
  if (length > kMaxSettingsBody) {
    reply("413 Payload Too Large", {{"ok", false}, {"error", "body"}});
    return;
  }
  std::string body(length, '\0');
  conn.setReadDeadline(net::Clock::now() + kSettingsBodyDeadline);
  // Read through `br`, not from the connection: the start of the body may already sit in its
  // buffer behind the head. The deadline is one point in time for the entire body, not a pause
  // allowed between bytes.
  if (auto read = br.readExact(body); !read) {
    return; // cut short or too slow: nobody is left to answer
  }
  conn.clearReadDeadline();
  Json request;
  try {
    request = Json::parse(body);
  } catch (const nlohmann::json::exception&) {
    reply("400 Bad Request", {{"ok", false}, {"error", "json"}});
    return;
  }
  // The order matters: indexing with a name throws on JSON that is no object, so is_object comes
  // first. A missing "version" is created as null by the index and then fails is_string.
  if (!request.is_object() || !request.contains("values") || !request["version"].is_string()) {
    reply("400 Bad Request", {{"ok", false}, {"error", "json"}});
    return;
  }
  Json values = request["values"];
  // The page was only told whether a relay has a password, so what it sends back cannot contain
  // the stored ones. This must run before the check and the save, which both use the adjusted
  // values.
  keepRelayPasswords(values, *cfg.get());
  // Used as a check only; its result is dropped and the saver gets the values themselves. Problems
  // go back under the key they belong to, in both languages.
  if (auto checked = withValues(*cfg.get(), values); !checked) {
    Json problems = Json::object();
    for (const KeyProblem& p : checked.error()) {
      problems[p.key] = {{"de", p.de}, {"en", p.en}};
    }
    reply("422 Unprocessable Content", {{"ok", false}, {"problems", problems}});
    return;
  }
  const SettingsSaver save = currentSaver();
  const SaveOutcome outcome =
      save ? save(values, request["version"].get_ref<const std::string&>()) : SaveOutcome{};
  switch (outcome.kind) {
  case SaveOutcome::saved:
    reply("200 OK", {{"ok", true},
                     {"now", outcome.now},
                     {"later", outcome.later},
                     {"version", outcome.version},
                     {"port", outcome.port}});
    return;
  // Shares its status 409 with the unusable case below; the page tells them apart by
  // "changedElsewhere" against "notice".
  case SaveOutcome::changedElsewhere:
    reply("409 Conflict", {{"ok", false}, {"changedElsewhere", true}});
    return;
  case SaveOutcome::portRefused:
    // Takes the same shape as a problem found by withValues, under "broadcastPort", so the page
    // can treat both alike.
    reply("422 Unprocessable Content",
          {{"ok", false}, {"problems", {{"broadcastPort", {{"de", outcome.de}, {"en", outcome.en}}}}}});
    return;
  case SaveOutcome::unusable:
    reply("409 Conflict", {{"ok", false}, {"notice", {{"de", outcome.de}, {"en", outcome.en}}}});
    return;
  // The one case that leaves the switch without having answered; the 503 below is its reply.
  case SaveOutcome::unavailable:
    break;
  }
  reply("503 Service Unavailable", {{"ok", false}, {"error", "unavailable"}});
}

} // namespace cuewire
