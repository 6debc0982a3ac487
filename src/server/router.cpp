/*
 * Reads a request's head, picks its route and decides who may use it. HeadScanner tells from a
 * growing buffer when a head is complete, readRequestHead parses it, and chooseRoute maps method
 * and path to a Route. dispatchRequest then returns either a finished reply or the kind of work
 * that handleConn passes to its handler. The password rules for sources and metadata updates, the
 * settings page's access checks and the masking of credentials in the debug dump are applied here,
 * before any handler runs.
 */
#include "server/router.hpp"

#include <asio/ip/host_name.hpp>

#include <algorithm>
#include <mutex>
#include <set>

#include "core/config.hpp"
#include "core/log.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "publish/cover_cache.hpp"
#include "publish/now_playing.hpp"
#include "publish/now_playing_file.hpp"
#include "publish/history.hpp"
#include "server/own_designs.hpp"
#include "core/relay_target.hpp"
#include "publish/tracklist.hpp"
#include "server/admin.hpp"
#include "server/auth.hpp"
#include "server/overlay_page.hpp"
#include "server/settings_page.hpp"
#include "server/source.hpp"

namespace cuewire {
namespace {

// Header names are stored in lower case by readRequestHead, so lookups must use lower case too.
bool credentialsPass(const Headers& headers) {
  return validateAuth(headerValue(headers, "authorization"), cfg->BroadcastPass);
}

// Addresses told once that a kind of request is refused from them; a bounded set.
constexpr std::size_t kMaxRefusedAddresses = 1024;
// Guards refusedAddresses.
std::mutex refusedMu;
std::set<std::string, std::less<>> refusedAddresses;

// One warning per address and cause, whatever was refused.
void warnOncePerAddress(std::string_view cause, const Peer& peer, std::string_view warning) {
  {
    std::lock_guard lock(refusedMu);
    // The cause is part of the key, so one address can be told once for "afar" and once for
    // "page". The lock ends with this block, before the log is written.
    std::string key = std::string(cause) + " " + peer.address;
    if (refusedAddresses.contains(key)) {
      return;
    }
    // A full set is emptied instead of refusing new entries: memory stays bounded, at the price
    // that an address told earlier may be told again.
    if (refusedAddresses.size() == kMaxRefusedAddresses) {
      refusedAddresses.clear();
    }
    refusedAddresses.emplace(std::move(key));
  }
  logWarn(warning);
}

void warnBuiltInPasswordRefused(std::string_view what, const Peer& peer) {
  warnOncePerAddress("afar", peer,
                     std::string(what) + " from " + peer.address +
                         " refused: the built-in password is accepted only from this machine \u2014 set your own "
                         "broadcastPass in config.json");
}

void warnWebPageRefused(std::string_view what, const Peer& peer) {
  warnOncePerAddress("page", peer,
                     std::string(what) + " from " + peer.address +
                         " refused: a web page sent it, and the built-in password is in effect \u2014 set your own "
                         "broadcastPass in config.json");
}

// Whether `name` is an address or loopback name of this machine: a name a page found through
// DNS (a rebinding) is none of these.
bool nameOfThisMachine(const std::string& name) {
  // The comparisons are exact, so `name` must be in lower case already, as hostNameOf returns it.
  if (name == "localhost" || name.ends_with(".localhost")) {
    return true;
  }
  asio::error_code ec;
  const auto address = asio::ip::make_address(name, ec);
  // No error means the name is an address literal, which is judged by address alone: loopback,
  // unspecified or one of the machine's LAN addresses. Anything else goes on to the comparison
  // with the host name.
  if (!ec) {
    if (address.is_loopback() || address.is_unspecified()) {
      return true;
    }
    const auto lan = net::lanAddresses();
    return std::find(lan.begin(), lan.end(), address.to_string()) != lan.end();
  }
  const std::string own = text::toLower(asio::ip::host_name(ec));
  // The ".local" form is accepted beside the bare one, since multicast DNS announces a machine
  // under that name.
  return !ec && !own.empty() && (name == own || name == own + ".local");
}

} // namespace

bool madeByABrowser(const Headers& headers) {
  // Fetch metadata (a browser's own headers, which no page can set or leave out), an Origin
  // (every cross-origin request of a page), or a Host no source client on this machine names.
  if (headers.contains("origin")) {
    return true;
  }
  // Browsers send "none" for a request the user started, such as a typed address; other values
  // mean that a page was involved.
  if (const auto site = headers.find("sec-fetch-site"); site != headers.end() && text::toLower(site->second) != "none") {
    return true;
  }
  const auto host = headers.find("host");
  // Without a Host there is nothing that points to a page, so the request counts as a client's.
  // HTTP/1.0 does not require the header.
  if (host == headers.end()) {
    return false;
  }
  const auto name = hostNameOf(host->second);
  // A Host that does not parse is treated like a foreign name, so doubt counts as a browser.
  return !name || !nameOfThisMachine(*name);
}

// Splits a Host value into name and port and returns the name in lower case: "LocalHost:8000"
// gives "localhost", "[::1]:8000" gives "::1". The port is checked and dropped. A lone colon, a
// port with other characters than digits, an unclosed bracket or an IPv6 address without brackets
// gives nothing.
std::optional<std::string> hostNameOf(std::string_view host) {
  const std::string lower = text::toLower(host);
  std::string_view name = lower;
  std::string_view port;
  if (name.starts_with('[')) {
    const auto close = name.find(']');
    if (close == std::string_view::npos) {
      return std::nullopt;
    }
    port = name.substr(close + 1);
    name = name.substr(1, close - 1);
  } else if (const auto colon = name.find(':'); colon != std::string_view::npos) {
    port = name.substr(colon);
    name = name.substr(0, colon);
  }
  // `port` still starts with its colon, so a size below 2 means a colon with no digits after it.
  // After a bracket this also refuses text that does not begin with a colon.
  if (!port.empty() && (port.size() < 2 || port.front() != ':' ||
                        port.find_first_not_of("0123456789", 1) != std::string_view::npos)) {
    return std::nullopt;
  }
  return std::string(name);
}

std::string_view headerValue(const Headers& headers, std::string_view name) {
  const auto it = headers.find(name);
  return it == headers.end() ? std::string_view() : std::string_view(it->second);
}

// Parses the request line and the headers up to the blank line. One byte budget covers them all,
// so many short lines run into the same limit as a single long one. Its limits have to agree with
// those of HeadScanner::scan, which decides when there is enough to parse.
std::expected<RequestHead, HeadError> readRequestHead(io::BufferedReader& br) {
  std::size_t budget = kMaxRequestHeadBytes;
  auto line = br.readLine(budget);
  if (!line) {
    // A failure on the first line other than its length means there is no request; the same
    // failure further down just ends the headers.
    return std::unexpected(line.error().kind == io::ErrorKind::tooLong ? HeadError::tooLarge : HeadError::noRequest);
  }
  budget -= line->size();

  RequestHead head;
  head.requestLine = std::string(text::trimSpace(*line));
  const auto parts = text::fields(head.requestLine);
  if (parts.size() < 2) {
    return std::unexpected(HeadError::noRequest);
  }
  // Upper-cased because chooseRoute and the route table compare methods exactly. The path keeps
  // its case and its query.
  head.method = text::toUpper(parts[0]);
  head.path = std::string(parts[1]);
  head.httpVersion = parts.size() >= 3 ? text::toUpper(parts[2]) : "HTTP/1.0";

  for (;;) {
    auto next = br.readLine(budget);
    if (!next) {
      if (next.error().kind == io::ErrorKind::tooLong) {
        return std::unexpected(HeadError::tooLarge);
      }
      break; // route with the lines read so far
    }
    budget -= next->size();
    const std::string_view trimmed = text::trimSpace(*next);
    if (trimmed.empty()) {
      break;
    }
    // Tested before the line is added, so exactly kMaxHeaderLines are accepted and the next one is
    // refused. The blank line that ends the head is not counted.
    if (head.rawHeaders.size() == kMaxHeaderLines) {
      return std::unexpected(HeadError::tooLarge);
    }
    head.rawHeaders.emplace_back(trimmed);
    // A line without a colon stays in rawHeaders, for the debug dump, but gives no header. When a
    // name repeats, the last value counts.
    if (const auto colon = trimmed.find(':'); colon != std::string_view::npos) {
      head.headers.insert_or_assign(text::toLower(text::trimSpace(trimmed.substr(0, colon))),
                                    std::string(text::trimSpace(trimmed.substr(colon + 1))));
    }
  }
  return head;
}

bool isMount(std::string_view path) { return mountMatches(path, cfg->BroadcastMount); }

namespace {

// Rows are tried from the top and the first match wins. The source route is not listed because its
// mount is a setting; chooseRoute tests it separately.
constexpr RouteRow kRoutes[] = {
    {"GET", "/admin/metadata", RouteMatch::targetPrefix, Route::admin},
    {"GET", "/", RouteMatch::target, Route::status},
    {"GET", "/status", RouteMatch::target, Route::status},
    {"GET", "/health", RouteMatch::target, Route::status},
    {"OPTIONS", "", RouteMatch::any, Route::options},
    {"GET", "/overlay", RouteMatch::path, Route::overlay},
    {"GET", "/events", RouteMatch::path, Route::events},
    {"GET", "/overlays/", RouteMatch::pathPrefix, Route::ownFile},
    {"GET", "/nowplaying.json", RouteMatch::path, Route::nowPlaying},
    {"GET", "/nowplaying.txt", RouteMatch::path, Route::nowPlayingText},
    {"GET", "/tracklist", RouteMatch::path, Route::tracklist},
    {"GET", "/tracklist.cue", RouteMatch::path, Route::tracklistCue},
    {"GET", "/history.json", RouteMatch::path, Route::history},
    {"GET", "/cover/", RouteMatch::pathPrefix, Route::cover},
    {"GET", "/settings", RouteMatch::path, Route::settingsPage},
    {"GET", "/settings/state", RouteMatch::path, Route::settingsState},
    {"POST", "/settings", RouteMatch::path, Route::settingsSave},
    {"POST", "/settings/test", RouteMatch::path, Route::settingsTest},
    {"POST", "/settings/new-key", RouteMatch::path, Route::settingsNewKey},
    {"POST", "/settings/twitch", RouteMatch::path, Route::settingsTwitch},
    {"POST", "/settings/chat-test", RouteMatch::path, Route::settingsChatTest},
};

bool matches(const RouteRow& row, std::string_view target) {
  // For "/overlay?design=x" the path is "/overlay". The two target kinds compare the query as
  // well, so "/status" matches while "/status?x=1" does not.
  const std::string_view path = target.substr(0, target.find('?'));
  switch (row.match) {
  case RouteMatch::target:
    return target == row.path;
  case RouteMatch::targetPrefix:
    return target.starts_with(row.path);
  case RouteMatch::path:
    return path == row.path;
  case RouteMatch::pathPrefix:
    return path.starts_with(row.path);
  case RouteMatch::any:
    return true;
  }
  return false;
}

} // namespace

std::span<const RouteRow> routeTable() { return kRoutes; }

// Expects an upper-case method. The mount is tested before the table; SOURCE or PUT to another
// path finds no row and ends as notFound.
Route chooseRoute(std::string_view method, std::string_view path) {
  if ((method == "SOURCE" || method == "PUT") && isMount(path)) {
    return Route::source;
  }
  for (const RouteRow& row : kRoutes) {
    if (method == row.method && matches(row, path)) {
      return row.route;
    }
  }
  return Route::notFound;
}

namespace {

// A read-only answer anyone on the port may fetch, never cached.
std::string publicAnswer(std::string_view contentType, const std::string& body) {
  return "HTTP/1.0 200 OK\r\nContent-Type: " + std::string(contentType) +
         "\r\nCache-Control: no-store\r\nAccess-Control-Allow-Origin: *\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

} // namespace

std::string nowPlayingAnswer() {
  return publicAnswer("application/json; charset=utf-8", nowPlayingJson(nowPlaying().current()));
}

// A start time still at the clock's epoch means no track has played, and the body is then empty
// instead of a format with its fields blank.
std::string nowPlayingTextAnswer() {
  const NowPlaying now = nowPlaying().current();
  // Held in a local so the settings stay alive while `format`, a view, is in use.
  const auto settings = cfg.get();
  const std::string_view format = nowPlayingFormat(*settings);
  const bool played = now.startedAt != std::chrono::system_clock::time_point{};
  return publicAnswer("text/plain; charset=utf-8", played ? formatNowPlaying(format, now.artist, now.title) : "");
}

Dispatch coverAnswer(std::string_view path) {
  std::string_view id = path.substr(0, path.find('?'));
  // Relies on the route having matched "/cover/" as a prefix; remove_prefix on a shorter text
  // would be undefined.
  id.remove_prefix(std::string_view("/cover/").size());
  // Checked before the cache is asked: exactly kCoverIdDigits lower-case hex digits. A malformed
  // ID and an unknown one get the same 404.
  const bool wellFormed = id.size() == kCoverIdDigits && id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
  auto image = wellFormed ? coverCache().find(id) : std::nullopt;
  if (!image) {
    return Dispatch::reply(std::string(kNotFoundAnswer));
  }
  // An ID names these bytes and no others: it may be kept for good.
  Dispatch d = Dispatch::reply("HTTP/1.0 200 OK\r\nContent-Type: " + image->type +
                               "\r\nCache-Control: public, max-age=31536000, immutable\r\nAccess-Control-Allow-Origin: *"
                               "\r\nContent-Length: " +
                               std::to_string(image->bytes->size()) + "\r\n\r\n");
  // Moved only after the size went into the header. The image travels apart from the header text,
  // so Content-Length covers the body alone.
  d.body = std::move(image->bytes);
  return d;
}

// Chooses the form by the "format" parameter: "json", "chapters", and plain text for a missing or
// other value.
std::string tracklistAnswer(std::string_view query) {
  const auto params = parseQuery(query);
  const auto format = params.find("format");
  const BroadcastList list = broadcasts().list();
  if (format != params.end() && format->second == "json") {
    return publicAnswer("application/json; charset=utf-8", tracklistJson(list));
  }
  if (format != params.end() && format->second == "chapters") {
    std::chrono::seconds shift{0};
    // An empty start counts as none and leaves the times unshifted. One that cannot be read is
    // answered with 400 instead, so the DJ does not get chapters at the wrong times without
    // noticing.
    if (const auto start = params.find("start"); start != params.end() && !start->second.empty()) {
      const auto video = clockTime(start->second);
      if (!video) {
        return "HTTP/1.0 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
               "start must be the time of day the video began, HH:MM:SS\n";
      }
      // The shift needs both clock times; without a broadcast start it stays 0.
      if (list.startedAt) {
        shift = videoShift(*list.startedAt, *video);
      }
    }
    return publicAnswer("text/plain; charset=utf-8", chaptersText(shiftedTracks(list.tracks, shift)));
  }
  return publicAnswer("text/plain; charset=utf-8", tracklistText(list));
}

std::string tracklistCueAnswer() {
  const BroadcastList list = broadcasts().list();
  const std::string title = list.startedAt ? setFileStem(*list.startedAt) : "";
  return publicAnswer("application/x-cue; charset=utf-8", cueSheet(list.tracks, cueAudioName(list), title));
}

std::string statusBody() {
  bool connected = false;
  std::string artist;
  std::string title;
  {
    // Copies the three fields in one go, so the artist and title belong together, and builds the
    // JSON after the lock is released.
    std::lock_guard lock(state.mu);
    connected = state.traktorConnected;
    artist = state.lastArtist;
    title = state.lastTitle;
  }
  return "{\"status\":\"ok\",\"version\":\"" + std::string(appVersion) +
         "\",\"traktorConnected\":" + (connected ? "true" : "false") +
         ",\"lastTrack\":{\"artist\":" + text::jsonQuote(artist, text::JsonEscape::minimal) +
         ",\"title\":" + text::jsonQuote(title, text::JsonEscape::minimal) + "}}";
}

void dumpRequest(const RequestHead& head) {
  logRaw(boxRule(22) + " INCOMING REQUEST " + boxRule(22));
  // The settings link's key, anywhere in the target: "?key=…" or "&key=…".
  std::string requestLine = head.requestLine;
  // Masks each value up to the next "&" or space: "/settings?key=abc&x=1 HTTP/1.0" is logged with
  // "key=***&x=1". The character before must be "?" or "&", so a parameter such as "monkey=" stays
  // readable. The search goes on behind each hit, which also catches a repeated key.
  for (std::size_t at = requestLine.find("key="); at != std::string::npos; at = requestLine.find("key=", at + 1)) {
    if (at > 0 && (requestLine[at - 1] == '?' || requestLine[at - 1] == '&')) {
      const std::size_t from = at + 4;
      const std::size_t to = requestLine.find_first_of("& ", from);
      requestLine.replace(from, (to == std::string::npos ? requestLine.size() : to) - from, "***");
    }
  }
  logRaw("  " + requestLine);
  for (const std::string& line : head.rawHeaders) {
    const auto colon = line.find(':');
    const std::string_view name = text::trimSpace(std::string_view(line).substr(0, colon));
    const std::string lower = text::toLower(name);
    // The name is compared in lower case but logged as it was sent. A line without a colon has no
    // value to mask and is logged whole.
    if (colon != std::string::npos && (lower == "authorization" || lower == "proxy-authorization" ||
                                       lower == "cookie" || lower == "x-cuewire-token")) {
      logRaw("  " + std::string(name) + ": ***"); // credentials never reach the log
    } else {
      logRaw("  " + line);
    }
  }
  logRaw(boxRule(62));
}

// Meant to be called again with the same buffer as it grows. next_ remembers where the first
// unfinished line starts, so finished lines are not counted twice; the buffer must therefore keep
// its earlier bytes in place between calls.
HeadScanner::Status HeadScanner::scan(std::string_view received) {
  for (;;) {
    const auto lf = received.find('\n', next_);
    if (lf == std::string_view::npos) {
      // Past the limit with a line still under way: that line can never fit.
      return received.size() > kMaxRequestHeadBytes ? Status::tooLarge : Status::incomplete;
    }
    const std::size_t end = lf + 1;
    // `end` is the number of bytes up to and including this line break, so the limit applies to
    // the head as a whole, even when all of it arrived at once.
    if (end > kMaxRequestHeadBytes) {
      return Status::tooLarge;
    }
    const std::string_view line = text::trimSpace(received.substr(next_, end - next_));
    next_ = end;
    if (lines_++ == 0) {
      // readRequestHead refuses a first line of fewer than two words, so waiting for headers would
      // gain nothing.
      if (text::fields(line).size() < 2) {
        return Status::complete; // refused as it stands: nothing more is read
      }
      continue;
    }
    if (line.empty()) {
      return Status::complete;
    }
    // lines_ includes the request line, hence the minus one. Like readRequestHead, this accepts
    // kMaxHeaderLines headers and refuses one more.
    if (lines_ - 1 > kMaxHeaderLines) {
      return Status::tooLarge;
    }
  }
}

// Runs a head already in memory through the same parser as one from a connection, so both follow
// the same rules. The extra byte keeps the reader's size above zero even for empty text.
std::expected<RequestHead, HeadError> parseRequestHead(std::string_view received) {
  io::MemoryReader mem{std::string(received)};
  io::BufferedReader br(mem, received.size() + 1);
  return readRequestHead(br);
}

// Compares values: a password set by hand to the built-in one counts as built-in too.
bool builtInPasswordInEffect() { return cfg->BroadcastPass == defaultCfg().BroadcastPass; }

// Decides a request from its head alone. Short answers are returned complete; source streams,
// metadata updates, events and the settings actions that need more work are returned as a kind for
// a thread. For a source or an update the password alone is not enough while the built-in one is
// in effect: the peer must be local and the request must not look like a browser's.
Dispatch dispatchRequest(const RequestHead& head, const Peer& peer) {
  const Route route = chooseRoute(head.method, head.path);
  // The settings page asks for its state every second: its requests would bury all others.
  if (debugOn && route != Route::settingsState) {
    dumpRequest(head);
  }
  const bool builtIn = builtInPasswordInEffect();
  // A local peer may use whichever password is set; a remote one needs a password other than the
  // built-in.
  const bool fromAnywhere = peer.local || !builtIn;
  // The built-in password is in every guide: a web page the DJ opens must not use it.
  const bool fromAPage = builtIn && (route == Route::source || route == Route::admin) && madeByABrowser(head.headers);
  switch (route) {
  case Route::source:
    if (credentialsPass(head.headers) && fromAnywhere && !fromAPage) {
      return Dispatch::toThread(Dispatch::Kind::source);
    }
    // The password was right here, so the log explains the real cause instead of reporting a
    // failed login. Distance is tested before the web page: a remote browser is logged under the
    // first cause.
    if (!fromAnywhere && credentialsPass(head.headers)) {
      warnBuiltInPasswordRefused("Source", peer);
      return refuseSource(head.method, AuthFailure::quiet);
    }
    if (fromAPage && credentialsPass(head.headers)) {
      warnWebPageRefused("Source", peer);
      return refuseSource(head.method, AuthFailure::quiet);
    }
    if (!head.headers.contains("authorization")) {
      // A probe without credentials (libshout asks so once before it sends them): its 401
      // and no alarm.
      return refuseSource(head.method, AuthFailure::quiet);
    }
    {
      // The braces keep `refused` in a scope of its own; without them the later case labels would
      // jump past its initialisation, which C++ does not allow.
      Dispatch refused = refuseSource(head.method, AuthFailure::logged);
      logInfo("    the refused source came from " + peer.address);
      return refused;
    }
  case Route::admin:
    // The same three conditions as for a source. Each refusal gets the same 401, and the cause
    // shows in the log alone.
    if (credentialsPass(head.headers) && fromAnywhere && !fromAPage) {
      return Dispatch::toThread(Dispatch::Kind::admin);
    }
    if (!fromAnywhere && credentialsPass(head.headers)) {
      warnBuiltInPasswordRefused("Metadata update", peer);
    } else if (fromAPage && credentialsPass(head.headers)) {
      warnWebPageRefused("Metadata update", peer);
    } else {
      logAuthFailure(kUnauthorizedWithChallenge);
    }
    return Dispatch::reply(std::string(kUnauthorizedWithChallenge));
  case Route::status:
    return Dispatch::reply("HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n" + statusBody());
  case Route::options:
    return Dispatch::reply(std::string(kOptionsAnswer));
  case Route::overlay: {
    const auto q = head.path.find('?');
    const auto query = parseQuery(q == std::string::npos ? std::string_view() : std::string_view(head.path).substr(q + 1));
    const auto asked = query.find("design");
    // A design in the query counts for this request; without one the setting applies.
    const std::string design = asked != query.end() ? asked->second : cfg->OverlayDesign;
    // `shown` may be a view of `design`, so `design` must stay in scope until the answer is built.
    if (const std::string_view shown = shownDesign(design); !isOverlayDesign(shown)) { // one of the DJ's own
      // The folder may have been read anew since shownDesign found the name. If the page is gone
      // by now, the built-in page below is sent instead.
      if (auto page = ownDesignAnswer(shown)) {
        return Dispatch::reply(std::move(*page));
      }
    }
    return Dispatch::reply(overlayPageAnswer()); // an unknown design named in the log: the card shows
  }
  case Route::ownFile: {
    std::string_view name = std::string_view(head.path).substr(0, head.path.find('?'));
    name.remove_prefix(std::string_view("/overlays/").size()); // the route's own prefix
    return Dispatch::reply(ownFileAnswer(name));
  }
  case Route::events:
    return Dispatch::toThread(Dispatch::Kind::events); // the front door keeps it
  case Route::nowPlaying:
    return Dispatch::reply(nowPlayingAnswer());
  case Route::nowPlayingText:
    return Dispatch::reply(nowPlayingTextAnswer());
  case Route::tracklist: {
    const auto q = head.path.find('?');
    return Dispatch::reply(tracklistAnswer(q == std::string::npos ? std::string_view() : std::string_view(head.path).substr(q + 1)));
  }
  case Route::tracklistCue:
    return Dispatch::reply(tracklistCueAnswer());
  case Route::history:
    return Dispatch::reply(publicAnswer("application/json; charset=utf-8", historyJson()));
  case Route::cover:
    return coverAnswer(head.path);
  case Route::settingsPage:
    // Where the request comes from is settled before any key is looked at, here and for the other
    // settings routes.
    if (!settingsReachable(head, peer)) {
      return Dispatch::reply(settingsRefusedAnswer(head, SettingsRefusal::elsewhere));
    }
    // Three outcomes: a link with the right key gets the welcome answer, one with a wrong key is
    // refused, and a request without a key in its link goes on to the owner check below.
    if (const auto link = linkCarriesSettingsKey(head)) {
      return Dispatch::reply(*link ? settingsWelcomeAnswer(head)
                                   : settingsRefusedAnswer(head, SettingsRefusal::noKey));
    }
    return Dispatch::reply(settingsOwner(head, peer) ? settingsPageAnswer(head, peer)
                                                     : settingsRefusedAnswer(head, SettingsRefusal::noKey));
  case Route::settingsState:
    if (!settingsReachable(head, peer)) {
      return Dispatch::reply(settingsRefusedAnswer(head, SettingsRefusal::elsewhere));
    }
    return Dispatch::reply(settingsOwner(head, peer) ? settingsStateAnswer(head)
                                                     : settingsRefusedAnswer(head, SettingsRefusal::noKey));
  case Route::settingsSave:
  case Route::settingsTest:
  case Route::settingsNewKey:
  case Route::settingsTwitch:
  case Route::settingsChatTest:
    if (!settingsReachable(head, peer)) {
      return Dispatch::reply(settingsRefusedAnswer(head, SettingsRefusal::elsewhere));
    }
    // These actions change or trigger something, so they go through settingsAuthorized instead of
    // the settingsOwner check that viewing uses.
    if (!settingsAuthorized(head, peer)) {
      return Dispatch::reply(settingsRefusedAnswer(head, SettingsRefusal::noKey));
    }
    if (route == Route::settingsTest) {
      return Dispatch::reply(settingsTestAnswer());
    }
    if (route == Route::settingsNewKey) {
      return Dispatch::reply(settingsNewKeyAnswer());
    }
    // The save runs as its own kind, as its handler gets the reader as well as the head. The
    // Twitch action and the chat test share the chat kind, whose handler is given the head.
    return Dispatch::toThread(route == Route::settingsSave ? Dispatch::Kind::settings : Dispatch::Kind::chat);
  case Route::notFound:
    break;
  }
  return Dispatch::reply(std::string(kNotFoundAnswer));
}

// Runs on the connection after dispatchRequest has chosen a kind. `conn` is owned by this call and
// the handlers borrow it by reference, so they must not keep it once they return. Events have no
// branch here.
void handleConn(net::TcpConn conn, std::string_view early, const RequestHead& head, Dispatch::Kind kind) {
  // `early` is handed to the reader so that bytes which arrived together with the head are not
  // lost to the source and save handlers, which read on through `br`.
  io::BufferedReader br(conn, kConnReaderSize, early);
  if (kind == Dispatch::Kind::source) {
    handleSourceStream(conn, br, head.headers, head.method, head.httpVersion);
  } else if (kind == Dispatch::Kind::admin) {
    handleAdminMetadata(conn, head.path);
  } else if (kind == Dispatch::Kind::settings) {
    handleSettingsSave(conn, br, head);
  } else if (kind == Dispatch::Kind::chat) {
    handleChatAction(conn, head);
  }
}

} // namespace cuewire
