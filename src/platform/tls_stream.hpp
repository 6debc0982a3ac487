// TLS over a connected socket, written in blocking style with deadlines, for a byte stream that
// flows one way for hours (a relay to a radio server). Certificates are checked against the
// host's name or address; on Linux CUEWIRE_TEST_CA_FILE names the authorities to trust instead
// of the system's, for tests with a CA of their own. Platform code: OpenSSL on Linux, Schannel
// (the system's own TLS) in the .exe, which trusts what Windows trusts.
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/net.hpp"

namespace cuewire::platform {

class TlsStream {
public:
  virtual ~TlsStream() = default;
  virtual std::expected<std::size_t, io::Error> read(std::span<char> buf, net::Clock::time_point deadline) = 0;
  // At least one byte, or a timeout error once `deadline` passed without any; a write that timed
  // out is given the same bytes again.
  virtual std::expected<std::size_t, io::Error> writeSome(std::string_view data, net::Clock::time_point deadline) = 0;
};

// The TLS handshake over `conn` for `host` by `deadline`; the error says what failed (the
// certificate refused, the handshake). The stream works on `conn`'s socket, which must stay
// open (and `conn` unread) as long as the stream is used.
std::expected<std::unique_ptr<TlsStream>, std::string> startTls(net::TcpConn& conn, const std::string& host,
                                                                 net::Clock::time_point deadline);

} // namespace cuewire::platform
