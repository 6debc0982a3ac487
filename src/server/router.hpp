// Reads one request head per connection and routes it: source stream, admin metadata update,
// status answer or 404. The front door gathers the head's bytes without a thread; what needs
// no waiting is answered there, and only an authenticated source or admin update gets a
// thread of its own (handleConn).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "platform/byte_reader.hpp"
#include "platform/net.hpp"

namespace cuewire {

// The connection's buffered reader. Whatever it holds beyond the head stays for the route.
inline constexpr std::size_t kConnReaderSize = 64 * 1024;
// The request line and all header lines must arrive within this time, together.
inline constexpr std::chrono::seconds kRequestHeadDeadline{15};
// A head larger than this, in bytes or in header lines, is closed without an answer.
inline constexpr std::size_t kMaxRequestHeadBytes = 16 * 1024;
inline constexpr std::size_t kMaxHeaderLines = 100;

// Header names lower-cased, values trimmed; a later line with the same name replaces the
// earlier value.
using Headers = std::map<std::string, std::string, std::less<>>;
// The value under `name`, or the empty text.
std::string_view headerValue(const Headers& headers, std::string_view name);

struct RequestHead {
  std::string requestLine;             // trimmed
  std::string method;                  // upper-cased
  std::string path;                    // as received, query included
  std::string httpVersion;             // upper-cased; "HTTP/1.0" when missing
  Headers headers;
  std::vector<std::string> rawHeaders; // trimmed, in arrival order; only for the debug dump
};

enum class HeadError {
  noRequest, // no usable request line: closed without an answer
  tooLarge,  // over kMaxRequestHeadBytes or kMaxHeaderLines: closed without an answer
};

// A failed read among the header lines ends the head with the lines read so far.
std::expected<RequestHead, HeadError> readRequestHead(io::BufferedReader& br);

// Follows a head as its bytes arrive, line by line, and tells when readRequestHead would
// stop reading: at the line that ends the head (or at a request line it refuses), or at a
// limit. Each call takes everything received so far; earlier lines are not looked at again.
class HeadScanner {
public:
  enum class Status { incomplete, complete, tooLarge };
  Status scan(std::string_view received);
  // With Status::complete: the head's length; the bytes after it belong to the route.
  std::size_t headLength() const { return next_; }

private:
  std::size_t next_ = 0;  // where the next unread line begins
  std::size_t lines_ = 0; // complete lines so far, the request line included
};

// The head in `received`, read as readRequestHead reads a connection that delivered exactly
// these bytes and then failed.
std::expected<RequestHead, HeadError> parseRequestHead(std::string_view received);

enum class Route {
  source,
  admin,
  status,
  options,
  overlay,    // GET /overlay: the page for OBS's browser source
  events,     // GET /events: the overlay page's event stream
  ownFile,    // GET /overlays/FILE: a file of the DJ's own designs
  nowPlaying, // GET /nowplaying.json
  nowPlayingText, // GET /nowplaying.txt: for chat bots and tools that fetch a URL
  tracklist,  // GET /tracklist (?format=json, ?format=chapters&start=HH:MM:SS): the running or last broadcast's tracks
  tracklistCue, // GET /tracklist.cue: the same as a cue sheet
  history,    // GET /history.json: the set's last tracks as the picture showed them
  cover,      // GET /cover/ID: a cover from the DJ's own files, by the digest of its bytes
  settingsPage,  // GET /settings: every setting, for a browser on this machine
  settingsState, // GET /settings/state: the page's state at a glance and the newest log lines
  settingsSave,  // POST /settings: the page's save
  settingsTest,  // POST /settings/test: a test card on the overlay pages
  settingsNewKey, // POST /settings/new-key: a new settings key, every other session ended
  settingsTwitch,   // POST /settings/twitch: the Twitch sign-in started from the page
  settingsChatTest, // POST /settings/chat-test: a test line in the Twitch chat
  notFound,
};
Route chooseRoute(std::string_view method, std::string_view path);

// How a route's path is held against a request's target.
enum class RouteMatch {
  target,       // the whole target, a query included: "/status?x=1" is no status request
  targetPrefix, // the target begins with it (the admin route's query follows)
  path,         // the target without its query (a page's options, a cache breaker)
  pathPrefix,   // the path begins with it (a cover's ID follows)
  any,          // every target
};
struct RouteRow {
  std::string_view method;
  std::string_view path;
  RouteMatch match;
  Route route;
};
// The routes chooseRoute tries, in its order, after the source's: SOURCE or PUT on the
// configured mount, which is a setting.
std::span<const RouteRow> routeTable();

// True when `path`, without its query, names the configured mount.
bool isMount(std::string_view path);

// The status answer's JSON body, from the live state.
std::string statusBody();

inline constexpr std::string_view kNotFoundAnswer = "HTTP/1.0 404 Not Found\r\n\r\n";
// libshout opens with "OPTIONS *" to probe for TLS and gives up on a 404; a 200 lets it go on.
inline constexpr std::string_view kOptionsAnswer = "HTTP/1.0 200 OK\r\nAllow: GET, SOURCE, PUT\r\n\r\n";
// The event stream's head: the events follow as long as the connection lasts. Read-only and
// public, as the overlay's status is: any page may read it.
inline constexpr std::string_view kEventStreamHead = "HTTP/1.0 200 OK\r\n"
                                                    "Content-Type: text/event-stream; charset=utf-8\r\n"
                                                    "Cache-Control: no-store\r\n"
                                                    "Access-Control-Allow-Origin: *\r\n\r\n";

// The answer to /nowplaying.json, from what plays now.
std::string nowPlayingAnswer();
// The answer to /nowplaying.txt: the track in the now-playing file's format, empty before
// the first one.
std::string nowPlayingTextAnswer();
// The answer to /tracklist with its query: as the tracklist file has it, as JSON (format=json),
// or as a video's chapters (format=chapters, moved by start=HH:MM:SS, the time of day the video
// began); 400 for a start that is no time.
std::string tracklistAnswer(std::string_view query);
std::string tracklistCueAnswer();

void dumpRequest(const RequestHead& head);

// What becomes of a request once its head is read (the debug dump is written here).
struct Dispatch {
  enum class Kind {
    answer, // write `answer`, run `afterAnswer` (when set) and close: no waiting, no thread
    source, // an authenticated source: its stream is read on a thread of its own
    admin,  // an authenticated admin update, on a thread of its own
    events, // a page's event stream: kept open by the front door's loop, no thread
    settings, // the settings page's save, on a thread of its own
    chat,     // the settings page's chat buttons, on a thread of their own (they may ask Twitch)
  };
  Kind kind = Kind::answer;
  std::string answer;
  std::function<void()> afterAnswer; // runs once the answer is written or its write failed
  // Written after `answer`, never copied: an image held once for every peer that asks for it.
  // Its bytes count against the budget of answers in flight while it is written.
  std::shared_ptr<const std::string> body;

