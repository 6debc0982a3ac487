#include "platform/tls_stream.hpp"

namespace cuewire::platform {

bool tlsStreamsAvailable() { return false; }

std::expected<std::unique_ptr<TlsStream>, std::string> startTls(net::TcpConn&, const std::string&, net::Clock::time_point) {
  return std::unexpected("this Windows build has no TLS for a relay");
}

} // namespace cuewire::platform
