// Cuewire as a source client of another server (Icecast 2, Liquidsoap's harbor, a station built
// on them): the request that opens a mount, how its answer is judged, and the admin update
// that names a track where the stream itself cannot.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/relay_target.hpp"
#include "platform/net.hpp"
#include "platform/tls_stream.hpp"
#include "relay/stream_cut.hpp"

namespace cuewire::relay {

// What the source told Cuewire about its stream, passed on as it came.
struct SourceInfo {
  std::string contentType;
  std::vector<std::pair<std::string, std::string>> iceHeaders; // "ice-name", "ice-bitrate", …
  StreamFormat format = StreamFormat::other;
  std::int64_t icyMetaInt = 0; // the source's own ICY interval: its blocks are not passed on
};

// The stream information headers a server takes from a source, in the order they are sent.
inline constexpr std::string_view kIceHeaders[] = {"ice-name",  "ice-description", "ice-url",       "ice-genre",
                                                   "ice-bitrate", "ice-public",    "ice-audio-info"};

// A longer answer head is no server's: the connection is given up.
inline constexpr std::size_t kMaxAnswerHeadBytes = 8 * 1024;

// A connection to a target: plain TCP, or TLS over it for an https:// URL.
class SourceLink {
public:
  explicit SourceLink(net::TcpConn conn) : conn_(std::move(conn)) {}
  std::expected<void, std::string> startTls(const std::string& host, net::Clock::time_point deadline);
  std::expected<std::size_t, io::Error> read(std::span<char> buf, net::Clock::time_point deadline);
  std::expected<std::size_t, io::Error> writeSome(std::string_view data, net::Clock::time_point deadline);
  const net::TcpConn& tcp() const { return conn_; }
  void close() { conn_.close(); }

private:
  net::TcpConn conn_;
  std::unique_ptr<platform::TlsStream> tls_; // on conn_'s socket
};

// PUT (Icecast 2.4's, with Expect: 100-continue) or SOURCE (Icecast 1, Shoutcast-style servers).
enum class SourceMethod { put, source };

std::string sourceRequest(SourceMethod method, const RelayUrl& url, const RelayTarget& target, const SourceInfo& info);

struct Answer {
  enum Kind {
    go,              // 100 Continue or 200: the bytes may flow
    badCredentials,  // 401: not tried again until the settings change
    methodRefused,   // 405, 501, or an answer that is no HTTP: try SOURCE
    refused,         // any other status (403: the mount is in use, 404: no such mount)
    loop,            // the connection reached Cuewire's own port on this machine
  } kind = refused;
  std::string text; // the status line, for the log
};
// The first line of a server's answer.
Answer judgeAnswer(std::string_view statusLine);

// Where Cuewire itself takes sources: a connection that reaches it is a loop.
struct OwnMount {
  std::int64_t port = 0;
  std::string mount;
};
// True when `conn` reached this machine at `own`'s port and `url` names its mount.
bool reachesItself(const net::TcpConn& conn, const RelayUrl& url, const OwnMount& own);
// A connected link to `url` (TLS started for https), or why not (Answer::refused with the
// reason, Answer::loop when it reached `own`, found before TLS or anything else is sent).
std::expected<SourceLink, Answer> connectTo(const RelayUrl& url, const OwnMount& own, net::Clock::time_point deadline);

// Connects, sends the request and reads the answer's head, all by `deadline`. A failure to
// connect or a broken answer is an Answer::refused with the reason; a connection that reached
// Cuewire itself is an Answer::loop, found before anything is sent.
std::expected<SourceLink, Answer> openSource(SourceMethod method, const RelayUrl& url, const RelayTarget& target,
                                               const SourceInfo& info, const OwnMount& own,
                                               net::Clock::time_point deadline);

// GET /admin/metadata?mode=updinfo&mount=…&song=… with the source's credentials.
std::string adminUpdateRequest(const RelayUrl& url, const RelayTarget& target, std::string_view song);
// Sends one and reads the status; the error names why it was not taken.
std::expected<void, std::string> sendAdminUpdate(const RelayUrl& url, const RelayTarget& target, std::string_view song,
                                                 net::Clock::time_point deadline);

} // namespace cuewire::relay
