#include "server/router.hpp"

#include "core/config.hpp"
#include "core/log.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "server/admin.hpp"
#include "server/source.hpp"

namespace cuewire {
namespace {

void writeStatusAnswer(net::TcpConn& conn) {
  const std::string answer = "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n" + statusBody();
  (void)conn.writeAll(answer); // a failed write changes nothing: the connection closes anyway
}

} // namespace

std::string_view headerValue(const Headers& headers, std::string_view name) {
  const auto it = headers.find(name);
  return it == headers.end() ? std::string_view() : std::string_view(it->second);
}

std::expected<RequestHead, HeadError> readRequestHead(io::BufferedReader& br) {
  std::size_t budget = kMaxRequestHeadBytes;
  auto line = br.readLine(budget);
  if (!line) {
    return std::unexpected(line.error().kind == io::ErrorKind::tooLong ? HeadError::tooLarge : HeadError::noRequest);
  }
  budget -= line->size();

  RequestHead head;
  head.requestLine = std::string(text::trimSpace(*line));
  const auto parts = text::fields(head.requestLine);
  if (parts.size() < 2) {
    return std::unexpected(HeadError::noRequest);
  }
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
    if (head.rawHeaders.size() == kMaxHeaderLines) {
      return std::unexpected(HeadError::tooLarge);
    }
    head.rawHeaders.emplace_back(trimmed);
    if (const auto colon = trimmed.find(':'); colon != std::string_view::npos) {
      head.headers.insert_or_assign(text::toLower(text::trimSpace(trimmed.substr(0, colon))),
                                    std::string(text::trimSpace(trimmed.substr(colon + 1))));
    }
  }
  return head;
}

bool isMount(std::string_view path) {
  std::string mount = cfg.BroadcastMount;
  if (mount.empty() || mount.front() != '/') {
    mount.insert(mount.begin(), '/');
  }
  if (mount == "/") {
    return true;
  }
  return text::equalFold(path.substr(0, path.find('?')), mount);
}

Route chooseRoute(std::string_view method, std::string_view path) {
  if ((method == "SOURCE" || method == "PUT") && isMount(path)) {
    return Route::source;
  }
  if (method == "GET" && path.starts_with("/admin/metadata")) {
    return Route::admin;
  }
  if (method == "GET" && (path == "/" || path == "/status" || path == "/health")) {
    return Route::status;
  }
  if (method == "OPTIONS") {
    return Route::options;
  }
  return Route::notFound;
}

std::string statusBody() {
  bool connected = false;
  std::string artist;
  std::string title;
  {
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
  logRaw("  " + head.requestLine);
  for (const std::string& line : head.rawHeaders) {
    const auto colon = line.find(':');
    const std::string_view name = text::trimSpace(std::string_view(line).substr(0, colon));
    if (colon != std::string::npos && text::toLower(name) == "authorization") {
      logRaw("  " + std::string(name) + ": ***"); // credentials never reach the log
    } else {
      logRaw("  " + line);
    }
  }
  logRaw(boxRule(62));
}

void handleConn(net::TcpConn conn) {
  conn.setReadDeadline(net::Clock::now() + kRequestHeadDeadline);
  io::BufferedReader br(conn, kConnReaderSize);
  auto head = readRequestHead(br);
  if (!head) {
    return; // closed without an answer
  }
  if (debugOn) {
    dumpRequest(*head);
  }
  if (head->method == "SOURCE" || head->method == "PUT") {
    conn.clearReadDeadline(); // a source streams for as long as the set lasts
  }
  switch (chooseRoute(head->method, head->path)) {
  case Route::source:
    handleSourceStream(conn, br, head->headers, head->method, head->httpVersion);
    break;
  case Route::admin:
    handleAdminMetadata(conn, head->path, head->headers);
    break;
  case Route::status:
    writeStatusAnswer(conn);
    break;
  case Route::options:
    (void)conn.writeAll(kOptionsAnswer);
    break;
  case Route::notFound:
    (void)conn.writeAll(kNotFoundAnswer);
    break;
  }
}

} // namespace cuewire