  static Dispatch reply(std::string text, std::function<void()> after = {}) {
    return {Kind::answer, std::move(text), std::move(after), {}};
  }
  static Dispatch toThread(Kind kind) { return {kind, {}, {}, {}}; }
};

// The answer to /cover/ID: the image, to be cached for a year; 404 for an ID not held.
Dispatch coverAnswer(std::string_view path);
// What an answer with a body is refused with while the budget of such answers is spent.
inline constexpr std::string_view kBusyAnswer =
    "HTTP/1.0 503 Service Unavailable\r\nRetry-After: 5\r\nContent-Length: 0\r\n\r\n";
// Who sent a request: its address as text, whether it is on this machine, and the port of
// ours it connected to.
struct Peer {
  std::string address;
  bool local = true;
  std::uint16_t port = 0;
};
Dispatch dispatchRequest(const RequestHead& head, const Peer& peer);

// The built-in password is printed in every guide: while it is the one in effect, a source or
// an admin update is taken from this machine only, and never from a web page.
bool builtInPasswordInEffect();
// The name a Host header names, lower-cased, without its port and an IPv6 address's brackets
// ("[::1]:8000" is "::1"); nothing for a header that is no host[:port].
std::optional<std::string> hostNameOf(std::string_view host);
// Whether a browser made the request: it has an Origin, a Sec-Fetch-Site other than "none", or
// a Host that is no address or loopback name of this machine. Source clients send none of these.
bool madeByABrowser(const Headers& headers);

// Serves a source or admin update on its own thread. `early` holds the bytes that arrived
// after the head; they are read first. The connection is closed on every way out.
void handleConn(net::TcpConn conn, std::string_view early, const RequestHead& head, Dispatch::Kind kind);

} // namespace cuewire
