/*
 * Speaks to the overlay API with hand-written HTTP/1.0 requests, one new connection for each.
 * overlayURL joins the configured base and a route, and parseRawURL splits the result into the
 * host to connect to and the path to ask for. Both requests are judged by a single read of the
 * reply. sendToOverlay records the outcome in the shared state, while checkAPIHealth only returns
 * it and leaves the recording to its callers.
 */
#include "publish/overlay_client.hpp"

#include <array>

#include "core/config.hpp"
#include "core/log.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "platform/net.hpp"
#include "publish/limits.hpp"

namespace cuewire {

PublishLimits publishLimits;

namespace {

constexpr std::size_t kReplyReadSize = 256;

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::expected<std::string, std::string> percentDecode(std::string_view s) {
  if (auto decoded = text::percentDecode(s, false)) {
    return std::move(*decoded);
  }
  // The whole string failed to decode, so one escape must be malformed and the loop ends there. In
  // "%41%zz" the first escape decodes alone, so the search moves on and the message names "%zz".
  std::size_t at = s.find('%');
  while (text::percentDecode(s.substr(at, 3), false)) { // name the malformed escape, as written
    at = s.find('%', at + 1);
  }
  return std::unexpected("invalid URL escape \"" + std::string(s.substr(at, 3)) + "\"");
}

std::expected<std::string, std::string> parseHost(std::string_view host) {
  // A bracketed IPv6 address has colons of its own, so a port is looked for only after the closing
  // bracket. The brackets stay in the result.
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) {
      return std::unexpected("missing ']' in host");
    }
    const std::string_view port = host.substr(close + 1);
    if (!port.empty() && (port.front() != ':' || port.substr(1).find_first_not_of("0123456789") != std::string_view::npos)) {
      return std::unexpected("invalid port \"" + std::string(port) + "\" after host");
    }
    return std::string(host);
  }
  if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    // Includes the colon, so substr(1) is what must be digits: ":3000" is checked as "3000".
    const std::string_view port = host.substr(colon);
    if (port.substr(1).find_first_not_of("0123456789") != std::string_view::npos) {
      return std::unexpected("invalid port \"" + std::string(port) + "\" after host");
    }
  }
  for (char c : host) {
    // Bytes from 0x80 up pass, which lets UTF-8 names through. Without the cast they could be
    // negative where char is signed, and would fall under the ASCII test.
    if (static_cast<unsigned char>(c) < 0x80 && !isAlpha(c) && !isDigit(c) &&
        std::string_view("-._~!$&'()*+,;=:%").find(c) == std::string_view::npos) {
      return std::unexpected("invalid character \"" + std::string(1, c) + "\" in host name");
    }
  }
  return percentDecode(host);
}

} // namespace

std::expected<ParsedURL, std::string> parseRawURL(std::string_view rawURL) {
  const auto fail = [&](const std::string& why) {
    return std::unexpected("parse \"" + std::string(rawURL) + "\": " + why);
  };
  for (char c : rawURL) {
    // The cast keeps UTF-8 bytes, negative where char is signed, from counting as control
    // characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      return fail("net/url: invalid control character in URL");
    }
  }
  std::string_view rest = rawURL;
  // Without a '#', find gives npos and substr keeps everything; the query is cut the same way
  // below.
  rest = rest.substr(0, rest.find('#')); // the fragment is dropped

  // Scheme: letters first, then letters, digits, "+", "-" or ".", up to a colon.
  std::string scheme;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (isAlpha(c)) {
      continue;
    }
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      // A scheme can't begin with one of these, so the text is taken to have none.
      if (i == 0) {
        break;
      }
      continue;
    }
    if (c == ':') {
      if (i == 0) {
        return fail("missing protocol scheme");
      }
      scheme = text::toLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    // Reached at the first character that can't belong to a scheme, so "/api:x" stops at the slash
    // and has none.
    break;
  }
  rest = rest.substr(0, rest.find('?')); // the query is dropped

  ParsedURL out;
  std::string hostPort;
  if (!scheme.empty() && (rest.empty() || rest.front() != '/')) {
    // Opaque form ("host:3000/x" read as scheme "host"): no authority, no path.
    rest = {};
  } else if (scheme.empty()) {
    const auto firstSegment = rest.substr(0, rest.find('/'));
    if (firstSegment.find(':') != std::string_view::npos) {
      return fail("first path segment in URL cannot contain colon");
    }
  }
  if (rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    const auto slash = authority.find('/');
    // Must come before authority is shortened, since the path is cut out of the same view.
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      authority = authority.substr(at + 1); // user information is dropped
    }
    auto host = parseHost(authority);
    if (!host) {
      return fail(host.error());
    }
    hostPort = *host;
  }
  auto path = percentDecode(rest);
  if (!path) {
    return fail(path.error());
  }
  out.path = path->empty() ? "/" : *path;
  if (hostPort.find(':') == std::string::npos) {
    hostPort += scheme == "https" ? ":443" : ":80";
  }
  out.host = hostPort;
  return out;
}

