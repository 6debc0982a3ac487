// A connection that carries lines of text both ways, for the chat: on Linux a TLS socket
// (Asio over OpenSSL), in the .exe a WebSocket of WinHTTP; each is built on its own system.
// Certificates are always checked against the host's name; on Linux CUEWIRE_TEST_CA_FILE
// names the authorities to trust instead of the system's, for tests with a CA of their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace cuewire::platform {

// Lines a connection that reads on a thread of its own holds for its reader; past this the
// oldest are dropped (a server that floods the chat never grows its memory).
inline constexpr std::size_t kMaxQueuedLines = 512;

class LineConnection {
public:
  virtual ~LineConnection() = default;
  // Sends one line, CR LF added, within `limit`; past it the connection fails.
  virtual std::expected<void, std::string> send(std::string_view line, std::chrono::milliseconds limit) = 0;
  // The next line without its CR LF; nothing when none came within `wait`. An error when the
  // peer closed, the connection failed, or a line grew past the connection's longest.
  virtual std::expected<std::optional<std::string>, std::string> readLine(std::chrono::milliseconds wait) = 0;
  // Lines dropped so far because more than kMaxQueuedLines waited to be read.
  virtual std::size_t droppedLines() const { return 0; }
};

#ifndef _WIN32
// A TLS connection to host:port, its certificate checked for `host`, all within `limit`.
// Lines longer than `maxLine` bytes end the connection.
std::expected<std::unique_ptr<LineConnection>, std::string> connectTlsLines(const std::string& host, std::uint16_t port,
                                                                           std::chrono::milliseconds limit,
                                                                           std::size_t maxLine);
#else
// A WebSocket (ws:// or wss://, WinHTTP's, the system's TLS) whose text messages carry lines:
// a message may hold several, separated by CR LF; each line sent is a message of its own.
std::expected<std::unique_ptr<LineConnection>, std::string> connectWebSocketLines(const std::string& url,
                                                                                 std::chrono::milliseconds limit,
                                                                                 std::size_t maxLine);
#endif

} // namespace cuewire::platform
