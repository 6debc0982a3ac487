/*
 * Opens a mount on another server as a source client and returns the connected link ready for
 * stream bytes, or an Answer telling why it could not. openSource runs the steps in order:
 * connectTo, the request through sendAll, the answer's head through readHead, the verdict from
 * judgeAnswer. sendAdminUpdate takes the same path with a GET and lets its connection go when it
 * returns. One absolute deadline runs through all the steps, so a slow connect leaves less time
 * for the answer. Between calls the state is held by the SourceLink alone, which the caller owns.
 */
#include "relay/source_client.hpp"

#include "core/config.hpp"
#include "core/text.hpp"

namespace cuewire::relay {
namespace {

// HTTP Basic splits the decoded pair at its first colon: a password may contain colons, a user
// name may not.
std::string credentials(const RelayTarget& target) {
  return "Basic " + text::base64Encode(target.user + ":" + target.password);
}

// Reads the answer's head (to its blank line, or the first line of an answer that is no HTTP).
std::expected<std::string, std::string> readHead(SourceLink& conn, net::Clock::time_point deadline) {
  std::string head;
  char buf[1024];
  for (;;) {
    // Under five bytes the kind of answer is still open and is taken as HTTP. "OK2\r\n" turns out
    // to be no HTTP at its fifth byte, and its line feed then ends the head.
    const bool http = head.size() < 5 || head.starts_with("HTTP/");
    if (http ? head.find("\r\n\r\n") != std::string::npos || head.find("\n\n") != std::string::npos
             : head.find('\n') != std::string::npos) {
      break;
    }
    // Comes after the search for the end, so a head that is complete at this size still passes and
    // an endless one is given up.
    if (head.size() > kMaxAnswerHeadBytes) {
      return std::unexpected("the server's answer has no end");
    }
    // One byte at a time once the head could end: nothing of what follows may be taken.
    const std::size_t want = head.size() < 4 ? 4 - head.size() : 1;
    const auto n = conn.read(std::span(buf, want), deadline);
    if (!n) {
      return std::unexpected(n.error().kind == io::ErrorKind::eof ? "the server closed the connection without an answer"
                                                                  : n.error().message);
    }
    head.append(buf, *n);
  }
  return head;
}

// A write may take only part of the bytes, so the view shrinks by what went out until nothing is
// left. The deadline covers the whole text, not each write.
std::expected<void, std::string> sendAll(SourceLink& conn, std::string_view bytes, net::Clock::time_point deadline) {
  while (!bytes.empty()) {
    const auto n = conn.writeSome(bytes, deadline);
    if (!n) {
      return std::unexpected(n.error().message);
    }
    bytes.remove_prefix(*n);
  }
  return {};
}

} // namespace

// On failure tls_ stays empty and read and writeSome would go on in plain TCP, so the caller must
// drop the link, as connectTo does.
std::expected<void, std::string> SourceLink::startTls(const std::string& host, net::Clock::time_point deadline) {
  auto tls = platform::startTls(conn_, host, deadline);
  if (!tls) {
    return std::unexpected(std::move(tls.error()));
  }
  tls_ = std::move(*tls);
  return {};
}

std::expected<std::size_t, io::Error> SourceLink::read(std::span<char> buf, net::Clock::time_point deadline) {
  if (tls_) {
    return tls_->read(buf, deadline);
  }
  // The plain connection holds its deadline as a setting, unlike the TLS stream, which gets it
  // with each call; it is cleared so that it does not outlast this read.
  conn_.setReadDeadline(deadline);
  auto n = conn_.read(buf);
  conn_.clearReadDeadline();
  return n;
}

std::expected<std::size_t, io::Error> SourceLink::writeSome(std::string_view data, net::Clock::time_point deadline) {
  return tls_ ? tls_->writeSome(data, deadline) : conn_.writeSome(data, deadline);
}

std::expected<SourceLink, Answer> connectTo(const RelayUrl& url, const OwnMount& own, net::Clock::time_point deadline) {
  auto tcp = net::connectTcp(url.hostPort(), deadline);
  if (!tcp) {
    return std::unexpected(Answer{Answer::refused, tcp.error()});
  }
  if (reachesItself(*tcp, url, own)) {
    return std::unexpected(Answer{Answer::loop, "the connection reached Cuewire itself"});
  }
  tcp->enableKeepAlive();
  SourceLink link(std::move(*tcp));
  if (url.tls) {
    if (auto secured = link.startTls(url.host, deadline); !secured) {
      return std::unexpected(Answer{Answer::refused, secured.error()});
    }
  }
  return link;
}

std::string sourceRequest(SourceMethod method, const RelayUrl& url, const RelayTarget& target, const SourceInfo& info) {
  std::string r = method == SourceMethod::put ? "PUT " + url.mount + " HTTP/1.1\r\n" : "SOURCE " + url.mount + " HTTP/1.0\r\n";
  r += "Host: " + url.hostPort() + "\r\n";
  r += "Authorization: " + credentials(target) + "\r\n";
  r += "User-Agent: Cuewire/" + std::string(appVersion) + "\r\n";
  r += "Content-Type: " + (info.contentType.empty() ? std::string("application/octet-stream") : info.contentType) + "\r\n";
  // Going through the fixed list gives its order and leaves out headers it does not name; of a
  // header the source sent twice, the first is used.
  for (const std::string_view name : kIceHeaders) {
    for (const auto& [key, value] : info.iceHeaders) {
      if (text::equalFold(key, name)) {
        // A line break inside a value would end this header and begin another.
        r += std::string(name) + ": " + text::controlsToSpaces(value) + "\r\n";
        break;
      }
    }
  }
  // Asks the server to answer before the body: openSource reads that answer before a stream byte
  // is sent.
  if (method == SourceMethod::put) {
    r += "Expect: 100-continue\r\n";
  }
  return r + "\r\n";
}

Answer judgeAnswer(std::string_view statusLine) {
  std::string line(text::trimSpace(statusLine));
  if (!line.starts_with("HTTP/")) {
    // Icecast 1 and Shoutcast-style servers: "OK2", or an error in words.
    const std::string lower = text::toLower(line);
    if (lower.starts_with("ok") || lower.starts_with("icy 200")) {
      return {Answer::go, line};
    }
    if (lower.find("password") != std::string::npos || lower.find("401") != std::string::npos) {
      return {Answer::badCredentials, line};
    }
    // Any other words, an empty line included, lead here, so that the caller can try SOURCE.
    return {Answer::methodRefused, line};
  }
  const auto space = line.find(' ');
  // "HTTP/1.1 100 Continue" has its first space at 8, so the code is the three characters from 9.
  // Without a space the code is empty and the answer counts as refused.
  const std::string_view code = space == std::string::npos ? std::string_view() : std::string_view(line).substr(space + 1, 3);
  if (code == "100" || code == "200") {
    return {Answer::go, line};
  }
  if (code == "401") {
    return {Answer::badCredentials, line};
  }
  if (code == "405" || code == "501") {
    return {Answer::methodRefused, line};
  }
  return {Answer::refused, line};
}

// Compares the endpoints of the connected socket, not the URL's host, so a host name that resolves
// to this machine is found too. If either endpoint cannot be read, it is not taken as a loop.
bool reachesItself(const net::TcpConn& conn, const RelayUrl& url, const OwnMount& own) {
  const auto remote = conn.remoteEndpoint();
  const auto local = conn.localEndpoint();
  if (!remote || !local || remote->port() != own.port || !mountMatches(url.mount, own.mount)) {
    return false;
  }
  const auto plain = [](const asio::ip::address& a) {
    return a.is_v6() && a.to_v6().is_v4_mapped() ? asio::ip::address(asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()))
                                                  : a;
  };
  const asio::ip::address peer = plain(remote->address());
  return peer.is_loopback() || peer == plain(local->address());
}