std::string payloadJson(const Payload& p) {
  const auto q = [](std::string_view s) { return text::jsonQuote(s, text::JsonEscape::htmlSafe); };
  std::string out = "{\"artist\":" + q(p.Artist) + ",\"title\":" + q(p.Title);
  // Left out when empty, whereas eventMembers writes an empty coverUrl.
  if (!p.CoverURL.empty()) {
    out += ",\"coverUrl\":" + q(p.CoverURL);
  }
  out += collection::detailsJsonMembers(p.Details);
  return out + "}";
}

std::expected<ParsedURL, std::string> overlayURL(std::string_view suffix) {
  std::string base = cfg->APIURL;
  while (!base.empty() && base.back() == '/') {
    base.pop_back();
  }
  return parseRawURL(base + std::string(suffix));
}

bool replyJudgedSuccess(std::string_view firstRead) { return firstRead.find("200") != std::string_view::npos; }

namespace {

// One read of at most 256 bytes under a deadline; whatever went wrong reads as nothing.
std::string readReply(net::TcpConn& conn, std::chrono::milliseconds limit) {
  std::array<char, kReplyReadSize> buf{};
  conn.setReadDeadline(net::Clock::now() + limit);
  auto n = conn.read(buf);
  // A failed read becomes an empty string, which holds no "200" and so counts as a failure.
  return n ? std::string(buf.data(), *n) : std::string();
}

} // namespace

bool sendToOverlay(std::string_view artist, std::string_view title, std::string_view coverURL,
                   const collection::Details& details) {
  const std::string body = payloadJson({std::string(artist), std::string(title), std::string(coverURL), details});
  auto url = overlayURL("/api/track");
  if (!url) {
    logWarn("Invalid API URL: " + url.error());
    return false;
  }
  auto conn = net::connectTcp(url->host, net::Clock::now() + publishLimits.postConnect);
  if (!conn) {
    {
      std::lock_guard lock(state.mu);
      // Cleared here too, so that the next good probe in healthCheckOnce sees a change and calls
      // republishIfFailed.
      state.apiReachable = false;
    }
    logWarn("Overlay API unreachable: " + conn.error());
    return false;
  }
  conn->setNoDelay(); // head and body go out at once, not after a delayed acknowledgement
  // Content-Length counts bytes, as size() does, so UTF-8 names need no extra care. The blank line
  // at the end separates head and body.
  const std::string head = "POST " + url->path + " HTTP/1.0\r\nHost: " + url->host +
                           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\n\r\n";
  (void)conn->writeAll(head); // write errors show up as a failed reply
  (void)conn->writeAll(body);
  const std::string reply = readReply(*conn, publishLimits.postReply);
  const bool ok = replyJudgedSuccess(reply);
  {
    std::lock_guard lock(state.mu);
    state.apiReachable = ok;
    // lastSentAt moves only on success; a failed post leaves the time of the last good one.
    if (ok) {
      state.lastSentAt = std::chrono::system_clock::now();
    }
  }
  if (ok) {
    logOK("Sent to overlay  \u2713");
  } else {
    logWarn("Overlay send failed: " + std::string(text::trimSpace(reply)));
  }
  return ok;
}

// Leaves state.apiReachable alone, because healthCheckOnce must still find the previous value
// there to notice a change. An invalid URL, a failed connect and a missing reply all give false
// without a log line.
bool checkAPIHealth() {
  auto url = overlayURL("/health");
  if (!url) {
    return false;
  }
  auto conn = net::connectTcp(url->host, net::Clock::now() + publishLimits.probeConnect);
  if (!conn) {
    return false;
  }
  (void)conn->writeAll("GET " + url->path + " HTTP/1.0\r\nHost: " + url->host + "\r\n\r\n");
  return replyJudgedSuccess(readReply(*conn, publishLimits.probeReply));
}

} // namespace cuewire
