// Reads one request head per connection and routes it: source stream, admin metadata update,
// status answer or 404.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net.hpp"
#include "stream/byte_reader.hpp"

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

enum class Route { source, admin, status, options, notFound };
Route chooseRoute(std::string_view method, std::string_view path);

// True when `path`, without its query, names the configured mount.
bool isMount(std::string_view path);

// The status answer's JSON body, from the live state.
std::string statusBody();

inline constexpr std::string_view kNotFoundAnswer = "HTTP/1.0 404 Not Found\r\n\r\n";
// libshout opens with "OPTIONS *" to probe for TLS and gives up on a 404; a 200 lets it go on.
inline constexpr std::string_view kOptionsAnswer = "HTTP/1.0 200 OK\r\nAllow: GET, SOURCE, PUT\r\n\r\n";

void dumpRequest(const RequestHead& head);

// Serves one accepted connection and closes it on every way out.
void handleConn(net::TcpConn conn);

} // namespace cuewire