std::expected<SourceLink, Answer> openSource(SourceMethod method, const RelayUrl& url, const RelayTarget& target,
                                             const SourceInfo& info, const OwnMount& own, net::Clock::time_point deadline) {
  auto conn = connectTo(url, own, deadline);
  if (!conn) {
    return std::unexpected(std::move(conn.error()));
  }
  if (auto sent = sendAll(*conn, sourceRequest(method, url, target, info), deadline); !sent) {
    return std::unexpected(Answer{Answer::refused, "the request was not taken: " + sent.error()});
  }
  const auto head = readHead(*conn, deadline);
  if (!head) {
    return std::unexpected(Answer{Answer::refused, head.error()});
  }
  // readHead returns only once a line feed is in the head, so the first line is always found.
  Answer answer = judgeAnswer(std::string_view(*head).substr(0, head->find('\n')));
  if (answer.kind != Answer::go) {
    return std::unexpected(std::move(answer));
  }
  return std::move(*conn);
}

// The mount and the song are encoded because an "&" in a title would otherwise begin a new query
// parameter.
std::string adminUpdateRequest(const RelayUrl& url, const RelayTarget& target, std::string_view song) {
  return "GET /admin/metadata?mode=updinfo&mount=" + text::formEncode(url.mount) + "&song=" + text::formEncode(song) +
         "&charset=UTF-8 HTTP/1.0\r\nHost: " + url.hostPort() + "\r\nAuthorization: " + credentials(target) +
         "\r\nUser-Agent: Cuewire/" + std::string(appVersion) + "\r\n\r\n";
}

std::expected<void, std::string> sendAdminUpdate(const RelayUrl& url, const RelayTarget& target, std::string_view song,
                                                 net::Clock::time_point deadline) {
  // The empty OwnMount has port 0, which no connected peer has, so the loop check never applies
  // here.
  auto conn = connectTo(url, OwnMount{}, deadline);
  if (!conn) {
    return std::unexpected(std::move(conn.error().text));
  }
  if (auto sent = sendAll(*conn, adminUpdateRequest(url, target, song), deadline); !sent) {
    return std::unexpected(sent.error());
  }
  const auto head = readHead(*conn, deadline);
  if (!head) {
    return std::unexpected(head.error());
  }
  const std::string_view line = std::string_view(*head).substr(0, head->find('\n'));
  // judgeAnswer also lets a bare "OK2" through, which fits a source connection; an admin update
  // counts as taken only with an HTTP status.
  if (judgeAnswer(line).kind != Answer::go || !line.starts_with("HTTP/")) {
    return std::unexpected("the server answered " + text::quote(text::trimSpace(line)));
  }
  return {};
}

} // namespace cuewire::relay
